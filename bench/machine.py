"""The processor the benchmarks run on, as the kernel reports it, and the
march's x86-64 targets it can run: every figure a benchmark prints is this
processor's."""

import platform

# march_target's values (volterra/march.hpp) for the x86-64 targets, and the
# processor flag each one needs.
X86_TARGETS = {"x86-64": 1, "avx2": 2, "avx512": 3}
TARGET_FLAG = {"x86-64": "sse2", "avx2": "avx2", "avx512": "avx512f"}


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
    """The march's x86-64 targets this processor runs, narrowest first."""
    flags = set(cpuinfo().get("flags", "").split())
    return [target for target, flag in TARGET_FLAG.items() if flag in flags]
