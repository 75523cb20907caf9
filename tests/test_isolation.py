"""Calls that run side by side: threads, nested solves and sub-interpreters."""

import json
import os
import subprocess
import sys
import textwrap
import threading

import _quorvex
import numpy as np
import pytest
import reference
from conftest import WORKED_TRAPEZOIDAL, assert_same_bits


def test_threads_solving_at_once_get_the_bits_of_sequential_solves():
    rng = np.random.default_rng(7)
    cases = [
        (rng.normal(size=n), float(rng.uniform(-3.0, 3.0)), n, float(rng.normal()), method)
        for n in (50, 400, 1500, 3000)
        for method in ("trapezoidal", "rectangle")
    ]

    def solve(case):
        values, t_max, n, x0, method = case
        return _quorvex.solve_volterra(lambda tau: values, t_max, n, x0, method)

    sequential = [solve(case) for case in cases]
    results = {}
    barrier = threading.Barrier(4)

    def worker(index):
        barrier.wait()
        for round_ in range(5):
            for k, case in enumerate(cases):
                results[(index, round_, k)] = solve(case)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(results) == 4 * 5 * len(cases)
    for (_, _, k), (t, x) in results.items():
        assert_same_bits(t, sequential[k][0])
        assert_same_bits(x, sequential[k][1])


def test_nested_solves_inside_kernels_do_not_interfere():
    depth = []

    def kernel(tau):
        if len(depth) < 3:
            depth.append(len(tau))
            _, _inner = _quorvex.solve_volterra(kernel, 1.0, len(tau) + 1)
            evaluated = _quorvex.evaluate_kernel_batch(lambda lags: lags * 0.5, tau)
            assert evaluated.tolist() == (tau * 0.5).tolist()
        return np.exp(-tau)

    _, x = _quorvex.solve_volterra(kernel, 2.0, 10)
    assert depth == [10, 11, 12]
    expected = reference.solve(np.exp(-np.array(reference.lags(2.0, 10))), 2.0, 10)[1]
    assert_same_bits(x, expected)


def run_script(script, timeout, env=None):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(script)],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=env,
    )


REFUSAL = "<class 'ImportError'>: module _quorvex does not support loading in subinterpreters"
LINEAR_KERNEL_SOLUTION = str(WORKED_TRAPEZOIDAL)


def test_isolated_sub_interpreter_refuses_the_module_and_the_main_one_is_unaffected():
    result = run_script(
        """
        import _xxsubinterpreters as interpreters
        import _quorvex
        interpreter = interpreters.create()
        try:
            interpreters.run_string(interpreter, "import _quorvex")
        except interpreters.RunFailedError as error:
            print(error)
        finally:
            interpreters.destroy(interpreter)
        t, x = _quorvex.solve_volterra(lambda tau: 1.0 + tau, 1.0, 5)
        print(x.tolist())
        """,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    refusal, solution = result.stdout.splitlines()
    assert refusal == REFUSAL
    assert solution == LINEAR_KERNEL_SOLUTION


def test_refused_imports_leave_no_thread_key_behind():
    # Each isolated sub-interpreter is a fresh importer, and the process has
    # only about a thousand thread-specific storage keys to give out: a
    # refusal that kept any would run them out within a thousand refusals.
    # The free keys are counted before and after, so fifty refusals show
    # such a loss without having to run them out.
    result = run_script(
        """
        import ctypes
        import _xxsubinterpreters as interpreters
        import _quorvex

        libc = ctypes.CDLL(None)

        def free_thread_keys():
            keys, key = [], ctypes.c_uint()
            while libc.pthread_key_create(ctypes.byref(key), None) == 0:
                keys.append(key.value)
            for taken in keys:
                libc.pthread_key_delete(ctypes.c_uint(taken))
            return len(keys)

        before = free_thread_keys()
        refusals = set()
        for _ in range(50):
            interpreter = interpreters.create()
            try:
                interpreters.run_string(interpreter, "import _quorvex")
            except interpreters.RunFailedError as error:
                refusals.add(str(error))
            else:
                refusals.add("imported")
            finally:
                interpreters.destroy(interpreter)
        print(sorted(refusals))
        print(free_thread_keys() - before)
        t, x = _quorvex.solve_volterra(lambda tau: 1.0 + tau, 1.0, 5)
        print(x.tolist())
        """,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    refusals, keys_lost, solution = result.stdout.splitlines()
    assert refusals == str([REFUSAL])
    assert keys_lost == "0"
    assert solution == LINEAR_KERNEL_SOLUTION


def test_legacy_sub_interpreter_still_imports_the_module():
    # Only isolated sub-interpreters refuse it; one sharing the main
    # interpreter's rules imports it as before.
    result = run_script(
        """
        import _xxsubinterpreters as interpreters
        interpreter = interpreters.create(isolated=False)
        try:
            interpreters.run_string(interpreter, "import _quorvex; print(_quorvex.__doc__)")
        finally:
            interpreters.destroy(interpreter)
        import _quorvex
        t, x = _quorvex.solve_volterra(lambda tau: 1.0 + tau, 1.0, 5)
        print(x.tolist())
        """,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "Optimized C++ solvers with batch kernel evaluation",
        LINEAR_KERNEL_SOLUTION,
    ]


# Calls that need NumPy, each with what it prints once NumPy is there.
NUMPY_CALLS = {
    "solve_volterra": (
        "_quorvex.solve_volterra(lambda tau: 1.0 + tau, 1.0, 5)[1].tolist()",
        LINEAR_KERNEL_SOLUTION,
    ),
    "evaluate_kernel_batch": ("_quorvex.evaluate_kernel_batch(lambda tau: tau, [1.0]).tolist()", "[1.0]"),
}


@pytest.mark.parametrize("inner", NUMPY_CALLS)
@pytest.mark.parametrize("outer", NUMPY_CALLS)
def test_a_call_made_while_numpy_is_first_imported_raises_instead_of_waiting_for_itself(outer, inner):
    # The first call that needs NumPy imports it inside the binding library's
    # one-time initialisation; an import hook (or a __del__) running on that
    # thread during the import calls the module again.
    result = run_script(
        f"""
        import sys
        import _quorvex

        class CallingHook:
            done = False

            def find_spec(self, name, path=None, target=None):
                if name.startswith("numpy") and not self.done:
                    self.done = True
                    try:
                        {NUMPY_CALLS[inner][0]}
                    except ImportError as error:
                        print(type(error).__name__, error)
                return None

        sys.meta_path.insert(0, CallingHook())
        print({NUMPY_CALLS[outer][0]})
        print({NUMPY_CALLS[inner][0]})
        """,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "ImportError NumPy is still being imported by an earlier call on this thread",
        NUMPY_CALLS[outer][1],
        NUMPY_CALLS[inner][1],
    ]


# The main thread imports NumPy while another thread makes the module's first
# NumPy use, and the main thread calls the module in the middle of that import
# (from a signal handler, or from an import hook); each placeholder is filled
# by one of the ways below.
CALL_DURING_ANOTHER_THREADS_FIRST_USE = """
import signal, sys, threading, time
import _quorvex

calls = []

def call_here():
    # NumPy is half imported on this thread: the call may fail, never wait.
    try:
        calls.append(_quorvex.evaluate_kernel_batch(lambda tau: tau, [1.0]).tolist())
    except Exception as error:
        calls.append(type(error).__name__)

solved = []

def first_use():
    solved.append(_quorvex.solve_volterra(lambda tau: 1.0 + tau, 1.0, 5)[1].tolist())

other = threading.Thread(target=first_use)
{arrange}
import numpy
{after_import}
other.join()
print(solved[0])
call_here()
print(calls[-1], len(calls) > 1)
"""

WAYS_TO_CALL_DURING_THE_IMPORT = {
    # The signal handler calls the module many times during the import.
    "signal-handler": (
        """
        def tick(signum, frame):
            if other.is_alive():
                call_here()
        signal.signal(signal.SIGALRM, tick)
        def after_a_moment():
            time.sleep(0.01)
            first_use()
        other = threading.Thread(target=after_a_moment)
        other.start()
        signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
        """,
        "signal.setitimer(signal.ITIMER_REAL, 0)",
    ),
    # The hook starts the other thread's first use, gives it time to reach
    # NumPy's import, then calls the module: all while this thread holds
    # NumPy's module lock.
    "import-hook": (
        """
        class CallingHook:
            def find_spec(self, name, path=None, target=None):
                on_main = threading.current_thread() is threading.main_thread()
                if on_main and name.startswith("numpy.") and not other.is_alive() and not solved:
                    other.start()
                    time.sleep(0.2)
                    call_here()
                return None
        sys.meta_path.insert(0, CallingHook())
        """,
        "sys.meta_path.pop(0)",
    ),
}


@pytest.mark.parametrize("way", WAYS_TO_CALL_DURING_THE_IMPORT)
def test_a_call_during_numpys_import_while_another_thread_first_uses_numpy_does_not_hang(way):
    # The other thread's first NumPy use waits for NumPy's import to finish;
    # it must not do so inside a one-time initialisation that this thread's
    # call then waits for: both would wait forever, deaf to Ctrl-C.
    arrange, after_import = WAYS_TO_CALL_DURING_THE_IMPORT[way]
    script = CALL_DURING_ANOTHER_THREADS_FIRST_USE.format(
        arrange=textwrap.dedent(arrange), after_import=after_import
    )
    try:
        result = run_script(script, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("the two threads waited for each other")
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [LINEAR_KERNEL_SOLUTION, "[1.0] True"]


# Takes every thread-specific storage key the process has left but `leave`.
TAKE_KEYS = """
import ctypes
libc = ctypes.CDLL(None)

def take_keys(leave):
    keys, key = [], ctypes.c_uint()
    while libc.pthread_key_create(ctypes.byref(key), None) == 0:
        keys.append(key.value)
    for key in keys[:leave]:
        libc.pthread_key_delete(ctypes.c_uint(key))
    return keys[leave:]

def give_back(keys):
    for key in keys:
        libc.pthread_key_delete(ctypes.c_uint(key))
"""

NO_KEY = "thread_specific_storage constructor: could not initialize the TSS key!"


@pytest.mark.parametrize("leave", range(7))
def test_an_import_with_too_few_thread_keys_left_is_an_import_error(leave):
    # pybind11 needs two keys in the init entry and two more in the module's
    # body: three or fewer left once failed in the entry, outside any handler,
    # and ended the process.
    result = run_script(
        TAKE_KEYS
        + textwrap.dedent(
            """
        taken = take_keys({leave})
        try:
            import _quorvex
            print("imported")
        except ImportError as error:
            print("ImportError:", error)
        give_back(taken)
        import _quorvex
        t, x = _quorvex.solve_volterra(lambda tau: 1.0 + tau, 1.0, 5)
        print(x.tolist())
        """
        ).format(leave=leave),
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    outcome = "imported" if leave >= 6 else f"ImportError: {NO_KEY}"
    assert result.stdout.splitlines() == [outcome, LINEAR_KERNEL_SOLUTION]


def without_leak_checks():
    """The environment, with a sanitizer's leak check off: pybind11 3.0.1
    leaves each legacy sub-interpreter's state behind until exit (its keys
    among it), which the check reports; its memory checks stay on."""
    env = dict(os.environ)
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    return env


def test_legacy_sub_interpreters_that_run_the_keys_out_get_an_import_error():
    # Each legacy sub-interpreter's import keeps two keys for good: with seven
    # left, three imports succeed and the next ones are refused, while the
    # main interpreter's module goes on working with no key to spare.
    result = run_script(
        TAKE_KEYS
        + textwrap.dedent(
            """
        import _xxsubinterpreters as interpreters
        import _quorvex
        _quorvex.solve_volterra(lambda tau: 1.0 + tau, 1.0, 5)
        taken = take_keys(7)
        outcomes = []
        for _ in range(5):
            interpreter = interpreters.create(isolated=False)
            try:
                interpreters.run_string(interpreter, "import _quorvex")
                outcomes.append("imported")
            except interpreters.RunFailedError as error:
                outcomes.append(str(error))
            finally:
                interpreters.destroy(interpreter)
        for outcome in outcomes:
            print(outcome)
        t, x = _quorvex.solve_volterra(lambda tau: 1.0 + tau, 1.0, 5)
        print(x.tolist())
        print(_quorvex.evaluate_kernel_batch(lambda tau: tau, [2.0]).tolist())
        """
        ),
        timeout=60,
        env=without_leak_checks(),
    )
    assert result.returncode == 0, result.stderr
    refused = f"<class 'ImportError'>: {NO_KEY}"
    assert result.stdout.splitlines() == [
        *["imported"] * 3,
        *[refused] * 2,
        LINEAR_KERNEL_SOLUTION,
        "[2.0]",
    ]


STILL_IMPORTING_HERE = "ImportError: NumPy is still being imported on this thread"
NESTED_FIRST_USE = "ImportError: NumPy is still being imported by an earlier call on this thread"

# A signal handler calls the module, every millisecond, on the thread that is
# importing NumPy, while another thread's first use waits for that import.
HANDLER_DURING_NUMPYS_IMPORT = """
import signal, threading, time
import _quorvex

started = threading.Event()
outcomes = set()

def tick(signum, frame):
    if started.is_set():
        try:
            _quorvex.evaluate_kernel_batch(lambda tau: tau, [1.0])
            outcomes.add("evaluated")
        except Exception as error:
            outcomes.add(f"{type(error).__name__}: {error}")

signal.signal(signal.SIGALRM, tick)
solved = []

def work():
    time.sleep(0.01)
    started.set()
    solved.append(_quorvex.solve_volterra(lambda tau: 1.0 + tau, 1.0, 5)[1].tolist())

other = threading.Thread(target=work)
other.start()
signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
try:
    import numpy
finally:
    other.join()
    signal.setitimer(signal.ITIMER_REAL, 0)
print(solved)
print(sorted(outcomes))
"""

# Runs of the script above. Before a call left NumPy's unfinished import
# alone, 30 runs of 30 failed here (26 crashed in NumPy, the rest saw a half
# imported NumPy); the first report of it saw crashes in 1 to 6 runs of 10 under load.
HANDLER_RUNS = 5


def test_a_call_on_the_thread_importing_numpy_touches_nothing_of_numpy():
    # NumPy's import, not finished on the calling thread, is neither imported
    # again nor used: the call raises ImportError at once. Importing NumPy
    # again from inside its own import there ran NumPy's C API while its core
    # module was still initialising: a crash in NumPy. The other thread's
    # first use waits for the import and then succeeds.
    seen = set()
    for run in range(HANDLER_RUNS):
        try:
            result = run_script(HANDLER_DURING_NUMPYS_IMPORT, timeout=60)
        except subprocess.TimeoutExpired:
            pytest.fail(f"run {run} hung")
        assert result.returncode == 0, f"run {run}: {result.returncode} {result.stderr}"
        solved, outcomes = result.stdout.splitlines()
        assert solved == f"[{LINEAR_KERNEL_SOLUTION}]"
        assert set(eval(outcomes)) <= {"evaluated", STILL_IMPORTING_HERE, NESTED_FIRST_USE}, outcomes
        seen |= set(eval(outcomes))
    # The handler did run during the import: the case the test is for.
    assert STILL_IMPORTING_HERE in seen, seen


@pytest.mark.parametrize(
    "prepare",
    ["", 'del sys.modules["_frozen_importlib"]'],
    ids=["frozen-importlib-in-sys-modules", "frozen-importlib-removed-from-sys-modules"],
)
@pytest.mark.parametrize(
    "looked_for",
    ['name == "numpy"', 'name.startswith("numpy.")'],
    ids=["numpy-not-yet-in-sys-modules", "numpy-initialising"],
)
def test_an_import_hook_calling_during_the_programs_numpy_import_leaves_it_alone(looked_for, prepare):
    # The program imports NumPy itself; a hook run by that import calls the
    # module, on the same thread, when NumPy is being looked for (this thread
    # is in the import system's import of NumPy, NumPy is not in sys.modules
    # yet) or while it initialises. The call raises ImportError and imports
    # nothing: NumPy is imported once, by the program's import, with no reload
    # warning. Nothing of this is read from sys.modules but NumPy's own
    # entries: a program that removed the import system's module from it
    # changes nothing.
    result = run_script(
        f"""
        import sys, warnings
        import _quorvex
        warnings.simplefilter("error")
        {prepare}

        class CallingHook:
            done = False

            def find_spec(self, name, path=None, target=None):
                if {looked_for} and not self.done:
                    self.done = True
                    try:
                        _quorvex.evaluate_kernel_batch(lambda tau: tau, [1.0])
                    except ImportError as error:
                        print("ImportError:", error)
                return None

        sys.meta_path.insert(0, CallingHook())
        import numpy
        print(sys.modules["numpy"] is numpy)
        print(_quorvex.evaluate_kernel_batch(lambda tau: tau, [1.0]).tolist())
        """,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    assert result.stdout.splitlines() == [STILL_IMPORTING_HERE, "True", "[1.0]"]


def test_a_first_use_that_would_deadlock_with_another_threads_numpy_import_uses_no_half_made_numpy():
    # The main thread, importing a module of its own, starts a thread that
    # imports NumPy; in the middle of NumPy's import (outside the import
    # system's own lock) that thread imports the main thread's module and so
    # waits for it. The main thread's first use then cannot wait for NumPy:
    # the interpreter detects the deadlock and hands back NumPy half made,
    # which the call refuses instead of using. Both imports then finish.
    result = run_script(
        """
        import _imp, importlib.abc, importlib.util, sys, threading, time
        import _quorvex

        in_numpys_import = threading.Event()
        outcomes = []

        class Gate(importlib.abc.Loader):
            def create_module(self, spec):
                return None

            def exec_module(self, module):
                other.start()
                in_numpys_import.wait()
                time.sleep(0.3)  # the other thread now waits for this import
                try:
                    outcomes.append(_quorvex.evaluate_kernel_batch(lambda tau: tau, [1.0]).tolist())
                except ImportError as error:
                    outcomes.append(f"ImportError: {error}")

        class GateFinder(importlib.abc.MetaPathFinder):
            def find_spec(self, name, path=None, target=None):
                return importlib.util.spec_from_loader(name, Gate()) if name == "gate" else None

        def wait_for_gate(frame, event, arg):
            in_numpy = frame.f_code.co_filename.endswith("numpy/__init__.py")
            if event == "call" and in_numpy and not _imp.lock_held():
                sys.setprofile(None)
                in_numpys_import.set()
                import gate

        def import_numpy():
            sys.setprofile(wait_for_gate)
            import numpy

        sys.meta_path.insert(0, GateFinder())
        other = threading.Thread(target=import_numpy)
        import gate
        other.join()
        print(outcomes[0])
        print(_quorvex.evaluate_kernel_batch(lambda tau: tau, [2.0]).tolist())
        """,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "ImportError: NumPy is still being imported by another thread, which waits for this one",
        "[2.0]",
    ]


IN_A_SUB_INTERPRETER = (
    "ImportError: this module can use NumPy only in the main interpreter, not in a sub-interpreter"
)


def test_calls_that_need_numpy_in_a_legacy_sub_interpreter_are_refused_and_the_main_one_goes_on():
    # The binding library keeps one NumPy table for the whole process. Made in
    # a sub-interpreter, it would outlive that interpreter's NumPy, and every
    # later array of the main interpreter's would be made with a destroyed
    # NumPy (showing one failed); made in the main interpreter, it gave a
    # sub-interpreter arrays it could not use. So a call outside the main
    # interpreter is refused, before NumPy's first use and after it alike,
    # and touches nothing of NumPy.
    in_sub_interpreter = textwrap.dedent(
        """
        import sys
        import _quorvex
        for call in (
            lambda: _quorvex.evaluate_kernel_batch(lambda tau: tau, [3.0]).tolist(),
            lambda: _quorvex.solve_volterra(lambda tau: 1.0 + tau, 1.0, 5)[1].tolist(),
        ):
            try:
                print(call())
            except ImportError as error:
                print("ImportError:", error)
        print("numpy" in sys.modules)
        """
    )
    result = run_script(
        f"""
        import sys
        import _xxsubinterpreters as interpreters
        import _quorvex

        def in_a_legacy_sub_interpreter():
            interpreter = interpreters.create(isolated=False)
            try:
                interpreters.run_string(interpreter, {in_sub_interpreter!r})
            finally:
                interpreters.destroy(interpreter)

        in_a_legacy_sub_interpreter()
        print("numpy" in sys.modules)
        t, x = _quorvex.solve_volterra(lambda tau: 1.0 + tau, 1.0, 5)
        print(repr(x))
        in_a_legacy_sub_interpreter()
        print(repr(_quorvex.evaluate_kernel_batch(lambda tau: tau, [2.0])))
        """,
        timeout=60,
        env=without_leak_checks(),
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        *[IN_A_SUB_INTERPRETER] * 2,
        "False",
        "False",
        "array([1.        , 0.84375   , 0.68066406, 0.35848999, 0.06959629])",
        *[IN_A_SUB_INTERPRETER] * 2,
        "False",
        "array([2.])",
    ]


def test_a_sub_interpreters_call_after_the_main_ones_first_use_leaves_the_main_numpy_working():
    # Served with the main interpreter's NumPy, the sub-interpreter's solve
    # returned arrays that NumPy there could not show or add to, and showing
    # an array in the main interpreter afterwards crashed it (SIGSEGV).
    in_sub_interpreter = textwrap.dedent(
        """
        import _quorvex
        try:
            print(str(_quorvex.solve_volterra(lambda t: t * 0.5, 1.0, 3)[1]))
        except ImportError as error:
            print("ImportError:", error)
        """
    )
    result = run_script(
        f"""
        import numpy as np, _quorvex, _testcapi
        str(np.arange(3.0))
        _quorvex.solve_volterra(lambda t: t * 0.0, 1.0, 3)
        print(_testcapi.run_in_subinterp({in_sub_interpreter!r}))
        print(str(np.arange(3.0)))
        print(_quorvex.solve_volterra(lambda tau: 1.0 + tau, 1.0, 5)[1].tolist())
        """,
        timeout=60,
        env=without_leak_checks(),
    )
    assert result.returncode == 0, (result.returncode, result.stderr)
    assert result.stdout.splitlines() == [IN_A_SUB_INTERPRETER, "0", "[0. 1. 2.]", LINEAR_KERNEL_SOLUTION]


# Ways a program loads NumPy: what it does first, then the statement that runs
# NumPy's code; an import hook calls the module at every module looked up in
# between. Each way has the refusal its calls get.
NUMPY_LOADS = {
    "import-statement": ("", "import numpy", STILL_IMPORTING_HERE),
    "lazy-loader": (
        """
        spec = importlib.util.find_spec("numpy")
        spec.loader = importlib.util.LazyLoader(spec.loader)
        numpy = importlib.util.module_from_spec(spec)
        sys.modules["numpy"] = numpy
        spec.loader.exec_module(numpy)
        """,
        "numpy.ndarray",  # the first attribute read runs NumPy's code
        STILL_IMPORTING_HERE,
    ),
    "exec-module-by-hand": (
        """
        spec = importlib.util.find_spec("numpy")
        numpy = importlib.util.module_from_spec(spec)
        sys.modules["numpy"] = numpy
        """,
        "spec.loader.exec_module(numpy)",
        STILL_IMPORTING_HERE,
    ),
    # The program registers NumPy lazily and never reads it: the module's own
    # first use is what loads it.
    "lazy-loader-loaded-by-the-module": (
        """
        spec = importlib.util.find_spec("numpy")
        spec.loader = importlib.util.LazyLoader(spec.loader)
        numpy = importlib.util.module_from_spec(spec)
        sys.modules["numpy"] = numpy
        spec.loader.exec_module(numpy)
        """,
        "_quorvex.evaluate_kernel_batch(lambda tau: tau, [1.0])",
        NESTED_FIRST_USE,
    ),
}


def load_numpy_calling(template, way):
    """Runs `template` (calls the module at each point of a load) for the way
    `way` of NUMPY_LOADS in a child: its printed lines, once it ended cleanly,
    and the refusal that way's calls get."""
    prepare, load, refusal = NUMPY_LOADS[way]
    result = run_script(template.format(prepare=textwrap.dedent(prepare), load=load), timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    return result.stdout.splitlines(), refusal


CALLS_AT_EVERY_LOOKUP = """
import importlib.util, json, sys, warnings
import _quorvex
warnings.simplefilter("error")

def outcome(call):
    try:
        call()
    except Exception as error:
        return f"{{type(error).__name__}}: {{error}}"
    return "reached NumPy"

outcomes = {{}}

class CallingHook:
    calling = False

    def find_spec(self, name, path=None, target=None):
        if self.calling:
            outcomes.setdefault(name, set()).update((
                outcome(lambda: _quorvex.evaluate_kernel_batch(lambda tau: tau, [1.0])),
                outcome(lambda: _quorvex.solve_volterra(lambda tau: 1.0 + tau, 1.0, 5)),
            ))
        return None

hook = CallingHook()
sys.meta_path.insert(0, hook)
{prepare}
before = set(sys.modules)
hook.calling = True
{load}
hook.calling = False
# What the load imported through the import system, which gives each a spec
# (typing puts two classes of its own in sys.modules, and NumPy 1's Cython
# modules two modules of their runtime, made without it).
loaded = {{name for name in set(sys.modules) - before if getattr(sys.modules[name], "__spec__", None)}}
print(json.dumps({{name: sorted(seen) for name, seen in outcomes.items()}}))
print(json.dumps(sorted(loaded)))
import numpy as imported
print(imported is sys.modules["numpy"], imported.arange(4.0).sum())
print(_quorvex.solve_volterra(lambda tau: 1.0 + tau, 1.0, 5)[1].tolist())
"""


@pytest.mark.parametrize("way", NUMPY_LOADS)
def test_a_call_at_any_module_numpys_load_looks_up_is_refused_however_numpy_is_loaded(way):
    # A lazy loader or exec_module called by hand runs NumPy's code without
    # the import lock on NumPy; a call that reached NumPy there (at its core
    # module, say) left NumPy unusable for the rest of the process. Every
    # module the load looks up is a point where the hook calls the module:
    # each call is refused, and the load then completes as if none was made.
    (outcomes, loaded, numpy_works, solution), refusal = load_numpy_calling(CALLS_AT_EVERY_LOOKUP, way)
    outcomes, loaded = json.loads(outcomes), set(json.loads(loaded))
    # Every module the load brought in was looked up with a call made there,
    # NumPy's compiled core among them.
    assert loaded <= set(outcomes), sorted(loaded - set(outcomes))
    assert {"numpy._core._multiarray_umath", "numpy.core._multiarray_umath"} & loaded
    not_refused = {name: seen for name, seen in outcomes.items() if seen != [refusal]}
    assert not not_refused, not_refused
    assert numpy_works == "True 6.0"
    assert solution == LINEAR_KERNEL_SOLUTION


# An interrupt lands in the import system just after the import lock on NumPy
# was taken, before the `with` that would give it back had started: the lock
# stays taken by this thread for as long as the traceback is kept (a REPL
# keeps it in sys.last_exc). The trace function raises it at that very point.
INTERRUPTED_WHILE_TAKING_NUMPYS_LOCK = """
import sys, threading
import _frozen_importlib
import _quorvex

def on_call(frame, event, arg):
    in_import_system = frame.f_globals.get("__name__") in ("_frozen_importlib", "importlib._bootstrap")
    return in_lock if in_import_system and frame.f_code.co_name == "acquire" else None

def in_lock(frame, event, arg):
    if event == "return" and getattr(frame.f_locals.get("self"), "name", None) == "numpy":
        sys.settrace(None)
        raise KeyboardInterrupt
    return in_lock

sys.settrace(on_call)
try:
    import numpy
except KeyboardInterrupt as interrupt:
    sys.last_exc = interrupt
sys.settrace(None)
lock = _frozen_importlib._module_locks["numpy"]()
print("numpy" in sys.modules, lock.owner == threading.get_ident())
{then}
print(_quorvex.evaluate_kernel_batch(lambda tau: tau, [1.0]).tolist())
print(_quorvex.solve_volterra(lambda tau: 1.0 + tau, 1.0, 5)[1].tolist())
print(sys.modules["numpy"].arange(4.0).sum(), lock.owner == threading.get_ident())
"""


@pytest.mark.parametrize(
    "then",
    ["", "import numpy"],
    ids=["first-use-by-the-module", "after-the-programs-own-import"],
)
def test_an_import_lock_left_taken_by_an_interrupt_refuses_nothing(then):
    # The lock names this thread long after the interrupted import ended;
    # NumPy imports fine there, and once complete it is never refused.
    result = run_script(INTERRUPTED_WHILE_TAKING_NUMPYS_LOCK.format(then=then), timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "False True",  # NumPy not imported, its lock still this thread's
        "[1.0]",
        LINEAR_KERNEL_SOLUTION,
        "6.0 True",
    ]


def test_a_call_while_a_complete_numpy_imports_a_submodule_on_first_use_is_not_refused():
    # A submodule that `import numpy` leaves for later (numpy.testing, under
    # NumPy 1 and 2) is part of NumPy being imported on this thread; NumPy is
    # complete by then, and the call, the module's first use of NumPy, goes on.
    result = run_script(
        """
        import sys
        import _quorvex
        import numpy

        class CallingHook:
            def find_spec(self, name, path=None, target=None):
                if name == "numpy.testing":
                    print(_quorvex.evaluate_kernel_batch(lambda tau: tau, [1.0]).tolist())
                return None

        print("numpy.testing" in sys.modules)
        sys.meta_path.insert(0, CallingHook())
        import numpy.testing
        print(_quorvex.solve_volterra(lambda tau: 1.0 + tau, 1.0, 5)[1].tolist())
        """,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["False", "[1.0]", LINEAR_KERNEL_SOLUTION]


# First uses that reach the module from NumPy's own functions, or from code
# that only has NumPy's names, once NumPy is complete: none is NumPy being
# imported, and none is refused. Each runs in a process of its own; `first`
# is the call, and a module named numpy_ext lies on the path.
NEVER_REFUSED = {
    # A formula evaluated with NumPy's names, a usual idiom: the evaluated
    # code runs with NumPy's __name__ in a dictionary of its own.
    "eval-in-numpys-names": 'eval("first()", {**vars(np), "first": first})',
    "exec-in-a-copy-of-numpys-names": 'exec("first()", {**vars(np), "first": first})',
    # Code run in NumPy's namespace itself: NumPy's globals, but not the code
    # of NumPy's file.
    "eval-in-numpys-namespace": 'eval("first()", vars(np), {"first": first})',
    "exec-in-numpys-namespace": 'exec("first()", np.__dict__, {"first": first})',
    "interactive-console-in-numpys-namespace": (
        'vars(np)["first"] = first; __import__("code").InteractiveConsole(vars(np)).push("_ = first()")'
    ),
    "np.vectorize": "np.vectorize(first, otypes=[float])(np.zeros(1))",
    "np.frompyfunc": "np.frompyfunc(first, 1, 1)(np.zeros(1))",
    "np.apply_along_axis": "np.apply_along_axis(first, 0, np.zeros(1))",
    "a-module-named-numpy_ext-on-import": "import numpy_ext",
}

FIRST_USE_FROM = """
import sys
sys.path.insert(0, {path!r})
import numpy as np
import _quorvex
solutions = []

def first(*_):
    solutions.append(_quorvex.solve_volterra(lambda tau: 1.0 + tau, 1.0, 5)[1].tolist())
    return 0.0

{call}
print(solutions)
"""


@pytest.mark.parametrize("call", NEVER_REFUSED)
def test_a_first_use_from_numpys_functions_or_names_is_never_refused(tmp_path, call):
    # eval with NumPy's names was refused: its code ran as a module whose
    # __name__ was "numpy", which was taken for NumPy's own package code; and
    # so was code run with NumPy's namespace itself as its globals.
    (tmp_path / "numpy_ext.py").write_text("from __main__ import first\nfirst()\n")
    script = FIRST_USE_FROM.format(path=str(tmp_path), call=NEVER_REFUSED[call])
    result = run_script(script, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [f"[{LINEAR_KERNEL_SOLUTION}]"]


# A module of the program's named `numpy.mytools`, run while NumPy is not
# imported at all: from its file, by a loader, or as code executed in a module
# object of that name.
NUMPY_NAMED_MODULES = {
    "loaded-from-its-file": """
        spec = importlib.util.spec_from_file_location("numpy.mytools", {path!r})
        module = importlib.util.module_from_spec(spec)
        sys.modules["numpy.mytools"] = module
        spec.loader.exec_module(module)
        """,
    "executed-in-a-module-object": """
        module = types.ModuleType("numpy.mytools")
        sys.modules["numpy.mytools"] = module
        exec(open({path!r}).read(), vars(module))
        """,
}


@pytest.mark.parametrize("way", NUMPY_NAMED_MODULES)
def test_a_first_use_from_a_numpy_named_module_while_numpy_is_not_imported_is_not_refused(tmp_path, way):
    # NumPy's own modules run only once NumPy is in sys.modules (the import
    # system imports a package before its modules): this one is the
    # program's, and its first use imports NumPy as usual.
    mytools = tmp_path / "mytools.py"
    mytools.write_text(
        "import _quorvex\nprint(_quorvex.solve_volterra(lambda tau: 1.0 + tau, 1.0, 5)[1].tolist())\n"
    )
    load = textwrap.dedent(NUMPY_NAMED_MODULES[way]).format(path=str(mytools))
    script = f"import importlib.util, sys, types\n{load}\nprint('numpy' in sys.modules)"
    result = run_script(script, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [LINEAR_KERNEL_SOLUTION, "True"]


# The audit events of a load (opening and reading NumPy's files, compiling or
# unmarshalling its code, executing it), each with a call made there. A load
# by hand or through a lazy loader raises the first of them before NumPy's
# code has started.
CALLS_AT_EVERY_AUDIT_EVENT = """
import importlib.util, sys, warnings
import _quorvex
warnings.simplefilter("error")

outcomes = {{}}
calling = False

def hook(event, args):
    global calling
    if not calling or event not in ("open", "compile", "marshal.loads", "exec"):
        return
    calling = False  # the calls' own events are not followed
    try:
        _quorvex.evaluate_kernel_batch(lambda tau: tau, [1.0])
        outcome = "reached NumPy"
    except Exception as error:
        outcome = f"{{type(error).__name__}}: {{error}}"
    finally:
        calling = True
    outcomes.setdefault(event, set()).add(outcome)

sys.addaudithook(hook)
{prepare}
calling = True
{load}
calling = False
print(sorted(outcomes))
print(sorted(set().union(*outcomes.values())))
import numpy as imported
print(imported is sys.modules["numpy"], imported.arange(4.0).sum())
print(_quorvex.solve_volterra(lambda tau: 1.0 + tau, 1.0, 5)[1].tolist())
"""


@pytest.mark.parametrize("way", NUMPY_LOADS)
def test_a_call_at_any_audit_event_of_numpys_load_is_refused_however_numpy_is_loaded(way):
    # Between a loader's exec_module and the first line of NumPy's code (its
    # files opened and read, its code unmarshalled), a call found no NumPy
    # code on the stack, went on, and read NumPy's version from the empty
    # module: AttributeError instead of the refusal.
    (events, seen, numpy_works, solution), refusal = load_numpy_calling(CALLS_AT_EVERY_AUDIT_EVENT, way)
    assert {"open", "exec"} <= set(eval(events)), events
    assert eval(seen) == [refusal]
    assert numpy_works == "True 6.0"
    assert solution == LINEAR_KERNEL_SOLUTION


def test_a_failing_first_use_deep_in_the_stack_makes_no_frame_objects():
    # Each call reads the whole stack until one succeeds: through the public
    # API, that made a frame object for every frame (1.8 MB at a depth of
    # 10,000, and milliseconds). What is read now is the interpreter's own
    # frame records.
    result = run_script(
        """
        import sys, tracemalloc
        import _quorvex
        sys.setrecursionlimit(20_000)
        sys.modules["numpy"] = None  # every first use fails

        def at_depth(depth, then):
            return then() if depth == 0 else at_depth(depth - 1, then)

        def memory_taken():
            tracemalloc.start()
            try:
                _quorvex.evaluate_kernel_batch(lambda tau: tau, [1.0])
            except ImportError as error:
                print(error)
            taken = tracemalloc.get_traced_memory()[0]
            tracemalloc.stop()
            return taken

        print(at_depth(10, memory_taken) < 4096, at_depth(10_000, memory_taken) < 4096)
        """,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    halted = "import of numpy halted; None in sys.modules"
    assert result.stdout.splitlines() == [halted, halted, "True True"]
