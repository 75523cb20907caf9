"""Volterra integral equations of the second kind with a convolution kernel,

    x(t) = x0 - integral from 0 to t of K(t - s) x(s) ds,

solved with one batched Python call of the kernel per grid and a native march.

- `solve`: the solution to the accuracy asked for, with an error estimate, by
  extrapolation over nested grids.
- `solve_volterra`, `evaluate_kernel_batch`: one solve on one grid, and the
  kernel's batch evaluation, with their arguments checked; the same bits as
  the strict interface beneath them, `_quorvex`.
"""

from __future__ import annotations

from quorvex._extrapolation import AccuracyError, BudgetError, OrderError, Solution, solve
from quorvex._front import evaluate_kernel_batch, solve_volterra

__all__ = [
    "AccuracyError",
    "BudgetError",
    "OrderError",
    "Solution",
    "__version__",
    "evaluate_kernel_batch",
    "solve",
    "solve_volterra",
]


def __getattr__(name: str) -> str:
    # Read from the installed distribution's metadata, where the one version
    # number of pyproject.toml lands, when first asked for: importing
    # importlib.metadata costs more than the rest of the package.
    if name == "__version__":
        from importlib.metadata import version

        globals()["__version__"] = value = version("quorvex")
        return value
    raise AttributeError(f"module 'quorvex' has no attribute {name!r}")
