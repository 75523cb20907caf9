"""The processor the benchmarks run on, as the kernel reports it, and the
march's targets it can run, as build/native's probe library reports them:
every figure a benchmark prints is this processor's."""

import functools
import pathlib
import platform
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

import march_targets  # noqa: E402


@functools.cache
def built_targets():
    """The march's targets, narrowest first (march_targets.Target), as the
    probe library of build/native (or of QUORVEX_NATIVE_DIR) reports them."""
    probe = march_targets.native_dir() / march_targets.PROBE_LIBRARY
    if not probe.exists():
        sys.exit(f"{probe} is missing: the march's targets are read from it (`make test` builds it)")
    return march_targets.read_targets(probe.resolve())


def target_value(name):
    """The march_target value of the target `name`."""
    return next(target.value for target in built_targets() if target.name == name)


def cpuinfo():
    """The first processor's fields in /proc/cpuinfo (empty where there is none)."""
    fields = {}
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if not line.strip():
                    break  # the first processor is enough
                key, _, value = line.partition(":")
                fields[key.strip()] = value.strip()
    except OSError:
        pass
    return fields


def processor():
    """Its model name and, on x86, its vendor, family, model and stepping
    (which tell cores apart that a hypervisor names alike, "AMD EPYC" say)."""
    fields = cpuinfo()
    name = fields.get("model name") or platform.processor() or platform.machine()
    if "cpu family" in fields:
        name += (
            f" ({fields.get('vendor_id', '?')}, family {fields['cpu family']}, "
            f"model {fields.get('model', '?')}, stepping {fields.get('stepping', '?')})"
        )
    return name


def runnable_targets():
    """The march's targets this processor runs, by name, narrowest first."""
    flags = set(cpuinfo().get("flags", "").split())
    return [target.name for target in built_targets() if target.needs <= flags]
