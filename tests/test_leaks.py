"""Nothing is kept: reference counts and resident memory stay where they were,
on success and on every error path."""

import gc
import os
import sys

import _quorvex
import numpy as np
import pytest
from conftest import SANITIZED

ROUNDS = 2000


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGESIZE")


class Kernel:
    """Returns `result` (or raises it) and keeps nothing of its argument."""

    def __init__(self, result):
        self.result = result

    def __call__(self, tau):
        if isinstance(self.result, BaseException):
            # a fresh exception: re-raising one object would grow its traceback
            raise type(self.result)(*self.result.args)
        return self.result


GOOD = np.linspace(1.0, 2.0, 8)
ERROR = LookupError("kernel failure")

# (routine, kernel result, extra arguments, exception or None)
PATHS = [
    ("solve", GOOD, (1.0, 8), None),
    ("solve", GOOD.tolist(), (1.0, 8), None),
    ("solve", GOOD, (1.0, -1), ValueError),
    ("solve", GOOD, (1.0, 3 * 10**9), MemoryError),
    ("solve", ERROR, (1.0, 8), LookupError),
    ("solve", np.ones(9), (1.0, 8), RuntimeError),
    ("solve", np.ones((8, 1)), (1.0, 8), ValueError),
    ("solve", object(), (1.0, 8), TypeError),
    ("solve", GOOD, (1.0, 8.0), TypeError),
    ("batch", GOOD, (np.zeros(8),), None),
    ("batch", GOOD, ([0.0] * 8,), None),
    ("batch", GOOD, (np.zeros((2, 4)),), ValueError),
    ("batch", ERROR, (np.zeros(8),), LookupError),
    ("batch", np.ones(3), (np.zeros(8),), RuntimeError),
    ("batch", "not a number", (np.zeros(8),), ValueError),
]


@pytest.mark.parametrize(
    "routine, result, args, error",
    PATHS,
    ids=[f"{r}-{e.__name__ if e else 'ok'}-{i}" for i, (r, _, _, e) in enumerate(PATHS)],
)
def test_reference_counts_are_unchanged(routine, result, args, error):
    kernel = Kernel(result)
    function = _quorvex.solve_volterra if routine == "solve" else _quorvex.evaluate_kernel_batch
    watched = [kernel, result, *args]

    def call():
        try:
            function(kernel, *args)
        except Exception as caught:
            assert error is not None and isinstance(caught, error), caught
        else:
            assert error is None

    for _ in range(50):  # first-use caches (NumPy's API table, interned strings)
        call()
    gc.collect()
    before = [sys.getrefcount(obj) for obj in watched]
    for _ in range(ROUNDS):
        call()
    gc.collect()
    assert [sys.getrefcount(obj) for obj in watched] == before


def test_results_are_released_with_their_last_reference():
    t, x = _quorvex.solve_volterra(Kernel(GOOD), 1.0, 8)
    assert sys.getrefcount(t) == sys.getrefcount(x) == 2  # the name and the argument


@pytest.mark.skipif(
    SANITIZED,
    reason="the sanitizer holds freed memory in quarantine; it checks leaks itself",
)
def test_resident_memory_stays_flat_over_ten_thousand_solves():
    values = np.exp(-np.linspace(0.0, 5.0, 300))

    def kernel(tau):
        return values

    for _ in range(1000):
        _quorvex.solve_volterra(kernel, 5.0, 300)
    gc.collect()
    before = resident_bytes()
    for i in range(10_000):
        _quorvex.solve_volterra(kernel, 5.0, 300, 1.0, "rectangle" if i % 2 else "trapezoidal")
    gc.collect()
    # 10^4 leaked copies of even one 300-double array would be 24 MB.
    assert resident_bytes() - before < 2 * 2**20
