"""The table of march cases every build is checked on, the same for the x86-64
targets (forced one at a time through the probe library), for each vector
width built for the baseline (also through the probe) and for the builds
cross-compiled for other processors (marched by the driver program).

The sizes that sit on the edges of blocks, groups and tiles are derived from
the constants of the build under test, read from the probe library, so that
they stay on those edges when a constant changes."""

import ctypes
import functools
import math
from dataclasses import dataclass, fields

import numpy as np
import reference
from conftest import LANES, special_kernel_values

RULES = {"trapezoidal": True, "rectangle": False}

# A few larger sizes, on no particular edge, with many groups and tiles.
LARGE_N = [6007, 9000]
SPECIAL_SEEDS = range(8)
SIGNED_ZERO_DT = [0.0, -0.0, -0.125]
SIGNED_ZERO_X0 = [0.0, -0.0]


@dataclass(frozen=True)
class Geometry:
    """The constants that shape the march of one vector width."""

    lanes: int
    vectors: int  # a block's vectors, each its own accumulator in the sweeps
    block: int  # rows a block
    group_blocks: int  # blocks a group, swept together over each tile
    tile_columns: int
    values_per_poll: int  # kernel values laid out between two polls
    lines_per_poll: int  # whole lines laid out between two polls
    poll_terms: int  # terms swept between two polls
    window_lines: int  # lines a whole-line sweep keeps in registers (0: no such sweep)

    @property
    def group_rows(self):
        return self.block * self.group_blocks


def geometry(probe, lanes):
    values = (ctypes.c_int64 * len(fields(Geometry)))()
    count = probe.quorvex_probe_march_geometry(lanes, values, len(values))
    assert count == len(values), f"the probe has {count} constants for {lanes} lanes"
    found = Geometry(*values)
    assert found.lanes == lanes
    return found


def groups(g, n):
    """(first row, blocks) of each group of the march of n nodes, as it lays
    them out: whole blocks, the last ending at row n - 1, so that only the
    first can start before row 1; then up to group_blocks blocks a group,
    from the first block on."""
    blocks = -(-(n - 1) // g.block)
    first_row = n - blocks * g.block
    laid_out = []
    while blocks > 0:
        taken = min(g.group_blocks, blocks)
        laid_out.append((first_row, taken))
        first_row += taken * g.block
        blocks -= taken
    return laid_out


def last_tile_across_an_edge(g, first_row):
    """The width of the last tile swept into the group starting at
    first_row (columns 1 .. first_row - 2, in tiles from column 1), when
    the sweep crosses a tile edge; else None."""
    columns = first_row - 2
    if columns <= g.tile_columns:
        return None
    return columns - (columns - 1) // g.tile_columns * g.tile_columns


def small_sizes(g):
    """Every n up to three blocks and one past them: every way a first block
    can be filled, alone and before one or two whole ones."""
    return list(range(3 * g.block + 2))


def boundary_sizes(g):
    """Sizes past the small ones on the edges of groups and tiles.

    One and two whole groups (n - 1 rows), one row short of them (the first
    block is one row short) and one row past them (a group of one block,
    whose first block holds a single real row). Then the tile edges: as n
    grows, each group's start moves with it, and the last tile swept into
    it takes every width the geometry allows: the smallest n whose sweeps
    cross a tile edge at all, and the smallest with the narrowest and with
    the widest last tile (an edge as close to the sweep's end as it comes,
    from either side). The search runs until the group starts have met the
    tiles in every position they can, after the first crossing."""
    rows = g.group_rows
    sizes = set()
    for whole in (rows, 2 * rows):
        sizes |= {whole, whole + 1, whole + 2}
    period = g.tile_columns // math.gcd(g.tile_columns, rows)
    end = (-(-g.tile_columns // rows) + period + 2) * rows + 2
    crossing = narrowest = widest = None
    for n in range(3 * g.block + 2, end):
        for first_row, _ in groups(g, n):
            width = last_tile_across_an_edge(g, first_row)
            if width is None:
                continue
            crossing = crossing or n
            if narrowest is None or width < narrowest[0]:
                narrowest = (width, n)
            if widest is None or width > widest[0]:
                widest = (width, n)
    if crossing is not None:
        sizes |= {crossing, narrowest[1], widest[1]}
    return sorted(n for n in sizes if n >= 3 * g.block + 2)


def laid_out_in_chunks(g):
    """A size whose kernel values are laid out in two chunks, a poll between
    them (by either strategy: the row starts are laid out in chunks of
    values_per_poll values at every width)."""
    return g.values_per_poll + g.values_per_poll // 8


def polled_several_times(g):
    """A size whose march, about n * n / 2 terms, polls about nine times."""
    return math.isqrt(18 * g.poll_terms)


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


def small_size(n, trapezoidal):
    """A random kernel, x0 and dt for n nodes."""
    rng = np.random.default_rng([1, n])
    kernel = rng.normal(size=n) * 2.0
    x0 = float(rng.normal())
    dt = float(rng.uniform(0.01, 0.3))
    return MarchCase(f"n={n}-{rule_name(trapezoidal)}", kernel, dt, x0, trapezoidal)


@functools.cache
def small_size_expected(n, trapezoidal):
    """small_size's reference solution, from the row-by-row oracle."""
    case = small_size(n, trapezoidal)
    return reference.march([float(v) for v in case.kernel], case.dt, case.x0, n, trapezoidal)


def block_and_tile_boundary(n, trapezoidal):
    rng = np.random.default_rng(n)
    # A decaying kernel keeps the solution finite over thousands of steps.
    kernel = np.exp(-np.linspace(0.0, 8.0, n)) * rng.uniform(0.5, 1.5, size=n)
    dt = 10.0 / max(n - 1, 1)
    return MarchCase(f"boundary-n={n}-{rule_name(trapezoidal)}", kernel, dt, 1.0, trapezoidal)


@functools.cache
def boundary_expected(n, trapezoidal):
    return block_and_tile_boundary(n, trapezoidal).expected()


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


def every_case(probe):
    """The whole table: the small and boundary sizes of every vector width
    the march has, the larger sizes, special values and signed zeros."""
    geometries = [geometry(probe, lanes) for lanes in LANES]
    small = sorted(set().union(*(small_sizes(g) for g in geometries)))
    boundaries = sorted(set().union(*(boundary_sizes(g) for g in geometries)) - set(small))
    cases = []
    for trapezoidal in RULES.values():
        cases += [small_size(n, trapezoidal) for n in small]
        cases += [block_and_tile_boundary(n, trapezoidal) for n in boundaries + LARGE_N]
        cases += [special_values(seed, trapezoidal) for seed in SPECIAL_SEEDS]
        cases += [signed_zeros(dt, x0, trapezoidal) for dt in SIGNED_ZERO_DT for x0 in SIGNED_ZERO_X0]
    return cases
