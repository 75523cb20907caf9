"""A small error in milliseconds: `quorvex.solve` asked for a tolerance.

`quorvex.solve` solves with the rectangle rule on n, 2n - 1, 4n - 3, ...
points and extrapolates the solutions on the n requested nodes (Richardson
extrapolation), stopping as soon as its error estimate meets the tolerance.

    python examples/richardson.py

prints, for three kernels with closed-form solutions and two tolerances, the
finest grid it used, its estimate and the true error, and the time; then what
it says of a weakly singular kernel, whose error is not a series in whole
powers of the step.
"""

import math
import time

import numpy as np

import quorvex

# Closed-form problems, x0 = 1: x = x0 - integral_0^t K(t - s) x(s) ds.
A, B = 2.0, 0.5
C_LINEAR = 1.5
C_SINE, W = 0.8, 2.0
W2 = W * W + C_SINE * W

PROBLEMS = {
    f"K = {A:g}*exp(-{B:g}*tau)": (
        lambda tau: A * np.exp(-B * tau),
        lambda t: (B + A * np.exp(-(A + B) * t)) / (A + B),
    ),
    f"K = {C_LINEAR:g}*tau": (
        lambda tau: C_LINEAR * tau,
        lambda t: np.cos(math.sqrt(C_LINEAR) * t),
    ),
    f"K = {C_SINE:g}*sin({W:g}*tau)": (
        lambda tau: C_SINE * np.sin(W * tau),
        lambda t: (W * W + C_SINE * W * np.cos(math.sqrt(W2) * t)) / W2,
    ),
}
T_MAX = 10.0
N = 1001
RTOLS = (1e-6, 1e-10)


def singular_kernel(tau):
    with np.errstate(divide="ignore"):  # tau[0] = 0; K(0) = inf is never used
        return 1.0 / np.sqrt(tau)


def main():
    print(f"quorvex.solve on {N:,} nodes of [0, {T_MAX:g}], x0 = 1:")
    print(f"  {'kernel':<22} {'rtol':>6} {'finest grid':>12} {'estimate':>9} {'error':>9} {'time':>9}")
    for name, (kernel, exact) in PROBLEMS.items():
        for rtol in RTOLS:
            start = time.perf_counter()
            solution = quorvex.solve(kernel, T_MAX, N, rtol=rtol)
            elapsed = time.perf_counter() - start
            error = np.max(np.abs(solution.x - exact(solution.t)))
            print(
                f"  {name:<22} {rtol:6.0e} {solution.points:12,d} {solution.error:9.2e} {error:9.2e} "
                f"{elapsed * 1e3:6.1f} ms"
            )
    print()
    try:
        quorvex.solve(singular_kernel, 2.0, 101, rtol=1e-6, max_points=25_601)
    except quorvex.OrderError as refused:
        print(
            f"K = 1/sqrt(tau): OrderError, observed order {refused.observed:.2f}, assumed {refused.assumed}"
        )


if __name__ == "__main__":
    main()
