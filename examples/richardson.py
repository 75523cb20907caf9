"""A small error in a few milliseconds: Richardson extrapolation over nested grids.

The rectangle rule's error is a series in powers of the step, c1*dt + c2*dt**2
+ ..., for a smooth kernel. Solving on n, 2n-1, 4n-3, ... points halves the
step each time while keeping the coarse nodes, and combining those solutions
removes one power of dt per column of the extrapolation table. The function
`richardson` below is meant to be copied into your own code.

    python examples/richardson.py

prints, for the three kernels with closed-form solutions, the largest error of
every entry of the table and the error estimated from its last two entries.

The estimate holds only while the assumed orders are the true ones. With three
levels or more, `richardson` measures the plain rule's order from the last
three and warns (RuntimeWarning) when it differs from the first assumed order
by more than ORDER_TOLERANCE of it: a weakly singular kernel, for one,
converges at order about 1/2, and extrapolating it in whole powers of dt gives
an estimate far below the true error.
"""

import math
import warnings

import _quorvex
import numpy as np

# The largest relative difference between the observed and the assumed order
# that passes without a warning. The plain rule's observed order approaches
# its true order from one side as the step shrinks: within 12 % for the smooth
# kernels below from 51 points on, about 22 % for a weakly singular kernel
# (orders 0.5, 1, ...) at a few hundred points, where the estimate still holds.
ORDER_TOLERANCE = 0.3


def observed_order(table):
    """The plain rule's order measured on the table's last three levels.

    log2 of the ratio of the largest changes between successive plain
    solutions (the table's first column, on the n coarse nodes): about p when
    the error is c*dt**p + (higher powers). NaN with fewer than three levels,
    or when the solutions stop changing (nothing left to measure).
    """
    if len(table) < 3:
        return math.nan
    coarse, middle, fine = (row[0] for row in table[-3:])
    earlier = float(np.max(np.abs(middle - coarse)))
    later = float(np.max(np.abs(fine - middle)))
    if not (earlier > 0.0 and later > 0.0 and math.isfinite(earlier) and math.isfinite(later)):
        return math.nan
    return math.log2(earlier / later)


def richardson(kernel, t_max, n, orders=(1, 2, 3), x0=1.0, method="rectangle"):
    """Solve on len(orders) + 1 nested grids and extrapolate to dt -> 0.

    orders are the powers of dt removed in turn: 1, 2, 3, ... for the
    rectangle rule with a smooth kernel. Returns (t, x, error_estimate, table):
    the n-point grid, the most extrapolated solution on it, the largest
    difference between the last two entries of the table's last row (the size
    of the last correction, which bounds the error in practice), and the
    table itself, table[level][column], each entry an array on the n-point grid.

    With two orders or more, the plain rule's order is measured on the last
    three levels (observed_order); a RuntimeWarning names it and the assumed
    orders[0] when they differ by more than ORDER_TOLERANCE * orders[0], for
    then the error estimate cannot be trusted.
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
    observed = observed_order(table)
    if orders and abs(observed - orders[0]) > ORDER_TOLERANCE * abs(orders[0]):  # False when NaN
        warnings.warn(
            f"richardson: the observed order {observed:.2f} (from the last three levels) differs from "
            f"the assumed order {orders[0]:g}; the error estimate cannot be trusted",
            RuntimeWarning,
            stacklevel=2,
        )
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
