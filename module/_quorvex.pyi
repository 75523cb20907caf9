"""Optimized C++ solvers with batch kernel evaluation"""

import collections.abc
import typing

import numpy
import numpy.typing

def solve_volterra(
    kernel_func: collections.abc.Callable[[numpy.typing.NDArray[numpy.float64]], numpy.typing.ArrayLike],
    t_max: typing.SupportsFloat,
    n_points: typing.SupportsIndex,
    x0: typing.SupportsFloat = 1.0,
    method: typing.Literal["trapezoidal", "rectangle", b"trapezoidal", b"rectangle"] = "trapezoidal",
) -> tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64]]:
    """Fast Volterra solver with batch kernel evaluation (O(n) Python calls)

    Solve the linear Volterra integral equation of the second kind with a
    convolution kernel,

        x(t) = x0 - integral from 0 to t of K(t - s) x(s) ds,

    on `n_points` equally spaced nodes from 0 to `t_max`. The kernel is
    called once per solve, with every lag at once; the quadrature march then
    runs natively.

    Parameters
    ----------
    kernel_func : callable
        The kernel K. Called exactly once, with one positional argument: a
        one-dimensional float64 array of the lags tau[k] = k*dt, k = 0 ...
        n_points - 1. It returns one value per lag, as anything NumPy
        converts to float64 (an array of any dtype, a list, ...). Its value
        at lag 0 is never used, so a kernel that is infinite there is fine.
    t_max : float
        End of the interval. dt = t_max / (n_points - 1); a negative t_max
        gives a decreasing grid.
    n_points : int
        Number of nodes, t = 0 included: an integer or an object with
        ``__index__``. Floats are refused.
    x0 : float, default 1.0
        The constant term of the equation, and x(0).
    method : {"trapezoidal", "rectangle"}, default "trapezoidal"
        The quadrature rule. Exactly "trapezoidal" (or those eleven bytes as
        bytes or bytearray) selects the trapezoidal rule; every other string
        selects the left-point rectangle rule, "rectangle" by convention.
        The type allows just these two names, as str or bytes, so that a
        checker flags a misspelling such as "trapezoid", which at run time
        would quietly select the rectangle rule.

    Returns
    -------
    t : numpy.ndarray of float64, shape (n_points,)
        The nodes, t[i] = i*dt (a product per node, so t[-1] need not equal
        t_max exactly).
    x : numpy.ndarray of float64, shape (n_points,)
        The solution at the nodes, x[0] = x0. Both arrays are new.

    Raises
    ------
    TypeError
        An argument of the wrong type: a float n_points, an n_points outside
        the signed 64-bit range, a kernel that is not callable, a method that
        is not a string.
    ValueError
        n_points negative or too large ("vector too long"), or a kernel
        result that is not one-dimensional.
    MemoryError
        Working storage larger than the machine's memory or the process's
        limits (the message says what the solve needs, the limit and where
        it comes from), or an allocation that fails.
    RuntimeError
        The kernel returned the wrong number of values.
    ImportError
        NumPy is missing, or this is a call made (from a __del__ or an import
        hook) while an earlier call on the same thread is importing NumPy.
    Exception
        Whatever the kernel raises reaches the caller unchanged, and so does
        what a signal handler raises during the march (KeyboardInterrupt on
        Ctrl-C stops a long solve).

    Notes
    -----
    x[0] = x0 and, for i = 0 ... n_points - 2,

        x[i+1] = x0 - sum over j = 0 ... i of (w_j * K[i+1-j]) * x[j],

    summed from 0.0 in ascending j, where K[k] is the kernel's value at lag
    k. Both rules are explicit: the sum has no term for node i+1, so K(0) is
    never used and no equation is solved per step.

    - Trapezoidal: w_0 = dt/2, w_i = dt/2 for i >= 1 (the last known node),
      w_j = dt for 0 < j < i. Second order when K(0) = 0; first order
      otherwise, since the end term (dt/2)*K(0)*x(t) is left out.
    - Rectangle: every w_j = dt. First order for every smooth kernel, with an
      error series in whole powers of dt, so Richardson extrapolation over
      nested grids (n, 2n-1, 4n-3, ... points) reaches a small error fast.

    Every product and sum is formed in that order without fused
    multiply-adds: the same inputs give the same bits on every machine.

    Examples
    --------
    >>> import numpy as np
    >>> import _quorvex
    >>> kernel = lambda tau: 2.0 * np.exp(-0.5 * tau)
    >>> t, x = _quorvex.solve_volterra(kernel, 10.0, 1001, method="rectangle")
    >>> len(t), float(t[-1]), round(float(x[-1]), 3)
    (1001, 10.0, 0.2)
    """

def evaluate_kernel_batch(
    kernel_func: collections.abc.Callable[[numpy.typing.NDArray[numpy.float64]], numpy.typing.ArrayLike],
    tau_array: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
) -> numpy.typing.NDArray[numpy.float64]:
    """Evaluate kernel on a batch of time differences in one Python call

    Convert `tau_array` to float64, call the kernel once on it and return its
    result as a float64 array: what `solve_volterra` does with its lags.

    Parameters
    ----------
    kernel_func : callable
        Called exactly once, with the converted array as its one positional
        argument; returns anything NumPy converts to float64, one value per
        element.
    tau_array : array_like
        A one-dimensional array of lags, or anything NumPy converts to one
        (a list, an array of another dtype, ...).

    Returns
    -------
    numpy.ndarray of float64
        The kernel's values; a float64 array the kernel returns is returned
        as it is.

    Raises
    ------
    TypeError
        A kernel that is not callable.
    ValueError
        tau_array is not one-dimensional.
    RuntimeError
        The kernel returned the wrong number of values.
    ImportError
        NumPy is missing, or this is a call made (from a __del__ or an import
        hook) while an earlier call on the same thread is importing NumPy.
    Exception
        Whatever the kernel raises reaches the caller unchanged.

    Examples
    --------
    >>> import numpy as np
    >>> import _quorvex
    >>> _quorvex.evaluate_kernel_batch(np.sqrt, [0.0, 4.0]).tolist()
    [0.0, 2.0]
    """
