"""Many solves in parallel: a sweep over the parameters of an exponential
memory kernel, K(tau) = a*exp(-b*tau), first on a local process pool, then on
a Dask cluster (a LocalCluster here; the same code serves a cluster of many
machines, given its scheduler's address).

The module's functions pickle by reference, so `solve_volterra` itself is
what each task runs; the kernel only has to be picklable too (a module-level
function with functools.partial, as here).

    python examples/parameter_sweep.py            # process pool
    python examples/parameter_sweep.py --dask     # Dask LocalCluster

Dask is the `dask` extra: pip install 'quorvex[dask]' (or, in a checkout,
pip install '.[dask]').
"""

import argparse
import functools
import itertools
from concurrent.futures import ProcessPoolExecutor

import _quorvex
import numpy as np

T_MAX = 10.0
N_POINTS = 2001
X0 = 1.0  # exact_solution below is for x0 = 1
# K(0) = a is not zero: the rectangle rule, first order like the default rule
# here, has the smaller error (docs/accuracy.md, how much the rectangle rule gains).
METHOD = "rectangle"


def exponential_kernel(tau, a, b):
    return a * np.exp(-b * tau)


def exact_solution(t, a, b):
    return (b + a * np.exp(-(a + b) * t)) / (a + b)


def parameter_grid(a_values=(0.5, 1.0, 2.0), b_values=(0.1, 0.5, 1.0)):
    return list(itertools.product(a_values, b_values))


def solve_task(a, b):
    """The task of one grid point: (solve_volterra, its arguments)."""
    kernel = functools.partial(exponential_kernel, a=a, b=b)
    return _quorvex.solve_volterra, (kernel, T_MAX, N_POINTS, X0, METHOD)


def summarise(grid, results):
    rows = []
    for (a, b), (t, x) in zip(grid, results, strict=False):
        error = float(np.max(np.abs(x - exact_solution(t, a, b))))
        rows.append((a, b, float(x[-1]), error))
    return rows


def sweep_with_processes(grid, workers=2):
    with ProcessPoolExecutor(max_workers=workers) as pool:
        futures = [pool.submit(function, *args) for function, args in (solve_task(a, b) for a, b in grid)]
        return [future.result() for future in futures]


def sweep_with_dask(grid, client):
    # Workers import this file's kernel by name, as they would on other machines.
    client.upload_file(__file__)
    futures = [
        client.submit(function, *args, pure=False) for function, args in (solve_task(a, b) for a, b in grid)
    ]
    return client.gather(futures)


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--dask", action="store_true", help="run the sweep on a Dask LocalCluster")
    parser.add_argument("--workers", type=int, default=2)
    args = parser.parse_args()
    grid = parameter_grid()
    if args.dask:
        try:
            from distributed import Client, LocalCluster
        except ImportError as error:
            raise SystemExit(
                f"--dask needs Dask's distributed ({error}): pip install 'quorvex[dask]', "
                "or pip install '.[dask]' in a checkout"
            ) from error

        with (
            LocalCluster(n_workers=args.workers, threads_per_worker=1, dashboard_address=None) as cluster,
            Client(cluster) as client,
        ):
            results = sweep_with_dask(grid, client)
    else:
        results = sweep_with_processes(grid, args.workers)
    print(f"{'a':>5} {'b':>5} {'x(t_max)':>12} {'max |error|':>12}")
    for a, b, last, error in summarise(grid, results):
        print(f"{a:5.2f} {b:5.2f} {last:12.6f} {error:12.3e}")


if __name__ == "__main__":
    main()
