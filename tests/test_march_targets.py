"""The native march on every instruction set this machine has, forced one at a
time through the probe library, against the reference to the bit."""

import ctypes
import functools
import platform
import shutil
import subprocess

import march_cases
import numpy as np
import pytest
import reference
from conftest import (
    TARGETS,
    assert_multiplies_without_fusing,
    assert_same_bits,
    native_march,
    probe_path,
)


def pytest_generate_tests(metafunc):
    # Only the targets this build has and this machine can run.
    if "target" in metafunc.fixturenames:
        names = list(TARGETS)
        if probe_path().exists():
            available = ctypes.CDLL(str(probe_path().resolve())).quorvex_probe_available
            names = [name for name in TARGETS if available(TARGETS[name])]
        metafunc.parametrize("target", [TARGETS[name] for name in names], ids=names)


def march_case(probe, target, case):
    return native_march(probe, target, case.kernel, case.dt, case.x0, case.trapezoidal)


@pytest.mark.parametrize("n", [3, 10, 40], ids=lambda n: f"n={n}")
@pytest.mark.parametrize("trapezoidal", [True, False], ids=["trapezoidal", "rectangle"])
def test_column_oracle_agrees_with_the_row_oracle(special_values, n, trapezoidal):
    rng = np.random.default_rng(n)
    for kernel in (rng.normal(size=n), special_values(rng, n)):
        rows = reference.march([float(v) for v in kernel], 0.3, 1.5, n, trapezoidal)
        assert_same_bits(reference.march_by_columns(kernel, 0.3, 1.5, n, trapezoidal), rows)


@pytest.mark.parametrize("trapezoidal", [True, False], ids=["trapezoidal", "rectangle"])
def test_every_small_size(probe, target, trapezoidal):
    for case in march_cases.small_sizes(trapezoidal):
        n = len(case.kernel)
        expected = reference.march([float(v) for v in case.kernel], case.dt, case.x0, n, trapezoidal)
        assert_same_bits(march_case(probe, target, case), expected)


@pytest.mark.parametrize("n", march_cases.BOUNDARY_N + march_cases.LARGE_N, ids=lambda n: f"n={n}")
@pytest.mark.parametrize("trapezoidal", [True, False], ids=["trapezoidal", "rectangle"])
def test_block_and_tile_boundaries(probe, target, n, trapezoidal):
    case = march_cases.block_and_tile_boundary(n, trapezoidal)
    expected = case.expected()
    assert np.isfinite(expected).all()
    assert_same_bits(march_case(probe, target, case), expected)


@pytest.mark.parametrize("seed", march_cases.SPECIAL_SEEDS)
@pytest.mark.parametrize("trapezoidal", [True, False], ids=["trapezoidal", "rectangle"])
def test_special_values(probe, target, seed, trapezoidal):
    case = march_cases.special_values(seed, trapezoidal)
    assert_same_bits(march_case(probe, target, case), case.expected())


@pytest.mark.parametrize("dt", march_cases.SIGNED_ZERO_DT, ids=repr)
@pytest.mark.parametrize("x0", march_cases.SIGNED_ZERO_X0, ids=repr)
def test_signed_zeros(probe, target, dt, x0):
    for trapezoidal in (True, False):
        case = march_cases.signed_zeros(dt, x0, trapezoidal)
        expected = case.expected()
        actual = march_case(probe, target, case)
        assert_same_bits(actual, expected)
        # The zeros' signs too, which the NaN-folding comparison keeps.
        assert np.signbit(actual).tolist() == np.signbit(expected).tolist()


# The vector multiply each processor family's build must contain.
VECTOR_MULTIPLY = {"x86_64": "v?mulpd", "AMD64": "v?mulpd", "aarch64": "fmul", "arm64": "fmul"}


def test_no_fused_multiply_add_anywhere_in_the_built_code(probe):
    import _quorvex

    if shutil.which("objdump") is None:
        pytest.skip("objdump is not installed")
    multiply = VECTOR_MULTIPLY.get(platform.machine())
    if multiply is None:
        pytest.skip(f"no fused multiply-add mnemonics known for {platform.machine()}")
    for path in (_quorvex.__file__, str(probe_path())):
        listing = subprocess.run(["objdump", "-d", path], capture_output=True, text=True, check=True).stdout
        assert_multiplies_without_fusing(listing, multiply, path)


def test_the_machine_uses_its_widest_target(probe):
    best = probe.quorvex_probe_best()
    wider = [code for code in TARGETS.values() if code > best]
    assert not any(probe.quorvex_probe_available(code) for code in wider)


def march_polled(probe, target, kernel, dt, trapezoidal, stop_at):
    """The march with a poll that says stop at its call `stop_at` (never when 0):
    (1 when it completed or 0 when stopped, the number of polls, x)."""
    pointer = ctypes.POINTER(ctypes.c_double)
    x = np.zeros(len(kernel))
    x[0] = 1.0
    polls = ctypes.c_long()
    status = probe.quorvex_probe_march_polled(
        target,
        kernel.ctypes.data_as(pointer),
        len(kernel),
        dt,
        1.0,
        int(trapezoidal),
        x.ctypes.data_as(pointer),
        stop_at,
        polls,
    )
    return status, polls.value, x


@pytest.mark.parametrize("trapezoidal", [True, False], ids=["trapezoidal", "rectangle"])
def test_a_poll_that_goes_on_leaves_every_bit_and_one_that_stops_ends_the_march(probe, target, trapezoidal):
    n = 6007  # about 18 million terms: several polls, across groups and tiles
    rng = np.random.default_rng(n)
    kernel = np.exp(-np.linspace(0.0, 8.0, n)) * rng.uniform(0.5, 1.5, size=n)
    dt = 10.0 / (n - 1)
    expected = native_march(probe, target, kernel, dt, 1.0, trapezoidal)

    status, polls, x = march_polled(probe, target, kernel, dt, trapezoidal, 0)
    assert status == 1
    assert polls >= 3
    assert_same_bits(x, expected)

    status, stopped_at, x = march_polled(probe, target, kernel, dt, trapezoidal, 3)
    assert (status, stopped_at) == (0, 3)
    # Stopped early: the last nodes were never written.
    assert x[-1] == 0.0 and x[1] == expected[1]


@functools.cache
def case_laid_out_in_chunks(trapezoidal):
    """A size whose kernel values are laid out in several chunks, with a poll
    between them, on every target; and its reference solution."""
    n = 40_000
    rng = np.random.default_rng(n)
    kernel = np.exp(-np.linspace(0.0, 8.0, n)) * rng.uniform(0.5, 1.5, size=n)
    dt = 10.0 / (n - 1)
    return kernel, dt, reference.march_by_columns(kernel, dt, 1.0, n, trapezoidal)


@pytest.mark.parametrize("trapezoidal", [True, False], ids=["trapezoidal", "rectangle"])
def test_the_weights_laid_out_in_chunks_keep_every_bit_and_a_poll_between_them_stops(
    probe, target, trapezoidal
):
    kernel, dt, expected = case_laid_out_in_chunks(trapezoidal)
    status, polls, x = march_polled(probe, target, kernel, dt, trapezoidal, 0)
    assert status == 1 and polls >= 2
    assert_same_bits(x, expected)

    # The first poll comes after the first chunk, before any node is written.
    status, polls, x = march_polled(probe, target, kernel, dt, trapezoidal, 1)
    assert (status, polls) == (0, 1)
    assert x[0] == 1.0 and not x[1:].any()
