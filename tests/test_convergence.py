"""The mathematics, not only the bits: errors against closed-form solutions.

The bit-level tests compare the march with a Python copy of the same rule, so
a misreading shared by both would pass them; these measure what the rules
achieve on problems whose solutions are known.
"""

import itertools
import math
import pathlib
import re
import sys
import warnings

import _quorvex
import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))
import richardson

EXPONENTIAL, LINEAR, SINE = richardson.PROBLEMS
G = 1.0


def singular_kernel(tau):
    with np.errstate(divide="ignore"):  # K(0) = inf, never used
        return G / np.sqrt(np.pi * tau)


def singular_exact(t):
    return np.exp(G * G * t) * np.array([math.erfc(G * math.sqrt(s)) for s in t])


PROBLEMS = {**richardson.PROBLEMS, "K = 1/sqrt(pi*tau)": (singular_kernel, singular_exact)}


def largest_error(problem, method, n, t_max=richardson.T_MAX):
    kernel, exact = PROBLEMS[problem]
    t, x = _quorvex.solve_volterra(kernel, t_max, n, 1.0, method)
    return float(np.max(np.abs(x - exact(t))))


def measured_order(problem, method, n, t_max=richardson.T_MAX):
    """log2 of the ratio of the errors on n and 2n - 1 points (half the step)."""
    coarse = largest_error(problem, method, n, t_max)
    fine = largest_error(problem, method, 2 * n - 1, t_max)
    return math.log2(coarse / fine)


@pytest.mark.parametrize(
    ("problem", "method", "order"),
    [
        (EXPONENTIAL, "rectangle", 1),
        (LINEAR, "rectangle", 1),
        (SINE, "rectangle", 1),
        # The rule leaves out the end term (dt/2)*K(0)*x(t): second order only when K(0) = 0.
        (EXPONENTIAL, "trapezoidal", 1),
        (LINEAR, "trapezoidal", 2),
        (SINE, "trapezoidal", 2),
    ],
    ids=lambda value: value if isinstance(value, str) else f"order {value}",
)
def test_measured_order_of_each_rule(problem, method, order):
    assert measured_order(problem, method, 1601) == pytest.approx(order, abs=0.03)


def test_with_k0_nonzero_the_rectangle_rule_beats_the_default():
    assert largest_error(EXPONENTIAL, "rectangle", 1001) < largest_error(EXPONENTIAL, "trapezoidal", 1001) / 5


@pytest.mark.parametrize("method", ["trapezoidal", "rectangle"])
def test_singular_kernel_converges_at_about_order_one_half(method):
    # g/sqrt(pi*tau): K(0) is infinite and never used, so the solve stays finite.
    order = measured_order("K = 1/sqrt(pi*tau)", method, 3201, t_max=2.0)
    assert 0.4 < order < 0.55
    assert largest_error("K = 1/sqrt(pi*tau)", method, 3201, t_max=2.0) < 0.03


@pytest.mark.parametrize("problem", list(richardson.PROBLEMS))
def test_richardson_extrapolation_reaches_its_error(problem):
    kernel, exact = PROBLEMS[problem]
    t, _, estimate, table = richardson.richardson(kernel, richardson.T_MAX, 1601)
    errors = [float(np.max(np.abs(entry - exact(t)))) for entry in table[-1]]
    # Each column removes one power of dt: every one gains over the one before.
    assert all(later < earlier / 10 for earlier, later in itertools.pairwise(errors))
    assert errors[-1] < 1e-10
    assert errors[-1] <= estimate < 1e-8
    # The extrapolated solution lives on the coarse grid, t = 0 ... t_max.
    assert len(t) == 1601 and t[0] == 0.0 and t[-1] == richardson.T_MAX


@pytest.mark.parametrize(
    ("orders", "least_gain", "most_gain"),
    [((1, 2, 3), 1, 4), ((0.5, 1, 1.5), 50, math.inf)],
    ids=["whole powers of dt", "powers of sqrt(dt)"],
)
def test_singular_kernel_gains_from_extrapolation_only_in_powers_of_sqrt_dt(orders, least_gain, most_gain):
    # Against the plain rule on the finest of the extrapolation's grids. Whole
    # powers are the wrong assumption here, and richardson says so.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        t, x, _, _ = richardson.richardson(singular_kernel, 2.0, 401, orders)
    assert [warning.category for warning in caught] == ([RuntimeWarning] if orders[0] == 1 else [])
    plain = largest_error("K = 1/sqrt(pi*tau)", "rectangle", 3201, t_max=2.0)
    gain = plain / float(np.max(np.abs(x - singular_exact(t))))
    assert least_gain < gain < most_gain


# name: (problem, method, t_max, n, orders, the observed order when it warns, else None)
ORDER_CHECKS = {
    "smooth-exponential-whole-powers": (EXPONENTIAL, "rectangle", richardson.T_MAX, 201, (1, 2, 3), None),
    "smooth-linear-whole-powers": (LINEAR, "rectangle", richardson.T_MAX, 201, (1, 2, 3), None),
    "smooth-sine-six-levels": (SINE, "rectangle", richardson.T_MAX, 201, (1, 2, 3, 4, 5), None),
    "singular-whole-powers": ("K = 1/sqrt(pi*tau)", "rectangle", 2.0, 1601, (1, 2, 3), 0.42),
    "singular-powers-of-sqrt-dt": ("K = 1/sqrt(pi*tau)", "rectangle", 2.0, 401, (0.5, 1, 1.5), None),
    "singular-sqrt-dt-too-coarse": ("K = 1/sqrt(pi*tau)", "rectangle", 2.0, 51, (0.5, 1, 1.5), 0.30),
    "trapezoidal-k0-zero-is-order-two": (LINEAR, "trapezoidal", richardson.T_MAX, 201, (1, 2, 3), 2.00),
    "too-few-levels-to-measure": ("K = 1/sqrt(pi*tau)", "rectangle", 2.0, 1601, (1,), None),
    "no-orders-the-plain-rule": (EXPONENTIAL, "rectangle", richardson.T_MAX, 201, (), None),
}


@pytest.mark.parametrize("case", list(ORDER_CHECKS))
def test_richardson_warns_when_the_observed_order_is_not_the_assumed_one(case):
    problem, method, t_max, n, orders, observed = ORDER_CHECKS[case]
    kernel, exact = PROBLEMS[problem]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        t, x, estimate, _ = richardson.richardson(kernel, t_max, n, orders, method=method)
    error = float(np.max(np.abs(x - exact(t))))
    if observed is None:
        assert caught == []
        if len(orders) > 1:
            assert error <= estimate  # no warning, and the estimate holds
        return
    [warning] = caught
    assert warning.category is RuntimeWarning
    assert warning.filename == __file__  # reported at the caller's line
    # The message names both orders: the one measured and the one assumed.
    match = re.search(r"observed order (\S+) .* assumed order (\S+);", str(warning.message))
    assert match and float(match[1]) == pytest.approx(observed, abs=0.01) and match[2] == f"{orders[0]:g}"


def test_the_warned_singular_case_is_overconfident():
    # The case the warning exists for: an estimate more than ten times below the true error.
    kernel, exact = PROBLEMS["K = 1/sqrt(pi*tau)"]
    with pytest.warns(RuntimeWarning, match=r"observed order 0\.42 .* assumed order 1;"):
        t, x, estimate, _ = richardson.richardson(kernel, 2.0, 1601)
    assert estimate < float(np.max(np.abs(x - exact(t)))) / 10
