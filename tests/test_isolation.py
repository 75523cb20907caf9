"""Calls that run side by side: threads, nested solves and sub-interpreters."""

import os
import subprocess
import sys
import textwrap
import threading

import _quorvex
import numpy as np
import reference
from conftest import assert_same_bits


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


def test_isolated_sub_interpreter_refuses_the_module_and_the_main_one_is_unaffected():
    script = textwrap.dedent(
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
        """
    )
    env = dict(os.environ)
    if "ASAN_OPTIONS" in env:
        # The binding library sets up its per-interpreter state before the
        # interpreter refuses the module, and nothing frees it when the
        # sub-interpreter goes: a few hundred bytes once per refused import.
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    result = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=60, env=env
    )
    assert result.returncode == 0, result.stderr
    refusal, solution = result.stdout.splitlines()
    assert refusal == "<class 'ImportError'>: module _quorvex does not support loading in subinterpreters"
    assert solution == str([1.0, 27 / 32, 697 / 1024, 11747 / 32768, 72977 / 1048576])
