"""The README's picture: two solved equations beside their exact solutions.

    x(t) = 1 - integral_0^t K(t - s) x(s) ds,  t in [0, 10]

- K = 2*exp(-0.5*tau), a fading memory: x relaxes to b/(a + b) = 0.2,
  x = (b + a*exp(-(a + b)*t)) / (a + b); K(0) is not zero, so the rectangle rule.
- K = 1.5*tau: x oscillates, x = cos(sqrt(1.5)*t); K(0) = 0, so the default
  trapezoidal rule.

The top row shows solve_volterra's solution at every node of a coarse grid
(101 points) on the exact solution; the bottom row the error over t on three
grids, each eight times finer than the one before. Writes solutions.png into
--out, build/figures by default; `make figures` runs it, and `make
record-figures` copies it into docs/, where the README shows it.
"""

import argparse
import pathlib
import sys

import _quorvex
import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
DEFAULT_OUT = HERE.parent / "build" / "figures"
# The closed-form problems are the extrapolation example's, as in the other figures.
sys.path.insert(0, str(HERE.parent / "examples"))
from richardson import PROBLEMS, T_MAX  # noqa: E402

# Each problem with the rule that suits its kernel (the README's table), its
# title, and its exact solution as the legend writes it.
SHOWN = [
    ("K = 2*exp(-0.5*tau)", "rectangle", "a fading memory, K(τ) = 2·e^(−τ/2)", "0.2 + 0.8·e^(−2.5·t)"),
    ("K = 1.5*tau", "trapezoidal", "K(τ) = 1.5·τ", "cos(√1.5·t)"),
]
N_SHOWN = 101
N_ERRORS = (101, 801, 6401)


def panels():
    """For each problem shown: its title, rule, exact solution on a fine grid,
    the coarse solve, and the error of each solve in N_ERRORS over its grid."""
    result = []
    for key, method, title, exact_label in SHOWN:
        kernel, exact = PROBLEMS[key]
        t_fine = np.linspace(0.0, T_MAX, 2001)
        t, x = _quorvex.solve_volterra(kernel, T_MAX, N_SHOWN, 1.0, method)
        errors = []
        for n in N_ERRORS:
            t_n, x_n = _quorvex.solve_volterra(kernel, T_MAX, n, 1.0, method)
            errors.append((n, t_n, np.abs(x_n - exact(t_n))))
        result.append(
            {
                "key": key,
                "title": title,
                "method": method,
                "exact_label": exact_label,
                "exact": (t_fine, exact(t_fine)),
                "solution": (t, x),
                "errors": errors,
            }
        )
    return result


def plot(data, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(
        2, len(data), figsize=(9.5, 5.6), sharex=True, gridspec_kw={"height_ratios": [3, 2]}
    )
    for column, panel in enumerate(data):
        top, bottom = axes[0][column], axes[1][column]
        top.plot(*panel["exact"], color="0.35", lw=1.2, label=f"exact: {panel['exact_label']}")
        t, x = panel["solution"]
        top.plot(
            t, x, "o", ms=3.2, color="tab:blue", label=f"solve_volterra, n = {N_SHOWN}, {panel['method']}"
        )
        top.set_title(panel["title"], fontsize=10)
        # Room above the curve for the legend.
        low, high = np.min(x), np.max(x)
        top.set_ylim(low - 0.08 * (high - low), high + 0.4 * (high - low))
        top.legend(fontsize=8, loc="upper right")
        top.grid(True, alpha=0.3)
        for n, t_n, error in panel["errors"]:
            # The error vanishes at t = 0 (x(0) = x0 exactly): a log axis starts after it.
            bottom.semilogy(t_n[1:], error[1:], lw=1, label=f"n = {n:,}: largest {error.max():.1e}")
        bottom.set_xlabel("t")
        bottom.legend(fontsize=7.5, loc="lower right")
        bottom.grid(True, which="major", alpha=0.3)
    axes[0][0].set_ylabel("x(t)")
    axes[1][0].set_ylabel("|x − exact|")
    fig.suptitle("x(t) = 1 − ∫₀ᵗ K(t − s) x(s) ds, solved by _quorvex.solve_volterra", fontsize=11)
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--out", type=pathlib.Path, default=DEFAULT_OUT, help="folder to write into (default: %(default)s)"
    )
    out = parser.parse_args().out
    out.mkdir(parents=True, exist_ok=True)
    data = panels()
    for panel in data:
        largest = ", ".join(f"n = {n:,}: {error.max():.1e}" for n, _, error in panel["errors"])
        print(f"{panel['key']}, {panel['method']} rule, largest error: {largest}")
    plot(data, out / "solutions.png")
    print(f"wrote {out / 'solutions.png'}")


if __name__ == "__main__":
    main()
