"""The native march against the reference to the bit: on every instruction
set this machine has, forced one at a time through the probe library, and on
every vector width the march has (2, 4 and 8 doubles), built into the probe
for the processor family's baseline, so that every host runs each width's
code whichever target it would pick. Test ids name the target (x86-64, avx2,
avx512) or the width built for the baseline (lanes=2, lanes=4, lanes=8)."""

import ctypes
import functools
import itertools
import pathlib
import platform
import re
import shutil
import subprocess
import sys
from dataclasses import dataclass

import march_cases
import numpy as np
import pytest
import reference
import sweep_loops
from conftest import (
    LANES,
    assert_multiplies_without_fusing,
    assert_same_bits,
    built_targets,
    lanes_march,
    load_probe,
    native_dir,
    native_march,
    probe_path,
    run_probe_march,
)


@dataclass(frozen=True)
class March:
    """One march the probe library runs: a target, forced (`target` is its
    code), or one vector width built for the baseline (`target` is None)."""

    name: str
    lanes: int
    target: int | None = None

    def __call__(self, probe, kernel, dt, x0, trapezoidal):
        if self.target is None:
            return lanes_march(probe, self.lanes, kernel, dt, x0, trapezoidal)
        return native_march(probe, self.target, kernel, dt, x0, trapezoidal)

    def polled(self, probe, kernel, dt, trapezoidal, stop_at):
        """The march from x0 = 1.0 with a poll that says stop at its call
        `stop_at` (never when 0): (1 when it completed or 0 when stopped, the
        number of polls, x)."""
        if self.target is None:
            return lanes_march(probe, self.lanes, kernel, dt, 1.0, trapezoidal, stop_at)
        polls = ctypes.c_long()
        status, x = run_probe_march(
            probe.quorvex_probe_march_polled,
            self.target,
            kernel,
            dt,
            1.0,
            trapezoidal,
            stop_at,
            ctypes.byref(polls),
        )
        return status, polls.value, x

    def geometry(self, probe):
        return march_cases.geometry(probe, self.lanes)


def marches():
    """The targets this build has and this machine can run, then every width
    built for the baseline."""
    targets = []
    if probe_path().exists():
        available = ctypes.CDLL(str(probe_path().resolve())).quorvex_probe_available
        targets = [March(t.name, t.lanes, t.value) for t in built_targets() if available(t.value)]
    return targets + [March(f"lanes={lanes}", lanes) for lanes in LANES]


def pytest_generate_tests(metafunc):
    if "march" not in metafunc.fixturenames:
        return
    if "n" not in metafunc.fixturenames:
        metafunc.parametrize("march", marches(), ids=lambda march: march.name)
        return
    # Each march's own boundary sizes, from the probe's constants; without
    # the probe, one case a march, which the probe fixture skips or fails.
    params = []
    for march in marches():
        if not probe_path().exists():
            params.append(pytest.param(march, None, id=march.name))
            continue
        sizes = march_cases.boundary_sizes(march.geometry(load_probe())) + march_cases.LARGE_N
        params += [pytest.param(march, n, id=f"{march.name}-n={n}") for n in sizes]
    metafunc.parametrize(("march", "n"), params)


@pytest.mark.parametrize("n", [3, 10, 40], ids=lambda n: f"n={n}")
@pytest.mark.parametrize("trapezoidal", [True, False], ids=["trapezoidal", "rectangle"])
def test_column_oracle_agrees_with_the_row_oracle(special_values, n, trapezoidal):
    rng = np.random.default_rng(n)
    for kernel in (rng.normal(size=n), special_values(rng, n)):
        rows = reference.march([float(v) for v in kernel], 0.3, 1.5, n, trapezoidal)
        assert_same_bits(reference.march_by_columns(kernel, 0.3, 1.5, n, trapezoidal), rows)


@pytest.mark.parametrize("trapezoidal", [True, False], ids=["trapezoidal", "rectangle"])
def test_every_small_size(probe, march, trapezoidal):
    for n in march_cases.small_sizes(march.geometry(probe)):
        case = march_cases.small_size(n, trapezoidal)
        actual = march(probe, case.kernel, case.dt, case.x0, trapezoidal)
        assert reference.bit_patterns(actual) == reference.bit_patterns(
            march_cases.small_size_expected(n, trapezoidal)
        ), case.name


@pytest.mark.parametrize("trapezoidal", [True, False], ids=["trapezoidal", "rectangle"])
def test_block_and_tile_boundaries(probe, march, n, trapezoidal):
    case = march_cases.block_and_tile_boundary(n, trapezoidal)
    expected = march_cases.boundary_expected(n, trapezoidal)
    assert np.isfinite(expected).all()
    assert_same_bits(march(probe, case.kernel, case.dt, case.x0, trapezoidal), expected)


@pytest.mark.parametrize("seed", march_cases.SPECIAL_SEEDS)
@pytest.mark.parametrize("trapezoidal", [True, False], ids=["trapezoidal", "rectangle"])
def test_special_values(probe, march, seed, trapezoidal):
    case = march_cases.special_values(seed, trapezoidal)
    assert_same_bits(march(probe, case.kernel, case.dt, case.x0, trapezoidal), case.expected())


@pytest.mark.parametrize("dt", march_cases.SIGNED_ZERO_DT, ids=repr)
@pytest.mark.parametrize("x0", march_cases.SIGNED_ZERO_X0, ids=repr)
def test_signed_zeros(probe, march, dt, x0):
    for trapezoidal in (True, False):
        case = march_cases.signed_zeros(dt, x0, trapezoidal)
        expected = case.expected()
        actual = march(probe, case.kernel, case.dt, case.x0, trapezoidal)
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


# The x86-64 targets by name, and the adds of each one's sweeps.
BUILT = {target.name: target for target in built_targets()}
SWEEP_ADDS = sweep_loops.sweep_adds(built_targets())
# Every sweep adds each column into all eight accumulators before the next
# column (QUORVEX_SWEEP_COLUMN, or QUORVEX_SWEEP_COLUMN_IN_FOURS in the 4-lane
# whole-line sweep's main loop). Compiled, GCC 12's scheduler
# lets an accumulator take its next column before another has taken the
# current one, which leaves one at most two adds ahead of another; adds
# grouped accumulator by accumulator (as GCC emits the sweep written as a
# loop over an array of accumulators) put one three to eight ahead.
MOST_COLUMNS_AHEAD = 2


@functools.cache
def instructions(path):
    listing = subprocess.run(
        ["objdump", "-d", "--no-show-raw-insn", path], capture_output=True, text=True, check=True
    ).stdout
    return sweep_loops.parse(listing)


# Built without optimisation (GCC 12 or Clang 14, -O0), the extension
# stores a value and reads it straight back in 2.6% or 3.1% of its
# instructions; built optimised (-O1, -O3, -Og, with frame pointers, with the
# sanitizers' checks, the wheel's Zig Clang), in at most 0.22%.
UNOPTIMISED_RELOADS = 0.01


def cannot_read(why):
    pytest.fail(
        f"{why}. The codegen tests check the machine code of a build optimised for speed; "
        "they say nothing about the results (the rest of the suite checks those).",
        pytrace=False,
    )


@pytest.fixture(scope="module")
def extension_code():
    """The extension's instructions, for the tests that read its sweeps:
    x86-64 code, read with objdump, built optimised."""
    import _quorvex

    if platform.machine() not in ("x86_64", "AMD64"):
        pytest.skip("the x86-64 targets' code")
    if shutil.which("objdump") is None:
        cannot_read("objdump (binutils) is not installed: these tests read the built code with it")
    code = instructions(_quorvex.__file__)
    reloads = sweep_loops.reloads_at_once(code)
    if reloads > UNOPTIMISED_RELOADS:
        cannot_read(
            f"{_quorvex.__file__} looks built without optimisation (-O0, e.g. a Debug build): "
            f"{reloads:.1%} of its instructions store a value that the next one reads back, "
            "as code that keeps every variable in memory does"
        )
    return code


def sweeps(code, probe, built_target):
    """`built_target`'s sweeps' hot loops in `code`, and the geometry of its
    lane width."""
    add, width = SWEEP_ADDS[built_target]
    g = march_cases.geometry(probe, BUILT[built_target].lanes)
    search = sweep_loops.hot_loops(code, add, width, g.vectors)
    if not search.loops and not add.startswith("v"):
        # The same sweeps encoded with VEX: a target without AVX built for a
        # wider one.
        if sweep_loops.hot_loops(code, "v" + add, width, g.vectors).loops:
            pytest.fail(
                f"the {built_target} target's sweeps add with v{add} (VEX: AVX and later), not {add}: "
                f"{BUILT_FOR_A_WIDER_TARGET}",
                pytrace=False,
            )
    assert search.loops, (
        f"no loop adding ({add}) into {g.vectors} accumulators in {width}mm registers; "
        f"{search.passed_over_text()}"
    )
    return search.loops, g


# Instructions beyond the first x86-64 level, as objdump names them (AT&T):
# whatever is VEX- or EVEX-encoded (AVX and later: the mnemonics that begin
# with v, BMI's, and whatever names a ymm, zmm, mask or xmm16-31 register),
# and the extensions without VEX that compilers use unasked: SSE3, SSSE3,
# SSE4.1, SSE4.2, SSE4a, POPCNT, LZCNT, MOVBE, CMPXCHG16B, LAHF and SAHF,
# PREFETCHW. (tzcnt is GCC's `rep bsf`, which every x86-64 runs as bsf.)
VEX_OR_EVEX = re.compile(
    r"^(v(?!er[rw]$)|(andn|bextr|blsi|blsmsk|blsr|bzhi|mulx|pdep|pext|rorx|sarx|shlx|shrx)[lq]?$)"
)
WIDER_REGISTER = re.compile(r"%([yz]mm\d+|k[0-7]|xmm(1[6-9]|2\d|3[01]))\b")
NON_VEX_EXTENSIONS = re.compile(
    r"^(addsubp[sd]|hadd|hsub|lddqu|movddup|movs[hl]dup|fisttp|monitor|mwait"
    r"|pshufb|palignr|pabs|phadd|phsub|pmaddubsw|pmulhrsw|psign"
    r"|blendv?p[sd]|dpp[sd]|extractps|insertps|movntdqa|mpsadbw|packusdw|pblend|pcmpeqq|pextr[bdq]$"
    r"|pinsr[bdq]$|pmaxs[bd]|pmaxu[wd]|pmins[bd]|pminu[wd]|phminposuw|pmov[sz]x|pmuldq|pmulld|ptest|round[ps][sd]"
    r"|pcmpgtq|pcmp[ei]str|crc32|extrq|insertq|movnts[sd]"
    r"|popcnt|lzcnt|movbe|cmpxchg16b|lahf|sahf|prefetchw)"
)

BUILT_FOR_A_WIDER_TARGET = (
    "it was built for a wider target than x86-64, which the build's own flags chose (CXXFLAGS such as "
    "-march=native or -mavx2, or a compiler whose default is wider) and the target's own flags in "
    "CMakeLists.txt did not undo; the dispatch runs it on any x86-64"
)


def beyond_x86_64(instructions):
    """The mnemonics of `instructions` that the first x86-64 level does not
    have, each with how many there are."""
    found = {}
    for instruction in instructions:
        wider = (
            VEX_OR_EVEX.match(instruction.mnemonic)
            or NON_VEX_EXTENSIONS.match(instruction.mnemonic)
            or any(WIDER_REGISTER.search(operand) for operand in instruction.operands)
        )
        if wider:
            found[instruction.mnemonic] = found.get(instruction.mnemonic, 0) + 1
    return found


def archive_member_code(archive, member):
    """The instructions of `member` of the static library `archive`."""
    listing = subprocess.run(
        ["objdump", "-d", "--no-show-raw-insn", str(archive)], capture_output=True, text=True, check=True
    ).stdout
    parts = re.split(r"^(\S+):\s+file format .*$", listing, flags=re.MULTILINE)
    members = dict(zip(parts[1::2], parts[2::2], strict=True))
    assert member in members, f"{archive} holds no {member}: {sorted(members)}"
    return sweep_loops.parse(members[member])


@pytest.mark.codegen
def test_the_x86_64_target_holds_only_x86_64_instructions(extension_code):
    """The baseline's translation unit, as build/native compiled it with the
    build's flags (the extension's build takes the same): the dispatch runs
    it on every x86-64, so nothing in it may need more, whatever flags the
    build was given."""
    archive = native_dir() / "libquorvex_march.a"
    if not archive.exists():
        cannot_read(f"{archive} is missing: `make test` builds it")
    wider = beyond_x86_64(archive_member_code(archive, "march_target_baseline.cpp.o"))
    assert not wider, (
        f"march_target_baseline.cpp.o, the x86-64 target, holds {sum(wider.values())} instructions "
        f"beyond x86-64 ({', '.join(f'{n} {m}' for m, n in sorted(wider.items(), key=lambda x: -x[1])[:8])}"
        f"{', …' if len(wider) > 8 else ''}): {BUILT_FOR_A_WIDER_TARGET}"
    )


@pytest.mark.codegen
@pytest.mark.parametrize("built_target", SWEEP_ADDS)
def test_the_sweeps_add_into_their_accumulators_column_by_column(probe, extension_code, built_target):
    """Each target's code in the extension, whether or not this machine runs
    it: the sweep's hot loop keeps one chain of adds an accumulator, carried
    from pass to pass, each taking as many columns a pass, column by column."""
    loops, _ = sweeps(extension_code, probe, built_target)
    ahead = {hex(loop.address): sweep_loops.columns_apart(loop.chains) for loop in loops}
    assert max(ahead.values()) <= MOST_COLUMNS_AHEAD, ahead


@pytest.mark.codegen
def test_the_benchmarks_read_the_sweep_loops_where_the_tests_find_them(probe, extension_code):
    # bench/compare_march.py and bench/placement.py print where each
    # target's sweep loops start: two builds compare only where those agree.
    import _quorvex

    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "bench"))
    from timed_march import sweep_offsets

    found = {
        target: sorted(loop.address % 64 for loop in sweeps(extension_code, probe, target)[0])
        for target in SWEEP_ADDS
    }
    assert sweep_offsets(_quorvex.__file__) == found


# Where each x86-64 target's whole-line sweep loop starts, mod 64: the
# build's setting (cmake/march_targets.cmake names the targets that have
# one; cmake/place_sweep_loops.cmake puts the loop there), read from
# build/native's cache, which the extension's build shares unless told
# otherwise. A CMake older than 3.26 leaves the loops at 0.
SWEEP_LOOP_SETTINGS = {name: t.sweep_loop_setting for name, t in BUILT.items() if t.sweep_loop_setting}


def cmake_cache(folder):
    cache = folder / "CMakeCache.txt"
    if not cache.exists():
        cannot_read(f"{cache} is missing: `make test` builds it")
    entries = (line.split("=", 1) for line in cache.read_text().splitlines() if "=" in line)
    return {name.split(":", 1)[0]: value for name, value in entries if not name.startswith(("#", "//"))}


@pytest.mark.codegen
@pytest.mark.parametrize("built_target", SWEEP_LOOP_SETTINGS)
def test_the_whole_line_sweep_loop_starts_where_the_build_places_it(probe, extension_code, built_target):
    cache = cmake_cache(native_dir())
    version = (int(cache["CMAKE_CACHE_MAJOR_VERSION"]), int(cache["CMAKE_CACHE_MINOR_VERSION"]))
    expected = int(cache[SWEEP_LOOP_SETTINGS[built_target]]) if version >= (3, 26) else 0
    archive = native_dir() / "libquorvex_march.a"
    member = BUILT[built_target].object_name
    places = {
        "the extension": sweeps(extension_code, probe, built_target)[0],
        str(archive): sweeps(archive_member_code(archive, member), probe, built_target)[0],
    }
    found = {where: sorted({loop.address % 64 for loop in loops}) for where, loops in places.items()}
    assert found == {where: [expected] for where in places}


# The whole-line sweep's layout (2 and 4 lanes), whichever compiler built it:
# per column, x[j]'s spread copy and one new window line are loaded, the
# lines outside the window (five of eight, with a window of three) are read
# from memory (as operands of the multiplies where the instruction set has
# three-operand forms), the window's come from registers; no
# broadcast or shuffle builds x, and no accumulator goes through memory (a
# store and a reload in its add chain). A compiler that keeps more lines in
# registers than the window runs out of them and spills accumulators; one
# that broadcasts x costs the multiply pipes' time on AMD Zen
# (docs/march.md). With AVX2 nothing at all goes to the stack; with SSE2's
# two-operand multiplies, Zig's Clang keeps one window line there for a
# column, off the add chains.
def whole_line_reads_a_column(g):
    """The lines outside the window, the window's new line and x's copy."""
    return g.vectors - g.window_lines + 1 + 1


BUILDS_X = re.compile(r"^v?(broadcast|movddup|unpck|shuf|perm|insert)")
STACK = re.compile(r"\(%[re][sb]p\)")


def whole_line_targets():
    """The x86-64 targets whose march sweeps whole lines: those whose
    geometry keeps a window of lines in registers."""
    if not SWEEP_ADDS:
        return []
    probe = load_probe()
    return [name for name in SWEEP_ADDS if march_cases.geometry(probe, BUILT[name].lanes).window_lines]


@pytest.mark.codegen
@pytest.mark.parametrize("built_target", whole_line_targets())
def test_the_whole_line_sweep_keeps_its_layout(probe, extension_code, built_target):
    import _quorvex

    with open(_quorvex.__file__, "rb") as extension:
        if b"__asan_init" in extension.read():
            pytest.skip("a sanitizer's checks run through the loop: the layout is the optimised builds'")
    add, width = SWEEP_ADDS[built_target]
    loops, g = sweeps(extension_code, probe, built_target)

    def vector(operand):
        register = sweep_loops.VECTOR_REGISTER.match(operand)
        return register is not None and register.group(1) == width

    for loop in loops:
        columns = len(loop.chains) // g.vectors
        where = f"the loop at {loop.address:#x}"
        assert not loop.spills, f"{where} moves accumulators through memory: {loop.spills}"
        if add.startswith("v"):  # three-operand forms (VEX)
            stack = [
                i
                for i in loop.body
                if any(STACK.search(o) for o in i.operands) and any(map(vector, i.operands))
            ]
            assert not stack, f"{where} keeps vectors on the stack: {stack}"
        built = [i.mnemonic for i in loop.body if BUILDS_X.match(i.mnemonic)]
        assert not built, f"{where} builds x: {built}"
        reads = [
            i
            for i in loop.body
            if i.operands
            and "(" in i.operands[0]
            and not STACK.search(i.operands[0])
            and vector(i.operands[-1])
        ]
        assert len(reads) == whole_line_reads_a_column(g) * columns, (where, [i.mnemonic for i in reads])


def test_the_targets_go_from_the_narrowest_to_the_widest(probe):
    # The dispatch takes the last target of the list that the processor
    # offers: each must need all that the one before it needs, with as many
    # lanes or more, or a wider processor would get a narrower march.
    targets = built_targets()
    assert targets
    assert len({t.name for t in targets}) == len({t.value for t in targets}) == len(targets)
    for narrower, wider in itertools.pairwise(targets):
        assert narrower.needs <= wider.needs and narrower.lanes <= wider.lanes, (narrower, wider)


# What an x86-64 build holds, written here rather than read from the list
# that the build, the dispatch and the probe share: each target's value
# (builds record it, and it never changes), its lanes, and at least the
# instruction sets its flags let the compiler use.
X86_64_BUILD = {
    "x86-64": (1, 2, set()),
    "avx2": (2, 4, {"avx", "avx2"}),
    "avx512": (3, 8, {"avx", "avx2", "avx512f"}),
}


@pytest.mark.skipif(platform.machine() != "x86_64", reason="an x86-64 build's targets")
def test_an_x86_64_build_holds_every_x86_64_target(probe):
    built = {target.name: target for target in built_targets()}
    assert set(built) == set(X86_64_BUILD)
    for name, (value, lanes, least_needs) in X86_64_BUILD.items():
        assert (built[name].value, built[name].lanes) == (value, lanes), built[name]
        assert least_needs <= built[name].needs, built[name]


def test_the_machine_uses_its_widest_target(probe):
    # The list is narrowest first: the choice runs here, and no target after it does.
    values = [target.value for target in built_targets()]
    best = probe.quorvex_probe_best()
    assert best in values and probe.quorvex_probe_available(best)
    assert not any(probe.quorvex_probe_available(value) for value in values[values.index(best) + 1 :])


@functools.cache
def decaying_kernel(n):
    """A kernel that keeps the solution finite over many steps, and its dt."""
    rng = np.random.default_rng(n)
    return np.exp(-np.linspace(0.0, 8.0, n)) * rng.uniform(0.5, 1.5, size=n), 10.0 / (n - 1)


@pytest.mark.parametrize("trapezoidal", [True, False], ids=["trapezoidal", "rectangle"])
def test_a_poll_that_goes_on_leaves_every_bit_and_one_that_stops_ends_the_march(probe, march, trapezoidal):
    # Several polls, across groups and tiles.
    kernel, dt = decaying_kernel(march_cases.polled_several_times(march.geometry(probe)))
    expected = march(probe, kernel, dt, 1.0, trapezoidal)

    status, polls, x = march.polled(probe, kernel, dt, trapezoidal, 0)
    assert status == 1
    assert polls >= 3
    assert_same_bits(x, expected)

    status, stopped_at, x = march.polled(probe, kernel, dt, trapezoidal, 3)
    assert (status, stopped_at) == (0, 3)
    # Stopped early: the last nodes were never written.
    assert x[-1] == 0.0 and x[1] == expected[1]


@functools.cache
def reference_from_one(n, trapezoidal):
    kernel, dt = decaying_kernel(n)
    return reference.march_by_columns(kernel, dt, 1.0, n, trapezoidal)


@pytest.mark.parametrize("trapezoidal", [True, False], ids=["trapezoidal", "rectangle"])
def test_the_weights_laid_out_in_chunks_keep_every_bit_and_a_poll_between_them_stops(
    probe, march, trapezoidal
):
    n = march_cases.laid_out_in_chunks(march.geometry(probe))
    kernel, dt = decaying_kernel(n)
    status, polls, x = march.polled(probe, kernel, dt, trapezoidal, 0)
    assert status == 1 and polls >= 2
    assert_same_bits(x, reference_from_one(n, trapezoidal))

    # The first poll comes after the first chunk, before any node is written.
    status, polls, x = march.polled(probe, kernel, dt, trapezoidal, 1)
    assert (status, polls) == (0, 1)
    assert x[0] == 1.0 and not x[1:].any()
