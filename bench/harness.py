"""What bench/compare_march.py and bench/placement.py share: building a
CMake tree with Ninja into a folder of its own, and the gate on the build
timed against itself (each row carries that column: what the machine's noise
alone does to a comparison with no change in it)."""

import pathlib
import shutil
import subprocess
import sys

# A comparison of a build against itself that lands further from 1 than
# this cannot tell a change of that size from the machine's noise.
SELF_TOLERANCE = 0.01
# Timings of a row at most, while its build against itself lies outside that.
ATTEMPTS = 3


def tools(python=sys.executable):
    """CMake and Ninja: beside `python` (the test extras install them) or on PATH."""
    found = {}
    for tool in ("cmake", "ninja"):
        beside = pathlib.Path(python).parent / tool
        found[tool] = str(beside) if beside.exists() else shutil.which(tool)
        if found[tool] is None:
            sys.exit(f"{tool} not found (the test extras install it)")
    return found


def cmake_build(source, where, targets, defines, python=sys.executable):
    """Configures the CMake tree `source` into the folder `where` (Ninja, a
    Release build, with the definitions `defines`, each NAME=VALUE) and builds
    `targets` there, two jobs at a time."""
    found = tools(python)
    configure = [found["cmake"], "-S", str(source), "-B", str(where), "-G", "Ninja"]
    configure += [f"-DCMAKE_MAKE_PROGRAM={found['ninja']}", "-DCMAKE_BUILD_TYPE=Release"]
    configure += [f"-D{d}" for d in defines]
    subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(
        [found["cmake"], "--build", str(where), "--parallel", "2", "--target", *targets],
        check=True,
        stdout=subprocess.DEVNULL,
    )
    return where


def itself_within(ratio):
    """Whether the build against itself lies within 1.00 ± SELF_TOLERANCE."""
    return 1.0 - SELF_TOLERANCE <= ratio <= 1.0 + SELF_TOLERANCE


def self_band():
    """The band the build against itself must lie in, as printed."""
    return f"1.00 ± {SELF_TOLERANCE:g}"


def add_attempts_option(parser):
    """--attempts: the most timings of a row, for timed_until_steady."""
    parser.add_argument(
        "--attempts",
        type=int,
        default=ATTEMPTS,
        help=f"timings of a row whose itself is outside {self_band()} (default %(default)s)",
    )


def timed_until_steady(time_row, itself, show, attempts):
    """Times a row (`time_row()`) and shows it (`show(row)`); while the build
    against itself in it (`itself(row)`) lies outside 1.00 ± SELF_TOLERANCE,
    times it again, `attempts` timings at most. Every timing is shown, so a
    row timed again keeps its earlier attempts beside it. Returns the last."""
    for _ in range(max(1, attempts)):
        row = time_row()
        show(row)
        if itself_within(itself(row)):
            break
    return row
