"""Times the march of the working tree against the march of another revision
(or another checkout) in one process, per x86-64 target and size, after
checking that both give the same bits.

Each side is built by CMake from its own tree: that tree's CMakeLists.txt
builds its march library with the flags the extension ships with (the one
place they are defined), and bench/march_timing.cpp of the working tree,
linked against it into a shared library of its own, times it natively. A
third library, a copy of the working tree's under another name (loaded as
a library of its own, the same code at the same offsets), is timed like the
others: the column "itself" is the working tree against that copy of
itself, what the machine's noise does to a comparison with no change in
it. A row whose itself median lies outside 1.00 ± SELF_TOLERANCE
(bench/harness.py) is timed again, up to --attempts times, every attempt
printed; where the last is still outside, the row gives no verdict.

Each round times every library once, each in turn first; a size's ratio is
the median over the rounds of the round's ratio, with the lowest and highest
round. Where each library's sweep loops start (mod 64) is printed beside:
two builds are only comparable where their hot loops sit where their builds
put them on purpose (docs/march.md).

    make compare-march BASE=main
    .venv/bin/python bench/compare_march.py --base HEAD~3 --targets avx512 --sizes 1000 100000
    .venv/bin/python bench/compare_march.py --base /path/to/a/variant/checkout

Needs NumPy, CMake, Ninja (the test extras) and a C++20 compiler (CMake's
choice, or --define CMAKE_CXX_COMPILER=...); builds in a temporary folder
and writes nothing to the tree.
"""

import argparse
import functools
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))

import harness  # noqa: E402
from machine import processor, runnable_targets  # noqa: E402
from timed_march import TimedMarch, kernel_values, sweep_offsets  # noqa: E402

SIZES = [1_000, 2_000, 5_000, 20_000, 100_000]
# Each timed call marches for at least about this long (best of its marches).
CALL_SECONDS = 0.02

WRAPPER = """cmake_minimum_required(VERSION 3.18...3.31)
project(quorvex_compare LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
add_subdirectory("{tree}" tree)
add_library(quorvex_march_timing SHARED "{entry}")
target_include_directories(quorvex_march_timing PRIVATE "{tree}")
target_link_libraries(quorvex_march_timing PRIVATE quorvex_march)
"""


def build(tree, folder, name, defines):
    """The tree's march library as its CMakeLists.txt builds it, with the
    timing entry point, as folder/<name>.so."""
    where = folder / name
    where.mkdir()
    (where / "CMakeLists.txt").write_text(WRAPPER.format(tree=tree, entry=HERE / "march_timing.cpp"))
    defines = ["QUORVEX_EXTENSION=OFF", *defines]
    built = harness.cmake_build(where, where / "build", ["quorvex_march_timing"], defines)
    library = folder / f"{name}.so"
    shutil.copy(built / "libquorvex_march_timing.so", library)
    return library


def checkout(base, folder):
    """The tree to compare with: a folder as it is, or a revision's files."""
    if pathlib.Path(base).is_dir():
        return pathlib.Path(base).resolve()
    tree = folder / "base-tree"
    tree.mkdir()
    archive = subprocess.run(
        ["git", "-C", str(ROOT), "archive", base], capture_output=True, check=True
    ).stdout
    subprocess.run(["tar", "-x", "-C", str(tree)], input=archive, check=True)
    return tree


def compare(marches, target, n, rounds, same_bits=True):
    """For (old, new, new again): the median over the rounds of new/old and of
    again/new, each with its lowest and highest round, the best times, and
    the seconds all this took."""
    start = time.perf_counter()
    kernel = kernel_values(n)
    # Same bits, under both rules, before any timing.
    for trapezoidal in (True, False) if same_bits else ():
        solutions = [march(target, kernel, 1, trapezoidal)[1].tobytes() for march in marches]
        if len(set(solutions)) != 1:
            sys.exit(f"{target}, n = {n}: the two marches give different bits")
    once, _ = marches[0](target, kernel, 3)
    repeats = max(1, round(CALL_SECONDS / once))
    changed, itself = [], []
    best = [float("inf")] * len(marches)
    for round_ in range(rounds):
        times = [0.0] * len(marches)
        for k in range(len(marches)):
            which = (round_ + k) % len(marches)
            times[which], _ = marches[which](target, kernel, repeats)
            best[which] = min(best[which], times[which])
        changed.append(times[1] / times[0])
        itself.append(times[2] / times[1])
    spread = [(statistics.median(r), min(r), max(r)) for r in (changed, itself)]
    return spread, best, time.perf_counter() - start


def verdict(ratio, self_ratio):
    if not harness.itself_within(self_ratio):
        return f"no verdict: itself outside {harness.self_band()}"
    if ratio < 1.0 - harness.SELF_TOLERANCE:
        return "faster"
    if ratio > 1.0 + harness.SELF_TOLERANCE:
        return "slower"
    return "the same"


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument(
        "--base", default="main", help="a revision, or a folder holding a checkout (default main)"
    )
    parser.add_argument("--targets", nargs="*", help="default: every x86-64 target this processor runs")
    parser.add_argument("--sizes", type=int, nargs="*", default=SIZES)
    parser.add_argument("--rounds", type=int, default=21)
    harness.add_attempts_option(parser)
    parser.add_argument("--define", action="append", default=[], help="a CMake definition NAME=VALUE")
    parser.add_argument(
        "--timing-only",
        action="store_true",
        help="do not compare bits: for a variant that leaves work out, to time what that work costs",
    )
    args = parser.parse_args()
    runnable = runnable_targets()
    targets = [t for t in (args.targets or runnable) if t in runnable]
    with tempfile.TemporaryDirectory() as scratch:
        folder = pathlib.Path(scratch)
        old = build(checkout(args.base, folder), folder, "old", args.define)
        new = build(ROOT, folder, "new", args.define)
        again = folder / "new-again.so"
        shutil.copy(new, again)
        marches = [TimedMarch(old), TimedMarch(new), TimedMarch(again)]
        print(f"Processor: {processor()}.")
        print(
            f"New (working tree) against old ({args.base}); {args.rounds} rounds each; defines: {args.define}"
        )
        print()
        print("Where the sweep loops start, address mod 64:", end=" ")
        print("; ".join(f"{name} {sweep_offsets(path)}" for name, path in (("old", old), ("new", new))))
        print()
        print("| target | n | old best | new best | new/old (median, lowest–highest) | itself | verdict |")
        print("|---|---:|---:|---:|---:|---:|---|")
        for target in targets:
            for n in args.sizes:
                harness.timed_until_steady(
                    functools.partial(compare, marches, target, n, args.rounds, not args.timing_only),
                    itself=lambda row: row[0][1][0],
                    show=functools.partial(show_row, target, n),
                    attempts=args.attempts,
                )


def show_row(target, n, row):
    """One timing of a row of the table, as it is printed, and how long it took."""
    ((ratio, low, high), (self_ratio, self_low, self_high)), best, seconds = row
    print(
        f"| {target} | {n:,} | {best[0] * 1e3:.3f} ms | {best[1] * 1e3:.3f} ms "
        f"| {ratio:.4f} ({low:.3f}–{high:.3f}) "
        f"| {self_ratio:.4f} ({self_low:.3f}–{self_high:.3f}) "
        f"| {verdict(ratio, self_ratio)} |",
        flush=True,
    )
    print(f"  ({seconds:.1f} s)", file=sys.stderr)


if __name__ == "__main__":
    main()
