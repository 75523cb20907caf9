"""What a whole solve costs beyond its march: `_quorvex.solve_volterra` with
a ready kernel (a function returning an array already made), as `make
bench` times it, against the march that solve runs, timed natively at the
same n (bench/march_timing.cpp in build/native's bench library). The
difference is the call's own part: the binding (converting the arguments,
building the result's tuple), the memory guard (which reads the process's
limits above its threshold), the three arrays, the grids, the kernel's call
and the copy of its values, the march's polls for signals, Python freeing
what the call returned, what the march loses to the cache those leave
behind, and this script's own call around it (a fraction of a
microsecond).

Each size is timed in TURNS turns, the order of the rows turning each time;
a timing is the best of as many calls (at least three), or marches, as take about
TIMING_SECONDS. The call is timed twice in every turn: "itself" is the one
timing against the other, what the machine's noise alone does. Each
turn also measures the core's peak (the multiply+add loop of `make bench`),
and each share of peak is the median over the turns of that turn's share. A
row whose itself median lies outside the band of bench/harness.py is timed
again. The module is the one Python imports (the virtual environment's,
built from this checkout by `make test`); the march is build/native's.

    .venv/bin/python bench/call_cost.py
    .venv/bin/python bench/call_cost.py --sizes 2000 20000 --turns 9
"""

import argparse
import functools
import pathlib
import statistics
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.append(str(HERE.parent / "tests"))  # march_targets

import _quorvex  # noqa: E402
import march_targets  # noqa: E402
from harness import add_attempts_option, self_band, timed_until_steady  # noqa: E402
from machine import processor  # noqa: E402
from run_bench import best_time, load_native  # noqa: E402
from timed_march import T_MAX, TimedMarch, kernel_values  # noqa: E402

SIZES = [300, 1000, 2000, 5000, 10000, 20000, 50000]
TURNS = 7
TIMING_SECONDS = 0.1
ROWS = ["call", "march", "itself"]
# The peak loop's iterations a run, and its runs a turn (the best counts).
PEAK_ITERATIONS = 30_000
PEAK_RUNS = 5


def time_size(march, peak, n, turns):
    kernel = kernel_values(n)

    def solve():
        return _quorvex.solve_volterra(lambda tau: kernel, T_MAX, n)

    # The same problem both ways (dt, x0, the rule, the kernel's values):
    # the same bits.
    _, solved = solve()
    _, marched = march(None, kernel, 1)
    if solved.tobytes() != marched.tobytes():
        sys.exit(f"n = {n}: the solve and the native march give different bits")
    repeats = max(3, int(TIMING_SECONDS / max(march(None, kernel, 3)[0], 1e-9)))
    timings = {
        "call": lambda: best_time(solve, TIMING_SECONDS, 3)[0],
        "march": lambda: march(None, kernel, repeats)[0],
        "itself": lambda: best_time(solve, TIMING_SECONDS, 3)[0],
    }
    times = {name: [] for name in ROWS}
    peaks = []
    for turn in range(turns):
        peaks.append(max(peak(PEAK_ITERATIONS) for _ in range(PEAK_RUNS)))
        for name in ROWS[turn % len(ROWS) :] + ROWS[: turn % len(ROWS)]:
            times[name].append(timings[name]())
    terms = n * (n - 1) / 2

    def share(name):
        return statistics.median(terms / t / p for t, p in zip(times[name], peaks, strict=True))

    call, own = times["call"], times["march"]
    return {
        "n": n,
        "times": times,
        "beyond": statistics.median(c - m for c, m in zip(call, own, strict=True)),
        "of_call": statistics.median((c - m) / c for c, m in zip(call, own, strict=True)),
        "call_share": share("call"),
        "march_share": share("march"),
        "itself": statistics.median(i / c for i, c in zip(times["itself"], call, strict=True)),
    }


def duration(values):
    """The median of `values` (seconds), with the lowest and highest: in µs
    below a millisecond, in ms from one on."""
    median, low, high = statistics.median(values), min(values), max(values)
    if median < 1e-3:
        return f"{median * 1e6:.2f} µs ({low * 1e6:.2f}–{high * 1e6:.2f})"
    return f"{median * 1e3:.4g} ms ({low * 1e3:.4g}–{high * 1e3:.4g})"


def show(row):
    call, march = (duration(row["times"][name]) for name in ROWS[:2])
    print(
        f"| {row['n']:,} | {call} | {march} | {row['beyond'] * 1e6:.2f} µs | "
        f"{100 * row['of_call']:.1f} % | {100 * row['call_share']:.1f} % | "
        f"{100 * row['march_share']:.1f} % | {row['itself']:.3f} |",
        flush=True,
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=SIZES)
    parser.add_argument("--turns", type=int, default=TURNS)
    parser.add_argument("--native", type=pathlib.Path, default=march_targets.native_dir())
    add_attempts_option(parser)
    args = parser.parse_args()
    if min(args.sizes) < 2:
        parser.error("every size must be at least 2 (a march needs two nodes)")
    if args.turns < 1:
        parser.error("--turns must be at least 1")

    march = TimedMarch(args.native / march_targets.BENCH_LIBRARY)
    bench = load_native(args.native)
    peak = bench.quorvex_bench_peak
    print(
        f"Processor: {processor()}. Dispatch target: {bench.quorvex_bench_target().decode()}. "
        f"The module: {_quorvex.__file__}."
    )
    print(f"Medians of {args.turns} turns (lowest–highest turn); itself within {self_band()} or timed again.")
    print()
    print(
        "| n | the call | its march alone | the call beyond its march | of the call | call, share of peak "
        "| march, share of peak | itself |"
    )
    print("|---:|---:|---:|---:|---:|---:|---:|---:|")
    for n in args.sizes:
        time_row = functools.partial(time_size, march, peak, n, args.turns)
        timed_until_steady(time_row, lambda row: row["itself"], show, args.attempts)


if __name__ == "__main__":
    main()
