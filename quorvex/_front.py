"""`solve_volterra` and `evaluate_kernel_batch` behind checks: the same
parameters and the same bits as `_quorvex`'s, which they call, with every
slip refused before any work by a message that names it."""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Literal, SupportsFloat, SupportsIndex

import _quorvex

from quorvex._checks import (
    MAX_POINTS,
    check_kernel,
    check_method,
    check_n_points,
    check_t_max,
    check_x0,
    counted,
)

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt

    from quorvex._checks import Kernel


def solve_volterra(
    kernel_func: Kernel,
    t_max: SupportsFloat,
    n_points: SupportsIndex,
    x0: SupportsFloat = 1.0,
    method: Literal["trapezoidal", "rectangle"] = "trapezoidal",
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """Solve x(t) = x0 - integral from 0 to t of K(t - s) x(s) ds on a grid.

    `_quorvex.solve_volterra` with its arguments checked first: the same
    parameters, the same rules and the same bits, on `n_points` equally
    spaced nodes from 0 to `t_max`. The kernel is called once, with every lag.
    For a solution to a given accuracy, see `quorvex.solve`.

    Parameters
    ----------
    kernel_func : callable
        The kernel K, called once with one float64 array of the lags
        tau[k] = k*dt, k = 0 ... n_points - 1; it returns one value per lag
        (anything NumPy converts to float64). Its value at lag 0 is never
        used.
    t_max : float
        End of the interval, finite and positive; dt = t_max / (n_points - 1).
    n_points : int
        Number of nodes, t = 0 included: an integer, at least 2.
    x0 : float, default 1.0
        The constant term of the equation, and x(0); finite.
    method : {"trapezoidal", "rectangle"}, default "trapezoidal"
        The quadrature rule. "trapezoidal" leaves out the end term
        (dt/2)*K(0)*x(t): second order when K(0) = 0, first order otherwise.
        "rectangle" (left point) is first order, with the smaller error when
        K(0) != 0.

    Returns
    -------
    t : numpy.ndarray of float64, shape (n_points,)
        The nodes, t[i] = i*dt.
    x : numpy.ndarray of float64, shape (n_points,)
        The solution at the nodes, x[0] = x0.

    Raises
    ------
    TypeError
        A kernel that is not callable, a t_max or x0 that is not a real
        number, an n_points that is not an integer.
    ValueError
        A method other than "trapezoidal" or "rectangle", a t_max that is not
        finite and positive, an x0 that is not finite, an n_points below 2,
        or a kernel result without one value per lag (the message gives both
        counts) or not one-dimensional.
    MemoryError
        The solve cannot fit in the memory the process may hold; refused
        before the kernel is called.
    Exception
        Whatever the kernel raises, and KeyboardInterrupt on Ctrl-C.

    Examples
    --------
    >>> import numpy as np
    >>> import quorvex
    >>> t, x = quorvex.solve_volterra(lambda tau: 1.0 + tau, 1.0, 5)
    >>> x.tolist()
    [1.0, 0.84375, 0.6806640625, 0.358489990234375, 0.0695962905883789]
    """
    # The common types pass on a comparison or two; the checks say what is wrong.
    if not (type(t_max) is float and 0.0 < t_max < math.inf):
        check_t_max(t_max)
    if not (type(n_points) is int and 2 <= n_points <= MAX_POINTS):
        check_n_points(n_points)
    if not (type(x0) is float and -math.inf < x0 < math.inf):
        check_x0(x0)
    if method != "trapezoidal" and method != "rectangle":
        check_method(method)
    if not callable(kernel_func):
        check_kernel(kernel_func)
    return _quorvex.solve_volterra(counted(kernel_func), t_max, n_points, x0, method)


def evaluate_kernel_batch(kernel_func: Kernel, tau_array: npt.ArrayLike) -> npt.NDArray[np.float64]:
    """Evaluate the kernel on a batch of lags in one Python call.

    `_quorvex.evaluate_kernel_batch` with the kernel checked first and its
    result's size checked with both counts named.

    Parameters
    ----------
    kernel_func : callable
        Called once, with the lags as a float64 array; returns one value per
        lag.
    tau_array : array_like
        A one-dimensional array of lags, or anything NumPy converts to one.

    Returns
    -------
    numpy.ndarray of float64
        The kernel's values; a float64 array the kernel returns is returned
        as it is.

    Raises
    ------
    TypeError
        A kernel that is not callable, or a tau_array NumPy cannot convert.
    ValueError
        tau_array is not one-dimensional, or the kernel's result does not
        hold one value per lag (the message gives both counts).
    Exception
        Whatever the kernel raises.

    Examples
    --------
    >>> import numpy as np
    >>> import quorvex
    >>> quorvex.evaluate_kernel_batch(np.sqrt, [0.0, 4.0]).tolist()
    [0.0, 2.0]
    """
    if not callable(kernel_func):
        check_kernel(kernel_func)
    return _quorvex.evaluate_kernel_batch(counted(kernel_func), tau_array)
