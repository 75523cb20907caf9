"""Batch kernel evaluation: one call, float64 conversion, identity and size rules."""

import os
import subprocess
import sys
import textwrap

import _quorvex
import numpy as np
import pytest
from conftest import SANITIZED, ArraySubclass, RecordingKernel

DIMENSION_ERROR = "array has incorrect number of dimensions: {}; expected 1"
SIZE_ERROR = "Kernel function must return array of same size as input"


def test_float64_arrays_pass_through_as_the_same_objects():
    tau = np.linspace(0.0, 1.0, 6)
    result = np.arange(6.0)
    kernel = RecordingKernel(result)
    assert _quorvex.evaluate_kernel_batch(kernel, tau) is result
    assert len(kernel.calls) == 1 and kernel.calls[0] is tau


def test_kernel_sees_and_may_modify_the_lag_array_itself():
    tau = np.zeros(3)

    def kernel(lags):
        lags += 1.0
        return lags

    assert _quorvex.evaluate_kernel_batch(kernel, tau) is tau
    assert tau.tolist() == [1.0, 1.0, 1.0]


@pytest.mark.parametrize(
    "tau",
    [[0.0, 0.5, 1], (1, 2, 3), np.arange(3), np.arange(3, dtype=np.float32), np.arange(3.0).astype(">f8")],
    ids=["list", "tuple", "int-array", "float32-array", "big-endian"],
)
def test_other_lag_inputs_arrive_as_new_float64_arrays(tau):
    kernel = RecordingKernel(func=lambda lags: lags * 2.0)
    values = _quorvex.evaluate_kernel_batch(kernel, tau)
    (received,) = kernel.calls
    assert received is not tau
    assert type(received) is np.ndarray and received.dtype == np.dtype("=f8")
    assert received.tolist() == [float(v) for v in np.asarray(tau, dtype=np.float64)]
    assert values.tolist() == [2.0 * v for v in received.tolist()]


@pytest.mark.parametrize(
    "tau, dims",
    [(np.zeros((2, 3)), 2), (np.zeros((1, 1, 1)), 3), (3.0, 0), (None, 0)],
    ids=["2-d", "3-d", "scalar", "None"],
)
def test_lag_arrays_that_are_not_one_dimensional_never_reach_the_kernel(tau, dims):
    kernel = RecordingKernel(np.zeros(1))
    with pytest.raises(ValueError) as info:
        _quorvex.evaluate_kernel_batch(kernel, tau)
    assert str(info.value) == DIMENSION_ERROR.format(dims)
    assert kernel.calls == []


@pytest.mark.parametrize(
    "returned, shape, values",
    [
        ([1, 2, 3], (3,), [1.0, 2.0, 3.0]),
        (np.array([1, 2, 3]), (3,), [1.0, 2.0, 3.0]),
        (np.array([True, False, True]), (3,), [1.0, 0.0, 1.0]),
        (np.array([1.5, 2.5, 3.5], dtype=np.float32), (3,), [1.5, 2.5, 3.5]),
        (np.array([1.0, 2.0, 3.0], dtype=">f8"), (3,), [1.0, 2.0, 3.0]),
        (np.arange(3.0).view(ArraySubclass), (3,), [0.0, 1.0, 2.0]),
        (np.ones((3, 1)), (3, 1), [[1.0], [1.0], [1.0]]),
        (np.ones((1, 3)), (1, 3), [[1.0, 1.0, 1.0]]),
    ],
    ids=["list", "int-array", "bool-array", "float32", "big-endian", "subclass", "column", "row"],
)
def test_results_are_converted_to_plain_float64(returned, shape, values):
    result = _quorvex.evaluate_kernel_batch(lambda tau: returned, np.zeros(3))
    assert type(result) is np.ndarray and result.dtype == np.dtype("=f8")
    assert result.shape == shape and result.tolist() == values


def test_strided_float64_result_is_returned_unchanged():
    returned = np.arange(10.0)[::-3]
    assert _quorvex.evaluate_kernel_batch(lambda tau: returned, np.zeros(4)) is returned


def test_bare_float_for_a_single_lag_gives_a_zero_dimensional_array():
    result = _quorvex.evaluate_kernel_batch(lambda tau: 2.5, [0.0])
    assert result.shape == () and result.dtype == np.float64 and float(result) == 2.5


def test_empty_lags_call_the_kernel_once():
    kernel = RecordingKernel(func=lambda tau: tau * 3.0)
    assert _quorvex.evaluate_kernel_batch(kernel, []).shape == (0,)
    assert len(kernel.calls) == 1


@pytest.mark.parametrize(
    "tau, returned",
    [([1.0, 2.0], [1.0, 2.0, 3.0]), ([1.0, 2.0], [1.0]), ([], 1.0), ([1.0, 2.0], 5.0)],
    ids=["one-too-many", "one-too-few", "scalar-for-empty", "scalar-for-two"],
)
def test_results_of_the_wrong_size_are_refused(tau, returned):
    with pytest.raises(RuntimeError) as info:
        _quorvex.evaluate_kernel_batch(lambda lags: returned, tau)
    assert str(info.value) == SIZE_ERROR
    assert type(info.value) is RuntimeError


def test_kernel_exception_is_the_same_object_with_its_traceback():
    failure = KeyError("boom")

    def kernel(tau):
        raise failure

    with pytest.raises(KeyError) as info:
        _quorvex.evaluate_kernel_batch(kernel, [1.0])
    assert info.value is failure
    assert info.traceback[-1].name == "kernel"


@pytest.mark.parametrize("returned", [object(), "abc", [1.0, "x"], {"a": 1}], ids=repr)
def test_unconvertible_results_raise_numpys_own_error(returned):
    with pytest.raises(Exception) as expected:
        np.array(returned, dtype=np.float64)
    with pytest.raises(Exception) as actual:
        _quorvex.evaluate_kernel_batch(lambda tau: returned, [1.0])
    assert type(actual.value) is type(expected.value)
    assert str(actual.value) == str(expected.value)


def test_keywords_are_accepted():
    result = _quorvex.evaluate_kernel_batch(tau_array=[1.0, 2.0], kernel_func=lambda tau: tau + 1)
    assert result.tolist() == [2.0, 3.0]


# Caller's code that runs when the module lets go of the kernel's objects: a
# finalizer of the object the kernel returned, or a weakref callback on the
# lag array it was given. Either gets hold of the float64 array whose values
# are read (or the array they are a view of), and shrinks it to nothing
# (freeing its memory under any view) or overwrites it with 0.25.
RELEASE_HOOKS = {
    "result-finalizer": """
        class Returned:
            def __init__(self, values):
                self.values = values
            def __array__(self, dtype=None, copy=None):
                return self.values
            def __del__(self):
                act(self.values)
        def kernel(tau):
            return Returned(np.full(tau.size, 0.5))
        """,
    "result-finalizer-on-a-view": """
        class Returned:
            def __init__(self, values):
                self.values = values
            def __array__(self, dtype=None, copy=None):
                return self.values[::1]
            def __del__(self):
                act(self.values)
        def kernel(tau):
            return Returned(np.full(tau.size, 0.5))
        """,
    "lag-array-weakref": """
        kept = []
        def kernel(tau):
            values = np.full(tau.size, 0.5)
            kept.append(weakref.ref(tau, lambda ref: act(values)))
            return values
        """,
}
ACTIONS = {"resizes": "values.resize(0, refcheck=False)", "overwrites": "values[:] = 0.25"}


# At 200,000 points the freed values are a mapping of their own, unmapped on
# free, so reading them crashes even without a sanitizer; the sanitizer
# catches the read at 1,000 already (and marches 200,000 points slowly).
CAUGHT_SMALLER = pytest.mark.skipif(SANITIZED, reason="the sanitizer catches the read at 1,000 points")
LARGE_FREED = pytest.param("resizes", 200_000, marks=CAUGHT_SMALLER)


@pytest.mark.parametrize("action, n", [("resizes", 1_000), LARGE_FREED, ("overwrites", 1_000)])
@pytest.mark.parametrize("hook", RELEASE_HOOKS)
def test_code_run_when_the_kernels_objects_are_released_cannot_reach_what_is_read(hook, action, n):
    # A solve copies the values before it lets go of the kernel's objects, so
    # such code runs after the copy and the solve uses the values the kernel
    # returned (0.5). evaluate_kernel_batch lets go of them before it checks
    # the count, so code that shrinks the array it hands back is refused
    # there and code that overwrites it gives the values it wrote. Letting go
    # between the check and the solve's copy made the copy read memory the
    # array no longer owned (a crash at n = 200,000), and so did letting go
    # before the check when the values were a view of the memory freed.
    setup = f"""
        import sys, weakref
        import numpy as np, _quorvex
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        import reference
        def act(values):
            {ACTIONS[action]}
        """
    calls = f"""
        expected = reference.solve([0.5] * {n}, 1.0, {n}, method="rectangle")[1] if {n} <= 1_000 else None
        x = _quorvex.solve_volterra(kernel, 1.0, {n}, method="rectangle")[1]
        print(expected is None or reference.bit_patterns(x) == reference.bit_patterns(expected))
        try:
            values = _quorvex.evaluate_kernel_batch(kernel, [0.0, 1.0, 2.0, 3.0, 4.0])
            # A view of memory the finalizer freed is the caller's own: only
            # its shape is looked at.
            print(values.shape if {hook!r}.endswith("view") else values.tolist())
        except RuntimeError as error:
            print("RuntimeError", error)
        """
    script = "".join(textwrap.dedent(part) for part in (setup, RELEASE_HOOKS[hook], calls))
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    if hook.endswith("view"):
        batch = "(5,)"
    elif action == "resizes":
        batch = f"RuntimeError {SIZE_ERROR}"
    else:
        batch = str([0.25] * 5)
    assert result.stdout.splitlines() == ["True", batch]
