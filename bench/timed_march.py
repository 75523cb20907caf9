"""The march timed natively on a chosen target (bench/march_timing.cpp,
through ctypes), the kernel the march benchmarks use, and where a built
file's sweep loops start."""

import ctypes
import pathlib
import subprocess
import sys

import numpy as np
from machine import built_targets, target_value

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))

from sweep_loops import hot_loops, parse, sweep_adds

T_MAX = 10.0
# The target value that times the march a solve runs (march_timing.cpp).
SOLVE_MARCH = -1
DOUBLE_P = ctypes.POINTER(ctypes.c_double)


def kernel_values(n):
    return 2.0 * np.exp(-0.5 * np.linspace(0.0, T_MAX, n))


class TimedMarch:
    """quorvex_bench_time_march of one shared library."""

    def __init__(self, path):
        self.path = pathlib.Path(path)
        self.lib = ctypes.CDLL(str(self.path.resolve()))
        function = self.lib.quorvex_bench_time_march
        function.argtypes = [ctypes.c_int, DOUBLE_P, ctypes.c_size_t, ctypes.c_double, ctypes.c_double]
        function.argtypes += [ctypes.c_int, DOUBLE_P, ctypes.c_int]
        function.restype = ctypes.c_double
        self.function = function

    def __call__(self, target, kernel, repeats, trapezoidal=True):
        """(the best time of `repeats` marches on `target`, the solution);
        target None: the march a solve runs (row by row for small n)."""
        n = len(kernel)
        x = np.zeros(n)
        x[0] = 1.0
        seconds = self.function(
            SOLVE_MARCH if target is None else target_value(target),
            kernel.ctypes.data_as(DOUBLE_P),
            n,
            T_MAX / (n - 1),
            1.0,
            int(trapezoidal),
            x.ctypes.data_as(DOUBLE_P),
            repeats,
        )
        if seconds < 0:
            raise RuntimeError(f"{self.path}: {target} cannot run here")
        return seconds, x


def sweep_offsets(path):
    """Where each target's sweep loops start in a built file, address mod 64."""
    listing = subprocess.run(
        ["objdump", "-d", "--no-show-raw-insn", str(path)], capture_output=True, text=True, check=True
    ).stdout
    instructions = parse(listing)
    return {
        target: sorted(loop.address % 64 for loop in hot_loops(instructions, add, width, 8).loops)
        for target, (add, width) in sweep_adds(built_targets()).items()
    }
