"""Kernels whose equation x = x0 - K * x has a closed-form solution.

Each kernel here has a rational Laplace transform N(s)/D(s), so the solution's
transform is x0*D(s) / (s*(D(s) + N(s))), whose poles p (all simple) and
residues r give x(t) = sum of r*exp(p*t): a reference computed without the
module, accurate to a few units in the last place of the solution's size."""

import math

import numpy as np


def exponential_sum(terms):
    """K = sum of a*exp(-b*tau) for (a, b) in terms (a Prony series)."""

    def kernel(tau):
        return sum(a * np.exp(-b * tau) for a, b in terms)

    denominator = np.poly1d([1.0])
    for _, b in terms:
        denominator = denominator * np.poly1d([1.0, b])
    numerator = np.poly1d([0.0])
    for i, (a, _) in enumerate(terms):
        part = np.poly1d([a])
        for j, (_, b) in enumerate(terms):
            if j != i:
                part = part * np.poly1d([1.0, b])
        numerator = numerator + part
    return kernel, numerator, denominator


def problem(kernel, numerator, denominator):
    """(kernel, exact solution for x0 = 1)."""
    numerator, denominator = np.poly1d(numerator), np.poly1d(denominator)
    characteristic = np.poly1d([1.0, 0.0]) * (denominator + numerator)
    poles = characteristic.roots
    assert len(set(np.round(poles, 6))) == len(poles), "repeated poles"
    residues = denominator(poles) / characteristic.deriv()(poles)

    def exact(t):
        t = np.asarray(t, dtype=np.float64)
        return np.real(np.sum(residues[:, None] * np.exp(poles[:, None] * t[None, :]), axis=0))

    return kernel, exact


# K(0) not zero: the exponentials, the Prony series, the constants, the cosine.
# K(0) zero: the linear kernel, the sine. t in [0, 10] for each.
PROBLEMS = {
    "exponential-decaying": problem(*exponential_sum([(2.0, 0.5)])),
    "exponential-negative-growing": problem(*exponential_sum([(-2.0, 0.5)])),
    "exponential-rising": problem(*exponential_sum([(0.3, -0.1)])),
    "prony-three-terms": problem(*exponential_sum([(1.5, 0.3), (0.5, 4.0), (-0.2, 0.05)])),
    "constant": problem(lambda tau: np.full_like(tau, 0.7), [0.7], [1.0, 0.0]),
    "constant-negative": problem(lambda tau: np.full_like(tau, -0.3), [-0.3], [1.0, 0.0]),
    "cosine": problem(lambda tau: np.cos(3.0 * tau), [1.0, 0.0], [1.0, 0.0, 9.0]),
    "linear": problem(lambda tau: 1.5 * tau, [1.5], [1.0, 0.0, 0.0]),
    "sine": problem(lambda tau: 0.8 * np.sin(2.0 * tau), [1.6], [1.0, 0.0, 4.0]),
}
T_MAX = 10.0


def abel_kernel(tau):
    """K = 1/sqrt(tau): weakly singular at 0, where its value is never used."""
    with np.errstate(divide="ignore"):
        return 1.0 / np.sqrt(tau)


def abel_exact(t):
    """x = exp(pi*t)*erfc(sqrt(pi*t)) for K = 1/sqrt(tau), x0 = 1."""
    return np.array([math.exp(math.pi * s) * math.erfc(math.sqrt(math.pi * s)) for s in np.asarray(t)])


def kinked_kernel(tau):
    """A hat, 2*(1 - tau/1.37) up to 1.37 and 0 after: its kink falls between
    the nodes of every grid the tests use, where it costs the error series
    its higher powers."""
    return 2.0 * np.maximum(0.0, 1.0 - tau / 1.37)
