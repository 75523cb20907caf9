"""Relaxation with an exponential memory kernel, solved by both quadrature rules.

The equation x(t) = x0 - integral_0^t a*exp(-b*(t - s)) x(s) ds has the exact
solution x(t)/x0 = (b + a*exp(-(a + b)*t)) / (a + b). For several grid sizes
this prints each rule's largest error against it and the time of each solve.
"""

import time

import _quorvex
import numpy as np

A, B = 2.0, 0.5
X0 = 1.0
T_MAX = 10.0


def kernel(tau):
    return A * np.exp(-B * tau)


def exact(t):
    return X0 * (B + A * np.exp(-(A + B) * t)) / (A + B)


def main():
    print(
        f"x(t) = x0 - int_0^t K(t-s) x(s) ds,  K(tau) = {A:g}*exp(-{B:g}*tau),  x0 = {X0:g},  "
        f"t in [0, {T_MAX:g}]"
    )
    print()
    print(f"{'n':>8}  {'method':<12} {'max |error|':>14} {'time':>12}")
    for n in (101, 1_001, 10_001, 20_001):
        for method in ("trapezoidal", "rectangle"):
            start = time.perf_counter()
            t, x = _quorvex.solve_volterra(kernel, T_MAX, n, X0, method)
            elapsed = time.perf_counter() - start
            error = np.max(np.abs(x - exact(t)))
            print(f"{n:8d}  {method:<12} {error:14.3e} {elapsed * 1e3:9.2f} ms")


if __name__ == "__main__":
    main()
