"""Relaxation with an exponential memory kernel: both quadrature rules, and a solution to a tolerance.

The equation x(t) = x0 - integral_0^t a*exp(-b*(t - s)) x(s) ds has the exact
solution x(t)/x0 = (b + a*exp(-(a + b)*t)) / (a + b). For several grid sizes
this prints the largest error against it of the default trapezoidal rule, of
the rectangle rule, and of `quorvex.solve` asked for a relative error of
1e-10 (the rectangle rule extrapolated over nested grids), with the time each
took.
"""

import time

import numpy as np

import quorvex

A, B = 2.0, 0.5
X0 = 1.0
T_MAX = 10.0
REPEATS = 3
RTOL = 1e-10


def kernel(tau):
    return A * np.exp(-B * tau)


def exact(t):
    return X0 * (B + A * np.exp(-(A + B) * t)) / (A + B)


def best_time(compute):
    times, result = [], None
    for _ in range(REPEATS):
        start = time.perf_counter()
        result = compute()
        times.append(time.perf_counter() - start)
    return result, min(times)


def main():
    print(
        f"x(t) = x0 - int_0^t K(t-s) x(s) ds,  K(tau) = {A:g}*exp(-{B:g}*tau),  x0 = {X0:g},  "
        f"t in [0, {T_MAX:g}]"
    )
    print(
        f"Why three rows: K(0) = {A:g} is not zero, so the default trapezoidal rule, which leaves out "
        "the end term (dt/2)*K(0)*x(t), is first order and behind the rectangle rule, whose "
        "extrapolation gains an order per level: quorvex.solve extrapolates it to the tolerance asked."
    )
    print()
    print(f"{'n':>8}  {'method':<13} {'max |error|':>12} {'time':>12}")
    for n in (101, 1_001, 2_001):
        for method in ("trapezoidal", "rectangle", "extrapolated"):
            if method == "extrapolated":
                solution, elapsed = best_time(lambda n=n: quorvex.solve(kernel, T_MAX, n, x0=X0, rtol=RTOL))
                t, x = solution.t, solution.x
            else:
                (t, x), elapsed = best_time(
                    lambda n=n, method=method: quorvex.solve_volterra(kernel, T_MAX, n, X0, method)
                )
            error = np.max(np.abs(x - exact(t)))
            print(f"{n:8d}  {method:<13} {error:12.3e} {elapsed * 1e3:9.2f} ms")
    print()
    print(
        f"extrapolated: quorvex.solve(kernel, {T_MAX:g}, n, rtol={RTOL:g}), the rectangle rule on n, "
        f"2n-1, 4n-3, ... points combined on the n nodes; its time covers every solve. Each time is "
        f"the best of {REPEATS} runs."
    )


if __name__ == "__main__":
    main()
