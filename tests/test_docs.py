"""What the README and docs/ name exists: every make target, every file and
script of the checkout, every link and the heading it points to."""

import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
PAGES = [ROOT / "README.md", ROOT / "CHANGELOG.md", *sorted((ROOT / "docs").glob("*.md"))]
# The checkout's own folders: a path into one of them must exist. Paths into
# what a build makes (build/, dist/, .venv/) are not checked.
TRACKED_FOLDERS = (
    ".ci",
    "bench",
    "docs",
    "examples",
    "kernel",
    "module",
    "quorvex",
    "scripts",
    "tests",
    "volterra",
)
FENCE = re.compile(r"^```.*?^```", re.MULTILINE | re.DOTALL)


def code_of(text):
    """The page's code: fenced and indented blocks, and inline code spans
    (which may run over a line end)."""
    blocks = FENCE.findall(text)
    prose = FENCE.sub("", text)
    indented = [line for line in prose.splitlines() if line.startswith("    ") and line.strip()]
    spans = re.findall(r"`([^`]+)`", prose)
    return [*blocks, *indented, *spans]


def page_id(page):
    return str(page.relative_to(ROOT))


def make_targets():
    targets = set()
    for line in (ROOT / "Makefile").read_text().splitlines():
        rule = re.match(r"([^\s#:=$%][^:=]*?)\s*:(?!=)", line)
        if rule:
            targets.update(rule.group(1).split())
    return targets


@pytest.mark.parametrize("page", PAGES, ids=page_id)
def test_every_make_command_names_a_target_of_the_makefile(page):
    named = {
        match.group(1)
        for code in code_of(page.read_text())
        for match in re.finditer(r"(?<![\w$(-])make\s+(?:[A-Z_]+=\S+\s+)*([a-z][\w-]*)", code)
    }
    assert named - make_targets() == set()


@pytest.mark.parametrize("page", PAGES, ids=page_id)
def test_every_path_into_the_checkout_exists(page):
    folders = "|".join(re.escape(folder) for folder in TRACKED_FOLDERS)
    path_pattern = re.compile(rf"(?<![\w./-])((?:{folders})/[\w.*/-]*[\w*])")
    named = {match.group(1) for code in code_of(page.read_text()) for match in path_pattern.finditer(code)}
    missing = sorted(path for path in named if not list(ROOT.glob(path)))
    assert missing == []


def slug(heading):
    """The anchor GitHub gives a heading."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def anchors(page):
    prose = FENCE.sub("", page.read_text())
    return {slug(heading) for heading in re.findall(r"^#+ (.+)$", prose, re.MULTILINE)}


@pytest.mark.parametrize("page", PAGES, ids=page_id)
def test_every_link_leads_to_a_file_and_heading_of_the_checkout(page):
    prose = FENCE.sub("", page.read_text())
    broken = []
    for target in re.findall(r"\]\(([^)\s]+)\)", prose):
        if re.match(r"[a-z]+:", target):
            continue  # a web address
        path, _, anchor = target.partition("#")
        linked = (page.parent / path).resolve() if path else page
        if not linked.exists():
            broken.append(target)
        elif anchor and (linked.suffix != ".md" or anchor not in anchors(linked)):
            broken.append(target)
    assert broken == []
