"""Every boundary of n_points ends in the documented error, a MemoryError or a
result, in a process that exits normally; none is killed for lack of memory."""

import ctypes
import os
import subprocess
import sys
import textwrap

import pytest
from conftest import load_probe


def machine_memory():
    total = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGESIZE")
    try:
        with open("/proc/meminfo") as f:
            swap = next(int(line.split()[1]) * 1024 for line in f if line.startswith("SwapTotal:"))
    except (OSError, StopIteration):
        swap = 0
    return total + swap


@pytest.fixture(scope="module")
def budget():
    """The solver's own budget of a solve of n points: it refuses one whose
    budget is above the memory."""
    probe = load_probe()
    per_point, fixed = ctypes.c_uint64(), ctypes.c_uint64()
    probe.quorvex_probe_solve_memory(0, ctypes.byref(per_point), ctypes.byref(fixed))
    return per_point.value, fixed.value


def expected_outcome(n, budget):
    per_point, fixed = budget
    if n < 0 or n > 2**61 - 1:
        return "ValueError: vector too long"
    if n * per_point + fixed > machine_memory():
        return "MemoryError"
    return "result"


COUNTS = [-(2**63), -1, 0, 1, 2, 2**32 - 1, 2**32, 2**32 + 1, 2**60, 2**61 - 1, 2**61, 2**63 - 1]


def test_every_boundary_in_one_normally_exiting_process(budget):
    # The first count this machine's memory cannot hold, whatever its size.
    per_point, fixed = budget
    too_many = (machine_memory() - fixed) // per_point + 1
    assert expected_outcome(too_many, budget) == "MemoryError"
    counts = sorted([*COUNTS, too_many])
    small = [n for n in counts if expected_outcome(n, budget) != "result" or n <= 2]
    script = textwrap.dedent(
        f"""
        import _quorvex, numpy as np
        calls = []
        def kernel(tau):
            calls.append(len(tau))
            return np.zeros_like(tau)
        for n in {small!r}:
            before = len(calls)
            try:
                t, x = _quorvex.solve_volterra(kernel, 1.0, n)
                outcome = "result"
                assert len(t) == len(x) == n
            except MemoryError:
                outcome = "MemoryError"
            except ValueError as error:
                outcome = "ValueError: " + str(error)
            print(n, outcome, len(calls) - before)
        try:
            _quorvex.solve_volterra(kernel, 1.0, 2**63)
        except TypeError:
            print("2**63 TypeError")
        """
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[-1] == "2**63 TypeError"
    for n, line in zip(small, lines, strict=False):
        count, outcome = line.split(" ", 1)
        outcome, kernel_calls = outcome.rsplit(" ", 1)
        assert int(count) == n
        assert outcome == expected_outcome(n, budget), n
        # Only a solve that produces a result ever reaches the kernel.
        assert int(kernel_calls) == (1 if outcome == "result" else 0), n
