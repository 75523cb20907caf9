"""The caller's floating-point state (rounding, flush-to-zero, denormals-are-
zero) never changes a solve's bits, reaches the kernel untouched, and is back
when the solve returns or fails."""

import os
import platform
import subprocess
import sys
import textwrap

import _quorvex
import numpy as np
import pytest
import reference
from conftest import assert_same_bits, load_probe

if platform.machine() not in ("x86_64", "AMD64"):
    pytest.skip("the control-register values below are x86's MXCSR", allow_module_level=True)

DEFAULT = 0x1F80  # every exception masked, round to nearest
FLAGS = 0x3F  # sticky exception flags: raised by any arithmetic, not part of the mode
FTZ, DAZ = 0x8000, 0x0040
ROUNDING = {"down": 0x2000, "up": 0x4000, "toward-zero": 0x6000}

STATES = {
    "flush-to-zero+denormals-are-zero": DEFAULT | FTZ | DAZ,
    "flush-to-zero": DEFAULT | FTZ,
    "denormals-are-zero": DEFAULT | DAZ,
    **{f"round-{name}": DEFAULT | bits for name, bits in ROUNDING.items()},
    "round-toward-zero+flush": DEFAULT | ROUNDING["toward-zero"] | FTZ | DAZ,
}


def mode(probe):
    return probe.quorvex_probe_fp_control() & ~FLAGS


@pytest.fixture(scope="module")
def probe():
    return load_probe()


@pytest.fixture
def caller_state(probe):
    """Sets the thread's state for the test's body and puts the default back."""

    def set_state(bits):
        probe.quorvex_probe_set_fp_control(bits)

    yield set_state
    probe.quorvex_probe_set_fp_control(DEFAULT)


def cases():
    """(kernel values, t_max, n, x0, method): subnormals and roundings that
    any of the states would change."""
    rng = np.random.default_rng(3)
    yield np.full(6, 0.5), 1.0, 6, 3e-308, "trapezoidal"
    yield np.full(6, 0.5), 1.0, 6, 3e-308, "rectangle"
    yield rng.normal(size=300) * 1e-300, 0.7, 300, 2e-10, "trapezoidal"
    yield rng.normal(size=1100), 3.3, 1100, 1.0, "rectangle"
    yield rng.normal(size=700) * 0.1, -0.3, 700, 5e-320, "trapezoidal"


@pytest.mark.parametrize("state", list(STATES.values()), ids=list(STATES))
def test_bits_do_not_depend_on_the_callers_state_and_the_state_comes_back(probe, caller_state, state):
    problems = list(cases())  # made, like the expected bits, in the default state
    expected = [reference.solve(*case) for case in problems]
    seen_by_kernel = []
    results = []
    caller_state(state)
    for case in problems:
        values = case[0]

        def kernel(tau, values=values):
            seen_by_kernel.append(mode(probe))
            return values

        results.append(_quorvex.solve_volterra(kernel, *case[1:]))
        assert mode(probe) == state
    probe.quorvex_probe_set_fp_control(DEFAULT)
    assert seen_by_kernel == [state] * len(expected)
    for (t, x), (t_ref, x_ref) in zip(results, expected, strict=True):
        assert_same_bits(t, t_ref)
        assert_same_bits(x, x_ref)


@pytest.mark.parametrize(
    "kernel, error",
    [
        (lambda tau: 1 / 0, ZeroDivisionError),
        (lambda tau: np.zeros(len(tau) + 1), RuntimeError),
        (lambda tau: np.zeros((len(tau), 1)), ValueError),
    ],
    ids=["kernel-raises", "wrong-size", "wrong-shape"],
)
def test_the_callers_state_is_back_after_an_error(probe, caller_state, kernel, error):
    state = DEFAULT | FTZ | ROUNDING["up"]
    caller_state(state)
    with pytest.raises(error):
        _quorvex.solve_volterra(kernel, 1.0, 50)
    assert mode(probe) == state


def test_evaluating_the_kernel_alone_leaves_the_state_to_the_caller(probe, caller_state):
    state = DEFAULT | DAZ | ROUNDING["down"]
    caller_state(state)
    seen = []
    _quorvex.evaluate_kernel_batch(lambda tau: seen.append(mode(probe)) or tau, [1.0])
    assert seen == [state]
    assert mode(probe) == state


# glibc's feenableexcept bits on x86-64: inexact alone, and every exception
# C names (invalid, divide-by-zero, overflow, underflow, inexact).
TRAPS = {"inexact": 0x20, "every-exception": 0x3D}


@pytest.mark.parametrize("traps", list(TRAPS.values()), ids=list(TRAPS))
def test_a_caller_who_unmasks_exceptions_gets_results_and_refusals_not_sigfpe(traps):
    # The solve's own arithmetic (the grid, the march, the sizes in a
    # refusal's message) runs with every exception masked: a caller's unmasked
    # exception traps only in the caller's own code. A refusal of 2**53 + 1
    # points, whose count is not a double, used to die of SIGFPE here.
    script = f"""
        import ctypes, ctypes.util, sys
        import numpy as np, _quorvex
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        import reference
        libm = ctypes.CDLL(ctypes.util.find_library("m"))
        # Every exception the march can raise: overflow, inf - inf, subnormals, rounding.
        values = np.array([0.0, 1e308, -1e308, np.inf, np.nan, 5e-324, 0.1, 3.0] * 4)
        t_max = 1.0 / 3.0
        expected = reference.solve(values, t_max, len(values))
        # The first use sets up NumPy, whose Python code runs in the caller's state.
        _quorvex.evaluate_kernel_batch(lambda tau: tau, [0.0])
        # Flags already raised (NumPy 1.26's import leaves x87 ones) would trap
        # at the next instruction of their unit once unmasked.
        libm.feclearexcept({traps})
        libm.feenableexcept({traps})
        try:
            solved = _quorvex.solve_volterra(lambda tau: values, t_max, len(values))
            refused = None
            try:
                _quorvex.solve_volterra(lambda tau: values, 1.0, 2**53 + 1)
            except MemoryError as error:
                refused = str(error)
        finally:
            libm.fedisableexcept({traps})
        print(all(reference.bit_patterns(a) == reference.bit_patterns(b) for a, b in zip(solved, expected)))
        need = "solve_volterra: 9007199254740993 points need "
        print(refused.startswith(need) and "PiB of working" in refused)
        """
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True, timeout=60
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["True", "True"]
