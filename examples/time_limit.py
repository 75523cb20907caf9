"""A time limit on a solve, from the main thread.

A solve holds the interpreter lock for its whole run, so no other Python
thread runs meanwhile: a timeout kept by a thread (threading.Timer, a watchdog,
a future's result(timeout=...)) acts only once the solve has ended. A signal
handler does run during a solve, on the main thread, and one that raises stops
the solve with its exception. `time_limit` below is that, to copy into your
own code: SIGALRM from the process's real-time interval timer, with a handler
that raises TimeLimitExceeded.

    with time_limit(2.0):
        t, x = _quorvex.solve_volterra(kernel, t_max, n_points)

It works on the main thread only (Python runs signal handlers there, and only
there can install them), on Linux and macOS (setitimer), and not inside code
that uses ITIMER_REAL or SIGALRM itself. Solves on other threads, or many
solves at once, take processes: examples/parameter_sweep.py.

    python examples/time_limit.py

solves one equation within its limit and stops a larger one at it.
"""

import contextlib
import signal
import time

import _quorvex
import numpy as np


class TimeLimitExceeded(Exception):
    """The code under `time_limit` ran longer than its limit."""


@contextlib.contextmanager
def time_limit(seconds):
    """Raise TimeLimitExceeded in the block's code once it has run `seconds`.

    The block stops at the first point where Python runs signal handlers:
    in a solve, within a fraction of a millisecond of the march, or after
    the O(n) work around the kernel call, which is not interrupted. On the
    way out the timer is stopped and the previous SIGALRM handler put back,
    whether the limit was reached or not.
    """
    if not seconds > 0:
        raise ValueError(f"time_limit: the limit must be a positive number of seconds, not {seconds!r}")
    if signal.getitimer(signal.ITIMER_REAL) != (0.0, 0.0):
        raise RuntimeError("time_limit: the real-time interval timer (ITIMER_REAL) is already running")

    def stop(signum, frame):
        raise TimeLimitExceeded(f"time limit of {seconds:g} s reached")

    # Raises ValueError off the main thread, before any timer is started.
    previous = signal.signal(signal.SIGALRM, stop)
    try:
        signal.setitimer(signal.ITIMER_REAL, seconds)
        yield
    finally:
        try:
            signal.setitimer(signal.ITIMER_REAL, 0.0)
        finally:
            signal.signal(signal.SIGALRM, previous)


def kernel(tau):
    return 2.0 * np.exp(-0.5 * tau)


def main():
    limit = 1.0
    for n in (10_001, 1_000_001):
        start = time.perf_counter()
        try:
            with time_limit(limit):
                _, x = _quorvex.solve_volterra(kernel, 10.0, n, method="rectangle")
            print(f"n = {n:>9,}: solved in {time.perf_counter() - start:.3f} s, x(10) = {x[-1]:.6f}")
        except TimeLimitExceeded as error:
            took = time.perf_counter() - start
            print(f"n = {n:>9,}: stopped after {took:.3f} s ({error}); nothing returned")


if __name__ == "__main__":
    main()
