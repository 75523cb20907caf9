"""The type stubs installed with the extension describe what it really has, and a
user's type checker finds them and flags misuse."""

import ast
import doctest
import os
import subprocess
import sys

import _quorvex
import pytest

import quorvex

SITE = os.path.dirname(_quorvex.__file__)
STUB = os.path.join(SITE, "_quorvex.pyi")
# mypy reads no stub beside a single-file extension in site-packages, only this.
STUB_PACKAGE = os.path.join(SITE, "_quorvex-stubs", "__init__.pyi")


def parameters(function_def):
    args = function_def.args
    defaults = [None] * (len(args.args) - len(args.defaults)) + [ast.literal_eval(d) for d in args.defaults]
    kinds = (args.posonlyargs, args.kwonlyargs, args.vararg, args.kwarg)
    assert not any(kinds), "every parameter is positional-or-keyword"
    return [(a.arg, d) for a, d in zip(args.args, defaults, strict=False)]


def stub_functions():
    with open(STUB) as f:
        tree = ast.parse(f.read())
    return {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}


def runtime_function(name):
    # The binding library writes the signature as the docstring's first line.
    signature, _, text = getattr(_quorvex, name).__doc__.partition("\n\n")
    tree = ast.parse("def " + signature + ": ...")
    return tree.body[0], text.rstrip("\n")


def test_stub_is_installed_beside_the_extension_and_as_a_stub_package():
    with open(STUB, "rb") as beside, open(STUB_PACKAGE, "rb") as package:
        assert beside.read() == package.read()


def test_stub_lists_exactly_the_module_functions():
    assert sorted(stub_functions()) == sorted(n for n in vars(_quorvex) if not n.startswith("__"))


@pytest.mark.parametrize("name", ["solve_volterra", "evaluate_kernel_batch"])
def test_stub_parameters_defaults_and_documentation_match(name):
    stub = stub_functions()[name]
    runtime, text = runtime_function(name)
    assert parameters(stub) == parameters(runtime)
    # The stub's docstring opens with the runtime one, then documents more.
    summary, _, details = ast.get_docstring(stub).partition("\n\n")
    assert summary == text
    for section in ("Parameters", "Returns", "Raises", "Examples"):
        assert f"\n{section}\n{'-' * len(section)}\n" in details
    for parameter, _ in parameters(runtime):
        assert f"\n{parameter} : " in details


def assert_examples_run(docstring, name, path):
    """The docstring's examples exist, and each prints what it says."""
    test = doctest.DocTestParser().get_doctest(docstring, {}, name, path, 0)
    assert test.examples
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    runner.run(test, out=lambda _: None)
    assert runner.summarize(verbose=False).failed == 0


@pytest.mark.parametrize("name", ["solve_volterra", "evaluate_kernel_batch"])
def test_stub_examples_run(name):
    assert_examples_run(ast.get_docstring(stub_functions()[name]), name, STUB)


def run_mypy(args, cwd):
    # From a directory outside the project, with no MYPYPATH: mypy must find
    # the types in site-packages, as it does on a user's machine.
    env = {k: v for k, v in os.environ.items() if k != "MYPYPATH"}
    return subprocess.run(
        [sys.executable, "-m", *args], capture_output=True, text=True, timeout=300, cwd=cwd, env=env
    )


@pytest.mark.build_independent
def test_stubtest_accepts_the_installed_stubs(tmp_path):
    result = run_mypy(["mypy.stubtest", "_quorvex"], tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


# A user's script: each line marked "# error" must be reported, no other line.
USER_SCRIPT = """\
import numpy as np
import numpy.typing as npt
import _quorvex
import quorvex


def kernel(tau: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    # asarray with a dtype: NumPy 1.x types the bare expression as Any
    return np.asarray(2.0 * np.exp(-0.5 * tau), dtype=np.float64)


t, x = _quorvex.solve_volterra(kernel, 10.0, 1001)
t, x = _quorvex.solve_volterra(kernel, 10, np.int64(1001), x0=0.5, method="rectangle")
t, x = _quorvex.solve_volterra(kernel, 10.0, 1001, method=b"trapezoidal")
last: float = float(x[-1]) + float(t[-1])
values: npt.NDArray[np.float64] = _quorvex.evaluate_kernel_batch(kernel, [0.0, 1.0])
_quorvex.solve_volterra(kernel, 10.0, 1001, method="trapezoid")  # error
_quorvex.solve_volterra(kernel, 10.0, 1001.0)  # error
_quorvex.solve_volterra(kernel, 10.0, n_points=1e3)  # error
_quorvex.solve_volterra(kernel, "10", 1001)  # error
_quorvex.solve_volterra(kernel, 10.0)  # error
_quorvex.evaluate_kernel_batch(1.0, [0.0])  # error
"""


# A user's script of the public package, which is typed inline (py.typed);
# the package's own code is held to mypy --strict as installed, below.
PUBLIC_USER_SCRIPT = """\
import numpy as np
import numpy.typing as npt
import quorvex


def kernel(tau: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    return np.asarray(2.0 * np.exp(-0.5 * tau), dtype=np.float64)


solution = quorvex.solve(kernel, 10.0, 1001, rtol=1e-10, max_points=np.int64(100_001))
error: float = solution.error + solution.points + solution.levels
values: npt.NDArray[np.float64] = solution.x + solution.t
t, x = quorvex.solve_volterra(kernel, 10, np.int64(1001), x0=0.5, method="rectangle")
batch: npt.NDArray[np.float64] = quorvex.evaluate_kernel_batch(kernel, [0.0, 1.0])
version: str = quorvex.__version__
try:
    quorvex.solve(kernel, 2.0, 101)
except quorvex.OrderError as refused:
    order: float = refused.observed + refused.assumed + refused.solution.error
quorvex.solve_volterra(kernel, 10.0, 1001, method=b"trapezoidal")  # error
quorvex.solve_volterra(kernel, 10.0, 1001, method="trapezoid")  # error
quorvex.solve(kernel, 10.0, 1001, 1e-6)  # error
quorvex.solve(kernel, 10.0, 1001.0)  # error
solution.x = x  # error
"""


@pytest.mark.build_independent
@pytest.mark.parametrize(
    "script_text", [USER_SCRIPT, PUBLIC_USER_SCRIPT], ids=["private-module", "public-package"]
)
def test_mypy_on_a_user_script_finds_the_types_and_flags_misuse(tmp_path, script_text):
    script = tmp_path / "user_script.py"
    script.write_text(script_text)
    result = run_mypy(
        ["mypy", "--strict", "--no-error-summary", "--hide-error-context", script.name], tmp_path
    )
    assert "Cannot find implementation or library stub" not in result.stdout
    reported = {int(line.split(":")[1]) for line in result.stdout.splitlines() if ": error:" in line}
    marked = {i for i, line in enumerate(script_text.splitlines(), 1) if line.endswith("# error")}
    assert reported == marked, result.stdout + result.stderr


@pytest.mark.build_independent
def test_mypy_strict_accepts_the_installed_package(tmp_path):
    result = run_mypy(["mypy", "--strict", "-p", "quorvex"], tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize("name", ["solve", "solve_volterra", "evaluate_kernel_batch"])
def test_the_packages_examples_run(name):
    assert_examples_run(getattr(quorvex, name).__doc__, name, None)
