"""Times one solve of the module against the same march as a plain scalar loop
and a NumPy implementation of the scheme, at the sizes of --sizes (by default
from 100 to 100,000), and the per-call time of small solves.

Every time is the best (the shortest) of several runs: on a shared machine a
run can only be slowed down by other work, never sped up, so the fastest run
is the one closest to what the code itself costs. The core's peak is likewise
the best of runs taken between the sizes.

With --wheel-python, the same solves of an installed wheel (run by that
environment's interpreter) beside this build's at a few sizes, each as its
share of the same peak loop.

Writes bench.md (the tables and what each column means) and bench.png (time
against n) into --out, build/bench by default: `make record-bench` then copies
them into bench/results/, where the docs quote them. All figures come from one
run; compare them as ratios.
"""

import argparse
import ctypes
import hashlib
import importlib.metadata
import json
import os
import pathlib
import signal
import statistics
import subprocess
import sys
import textwrap
import time

# One core against one core: NumPy's BLAS on a single thread, set before NumPy
# loads it. Its threads would also go on spinning after each dot product and
# take the core from the timings that follow.
for _variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_variable] = "1"

import _quorvex  # noqa: E402
import numpy as np  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "examples"))
sys.path.insert(0, str(HERE.parent / "docs"))
sys.path.append(str(HERE.parent / "tests"))  # march_targets

import march_targets  # noqa: E402
from machine import processor  # noqa: E402

SIZES = [100, 300, 1_000, 2_000, 5_000, 10_000, 20_000, 50_000, 100_000]
SMALL_SIZES = [2, 10, 100, 300]
# quorvex.solve on the examples' closed-form problems: this grid, these
# tolerances; at COMPARED_RTOL also fixed-level Richardson extrapolation (what
# examples/richardson.py did before the package) with as few levels as reach
# the same true error, timed in alternation with it.
ACCURACY_POINTS = 1_001
ACCURACY_RTOLS = [1e-6, 1e-10, 1e-12]
COMPARED_RTOL = 1e-10
ACCURACY_ROUNDS = 7
# The sizes at which an installed wheel is timed beside this build: all of them.
WHEEL_SIZES = SIZES
# This build, a second process of it and the wheel take turns this many
# times at each size.
WHEEL_ALTERNATIONS = 5
# Short peak runs, many of them: a short run is more likely to fall in a
# quiet moment of a shared machine.
PEAK_ITERATIONS = 2_000_000
PEAK_RUNS = 20
# A share of peak compares this module with the peak loop at the same moment:
# the solves of one size run in rounds, each solve after a short peak run,
# and a round's share is its best solve's rate against its best peak run;
# the share is the median over the rounds. The clock moves from moment to
# moment (from 22 to 31 G terms/s on the first AVX-512 host, whose processor
# was not recorded), so the best time of one size
# against the best peak of the whole run would compare different clocks, and
# alternating gives both the same chances of a fast moment.
SHARE_PEAK_ITERATIONS = 30_000
SHARE_ROUNDS = 20
# Least number of runs per time: the scalar loop and NumPy take seconds a run
# at the largest sizes.
FAST_RUNS = 5
SLOW_RUNS = 3
# Beyond those, as many runs as fit in this many seconds: this module and the
# scalar loop, NumPy, and every one of them from SLOW_FROM points on.
MODULE_SECONDS = 1.0
NUMPY_SECONDS = 0.5
SLOW_FROM = 20_000
SLOW_SECONDS = 2.0
# A small call's time: the best of SMALL_TURNS turns over the calls timed,
# each SMALL_BATCHES batches of SMALL_CALLS calls.
SMALL_CALLS = 1_000
SMALL_TURNS = 3
SMALL_BATCHES = 3
# A SIGINT sent this long into a solve of this many points, this many times:
# how long the solve takes to raise KeyboardInterrupt.
INTERRUPT_POINTS = 1_000_000
INTERRUPT_AFTER = 0.5
INTERRUPT_REPEATS = 5
# The march polled against the march alone: best of this many runs each.
POLL_ROUNDS = 7
# Beside the solver's own budget (read from the native library), room for
# what does not grow with n: the allocator, NumPy's small temporaries.
MEMORY_BOUND_FIXED = 2 * 2**20

COLUMNS = [
    "Columns:",
    "",
    "- **n**: points of the grid (`n_points`); one solve does n(n−1)/2 multiply+add terms.",
    "- **this module**: one `solve_volterra` call, trapezoidal rule, end to end (arguments, "
    "kernel call, grids, march, results).",
    "- **scalar loop**: the same march as a plain C++ loop, one row after the other with one "
    "dependent add chain, compiled with the same flags; the module's solution must equal its "
    "bits (the run stops otherwise).",
    "- **NumPy, a dot per row**: the scheme as a user would write it in NumPy, one `np.dot` a row.",
    "- **G terms/s**: n(n−1)/2 divided by this module's time.",
    "- **share of peak**: this module's rate against the core's peak rate at the same "
    "moment: a loop of independent multiplies and adds on registers only, in the dispatch "
    f"target's vector width. The solves of each size run in {SHARE_ROUNDS} rounds, each "
    "solve after a short run of that loop; a round's share is its fastest solve's rate "
    "against its fastest loop run, and the column is the median of the rounds. 100 % is "
    "the most this core can do at the loop's clock; the gap is the work around the sums "
    "(the call, laying out the weights, each block's in-block triangle). The clock still "
    "moves within a round, so a share can come out above 100 %.",
    "- **× scalar loop**, **× NumPy**: how many times faster this module is than each.",
    "- **extra peak memory**: the resident memory the first solve of that size adds in a "
    "fresh process (peak resident size during the solve minus the resident size before it), "
    "and that per point in doubles. **limit** is the budget the solver assumes when it "
    "refuses, before calling the kernel, a size that cannot fit in the machine's or the "
    "container's memory (the time grid, the solution and the lag array, then the larger of "
    "the kernel's values with their copy and the march's tables on this target, and 64 KiB) "
    f"plus {MEMORY_BOUND_FIXED / 2**20:g} MiB for what does not grow with n. The "
    "measured figure must stay below it, or a size the check lets through could still "
    "run out of memory.",
]
T_MAX = 10.0
DOUBLE_P = ctypes.POINTER(ctypes.c_double)


def load_native(directory):
    lib = ctypes.CDLL(str(pathlib.Path(directory).resolve() / march_targets.BENCH_LIBRARY))
    # kernel, n, dt, x0, trapezoidal, x; the module's march also takes `polled`.
    march = [DOUBLE_P, ctypes.c_size_t, ctypes.c_double, ctypes.c_double, ctypes.c_int, DOUBLE_P]
    lib.quorvex_bench_scalar.argtypes = march
    lib.quorvex_bench_march.argtypes = [*march, ctypes.c_int]
    lib.quorvex_bench_peak.argtypes = [ctypes.c_long]
    lib.quorvex_bench_peak.restype = ctypes.c_double
    lib.quorvex_bench_target.restype = ctypes.c_char_p
    lib.quorvex_bench_solve_bytes.argtypes = [ctypes.c_ulonglong]
    lib.quorvex_bench_solve_bytes.restype = ctypes.c_ulonglong
    return lib


def kernel_values(n):
    values = np.linspace(0.0, T_MAX, n)  # in place: no temporaries
    np.multiply(values, -0.5, out=values)
    np.exp(values, out=values)
    np.multiply(values, 2.0, out=values)
    return values


def machine_line(target, peak, peak_runs):
    return (
        f"Processor: {processor()}. Dispatch target: {target}. Measured peak of one core on it "
        f"(multiply+add terms, registers only): {peak / 1e9:.1f} G terms/s, the best of "
        f"{peak_runs} runs. NumPy {np.__version__}."
    )


def best_time(run, min_total=0.5, min_runs=5, max_runs=100_000):
    """The shortest of at least `min_runs` runs (more while they add up to less
    than `min_total` seconds), and how many runs that was."""
    times = []
    while len(times) < min_runs or (sum(times) < min_total and len(times) < max_runs):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times), len(times)


def best_call_time(call, calls, batches):
    """Per-call time of a call too short to time alone: the best of `batches`
    batches of `calls` calls each."""

    def batch():
        for _ in range(calls):
            call()

    return best_time(batch, 0.0, batches, batches)[0] / calls


def numpy_march(kernel, dt, x0):
    """The trapezoidal scheme as a user would write it: one dot product a row."""
    n = len(kernel)
    w = dt * kernel
    h = dt * 0.5
    x = np.empty(n)
    x[0] = x0
    for i in range(n - 1):
        s = h * kernel[i + 1] * x[0]
        if i >= 1:
            s += np.dot(w[i:1:-1], x[1:i]) + h * kernel[1] * x[i]
        x[i + 1] = x0 - s
    return x


def extra_peak_memory(n):
    """Peak resident memory the first solve of this size adds in a fresh process
    (NumPy already loaded, the kernel's array already made)."""
    code = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {str(HERE)!r})
        import _quorvex
        from run_bench import kernel_values

        def status(field):
            with open("/proc/self/status") as f:
                return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field))

        values = kernel_values({n})
        kernel = lambda tau: values
        _quorvex.solve_volterra(lambda tau: tau + 1.0, 1.0, 3)  # NumPy loaded
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # the peak restarts from the current resident size
        before = status("VmRSS:")
        t, x = _quorvex.solve_volterra(kernel, {T_MAX}, {n})
        print(status("VmHWM:") - before)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return int(out.stdout)


def measure(lib, n):
    """One row of the table: the three implementations at n points."""
    values = kernel_values(n)
    dt = T_MAX / (n - 1)

    def kernel(tau):
        return values

    slow = n >= SLOW_FROM
    module, module_runs, share = module_time_and_share(
        lib, lambda: _quorvex.solve_volterra(kernel, T_MAX, n), n, SLOW_SECONDS if slow else MODULE_SECONDS
    )
    x = np.zeros(n)
    x[0] = 1.0
    scalar, _ = best_time(
        lambda: lib.quorvex_bench_scalar(
            values.ctypes.data_as(DOUBLE_P), n, dt, 1.0, 1, x.ctypes.data_as(DOUBLE_P)
        ),
        min_total=SLOW_SECONDS if slow else MODULE_SECONDS,
        min_runs=SLOW_RUNS if slow else FAST_RUNS,
    )
    _, solved = _quorvex.solve_volterra(kernel, T_MAX, n)
    assert np.array_equal(solved, x), "the module and the scalar loop disagree"
    numpy_time, _ = best_time(
        lambda: numpy_march(values, dt, 1.0),
        min_total=SLOW_SECONDS if slow else NUMPY_SECONDS,
        min_runs=SLOW_RUNS if slow else FAST_RUNS,
    )
    print(
        f"n={n}: module {module * 1e3:.3f} ms (best of {module_runs}), share {100 * share:.1f} %, "
        f"scalar {scalar * 1e3:.2f} ms, numpy {numpy_time * 1e3:.1f} ms",
        file=sys.stderr,
    )
    return dict(
        n=n,
        module=module,
        scalar=scalar,
        numpy=numpy_time,
        rate=n * (n - 1) / 2 / module,
        share=share,
        memory=extra_peak_memory(n),
    )


def module_time_and_share(lib, solve, n, min_total):
    """This module's best time over SHARE_ROUNDS rounds of solves (together at
    least `min_total` seconds), how many solves that was, its share of peak
    (the median over the rounds of the round's best rate against the round's
    best peak run, each solve following a peak run)."""
    terms = n * (n - 1) / 2
    best = float("inf")
    runs = 0
    shares = []
    for _ in range(SHARE_ROUNDS):
        round_best = float("inf")
        round_peak = 0.0
        spent = 0.0
        while spent < min_total / SHARE_ROUNDS or round_best == float("inf"):
            round_peak = max(round_peak, lib.quorvex_bench_peak(SHARE_PEAK_ITERATIONS))
            start = time.perf_counter()
            solve()
            elapsed = time.perf_counter() - start
            round_best = min(round_best, elapsed)
            spent += elapsed
            runs += 1
        shares.append(terms / round_best / round_peak)
        best = min(best, round_best)
    return best, runs, statistics.median(shares)


def share_row(lib, n):
    """This module's best time and share of peak at n points, and its bits' hash."""
    values = kernel_values(n)
    slow = n >= SLOW_FROM
    best, _, share = module_time_and_share(
        lib,
        lambda: _quorvex.solve_volterra(lambda tau: values, T_MAX, n),
        n,
        SLOW_SECONDS if slow else MODULE_SECONDS,
    )
    _, x = _quorvex.solve_volterra(lambda tau: values, T_MAX, n)
    return dict(n=n, module=best, share=share, bits=hashlib.sha256(x.tobytes()).hexdigest())


def build_tag():
    """The wheel tag this module was installed under, and where it is."""
    wheel = importlib.metadata.distribution("quorvex").read_text("WHEEL") or ""
    tags = [line.split(":", 1)[1].strip() for line in wheel.splitlines() if line.startswith("Tag:")]
    return dict(tag=", ".join(tags), file=os.path.relpath(_quorvex.__file__))


def wheel_beside_build(native, python, sizes):
    """For each size, this build's share, this build's again and the wheel's,
    each timed in a process of its own against the same peak loop, in
    WHEEL_ALTERNATIONS alternations: the median of each one's shares, its
    best time, and the median of the alternations' time ratios to this
    build's. This build against itself shows what separate processes alone
    make of the same code."""

    def worker(interpreter, n):
        out = subprocess.run(
            [interpreter, str(HERE / "run_bench.py"), "--native", native, "--share-worker", str(n)],
            capture_output=True,
            text=True,
            check=True,
        ).stdout
        return json.loads(out)

    rows = []
    for n in sizes:
        runs = {"build": [], "again": [], "wheel": []}
        for _ in range(WHEEL_ALTERNATIONS):
            for name, interpreter in (
                ("build", sys.executable),
                ("again", sys.executable),
                ("wheel", python),
            ):
                runs[name].append(worker(interpreter, n))
            assert runs["wheel"][-1]["bits"] == runs["build"][-1]["bits"], (
                f"n={n}: the wheel and this build disagree"
            )
        row = dict(n=n)
        for name, results in runs.items():
            row[name] = dict(
                results[0],
                module=min(r["module"] for r in results),
                share=statistics.median(r["share"] for r in results),
                ratio=statistics.median(
                    r["module"] / b["module"] for r, b in zip(results, runs["build"], strict=True)
                ),
            )
        print(
            f"n={n}: " + ", ".join(f"{name} {100 * row[name]['share']:.1f} %" for name in runs),
            file=sys.stderr,
        )
        rows.append(row)
    return rows


def public_package():
    """The public package, and the closed-form problems and fixed-level
    extrapolation it is timed against: imported where they are timed, not at
    the top, so that a share worker runs under an installed build that has
    no `quorvex` package (one from before it existed, as --wheel-python may
    name)."""
    from error_and_time import richardson
    from richardson import PROBLEMS

    import quorvex

    return quorvex, richardson, PROBLEMS


def measure_small(n):
    """Per-call times where the call itself is most of the time: a solve, the
    kernel's batch evaluation on as many lags (the binding library's call, one
    kernel call, the conversion of what it returns), each through the private
    module and through the public package's checks, and NumPy making one
    array of n doubles, each the best of its batches, taken in turn."""
    quorvex, _, _ = public_package()
    values = kernel_values(n)
    lags = np.linspace(0.0, T_MAX, n)

    def kernel(tau):
        return values

    calls = {
        "call": lambda: _quorvex.solve_volterra(kernel, T_MAX, n),
        "public_call": lambda: quorvex.solve_volterra(kernel, T_MAX, n),
        "batch": lambda: _quorvex.evaluate_kernel_batch(kernel, lags),
        "public_batch": lambda: quorvex.evaluate_kernel_batch(kernel, lags),
        "zeros": lambda: np.zeros(n),
    }
    best = dict.fromkeys(calls, float("inf"))
    for _ in range(SMALL_TURNS):
        for name, call in calls.items():
            best[name] = min(best[name], best_call_time(call, SMALL_CALLS, SMALL_BATCHES))
    return dict(n=n, **best)


def measure_accuracy():
    """quorvex.solve at each tolerance on each closed-form problem: its best
    time, finest grid, true error and estimate; at COMPARED_RTOL, beside the
    fixed-level extrapolation that reaches the same true error, in turn."""
    quorvex, richardson, problems = public_package()
    rows = []
    for name, (kernel, exact) in problems.items():
        for rtol in ACCURACY_RTOLS:

            def solve(rtol=rtol, kernel=kernel):
                return quorvex.solve(kernel, T_MAX, ACCURACY_POINTS, rtol=rtol)

            try:
                solution = solve()
            except quorvex.AccuracyError as error:
                rows.append(
                    dict(
                        problem=name,
                        rtol=rtol,
                        refused=type(error).__name__,
                        **vars_of(error.solution, exact),
                    )
                )
                continue
            row = dict(problem=name, rtol=rtol, refused=None, **vars_of(solution, exact))
            if rtol == COMPARED_RTOL:
                orders = fewest_orders(richardson, kernel, exact, row["true_error"])

                def by_hand(kernel=kernel, orders=orders):
                    return richardson(kernel, T_MAX, ACCURACY_POINTS, orders)

                times = {solve: float("inf"), by_hand: float("inf")}
                for _ in range(ACCURACY_ROUNDS):
                    for run in times:
                        times[run] = min(times[run], best_time(run, min_total=0.2, min_runs=1)[0])
                row.update(time=times[solve], by_hand=times[by_hand], by_hand_levels=len(orders) + 1)
            else:
                row.update(time=best_time(solve, min_total=0.5)[0])
            rows.append(row)
    return rows


def vars_of(solution, exact):
    return dict(
        points=solution.points,
        true_error=float(np.max(np.abs(solution.x - exact(solution.t)))),
        estimate=solution.error,
    )


def fewest_orders(richardson, kernel, exact, error):
    """The orders 1, 2, ... of the fewest levels of fixed-level extrapolation
    whose true error is at most `error`."""
    orders = ()
    while True:
        t, x = richardson(kernel, T_MAX, ACCURACY_POINTS, orders)
        if float(np.max(np.abs(x - exact(t)))) <= error:
            return orders
        orders = (*orders, len(orders) + 1)


def poll_cost(lib, n, rounds=POLL_ROUNDS):
    """The march polled as a solve polls it (the poll itself reduced to
    reading a flag) against the march alone,
    timed in alternation, best of `rounds` each: the relative extra time."""
    values = kernel_values(n)
    dt = T_MAX / (n - 1)
    x = np.zeros(n)
    x[0] = 1.0
    best = {0: float("inf"), 1: float("inf")}
    for _ in range(rounds):
        for polled in (0, 1):
            start = time.perf_counter()
            lib.quorvex_bench_march(
                values.ctypes.data_as(DOUBLE_P), n, dt, 1.0, 1, x.ctypes.data_as(DOUBLE_P), polled
            )
            best[polled] = min(best[polled], time.perf_counter() - start)
    return best[1] / best[0] - 1.0


def interrupt_latency(n=INTERRUPT_POINTS, repeats=INTERRUPT_REPEATS, after=INTERRUPT_AFTER):
    """Seconds from a SIGINT sent by this process to the KeyboardInterrupt it
    raises in a child `after` seconds into an n-point solve's march (the
    monotonic clock is shared between processes)."""
    # The child raises KeyboardInterrupt on SIGINT even where it starts with
    # SIGINT ignored, as a shell's background job does.
    code = textwrap.dedent(f"""
        import signal, sys, time
        signal.signal(signal.SIGINT, signal.default_int_handler)
        sys.path.insert(0, {str(HERE)!r})
        import _quorvex
        from run_bench import kernel_values
        values = kernel_values({n})
        def kernel(tau):
            print("march", flush=True)
            return values
        try:
            _quorvex.solve_volterra(kernel, {T_MAX}, {n})
        except KeyboardInterrupt:
            print(time.monotonic(), flush=True)
    """)
    latencies = []
    for _ in range(repeats):
        child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
        assert child.stdout.readline() == "march\n"
        time.sleep(after)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=120)
        latencies.append(float(out) - sent)
    return latencies


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument(
        "--native",
        type=pathlib.Path,
        default=march_targets.native_dir(),
        help="folder of the native bench library",
    )
    parser.add_argument("--sizes", type=int, nargs="*", default=SIZES)
    parser.add_argument("--small-sizes", type=int, nargs="*", default=SMALL_SIZES)
    parser.add_argument(
        "--out",
        default=str(HERE.parent / "build" / "bench"),
        help="folder for bench.md and bench.png (default: %(default)s)",
    )
    parser.add_argument(
        "--wheel-python",
        help="the interpreter of an environment where a wheel is installed: its solves are timed "
        "beside this build's",
    )
    parser.add_argument("--wheel-sizes", type=int, nargs="*", default=WHEEL_SIZES)
    # Internal: one size's share of peak, as JSON, for --wheel-python.
    parser.add_argument("--share-worker", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    lib = load_native(args.native)
    if args.share_worker is not None:
        print(json.dumps({**share_row(lib, args.share_worker), **build_tag()}))
        return
    target = lib.quorvex_bench_target().decode()

    # The peak is taken again between the sizes, so that a busy spell at the
    # start cannot lower it (which would raise every share).
    peaks = [lib.quorvex_bench_peak(PEAK_ITERATIONS) for _ in range(PEAK_RUNS)]
    # What ran, first: every figure below is this processor's.
    print(machine_line(target, max(peaks), len(peaks)), flush=True)
    small = [measure_small(n) for n in args.small_sizes]
    accuracy = measure_accuracy()
    rows = []
    for n in args.sizes:
        rows.append(measure(lib, n))
        peaks += [lib.quorvex_bench_peak(PEAK_ITERATIONS) for _ in range(3)]
    # The header's peak (and the plot's line) come from the long runs only;
    # each share is against the short runs of its own rounds.
    peak = max(peaks)
    cost_n = max(args.sizes)
    cost = poll_cost(lib, cost_n)
    latencies = interrupt_latency()
    wheel_rows = (
        wheel_beside_build(args.native, args.wheel_python, args.wheel_sizes) if args.wheel_python else []
    )

    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    text = [
        machine_line(target, peak, len(peaks)),
        "",
        "Every time below is the best of several runs: at least "
        f"{FAST_RUNS}, and as many as fit in {MODULE_SECONDS:g} s (this module, the scalar loop) or "
        f"{NUMPY_SECONDS:g} s (NumPy); from n = {SLOW_FROM:,} on as many as fit in {SLOW_SECONDS:g} s, "
        f"and at least {SLOW_RUNS} of the "
        "scalar loop and NumPy. Other work on "
        "the machine can only make a run slower, so the best run is the one closest to the "
        "code's own cost. The kernel returns a ready float64 array, so the times are the "
        "solver's, not the kernel's. NumPy's BLAS runs on one thread, as this module does.",
        "",
        "| n | this module | scalar loop | NumPy, a dot per row | G terms/s | share of peak "
        "| × scalar loop | × NumPy | extra peak memory |",
        "|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for r in rows:
        limit = lib.quorvex_bench_solve_bytes(r["n"]) + MEMORY_BOUND_FIXED
        text.append(
            f"| {r['n']:,} | {fmt(r['module'])} | {fmt(r['scalar'])} | {fmt(r['numpy'])} "
            f"| {r['rate'] / 1e9:.1f} | {100 * r['share']:.0f} % | {r['scalar'] / r['module']:.1f}× "
            f"| {r['numpy'] / r['module']:.0f}× | {r['memory'] / 2**20:.2f} MiB "
            f"({r['memory'] / r['n'] / 8:.1f} doubles/point; limit {limit / 2**20:.2f} MiB) |"
        )
    text += ["", *COLUMNS, "", "Small solves, where the call itself is most of the time:", ""]
    text += [
        "| n | one solve_volterra call | through quorvex | evaluate_kernel_batch, n lags | through quorvex "
        "| np.zeros(n) | the call ÷ np.zeros |",
        "|---:|---:|---:|---:|---:|---:|---:|",
    ]
    text += [
        f"| {r['n']:,} | {us(r['call'])} | {us(r['public_call'])} ({us(r['public_call'] - r['call'], '+')}) "
        f"| {us(r['batch'])} | {us(r['public_batch'])} ({us(r['public_batch'] - r['batch'], '+')}) "
        f"| {us(r['zeros'])} | {r['call'] / r['zeros']:.1f}× |"
        for r in small
    ]
    text += [
        "",
        f"Each is the best of {SMALL_TURNS * SMALL_BATCHES} batches of {SMALL_CALLS:,} calls "
        f"({SMALL_TURNS} turns over the columns, {SMALL_BATCHES} batches each), divided by "
        f"{SMALL_CALLS:,}. A solve is argument conversion, the kernel call, the grids, the march and "
        "the two result arrays; evaluate_kernel_batch on as many lags is the binding library's call, "
        "the kernel's and the conversion of its result, which a solve makes too; through quorvex, the "
        "public package's checks of the arguments and of the kernel's result come first and after "
        "(in brackets: what they add); np.zeros(n) is what one of the three arrays a solve makes costs "
        "NumPy.",
        "",
        f"Accuracy on demand: `quorvex.solve(kernel, {T_MAX:g}, {ACCURACY_POINTS:,}, rtol=...)` on the "
        "closed-form problems of examples/richardson.py (x0 = 1), each time the best of its runs; "
        f"at rtol = {COMPARED_RTOL:g}, beside Richardson extrapolation over a fixed number of levels "
        "(docs/error_and_time.py's `richardson`, what examples/richardson.py did before the package) "
        "with the fewest levels that reach the same true error or a smaller one, the two timed in turn "
        f"{ACCURACY_ROUNDS} times:",
        "",
        "| kernel | rtol | time | finest grid | true error | estimate | fixed levels, same error | "
        "time ÷ fixed levels' |",
        "|---|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for r in accuracy:
        if r["refused"]:
            time_cell, compared = f"{r['refused']}", "| |"
        else:
            time_cell = fmt(r["time"])
            compared = (
                f"| {r['by_hand_levels']} levels, {fmt(r['by_hand'])} | {r['time'] / r['by_hand']:.2f} |"
                if "by_hand" in r
                else "| |"
            )
        text.append(
            f"| {r['problem']} | {r['rtol']:g} | {time_cell} | {r['points']:,} | {r['true_error']:.1e} "
            f"| {r['estimate']:.1e} {compared}"
        )
    text += [
        "",
        f"Signals: a SIGINT sent {INTERRUPT_AFTER:g} s into an n = {INTERRUPT_POINTS:,} solve raised "
        "KeyboardInterrupt after "
        f"{statistics.median(latencies) * 1e3:.1f} ms (median of {len(latencies)}; the longest "
        f"{max(latencies) * 1e3:.1f} ms). The march's polls for pending signals (each poll reduced to "
        f"reading a flag), at n = {cost_n:,}: "
        f"{100 * cost:+.1f} % of the march's time (best of {POLL_ROUNDS} runs each, in alternation).",
    ]
    if wheel_rows:
        text += wheel_table(wheel_rows)
    (out / "bench.md").write_text("\n".join(text) + "\n")
    print("\n".join(text))
    plot(rows, peak, out / "bench.png", target)


def wheel_table(rows):
    build = build_tag()
    wheel = rows[0]["wheel"]
    text = [
        "",
        "An installed wheel beside this build, from the same run as the tables above: the same "
        "solves (their bits compared), each size timed in a process of this build's, another of "
        f"this build's and one of the wheel's environment, {WHEEL_ALTERNATIONS} times in turn, each "
        "time as above (a share of the same peak loop, the median of its rounds); the median of "
        "each one's shares (one round against a slow peak run cannot lift it), its best time, and "
        "the median of the turns' time ratios to this build's first process. The row of this build "
        "against itself is what separate processes alone make of the same code: judge the wheel "
        "against it.",
        "",
        f"- this build: `{build['tag']}`, {build['file']}",
        f"- the wheel: `{wheel['tag']}`, {wheel['file']}",
        "",
        "| n | this build | its share of peak | again, its share | again ÷ this build | the wheel "
        "| its share of peak | the wheel ÷ this build |",
        "|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for r in rows:
        b, a, w = r["build"], r["again"], r["wheel"]
        text.append(
            f"| {r['n']:,} | {fmt(b['module'])} | {100 * b['share']:.0f} % | {100 * a['share']:.0f} % "
            f"| {a['ratio']:.2f} | {fmt(w['module'])} | {100 * w['share']:.0f} % | {w['ratio']:.2f} |"
        )
    return text


def us(seconds, sign=""):
    return f"{seconds * 1e6:{sign}.2f} µs"


def fmt(seconds):
    if seconds >= 1.0:
        return f"{seconds:.2f} s"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds * 1e6:.0f} µs"


def plot(rows, peak, path, target):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    n = np.array([r["n"] for r in rows], dtype=float)
    fig, ax = plt.subplots(figsize=(7, 4.5))
    ax.loglog(n, [r["module"] for r in rows], "o-", label=f"this module ({target})")
    ax.loglog(n, [r["scalar"] for r in rows], "s-", label="same march, scalar loop")
    ax.loglog(n, [r["numpy"] for r in rows], "^-", label="NumPy, one dot product per row")
    ax.loglog(n, n * (n - 1) / 2 / peak, "k--", lw=1, label="core's peak multiply+add rate")
    ax.set_xlabel("n_points")
    ax.set_ylabel("time of one solve (s)")
    ax.set_title(f"One solve_volterra call, trapezoidal rule\n{processor()}", fontsize=10)
    ax.grid(True, which="both", alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=110)


if __name__ == "__main__":
    main()
