import ctypes
import functools
import os
import re

import march_targets
import numpy as np
import pytest
import reference

# The solution of the worked example K(tau) = 1 + tau, t_max = 1, 5 points,
# x0 = 1, trapezoidal rule: every value exact in binary.
WORKED_TRAPEZOIDAL = [1.0, 27 / 32, 697 / 1024, 11747 / 32768, 72977 / 1048576]


class RecordingKernel:
    """A kernel that returns prepared values and records every call."""

    def __init__(self, values=None, func=None):
        self.values = values
        self.func = func
        self.calls = []

    def __call__(self, tau):
        self.calls.append(tau)
        if self.func is not None:
            return self.func(tau)
        return self.values


@pytest.fixture
def linear_kernel():
    return RecordingKernel(func=lambda tau: 1.0 + tau)


def special_kernel_values(rng, n):
    """Kernel values mixing ordinary, huge, tiny, subnormal and non-finite doubles."""
    values = rng.normal(size=n) * 10.0 ** rng.integers(-3, 4, size=n)
    pick = rng.random(n)
    values[pick < 0.05] = np.inf
    values[(pick >= 0.05) & (pick < 0.08)] = -np.inf
    values[(pick >= 0.08) & (pick < 0.11)] = np.nan
    values[(pick >= 0.11) & (pick < 0.16)] = 5e-324 * rng.integers(1, 1000)
    values[(pick >= 0.16) & (pick < 0.21)] = 1e300 * rng.choice([-1.0, 1.0])
    values[(pick >= 0.21) & (pick < 0.25)] = -0.0
    return values


@pytest.fixture
def special_values():
    return special_kernel_values


def running_under_address_sanitizer():
    with open("/proc/self/maps") as f:
        return "libasan" in f.read()


# The sanitizer's build marches tens of times slower than an optimised
# one: a solve sized to run long enough for something to happen mid-march
# does so there at a ninth of the terms, and the sanitized suite's run stays
# short enough for CI.
SANITIZED = running_under_address_sanitizer()


def mid_march_points(n):
    """n, or a third of it (a ninth of the terms) under the sanitizer."""
    return n // 3 if SANITIZED else n


def assert_same_bits(actual, expected):
    assert reference.bit_patterns(actual) == reference.bit_patterns(expected)


def unaligned(array):
    """A copy of `array` whose data starts one byte past an aligned address."""
    array = np.asarray(array)
    raw = np.zeros(array.nbytes + 1, dtype=np.uint8)
    view = raw[1:].view(array.dtype)
    view[:] = array
    assert array.dtype.itemsize == 1 or array.size == 0 or not view.flags.aligned
    return view


class ArraySubclass(np.ndarray):
    pass


# Fused multiply-add instructions: x86's FMA3 and FMA4 at any width, and
# aarch64's scalar (fmadd, fmsub, fnmadd, fnmsub) and vector (fmla, fmls) forms.
FUSED_MULTIPLY_ADD = re.compile(r"\b(v?fn?m(add|sub)(sub|add)?\d*[sp][sd]|fn?m(add|sub)|fml[as])\b")


def assert_multiplies_without_fusing(listing, multiply, where):
    """`listing` is a disassembly: it must multiply (`multiply` is the
    processor's vector multiply mnemonic) and never fuse a multiply and add."""
    assert re.search(rf"\b{multiply}\b", listing), f"{where}: no {multiply}"
    fused = sorted(set(match.group(0) for match in FUSED_MULTIPLY_ADD.finditer(listing)))
    assert not fused, f"{where}: {fused}"


# Every vector width of the march, which the probe also holds built for the
# baseline of the processor family (what every x86-64 runs).
LANES = (2, 4, 8)


native_dir = march_targets.native_dir


def probe_path():
    return native_dir() / march_targets.PROBE_LIBRARY


@functools.cache
def built_targets():
    """The march's targets the probe library was built with, narrowest first
    (march_targets.Target); none where it is not built, which the probe
    fixture then skips or fails."""
    path = probe_path()
    return march_targets.read_targets(path.resolve()) if path.exists() else ()


def load_probe():
    """The native probe library (built by `make test`), typed for ctypes: the
    march on one chosen instruction set, and the rest of its entry points."""
    path = probe_path()
    if not path.exists():
        if os.environ.get("QUORVEX_REQUIRE_NATIVE"):
            pytest.fail(f"{path} is missing: `make test` builds it")
        pytest.skip(f"{path} is not built (`make test` builds it)")
    probe = ctypes.CDLL(str(path.resolve()))
    double_p = ctypes.POINTER(ctypes.c_double)
    march = [
        ctypes.c_int,
        double_p,
        ctypes.c_size_t,
        ctypes.c_double,
        ctypes.c_double,
        ctypes.c_int,
        double_p,
    ]
    probe.quorvex_probe_march.argtypes = march
    probe.quorvex_probe_march_polled.argtypes = [*march, ctypes.c_long, ctypes.POINTER(ctypes.c_long)]
    probe.quorvex_probe_march_lanes.argtypes = [*march, ctypes.c_long, ctypes.POINTER(ctypes.c_long)]
    geometry = [ctypes.c_int, ctypes.POINTER(ctypes.c_int64), ctypes.c_size_t]
    probe.quorvex_probe_march_geometry.argtypes = geometry
    probe.quorvex_probe_march_geometry.restype = ctypes.c_size_t
    probe.quorvex_probe_parse_memory_limit.argtypes = [ctypes.c_char_p]
    probe.quorvex_probe_parse_memory_limit.restype = ctypes.c_uint64
    uint64_p = ctypes.POINTER(ctypes.c_uint64)
    probe.quorvex_probe_cgroup_memory_limit.argtypes = [
        ctypes.c_char_p,
        ctypes.c_uint64,
        uint64_p,
        uint64_p,
        ctypes.POINTER(ctypes.c_int),
        ctypes.c_char_p,
        ctypes.c_size_t,
    ]
    probe.quorvex_probe_cgroup_memory_limit.restype = ctypes.c_int
    probe.quorvex_probe_machine_memory_limit.argtypes = [ctypes.c_char_p, *[uint64_p] * 4]
    probe.quorvex_probe_machine_memory_limit.restype = ctypes.c_int
    probe.quorvex_probe_mapped_memory.argtypes = [ctypes.c_char_p, uint64_p, uint64_p]
    probe.quorvex_probe_mapped_memory.restype = ctypes.c_int
    probe.quorvex_probe_process_memory_limit.argtypes = [uint64_p, uint64_p]
    probe.quorvex_probe_process_memory_limit.restype = ctypes.c_int
    probe.quorvex_probe_memory_refusal_message.argtypes = [
        *[ctypes.c_uint64] * 6,
        ctypes.c_int,
        *[ctypes.c_uint64] * 2,
        ctypes.c_char_p,
        ctypes.c_int,
        ctypes.c_char_p,
        ctypes.c_size_t,
    ]
    probe.quorvex_probe_memory_refusal_message.restype = ctypes.c_size_t
    probe.quorvex_probe_fp_control.restype = ctypes.c_uint64
    probe.quorvex_probe_set_fp_control.argtypes = [ctypes.c_uint64]
    probe.quorvex_probe_solve_memory.argtypes = [ctypes.c_uint64, uint64_p, uint64_p]
    probe.quorvex_probe_solve_memory.restype = ctypes.c_uint64
    probe.quorvex_probe_march_table_bytes.argtypes = [ctypes.c_size_t, uint64_p, uint64_p]
    probe.quorvex_probe_march_table_bytes.restype = ctypes.c_uint64
    return probe


@pytest.fixture(scope="module")
def probe():
    return load_probe()


def available_targets(probe):
    """The targets this build has and this machine can run."""
    return [target for target in built_targets() if probe.quorvex_probe_available(target.value)]


def run_probe_march(function, which, kernel, dt, x0, trapezoidal, *poll):
    """Calls one of the probe's marches (`function`, which takes the target or
    the width `which` first, then the kernel, dt, x0, the rule, x and any
    `poll` arguments) on x = [x0, 0, ...]: (its status, x)."""
    kernel = np.ascontiguousarray(kernel, dtype=np.float64)
    x = np.zeros(len(kernel))
    if len(x):
        x[0] = x0
    pointer = ctypes.POINTER(ctypes.c_double)
    status = function(
        which,
        kernel.ctypes.data_as(pointer),
        len(kernel),
        dt,
        x0,
        int(trapezoidal),
        x.ctypes.data_as(pointer),
        *poll,
    )
    return status, x


def native_march(probe, target, kernel, dt, x0, trapezoidal):
    status, x = run_probe_march(probe.quorvex_probe_march, target, kernel, dt, x0, trapezoidal)
    assert status == 0
    return x


def lanes_march(probe, lanes, kernel, dt, x0, trapezoidal, stop_at=None):
    """The march of `lanes` doubles a vector as built for the baseline: x, or
    with `stop_at` (a poll that says stop at its call stop_at, never when 0)
    (1 when it completed or 0 when stopped, the number of polls, x)."""
    polls = ctypes.c_long()
    poll = (0, None) if stop_at is None else (stop_at, ctypes.byref(polls))
    status, x = run_probe_march(probe.quorvex_probe_march_lanes, lanes, kernel, dt, x0, trapezoidal, *poll)
    assert status in (0, 1)
    if stop_at is None:
        assert status == 1
        return x
    return status, polls.value, x


# Objects that are numbers only through one conversion method each.
class FloatLike:
    def __float__(self):
        return 2.5


class IndexLike:
    def __index__(self):
        return 3


class IntLike:
    def __int__(self):
        return 3


def pytest_report_header(config):
    return f"numpy {np.__version__}"


# The tests marked codegen read the built machine code for speed, not for
# results: they run only when asked for, and then strictly (`make
# test-codegen`).
CODEGEN_SKIPPED = (
    "reads the built machine code for speed, not results: `make test-codegen` runs it (pytest --codegen)"
)


def pytest_addoption(parser):
    parser.addoption(
        "--codegen",
        action="store_true",
        help="run the tests marked codegen, which read the built machine code of the hot loops: "
        "where they cannot (no objdump, a build that is not optimised) they fail, saying so",
    )


def pytest_collection_modifyitems(config, items):
    if config.getoption("--codegen"):
        return
    skip = pytest.mark.skip(reason=CODEGEN_SKIPPED)
    for item in items:
        if item.get_closest_marker("codegen"):
            item.add_marker(skip)
