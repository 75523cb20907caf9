"""Optimized C++ solvers with batch kernel evaluation"""

import collections.abc
import typing

import numpy
import numpy.typing

def solve_volterra(
    kernel_func: collections.abc.Callable[[numpy.typing.NDArray[numpy.float64]], numpy.typing.ArrayLike],
    t_max: typing.SupportsFloat,
    n_points: typing.SupportsInt,
    x0: typing.SupportsFloat = 1.0,
    method: str | bytes | bytearray = "trapezoidal",
) -> tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64]]:
    """Fast Volterra solver with batch kernel evaluation (O(n) Python calls)"""

def evaluate_kernel_batch(
    kernel_func: collections.abc.Callable[[numpy.typing.NDArray[numpy.float64]], numpy.typing.ArrayLike],
    tau_array: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
) -> numpy.typing.NDArray[numpy.float64]:
    """Evaluate kernel on a batch of time differences in one Python call"""
