"""The native march on every instruction set this machine has, forced one at a
time through the probe library, against the reference to the bit."""

import ctypes
import re
import shutil
import subprocess

import numpy as np
import pytest
import reference
from conftest import load_probe, probe_path, special_kernel_values

TARGETS = {"portable": 0, "x86-64": 1, "avx2": 2, "avx512": 3}


@pytest.fixture(scope="module")
def probe():
    return load_probe()


def pytest_generate_tests(metafunc):
    # Only the targets this build has and this machine can run.
    if "target" in metafunc.fixturenames:
        names = list(TARGETS)
        if probe_path().exists():
            available = ctypes.CDLL(str(probe_path().resolve())).quorvex_probe_available
            names = [name for name in TARGETS if available(TARGETS[name])]
        metafunc.parametrize("target", [TARGETS[name] for name in names], ids=names)


def native_march(probe, target, kernel, dt, x0, trapezoidal):
    kernel = np.ascontiguousarray(kernel, dtype=np.float64)
    x = np.zeros(len(kernel))
    if len(x):
        x[0] = x0
    pointer = ctypes.POINTER(ctypes.c_double)
    status = probe.quorvex_probe_march(
        target,
        kernel.ctypes.data_as(pointer),
        len(kernel),
        dt,
        x0,
        int(trapezoidal),
        x.ctypes.data_as(pointer),
    )
    assert status == 0
    return x


def assert_same_bits(actual, expected):
    assert reference.bit_patterns(actual) == reference.bit_patterns(expected)


@pytest.mark.parametrize("n", [3, 10, 40], ids=lambda n: f"n={n}")
@pytest.mark.parametrize("trapezoidal", [True, False], ids=["trapezoidal", "rectangle"])
def test_column_oracle_agrees_with_the_row_oracle(special_values, n, trapezoidal):
    rng = np.random.default_rng(n)
    for kernel in (rng.normal(size=n), special_values(rng, n)):
        rows = reference.march([float(v) for v in kernel], 0.3, 1.5, n, trapezoidal)
        assert_same_bits(reference.march_by_columns(kernel, 0.3, 1.5, n, trapezoidal), rows)


# Every n up to three 64-row blocks and one past them, then sizes around the
# 512-row groups and 512-column tiles, and a few larger ones.
SMALL_N = list(range(3 * 64 + 2))
BOUNDARY_N = [511, 512, 513, 1023, 1025, 4095, 4096, 4097, 4160, 4161]
LARGE_N = [6007, 9000]


@pytest.mark.parametrize("trapezoidal", [True, False], ids=["trapezoidal", "rectangle"])
def test_every_small_size(probe, target, trapezoidal):
    rng = np.random.default_rng(1)
    for n in SMALL_N:
        kernel = rng.normal(size=n) * 2.0
        x0 = float(rng.normal())
        dt = float(rng.uniform(0.01, 0.3))
        expected = reference.march([float(v) for v in kernel], dt, x0, n, trapezoidal)
        assert_same_bits(native_march(probe, target, kernel, dt, x0, trapezoidal), expected)


@pytest.mark.parametrize("n", BOUNDARY_N + LARGE_N, ids=lambda n: f"n={n}")
@pytest.mark.parametrize("trapezoidal", [True, False], ids=["trapezoidal", "rectangle"])
def test_block_and_tile_boundaries(probe, target, n, trapezoidal):
    rng = np.random.default_rng(n)
    # A decaying kernel keeps the solution finite over thousands of steps.
    kernel = np.exp(-np.linspace(0.0, 8.0, n)) * rng.uniform(0.5, 1.5, size=n)
    dt = 10.0 / max(n - 1, 1)
    expected = reference.march_by_columns(kernel, dt, 1.0, n, trapezoidal)
    assert np.isfinite(expected).all()
    assert_same_bits(native_march(probe, target, kernel, dt, 1.0, trapezoidal), expected)


@pytest.mark.parametrize("seed", range(8))
@pytest.mark.parametrize("trapezoidal", [True, False], ids=["trapezoidal", "rectangle"])
def test_special_values(probe, target, seed, trapezoidal):
    rng = np.random.default_rng(100 + seed)
    n = int(rng.choice([7, 65, 130, 200, 700]))
    kernel = special_kernel_values(rng, n)
    dt = float(rng.choice([0.25, 0.0, -0.5, 1e-300, 5e-324, 1e300]))
    x0 = float(rng.choice([1.0, -0.0, 0.0, 3e-310, -2.0]))
    expected = reference.march_by_columns(kernel, dt, x0, n, trapezoidal)
    assert_same_bits(native_march(probe, target, kernel, dt, x0, trapezoidal), expected)


@pytest.mark.parametrize("dt", [0.0, -0.0, -0.125], ids=repr)
@pytest.mark.parametrize("x0", [0.0, -0.0], ids=repr)
def test_signed_zeros(probe, target, dt, x0):
    n = 150
    kernel = np.where(np.arange(n) % 3 == 0, -0.0, 0.5)
    for trapezoidal in (True, False):
        expected = reference.march_by_columns(kernel, dt, x0, n, trapezoidal)
        assert_same_bits(native_march(probe, target, kernel, dt, x0, trapezoidal), expected)
        # The zeros' signs too, which the NaN-folding comparison keeps.
        assert (
            np.signbit(native_march(probe, target, kernel, dt, x0, trapezoidal)).tolist()
            == np.signbit(expected).tolist()
        )


FUSED = re.compile(r"\bv?f(n)?m(add|sub)(sub|add)?\d*[sp][sd]\b")


def test_no_fused_multiply_add_anywhere_in_the_built_code(probe):
    import _quorvex

    if shutil.which("objdump") is None:
        pytest.skip("objdump is not installed")
    for path in (_quorvex.__file__, str(probe_path())):
        listing = subprocess.run(["objdump", "-d", path], capture_output=True, text=True, check=True).stdout
        assert "vmulpd" in listing or "mulpd" in listing, path
        assert not FUSED.findall(listing), path


def test_the_machine_uses_its_widest_target(probe):
    best = probe.quorvex_probe_best()
    wider = [code for code in TARGETS.values() if code > best]
    assert not any(probe.quorvex_probe_available(code) for code in wider)


@pytest.mark.parametrize("trapezoidal", [True, False], ids=["trapezoidal", "rectangle"])
def test_a_poll_that_goes_on_leaves_every_bit_and_one_that_stops_ends_the_march(probe, target, trapezoidal):
    n = 6007  # about 18 million terms: several polls, across groups and tiles
    rng = np.random.default_rng(n)
    kernel = np.exp(-np.linspace(0.0, 8.0, n)) * rng.uniform(0.5, 1.5, size=n)
    dt = 10.0 / (n - 1)
    expected = native_march(probe, target, kernel, dt, 1.0, trapezoidal)
    pointer = ctypes.POINTER(ctypes.c_double)
    kernel_p = kernel.ctypes.data_as(pointer)

    def polled(stop_at):
        x = np.zeros(n)
        x[0] = 1.0
        polls = ctypes.c_long()
        status = probe.quorvex_probe_march_polled(
            target, kernel_p, n, dt, 1.0, int(trapezoidal), x.ctypes.data_as(pointer), stop_at, polls
        )
        return status, polls.value, x

    status, polls, x = polled(0)
    assert status == 1
    assert polls >= 3
    assert_same_bits(x, expected)

    status, stopped_at, x = polled(3)
    assert (status, stopped_at) == (0, 3)
    # Stopped early: the last nodes were never written.
    assert x[-1] == 0.0 and x[1] == expected[1]
