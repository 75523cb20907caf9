"""Every boundary of n_points ends in the documented error, a MemoryError or a
result, in a process that exits normally; none is killed for lack of memory."""

import os
import subprocess
import sys
import textwrap

import pytest
from conftest import load_probe


def machine_memory():
    total = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGESIZE")
    try:
        with open("/proc/meminfo") as f:
            swap = next(int(line.split()[1]) * 1024 for line in f if line.startswith("SwapTotal:"))
    except (OSError, StopIteration):
        swap = 0
    return total + swap


@pytest.fixture(scope="module")
def peak_bytes_per_node():
    """The solver's own figure: it refuses n above the memory divided by it."""
    return load_probe().quorvex_probe_peak_bytes_per_node()


def expected_outcome(n, peak_bytes_per_node):
    if n < 0 or n > 2**61 - 1:
        return "ValueError: vector too long"
    if n * peak_bytes_per_node > machine_memory():
        return "MemoryError"
    return "result"


COUNTS = [-(2**63), -1, 0, 1, 2, 2**32 - 1, 2**32, 2**32 + 1, 2**60, 2**61 - 1, 2**61, 2**63 - 1]


def test_every_boundary_in_one_normally_exiting_process(peak_bytes_per_node):
    # The first count this machine's memory cannot hold, whatever its size.
    too_many = machine_memory() // peak_bytes_per_node + 1
    assert expected_outcome(too_many, peak_bytes_per_node) == "MemoryError"
    counts = sorted([*COUNTS, too_many])
    small = [n for n in counts if expected_outcome(n, peak_bytes_per_node) != "result" or n <= 2]
    script = textwrap.dedent(
        f"""
        import _quorvex, numpy as np
        calls = []
        def kernel(tau):
            calls.append(len(tau))
            return np.zeros_like(tau)
        for n in {small!r}:
            before = len(calls)
            try:
                t, x = _quorvex.solve_volterra(kernel, 1.0, n)
                outcome = "result"
                assert len(t) == len(x) == n
            except MemoryError:
                outcome = "MemoryError"
            except ValueError as error:
                outcome = "ValueError: " + str(error)
            print(n, outcome, len(calls) - before)
        try:
            _quorvex.solve_volterra(kernel, 1.0, 2**63)
        except TypeError:
            print("2**63 TypeError")
        """
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[-1] == "2**63 TypeError"
    for n, line in zip(small, lines, strict=False):
        count, outcome = line.split(" ", 1)
        outcome, kernel_calls = outcome.rsplit(" ", 1)
        assert int(count) == n
        assert outcome == expected_outcome(n, peak_bytes_per_node), n
        # Only a solve that produces a result ever reaches the kernel.
        assert int(kernel_calls) == (1 if outcome == "result" else 0), n
