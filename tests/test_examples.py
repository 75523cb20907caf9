"""The examples run, and parallel solves give the bits of sequential ones."""

import os
import pathlib
import subprocess
import sys

import pytest
import reference

EXAMPLES = pathlib.Path(__file__).resolve().parents[1] / "examples"
sys.path.insert(0, str(EXAMPLES))
import parameter_sweep  # noqa: E402

GRID = parameter_sweep.parameter_grid((0.5, 2.0), (0.1, 1.0))


@pytest.fixture(scope="module")
def sequential():
    return [function(*args) for function, args in (parameter_sweep.solve_task(a, b) for a, b in GRID)]


def assert_same_results(results, expected):
    assert len(results) == len(expected)
    for (t, x), (t_ref, x_ref) in zip(results, expected, strict=False):
        assert reference.bit_patterns(t) == reference.bit_patterns(t_ref)
        assert reference.bit_patterns(x) == reference.bit_patterns(x_ref)


def test_process_pool_sweep(sequential):
    assert_same_results(parameter_sweep.sweep_with_processes(GRID, workers=2), sequential)


def test_dask_sweep_on_a_local_cluster(sequential):
    import distributed

    with (
        distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None
        ) as cluster,
        distributed.Client(cluster) as client,
    ):
        results = parameter_sweep.sweep_with_dask(GRID, client)
    assert_same_results(results, sequential)


@pytest.mark.parametrize("script", ["memory_kernel.py", "parameter_sweep.py"])
def test_example_scripts_run(script):
    result = subprocess.run(
        [sys.executable, str(EXAMPLES / script)],
        capture_output=True,
        text=True,
        timeout=300,
        env={**os.environ, "PYTHONWARNINGS": "error"},
    )
    assert result.returncode == 0, result.stderr
    assert "error" in result.stdout
