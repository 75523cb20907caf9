"""The march cross-compiled for other processors, run under qemu-user: the
driver program marches the whole case table and its bits must be those of
every x86-64 target (NaNs as one class). `make test-cross` builds the drivers;
without them these tests are skipped, unless QUORVEX_REQUIRE_CROSS is set."""

import os
import pathlib
import re
import shutil
import struct
import subprocess

import march_cases
import numpy as np
import pytest
import reference
from conftest import assert_multiplies_without_fusing, available_targets, native_march

ROOT = pathlib.Path(__file__).resolve().parent.parent


# For each architecture: Debian's cross compiler prefix, the emulator, and the
# vector multiply its march must contain.
ARCHITECTURES = {
    "aarch64": ("aarch64-linux-gnu", "qemu-aarch64", "fmul"),
    "i686": ("i686-linux-gnu", "qemu-i386", "mulpd"),
}
# x87 arithmetic, which keeps 80-bit intermediates: never in an i686 march.
X87_ARITHMETIC = re.compile(r"\bfi?(add|sub|subr|mul|div|divr)[pls]?\b")


# The emulator and the cross tools run without what a sanitized test run
# preloads into its own processes.
TOOL_ENV = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}


def require(path_or_tool, what):
    if os.environ.get("QUORVEX_REQUIRE_CROSS"):
        pytest.fail(f"{path_or_tool} is missing: {what}")
    pytest.skip(f"{path_or_tool} is not there: {what}")


def build_dir(arch):
    return pathlib.Path(os.environ.get("QUORVEX_CROSS_DIR", "build/cross")) / arch


def tool(name):
    if shutil.which(name) is None:
        require(name, "`.ci/run` installs the cross compilers and qemu-user")
    return name


def built(arch, name):
    path = build_dir(arch) / name
    if not path.exists():
        require(path, "`make test-cross` builds it")
    return path


def encode(cases):
    chunks = []
    for case in cases:
        kernel = np.ascontiguousarray(case.kernel, dtype="<f8")
        chunks.append(struct.pack("<QddQ", len(kernel), case.dt, case.x0, int(case.trapezoidal)))
        chunks.append(kernel.tobytes())
    return b"".join(chunks)


def decode(output, cases):
    values = np.frombuffer(output, dtype="<f8")
    assert len(values) == sum(len(case.kernel) for case in cases)
    solutions, start = [], 0
    for case in cases:
        solutions.append(values[start : start + len(case.kernel)])
        start += len(case.kernel)
    return solutions


@pytest.fixture(scope="module")
def x86_64_bits(probe):
    """Every case's bits on every x86-64 target here, which must agree."""
    cases = march_cases.every_case(probe)
    bits = []
    for case in cases:
        expected = reference.bit_patterns(case.expected())
        for target in available_targets(probe):
            solution = native_march(probe, target.value, case.kernel, case.dt, case.x0, case.trapezoidal)
            assert reference.bit_patterns(solution) == expected, (case.name, target.name)
        bits.append(expected)
    return cases, bits


@pytest.fixture
def driver(arch):
    """The emulator and the driver built for `arch`; looked up before the
    x86-64 bits are computed, so that a missing build skips at once."""
    _, emulator, _ = ARCHITECTURES[arch]
    return [tool(emulator), str(built(arch, "quorvex_march_driver"))]


@pytest.mark.parametrize("arch", ARCHITECTURES)
def test_cross_compiled_march_gives_the_x86_64_bits(driver, x86_64_bits):
    cases, expected = x86_64_bits
    result = subprocess.run(
        driver,
        input=encode(cases),
        capture_output=True,
        timeout=900,
        check=False,
        env=TOOL_ENV,
    )
    assert result.returncode == 0, result.stderr.decode()
    # The portable target, the only one outside x86-64.
    assert result.stderr.decode().strip() == "march driver: portable"
    differing = [
        case.name
        for case, solution, bits in zip(cases, decode(result.stdout, cases), expected, strict=True)
        if reference.bit_patterns(solution) != bits
    ]
    assert not differing, f"{len(differing)} of {len(cases)} cases differ: {differing[:20]}"


@pytest.mark.parametrize("arch", ARCHITECTURES)
def test_cross_compiled_march_multiplies_and_adds_separately(arch):
    prefix, _, multiply = ARCHITECTURES[arch]
    library = built(arch, "libquorvex_march.a")
    listing = subprocess.run(
        [tool(f"{prefix}-objdump"), "-d", str(library)],
        capture_output=True,
        text=True,
        check=True,
        env=TOOL_ENV,
    ).stdout
    assert_multiplies_without_fusing(listing, multiply, f"{arch} {library}")
    if arch == "i686":
        assert not X87_ARITHMETIC.search(listing), "x87 arithmetic in the i686 march"


@pytest.mark.parametrize("source", ["volterra/march.cpp", "volterra/march_target_portable.cpp"])
def test_x87_evaluation_is_refused_at_compile_time(source, tmp_path):
    compiler = tool("i686-linux-gnu-g++")
    # The list of targets as the i686 build writes it for C++ (the portable one).
    targets = built("i686", "generated/march_target_list.hpp").parent
    command = [compiler, "-std=c++20", f"-I{ROOT}", f"-I{targets}", "-c", str(ROOT / source)]
    command += ["-o", str(tmp_path / "out.o")]
    refused = subprocess.run(command, capture_output=True, text=True, check=False, env=TOOL_ENV)
    assert refused.returncode != 0
    assert "FLT_EVAL_METHOD" in refused.stderr
    with_sse2 = subprocess.run(
        [*command, "-msse2", "-mfpmath=sse"], capture_output=True, text=True, check=False, env=TOOL_ENV
    )
    assert with_sse2.returncode == 0, with_sse2.stderr
