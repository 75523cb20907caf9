"""A small error in a few milliseconds: Richardson extrapolation over nested grids.

The rectangle rule's error is a series in powers of the step, c1*dt + c2*dt**2
+ ..., for a smooth kernel. Solving on n, 2n-1, 4n-3, ... points halves the
step each time while keeping the coarse nodes, and combining those solutions
removes one power of dt per column of the extrapolation table. The function
`richardson` below is meant to be copied into your own code.

    python examples/richardson.py

prints, for the three kernels with closed-form solutions, the largest error of
every entry of the table and the error estimated from its last two entries.
"""

import math

import _quorvex
import numpy as np


def richardson(kernel, t_max, n, orders=(1, 2, 3), x0=1.0, method="rectangle"):
    """Solve on len(orders) + 1 nested grids and extrapolate to dt -> 0.

    orders are the powers of dt removed in turn: 1, 2, 3, ... for the
    rectangle rule with a smooth kernel. Returns (t, x, error_estimate, table):
    the n-point grid, the most extrapolated solution on it, the largest
    difference between the last two entries of the table's last row (the size
    of the last correction, which bounds the error in practice), and the
    table itself, table[level][column], each entry an array on the n-point grid.
    """
    table = []
    for level in range(len(orders) + 1):
        points = (n - 1) * 2**level + 1
        t_fine, x_fine = _quorvex.solve_volterra(kernel, t_max, points, x0, method)
        row = [x_fine[:: 2**level]]  # the n coarse nodes
        for column, order in enumerate(orders[:level]):
            factor = 2.0**order
            row.append(row[column] + (row[column] - table[level - 1][column]) / (factor - 1.0))
        table.append(row)
    t = t_fine[:: 2 ** len(orders)]
    error_estimate = float(np.max(np.abs(table[-1][-1] - table[-1][-2]))) if orders else math.nan
    return t, table[-1][-1], error_estimate, table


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
N = 1601


def main():
    for name, (kernel, exact) in PROBLEMS.items():
        t, x, estimate, table = richardson(kernel, T_MAX, N)
        print(f"{name}, t in [0, {T_MAX:g}], rectangle rule, largest error of each table entry:")
        for level, row in enumerate(table):
            errors = "  ".join(f"{np.max(np.abs(entry - exact(t))):9.2e}" for entry in row)
            print(f"  n = {(N - 1) * 2**level + 1:6d}  {errors}")
        error = np.max(np.abs(x - exact(t)))
        print(f"  extrapolated: error {error:.2e}, estimate {estimate:.2e}")
        print()


if __name__ == "__main__":
    main()
