"""Times the march of the working tree against the march of an earlier
revision in one process, per x86-64 target and per size, and checks that both
give the same bits.

Both versions of volterra/march_blocked.hpp are compiled, once per target
(baseline x86-64, AVX2, AVX-512, as far as this processor runs them), from
bench/march_compare_entry.cpp with the march's own flags, and linked into one
shared library. Each round times every version once, in alternating order,
each time as the best of a few marches; a size's ratio is the median over the
rounds of the round's new/old ratio, with its spread (the lowest and highest
round), beside each version's best time and their ratio. On a shared machine
the rounds of one size see the same moments, which the best times of separate
processes would not.

    .venv/bin/python bench/compare_march.py --base main
    .venv/bin/python bench/compare_march.py --base HEAD~3 --targets avx512 --sizes 1000 100000

Needs NumPy and a C++20 compiler (CXX, default c++); builds in a temporary
folder and writes nothing to the tree.
"""

import argparse
import ctypes
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
ENTRY = ROOT / "bench" / "march_compare_entry.cpp"
# The width and flags of each target, as CMakeLists.txt builds them.
TARGETS = {"baseline": (2, []), "avx2": (4, ["-mavx2"]), "avx512": (8, ["-mavx512f"])}
CPU_FLAG = {"baseline": "sse2", "avx2": "avx2", "avx512": "avx512f"}
FLAGS = ["-std=c++20", "-O3", "-DNDEBUG", "-fPIC", "-fvisibility=hidden", "-Wall", "-Wextra"]
FLAGS += ["-pedantic", "-ffp-contract=off", "-fno-fast-math"]
SIZES = [1_000, 2_000, 5_000, 20_000, 100_000]
T_MAX = 10.0
DOUBLE_P = ctypes.POINTER(ctypes.c_double)
# Each timed call marches for at least about this long (best of its marches).
CALL_SECONDS = 0.02


def cpu_flags():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("flags"):
                return set(line.split(":", 1)[1].split())
    return set()


def build(base, targets, folder, cxx):
    """The library holding quorvex_compare_{old,new}_<target>."""
    old_tree = folder / "old"
    old_tree.mkdir()
    archive = subprocess.run(
        ["git", "-C", str(ROOT), "archive", base, "volterra"], capture_output=True, check=True
    ).stdout
    subprocess.run(["tar", "-x", "-C", str(old_tree)], input=archive, check=True)
    objects = []
    for version, tree in (("old", old_tree), ("new", ROOT)):
        for target in targets:
            lanes, flags = TARGETS[target]
            obj = folder / f"{version}_{target}.o"
            command = [cxx, *FLAGS, *flags, f"-I{tree}", f"-DQUORVEX_COMPARE_LANES={lanes}"]
            command += [f"-DQUORVEX_COMPARE_ENTRY=quorvex_compare_{version}_{target}"]
            subprocess.run([*command, "-c", str(ENTRY), "-o", str(obj)], check=True)
            objects.append(str(obj))
    library = folder / "libquorvex_compare.so"
    subprocess.run([cxx, "-shared", "-o", str(library), *objects], check=True)
    return ctypes.CDLL(str(library))


def entry(lib, version, target):
    function = getattr(lib, f"quorvex_compare_{version}_{target}")
    function.argtypes = [DOUBLE_P, ctypes.c_ssize_t, ctypes.c_double, ctypes.c_double, ctypes.c_int]
    function.argtypes += [DOUBLE_P, ctypes.c_int]
    function.restype = ctypes.c_double
    return function


def kernel_values(n):
    return 2.0 * np.exp(-0.5 * np.linspace(0.0, T_MAX, n))


def march(function, kernel, trapezoidal, repeats):
    """(best time of `repeats` marches, the solution)."""
    n = len(kernel)
    x = np.zeros(n)
    x[0] = 1.0
    seconds = function(
        kernel.ctypes.data_as(DOUBLE_P),
        n,
        T_MAX / (n - 1),
        1.0,
        int(trapezoidal),
        x.ctypes.data_as(DOUBLE_P),
        repeats,
    )
    return seconds, x


def compare(lib, target, n, rounds):
    """(median new/old ratio over the rounds, lowest, highest, best old, best new)."""
    old, new = entry(lib, "old", target), entry(lib, "new", target)
    kernel = kernel_values(n)
    # Same bits, under both rules, before any timing.
    for trapezoidal in (True, False):
        _, x_old = march(old, kernel, trapezoidal, 1)
        _, x_new = march(new, kernel, trapezoidal, 1)
        if x_old.tobytes() != x_new.tobytes():
            sys.exit(f"{target}, n = {n}: the two marches give different bits")
    once, _ = march(old, kernel, True, 3)
    repeats = max(1, round(CALL_SECONDS / once))
    ratios, best = [], {"old": float("inf"), "new": float("inf")}
    for round_ in range(rounds):
        order = (("old", old), ("new", new)) if round_ % 2 == 0 else (("new", new), ("old", old))
        times = {}
        for version, function in order:
            times[version], _ = march(function, kernel, True, repeats)
            best[version] = min(best[version], times[version])
        ratios.append(times["new"] / times["old"])
    return statistics.median(ratios), min(ratios), max(ratios), best["old"], best["new"]


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--base", default="main", help="the revision to compare with (default main)")
    parser.add_argument("--targets", nargs="*", default=list(TARGETS), choices=list(TARGETS))
    parser.add_argument("--sizes", type=int, nargs="*", default=SIZES)
    parser.add_argument("--rounds", type=int, default=21)
    args = parser.parse_args()
    flags = cpu_flags()
    targets = [t for t in args.targets if CPU_FLAG[t] in flags]
    cxx = os.environ.get("CXX", "c++")
    with tempfile.TemporaryDirectory() as folder:
        lib = build(args.base, targets, pathlib.Path(folder), cxx)
        print(f"new (working tree) against old ({args.base}), {cxx}; {args.rounds} rounds each")
        print("| target | n | old best | new best | best/best | new/old (median) | lowest | highest |")
        print("|---|---:|---:|---:|---:|---:|---:|---:|")
        for target in targets:
            for n in args.sizes:
                start = time.perf_counter()
                ratio, low, high, old_best, new_best = compare(lib, target, n, args.rounds)
                print(
                    f"| {target} | {n:,} | {old_best * 1e3:.3f} ms | {new_best * 1e3:.3f} ms "
                    f"| {new_best / old_best:.4f} | {ratio:.4f} | {low:.4f} | {high:.4f} |",
                    flush=True,
                )
                print(f"  ({time.perf_counter() - start:.1f} s)", file=sys.stderr)


if __name__ == "__main__":
    main()
