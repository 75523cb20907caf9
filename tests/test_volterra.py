"""The solver: grids, the march to the bit, its errors and where they fall."""

import _quorvex
import numpy as np
import pytest
import reference
from conftest import WORKED_TRAPEZOIDAL, RecordingKernel, assert_same_bits, unaligned

WORKED_RECTANGLE = [1.0, 11 / 16, 105 / 256, 723 / 4096, -639 / 65536]


def assert_matches_reference(kernel_values, t_max, n, x0, method):
    kernel = RecordingKernel(kernel_values)
    t, x = _quorvex.solve_volterra(kernel, t_max, n, x0, method)
    expected_t, expected_x = reference.solve(kernel_values, t_max, n, x0, method)
    assert len(kernel.calls) == 1
    assert_same_bits(kernel.calls[0], expected_t)
    assert_same_bits(t, expected_t)
    assert_same_bits(x, expected_x)


@pytest.mark.parametrize(
    "method, expected",
    [
        ("trapezoidal", WORKED_TRAPEZOIDAL),
        (b"trapezoidal", WORKED_TRAPEZOIDAL),
        (bytearray(b"trapezoidal"), WORKED_TRAPEZOIDAL),
        ("rectangle", WORKED_RECTANGLE),
        ("Trapezoidal", WORKED_RECTANGLE),
        ("trapezoida", WORKED_RECTANGLE),
        (" trapezoidal", WORKED_RECTANGLE),
        ("trapezoidal\0", WORKED_RECTANGLE),
        ("", WORKED_RECTANGLE),
    ],
    ids=repr,
)
def test_worked_example_is_exact(linear_kernel, method, expected):
    t, x = _quorvex.solve_volterra(linear_kernel, 1.0, 5, 1.0, method)
    assert t.tolist() == [0.0, 0.25, 0.5, 0.75, 1.0]
    assert_same_bits(x, expected)
    assert len(linear_kernel.calls) == 1


def test_defaults_are_unit_start_and_trapezoidal(linear_kernel):
    _, x = _quorvex.solve_volterra(linear_kernel, 1.0, 5)
    assert_same_bits(x, WORKED_TRAPEZOIDAL)


@pytest.mark.parametrize("method", ["trapezoidal", "rectangle"])
@pytest.mark.parametrize("n", [2, 3, 4, 5, 8, 31, 64, 65, 130])
@pytest.mark.parametrize("t_max", [1.0, 0.0, -2.5, 7.3], ids=lambda v: f"t_max={v}")
def test_march_matches_reference_bit_for_bit(n, method, t_max):
    rng = np.random.default_rng([n, len(method), int(t_max * 10) % 97])
    x0 = float(rng.normal() * 3.0)
    assert_matches_reference(rng.normal(size=n) * 4.0, t_max, n, x0, method)


@pytest.mark.parametrize("method", ["trapezoidal", "rectangle"])
@pytest.mark.parametrize("seed", range(12))
def test_special_values_match_reference(special_values, seed, method):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(2, 90))
    x0 = float(rng.choice([1.0, -0.0, 0.0, 1e-310, -3.5, 1e200]))
    t_max = float(rng.choice([1.0, 1e-300, 3e5, -0.7]))
    assert_matches_reference(special_values(rng, n), t_max, n, x0, method)


@pytest.mark.parametrize("method", ["trapezoidal", "rectangle"])
def test_constant_kernel_sums_left_to_right(method):
    # c*dt*(x0 + ... + x_i) is algebraically equal but rounds differently.
    n = 200
    assert_matches_reference(np.full(n, 0.1), 3.0, n, 1.0, method)


@pytest.mark.parametrize("method", ["trapezoidal", "rectangle"])
def test_zero_kernel_keeps_start_value(method):
    _, x = _quorvex.solve_volterra(lambda tau: np.zeros_like(tau), 2.0, 50, -4.25, method)
    assert x.tolist() == [-4.25] * 50


@pytest.mark.parametrize("at_zero", [np.inf, np.nan, -np.inf])
def test_kernel_at_lag_zero_is_never_used(at_zero):
    def kernel(tau):
        values = np.exp(-tau)
        values[0] = at_zero
        return values

    for method in ("trapezoidal", "rectangle"):
        _, x = _quorvex.solve_volterra(kernel, 1.0, 20, 1.0, method)
        assert np.isfinite(x).all()


def test_last_node_is_a_product_not_t_max():
    t, _ = _quorvex.solve_volterra(lambda tau: tau, 0.9, 4)
    assert t[-1] == 0.8999999999999999
    assert t[1] == 0.3


@pytest.mark.parametrize("method", ["trapezoidal", "rectangle"])
def test_two_points(method):
    t_max, x0 = 0.7, 1.3
    k = 2.0
    _, x = _quorvex.solve_volterra(lambda tau: np.full_like(tau, k), t_max, 2, x0, method)
    weight = t_max * 0.5 if method == "trapezoidal" else t_max
    assert_same_bits(x, [x0, x0 - ((weight * k) * x0)])


@pytest.mark.parametrize("t_max", [1.0, -1.0, 0.0])
def test_one_point_divides_by_zero(t_max):
    kernel = RecordingKernel(np.array([42.0]))
    t, x = _quorvex.solve_volterra(kernel, t_max, 1, 2.5)
    assert np.isnan(kernel.calls[0]).all() and kernel.calls[0].shape == (1,)
    assert np.isnan(t).all() and t.shape == (1,)
    assert x.tolist() == [2.5]


def test_zero_points_call_the_kernel_once_and_return_empty_arrays():
    kernel = RecordingKernel(np.empty(0))
    t, x = _quorvex.solve_volterra(kernel, 1.0, 0)
    assert [len(c) for c in kernel.calls] == [0]
    assert t.shape == x.shape == (0,) and t.dtype == x.dtype == np.float64


@pytest.mark.parametrize(
    "make_result",
    [
        pytest.param(lambda v: v[::-1].copy()[::-1], id="reversed"),
        pytest.param(lambda v: np.repeat(v, 3)[::3], id="stride-3"),
        pytest.param(lambda v: np.repeat(v, 2)[::-2], id="stride-minus-2"),
        pytest.param(unaligned, id="unaligned"),
        pytest.param(lambda v: v.tolist(), id="list"),
        pytest.param(lambda v: tuple(v.tolist()), id="tuple"),
        pytest.param(lambda v: v.astype(">f8"), id="big-endian"),
        pytest.param(lambda v: v.astype(np.float32), id="float32"),
        pytest.param(lambda v: np.round(v * 10).astype(np.int64), id="int64"),
    ],
)
def test_kernel_result_layouts_are_read_correctly(make_result):
    n = 37
    values = np.random.default_rng(5).normal(size=n)
    converted = np.asarray(make_result(values), dtype=np.float64)
    kernel = RecordingKernel(make_result(values))
    _t, x = _quorvex.solve_volterra(kernel, 2.0, n, 1.0, "rectangle")
    assert_same_bits(x, reference.solve(converted, 2.0, n, 1.0, "rectangle")[1])


def test_zero_stride_result():
    n = 40
    kernel = RecordingKernel(np.broadcast_to(np.float64(0.75), (n,)))
    assert kernel.values.strides == (0,)
    _, x = _quorvex.solve_volterra(kernel, 1.0, n)
    assert_same_bits(x, reference.solve([0.75] * n, 1.0, n)[1])


@pytest.mark.parametrize("n_points", [-1, -(2**63), 2**61], ids=str)
def test_point_counts_out_of_range_fail_before_the_kernel(n_points):
    kernel = RecordingKernel(np.empty(0))
    with pytest.raises(ValueError, match=r"^vector too long$"):
        _quorvex.solve_volterra(kernel, 1.0, n_points)
    assert kernel.calls == []


@pytest.mark.parametrize("n_points", [2**61 - 1, 2**60, 2**45], ids=str)
def test_point_counts_that_cannot_be_allocated_raise_memory_error(n_points):
    kernel = RecordingKernel(np.empty(0))
    with pytest.raises(MemoryError):
        _quorvex.solve_volterra(kernel, 1.0, n_points)
    assert kernel.calls == []


@pytest.mark.parametrize(
    "result, error, message",
    [
        (np.ones((6, 1)), ValueError, "array has incorrect number of dimensions: 2; expected 1"),
        (np.ones((1, 6)), ValueError, "array has incorrect number of dimensions: 2; expected 1"),
        (np.ones(7), RuntimeError, "Kernel function must return array of same size as input"),
        (np.ones(5), RuntimeError, "Kernel function must return array of same size as input"),
    ],
    ids=["column", "row", "one-too-many", "one-too-few"],
)
def test_kernel_results_of_the_wrong_shape_are_refused_after_one_call(result, error, message):
    kernel = RecordingKernel(result)
    with pytest.raises(error) as info:
        _quorvex.solve_volterra(kernel, 1.0, 6)
    assert str(info.value) == message
    assert len(kernel.calls) == 1


def test_scalar_result_for_one_point_is_refused_as_zero_dimensional():
    with pytest.raises(ValueError, match=r"^array has incorrect number of dimensions: 0; expected 1$"):
        _quorvex.solve_volterra(lambda tau: 1.0, 1.0, 1)


def test_kernel_exception_propagates_unchanged():
    failure = ZeroDivisionError("inside the kernel")

    def kernel(tau):
        raise failure

    with pytest.raises(ZeroDivisionError) as info:
        _quorvex.solve_volterra(kernel, 1.0, 10)
    assert info.value is failure


def test_results_are_fresh_arrays_that_share_nothing():
    returned = []
    lags = []

    def kernel(tau):
        values = 1.0 + tau
        returned.append(values)
        lags.append(tau)
        tau[:] = -1.0  # scribbling on the lag array must not reach the grid
        return values

    t1, x1 = _quorvex.solve_volterra(kernel, 1.0, 5)
    assert t1.tolist() == [0.0, 0.25, 0.5, 0.75, 1.0]
    for array in (t1, x1):
        assert array.dtype == np.float64 and array.flags.owndata and array.flags.writeable
        assert array.flags.c_contiguous and array.base is None
        assert not np.shares_memory(array, returned[0])
        assert not np.shares_memory(array, lags[0])
    t1[:] = 7.0
    x1[:] = 7.0
    t2, x2 = _quorvex.solve_volterra(kernel, 1.0, 5)
    assert t2 is not t1 and x2 is not x1
    assert_same_bits(x2, WORKED_TRAPEZOIDAL)


def test_method_is_read_when_the_call_starts_even_if_the_kernel_changes_it(linear_kernel):
    method = bytearray(b"trapezoidal")

    def kernel(tau):
        method[:] = b"x" * 1000  # resized and rewritten while the solve runs
        return linear_kernel(tau)

    _, x = _quorvex.solve_volterra(kernel, 1.0, 5, 1.0, method)
    assert_same_bits(x, WORKED_TRAPEZOIDAL)


def test_kernel_may_call_back_into_the_solver():
    def kernel(tau):
        _, inner = _quorvex.solve_volterra(lambda s: 1.0 + s, 1.0, 5)
        assert_same_bits(inner, WORKED_TRAPEZOIDAL)
        return 1.0 + tau

    _, x = _quorvex.solve_volterra(kernel, 1.0, 5)
    assert_same_bits(x, WORKED_TRAPEZOIDAL)
