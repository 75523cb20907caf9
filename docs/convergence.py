"""Convergence of both rules against closed-form solutions.

Writes convergence.md (errors and measured orders) and convergence.png
(largest error against the step) into --out, build/figures by default;
`make figures` runs it, and `make record-figures` copies both into docs/.

    x(t) = x0 - integral_0^t K(t - s) x(s) ds,  x0 = 1

- K = a*exp(-b*tau):   x = (b + a*exp(-(a + b)*t)) / (a + b)
- K = c*tau:           x = cos(sqrt(c)*t)
- K = c*sin(w*tau):    x = (w^2 + c*w*cos(W*t)) / W^2,  W^2 = w^2 + c*w
"""

import argparse
import math
import pathlib
import sys

import _quorvex
import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
DEFAULT_OUT = HERE.parent / "build" / "figures"
# The closed-form problems are the extrapolation example's, so that the
# figures and the example solve the same equations.
sys.path.insert(0, str(HERE.parent / "examples"))
from richardson import PROBLEMS, T_MAX  # noqa: E402

SIZES = [51, 101, 201, 401, 801, 1601, 3201, 6401, 12801]
METHODS = ["trapezoidal", "rectangle"]


def errors(kernel, exact, method):
    result = []
    for n in SIZES:
        t, x = _quorvex.solve_volterra(kernel, T_MAX, n, 1.0, method)
        result.append(float(np.max(np.abs(x - exact(t)))))
    return result


def orders(errs):
    return [math.log(errs[k - 1] / errs[k]) / math.log(2.0) for k in range(1, len(errs))]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--out", type=pathlib.Path, default=DEFAULT_OUT, help="folder to write into (default: %(default)s)"
    )
    out = parser.parse_args().out
    out.mkdir(parents=True, exist_ok=True)
    steps = [T_MAX / (n - 1) for n in SIZES]
    table = {(p, m): errors(*PROBLEMS[p], m) for p in PROBLEMS for m in METHODS}

    lines = [
        f"Largest error over [0, {T_MAX:g}] with x0 = 1, by number of points; each row halves the step.",
        "The order is log2 of the ratio of successive errors.",
        "",
    ]
    for problem in PROBLEMS:
        lines += [
            f"**{problem}**",
            "",
            "| n | dt | trapezoidal | order | rectangle | order |",
            "|---:|---:|---:|---:|---:|---:|",
        ]
        trap, rect = table[(problem, "trapezoidal")], table[(problem, "rectangle")]
        trap_orders, rect_orders = [None, *orders(trap)], [None, *orders(rect)]
        for k, n in enumerate(SIZES):

            def order(value):
                return "" if value is None else f"{value:.2f}"

            lines.append(
                f"| {n:,} | {steps[k]:.5f} | {trap[k]:.3e} | {order(trap_orders[k])} "
                f"| {rect[k]:.3e} | {order(rect_orders[k])} |"
            )
        lines.append("")
    measured = {key: orders(errs)[-1] for key, errs in table.items()}
    lines.append(
        "Measured order at the finest step: "
        + "; ".join(f"{p}, {m}: {measured[(p, m)]:.2f}" for p in PROBLEMS for m in METHODS)
        + "."
    )
    (out / "convergence.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))

    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(7, 4.5))
    for (problem, method), errs in table.items():
        style = "-" if method == "trapezoidal" else "--"
        ax.loglog(steps, errs, style, marker="o", ms=3, label=f"{problem}, {method}")
    ax.loglog(steps, [0.5 * s / steps[0] for s in steps], "k:", lw=1, label="slope 1")
    ax.loglog(steps, [0.05 * (s / steps[0]) ** 2 for s in steps], "k-.", lw=1, label="slope 2")
    ax.set_xlabel("dt")
    ax.set_ylabel("largest |x − exact| on [0, 10]")
    ax.set_title("Convergence of both rules")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(out / "convergence.png", dpi=110)


if __name__ == "__main__":
    main()
