"""The module as the interpreter sees it: import, documentation, pickling, the
version gate, the module cache and running without NumPy."""

import glob
import os
import pickle
import shutil
import subprocess
import sys
import textwrap

import _quorvex
import pytest

SOLVE_SIGNATURE = (
    "solve_volterra(kernel_func: collections.abc.Callable, t_max: typing.SupportsFloat, "
    "n_points: typing.SupportsInt, x0: typing.SupportsFloat = 1.0, "
    "method: str = 'trapezoidal') -> tuple"
)
BATCH_SIGNATURE = (
    "evaluate_kernel_batch(kernel_func: collections.abc.Callable, "
    "tau_array: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]) "
    "-> numpy.typing.NDArray[numpy.float64]"
)


def run_python(code, executable=sys.executable, env=None):
    return subprocess.run(
        [executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=120,
        env=env,
    )


def test_module_documentation_and_attributes():
    assert _quorvex.__doc__ == "Optimized C++ solvers with batch kernel evaluation"
    public = sorted(name for name in vars(_quorvex) if not name.startswith("__"))
    assert public == ["evaluate_kernel_batch", "solve_volterra"]
    assert not hasattr(_quorvex, "__version__")


@pytest.mark.parametrize(
    "function, signature, text",
    [
        (
            _quorvex.solve_volterra,
            SOLVE_SIGNATURE,
            "Fast Volterra solver with batch kernel evaluation (O(n) Python calls)",
        ),
        (
            _quorvex.evaluate_kernel_batch,
            BATCH_SIGNATURE,
            "Evaluate kernel on a batch of time differences in one Python call",
        ),
    ],
    ids=["solve_volterra", "evaluate_kernel_batch"],
)
def test_function_documentation(function, signature, text):
    assert function.__doc__ == signature + "\n\n" + text + "\n"
    assert function.__text_signature__ is None
    assert function.__module__ == "_quorvex"
    assert function.__name__ == signature.split("(")[0]
    assert type(function).__name__ == "builtin_function_or_method"


@pytest.mark.parametrize("name", ["solve_volterra", "evaluate_kernel_batch"])
def test_functions_pickle_by_reference(name):
    function = getattr(_quorvex, name)
    payload = pickle.dumps(function)
    assert b"_quorvex" in payload and name.encode() in payload
    assert pickle.loads(payload) is function


def test_reimport_and_reload_give_the_same_module_without_rerunning_its_body():
    result = run_python(
        """
        import importlib, sys
        import _quorvex as first
        first.__doc__ = "changed"          # the body would set it back
        solve = first.solve_volterra
        del sys.modules["_quorvex"]
        import _quorvex as second
        assert second is first, "re-import made a new module"
        assert importlib.reload(second) is first
        assert first.__doc__ == "changed" and first.solve_volterra is solve
        print("ok")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "ok\n"


def extension_path():
    return _quorvex.__file__


def other_interpreter(version):
    root = (
        subprocess.run(["pyenv", "root"], capture_output=True, text=True).stdout.strip()
        if shutil.which("pyenv")
        else os.path.expanduser("~/.pyenv")
    )
    found = sorted(glob.glob(os.path.join(root, "versions", version + ".*", "bin", "python" + version)))
    return found[-1] if found else None


def test_version_gate_refuses_another_interpreter(tmp_path):
    python311 = other_interpreter("3.11")
    if python311 is None:
        pytest.skip("no CPython 3.11 to load the extension into")
    result = run_python(
        f"""
        import importlib.machinery, importlib.util, sys
        path = {extension_path()!r}
        loader = importlib.machinery.ExtensionFileLoader("_quorvex", path)
        spec = importlib.util.spec_from_file_location("_quorvex", path, loader=loader)
        try:
            importlib.util.module_from_spec(spec)
        except ImportError as error:
            print(str(error))
            print(sys.version)
        """,
        executable=python311,
    )
    assert result.returncode == 0, result.stderr
    message, banner = result.stdout.split("\n", 1)
    assert message == (
        "Python version mismatch: module was compiled for Python 3.12, but the interpreter "
        f"version is incompatible: {banner.rstrip()}."
    )


def test_only_the_init_entry_is_exported():
    if shutil.which("nm") is None:
        pytest.skip("nm is not installed")
    listing = subprocess.run(
        ["nm", "-D", "--defined-only", extension_path()], capture_output=True, text=True, check=True
    ).stdout
    assert [line.split()[-1] for line in listing.splitlines()] == ["PyInit__quorvex"]


def test_runs_without_numpy_and_loads_it_only_when_an_array_is_needed():
    # `make test-without-numpy` runs the same script where NumPy is not installed.
    script = os.path.join(os.path.dirname(__file__), "without_numpy.py")
    result = subprocess.run(
        [sys.executable, script, "--block-numpy"], capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "without NumPy: all checks passed\n"


def test_distribution_version_comes_from_pyproject():
    import importlib.metadata
    import pathlib
    import tomllib

    pyproject = pathlib.Path(__file__).resolve().parents[1] / "pyproject.toml"
    declared = tomllib.loads(pyproject.read_text())["project"]["version"]
    assert importlib.metadata.version("quorvex") == declared
