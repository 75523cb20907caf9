"""The figures and the benchmark: `make figures` and `make bench` write under
build/ and leave the checkout as it was; `make record-figures` and `make
record-bench` are what copy their output into the tracked tree. The README's
picture is the module's own solutions beside the exact ones.

`make bench` itself runs for minutes and is not run here: its command line
and the script's own default are checked instead."""

import importlib.util
import itertools
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys

import _quorvex
import numpy as np
import pytest
from conftest import assert_same_bits

ROOT = pathlib.Path(__file__).resolve().parents[1]
HAS_MATPLOTLIB = importlib.util.find_spec("matplotlib") is not None
# Each script of `make figures`, what it writes, and whether it draws.
FIGURE_SCRIPTS = {
    "docs/solutions.py": (["solutions.png"], True),
    "docs/convergence.py": (["convergence.md", "convergence.png"], True),
    "docs/error_and_time.py": (["error_and_time.md"], False),
}


def make_dry_run(*arguments):
    """The commands `make` would run, with the environment's interpreter
    written PYTHON; nothing is run."""
    if shutil.which("make") is None:
        pytest.skip("make is not installed")
    result = subprocess.run(
        ["make", "--dry-run", "--no-print-directory", "PY=PYTHON", *arguments],
        cwd=ROOT,
        capture_output=True,
        text=True,
        check=True,
    )
    return result.stdout.splitlines()


def script_commands(lines):
    """{script: its arguments} for each script of the checkout run by PYTHON."""
    commands = {}
    for line in lines:
        command = re.fullmatch(r"PYTHON (\S+\.py)(.*)", line.strip())
        if command:
            commands[command.group(1)] = shlex.split(command.group(2))
    return commands


def option(arguments, name):
    return arguments[arguments.index(name) + 1]


def git_status():
    if shutil.which("git") is None:
        pytest.skip("git is not installed")
    result = subprocess.run(
        ["git", "status", "--porcelain", "--untracked-files=all"], cwd=ROOT, capture_output=True, text=True
    )
    if result.returncode != 0:
        pytest.skip("not a git checkout")
    return result.stdout


@pytest.mark.parametrize(
    "target, scripts, folder",
    [
        ("figures", sorted(FIGURE_SCRIPTS), "build/figures"),
        ("bench", ["bench/run_bench.py"], "build/bench"),
    ],
    ids=["figures", "bench"],
)
def test_make_writes_under_build_by_default(target, scripts, folder):
    commands = script_commands(make_dry_run(target))
    assert sorted(commands) == scripts
    for arguments in commands.values():
        assert option(arguments, "--out") == folder


@pytest.mark.parametrize("script", [*sorted(FIGURE_SCRIPTS), "bench/run_bench.py"])
def test_each_script_run_by_hand_writes_under_build(script):
    # Wide enough that argparse wraps no path (it breaks lines at hyphens).
    wide = {**os.environ, "COLUMNS": "10000"}
    result = subprocess.run(
        [sys.executable, str(ROOT / script), "--help"], capture_output=True, text=True, check=True, env=wide
    )
    default = re.search(r"\(default: (\S+)\)", " ".join(result.stdout.split()))
    assert default, result.stdout
    assert pathlib.Path(default.group(1)).parent == ROOT / "build"


@pytest.fixture(scope="module")
def figures_made(tmp_path_factory):
    """Runs the commands of `make figures`, into a folder of their own, as
    make would (the scripts that draw only where matplotlib is installed);
    the checkout's git status before and after."""
    out = tmp_path_factory.mktemp("figures")
    commands = script_commands(make_dry_run("figures", f"FIGURES_DIR={out}"))
    before = git_status()
    ran = {}
    for script, arguments in commands.items():
        if FIGURE_SCRIPTS[script][1] and not HAS_MATPLOTLIB:
            continue
        ran[script] = subprocess.run(
            [sys.executable, script, *arguments], cwd=ROOT, capture_output=True, text=True, timeout=600
        )
    return out, ran, before, git_status()


@pytest.mark.parametrize("script", sorted(FIGURE_SCRIPTS))
def test_a_figure_script_writes_its_files_and_leaves_the_checkout_as_it_was(figures_made, script):
    out, ran, before, after = figures_made
    files, draws = FIGURE_SCRIPTS[script]
    if draws and not HAS_MATPLOTLIB:
        pytest.skip("matplotlib is not installed (`make figures` installs it)")
    assert ran[script].returncode == 0, ran[script].stderr
    for name in files:
        assert (out / name).stat().st_size > 0
    assert after == before


def test_recording_copies_what_make_figures_wrote_over_the_tracked_files(figures_made):
    if not HAS_MATPLOTLIB:
        pytest.skip("matplotlib is not installed (`make figures` installs it)")
    out, _, _, _ = figures_made
    (copy,) = [
        line for line in make_dry_run("record-figures", f"FIGURES_DIR={out}") if line.startswith("cp ")
    ]
    *sources, destination = shlex.split(copy)[1:]
    assert destination.rstrip("/") == "docs"
    assert sorted(pathlib.Path(source).name for source in sources) == sorted(
        path.name for path in out.iterdir()
    )
    tracked = subprocess.run(
        ["git", "ls-files", "docs"], cwd=ROOT, capture_output=True, text=True, check=True
    ).stdout.split()
    assert {f"docs/{pathlib.Path(source).name}" for source in sources} <= set(tracked)


def test_recording_the_benchmark_copies_its_two_files_into_bench_results():
    (copy,) = [line for line in make_dry_run("record-bench", "BENCH_DIR=somewhere") if line.startswith("cp ")]
    assert shlex.split(copy)[1:] == ["somewhere/bench.md", "somewhere/bench.png", "bench/results/"]


def test_the_readmes_picture_shows_the_modules_solutions_beside_the_exact_ones():
    sys.path.insert(0, str(ROOT / "docs"))
    try:
        import solutions
    finally:
        sys.path.remove(str(ROOT / "docs"))
    panels = solutions.panels()
    assert [panel["method"] for panel in panels] == ["rectangle", "trapezoidal"]
    for panel, order in zip(panels, (1, 2), strict=True):
        kernel, exact = solutions.PROBLEMS[panel["key"]]
        _, x = _quorvex.solve_volterra(kernel, solutions.T_MAX, solutions.N_SHOWN, 1.0, panel["method"])
        assert_same_bits(panel["solution"][1], x)
        t_fine, x_exact = panel["exact"]
        assert np.array_equal(x_exact, exact(t_fine))
        # Each grid is 8 times finer than the one before: the error falls as 8 to the rule's order.
        largest = [float(error.max()) for _, _, error in panel["errors"]]
        for coarse, fine in itertools.pairwise(largest):
            assert 0.6 * 8**order < coarse / fine < 1.6 * 8**order, largest
