"""The checks of the public functions: what `_quorvex` would refuse with a
message that does not name the mistake, or would misread without a word,
refused here before any work with one that does."""

from __future__ import annotations

import math
import operator
import sys
from collections.abc import Callable
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt

    Kernel = Callable[[npt.NDArray[np.float64]], npt.ArrayLike]

METHODS = ("trapezoidal", "rectangle")
# The most elements a vector of doubles can hold; past it `_quorvex` says
# only "vector too long".
MAX_POINTS = 2**61 - 1


def check_kernel(kernel_func: object) -> None:
    if not callable(kernel_func):
        raise TypeError(f"kernel_func must be callable, not {type(kernel_func).__name__}")


def finite_real(value: object, name: str) -> bool:
    """Whether `value`, which must be a real number (as math and _quorvex take
    one: a float, an int, an object with __float__ or __index__), is finite."""
    try:
        return math.isfinite(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{name} must be a real number, not {type(value).__name__}") from None


def check_t_max(t_max: object) -> None:
    if not (finite_real(t_max, "t_max") and float(t_max) > 0.0):  # type: ignore[arg-type]
        raise ValueError(f"t_max must be finite and positive, got {t_max!r}")


def check_x0(x0: object) -> None:
    if not finite_real(x0, "x0"):
        raise ValueError(f"x0 must be finite, got {x0!r}")


def check_n_points(n_points: object) -> int:
    try:
        n = operator.index(n_points)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"n_points must be an integer, not {type(n_points).__name__}") from None
    if n < 2:
        raise ValueError(f"n_points must be at least 2, got {n}")
    if n > MAX_POINTS:
        raise ValueError(f"n_points must be at most 2**61 - 1, got {n}")
    return n


def check_method(method: object) -> None:
    if not (isinstance(method, str) and method in METHODS):
        raise ValueError(f"method must be 'trapezoidal' or 'rectangle', got {method!r}")


def counted(kernel_func: Kernel) -> Kernel:
    """kernel_func, whose result must hold one value per lag; it is passed on
    unchanged, so that `_quorvex` converts it as it would the kernel's own."""

    def kernel(tau: npt.NDArray[np.float64]) -> npt.ArrayLike:
        values = kernel_func(tau)
        # An ndarray or a NumPy scalar says it; anything else is counted as
        # NumPy will count it when it converts it.
        size = getattr(values, "size", None)
        received = size if type(size) is int else int(sys.modules["numpy"].size(values))
        if received != tau.size:
            raise ValueError(
                f"kernel_func must return one value per lag: it was given {tau.size} lags "
                f"and returned {received} values"
            )
        return values

    return kernel
