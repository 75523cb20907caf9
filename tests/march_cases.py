"""The table of march cases every build is checked on, the same for the x86-64
targets (forced one at a time through the probe library) and for the builds
cross-compiled for other processors (marched by the driver program)."""

from dataclasses import dataclass

import numpy as np
import reference
from conftest import special_kernel_values

RULES = {"trapezoidal": True, "rectangle": False}

# Every n up to three 64-row blocks and one past them, then sizes around the
# 512-row groups and 512-column tiles (514 and 4098 start with a block that
# holds a single real row), and a few larger ones.
SMALL_N = list(range(3 * 64 + 2))
BOUNDARY_N = [511, 512, 513, 514, 1023, 1025, 4095, 4096, 4097, 4098, 4160, 4161]
LARGE_N = [6007, 9000]
SPECIAL_SEEDS = range(8)
SIGNED_ZERO_DT = [0.0, -0.0, -0.125]
SIGNED_ZERO_X0 = [0.0, -0.0]


@dataclass(frozen=True)
class MarchCase:
    name: str
    kernel: np.ndarray
    dt: float
    x0: float
    trapezoidal: bool

    def expected(self):
        """The reference solution (the column-wise oracle, fast for large n)."""
        return reference.march_by_columns(self.kernel, self.dt, self.x0, len(self.kernel), self.trapezoidal)


def rule_name(trapezoidal):
    return "trapezoidal" if trapezoidal else "rectangle"


def small_sizes(trapezoidal):
    """Random kernels, x0 and dt for every n of SMALL_N."""
    rng = np.random.default_rng(1)
    cases = []
    for n in SMALL_N:
        kernel = rng.normal(size=n) * 2.0
        x0 = float(rng.normal())
        dt = float(rng.uniform(0.01, 0.3))
        cases.append(MarchCase(f"n={n}-{rule_name(trapezoidal)}", kernel, dt, x0, trapezoidal))
    return cases


def block_and_tile_boundary(n, trapezoidal):
    rng = np.random.default_rng(n)
    # A decaying kernel keeps the solution finite over thousands of steps.
    kernel = np.exp(-np.linspace(0.0, 8.0, n)) * rng.uniform(0.5, 1.5, size=n)
    dt = 10.0 / max(n - 1, 1)
    return MarchCase(f"boundary-n={n}-{rule_name(trapezoidal)}", kernel, dt, 1.0, trapezoidal)


def special_values(seed, trapezoidal):
    """Infinities, NaNs, subnormals, huge values and signed zeros in the kernel,
    dt and x0."""
    rng = np.random.default_rng(100 + seed)
    n = int(rng.choice([7, 65, 130, 200, 700]))
    kernel = special_kernel_values(rng, n)
    dt = float(rng.choice([0.25, 0.0, -0.5, 1e-300, 5e-324, 1e300]))
    x0 = float(rng.choice([1.0, -0.0, 0.0, 3e-310, -2.0]))
    return MarchCase(f"special-{seed}-{rule_name(trapezoidal)}", kernel, dt, x0, trapezoidal)


def signed_zeros(dt, x0, trapezoidal):
    n = 150
    kernel = np.where(np.arange(n) % 3 == 0, -0.0, 0.5)
    return MarchCase(f"zeros-dt={dt!r}-x0={x0!r}-{rule_name(trapezoidal)}", kernel, dt, x0, trapezoidal)


def every_case():
    cases = []
    for trapezoidal in RULES.values():
        cases += small_sizes(trapezoidal)
        cases += [block_and_tile_boundary(n, trapezoidal) for n in BOUNDARY_N + LARGE_N]
        cases += [special_values(seed, trapezoidal) for seed in SPECIAL_SEEDS]
        cases += [signed_zeros(dt, x0, trapezoidal) for dt in SIGNED_ZERO_DT for x0 in SIGNED_ZERO_X0]
    return cases
