"""A running solve and the world around it: signals sent from another process
are acted on mid-march, and the kernel's array changed or cut short under the
march cannot touch the result."""

import os
import platform
import signal
import subprocess
import sys
import textwrap

import pytest
from conftest import WORKED_TRAPEZOIDAL, load_probe, mid_march_points

if platform.machine() not in ("x86_64", "AMD64"):
    pytest.skip("the children set x86's MXCSR through the probe", allow_module_level=True)


@pytest.fixture(scope="module")
def probe():
    """The probe the children load: skips (or fails) here when it is not built."""
    return load_probe()


# A child process that solves and reports on stdout; "march" means the kernel
# has returned, so the march is about to start.
PRELUDE = textwrap.dedent(
    """
    import os, signal, sys, time
    import numpy as np
    import _quorvex
    sys.path.insert(0, {tests!r})
    import reference
    from conftest import load_probe

    # Python's own SIGINT handler, also where the suite runs as a shell's
    # background job, whose children start with SIGINT ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)

    def say(*words):
        print(*words, flush=True)

    def decaying(tau):
        values = np.exp(-tau)
        say("march")
        return values
    """
).format(tests=os.path.dirname(__file__))


def start(body):
    return subprocess.Popen(
        [sys.executable, "-c", PRELUDE + textwrap.dedent(body)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


def finish(child, timeout=120):
    try:
        out, err = child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        pytest.fail("the solve was not interrupted")
    assert child.returncode == 0, err
    return out.splitlines()


def wait_for_march(child, settle=0.0):
    """Returns once the child's kernel has said it returns, and `settle`
    seconds more: long enough for its values to have been taken."""
    assert child.stdout.readline() == "march\n"
    try:
        child.wait(settle)
    except subprocess.TimeoutExpired:
        pass


# An undisturbed solve at this size would run for minutes: only an interrupt
# acted on mid-march ends the child within the timeout.
ENDLESS = 3_000_000


@pytest.mark.parametrize(
    "send, handler, expected",
    [
        (signal.SIGINT, "", "KeyboardInterrupt"),
        (signal.SIGTERM, "def stop(signum, frame): raise TimeoutError(signum)", "TimeoutError"),
        (signal.SIGALRM, "def stop(signum, frame): raise LookupError('alarm')", "LookupError"),
    ],
    ids=["ctrl-c", "sigterm-handler", "alarm-handler"],
)
def test_a_handler_that_raises_stops_the_solve_with_its_exception(probe, send, handler, expected):
    body = f"""
        {handler}
        if {bool(handler)}:
            signal.signal({int(send)}, stop)
        probe = load_probe()
        probe.quorvex_probe_set_fp_control(0x1F80 | 0x8040)  # flush-to-zero, denormals-are-zero
        try:
            result = _quorvex.solve_volterra(decaying, 10.0, {ENDLESS})
            say("completed")
        except BaseException as error:
            say(type(error).__name__, hex(probe.quorvex_probe_fp_control() & ~0x3F))
        probe.quorvex_probe_set_fp_control(0x1F80)
        # Usable at once, with the same bits.
        t, x = _quorvex.solve_volterra(lambda tau: 1.0 + tau, 1.0, 5)
        say(x.tolist() == {WORKED_TRAPEZOIDAL!r})
        """
    child = start(body)
    wait_for_march(child, settle=0.1)
    child.send_signal(send)
    assert finish(child) == [f"{expected} 0x9fc0", "True"]


# The march the signals land in is sized to last some two seconds on the host
# that runs it, as loaded as it is (at most this many nodes): long enough for
# every signal to be sent in its first half even if the host gets twice as
# fast meanwhile, without the minutes a fixed size takes on a slow host.
MID_MARCH_MAX_N = 300_000


def test_handlers_that_return_run_mid_march_in_the_callers_state_and_change_no_bit(probe):
    body = f"""
        probe = load_probe()
        # The undisturbed solve of each size tried is timed, and the first
        # that takes two seconds (or the largest) is the one signalled below.
        n = 50_000
        while True:
            kernel_values = np.exp(-np.array(reference.lags(10.0, n))) * 0.5
            before = time.perf_counter()
            expected = _quorvex.solve_volterra(lambda tau: kernel_values, 10.0, n)[1]
            undisturbed = time.perf_counter() - before
            if undisturbed >= 2.0 or n == {MID_MARCH_MAX_N}:
                break
            n = min({MID_MARCH_MAX_N}, int(n * min(3.0, (2.4 / undisturbed) ** 0.5)))
        handled = []
        def note(signum, frame):
            handled.append((time.perf_counter(), probe.quorvex_probe_fp_control() & ~0x3F))
        signal.signal(signal.SIGUSR1, note)
        def kernel(tau):
            global started
            say("march")
            started = time.perf_counter()
            return kernel_values
        probe.quorvex_probe_set_fp_control(0x1F80 | 0x6000)  # round toward zero
        t, x = _quorvex.solve_volterra(kernel, 10.0, n)
        took = time.perf_counter() - started
        probe.quorvex_probe_set_fp_control(0x1F80)
        say(len(handled) >= 1)
        # Every signal was handled early in the march, not after it.
        say(all(started < at < started + took / 2 for at, _ in handled), took, n)
        say(set(state for _, state in handled) == {{0x7f80}})
        say(reference.bit_patterns(x) == reference.bit_patterns(expected))
        """
    child = start(body)
    wait_for_march(child, settle=0.1)
    for _ in range(3):
        child.send_signal(signal.SIGUSR1)
        try:
            child.wait(0.02)
        except subprocess.TimeoutExpired:
            pass
    handled, early, in_callers_state, same_bits = finish(child)
    assert handled == "True"
    assert early.startswith("True"), early
    assert in_callers_state == "True"
    assert same_bits == "True"


def test_a_handler_that_rewrites_the_kernels_array_changes_nothing():
    n = mid_march_points(150_000)
    body = f"""
        lags = np.array(reference.lags(10.0, {n}))
        values = np.exp(-lags)
        expected = _quorvex.solve_volterra(lambda tau: values.copy(), 10.0, {n})[1]
        def scribble(signum, frame):
            values[:] = np.nan
        signal.signal(signal.SIGUSR1, scribble)
        def kernel(tau):
            say("march")
            return values
        t, x = _quorvex.solve_volterra(kernel, 10.0, {n})
        say(bool(np.isnan(values).all()))
        say(reference.bit_patterns(x) == reference.bit_patterns(expected))
        """
    child = start(body)
    wait_for_march(child, settle=0.1)
    child.send_signal(signal.SIGUSR1)
    assert finish(child) == ["True", "True"]


def test_a_mapped_file_cut_short_by_another_process_mid_march(tmp_path):
    n = mid_march_points(150_000)
    path = tmp_path / "kernel.f64"
    body = f"""
        lags = np.array(reference.lags(10.0, {n}))
        np.exp(-lags).tofile({str(path)!r})
        expected = _quorvex.solve_volterra(lambda tau: np.exp(-tau), 10.0, {n})[1]
        def kernel(tau):
            mapped = np.memmap({str(path)!r}, dtype=np.float64, mode="r")
            say("march")
            return mapped
        t, x = _quorvex.solve_volterra(kernel, 10.0, {n})
        say(reference.bit_patterns(x) == reference.bit_patterns(expected))
        """
    child = start(body)
    wait_for_march(child, settle=0.1)
    os.truncate(path, 0)  # reading the mapping now would be a bus error
    assert finish(child) == ["True"]


@pytest.mark.parametrize("thread", ["main", "worker"])
def test_a_finalizer_run_mid_march_by_the_collector_may_solve_and_both_results_are_exact(thread):
    # The march's poll for signals also runs a garbage collection the
    # interpreter has scheduled, on whichever thread is solving: finalizers
    # and weakref callbacks run there, mid-march, and may call the module.
    n = mid_march_points(100_000)
    body = f"""
        import gc, threading
        lags = np.array(reference.lags(10.0, {n}))
        values = np.exp(-lags)
        expected = _quorvex.solve_volterra(lambda tau: values, 10.0, {n})[1]
        inner_values = np.exp(-np.array(reference.lags(1.0, 300)))
        inner_expected = reference.solve(inner_values, 1.0, 300)[1]
        collected = []

        class SolvesWhenCollected:
            def __del__(self):
                t, x = _quorvex.solve_volterra(lambda tau: inner_values, 1.0, 300)
                collected.append((time.perf_counter(), threading.current_thread().name, x))

        def kernel(tau):
            global returned
            garbage = SolvesWhenCollected()
            garbage.cycle = garbage  # only the collector can free it
            del garbage
            gc.set_threshold(1)
            returned = time.perf_counter()
            scheduled = {{0}}  # a new set (lists come from a free list): schedules a collection
            return values

        def solve():
            t, x = _quorvex.solve_volterra(kernel, 10.0, {n})
            took = time.perf_counter() - returned
            gc.set_threshold(700, 10, 10)
            at, where, inner = collected[0]
            say(len(collected), where)
            say(returned < at < returned + took / 2, took)
            say(reference.bit_patterns(inner) == reference.bit_patterns(inner_expected))
            say(reference.bit_patterns(x) == reference.bit_patterns(expected))

        if {thread == "worker"}:
            worker = threading.Thread(target=solve, name="worker")
            worker.start()
            worker.join()
        else:
            solve()
        """
    count_and_thread, early, inner_exact, outer_exact = finish(start(body))
    assert count_and_thread == f"1 {'worker' if thread == 'worker' else 'MainThread'}"
    assert early.startswith("True"), early
    assert inner_exact == "True"
    assert outer_exact == "True"
