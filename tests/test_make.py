"""`make -n` of every target the Makefile declares runs and writes nothing:
a dry run shows what a target would do, CI's stages included (their makes
run too, themselves dry, and keep no log)."""

import os
import pathlib
import re
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
# What a build, a run or a tool makes in a checkout: the copy leaves it out.
MADE = (".git", ".venv*", "build", "dist", "__pycache__", ".*_cache")


def declared_targets():
    """The targets of the Makefile's .PHONY lines (backslash-continued)."""
    text = (ROOT / "Makefile").read_text().replace("\\\n", " ")
    targets = set()
    for line in text.splitlines():
        if line.startswith(".PHONY:"):
            targets.update(line.removeprefix(".PHONY:").split())
    # Spelled with the Makefile's own variables (CI's stages): asked of make.
    return sorted(target for target in targets if "$" not in target)


def files_under(folder):
    return {path.relative_to(folder) for path in folder.rglob("*")}


@pytest.fixture(scope="module")
def checkout(tmp_path_factory):
    copy = tmp_path_factory.mktemp("checkout") / "quorvex"
    shutil.copytree(ROOT, copy, ignore=shutil.ignore_patterns(*MADE), symlinks=True)
    return copy


def stage_targets(checkout):
    stages = subprocess.run(
        ["make", "--no-print-directory", "-s", "ci-stages"], cwd=checkout, capture_output=True, text=True, check=True
    )
    return [f"ci-{stage}" for stage in stages.stdout.split()]


@pytest.mark.build_independent
def test_a_dry_run_of_any_target_writes_nothing(checkout):
    environment = {name: value for name, value in os.environ.items() if not name.startswith("MAKE")}
    before = files_under(checkout)
    targets = declared_targets() + stage_targets(checkout)
    assert {"demo", "test", "ci", "wheel", "ci-test", "ci-build"} <= set(targets)
    for target in targets:
        run = subprocess.run(["make", "-n", target], cwd=checkout, env=environment, capture_output=True, text=True)
        assert run.returncode == 0, f"make -n {target}:\n{run.stdout}{run.stderr}"
        assert files_under(checkout) == before, f"make -n {target} wrote {files_under(checkout) - before}"
    # The dry run of CI still shows every stage's commands, the suite's too.
    dry_ci = subprocess.run(["make", "-n", "ci"], cwd=checkout, env=environment, capture_output=True, text=True)
    assert re.search(r"-m pytest --ignore=tests/test_cross_targets.py", dry_ci.stdout)
