"""Property tests: whatever the kernel returns and does, and whatever the
arguments, the outcome is the reference's bits or the documented error."""

import _quorvex
import numpy as np
import pytest
import reference
from conftest import ArraySubclass, assert_same_bits, unaligned
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

SETTINGS = settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])

DTYPES = ["<f8", ">f8", "f4", "f2", "i1", "i2", "<i4", ">i8", "u1", "u8", "?", "longdouble"]


# How the kernel hands back its values; each maps a 1-d array to a result.
LAYOUTS = {
    "array": lambda a: a,
    "reversed": lambda a: a[::-1].copy()[::-1],
    "stride-3": lambda a: np.repeat(a, 3)[::3],
    "negative-stride-2": lambda a: np.repeat(a, 2)[::-2],
    "zero-stride": lambda a: np.broadcast_to(a[:1], a.shape) if len(a) else a,
    "unaligned": unaligned,
    "subclass": lambda a: a.view(ArraySubclass),
    "list": lambda a: a.tolist(),
    "tuple": lambda a: tuple(a.tolist()),
    "memoryview": lambda a: memoryview(np.ascontiguousarray(a)),
    "column": lambda a: a.reshape(-1, 1),
    "one-more": lambda a: np.append(a, a[:1]) if len(a) else np.zeros(1),
    "scalar": lambda a: a[0] if len(a) else 0.0,
}


def layout_and_behaviour():
    return st.tuples(
        st.sampled_from(sorted(LAYOUTS)),
        st.sampled_from(["plain", "mutates-lags", "returns-lags", "raises", "unconvertible", "nested"]),
    )


method_strategy = st.one_of(
    st.just("trapezoidal"),
    st.just(b"trapezoidal"),
    st.just(bytearray(b"trapezoidal")),
    st.sampled_from(["rectangle", "Trapezoidal", "trapezoidal ", ""]),
    st.text(max_size=12),
    st.binary(max_size=12),
)


def expected_outcome(kernel_result, n):
    """What the solver must do with this kernel result: (values) or an error."""
    with np.errstate(all="ignore"):
        converted = np.asarray(kernel_result, dtype=np.float64)
    if converted.size != n:
        return RuntimeError, "Kernel function must return array of same size as input"
    if converted.ndim != 1:
        return ValueError, f"array has incorrect number of dimensions: {converted.ndim}; expected 1"
    return None, converted


@SETTINGS
@given(
    n=st.integers(0, 70),
    t_max=st.floats(allow_nan=True, allow_infinity=True),
    x0=st.floats(allow_nan=True, allow_infinity=True),
    method=method_strategy,
    dtype=st.sampled_from(DTYPES),
    how=layout_and_behaviour(),
    data=st.data(),
)
def test_solver_outcome_is_the_reference_or_the_documented_error(n, t_max, x0, method, dtype, how, data):
    layout, behaviour = how
    floats = data.draw(st.lists(st.floats(width=64), min_size=n, max_size=n))
    with np.errstate(all="ignore"):
        values = np.array(floats, dtype=np.float64).astype(dtype)
    result = LAYOUTS[layout](values)
    lags = reference.lags(t_max, n)
    calls = []
    failure = OSError("kernel failed")

    def kernel(tau):
        calls.append(1)
        assert type(tau) is np.ndarray and tau.dtype == np.float64 and tau.shape == (n,)
        assert_same_bits(tau, lags)
        if behaviour == "mutates-lags":
            tau[:] = 12345.0
        elif behaviour == "returns-lags":
            return tau
        elif behaviour == "raises":
            raise failure
        elif behaviour == "unconvertible":
            return [object()]
        elif behaviour == "nested":
            _quorvex.solve_volterra(lambda inner: np.ones_like(inner), 1.0, 4)
        return result

    if isinstance(method, str):
        try:
            method.encode("utf-8")
        except UnicodeEncodeError:
            with pytest.raises(TypeError):
                _quorvex.solve_volterra(kernel, t_max, n, x0, method)
            assert calls == []
            return

    if behaviour == "raises":
        error, expected = OSError, None
    elif behaviour == "unconvertible":
        error, expected = TypeError, None
    elif behaviour == "returns-lags":
        error, expected = None, np.array(lags)
    else:
        error, expected = expected_outcome(result, n)

    if error is not None:
        with pytest.raises(error) as info:
            _quorvex.solve_volterra(kernel, t_max, n, x0, method)
        if behaviour == "raises":
            assert info.value is failure
        elif expected is not None:
            assert str(info.value) == expected
    else:
        t, x = _quorvex.solve_volterra(kernel, t_max, n, x0, method)
        expected_t, expected_x = reference.solve(expected, t_max, n, x0, method)
        assert_same_bits(t, expected_t)
        assert_same_bits(x, expected_x)
        assert x.flags.owndata and t.flags.owndata
    assert len(calls) == 1


@SETTINGS
@given(
    lags=st.lists(st.floats(), max_size=20),
    lag_dtype=st.sampled_from(["<f8", ">f8", "f4", "i8"]),
    dtype=st.sampled_from(DTYPES),
    layout=st.sampled_from(sorted(LAYOUTS)),
)
def test_batch_evaluation_converts_or_refuses(lags, lag_dtype, dtype, layout):
    with np.errstate(all="ignore"):
        tau = np.array(lags, dtype=np.float64).astype(lag_dtype)
        values = np.array(lags, dtype=np.float64).astype(dtype)
    result = LAYOUTS[layout](values)
    received = []

    def kernel(lag_array):
        received.append(lag_array)
        return result

    with np.errstate(all="ignore"):
        converted = np.asarray(result, dtype=np.float64)
    if converted.size != len(lags):
        with pytest.raises(RuntimeError, match=r"^Kernel function must return array of same size as input$"):
            _quorvex.evaluate_kernel_batch(kernel, tau)
    else:
        out = _quorvex.evaluate_kernel_batch(kernel, tau)
        assert type(out) is np.ndarray and out.dtype == np.float64
        assert out.shape == converted.shape
        assert_same_bits(out.ravel(), converted.ravel())
        if type(result) is np.ndarray and result.dtype == np.dtype("=f8"):
            assert out is result
    (lag_array,) = received
    assert (lag_array is tau) == (tau.dtype == np.dtype("=f8"))
    with np.errstate(all="ignore"):
        assert_same_bits(lag_array, tau.astype(np.float64))
