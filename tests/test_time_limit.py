"""Long solves: a solve holds the interpreter lock for its whole run, so
nothing a thread does acts before it ends, and a time limit is a signal
handler on the main thread (examples/time_limit.py, as the docs show it)."""

import os
import pathlib
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time

import _quorvex
import numpy as np
import pytest
from conftest import WORKED_TRAPEZOIDAL, assert_same_bits, mid_march_points

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "examples"))
import time_limit  # noqa: E402

# A solve that runs for many seconds on any core (n(n-1)/2 = 5·10¹¹ terms),
# and one of some tenths of a second (5·10⁹ terms: 0.2 s at the 23 G terms/s
# of a Zen 3 core, a second on a busy Skylake-SP Xeon; a ninth of the terms
# under the sanitizer, whose march is that much slower).
LONG = 1_000_000
MEDIUM = mid_march_points(100_000)


def decaying(tau):
    return np.exp(-tau)


@pytest.fixture
def clean_alarm():
    """No timer running before the test, and the test leaves none, nor a changed handler."""
    assert signal.getitimer(signal.ITIMER_REAL) == (0.0, 0.0)
    handler = signal.getsignal(signal.SIGALRM)
    yield
    assert signal.getitimer(signal.ITIMER_REAL) == (0.0, 0.0)
    assert signal.getsignal(signal.SIGALRM) is handler


def test_a_solve_past_its_limit_stops_at_the_limit_and_the_module_is_usable_at_once(clean_alarm):
    returned = []

    def kernel(tau):
        values = decaying(tau)
        returned.append(time.perf_counter())
        return values

    start = time.perf_counter()
    with pytest.raises(time_limit.TimeLimitExceeded, match=r"time limit of 1 s reached"):
        with time_limit.time_limit(1.0):
            _quorvex.solve_volterra(kernel, 10.0, LONG)
    stopped = time.perf_counter() - start
    # Stopped in the march, after the kernel had returned, near the limit:
    # undisturbed, the march runs for many seconds.
    assert len(returned) == 1 and returned[0] - start < 1.0
    assert 1.0 <= stopped < 3.5, stopped
    _, x = _quorvex.solve_volterra(lambda tau: 1.0 + tau, 1.0, 5)
    assert x.tolist() == WORKED_TRAPEZOIDAL


def test_a_solve_within_its_limit_returns_the_bits_of_one_without(clean_alarm):
    expected = _quorvex.solve_volterra(decaying, 10.0, 2_001, 1.0, "rectangle")
    with time_limit.time_limit(60.0):
        t, x = _quorvex.solve_volterra(decaying, 10.0, 2_001, 1.0, "rectangle")
    assert_same_bits(t, expected[0])
    assert_same_bits(x, expected[1])


def off_the_main_thread():
    errors = []

    def run():
        try:
            with time_limit.time_limit(1.0):
                pass
        except Exception as error:
            errors.append(error)

    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    raise errors[0]


def with_a_timer_running():
    signal.setitimer(signal.ITIMER_REAL, 1000.0)
    try:
        with time_limit.time_limit(1.0):
            pass
    finally:
        # The caller's timer is left as it was.
        remaining, _ = signal.setitimer(signal.ITIMER_REAL, 0.0)
        assert 990.0 < remaining <= 1000.0


@pytest.mark.parametrize(
    "attempt, error, message",
    [
        (off_the_main_thread, ValueError, "main thread"),
        (with_a_timer_running, RuntimeError, "already running"),
        (lambda: time_limit.time_limit(0.0).__enter__(), ValueError, "positive number of seconds"),
        (lambda: time_limit.time_limit(float("nan")).__enter__(), ValueError, "positive number of seconds"),
    ],
    ids=["off-the-main-thread", "timer-already-running", "zero-seconds", "nan-seconds"],
)
def test_a_limit_that_cannot_be_kept_is_refused_before_any_timer_starts(clean_alarm, attempt, error, message):
    with pytest.raises(error, match=message):
        attempt()


def test_another_thread_does_not_run_while_a_solve_does():
    # A ticking thread stands for a progress bar's monitor or a watchdog.
    ticks = []
    done = threading.Event()

    def tick():
        while not done.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.01)

    # The kernel is Python code, during which the thread may tick (many times
    # where it runs slowly, as under a sanitizer); the march after it may not.
    kernel_returned = []

    def kernel(tau):
        values = decaying(tau)
        kernel_returned.append(time.perf_counter())
        return values

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        time.sleep(0.1)
        start = time.perf_counter()
        _quorvex.solve_volterra(kernel, 10.0, MEDIUM)
        end = time.perf_counter()
        time.sleep(0.1)
    finally:
        done.set()
        ticker.join()
    [marched_from] = kernel_returned
    assert end - marched_from > 0.1, "the march was too short to show anything"
    during = [at for at in ticks if marched_from < at < end]
    # Two ticks can slip in: one as the kernel returns, one as the solve
    # returns, before `end` is read. Beside the march the thread ticks on.
    assert len(during) <= 2, (during, marched_from, end)
    assert any(at > end for at in ticks) and any(at < start for at in ticks)


def test_a_timeout_kept_by_a_thread_fires_only_once_the_solve_has_ended():
    # threading.Timer with _thread.interrupt_main, in a child: its
    # KeyboardInterrupt must not reach the test process.
    code = textwrap.dedent(
        f"""
        import _thread, signal, threading, time
        import numpy as np
        import _quorvex
        # interrupt_main acts only where Python handles SIGINT, which a
        # shell's background job starts its children without.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        kernel = lambda tau: np.exp(-tau)
        start = time.perf_counter()
        _quorvex.solve_volterra(kernel, 10.0, {MEDIUM})
        undisturbed = time.perf_counter() - start
        timer = threading.Timer(0.05, _thread.interrupt_main)
        start = time.perf_counter()
        timer.start()
        try:
            _quorvex.solve_volterra(kernel, 10.0, {MEDIUM})
            time.sleep(10)
            print("no interrupt")
        except KeyboardInterrupt:
            print("interrupted", time.perf_counter() - start, undisturbed)
        """
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    word, interrupted, undisturbed = result.stdout.split()
    assert word == "interrupted"
    # Had it fired at 0.05 s, the solve would have stopped at a small part of its time.
    assert float(undisturbed) > 0.1
    assert float(interrupted) > 0.5 * float(undisturbed), result.stdout


def test_the_example_solves_within_its_limit_and_stops_the_larger_solve_at_it():
    result = subprocess.run(
        [sys.executable, str(ROOT / "examples" / "time_limit.py")],
        capture_output=True,
        text=True,
        timeout=300,
        env={**os.environ, "PYTHONWARNINGS": "error"},
    )
    assert result.returncode == 0, result.stderr
    small, large = result.stdout.splitlines()
    assert re.fullmatch(r"n = +10,001: solved in \S+ s, x\(10\) = 0\.\d+", small), small
    stopped = re.fullmatch(
        r"n = 1,000,001: stopped after (\S+) s \(time limit of 1 s reached\); nothing returned", large
    )
    assert stopped and 1.0 <= float(stopped.group(1)) < 4.0, large


DOCS_SNIPPETS = [
    (page, snippet)
    for page in ("README.md", "docs/around_a_solve.md")
    for snippet in re.findall(r"```python\n(.*?)```", (ROOT / page).read_text(), re.DOTALL)
    if "time_limit(" in snippet
]


@pytest.mark.parametrize("page, snippet", DOCS_SNIPPETS, ids=[page for page, _ in DOCS_SNIPPETS])
def test_the_docs_time_limit_snippet_stops_its_solve_at_the_limit(page, snippet):
    # Run as pasted, from the checkout's top folder: it prints what it says when the limit is reached.
    start = time.perf_counter()
    result = subprocess.run(
        [sys.executable, "-c", snippet],
        capture_output=True,
        text=True,
        timeout=300,
        cwd=ROOT,
        env={**os.environ, "PYTHONWARNINGS": "error"},
    )
    took = time.perf_counter() - start
    assert result.returncode == 0, result.stderr
    limit = float(re.search(r"time_limit\(([\d.]+)\)", snippet).group(1))
    assert result.stdout == f"no solution within {limit:g} s\n"
    assert took < limit + 5.0, took
