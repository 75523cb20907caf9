"""The mathematics, not only the bits: errors against closed-form solutions.

The bit-level tests compare the march with a Python copy of the same rule, so
a misreading shared by both would pass them; these measure what the rules
achieve on problems whose solutions are known.
"""

import itertools
import math
import pathlib
import sys

import _quorvex
import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "examples"))
sys.path.insert(0, str(ROOT / "docs"))
import richardson  # noqa: E402
from error_and_time import richardson as extrapolate  # noqa: E402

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
    errors = []
    for orders in [(), (1,), (1, 2), (1, 2, 3)]:
        t, x = extrapolate(kernel, richardson.T_MAX, 1601, orders)
        errors.append(float(np.max(np.abs(x - exact(t)))))
    # Each column removes one power of dt: every one gains over the one before.
    assert all(later < earlier / 10 for earlier, later in itertools.pairwise(errors))
    assert errors[-1] < 1e-10
    # The extrapolated solution lives on the coarse grid, t = 0 ... t_max.
    assert len(t) == 1601 and t[0] == 0.0 and t[-1] == richardson.T_MAX


@pytest.mark.parametrize(
    ("orders", "least_gain", "most_gain"),
    [((1, 2, 3), 1, 4), ((0.5, 1, 1.5), 50, math.inf)],
    ids=["whole powers of dt", "powers of sqrt(dt)"],
)
def test_singular_kernel_gains_from_extrapolation_only_in_powers_of_sqrt_dt(orders, least_gain, most_gain):
    # Against the plain rule on the finest of the extrapolation's grids.
    t, x = extrapolate(singular_kernel, 2.0, 401, orders)
    plain = largest_error("K = 1/sqrt(pi*tau)", "rectangle", 3201, t_max=2.0)
    gain = plain / float(np.max(np.abs(x - singular_exact(t))))
    assert least_gain < gain < most_gain
