"""What a small solve's march costs: the march a solve runs (row by row below
32 points, docs/march.md "Small solves") against the blocked march on the
same target, natively (bench/march_timing.cpp in build/native's bench
library), at sizes on both sides of that threshold.

Each size is timed in TURNS turns, the order of the rows turning each time;
a timing is the best of as many marches as take about TIMING_SECONDS. The
march a solve runs is timed twice in every turn: "itself" is the second
timing against the first, what the machine's noise alone does. A row whose
itself median lies outside the band of bench/harness.py is timed again.
Prints the processor, then per size the median time of each row over the
turns with the lowest and highest turn, and the medians of the ratios.

    .venv/bin/python bench/small_march.py
    .venv/bin/python bench/small_march.py --sizes 24 48 --turns 9
"""

import argparse
import functools
import os
import pathlib
import statistics
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.append(str(HERE.parent / "tests"))  # march_targets

import march_targets  # noqa: E402
from harness import add_attempts_option, self_band, timed_until_steady  # noqa: E402
from machine import processor, runnable_targets  # noqa: E402
from timed_march import TimedMarch, kernel_values  # noqa: E402

SIZES = [8, 16, 24, 31, 32, 48, 64]
TURNS = 7
TIMING_SECONDS = 0.02
ROWS = ["solve's march", "blocked", "itself"]


def repeats_for(march, target, kernel):
    """As many marches as take about TIMING_SECONDS, at least three."""
    seconds, _ = march(target, kernel, 50)
    return max(3, int(TIMING_SECONDS / max(seconds, 1e-9)))


def time_size(march, target, n, turns):
    kernel = kernel_values(n)
    # The same bits both ways: the order of every sum is the same.
    _, by_solve = march(None, kernel, 1)
    _, blocked = march(target, kernel, 1)
    if by_solve.tobytes() != blocked.tobytes():
        sys.exit(f"n = {n}: the march a solve runs and the blocked march give different bits")
    # Each row's target: None is the march a solve runs, timed twice.
    targets = {"solve's march": None, "blocked": target, "itself": None}
    repeats = {name: repeats_for(march, targets[name], kernel) for name in ROWS}
    times = {name: [] for name in ROWS}
    for turn in range(turns):
        for name in ROWS[turn % len(ROWS) :] + ROWS[: turn % len(ROWS)]:
            times[name].append(march(targets[name], kernel, repeats[name])[0])
    first = times["solve's march"]
    return {
        "n": n,
        "times": times,
        "blocked": statistics.median(b / s for b, s in zip(times["blocked"], first, strict=True)),
        "itself": statistics.median(i / s for i, s in zip(times["itself"], first, strict=True)),
    }


def microseconds(values):
    """The median of `values` (seconds) in µs, with the lowest and highest."""
    return f"{statistics.median(values) * 1e6:.3f} µs ({min(values) * 1e6:.3f}–{max(values) * 1e6:.3f})"


def show(row):
    solve, blocked = (microseconds(row["times"][name]) for name in ROWS[:2])
    print(f"| {row['n']} | {solve} | {blocked} | {row['blocked']:.2f} | {row['itself']:.3f} |", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=SIZES)
    parser.add_argument("--turns", type=int, default=TURNS)
    parser.add_argument("--native", type=pathlib.Path, default=march_targets.native_dir())
    add_attempts_option(parser)
    args = parser.parse_args()

    os.environ["QUORVEX_NATIVE_DIR"] = str(args.native)  # where machine.py reads the targets
    march = TimedMarch(args.native / march_targets.BENCH_LIBRARY)
    target = runnable_targets()[-1]
    print(f"Processor: {processor()}. The blocked march on {target}, the target a solve picks here.")
    print(f"Medians of {args.turns} turns (lowest–highest turn); itself within {self_band()} or timed again.")
    print()
    print("| n | the march a solve runs | the blocked march | blocked ÷ solve's | itself |")
    print("|---:|---:|---:|---:|---:|")
    for n in args.sizes:
        time_row = functools.partial(time_size, march, target, n, args.turns)
        timed_until_steady(time_row, lambda row: row["itself"], show, args.attempts)


if __name__ == "__main__":
    main()
