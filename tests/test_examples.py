"""The examples run and print true numbers, and parallel solves give the bits of sequential ones."""

import ast
import os
import pathlib
import re
import subprocess
import sys

import _quorvex
import numpy as np
import pytest
from conftest import assert_same_bits

EXAMPLES = pathlib.Path(__file__).resolve().parents[1] / "examples"
sys.path.insert(0, str(EXAMPLES))
import memory_kernel  # noqa: E402
import parameter_sweep  # noqa: E402
import richardson  # noqa: E402

GRID = parameter_sweep.parameter_grid((0.5, 2.0), (0.1, 1.0))


@pytest.fixture(scope="module")
def sequential():
    return [function(*args) for function, args in (parameter_sweep.solve_task(a, b) for a, b in GRID)]


def assert_same_results(results, expected):
    assert len(results) == len(expected)
    for (t, x), (t_ref, x_ref) in zip(results, expected, strict=False):
        assert_same_bits(t, t_ref)
        assert_same_bits(x, x_ref)


def test_process_pool_sweep(sequential):
    assert_same_results(parameter_sweep.sweep_with_processes(GRID, workers=2), sequential)


def test_dask_sweep_on_a_local_cluster(sequential):
    import distributed

    # The scheduler serves HTTP even without a dashboard, on port 8787 unless
    # told otherwise: a cluster of another run on this machine may hold it.
    with (
        distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0"
        ) as cluster,
        distributed.Client(cluster) as client,
    ):
        results = parameter_sweep.sweep_with_dask(GRID, client)
    assert_same_results(results, sequential)


def run_example(script):
    result = subprocess.run(
        [sys.executable, str(EXAMPLES / script)],
        capture_output=True,
        text=True,
        timeout=300,
        env={**os.environ, "PYTHONWARNINGS": "error"},
    )
    assert result.returncode == 0, result.stderr
    return result.stdout


def table_rows(output, columns):
    """The rows of a printed table whose cells parse with the given types."""
    rows = []
    for line in output.splitlines():
        cells = line.split()
        try:
            rows.append(tuple(convert(cell) for convert, cell in zip(columns, cells, strict=False)))
        except ValueError:
            continue
    return [row for row in rows if len(row) == len(columns)]


def test_memory_kernel_prints_each_rules_true_error():
    output = run_example("memory_kernel.py")
    rows = table_rows(output, (int, str, float))
    errors = {(n, method): error for n, method, error in rows}
    sizes = sorted({n for n, _ in errors})
    assert len(sizes) >= 2 and set(errors) == {
        (n, m) for n in sizes for m in ("trapezoidal", "rectangle", "extrapolated")
    }
    for n in sizes:
        for method in ("trapezoidal", "rectangle"):
            t, x = _quorvex.solve_volterra(
                memory_kernel.kernel, memory_kernel.T_MAX, n, memory_kernel.X0, method
            )
            assert errors[(n, method)] == pytest.approx(np.max(np.abs(x - memory_kernel.exact(t))), rel=1e-3)
        # K(0) != 0: the rectangle rule beats the default, extrapolation beats both by far.
        assert errors[(n, "extrapolated")] < errors[(n, "rectangle")] / 1e4 < errors[(n, "trapezoidal")] / 1e4
    assert errors[(1_001, "extrapolated")] < 1e-9


def test_richardson_prints_each_solve_within_its_tolerance():
    output = run_example("richardson.py")
    rows = re.findall(r"^  (K = \S+) +(\S+) +([\d,]+) +(\S+) +(\S+) +[\d.]+ ms$", output, re.MULTILINE)
    assert [name for name, *_ in rows[:: len(richardson.RTOLS)]] == list(richardson.PROBLEMS)
    assert [float(rtol) for _, rtol, *_ in rows] == list(richardson.RTOLS) * len(richardson.PROBLEMS)
    for _, rtol, points, estimate, error in rows:
        assert float(error) <= float(estimate) <= float(rtol)
        assert (int(points.replace(",", "")) - 1) % (richardson.N - 1) == 0
    assert re.search(
        r"^K = 1/sqrt\(tau\): OrderError, observed order 0\.[3-6]\d, assumed 1$", output, re.MULTILINE
    )


def test_parameter_sweep_prints_solutions_within_their_errors():
    output = run_example("parameter_sweep.py")
    rows = table_rows(output, (float, float, float, float))
    assert [(a, b) for a, b, _, _ in rows] == parameter_sweep.parameter_grid()
    for a, b, last, error in rows:
        t, x = _quorvex.solve_volterra(*parameter_sweep.solve_task(a, b)[1])
        assert error == pytest.approx(np.max(np.abs(x - parameter_sweep.exact_solution(t, a, b))), rel=1e-3)
        assert last == pytest.approx(float(x[-1]), abs=5e-7)
        assert abs(last - parameter_sweep.exact_solution(t[-1], a, b)) <= error + 5e-7
        # K(0) = a is not zero: the sweep's rule beats the default one.
        t, x = _quorvex.solve_volterra(*parameter_sweep.solve_task(a, b)[1][:3])
        assert error < np.max(np.abs(x - parameter_sweep.exact_solution(t, a, b)))


def test_the_dask_sweep_without_dask_says_what_to_install():
    # As where Dask is not installed: its import fails.
    code = (
        "import runpy, sys; sys.modules['distributed'] = None; "
        "sys.argv = ['parameter_sweep.py', '--dask']; "
        f"runpy.run_path({str(EXAMPLES / 'parameter_sweep.py')!r}, run_name='__main__')"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert result.returncode == 1
    assert "pip install 'quorvex[dask]'" in result.stderr
    assert "Traceback" not in result.stderr, result.stderr


README = EXAMPLES.parent / "README.md"


@pytest.mark.parametrize(
    "snippet",
    re.findall(r"```python\n(.*?)```", README.read_text(), re.DOTALL),
    ids=lambda snippet: snippet.splitlines()[-1][:40],
)
def test_the_readmes_python_snippets_run_as_pasted_from_the_project_root(snippet):
    # As a reader of the README runs them: in a fresh interpreter, in the
    # checkout's top folder, with what `make demo` installs (NumPy alone).
    imported = set()
    for node in ast.walk(ast.parse(snippet)):
        if isinstance(node, ast.Import):
            imported |= {alias.name.split(".")[0] for alias in node.names}
        elif isinstance(node, ast.ImportFrom):
            imported.add(node.module.split(".")[0])
    examples = {path.stem for path in EXAMPLES.glob("*.py")}
    assert imported <= {"numpy", "quorvex", "_quorvex"} | examples | sys.stdlib_module_names, imported
    result = subprocess.run(
        [sys.executable, "-c", snippet],
        capture_output=True,
        text=True,
        timeout=120,
        cwd=README.parent,
        env={**os.environ, "PYTHONWARNINGS": "error"},
    )
    assert result.returncode == 0, result.stderr
