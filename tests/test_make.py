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
    """Every path below `folder`, with when it was last written."""
    return {(path.relative_to(folder), path.lstat().st_mtime_ns) for path in folder.rglob("*")}


@pytest.fixture(scope="module")
def checkout(tmp_path_factory):
    copy = tmp_path_factory.mktemp("checkout") / "quorvex"
    shutil.copytree(ROOT, copy, ignore=shutil.ignore_patterns(*MADE), symlinks=True)
    return copy


def make(checkout, *arguments):
    """make run in the copy, with none of the make that runs the suite's flags."""
    environment = {name: value for name, value in os.environ.items() if not name.startswith("MAKE")}
    return subprocess.run(["make", *arguments], cwd=checkout, env=environment, capture_output=True, text=True)


@pytest.mark.build_independent
@pytest.mark.skipif(shutil.which("make") is None, reason="no make on PATH (the wheel's suite has none)")
def test_a_dry_run_of_any_target_writes_nothing(checkout):
    before = files_under(checkout)
    stages = [
        f"ci-{stage}" for stage in make(checkout, "--no-print-directory", "-s", "ci-stages").stdout.split()
    ]
    targets = declared_targets() + stages
    assert {"demo", "test", "ci", "wheel", "ci-test", "ci-build"} <= set(targets)
    for target in targets:
        run = make(checkout, "-n", target)
        assert run.returncode == 0, f"make -n {target}:\n{run.stdout}{run.stderr}"
        assert files_under(checkout) == before, f"make -n {target} wrote {files_under(checkout) ^ before}"
    # The dry run of CI still shows every stage's commands, the suite's too.
    assert re.search(r"-m pytest --ignore=tests/test_cross_targets.py", make(checkout, "-n", "ci").stdout)
