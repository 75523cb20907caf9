"""The type stub installed beside the extension describes what it really has."""

import ast
import os
import shutil
import subprocess
import sys

import _quorvex
import pytest

STUB = os.path.join(os.path.dirname(_quorvex.__file__), "_quorvex.pyi")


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


def test_stub_is_installed_beside_the_extension():
    assert os.path.isfile(STUB)


def test_stub_lists_exactly_the_module_functions():
    assert sorted(stub_functions()) == sorted(n for n in vars(_quorvex) if not n.startswith("__"))


@pytest.mark.parametrize("name", ["solve_volterra", "evaluate_kernel_batch"])
def test_stub_parameters_defaults_and_documentation_match(name):
    stub = stub_functions()[name]
    runtime, text = runtime_function(name)
    assert parameters(stub) == parameters(runtime)
    assert ast.get_docstring(stub) == text


def test_stubtest_accepts_the_stub(tmp_path):
    # mypy will not read stubs from site-packages by path: give it a copy.
    stubs = tmp_path / "stubs"
    stubs.mkdir()
    shutil.copy(STUB, stubs)
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "_quorvex"],
        capture_output=True,
        text=True,
        timeout=300,
        cwd=tmp_path,
        env={**os.environ, "MYPYPATH": str(stubs)},
    )
    assert result.returncode == 0, result.stdout + result.stderr
