import ctypes
import os
import pathlib

import numpy as np
import pytest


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
def recording_kernel():
    return RecordingKernel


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


def pytest_report_header(config):
    return f"numpy {np.__version__}"


def probe_path():
    directory = pathlib.Path(os.environ.get("QUORVEX_NATIVE_DIR", "build/native"))
    return directory / "libquorvex_march_probe.so"


def load_probe():
    """The native probe library (built by `make test`), typed for ctypes."""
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
    probe.quorvex_probe_parse_memory_limit.argtypes = [ctypes.c_char_p]
    probe.quorvex_probe_parse_memory_limit.restype = ctypes.c_uint64
    probe.quorvex_probe_cgroup_memory_limit.argtypes = [ctypes.c_char_p]
    probe.quorvex_probe_cgroup_memory_limit.restype = ctypes.c_uint64
    probe.quorvex_probe_fp_control.restype = ctypes.c_uint64
    probe.quorvex_probe_set_fp_control.argtypes = [ctypes.c_uint64]
    return probe
