"""Whether the march's speed depends on where the linker puts its code.

Builds the extension and the native bench library as they ship (CMake, the
flags of CMakeLists.txt, the compiler CMake picks or the one given), and the
same sources again with every translation unit's code shifted by 16, 32 and
48 bytes: a header forced into each file puts that many bytes of no-ops at
the head of its text section, so no instruction changes, only where it lands.
Then times the builds against each other in alternation, each in a process of
its own: whole solves of the extension (the target its dispatch picks) and
the march forced onto every x86-64 target this processor runs (the bench
library, built from the same objects). A second process of the shipped build
is timed like the others: its ratio shows what the machine's noise alone
does.

Prints, per target and size, the shipped build's best time and each other
build's time against it (the median over the rounds of the round's ratio),
and where each build's sweep loops start (their address mod 64), then writes
the table to <build-dir>/placement.md.

    make bench-placement                   # the compiler of `pip install .`
    make bench-placement TOOLCHAIN=wheel   # Zig's Clang, as `make wheel` builds
"""

import argparse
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

from machine import processor, runnable_targets  # noqa: E402
from timed_march import T_MAX, TimedMarch, kernel_values, sweep_offsets  # noqa: E402

SHIFTS = [16, 32, 48]
SIZES = [1_000, 5_000, 20_000]
# A timing is the best of as many solves or marches as take about this long,
# and of at least three: a single run can meet a busy moment.
TIMING_SECONDS = 0.06


def build(shift, folder, python, defines):
    """The extension and bench library of one build, in folder/shift-N."""
    where = folder / f"shift-{shift}"
    where.mkdir(parents=True, exist_ok=True)
    flags = []
    if shift:
        pad = where / "pad.h"
        pad.write_text(f'__asm__(".pushsection .text\\n\\t.skip {shift}, 0x90\\n\\t.popsection");\n')
        flags = [f"-DCMAKE_CXX_FLAGS=-include {pad}"]
    python = os.path.abspath(python)
    tools = pathlib.Path(python).parent
    pybind11_dir = subprocess.run(
        [python, "-m", "pybind11", "--cmakedir"], capture_output=True, text=True, check=True
    ).stdout.strip()
    configure = [str(tools / "cmake"), "-S", str(ROOT), "-B", str(where), "-G", "Ninja"]
    configure += [f"-DCMAKE_MAKE_PROGRAM={tools / 'ninja'}", "-DCMAKE_BUILD_TYPE=Release"]
    configure += ["-DQUORVEX_NATIVE_TOOLS=ON", f"-DPython_EXECUTABLE={python}"]
    configure += [f"-Dpybind11_DIR={pybind11_dir}", *flags, *(f"-D{d}" for d in defines)]
    subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(
        [str(tools / "cmake"), "--build", str(where), "--target", "_quorvex", "quorvex_march_bench"],
        check=True,
        stdout=subprocess.DEVNULL,
    )
    return where


def extension_file(where):
    return next(where.glob("_quorvex*.so"))


# ---- The worker: one build, timed on request.


def worker(where):
    sys.path.insert(0, str(where))
    import _quorvex

    march = TimedMarch(where / "libquorvex_march_bench.so")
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
            best = float("inf")
            for _ in range(request["repeats"]):
                start = time.perf_counter()
                _, x = _quorvex.solve_volterra(lambda tau, values=values: values, T_MAX, n)
                best = min(best, time.perf_counter() - start)
            answer = {"seconds": best, "bits": hashlib.sha256(x.tobytes()).hexdigest()}
        else:
            best, x = march(request["target"], values, request["repeats"])
            answer = {"seconds": best, "bits": hashlib.sha256(x.tobytes()).hexdigest()}
        print(json.dumps(answer), flush=True)


def _quorvex_target(march):
    import ctypes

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
    """For each build, the median over the rounds of its time against the
    shipped build's in that round, the lowest and highest such ratio; and
    the shipped build's best time."""
    shipped = builds[0]
    bits = {b.name: b.ask(what=what, target=target, n=n, repeats=1)["bits"] for b in builds}
    if len(set(bits.values())) != 1:
        sys.exit(f"{what} {target} n={n}: the builds give different bits: {bits}")
    once = shipped.ask(what=what, target=target, n=n, repeats=3)["seconds"]
    repeats = max(3, round(TIMING_SECONDS / once))
    ratios = {b.name: [] for b in builds[1:]}
    best = float("inf")
    for round_ in range(rounds):
        # Each build goes first in turn: none always follows the same one.
        order = builds[round_ % len(builds) :] + builds[: round_ % len(builds)]
        times = {b.name: b.ask(what=what, target=target, n=n, repeats=repeats)["seconds"] for b in order}
        best = min(best, times[shipped.name])
        for b in builds[1:]:
            ratios[b.name].append(times[b.name] / times[shipped.name])
    return best, {name: (statistics.median(r), min(r), max(r)) for name, r in ratios.items()}


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    parser.add_argument("--python", default=sys.executable, help="has pybind11, cmake and ninja installed")
    parser.add_argument("--build-dir", default=str(ROOT / "build" / "placement"))
    parser.add_argument("--shifts", type=int, nargs="*", default=SHIFTS)
    parser.add_argument("--sizes", type=int, nargs="*", default=SIZES)
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--define", action="append", default=[], help="a CMake definition NAME=VALUE")
    args = parser.parse_args()
    if args.worker:
        worker(pathlib.Path(args.worker))
        return
    folder = pathlib.Path(args.build_dir).resolve()
    targets = runnable_targets()
    shifts = [0, *args.shifts]
    wheres = {}
    for shift in shifts:
        print(f"building with a shift of {shift} bytes", file=sys.stderr, flush=True)
        wheres[shift] = build(shift, folder, args.python, args.define)
    names = ["shipped", "shipped again", *(f"+{s} bytes" for s in args.shifts)]
    places = [wheres[0], wheres[0], *(wheres[s] for s in args.shifts)]
    builds = [Build(name, where, args.python) for name, where in zip(names, places, strict=True)]
    dispatched = builds[0].ask(what="target", n=2)["target"]
    lines = [
        f"Processor: {processor()}. Compiler: {compiler(wheres[0])}.",
        "",
        "Where each build's sweep loops start, address mod 64 (the extension; the bench library):",
        "",
        "| build | " + " | ".join(targets) + " |",
        "|---|" + "---|" * len(targets),
    ]
    for name, shift in zip(["shipped", *names[2:]], shifts, strict=True):
        in_extension = sweep_offsets(extension_file(wheres[shift]))
        in_bench = sweep_offsets(wheres[shift] / "libquorvex_march_bench.so")
        lines.append(f"| {name} | " + " | ".join(f"{in_extension[t]}; {in_bench[t]}" for t in targets) + " |")
    lines += [
        "",
        f"Time against the shipped build, median over {args.rounds} rounds in alternation "
        "(lowest–highest round); `solve` is a whole solve_volterra call of the extension "
        f"({dispatched}), the others the march alone forced onto that target:",
        "",
        "| what | n | shipped | " + " | ".join(names[1:]) + " |",
        "|---|---:|---:|" + "---:|" * (len(names) - 1),
    ]
    print("\n".join(lines), flush=True)
    rows = [("solve", dispatched)] + [("march", t) for t in targets]
    try:
        for what, target in rows:
            for n in args.sizes:
                best, ratios = compare(builds, what, target, n, args.rounds)
                cells = [f"{m:.3f} ({lo:.2f}–{hi:.2f})" for m, lo, hi in ratios.values()]
                label = f"solve ({target})" if what == "solve" else target
                line = f"| {label} | {n:,} | {best * 1e3:.3f} ms | " + " | ".join(cells) + " |"
                lines.append(line)
                print(line, flush=True)
    finally:
        for b in builds:
            b.close()
    (folder / "placement.md").write_text("\n".join(lines) + "\n")
    print(f"written to {folder / 'placement.md'}", file=sys.stderr)


def compiler(where):
    cache = (where / "CMakeCache.txt").read_text()
    for line in cache.splitlines():
        if line.startswith("CMAKE_CXX_COMPILER:"):
            return line.split("=", 1)[1]
    return "?"


if __name__ == "__main__":
    main()
