"""Error against time: both rules, Richardson extrapolation of the rectangle rule, and quorvex.solve.

Writes error_and_time.md into --out (build/figures by default): for the
kernels of docs/convergence.py and a weakly singular kernel, the largest error
against the closed-form solution and the time of the whole computation (kernel
evaluations included), each time the best of several runs in this one process,
so that other load on the machine inflates no figure. The errors are the same
on every machine; the times are this processor's, which the table's first line
names. `make figures` runs it, and `make record-figures` copies the table into
docs/.

    x(t) = x0 - integral_0^t K(t - s) x(s) ds,  x0 = 1

- K = g/sqrt(pi*tau):  x = exp(g^2*t)*erfc(g*sqrt(t)); K(0) is infinite and
  never used.
"""

import argparse
import math
import pathlib
import statistics
import sys
import time

import _quorvex
import numpy as np

import quorvex

HERE = pathlib.Path(__file__).resolve().parent
DEFAULT_OUT = HERE.parent / "build" / "figures"
sys.path.insert(0, str(HERE.parent / "examples"))
sys.path.insert(0, str(HERE.parent / "bench"))
from machine import processor  # noqa: E402
from richardson import PROBLEMS, T_MAX  # noqa: E402

REPEATS = 7
G = 1.0
T_MAX_SINGULAR = 2.0


def singular_kernel(tau):
    # K(0) = inf is never used; only NumPy's divide warning at tau = 0 is silenced.
    with np.errstate(divide="ignore"):
        return G / np.sqrt(np.pi * tau)


def singular_exact(t):
    return np.exp(G * G * t) * np.array([math.erfc(G * math.sqrt(s)) for s in t])


def best_time(compute):
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        result = compute()
        times.append(time.perf_counter() - start)
    return min(times), result


def plain(method, n):
    def run(kernel, t_max):
        t, x = _quorvex.solve_volterra(kernel, t_max, n, 1.0, method)
        return t, x

    return f"{method}, n = {n:,}", run


def richardson(kernel, t_max, n, orders, x0=1.0):
    """Richardson extrapolation over a fixed number of levels, orders chosen by
    hand: the rectangle rule on n, 2n - 1, ... points (len(orders) + 1 grids),
    combined on the n nodes, removing the powers of dt in `orders` in turn.
    Returns (t, x). quorvex.solve chooses the levels and measures the orders
    itself; this is the same computation without either, as the rows below
    compare, and the way to extrapolate in other powers (of sqrt(dt) for a
    weakly singular kernel), which quorvex.solve refuses."""
    table = []
    for level in range(len(orders) + 1):
        t, x = _quorvex.solve_volterra(kernel, t_max, (n - 1) * 2**level + 1, x0, "rectangle")
        row = [x[:: 2**level]]
        for column, order in enumerate(orders[:level]):
            row.append(row[column] + (row[column] - table[level - 1][column]) / (2.0**order - 1.0))
        table.append(row)
    return t[:: 2 ** len(orders)], table[-1][-1]


def extrapolated(n, orders):
    """A row of Richardson extrapolation over len(orders) + 1 levels."""
    finest = (n - 1) * 2 ** len(orders) + 1
    label = (
        f"Richardson, n = {n:,} … {finest:,} ({len(orders) + 1} levels, orders {', '.join(map(str, orders))})"
    )

    def run(kernel, t_max):
        return richardson(kernel, t_max, n, orders)

    return label, run


def solved(n, rtol):
    """A row of quorvex.solve to a tolerance."""

    def run(kernel, t_max):
        solution = quorvex.solve(kernel, t_max, n, rtol=rtol)
        return solution.t, solution.x

    return f"quorvex.solve, n = {n:,}, rtol = {rtol:g}", run


SMOOTH_ROWS = [
    plain("trapezoidal", 1_601),
    plain("trapezoidal", 12_801),
    plain("rectangle", 1_601),
    plain("rectangle", 12_801),
    extrapolated(201, (1, 2, 3)),
    extrapolated(1_601, (1, 2, 3)),
    extrapolated(201, (1, 2, 3, 4, 5)),
    solved(201, 1e-6),
    solved(201, 1e-10),
]
SINGULAR_ROWS = [
    plain("trapezoidal", 1_601),
    plain("trapezoidal", 12_801),
    plain("rectangle", 1_601),
    plain("rectangle", 12_801),
    extrapolated(1_601, (1, 2, 3)),
    extrapolated(401, (0.5, 1, 1.5)),
    extrapolated(401, (0.5, 1, 1.5, 2, 2.5)),
]


def measure(kernel, exact, t_max, rows):
    """(label, largest error, best time in seconds) for each row."""
    result = []
    for label, run in rows:
        seconds, (t, x) = best_time(lambda run=run: run(kernel, t_max))
        result.append((label, float(np.max(np.abs(x - exact(t)))), seconds))
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--out", type=pathlib.Path, default=DEFAULT_OUT, help="folder to write into (default: %(default)s)"
    )
    out = parser.parse_args().out
    out.mkdir(parents=True, exist_ok=True)
    smooth = {name: measure(kernel, exact, T_MAX, SMOOTH_ROWS) for name, (kernel, exact) in PROBLEMS.items()}
    singular = measure(singular_kernel, singular_exact, T_MAX_SINGULAR, SINGULAR_ROWS)
    lines = [
        f"Processor: {processor()}. NumPy {np.__version__}.",
        "",
        f"Largest error against the closed-form solution (x0 = 1) and time of the whole computation, "
        f"kernel calls included: the best of {REPEATS} runs in one process; in the first table, the median "
        f"of its three kernels' times (the kernel's cost is small beside the march). The errors are the "
        "same on every machine; the times are this processor's, and from a few thousand points on they "
        "scale with its multiply+add rate.",
        "",
        f"t in [0, {T_MAX:g}]:",
        "",
        "| computation | time | " + " | ".join(smooth) + " |",
        "|---|---:|" + "---:|" * len(smooth),
    ]
    for k, (label, _) in enumerate(SMOOTH_ROWS):
        seconds = statistics.median(rows[k][2] for rows in smooth.values())
        errors = " | ".join(f"{rows[k][1]:.1e}" for rows in smooth.values())
        lines.append(f"| {label} | {seconds * 1e3:.2f} ms | {errors} |")
    lines += [
        "",
        f"K = {G:g}/√(πτ), t in [0, {T_MAX_SINGULAR:g}]:",
        "",
        "| computation | time | largest error |",
        "|---|---:|---:|",
        *(f"| {label} | {seconds * 1e3:.2f} ms | {error:.1e} |" for label, error, seconds in singular),
        "",
    ]
    (out / "error_and_time.md").write_text("\n".join(lines))
    print("\n".join(lines))


if __name__ == "__main__":
    main()
