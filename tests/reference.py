"""Pure-Python oracle of the solver: Python floats are IEEE doubles, and every
operation below is written in the specified order, so its bits are the ones
the extension must produce."""

import math

import numpy as np


def grid_step(t_max, n_points):
    divisor = float(n_points - 1)
    if divisor == 0.0:  # IEEE t_max / +0.0, which Python refuses to compute
        if math.isnan(t_max) or t_max == 0.0:
            return math.nan
        return math.copysign(math.inf, t_max)
    return t_max / divisor


def lags(t_max, n_points):
    dt = grid_step(t_max, n_points)
    return [float(k) * dt for k in range(n_points)]


def march(kernel, dt, x0, n_points, trapezoidal):
    """kernel[k] is K at lag k*dt; returns the solution as a list of floats."""
    x = [0.0] * n_points
    if n_points:
        x[0] = x0
    for i in range(n_points - 1):
        row = i + 1
        if trapezoidal:
            h = dt * 0.5
            s = 0.0 + ((h * kernel[row]) * x[0])
            for j in range(1, i):
                s = s + ((dt * kernel[row - j]) * x[j])
            if i >= 1:
                s = s + ((h * kernel[row - i]) * x[i])
        else:
            s = 0.0
            for j in range(i + 1):
                s = s + ((dt * kernel[row - j]) * x[j])
        x[row] = x0 - s
    return x


def solve(kernel_values, t_max, n_points, x0=1.0, method="trapezoidal"):
    """The (time grid, solution) the solver must return for these kernel values."""
    if isinstance(method, (bytes, bytearray)):
        method = method.decode("utf-8", "surrogateescape")
    dt = grid_step(t_max, n_points)
    kernel = [float(v) for v in kernel_values]
    return lags(t_max, n_points), march(kernel, dt, x0, n_points, method == "trapezoidal")


def bit_patterns(values):
    """Bit patterns of doubles, with every NaN folded into one marker: which NaN
    payload survives an operation on two NaNs is the compiler's choice."""
    array = np.asarray(values, dtype=np.float64)
    return [
        "nan" if math.isnan(v) else int(b)
        for v, b in zip(array.tolist(), array.view(np.uint64), strict=False)
    ]


def march_by_columns(kernel, dt, x0, n_points, trapezoidal):
    """The same march organised by columns, for large n: each row's terms are
    still formed and added one at a time in ascending order, only many rows
    advance together (NumPy's elementwise multiply and add round exactly as
    Python's float operations)."""
    with np.errstate(all="ignore"):  # infinities and NaNs are part of the input
        return _march_by_columns(np.asarray(kernel, dtype=np.float64), dt, x0, n_points, trapezoidal)


def _march_by_columns(kernel, dt, x0, n_points, trapezoidal):
    x = np.zeros(n_points)
    if n_points == 0:
        return x
    x[0] = x0
    if n_points < 2:
        return x
    w = dt * kernel
    first = (dt * 0.5) * kernel if trapezoidal else w
    last_weight = float(first[1])
    sums = np.add(0.0, first * x0)  # sums[r]: row r's running sum; node 0 added
    x[1] = x0 - float(sums[1])
    for c in range(1, n_points - 1):
        xc = float(x[c])
        x[c + 1] = x0 - (float(sums[c + 1]) + (last_weight * xc))
        if c + 2 < n_points:
            sums[c + 2 :] = sums[c + 2 :] + w[2 : n_points - c] * xc
    return x
