"""The march's instruction-set targets as a build has them, read from its
probe library (tests/native/march_probe.cpp), which reports those it was
built with from their one list, cmake/march_targets.cmake; and where the
native libraries are and what they are called. The tests and the
benchmarks take them from here."""

import ctypes
import os
import pathlib
from dataclasses import dataclass

# The native libraries' file names, as CMakeLists.txt names their targets.
PROBE_LIBRARY = "libquorvex_march_probe.so"  # tests/native/march_probe.cpp, march_lanes.cpp
BENCH_LIBRARY = "libquorvex_march_bench.so"  # bench/march_bench.cpp, bench/march_timing.cpp


def native_dir():
    """The folder of the native libraries: QUORVEX_NATIVE_DIR (a relative
    one read from the working folder, as the Makefile passes its NATIVE),
    or else this checkout's build/native, where `make test` builds them,
    whichever folder the tests or the benchmarks run from."""
    checkout = pathlib.Path(__file__).resolve().parent.parent
    return pathlib.Path(os.environ.get("QUORVEX_NATIVE_DIR", checkout / "build" / "native"))


@dataclass(frozen=True)
class Target:
    id: str  # its translation unit: volterra/march_target_<id>.cpp
    value: int  # its quorvex::march_target, which builds record
    name: str
    lanes: int  # doubles a vector
    needs: frozenset  # what /proc/cpuinfo must list for it to run
    sweep_loop_setting: str  # the CMake setting that places its sweep loop, "" for none

    @property
    def object_name(self):
        """Its translation unit's object in the march's static library."""
        return f"march_target_{self.id}.cpp.o"


def read_targets(path):
    """The targets of the probe library at `path`, narrowest first: the order
    in which the dispatch takes the last one the processor offers."""
    function = ctypes.CDLL(str(path)).quorvex_probe_target
    text = ctypes.POINTER(ctypes.c_char_p)
    number = ctypes.POINTER(ctypes.c_int)
    function.argtypes = [ctypes.c_int, number, text, text, number, text, text]
    targets = []
    while True:
        value, lanes = ctypes.c_int(), ctypes.c_int()
        id_, name, needs, setting = (ctypes.c_char_p() for _ in range(4))
        fields = (value, id_, name, lanes, needs, setting)
        if not function(len(targets), *map(ctypes.byref, fields)):
            return tuple(targets)
        targets.append(
            Target(
                id_.value.decode(),
                value.value,
                name.value.decode(),
                lanes.value,
                frozenset(needs.value.decode().split()),
                setting.value.decode(),
            )
        )
