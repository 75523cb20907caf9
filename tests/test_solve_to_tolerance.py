"""`quorvex.solve`: the solution to the tolerance asked for, by extrapolation
over nested grids, against closed-form solutions; and what it says when it
cannot stand behind its estimate."""

import math
import os
import signal
import subprocess
import sys
import textwrap
import time

import _quorvex
import numpy as np
import pytest
from closed_forms import PROBLEMS, T_MAX, abel_exact, abel_kernel, kinked_kernel
from conftest import SANITIZED, RecordingKernel, assert_same_bits

import quorvex

N = 201
# Room for the finest grid these tolerances need from 201 points, and little
# more: a tolerance out of reach stops there.
BUDGET = 25_601
RTOLS = [1e-4, 1e-6, 1e-8, 1e-10, 1e-12]


def largest_error(solution, exact):
    return float(np.max(np.abs(solution.x - exact(solution.t))))


@pytest.mark.parametrize("rtol", RTOLS, ids=lambda rtol: f"rtol={rtol:g}")
@pytest.mark.parametrize("problem", list(PROBLEMS))
def test_the_error_is_within_the_tolerance_and_the_estimate_covers_it(problem, rtol):
    kernel, exact = PROBLEMS[problem]
    try:
        solution = quorvex.solve(kernel, T_MAX, N, rtol=rtol, max_points=BUDGET)
    except quorvex.BudgetError as error:
        # Only the last tolerance may be out of reach within the budget; its
        # estimate still covers the error it did reach.
        assert rtol == RTOLS[-1], error
        reached = error.solution
        assert reached.error >= largest_error(reached, exact) > rtol * np.max(np.abs(reached.x)) / 10
        return
    error = largest_error(solution, exact)
    assert error <= rtol * np.max(np.abs(solution.x))
    assert solution.error >= error
    assert len(solution.t) == len(solution.x) == N
    assert solution.points == (N - 1) * 2 ** (solution.levels - 1) + 1 <= BUDGET


@pytest.mark.parametrize("atol, rtol", [(1e-9, 0.0), (1e-6, 1e-9)], ids=["atol-alone", "atol-above-rtol"])
def test_an_absolute_tolerance_is_met_on_a_growing_solution(atol, rtol):
    kernel, exact = PROBLEMS["constant-negative"]  # x = exp(0.3 t), up to 20
    solution = quorvex.solve(kernel, T_MAX, N, atol=atol, rtol=rtol, max_points=BUDGET)
    assert largest_error(solution, exact) <= solution.error <= atol + rtol * np.max(np.abs(solution.x))


def test_each_grid_is_one_kernel_call_and_the_result_is_the_extrapolated_march():
    kernel, _ = PROBLEMS["exponential-decaying"]
    recording = RecordingKernel(func=kernel)
    solution = quorvex.solve(recording, T_MAX, 11, rtol=1e-6, x0=1.0)
    sizes = [len(tau) for tau in recording.calls]
    assert sizes == [10 * 2**level + 1 for level in range(solution.levels)]
    assert solution.points == sizes[-1]
    # The table by hand, from the private module's solves of the same grids.
    rows = []
    for level, size in enumerate(sizes):
        t, x = _quorvex.solve_volterra(kernel, T_MAX, size, 1.0, "rectangle")
        row = [x[:: 2**level]]
        for column in range(level):
            row.append(row[column] + (row[column] - rows[-1][column]) / (2.0 ** (column + 1) - 1.0))
        rows.append(row)
    assert_same_bits(solution.x, rows[-1][-1])
    assert_same_bits(solution.t, t[:: 2 ** (solution.levels - 1)])


def test_a_weakly_singular_kernel_is_refused_with_the_order_it_shows():
    # K = 1/sqrt(tau): the error goes as sqrt(dt), not dt, and an
    # extrapolation in whole powers would claim far less error than it has.
    with pytest.raises(
        quorvex.OrderError, match=r"column 0 .* order 0\.[3-6]\d where 1 is assumed"
    ) as raised:
        quorvex.solve(abel_kernel, 2.0, 101, rtol=1e-4, max_points=6401)
    error = raised.value
    assert isinstance(error, quorvex.AccuracyError)
    assert error.assumed == 1 and 0.3 < error.observed < 0.6
    reached = error.solution
    assert (len(reached.x), reached.points) == (101, 6401)
    assert largest_error(reached, abel_exact) > 10 * reached.error


def kinked_reference(t_max, n):
    """The kinked kernel's solution on n nodes, to about 1e-8: the rectangle
    rule extrapolated in the powers it does have there, dt and dt**2."""
    coarse, middle, fine = (
        _quorvex.solve_volterra(kinked_kernel, t_max, (n - 1) * 2**level + 1, 1.0, "rectangle")[1][
            :: 2**level
        ]
        for level in (6, 7, 8)
    )
    first, second = 2 * middle - coarse, 2 * fine - middle
    return second + (second - first) / 3


def test_a_kinked_kernel_is_solved_while_the_orders_hold_and_refused_beyond():
    # A loose tolerance needs only the columns its kink leaves intact; a
    # tight one needs the columns that it holds at order 2.
    solution = quorvex.solve(kinked_kernel, 5.0, 101, rtol=1e-3)
    error = float(np.max(np.abs(solution.x - kinked_reference(5.0, 101))))
    assert error <= solution.error <= 1e-3 * np.max(np.abs(solution.x))
    with pytest.raises(quorvex.OrderError, match=r"order 2\.0\d where [34] is assumed") as raised:
        quorvex.solve(kinked_kernel, 5.0, 101, rtol=1e-8, max_points=12_801)
    assert raised.value.observed == pytest.approx(2.0, abs=0.1)
    # Stopped where only the last column shows it: that column corrects by
    # as much as the one before, which a smooth solution's never does.
    with pytest.raises(
        quorvex.OrderError, match=r"last column .*, column 3, corrects by 0\.[5-9]\d"
    ) as raised:
        quorvex.solve(kinked_kernel, 5.0, 101, rtol=1e-8, max_points=801)
    assert math.isnan(raised.value.observed) and raised.value.assumed == 4


def test_a_tolerance_out_of_reach_says_what_it_reached():
    kernel, exact = PROBLEMS["linear"]
    with pytest.raises(
        quorvex.BudgetError, match=r"estimate .* above the tolerance 1\.00e-12 .* 3201 points"
    ):
        quorvex.solve(kernel, T_MAX, N, rtol=1e-12, max_points=4_000)
    with pytest.raises(quorvex.BudgetError) as raised:
        quorvex.solve(kernel, T_MAX, N, rtol=1e-12, max_points=4_000)
    reached = raised.value.solution
    assert (reached.points, reached.levels) == (3201, 5)
    assert reached.error >= largest_error(reached, exact)


REFUSED = {
    "negative-rtol": ({"rtol": -1e-6}, ValueError, "rtol must be finite and not negative, got -1e-06"),
    "nan-atol": ({"atol": float("nan")}, ValueError, "atol must be finite and not negative, got nan"),
    "no-tolerance": ({"rtol": 0.0, "atol": 0.0}, ValueError, "rtol and atol cannot both be zero"),
    "string-rtol": ({"rtol": "1e-6"}, TypeError, "rtol must be a real number, not str"),
    "float-budget": ({"max_points": 1e5}, TypeError, "max_points must be an integer, not float"),
    "budget-below-three-grids": (
        {"max_points": 800},
        ValueError,
        "max_points=800 leaves no room for the three grids an estimate needs: 201, 401 and 801 points",
    ),
}


@pytest.mark.parametrize("kwargs, error, message", REFUSED.values(), ids=REFUSED.keys())
def test_tolerances_and_budgets_that_cannot_work_are_refused_first(kwargs, error, message):
    kernel = RecordingKernel(func=np.exp)
    with pytest.raises(error, match=message):
        quorvex.solve(kernel, 1.0, 201, **kwargs)
    assert kernel.calls == []


@pytest.mark.parametrize(
    "kernel, x0, expected",
    [(np.exp, 0.0, 0.0), (np.zeros_like, 2.5, 2.5)],
    ids=["x0-zero", "kernel-zero"],
)
def test_an_exact_solution_on_every_grid_is_returned_as_it_is(kernel, x0, expected):
    # Nothing changes from grid to grid: every correction is zero.
    solution = quorvex.solve(kernel, 1.0, 11, x0=x0)
    assert solution.x.tolist() == [expected] * 11
    assert solution.levels == 3


def test_a_solution_that_is_not_finite_is_an_accuracy_error():
    with pytest.raises(quorvex.AccuracyError, match="not finite"):
        quorvex.solve(lambda tau: np.full_like(tau, np.nan), 1.0, 11)


CHILD = textwrap.dedent(
    """
    import signal, sys, resource, time
    signal.signal(signal.SIGINT, signal.default_int_handler)
    import numpy as np, quorvex
    calls = []
    def kernel(tau):
        calls.append(len(tau))
        print("kernel", len(tau), flush=True)
        return np.exp(-tau)
    """
)


@pytest.mark.skipif("ASAN_OPTIONS" in os.environ, reason="sanitizer shadow memory needs the address space")
def test_a_finest_grid_that_cannot_fit_is_refused_before_the_first_solve():
    # An address-space limit 2 GiB above what is mapped: the finest grid of
    # the budget, 32,768,001 points, needs several GiB.
    script = CHILD + textwrap.dedent(
        """
        with open("/proc/self/status") as f:
            mapped = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (mapped + 2 * 2**30, resource.RLIM_INFINITY))
        try:
            quorvex.solve(kernel, 1.0, 1001, max_points=40_000_000)
        except MemoryError as error:
            print("MemoryError", len(calls), "|".join(getattr(error, "__notes__", [])))
        print("solved", quorvex.solve(kernel, 1.0, 1001, max_points=40_000).points)
        """
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    lines = [line for line in result.stdout.splitlines() if not line.startswith("kernel")]
    assert lines[0].startswith("MemoryError 0 quorvex.solve: the finest grid max_points allows (32768001")
    assert lines[1].startswith("solved ")


def test_ctrl_c_stops_it_mid_solve():
    # The first grid alone would take minutes: only an interrupt acted on
    # mid-march ends the child in time.
    script = CHILD + textwrap.dedent(
        """
        try:
            quorvex.solve(kernel, 1.0, 3_000_001, max_points=12_000_001)
        except KeyboardInterrupt:
            print("interrupted", calls, flush=True)
        """
    )
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True)
    assert child.stdout.readline() == "kernel 3000001\n"
    time.sleep(0.2)
    sent = time.monotonic()
    child.send_signal(signal.SIGINT)
    out, _ = child.communicate(timeout=60)
    assert out == "interrupted [3000001]\n"
    assert time.monotonic() - sent < (10 if SANITIZED else 2)
