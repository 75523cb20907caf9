"""Whether the march's speed depends on where its hot loops start.

Builds the extension and the native bench library as they ship (CMake, the
flags of CMakeLists.txt, the compiler CMake picks or the one given), and the
same sources again with the whole-line sweeps' loops (x86-64 and AVX2) placed
to start 0, 16, 32 and 48 bytes past a 64-byte boundary: the build's own
QUORVEX_SWEEP_LOOP_AT_* settings (cmake/place_sweep_loops.cmake puts that
many bytes of no-ops right before each such loop, so no instruction changes,
only where the loop lands; the AVX-512 march keeps its place). Where every
build's sweep loops start is read back from its built code and printed.
Then times the builds against the shipped one in alternation, each in a
process of its own: whole solves of the extension (the target its dispatch
picks; with each build's share of the core's peak, measured as `make bench`
does: a short run of the peak loop before each solve) and the march
forced onto every x86-64 target this processor runs (the bench library,
built from the same objects). A second process of the shipped build is timed
like the others: its ratio ("itself") is what the machine's noise alone
does. A row whose itself lies outside 1.00 ± SELF_TOLERANCE (bench/harness.py,
as for compare_march.py) is timed again, up to --attempts times; every attempt
is printed.

Prints, per target and size, the shipped build's best time and each other
build's time against it (the median over the rounds of the round's ratio,
lowest and highest round), then writes the table to
<build-dir>/placement.md.

    make bench-placement                   # the compiler of `pip install .`
    make bench-placement TOOLCHAIN=wheel   # Zig's Clang, as `make wheel` builds
    .venv/bin/python bench/placement.py --offsets --rows solve --sizes 300 1000   # shares only
"""

import argparse
import ctypes
import functools
import hashlib
import json
import os
import pathlib
import statistics
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))
sys.path.append(str(ROOT / "tests"))  # march_targets

import march_targets  # noqa: E402
from harness import add_attempts_option, cmake_build, self_band, timed_until_steady  # noqa: E402
from machine import built_targets, processor, runnable_targets  # noqa: E402
from timed_march import T_MAX, TimedMarch, kernel_values, sweep_offsets  # noqa: E402

OFFSETS = [0, 16, 32, 48]
SIZES = [1_000, 5_000, 20_000]
# A timing is the best of as many solves or marches as take about this long,
# and of at least three: a single run can meet a busy moment.
TIMING_SECONDS = 0.06
# The peak loop's run before each timed solve: `make bench`'s.
SHARE_PEAK_ITERATIONS = 30_000


def moved_targets():
    """The targets whose sweep loops the variants move, and the build's
    setting of where each one's starts (cmake/march_targets.cmake)."""
    return {t.name: t.sweep_loop_setting for t in built_targets() if t.sweep_loop_setting}


def build(offset, folder, python, defines):
    """The extension and bench library of one build, in folder/shipped
    (offset None) or folder/at-N (the sweep loops at N mod 64)."""
    where = folder / ("shipped" if offset is None else f"at-{offset}")
    where.mkdir(parents=True, exist_ok=True)
    python = os.path.abspath(python)
    placed = [] if offset is None else [f"{setting}={offset}" for setting in moved_targets().values()]
    pybind11_dir = subprocess.run(
        [python, "-m", "pybind11", "--cmakedir"], capture_output=True, text=True, check=True
    ).stdout.strip()
    settings = ["QUORVEX_NATIVE_TOOLS=ON", f"Python_EXECUTABLE={python}", f"pybind11_DIR={pybind11_dir}"]
    targets = ["_quorvex", "quorvex_march_bench"]
    return cmake_build(ROOT, where, targets, [*settings, *placed, *defines], python)


def extension_file(where):
    return next(where.glob("_quorvex*.so"))


# ---- The worker: one build, timed on request.


def worker(where):
    sys.path.insert(0, str(where))
    import _quorvex

    march = TimedMarch(where / march_targets.BENCH_LIBRARY)
    march.lib.quorvex_bench_peak.argtypes = [ctypes.c_long]
    march.lib.quorvex_bench_peak.restype = ctypes.c_double
    kernels = {}
    for line in sys.stdin:
        request = json.loads(line)
        n = request["n"]
        if n not in kernels:
            kernels[n] = kernel_values(n)
        values = kernels[n]
        if request["what"] == "target":
            answer = {"target": _quorvex_target(march)}
        elif request["what"] == "solve":
            # Each solve after a short run of the peak loop, as `make bench`
            # times them: the best solve against the best peak run is the
            # share of peak.
            best, peak = float("inf"), 0.0
            for _ in range(request["repeats"]):
                peak = max(peak, march.lib.quorvex_bench_peak(SHARE_PEAK_ITERATIONS))
                start = time.perf_counter()
                _, x = _quorvex.solve_volterra(lambda tau, values=values: values, T_MAX, n)
                best = min(best, time.perf_counter() - start)
            share = n * (n - 1) / 2 / best / peak
            answer = {"seconds": best, "share": share, "bits": hashlib.sha256(x.tobytes()).hexdigest()}
        else:
            best, x = march(request["target"], values, request["repeats"])
            answer = {"seconds": best, "bits": hashlib.sha256(x.tobytes()).hexdigest()}
        print(json.dumps(answer), flush=True)


def _quorvex_target(march):
    march.lib.quorvex_bench_target.restype = ctypes.c_char_p
    return march.lib.quorvex_bench_target().decode()


class Build:
    def __init__(self, name, where, python):
        self.name = name
        self.where = where
        self.process = subprocess.Popen(
            [python, __file__, "--worker", str(where)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )

    def ask(self, **request):
        self.process.stdin.write(json.dumps(request) + "\n")
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def compare(builds, what, target, n, rounds):
    """For each build but the first (the shipped one), the median over the
    rounds of its time against the shipped build's in that round, with the
    lowest and highest round; the shipped build's best time; and, for
    solves, each build's share of peak (the median over the rounds)."""
    shipped = builds[0]
    bits = {b.name: b.ask(what=what, target=target, n=n, repeats=1)["bits"] for b in builds}
    if len(set(bits.values())) != 1:
        sys.exit(f"{what} {target} n={n}: the builds give different bits: {bits}")
    once = shipped.ask(what=what, target=target, n=n, repeats=3)["seconds"]
    repeats = max(3, round(TIMING_SECONDS / once))
    ratios = {b.name: [] for b in builds[1:]}
    shares = {b.name: [] for b in builds}
    best = float("inf")
    for round_ in range(rounds):
        # Each build goes first in turn: none always follows the same one.
        order = builds[round_ % len(builds) :] + builds[: round_ % len(builds)]
        answers = {b.name: b.ask(what=what, target=target, n=n, repeats=repeats) for b in order}
        best = min(best, answers[shipped.name]["seconds"])
        for b in builds:
            shares[b.name].append(answers[b.name].get("share", float("nan")))
        for b in builds[1:]:
            ratios[b.name].append(answers[b.name]["seconds"] / answers[shipped.name]["seconds"])
    spread = {name: (statistics.median(r), min(r), max(r)) for name, r in ratios.items()}
    return best, {name: statistics.median(s) for name, s in shares.items()}, spread


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    parser.add_argument("--python", default=sys.executable, help="has pybind11, cmake and ninja installed")
    parser.add_argument("--build-dir", default=str(ROOT / "build" / "placement"))
    parser.add_argument("--offsets", type=int, nargs="*", default=OFFSETS, help="where the loops start")
    parser.add_argument("--sizes", type=int, nargs="*", default=SIZES)
    parser.add_argument("--rounds", type=int, default=15)
    add_attempts_option(parser)
    parser.add_argument("--rows", nargs="*", default=["solve", "march"], choices=["solve", "march"])
    parser.add_argument("--targets", nargs="*", help="the march's targets (default: all this processor runs)")
    parser.add_argument("--define", action="append", default=[], help="a CMake definition NAME=VALUE")
    args = parser.parse_args()
    if args.worker:
        worker(pathlib.Path(args.worker))
        return
    folder = pathlib.Path(args.build_dir).resolve()
    targets = args.targets or runnable_targets()
    wheres = {}
    for offset in [None, *args.offsets]:
        print(
            f"building {'as shipped' if offset is None else f'with the sweep loops at {offset}'}",
            file=sys.stderr,
            flush=True,
        )
        wheres[offset] = build(offset, folder, args.python, args.define)
    names = ["shipped", "itself", *(f"at {offset}" for offset in args.offsets)]
    places = [wheres[None], *wheres.values()]
    builds = [Build(name, where, args.python) for name, where in zip(names, places, strict=True)]
    dispatched = builds[0].ask(what="target", n=2)["target"]
    lines = [
        f"Processor: {processor()}. Compiler: {compiler(wheres[None])}.",
        "",
        "Where each build's sweep loops start, address mod 64 (the extension; the bench library):",
        "",
        "| build | " + " | ".join(targets) + " |",
        "|---|" + "---|" * len(targets),
    ]
    for name, offset in zip(["shipped", *names[2:]], wheres, strict=True):
        in_extension = sweep_offsets(extension_file(wheres[offset]))
        in_bench = sweep_offsets(wheres[offset] / march_targets.BENCH_LIBRARY)
        for target in moved_targets():
            if offset is not None and in_extension[target] + in_bench[target] != [offset, offset]:
                found = f"{in_extension[target]}; {in_bench[target]}"
                sys.exit(f"{name}: the {target} sweep loops start at {found}")
        lines.append(f"| {name} | " + " | ".join(f"{in_extension[t]}; {in_bench[t]}" for t in targets) + " |")
    lines += [
        "",
        f"Time against the shipped build, median over {args.rounds} rounds in alternation "
        "(lowest–highest round); `solve` is a whole solve_volterra call of the extension "
        f"({dispatched}), with each build's share of peak after its ratio, the others the march alone "
        f"forced onto that target. A row whose itself is outside {self_band()} is timed again:",
        "",
        "| what | n | shipped | share of peak | " + " | ".join(names[1:]) + " |",
        "|---|---:|---:|---:|" + "---:|" * (len(names) - 1),
    ]
    print("\n".join(lines), flush=True)
    rows = [("solve", dispatched)] * ("solve" in args.rows)
    rows += [("march", t) for t in targets] * ("march" in args.rows)
    try:
        for what, target in rows:
            for n in args.sizes:
                timed_until_steady(
                    functools.partial(compare, builds, what, target, n, args.rounds),
                    itself=lambda row: row[2]["itself"][0],
                    show=functools.partial(show_row, lines, what, target, n),
                    attempts=args.attempts,
                )
    finally:
        for b in builds:
            b.close()
    (folder / "placement.md").write_text("\n".join(lines) + "\n")
    print(f"written to {folder / 'placement.md'}", file=sys.stderr)


def show_row(lines, what, target, n, row):
    """One timing of a row of the table, printed and added to `lines`."""
    best, share, ratios = row
    cells = [f"{m:.3f} ({lo:.2f}–{hi:.2f})" for m, lo, hi in ratios.values()]
    label = f"solve ({target})" if what == "solve" else target
    share_cell = ""
    if what == "solve":
        share_cell = f"{share['shipped']:.3f}"
        cells = [f"{c}; {share[name]:.3f}" for c, name in zip(cells, ratios, strict=True)]
    line = f"| {label} | {n:,} | {best * 1e3:.3f} ms | {share_cell} | {' | '.join(cells)} |"
    lines.append(line)
    print(line, flush=True)


def compiler(where):
    cache = (where / "CMakeCache.txt").read_text()
    for line in cache.splitlines():
        if line.startswith("CMAKE_CXX_COMPILER:"):
            return line.split("=", 1)[1]
    return "?"


if __name__ == "__main__":
    main()
