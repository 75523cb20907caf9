"""The public package: `quorvex.solve_volterra` and `evaluate_kernel_batch`
give `_quorvex`'s bits for what it accepts, and refuse, before any work and
naming the mistake, what `_quorvex` would refuse obscurely or misread."""

import importlib.metadata
import math
import pathlib
import re
import subprocess
import sys
import tomllib

import _quorvex
import numpy as np
import pytest
import reference
from conftest import IndexLike, RecordingKernel, assert_same_bits

import quorvex

ROOT = pathlib.Path(__file__).resolve().parent.parent


def test_the_version_is_the_one_of_pyproject_and_the_installed_distribution():
    with open(ROOT / "pyproject.toml", "rb") as f:
        version = tomllib.load(f)["project"]["version"]
    assert quorvex.__version__ == version == importlib.metadata.version("quorvex")


def test_the_description_a_package_index_shows_needs_no_checkout():
    # Relative links and pictures lead nowhere where an index renders the
    # README from the package's metadata.
    description = importlib.metadata.metadata("quorvex").get_payload()
    assert "quorvex.solve(kernel, 10.0, 1001, rtol=1e-10)" in description
    assert re.findall(r"\]\((?!https?://)[^)]*\)", description) == []


def test_importing_the_package_loads_no_numpy():
    # From another folder: the installed package, not the checkout's.
    code = "import sys, quorvex; print('numpy' in sys.modules, quorvex.__file__)"
    result = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, cwd="/", timeout=60, check=True
    )
    loaded, path = result.stdout.split()
    assert loaded == "False"
    assert "site-packages" in path
    assert (pathlib.Path(path).parent / "py.typed").is_file()


def test_the_package_exports_what_it_names():
    for name in quorvex.__all__:
        assert getattr(quorvex, name) is not None
    with pytest.raises(AttributeError, match="no attribute 'nothing'"):
        quorvex.nothing  # noqa: B018


def linear(tau):
    return 1.0 + tau


# Each: arguments after the kernel, the exception and its message.
REFUSED = {
    "method-misspelt": (
        (1.0, 5),
        {"method": "trapz"},
        ValueError,
        "'trapezoidal' or 'rectangle', got 'trapz'",
    ),
    "method-capitalised": ((1.0, 5), {"method": "Trapezoidal"}, ValueError, "'trapezoidal' or 'rectangle'"),
    "method-empty": ((1.0, 5), {"method": ""}, ValueError, "'trapezoidal' or 'rectangle', got ''"),
    "method-bytes": ((1.0, 5), {"method": b"trapezoidal"}, ValueError, "got b'trapezoidal'"),
    "t_max-infinite": ((math.inf, 5), {}, ValueError, "t_max must be finite and positive, got inf"),
    "t_max-nan": ((math.nan, 5), {}, ValueError, "t_max must be finite and positive, got nan"),
    "t_max-zero": ((0.0, 5), {}, ValueError, "t_max must be finite and positive, got 0.0"),
    "t_max-negative": ((-1, 5), {}, ValueError, "t_max must be finite and positive, got -1"),
    "t_max-string": (("10", 5), {}, TypeError, "t_max must be a real number, not str"),
    "n_points-negative": ((1.0, -1), {}, ValueError, "n_points must be at least 2, got -1"),
    "n_points-zero": ((1.0, 0), {}, ValueError, "n_points must be at least 2, got 0"),
    "n_points-one": ((1.0, 1), {}, ValueError, "n_points must be at least 2, got 1"),
    "n_points-past-any-vector": (
        (1.0, 2**61),
        {},
        ValueError,
        r"2\*\*61 - 1, got 2305843009213693952",
    ),
    "n_points-past-64-bits": ((1.0, 2**64), {}, ValueError, "at most 2\\*\\*61 - 1"),
    "n_points-float": ((1.0, 5.0), {}, TypeError, "n_points must be an integer, not float"),
    "x0-nan": ((1.0, 5), {"x0": math.nan}, ValueError, "x0 must be finite, got nan"),
    "x0-string": ((1.0, 5), {"x0": "1"}, TypeError, "x0 must be a real number, not str"),
}


@pytest.mark.parametrize("args, kwargs, error, message", REFUSED.values(), ids=REFUSED.keys())
def test_a_slip_is_refused_before_the_kernel_is_called(args, kwargs, error, message):
    kernel = RecordingKernel(func=linear)
    with pytest.raises(error, match=message):
        quorvex.solve_volterra(kernel, *args, **kwargs)
    if "method" not in kwargs:  # solve chooses the rule itself
        with pytest.raises(error, match=message):
            quorvex.solve(kernel, *args, **kwargs)
    assert kernel.calls == []


@pytest.mark.parametrize("function", [quorvex.solve_volterra, quorvex.solve, quorvex.evaluate_kernel_batch])
def test_a_kernel_that_is_not_callable_is_refused(function):
    with pytest.raises(TypeError, match="kernel_func must be callable, not NoneType"):
        function(None, 1.0, 5) if function is not quorvex.evaluate_kernel_batch else function(None, [0.0])


# Kernel results without one value per lag: (kernel, lags given, values returned).
WRONG_COUNTS = {
    "a-bare-float": (lambda tau: 2.0, 5, 1),
    "one-value-too-many": (lambda tau: np.append(tau, 0.0), 5, 6),
    "a-list-too-short": (lambda tau: [1.0, 2.0], 5, 2),
    "nothing-for-no-lags": (lambda tau: np.zeros(0), 3, 0),
}


@pytest.mark.parametrize("kernel, lags, returned", WRONG_COUNTS.values(), ids=WRONG_COUNTS.keys())
def test_a_kernel_result_of_the_wrong_size_names_both_counts(kernel, lags, returned):
    message = f"one value per lag: it was given {lags} lags and returned {returned} values"
    with pytest.raises(ValueError, match=message):
        quorvex.solve_volterra(kernel, 1.0, lags)
    with pytest.raises(ValueError, match=message):
        quorvex.evaluate_kernel_batch(kernel, np.zeros(lags))


@pytest.mark.parametrize("method", ["trapezoidal", "rectangle"])
@pytest.mark.parametrize("n", [2, 31, 32, 1001])
def test_the_same_bits_as_the_private_module_and_the_reference(n, method):
    rng = np.random.default_rng(n)
    values = rng.normal(size=n)

    def kernel(tau):
        return values

    t, x = quorvex.solve_volterra(kernel, 3.7, n, x0=-0.6, method=method)
    private_t, private_x = _quorvex.solve_volterra(kernel, 3.7, n, -0.6, method)
    assert_same_bits(t, private_t)
    assert_same_bits(x, private_x)
    dt = reference.grid_step(3.7, n)
    assert_same_bits(t, reference.lags(3.7, n))
    assert_same_bits(x, reference.march_by_columns(values, dt, -0.6, n, method == "trapezoidal"))


def test_what_the_private_module_accepts_passes_unchanged():
    # Integers, index-like objects and NumPy scalars, and a kernel returning a
    # list: converted by the private module as ever, with the same bits.
    kernel = RecordingKernel(func=lambda tau: (1.0 + tau).tolist())
    t, x = quorvex.solve_volterra(kernel, np.float64(1.0), IndexLike(), x0=1, method="rectangle")
    private = _quorvex.solve_volterra(kernel, 1.0, 3, 1.0, "rectangle")
    assert_same_bits(x, private[1])
    assert_same_bits(t, private[0])


def test_evaluate_kernel_batch_returns_the_kernels_own_array_and_keeps_the_private_rules():
    lags = np.linspace(0.0, 1.0, 4)
    values = np.exp(-lags)
    assert quorvex.evaluate_kernel_batch(lambda tau: values, lags) is values
    assert quorvex.evaluate_kernel_batch(lambda tau: tau.reshape(2, 2), lags).shape == (2, 2)
    with pytest.raises(
        ValueError, match=re.escape("array has incorrect number of dimensions: 2; expected 1")
    ):
        quorvex.evaluate_kernel_batch(np.exp, [[0.0, 1.0]])


def test_what_the_kernel_raises_reaches_the_caller_unchanged():
    error = LookupError("from the kernel")

    def kernel(tau):
        raise error

    with pytest.raises(LookupError) as raised:
        quorvex.solve_volterra(kernel, 1.0, 5)
    assert raised.value is error
