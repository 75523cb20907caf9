"""The march's one-time choice of instruction set, in the extension as it is
installed and in the probe library, against what the kernel says this
processor and its operating system offer (the flags of /proc/cpuinfo, which
list AVX and AVX-512 only where the kernel enabled their register state).

A dispatch that cannot see the processor's features falls back to the SSE2
baseline: same bits, a third of the speed, and no other test fails.

The extension exports nothing but its init function, and its module
attributes are fixed, so it cannot be asked which target it chose; instead,
the march keeps its choice in an ELF section of its own ("quorvex_dispatch",
volterra/march.cpp), which the file's section headers locate and this
process's memory holds once the extension is loaded."""

import ctypes
import os
import pathlib
import platform
import struct
import subprocess
import sys

import pytest
from conftest import built_targets, probe_path

SECTION = b"quorvex_dispatch"
NOT_YET_CHOSEN = -1

pytestmark = pytest.mark.skipif(
    platform.system() != "Linux" or platform.machine() != "x86_64",
    reason="the x86-64 targets, judged from Linux's /proc/cpuinfo",
)


def offered_target():
    """The widest target whose instruction sets this processor and OS offer:
    the last of the probe's list (narrowest first) whose needs, every
    instruction set its compiler flags allow, /proc/cpuinfo lists."""
    text = pathlib.Path("/proc/cpuinfo").read_text()
    flags = set(next(line for line in text.splitlines() if line.startswith("flags")).split(":")[1].split())
    return [target for target in built_targets() if target.needs <= flags][-1]


def section_address(path, name):
    """The address and size of section `name` in the ELF64 file `path`,
    before relocation."""
    data = pathlib.Path(path).read_bytes()
    assert data[:5] == b"\x7fELF\x02", f"{path}: not a 64-bit ELF file"
    shoff, shentsize, shnum, shstrndx = (
        struct.unpack_from("<Q", data, 0x28)[0],
        *struct.unpack_from("<HHH", data, 0x3A),
    )

    def header(index):
        # sh_name, sh_type, sh_flags, sh_addr, sh_offset, sh_size
        return struct.unpack_from("<IIQQQQ", data, shoff + index * shentsize)

    names_offset = header(shstrndx)[4]
    for index in range(shnum):
        name_at, _, _, address, _, size = header(index)
        if data[names_offset + name_at :].split(b"\0", 1)[0] == name:
            return address, size
    raise AssertionError(f"{path} has no section {name.decode()}")


class DlPhdrInfo(ctypes.Structure):
    # The leading fields of struct dl_phdr_info: the load bias and the name.
    _fields_ = [("addr", ctypes.c_size_t), ("name", ctypes.c_char_p)]


VISIT = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(DlPhdrInfo), ctypes.c_size_t, ctypes.c_void_p)


def load_bias(path):
    """Where the shared object `path`, loaded in this process, was placed."""
    wanted = os.path.realpath(path)
    found = []

    def visit(info, size, data):
        name = info.contents.name
        if name and os.path.realpath(os.fsdecode(name)) == wanted:
            found.append(info.contents.addr)
        return 0

    ctypes.CDLL(None).dl_iterate_phdr(VISIT(visit), None)
    assert len(found) == 1, f"{path} is not loaded once in this process"
    return found[0]


def recorded_choice(path):
    """The target the march loaded from `path` recorded as its choice."""
    address, size = section_address(path, SECTION)
    # The record alone, or with a sanitizer's redzone after it.
    assert size >= 4
    return ctypes.c_int32.from_address(load_bias(path) + address).value


# A fresh interpreter: the record before the extension's first march and after it.
FIRST_SOLVE = """
import numpy as np, _quorvex, test_dispatch
before = test_dispatch.recorded_choice(_quorvex.__file__)
_quorvex.solve_volterra(lambda tau: np.ones_like(tau), 1.0, 10, 1.0, "trapezoidal")
print(before, test_dispatch.recorded_choice(_quorvex.__file__))
"""


def test_the_installed_extension_marches_on_the_widest_target_offered(probe):
    tests = pathlib.Path(__file__).resolve().parent
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(tests), os.environ.get("PYTHONPATH", "")]))
    output = subprocess.run(
        [sys.executable, "-c", FIRST_SOLVE], env=env, capture_output=True, text=True, check=True
    ).stdout
    before, after = map(int, output.split())
    names = {target.value: target.name for target in built_targets()}
    assert before == NOT_YET_CHOSEN
    assert names.get(after, after) == offered_target().name


def test_the_probe_library_marches_on_the_widest_target_offered(probe):
    chosen = probe.quorvex_probe_best()
    # The record read from memory is the choice the library reports.
    assert recorded_choice(probe_path()) == chosen
    assert chosen == offered_target().value
