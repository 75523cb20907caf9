"""`solve`: the solution to a requested accuracy, by Richardson extrapolation
over nested grids of the exact march.

The rectangle rule's error, for a smooth kernel and solution, is a series in
whole powers of the step, c1*dt + c2*dt**2 + ... Solving on the user's n nodes
and on 2n - 1, 4n - 3, ... points halves the step each time while keeping
those nodes, and each column of the extrapolation table removes one more
power. The estimate rests on what the table shows: the order of every
column with three entries is measured on the last three levels, and the last
column must correct by little beside the one before.
"""

from __future__ import annotations

import math
import operator
import sys
from dataclasses import dataclass
from typing import TYPE_CHECKING, Final, NoReturn, SupportsFloat, SupportsIndex

import _quorvex

from quorvex._checks import check_kernel, check_n_points, check_t_max, check_x0, counted, finite_real

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt

    from quorvex._checks import Kernel

# The default budget: six grids, n ... 32*(n - 1) + 1 points, enough for a
# relative error of 1e-12 from 1,001 nodes on smooth kernels; at least
# DEFAULT_LEAST_POINTS, for a coarse grid's first levels that are not yet
# converging as they will; and no more than DEFAULT_MOST_POINTS unless three
# grids need more. Before the first solve the finest grid of the budget is
# allocated once, to ask the memory guard: a budget far beyond need costs
# that much more every call.
DEFAULT_LEVELS = 6
DEFAULT_LEAST_POINTS = 25_601
DEFAULT_MOST_POINTS = 200_001
# The rule extrapolated, whatever K(0): its error is a series in every whole
# power of dt. The trapezoidal rule's is not, even where it is second order
# (K(0) = 0): extrapolated in even powers it stalls while its estimate goes
# on falling (docs/accuracy.md).
RULE: Final = "rectangle"
# A column's observed order may fall short of its assumed order j + 1 by this
# much, plus ORDER_SLACK_PER_ORDER of it, before the column is taken as
# not converging as assumed. Smooth kernels land within 0.05 of the assumed
# order from a few hundred points on; a weakly singular kernel's first column
# stays near 0.5 and a kernel with a kink holds the higher columns at 2.
ORDER_SLACK = 0.25
ORDER_SLACK_PER_ORDER = 0.1
# Differences between levels below this share of the tolerance cannot move
# the answer past it; they are not checked for order.
NEGLIGIBLE_SHARE_OF_TOLERANCE = 1.0 / 32.0
# The estimate is this many times the last column's correction, the usual
# estimate of the error of the entry before it, which the most extrapolated
# solution has shed. Measured against closed-form solutions, that correction
# alone was 10 to 100 times the error where the orders held; twice it covers
# a kink between the nodes, which moves the coefficient of dt**2 from grid to
# grid, with the top column not yet seen to gain less than assumed.
ESTIMATE_MARGIN = 2.0
# The last column, whose order three grids cannot show yet, must correct by
# at most this share of the column before's correction: where the orders
# hold it corrects by 0.001 to 0.05 of it, and where they do not (a kink, a
# singular kernel) by 0.6 and more.
TOP_COLUMN_SHARE = 0.2
# The march's rounding, as ROUNDING_MARGIN times its measured size (the
# largest seen, 0.61 of the model in rounding_allowance, on kernels with
# closed-form solutions from 16,001 to 256,001 points), is added to the
# estimate: extrapolation removes the step's error, not the rounding.
ROUNDING_MARGIN = 2.0


@dataclass(frozen=True)
class Solution:
    """What `solve` returns: the solution on the requested grid.

    Attributes
    ----------
    t : numpy.ndarray of float64, shape (n_points,)
        The nodes, t[i] = i*dt with dt = t_max / (n_points - 1), as
        `solve_volterra` makes them.
    x : numpy.ndarray of float64, shape (n_points,)
        The extrapolated solution at the nodes.
    error : float
        The estimate of max |x - exact| over the nodes.
    points : int
        The number of points of the finest grid solved on.
    levels : int
        The number of grids solved on (each one kernel call): n_points,
        2*n_points - 1, ..., points.
    """

    t: npt.NDArray[np.float64]
    x: npt.NDArray[np.float64]
    error: float
    points: int
    levels: int


class AccuracyError(RuntimeError):
    """`solve` cannot stand behind an estimate within the tolerance.

    `solution` holds what it reached: the most extrapolated solution on the
    finest grid and its estimate, which is not to be trusted for an
    `OrderError`.
    """

    def __init__(self, message: str, solution: Solution) -> None:
        super().__init__(message)
        self.solution = solution


class OrderError(AccuracyError):
    """A column of the extrapolation table converged at an order other than
    the one assumed: a kernel that is singular at 0 (such as 1/sqrt(tau)), or
    that has a kink or a jump, or a solution that is not smooth. `observed`
    and `assumed` are that column's orders."""

    def __init__(self, message: str, solution: Solution, observed: float, assumed: int) -> None:
        super().__init__(message, solution)
        self.observed = observed
        self.assumed = assumed


class BudgetError(AccuracyError):
    """The tolerance was not reached within `max_points`; the orders held,
    so `solution.error` is a sound estimate of what was reached."""


def check_tolerances(rtol: SupportsFloat, atol: SupportsFloat) -> tuple[float, float]:
    values = []
    for name, value in (("rtol", rtol), ("atol", atol)):
        finite = finite_real(value, name)
        number = float(value)
        if not (finite and number >= 0.0):
            raise ValueError(f"{name} must be finite and not negative, got {value!r}")
        values.append(number)
    if values[0] == 0.0 and values[1] == 0.0:
        raise ValueError("rtol and atol cannot both be zero: no solution is exact")
    return values[0], values[1]


def default_max_points(n: int) -> int:
    six_grids = ((n - 1) << (DEFAULT_LEVELS - 1)) + 1
    return max(4 * (n - 1) + 1, min(max(six_grids, DEFAULT_LEAST_POINTS), DEFAULT_MOST_POINTS))


def level_count(n: int, max_points: SupportsIndex | None) -> int:
    """How many nested grids, from the n-point one, fit within max_points."""
    if max_points is None:
        max_points = default_max_points(n)
    try:
        budget = operator.index(max_points)
    except TypeError:
        raise TypeError(f"max_points must be an integer, not {type(max_points).__name__}") from None
    least = 4 * (n - 1) + 1
    if budget < least:
        raise ValueError(
            f"max_points={budget} leaves no room for the three grids an estimate needs: "
            f"{n}, {2 * (n - 1) + 1} and {least} points; give max_points={least} or more"
        )
    levels = 3
    while (n - 1) * 2**levels + 1 <= budget:
        levels += 1
    return levels


class _Fits(Exception):
    pass


def _refuse(tau: object) -> NoReturn:
    raise _Fits


def check_fits(t_max: SupportsFloat, points: int) -> None:
    """The memory guard's MemoryError now, if the finest grid cannot fit.

    A solve refuses a size that cannot fit before it calls the kernel, so a
    kernel that stops the solve at once asks the guard and nothing more."""
    try:
        _quorvex.solve_volterra(_refuse, t_max, points)
    except _Fits:
        return
    except MemoryError as error:
        error.add_note(
            f"quorvex.solve: the finest grid max_points allows ({points} points) cannot fit; "
            "a smaller max_points may"
        )
        raise


def rounding_allowance(x0: float, plain: npt.NDArray[np.float64], points: int) -> float:
    """A bound on the march's rounding error at `points` points, from the plain
    solution on the requested nodes.

    Each node's sum of products rounds by about eps*sqrt(points) times the
    size of the sums, x0 - x; an error made at one node reaches the later
    ones through the resolvent kernel, whose integral of |R| is the total
    variation of x over |x0|, since x = x0*(1 - integral of R)."""
    import numpy as np

    size = float(np.max(np.abs(plain)))
    if size == 0.0:
        return 0.0
    sums = float(np.max(np.abs(x0 - plain)))
    variation = float(np.sum(np.abs(np.diff(plain))))
    return (
        ROUNDING_MARGIN
        * sys.float_info.epsilon
        * math.sqrt(points)
        * (size + sums)
        * (1.0 + variation / size)
    )


def solve(
    kernel_func: Kernel,
    t_max: SupportsFloat,
    n_points: SupportsIndex,
    *,
    x0: SupportsFloat = 1.0,
    rtol: SupportsFloat = 1e-8,
    atol: SupportsFloat = 0.0,
    max_points: SupportsIndex | None = None,
) -> Solution:
    """Solve x(t) = x0 - integral from 0 to t of K(t - s) x(s) ds to a tolerance.

    Returns the solution on `n_points` equally spaced nodes from 0 to `t_max`
    with an estimate of its largest error, within the tolerance:
    max |x - exact| <= atol + rtol * max |x|. It solves with the rectangle
    rule on n_points, 2*n_points - 1, 4*n_points - 3, ... points, extrapolates
    the solutions on the requested nodes, and stops at the first grid where
    the estimate meets the tolerance; three grids at least, since the
    estimate rests on convergence orders measured over three.

    Parameters
    ----------
    kernel_func : callable
        The kernel K, called once per grid with one float64 array of that
        grid's lags; it returns one value per lag. Its value at lag 0 is
        never used. Extrapolation needs a kernel smooth on [0, t_max].
    t_max : float
        End of the interval, finite and positive.
    n_points : int
        Number of nodes of the requested grid, t = 0 included: at least 2.
    x0 : float, default 1.0
        The constant term of the equation, and x(0); finite.
    rtol, atol : float, default 1e-8 and 0.0
        The tolerance: max |x - exact| <= atol + rtol * max |x|. Not
        negative, not both zero. Below about 1e-13 * max |x| the march's and
        the kernel's rounding are in the way.
    max_points : int, optional
        The largest grid to solve on. By default six grids, up to
        32*(n_points - 1) + 1 points, but at least 25,601 and not past 200,001
        unless three grids need more. The finest grid within it must fit in memory: the check
        is made before the first solve. Time grows as the square of the
        finest grid: about 1 s at 200,000 points on a core doing 20 G
        multiply+add terms a second.

    Returns
    -------
    Solution
        With attributes t, x, error (the estimate), points (the finest grid)
        and levels (the number of grids).

    Raises
    ------
    OrderError
        A column of the extrapolation table converged at another order than
        assumed up to the last grid the budget allows: a weakly singular
        kernel, a kink, a solution that is not smooth. The estimate cannot be
        trusted; the exception's `solution` holds what was reached.
    BudgetError
        The tolerance is out of reach within max_points; the exception's
        `solution` holds what was reached, with a sound estimate.
    AccuracyError
        The base class of both; raised itself when a solution is not finite.
    TypeError, ValueError
        Arguments as `quorvex.solve_volterra` refuses them; tolerances that
        are negative, not finite or both zero; a max_points below the three
        grids, 4*(n_points - 1) + 1.
    MemoryError
        The finest grid within max_points cannot fit in the memory the
        process may hold; raised before the first solve.
    Exception
        Whatever the kernel raises, and KeyboardInterrupt on Ctrl-C.

    Examples
    --------
    >>> import numpy as np
    >>> import quorvex
    >>> solution = quorvex.solve(lambda tau: 2.0 * np.exp(-0.5 * tau), 10.0, 1001, rtol=1e-10)
    >>> exact = (0.5 + 2.0 * np.exp(-2.5 * solution.t)) / 2.5
    >>> bool(np.max(np.abs(solution.x - exact)) <= solution.error <= 1e-10)
    True
    """
    check_kernel(kernel_func)
    check_t_max(t_max)
    n = check_n_points(n_points)
    check_x0(x0)
    rtol_value, atol_value = check_tolerances(rtol, atol)
    levels = level_count(n, max_points)
    finest = (n - 1) * 2 ** (levels - 1) + 1
    check_fits(t_max, finest)

    import numpy as np

    kernel = counted(kernel_func)
    rows: list[list[npt.NDArray[np.float64]]] = []  # the table's last three rows
    for level in range(levels):
        points = (n - 1) * 2**level + 1
        t_fine, x_fine = _quorvex.solve_volterra(kernel, t_max, points, x0, RULE)
        row = [x_fine[:: 2**level]]
        for column in range(level):
            row.append(row[column] + (row[column] - rows[-1][column]) / (2.0 ** (column + 1) - 1.0))
        rows = [*rows[-2:], row]
        x = row[-1]
        if not np.all(np.isfinite(x)):
            reached = Solution(
                t=t_fine[:: 2**level].copy(), x=x, error=math.inf, points=points, levels=level + 1
            )
            raise AccuracyError(f"quorvex.solve: the solution on {points} points is not finite", reached)
        if level < 2:
            continue
        rounding = rounding_allowance(float(x0), row[0], points)
        correction = float(np.max(np.abs(x - row[-2])))
        error = ESTIMATE_MARGIN * correction + rounding
        reached = Solution(t=t_fine[:: 2**level].copy(), x=x, error=error, points=points, levels=level + 1)
        tolerance = atol_value + rtol_value * float(np.max(np.abs(x)))
        departure = first_departure(rows, max(tolerance * NEGLIGIBLE_SHARE_OF_TOLERANCE, rounding))
        before = float(np.max(np.abs(row[-2] - row[-3])))
        gaining = correction <= rounding or correction <= TOP_COLUMN_SHARE * before
        if departure is None and gaining and error <= tolerance:
            return reached
    if departure is not None:
        column, observed = departure
        raise OrderError(
            f"quorvex.solve: column {column} of the extrapolation table converged at order "
            f"{observed:.2f} where {column + 1} is assumed, up to {points} points (max_points): the "
            "kernel or the solution is not smooth enough to extrapolate (a singular kernel, a kink), "
            f"and the estimate {error:.2e} cannot be trusted",
            reached,
            observed,
            column + 1,
        )
    if not gaining:
        share = correction / before if before > 0.0 else math.inf
        raise OrderError(
            f"quorvex.solve: the last column of the extrapolation table, column {level}, corrects by "
            f"{share:.2f} of the correction before it, up to {points} points (max_points), where a "
            f"smooth kernel and solution give less than {TOP_COLUMN_SHARE:g}: its order is not "
            f"{level + 1} as assumed, and the estimate {error:.2e} cannot be trusted",
            reached,
            math.nan,
            level + 1,
        )
    raise BudgetError(
        f"quorvex.solve: the estimate {error:.2e} is above the tolerance {tolerance:.2e} on the "
        f"finest grid max_points allows, {points} points",
        reached,
    )


def first_departure(rows: list[list[npt.NDArray[np.float64]]], floor: float) -> tuple[int, float] | None:
    """The first column of the table whose order, measured on the last three
    levels, falls short of the one assumed, and that order; None if none.
    Columns whose latest difference is below floor are not checked.

    Column j removes the powers of dt below j + 1, so the differences between
    its entries on successive levels shrink by about 2**(j + 1) a level."""
    import numpy as np

    oldest, middle, newest = rows
    for column in range(len(oldest)):
        earlier = float(np.max(np.abs(middle[column] - oldest[column])))
        later = float(np.max(np.abs(newest[column] - middle[column])))
        if later <= floor:
            continue
        assumed = column + 1
        observed = math.log2(earlier / later) if earlier > 0.0 else -math.inf
        if observed < assumed - ORDER_SLACK - ORDER_SLACK_PER_ORDER * assumed:
            return column, observed
    return None
