"""A solve larger than the memory the process may still take (what is left
under its cgroups' limits, its rlimits and the machine, counting what is
already in use and what the other solves under way will take) is refused
with MemoryError before anything is allocated or the kernel runs, rather
than being killed part way; one that fits is let through."""

import ctypes
import os
import re
import shutil
import subprocess
import sys
import textwrap

import _quorvex
import pytest
from conftest import load_probe

NONE = 2**64 - 1  # no limit
GiB = 2**30
# Where a limit comes from, as the probe reports it.
NO_LIMIT, MACHINE, CGROUP, RLIMIT_AS, RLIMIT_DATA, ADDRESS_SPACE, UNREADABLE = range(7)


@pytest.fixture(scope="module")
def probe():
    return load_probe()


def solve_budget(probe, n):
    """(bytes, bytes a point, fixed bytes) the guard budgets for a solve of n
    points on this machine."""
    per_point, fixed = ctypes.c_uint64(), ctypes.c_uint64()
    total = probe.quorvex_probe_solve_memory(n, ctypes.byref(per_point), ctypes.byref(fixed))
    return total, per_point.value, fixed.value


def points_for(probe, budget):
    """The most points whose solve the guard budgets at `budget` bytes or less."""
    _, per_point, fixed = solve_budget(probe, 0)
    return (budget - fixed) // per_point


def test_the_budget_counts_what_a_solve_holds_on_this_machines_target(probe):
    # The time grid, the solution and the lag array (3 doubles), then the
    # larger of the kernel's values with the solve's copy (2) and the march's
    # tables, whose size the target sets: their bound holds at every n.
    per_point, fixed = ctypes.c_uint64(), ctypes.c_uint64()
    sizes = [*range(600), *range(600, 70_000, 997), 2**20 + 1]
    out = ctypes.byref(per_point), ctypes.byref(fixed)
    tables = {n: probe.quorvex_probe_march_table_bytes(n, *out) for n in sizes}
    assert per_point.value in (2 * 8, 5 * 8, 9 * 8)  # 8, 2 or 4 doubles a vector
    assert tables[31] == 0 and tables[32] > 0  # below 32 points the march needs no tables
    assert all(tables[n] <= n * per_point.value + fixed.value for n in sizes)
    assert tables[2**20 + 1] > (2**20 + 1) * per_point.value  # the bound is the tables' own growth
    total, budget_per_point, budget_fixed = solve_budget(probe, 10**6)
    assert budget_per_point == 3 * 8 + max(2 * 8, per_point.value)
    assert budget_fixed >= fixed.value
    assert total == 10**6 * budget_per_point + budget_fixed


@pytest.mark.parametrize(
    "text, limit",
    [
        ("max\n", NONE),
        ("1073741824\n", GiB),
        ("  42 \n", 42),
        ("0\n", 0),
        ("9223372036854771712\n", 9223372036854771712),  # v1's "no limit" is a huge count
        ("", NONE),
        ("-1\n", NONE),
        ("12k\n", NONE),
        ("18446744073709551616\n", NONE),  # past 64 bits
    ],
    ids=repr,
)
def test_limit_file_texts(probe, text, limit):
    assert probe.quorvex_probe_parse_memory_limit(text.encode()) == limit


V2_MOUNT = "42 32 0:38 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n"
V1_MOUNT = "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
OTHER_MOUNTS = (
    "23 1 8:1 / / rw,relatime - ext4 /dev/vda rw\n"
    "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
)

# The machine's physical memory the fixture trees are read for: a limit above
# it can never be reached.
PHYSICAL = 64 * GiB
NO_LEVEL = (NONE, 0, (0, ""))

# name: (/proc/self/cgroup, /proc/self/mountinfo, {cgroup file: text},
# (limit, in use, (hierarchy version, cgroup path)) of the level with the
# least left, NO_LEVEL for no limit)
TREES = {
    "v2-container-sees-its-own-cgroup-as-top": (
        "0::/\n",
        OTHER_MOUNTS + V2_MOUNT,
        {"sys/fs/cgroup/memory.max": "536870912\n"},
        (512 * 2**20, 0, (2, "/")),
    ),
    "v2-parent-limit-binds-the-child": (
        "0::/user.slice/job.scope\n",
        V2_MOUNT,
        {
            "sys/fs/cgroup/user.slice/memory.max": "1073741824\n",
            "sys/fs/cgroup/user.slice/job.scope/memory.max": "max\n",
        },
        (GiB, 0, (2, "/user.slice")),
    ),
    "v2-smallest-along-the-path": (
        "0::/a/b/c\n",
        V2_MOUNT,
        {
            "sys/fs/cgroup/a/memory.max": "3000000000\n",
            "sys/fs/cgroup/a/b/memory.max": "2000000000\n",
            "sys/fs/cgroup/a/b/c/memory.max": "2500000000\n",
        },
        (2000000000, 0, (2, "/a/b")),
    ),
    "v2-max-everywhere": (
        "0::/a\n",
        V2_MOUNT,
        {"sys/fs/cgroup/a/memory.max": "max\n"},
        NO_LEVEL,
    ),
    "v2-mount-rooted-at-the-process-cgroup": (
        "0::/docker/abc\n",
        "42 32 0:38 /docker/abc /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
        {"sys/fs/cgroup/memory.max": "268435456\n", "sys/fs/cgroup/docker/abc/memory.max": "1\n"},
        (256 * 2**20, 0, (2, "/docker/abc")),
    ),
    "v2-mount-of-another-branch-is-ignored": (
        "0::/other/place\n",
        "42 32 0:38 /docker/abc /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
        {"sys/fs/cgroup/memory.max": "268435456\n"},
        NO_LEVEL,
    ),
    "v1-memory-controller": (
        "4:memory:/process_api/7f\n3:cpuset:/\n1:cpu:/\n0::/\n",
        OTHER_MOUNTS + V1_MOUNT,
        {
            "sys/fs/cgroup/memory/memory.limit_in_bytes": "9223372036854771712\n",
            "sys/fs/cgroup/memory/process_api/7f/memory.limit_in_bytes": "805306368\n",
        },
        (768 * 2**20, 0, (1, "/process_api/7f")),
    ),
    "v1-and-v2-together-take-the-smaller": (
        "4:cpu,memory:/job\n0::/job\n",
        V1_MOUNT + V2_MOUNT,
        {
            "sys/fs/cgroup/memory/job/memory.limit_in_bytes": "805306368\n",
            "sys/fs/cgroup/job/memory.max": "536870912\n",
        },
        (512 * 2**20, 0, (2, "/job")),
    ),
    "escaped-mount-point": (
        "0::/\n",
        "42 32 0:38 / /cg\\040root rw - cgroup2 cgroup2 rw\n",
        {"cg root/memory.max": "4096\n"},
        (4096, 0, (2, "/")),
    ),
    # Outside its namespace's root a process sees its cgroup above the
    # mount's root: following ".." would read other cgroups' files.
    "v2-cgroup-above-the-mount-root": (
        "0::/../sib\n",
        V2_MOUNT,
        {
            "sys/fs/sib/memory.max": "4096\n",
            "sys/fs/memory.max": "8192\n",
            "sys/fs/cgroup/memory.max": "2048\n",
        },
        NO_LEVEL,
    ),
    "v2-cgroup-above-a-mount-rooted-below": (
        "0::/../../x\n",
        "42 32 0:38 /.. /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
        {"sys/fs/x/memory.max": "4096\n", "sys/fs/cgroup/memory.max": "2048\n"},
        NO_LEVEL,
    ),
    "v2-mount-rooted-above-the-namespace": (
        "0::/../sib\n",
        "42 32 0:38 /.. /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
        {"sys/fs/cgroup/sib/memory.max": "4096\n", "sys/fs/cgroup/memory.max": "max\n"},
        (4096, 0, (2, "/../sib")),
    ),
    # A mount made outside the cgroup namespace shows its root above the
    # namespace's root ("/.."), and no name of the cgroups between: the
    # process's own is the one whose cgroup.procs lists it ({pid}), here
    # with its parent's and grandparent's limits named as it sees them.
    "v2-at-the-namespace-root-under-a-mount-from-outside": (
        "0::/\n",
        "42 32 0:38 /.. /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
        {
            "sys/fs/cgroup/memory.max": "max\n",
            "sys/fs/cgroup/other/memory.max": "4096\n",
            "sys/fs/cgroup/other/cgroup.procs": "1\n12\n",
            "sys/fs/cgroup/mine/memory.max": "8192\n",
            "sys/fs/cgroup/mine/cgroup.procs": "1\n{pid}\n",
        },
        (8192, 0, (2, "/")),
    ),
    "v2-below-the-namespace-root-under-a-mount-from-further-out": (
        "0::/job\n",
        "42 32 0:38 /../.. /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
        {
            "sys/fs/cgroup/a/memory.max": "16384\n",
            "sys/fs/cgroup/a/memory.current": "4096\n",
            "sys/fs/cgroup/a/ns/memory.max": "max\n",
            "sys/fs/cgroup/a/ns/job/memory.max": "65536\n",
            "sys/fs/cgroup/a/ns/job/cgroup.procs": "{pid}\n",
            "sys/fs/cgroup/b/ns/job/memory.max": "4096\n",
            "sys/fs/cgroup/b/ns/job/cgroup.procs": "7\n",
        },
        (16384, 4096, (2, "/..")),
    ),
    "v2-no-cgroup-under-a-mount-from-outside-holds-the-process": (
        "0::/\n",
        "42 32 0:38 /.. /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
        {"sys/fs/cgroup/other/memory.max": "4096\n", "sys/fs/cgroup/other/cgroup.procs": "1\n"},
        NO_LEVEL,
    ),
    "v1-at-the-namespace-root-under-a-mount-from-outside": (
        "4:memory:/\n0::/\n",
        "36 32 0:33 /../../.. /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n",
        {
            "sys/fs/cgroup/memory/memory.limit_in_bytes": "9223372036854771712\n",
            "sys/fs/cgroup/memory/api/x/job/memory.limit_in_bytes": "805306368\n",
            "sys/fs/cgroup/memory/api/x/job/cgroup.procs": "{pid}\n",
        },
        (768 * 2**20, 0, (1, "/")),
    ),
    "v2-dots-inside-the-mount": (
        "0::/a/./b/../c/\n",
        V2_MOUNT,
        {"sys/fs/cgroup/a/c/memory.max": "4096\n", "sys/fs/cgroup/a/b/memory.max": "1\n"},
        (4096, 0, (2, "/a/c")),
    ),
    "v1-cgroup-above-the-mount-root": (
        "4:memory:/../../other\n0::/\n",
        V1_MOUNT,
        {
            "sys/fs/cgroup/memory/memory.limit_in_bytes": "805306368\n",
            "sys/fs/other/memory.limit_in_bytes": "4096\n",
        },
        NO_LEVEL,
    ),
    # A limit of 0 bytes is a limit, not a file that could not be read.
    "v2-limit-of-zero-bytes": (
        "0::/a\n",
        V2_MOUNT,
        {"sys/fs/cgroup/memory.max": "max\n", "sys/fs/cgroup/a/memory.max": "0\n"},
        (0, 0, (2, "/a")),
    ),
    # What is in use is the level's charge less the file cache its
    # memory.stat counts on the active and inactive lists, 50 + 100 MiB here
    # (v1: the hierarchy's total_, not the cgroup's own). Shared memory (20
    # MiB, in `file` and `shmem`, on the anonymous lists) stays in use.
    "v2-charge-less-active-and-inactive-file-cache": (
        "0::/job\n",
        V2_MOUNT,
        {
            "sys/fs/cgroup/job/memory.max": "1073741824\n",
            "sys/fs/cgroup/job/memory.current": "629145600\n",
            "sys/fs/cgroup/job/memory.stat": (
                "anon 400000000\nfile 178257920\nshmem 20971520\ninactive_anon 1\nactive_anon 20971520\n"
                "inactive_file 104857600\nactive_file 52428800\n"
            ),
        },
        (GiB, 450 * 2**20, (2, "/job")),
    ),
    # Reclaimable slab (dentries and inodes, 200 MiB here) is reclaimed as
    # the file cache is; unreclaimable slab stays in use.
    "v2-charge-less-reclaimable-slab": (
        "0::/job\n",
        V2_MOUNT,
        {
            "sys/fs/cgroup/job/memory.max": "1073741824\n",
            "sys/fs/cgroup/job/memory.current": "524288000\n",
            "sys/fs/cgroup/job/memory.stat": (
                "anon 209715200\nfile 52428800\nslab 262144000\nslab_reclaimable 209715200\n"
                "slab_unreclaimable 52428800\ninactive_file 52428800\nactive_file 0\n"
            ),
        },
        (GiB, 250 * 2**20, (2, "/job")),
    ),
    "v1-usage-less-the-hierarchys-active-and-inactive-file-cache": (
        "4:memory:/job\n0::/\n",
        V1_MOUNT,
        {
            "sys/fs/cgroup/memory/job/memory.limit_in_bytes": "805306368\n",
            "sys/fs/cgroup/memory/job/memory.usage_in_bytes": "314572800\n",
            "sys/fs/cgroup/memory/job/memory.stat": (
                "cache 1\nshmem 1\ninactive_file 1\nactive_file 1\ntotal_cache 167772160\n"
                "total_shmem 10485760\ntotal_active_anon 10485760\ntotal_inactive_file 104857600\n"
                "total_active_file 52428800\n"
            ),
        },
        (768 * 2**20, 150 * 2**20, (1, "/job")),
    ),
    # Counts whose sum passes 64 bits saturate: the cache covers the charge.
    "v2-file-cache-beyond-64-bits": (
        "0::/a\n",
        V2_MOUNT,
        {
            "sys/fs/cgroup/a/memory.max": "16384\n",
            "sys/fs/cgroup/a/memory.current": "8192\n",
            "sys/fs/cgroup/a/memory.stat": "inactive_file 4097\nactive_file 18446744073709551615\n",
        },
        (16384, 0, (2, "/a")),
    ),
    # A limit that can never be reached is none, and its level's charge (here
    # beyond the limit, which would leave nothing) is not read: v1's "no
    # limit", the largest count the kernel's page counter holds, at the top
    # of its hierarchy, and a limit above the machine's memory.
    "v1-no-limit-at-the-top-is-not-read": (
        "4:memory:/job\n0::/\n",
        V1_MOUNT,
        {
            "sys/fs/cgroup/memory/memory.limit_in_bytes": "9223372036854771712\n",
            "sys/fs/cgroup/memory/memory.usage_in_bytes": "18446744073709551615\n",
            "sys/fs/cgroup/memory/job/memory.limit_in_bytes": "805306368\n",
            "sys/fs/cgroup/memory/job/memory.usage_in_bytes": "104857600\n",
        },
        (768 * 2**20, 100 * 2**20, (1, "/job")),
    ),
    "v2-limit-above-the-machines-memory-is-not-read": (
        "0::/a\n",
        V2_MOUNT,
        {
            "sys/fs/cgroup/a/memory.max": f"{PHYSICAL + 4096}\n",
            "sys/fs/cgroup/a/memory.current": f"{2 * PHYSICAL}\n",
        },
        NO_LEVEL,
    ),
    "v2-limit-of-the-machines-memory-is-one": (
        "0::/a\n",
        V2_MOUNT,
        {"sys/fs/cgroup/a/memory.max": f"{PHYSICAL}\n", "sys/fs/cgroup/a/memory.current": f"{GiB}\n"},
        (PHYSICAL, GiB, (2, "/a")),
    ),
    # A parent's charge counts its other children too: a larger limit with
    # less left binds before the smaller one.
    "v2-the-level-with-least-left-binds": (
        "0::/a/b\n",
        V2_MOUNT,
        {
            "sys/fs/cgroup/a/memory.max": "2147483648\n",
            "sys/fs/cgroup/a/memory.current": "2040109465\n",
            "sys/fs/cgroup/a/b/memory.max": "1073741824\n",
            "sys/fs/cgroup/a/b/memory.current": "209715200\n",
        },
        (2 * GiB, 2040109465, (2, "/a")),
    ),
    "v1-and-v2-together-the-least-left": (
        "4:memory:/job\n0::/job\n",
        V1_MOUNT + V2_MOUNT,
        {
            "sys/fs/cgroup/memory/job/memory.limit_in_bytes": "805306368\n",
            "sys/fs/cgroup/memory/job/memory.usage_in_bytes": "734003200\n",
            "sys/fs/cgroup/job/memory.max": "536870912\n",
            "sys/fs/cgroup/job/memory.current": "104857600\n",
        },
        (768 * 2**20, 700 * 2**20, (1, "/job")),
    ),
    # Charged beyond its limit (a limit lowered below the charge): nothing left.
    "v2-charge-above-the-limit": (
        "0::/a\n",
        V2_MOUNT,
        {"sys/fs/cgroup/a/memory.max": "4096\n", "sys/fs/cgroup/a/memory.current": "8192\n"},
        (4096, 8192, (2, "/a")),
    ),
    "v2-inactive-file-cache-above-the-charge": (
        "0::/a\n",
        V2_MOUNT,
        {
            "sys/fs/cgroup/a/memory.max": "4096\n",
            "sys/fs/cgroup/a/memory.current": "1024\n",
            "sys/fs/cgroup/a/memory.stat": "inactive_file 2048\n",
        },
        (4096, 0, (2, "/a")),
    ),
    "v2-charge-and-statistics-missing-count-nothing": (
        "0::/a\n",
        V2_MOUNT,
        {"sys/fs/cgroup/a/memory.max": "4096\n", "sys/fs/cgroup/a/memory.current/": ""},
        (4096, 0, (2, "/a")),
    ),
    "limit-files-missing": ("0::/a/b\n", V2_MOUNT, {}, NO_LEVEL),
    "no-cgroup-tables": (None, None, {}, NO_LEVEL),
    "unreadable-limit-file": ("0::/\n", V2_MOUNT, {"sys/fs/cgroup/memory.max/": ""}, NO_LEVEL),
}


def write_tree(root, tree):
    cgroup, mountinfo, files, _limit = TREES[tree]
    tables = {"proc/self/cgroup": cgroup, "proc/self/mountinfo": mountinfo}
    for name, text in {**tables, **files}.items():
        if text is None:
            continue
        # This process, which the probe reads the tree from, where a cgroup holds it.
        text = text.replace("{pid}", str(os.getpid()))
        path = root / name
        if name.endswith("/"):  # a directory where the file should be
            path.mkdir(parents=True)
            continue
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


def cgroup_limit(probe, root, physical):
    """(bytes, in use, (hierarchy version, cgroup path), source) of the
    tightest cgroup limit read from the tree below root, on a machine of
    `physical` bytes of memory."""
    limit, in_use, version = ctypes.c_uint64(), ctypes.c_uint64(), ctypes.c_int()
    path = ctypes.create_string_buffer(4096)
    source = probe.quorvex_probe_cgroup_memory_limit(
        str(root).encode(),
        physical,
        ctypes.byref(limit),
        ctypes.byref(in_use),
        ctypes.byref(version),
        path,
        len(path),
    )
    return limit.value, in_use.value, (version.value, path.value.decode()), source


@pytest.mark.parametrize("tree", list(TREES))
def test_cgroup_limits_from_fixture_trees(probe, tmp_path, tree):
    write_tree(tmp_path, tree)
    limit, in_use, level = TREES[tree][3]
    source = NO_LIMIT if limit == NONE else CGROUP
    assert cgroup_limit(probe, tmp_path, PHYSICAL) == (limit, in_use, level, source)


# name: (/proc/meminfo, (limit, in use, physical memory, swap))
MEMINFO = {
    "memory-and-swap-in-use": (
        "MemTotal:        8388608 kB\nMemFree:  1 kB\nMemAvailable:    5242880 kB\n"
        "SwapCached:  0 kB\nSwapTotal:       2097152 kB\nSwapFree:        1048576 kB\n",
        (10 * GiB, 4 * GiB, 8 * GiB, 2 * GiB),
    ),
    "no-swap": (
        "MemTotal:        8388608 kB\nMemAvailable:    7340032 kB\nSwapTotal:  0 kB\nSwapFree:  0 kB\n",
        (8 * GiB, GiB, 8 * GiB, 0),
    ),
    # Kernels before 3.14 do not estimate what is available: nothing counted.
    "no-estimate-of-what-is-available": (
        "MemTotal:        8388608 kB\nMemFree:  1048576 kB\nSwapTotal:  0 kB\n",
        (8 * GiB, 0, 8 * GiB, 0),
    ),
    # The largest counts of KiB whose bytes fit in 64 bits: their sums
    # saturate, so all of it is free and nothing in use.
    "sizes-whose-sums-pass-64-bits": (
        "MemTotal: 18014398509481983 kB\nMemAvailable: 18014398509481983 kB\n"
        "SwapTotal: 18014398509481983 kB\nSwapFree: 18014398509481983 kB\n",
        (NONE, 0, 18014398509481983 * 1024, 18014398509481983 * 1024),
    ),
}


def machine_limit(probe, root):
    """(bytes, in use, physical, swap, source) of the machine's limit read below root."""
    values = [ctypes.c_uint64() for _ in range(4)]
    source = probe.quorvex_probe_machine_memory_limit(str(root).encode(), *map(ctypes.byref, values))
    return (*(value.value for value in values), source)


@pytest.mark.parametrize("case", list(MEMINFO))
def test_the_machines_limit_and_use_from_meminfo(probe, tmp_path, case):
    text, expected = MEMINFO[case]
    (tmp_path / "proc").mkdir()
    (tmp_path / "proc/meminfo").write_text(text)
    assert machine_limit(probe, tmp_path) == (*expected, MACHINE)


def test_without_meminfo_the_machine_has_its_own_size_and_nothing_counted_in_use(probe, tmp_path):
    physical = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    limit, in_use, got_physical, swap, source = machine_limit(probe, tmp_path)
    assert (in_use, got_physical, source) == (0, physical, MACHINE)
    assert limit == physical + swap


@pytest.mark.parametrize(
    "status, mapped",
    [
        (
            "Name:\tpython\nVmPeak:\t  9 kB\nVmSize:\t  2048 kB\nVmLck:\t 0 kB\nVmData:\t  1024 kB\n",
            (2 * 2**20, 2**20),
        ),
        ("Name:\tpython\n", (0, 0)),
        (None, (0, 0)),
    ],
    ids=["both", "neither", "no-status-file"],
)
def test_the_processs_mappings_from_its_status(probe, tmp_path, status, mapped):
    if status is not None:
        (tmp_path / "proc/self").mkdir(parents=True)
        (tmp_path / "proc/self/status").write_text(status)
    address_space, data = ctypes.c_uint64(), ctypes.c_uint64()
    readable = probe.quorvex_probe_mapped_memory(
        str(tmp_path).encode(), ctypes.byref(address_space), ctypes.byref(data)
    )
    assert (readable, address_space.value, data.value) == (1, *mapped)


# fill() lowers the process's open-file limit and fills it, so that no file
# can be opened until free() gives one descriptor back.
FILL_DESCRIPTORS = """
import os, resource
held = []

def fill():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(soft, 256), hard))
    try:
        while True:
            held.append(os.open(os.devnull, os.O_RDONLY))
    except OSError:
        pass

def free():
    os.close(held.pop())
"""


def run_out_of_descriptors(script):
    result = subprocess.run(
        [sys.executable, "-c", FILL_DESCRIPTORS + textwrap.dedent(script)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    return result.stdout.splitlines()


# A reader of the guard's, run on a fixture tree with no file descriptor free,
# then with one: it prints its result and the values it read.
READ_WITHOUT_DESCRIPTORS = """
import sys
sys.path.insert(0, {tests!r})
import ctypes
from conftest import load_probe
probe = load_probe()
root = {root!r}.encode()
values = []
def out(*kinds):
    values[:] = [kind() for kind in kinds]
    return map(ctypes.byref, values)
path = ctypes.create_string_buffer(64)
def read():
    result = {call}
    print(result, *(value.value for value in values))
fill()
read()
free()
read()
"""

# reader: (the probe's call, with out(...) for the values it reads, files of
# the tree, without a descriptor, with one)
READERS = {
    "cgroup": (
        "probe.quorvex_probe_cgroup_memory_limit("
        "root, 2**40, *out(ctypes.c_uint64, ctypes.c_uint64, ctypes.c_int), path, len(path))",
        {
            "proc/self/cgroup": "0::/a\n",
            "proc/self/mountinfo": V2_MOUNT,
            "sys/fs/cgroup/a/memory.max": "1073741824\n",
        },
        f"{UNREADABLE} 0 0 0",
        f"{CGROUP} {GiB} 0 2",
    ),
    "machine": (
        "probe.quorvex_probe_machine_memory_limit(root, *out(*[ctypes.c_uint64] * 4))",
        {"proc/meminfo": MEMINFO["memory-and-swap-in-use"][0]},
        f"{UNREADABLE} 0 0 0 0",
        f"{MACHINE} {10 * GiB} {4 * GiB} {8 * GiB} {2 * GiB}",
    ),
    "mappings": (
        "probe.quorvex_probe_mapped_memory(root, *out(ctypes.c_uint64, ctypes.c_uint64))",
        {"proc/self/status": "VmSize:\t  2048 kB\nVmData:\t  1024 kB\n"},
        "0 0 0",
        f"1 {2 * 2**20} {2**20}",
    ),
}


@pytest.mark.parametrize("reader", list(READERS))
def test_a_file_that_cannot_be_opened_for_want_of_descriptors_makes_what_is_left_unknown(tmp_path, reader):
    # Unknown for now is not "no limit", nor "nothing in use": a 1 GiB
    # cgroup's limit unread would let a solve through that the out-of-memory
    # killer then ends.
    call, files, unknown, known = READERS[reader]
    for name, text in files.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text(text)
    script = READ_WITHOUT_DESCRIPTORS.format(tests=os.path.dirname(__file__), call=call, root=str(tmp_path))
    assert run_out_of_descriptors(script) == [unknown, known]


@pytest.mark.skipif(
    "ASAN_OPTIONS" in os.environ,
    reason="the sanitizer's own type checks need a file descriptor, and report a false error without one",
)
def test_without_a_file_descriptor_only_solves_that_need_no_limit_run(probe):
    # Solves budgeted at 1 MiB or less read no limit; the next size up does.
    unchecked = points_for(probe, 2**20)
    checked = unchecked + 1
    need, per_point, _ = solve_budget(probe, checked)
    lines = run_out_of_descriptors(
        f"""
        import _quorvex, numpy as np
        calls = []
        def kernel(tau):
            calls.append(len(tau))
            raise LookupError("the kernel was reached")
        fill()
        for n in ({unchecked}, {checked}):
            try:
                _quorvex.solve_volterra(kernel, 1.0, n)
            except BaseException as error:
                print(n, type(error).__name__, len(calls))
                if isinstance(error, MemoryError):
                    print(error)
        free()
        try:
            _quorvex.solve_volterra(kernel, 1.0, {checked})
        except LookupError:
            print("with a descriptor", len(calls))
        """
    )
    assert lines == [
        f"{unchecked} LookupError 1",
        f"{checked} MemoryError 1",
        f"solve_volterra: {checked} points need {need / 2**20:.2f} MiB of working storage ({per_point} "
        "bytes a point plus 64.00 KiB), and how much memory is left for it is unknown: a file that tells "
        "(the cgroups' limits and use, /proc/meminfo, /proc/self/status) could not be read (no file "
        "descriptor, or no kernel memory, was free to read it), so a solve this large is refused until it "
        "can be; refused before the kernel was called",
        "with a descriptor 2",
    ]


# A byte count as a refusal gives it: "1.50 GiB (1610612736 bytes)", or
# "512 bytes" below a KiB; the exact count is the group `name` or `name`_small.
def byte_count(name):
    return rf"(?:[\d.]+ [KMGTPE]iB \((?P<{name}>\d+) bytes\)|(?P<{name}_small>\d+) bytes)"


REFUSAL = re.compile(
    r"solve_volterra: (?P<n>\d+) points need [\d.]+ [KMGTPE]iB of working storage "
    r"\((?P<per_point>\d+) bytes a point plus 64.00 KiB\), "
    rf"above the {byte_count('left')} left of the {byte_count('limit')} this process may hold, "
    rf"a limit set by (?P<source>.*), with {byte_count('in_use')} in use (?P<where>.*?)"
    rf"(?:, and {byte_count('reserved')} reserved by other solves under way in this process)?; "
    r"refused before the kernel was called"
)


def refusal_counts(message):
    """What a refusal that counts what is in use says: n, bytes a point, left,
    limit, in use, reserved by other solves (numbers), source and where the
    use is counted (texts)."""
    match = REFUSAL.fullmatch(message)
    assert match, message
    names = ("left", "limit", "in_use", "reserved")
    counts = {name: int(match[name] or match[f"{name}_small"] or 0) for name in names}
    numbers = {"n": int(match["n"]), "per_point": int(match["per_point"])}
    return {**numbers, **counts, "source": match["source"], "where": match["where"]}


def left_besides_rlimits():
    """What this process may still take under the machine and its cgroups,
    whatever its rlimits."""
    probe = load_probe()
    physical = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    limits = [machine_limit(probe, ""), cgroup_limit(probe, "", physical)]
    return min(max(limit - in_use, 0) for limit, in_use, *_ in limits)


RLIMITS = {
    "RLIMIT_AS": ("VmSize", "its address-space rlimit, RLIMIT_AS", "by its mappings (VmSize)"),
    "RLIMIT_DATA": ("VmData", "its data rlimit, RLIMIT_DATA", "by its data mappings (VmData)"),
}


@pytest.mark.skipif("ASAN_OPTIONS" in os.environ, reason="sanitizer shadow memory needs the address space")
@pytest.mark.parametrize("rlimit", list(RLIMITS))
def test_a_solve_over_an_rlimit_is_refused_before_the_kernel_runs(rlimit):
    # The rlimit leaves the child 2 GiB at most; with more left under the
    # machine and the cgroups, it is the rlimit that refuses.
    if left_besides_rlimits() < 3 * GiB:
        pytest.skip("the machine or a cgroup has less than 3 GiB left for this process")
    script = textwrap.dedent(
        f"""
        import resource, _quorvex, numpy as np
        with open("/proc/self/status") as f:
            used = max(int(line.split()[1]) * 1024 for line in f if line.startswith(("VmSize", "VmData")))
        limit = used + 2 * 2**30
        resource.setrlimit(resource.{rlimit}, (limit, resource.RLIM_INFINITY))
        calls = []
        def kernel(tau):
            calls.append(len(tau))
            return np.exp(-tau)
        try:
            # The grids alone fit (24 bytes a node), the whole solve (40 or
            # more) does not.
            _quorvex.solve_volterra(kernel, 1.0, limit // 32)
        except MemoryError as error:
            print("MemoryError", len(calls))
            print(error)
        t, x = _quorvex.solve_volterra(kernel, 1.0, 1000)
        print("solved", len(calls), len(x))
        """
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    refused, message, solved = result.stdout.splitlines()
    assert [refused, solved] == ["MemoryError 0", "solved 1 1000"]
    said = refusal_counts(message)
    _, source, where = RLIMITS[rlimit]
    assert (said["source"], said["where"]) == (source, where)
    assert said["left"] + said["in_use"] == said["limit"]


@pytest.mark.skipif("ASAN_OPTIONS" in os.environ, reason="sanitizer shadow memory needs the address space")
@pytest.mark.parametrize("rlimit", list(RLIMITS))
def test_what_the_process_has_mapped_counts_against_its_rlimits(probe, rlimit):
    # A solve of 512 MiB under an rlimit 1 GiB above what is mapped passes the
    # guard (its kernel is reached), and is refused while 768 MiB more is
    # mapped: it would otherwise fail part way, after the kernel ran.
    status_key, source, where = RLIMITS[rlimit]
    n = points_for(probe, 512 * 2**20)
    if left_besides_rlimits() < 3 * GiB:
        pytest.skip("the machine or a cgroup has less than 3 GiB left for this process")
    script = textwrap.dedent(
        f"""
        import resource, _quorvex, numpy as np
        def mapped():
            with open("/proc/self/status") as f:
                return next(int(line.split()[1]) * 1024 for line in f if line.startswith("{status_key}:"))
        resource.setrlimit(resource.{rlimit}, (mapped() + 2**30, resource.RLIM_INFINITY))
        def kernel(tau):
            raise LookupError
        def solve():
            try:
                _quorvex.solve_volterra(kernel, 1.0, {n})
            except LookupError:
                return "kernel reached"
            except MemoryError as error:
                return str(error)
        print(solve())
        held = bytearray(768 * 2**20)
        print(solve())
        del held
        print(solve())
        """
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    before, refused, after = result.stdout.splitlines()
    assert [before, after] == ["kernel reached", "kernel reached"]
    said = refusal_counts(refused)
    assert (said["n"], said["source"], said["where"]) == (n, source, where)
    assert said["in_use"] >= 768 * 2**20 and said["left"] < 512 * 2**20
    assert said["left"] + said["in_use"] == said["limit"]


# A child under an rlimit `headroom` bytes above what it has mapped solves
# {n} points; once the kernel has returned, an alarm stops the march at its
# first poll, which comes after its tables, the solve's last allocation.
FITS_UNDER_AN_RLIMIT = """
import resource, signal, _quorvex, numpy as np
class Stopped(Exception):
    pass
def stop(signum, frame):
    raise Stopped
signal.signal(signal.SIGALRM, stop)
_quorvex.solve_volterra(lambda tau: np.exp(-tau), 1.0, 40)  # NumPy loaded
calls = []
def kernel(tau):
    calls.append(len(tau))
    values = np.exp(-tau)
    signal.setitimer(signal.ITIMER_REAL, 0.001)
    return values
with open("/proc/self/status") as f:
    mapped = next(int(line.split()[1]) * 1024 for line in f if line.startswith("{field}:"))
resource.setrlimit(resource.{rlimit}, (mapped + {headroom}, resource.RLIM_INFINITY))
try:
    _quorvex.solve_volterra(kernel, 1.0, {n})
    print("completed", len(calls))
except Stopped:
    print("stopped in the march", len(calls))
except MemoryError as error:
    print("MemoryError", len(calls))
    print(error)
"""


@pytest.mark.skipif("ASAN_OPTIONS" in os.environ, reason="sanitizer shadow memory needs the address space")
@pytest.mark.parametrize("rlimit", list(RLIMITS))
@pytest.mark.parametrize("margin", [256 * 1024, -256 * 1024], ids=["budget-fits", "budget-does-not-fit"])
def test_a_solve_is_refused_only_when_its_budget_does_not_fit(probe, rlimit, margin):
    # The budget is what the solve holds on this machine's target (40 bytes
    # a point with AVX-512, 64 with SSE2, 96 with AVX2, and 64 KiB): with it
    # and a little to spare left, the solve gets every allocation it makes;
    # with a little less, it is refused. At 128 bytes a point for every
    # target, 140,000 points were refused with 12 MiB to spare, and needed 5.
    if left_besides_rlimits() < GiB:
        pytest.skip("the machine or a cgroup has less than 1 GiB left for this process")
    n = 140_000
    need = solve_budget(probe, n)[0]
    field = RLIMITS[rlimit][0]
    script = FITS_UNDER_AN_RLIMIT.format(field=field, rlimit=rlimit, headroom=need + margin, n=n)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    if margin > 0:
        assert lines == ["stopped in the march 1"]
    else:
        assert lines[0] == "MemoryError 0"
        said = refusal_counts(lines[1])
        assert (said["n"], said["source"]) == (n, RLIMITS[rlimit][1])


# Threads each start a solve of {n} points at once under an address-space
# rlimit with room for {room} solves' budgets: the kernel of each one admitted
# waits until every other has been decided. Then one solve after another,
# each leaving a different way, each with the same room beside what is then
# mapped: the rlimit admits each only if every solve before gave its
# reservation back.
CONCURRENT_SOLVES = """
import resource, signal, threading, time, _quorvex, numpy as np
class Private(Exception):
    pass
def stop(signum, frame):
    raise Private
signal.signal(signal.SIGALRM, stop)
n, threads = {n}, {threads}
start, release = threading.Event(), threading.Event()
outcomes = []
def waits(tau):
    outcomes.append("kernel reached")
    release.wait(60)
    raise Private
def solve():
    start.wait()
    try:
        _quorvex.solve_volterra(waits, 1.0, n)
    except Private:
        outcomes.append("admitted")
    except MemoryError as error:
        outcomes.append(str(error))
workers = [threading.Thread(target=solve) for _ in range(threads)]
for worker in workers:
    worker.start()
_quorvex.solve_volterra(lambda tau: np.exp(-tau), 1.0, 40)  # NumPy loaded
def room_for_one():
    with open("/proc/self/status") as f:
        mapped = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (mapped + int({room} * {budget}), resource.RLIM_INFINITY))
room_for_one()
start.set()
deadline = time.monotonic() + 30
def refused():
    return sum(not o.startswith(("kernel", "admitted")) for o in outcomes)
while refused() < threads - 1 and time.monotonic() < deadline:
    time.sleep(0.01)
release.set()
for worker in workers:
    worker.join()
print(outcomes.count("kernel reached"), outcomes.count("admitted"))
for outcome in outcomes:
    if outcome.startswith("solve_volterra"):
        print(outcome)
def raising(error):
    def kernel(tau):
        raise error
    return kernel
def stopped_in_the_march(tau):
    values = np.exp(-tau)
    signal.setitimer(signal.ITIMER_REAL, 0.001)
    return values
ways_out = {{
    "kernel raises": raising(Private),
    "kernel interrupted": raising(KeyboardInterrupt),
    "result refused": lambda tau: np.zeros((len(tau), 1)),
    "march interrupted": stopped_in_the_march,
    "completed": lambda tau: np.exp(-tau),
    "kernel raises again": raising(Private),
}}
for way, kernel in ways_out.items():
    room_for_one()  # what the allocator kept of the solve before is in use
    try:
        _quorvex.solve_volterra(kernel, 1.0, n)
        print(way, "returned")
    except BaseException as error:
        print(way, type(error).__name__)
"""


@pytest.mark.skipif("ASAN_OPTIONS" in os.environ, reason="sanitizer shadow memory needs the address space")
def test_solves_under_way_at_once_reserve_their_memory_and_give_it_back_however_they_end(probe):
    # Without the reservation every solve was admitted (each saw only what
    # the others had allocated so far, before their kernels returned) and,
    # in a cgroup, the process was killed once their marches began.
    if left_besides_rlimits() < GiB:
        pytest.skip("the machine or a cgroup has less than 1 GiB left for this process")
    n, threads = 30_000, 4
    budget = solve_budget(probe, n)[0]
    script = CONCURRENT_SOLVES.format(n=n, threads=threads, room=1.9, budget=budget)
    # One malloc arena: a thread's own arena maps 64 MiB of address space.
    env = dict(os.environ, MALLOC_ARENA_MAX="1")
    result = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=120, env=env
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "1 1"  # one admitted, whose kernel ran
    refusals = [refusal_counts(line) for line in lines[1:threads]]
    assert len(refusals) == threads - 1
    for said in refusals:
        assert (said["n"], said["source"], said["reserved"]) == (n, RLIMITS["RLIMIT_AS"][1], budget)
        assert said["left"] + said["in_use"] + said["reserved"] == said["limit"]
    assert lines[threads:] == [
        "kernel raises Private",
        "kernel interrupted KeyboardInterrupt",
        "result refused ValueError",
        "march interrupted Private",
        "completed returned",
        "kernel raises again Private",
    ]


# The guard's refusal says what the solve needs, what is left, the limit, what
# is in use (and reserved by other solves under way) and where the limit comes
# from. name: (n_points, limit bytes, bytes in use, source, what else it tells
# of its source (the machine's physical memory and swap, a cgroup's hierarchy
# version and path, what other solves have reserved), the message after "of
# working storage (40 bytes a point plus 64.00 KiB), ")
REFUSALS = {
    "machine-with-swap": (
        10**10,
        10 * GiB,
        3 * GiB,
        MACHINE,
        {"machine": (8 * GiB, 2 * GiB)},
        "372.53 GiB",
        "above the 7.00 GiB (7516192768 bytes) left of the 10.00 GiB (10737418240 bytes) this process "
        "may hold, a limit set by the machine's physical memory plus swap (8.00 GiB + 2.00 GiB), with "
        "3.00 GiB (3221225472 bytes) in use on the machine (all but MemAvailable and SwapFree)",
    ),
    "machine-without-swap": (
        10**10,
        8 * GiB,
        0,
        MACHINE,
        {"machine": (8 * GiB, 0)},
        "372.53 GiB",
        "above the 8.00 GiB (8589934592 bytes) left of the 8.00 GiB (8589934592 bytes) this process may "
        "hold, a limit set by the machine's physical memory (no swap), with 0 bytes in use on the "
        "machine (all but MemAvailable and SwapFree)",
    ),
    "cgroup": (
        5 * 10**6,
        512 * 2**20,
        200 * 2**20,
        CGROUP,
        {"cgroup": (2, "/user.slice/job.scope")},
        "190.80 MiB",
        "above the 312.00 MiB (327155712 bytes) left of the 512.00 MiB (536870912 bytes) this process "
        "may hold, a limit set by the memory limit of a cgroup this process is in (memory.max, or "
        "memory.limit_in_bytes under cgroup v1, from its own cgroup up), that of /user.slice/job.scope "
        "under cgroup v2, with 200.00 MiB (209715200 bytes) in use in that cgroup (its memory.current, "
        "or memory.usage_in_bytes under v1, less what the kernel reclaims: its file cache, active and "
        "inactive, and under v2 its reclaimable slab)",
    ),
    "cgroup-charged-beyond-its-limit": (
        200_000,
        4096,
        8192,
        CGROUP,
        {"cgroup": (1, "/")},
        "7.69 MiB",
        "above the 0 bytes left of the 4.00 KiB (4096 bytes) this process may hold, a limit set by the "
        "memory limit of a cgroup this process is in (memory.max, or memory.limit_in_bytes under cgroup "
        "v1, from its own cgroup up), that of / under cgroup v1, with 8.00 KiB (8192 bytes) in use in "
        "that cgroup (its memory.current, or memory.usage_in_bytes under v1, less what the kernel "
        "reclaims: its file cache, active and inactive, and under v2 its reclaimable slab)",
    ),
    # Solves under way elsewhere in the process take what they have reserved
    # off what is left.
    "rlimit-as-with-other-solves-under-way": (
        10**8,
        8 * GiB,
        GiB,
        RLIMIT_AS,
        {"reserved": 5 * GiB + 5},
        "3.73 GiB",
        "above the 2.00 GiB (2147483643 bytes) left of the 8.00 GiB (8589934592 bytes) this process may "
        "hold, a limit set by its address-space rlimit, RLIMIT_AS, with 1.00 GiB (1073741824 bytes) in "
        "use by its mappings (VmSize), and 5.00 GiB (5368709125 bytes) reserved by other solves under way "
        "in this process",
    ),
    "rlimit-as": (
        10**8,
        2 * GiB,
        1000,
        RLIMIT_AS,
        {},
        "3.73 GiB",
        "above the 2.00 GiB (2147482648 bytes) left of the 2.00 GiB (2147483648 bytes) this process may "
        "hold, a limit set by its address-space rlimit, RLIMIT_AS, with 1000 bytes in use by its "
        "mappings (VmSize)",
    ),
    "rlimit-data": (
        10**8,
        3 * GiB,
        GiB + 100 * 2**20,
        RLIMIT_DATA,
        {},
        "3.73 GiB",
        "above the 1.90 GiB (2042626048 bytes) left of the 3.00 GiB (3221225472 bytes) this process may "
        "hold, a limit set by its data rlimit, RLIMIT_DATA, with 1.10 GiB (1178599424 bytes) in use by "
        "its data mappings (VmData)",
    ),
    # Neither has a use to count.
    "beyond-any-array": (
        2**60,
        (2**60 - 1) * 8,
        0,
        ADDRESS_SPACE,
        {},
        "40.00 EiB",
        "above the 8.00 EiB (9223372036854775800 bytes) this process may hold, a limit set by the address "
        "space: no array of doubles can be longer than 1152921504606846975",
    ),
    "no-limit-found": (
        2**58,
        NONE,
        0,
        NO_LIMIT,
        {},
        "10.00 EiB",
        "above the 16.00 EiB (18446744073709551615 bytes) this process may hold, a limit set by the "
        "largest byte count 64 bits hold (no other limit was found)",
    ),
}


@pytest.mark.parametrize("case", list(REFUSALS))
def test_the_refusal_says_what_the_solve_needs_what_is_left_and_in_use_and_the_limits_source(probe, case):
    n, limit, in_use, source, context, needed, rest = REFUSALS[case]
    physical, swap = context.get("machine", (0, 0))
    version, path = context.get("cgroup", (0, ""))
    reserved = context.get("reserved", 0)
    text = ctypes.create_string_buffer(1024)
    solve = (n, 40, 64 * 1024, reserved)  # points, bytes a point, fixed bytes, reserved by others
    length = probe.quorvex_probe_memory_refusal_message(
        *solve, limit, in_use, source, physical, swap, path.encode(), version, text, len(text)
    )
    assert length < len(text)
    assert text.value.decode() == (
        f"solve_volterra: {n} points need {needed} of working storage (40 bytes a point plus 64.00 KiB), "
        f"{rest}; refused before the kernel was called"
    )


def test_a_solve_beyond_this_process_gets_the_refusal_as_a_memory_error(probe):
    limit, in_use = ctypes.c_uint64(), ctypes.c_uint64()
    source = probe.quorvex_probe_process_memory_limit(ctypes.byref(limit), ctypes.byref(in_use))
    calls = []
    with pytest.raises(MemoryError) as caught:
        _quorvex.solve_volterra(lambda tau: calls.append(tau) or tau, 1.0, 10**12)
    assert calls == []
    # The limit and its source as the guard read them here, whichever binds;
    # what is in use may have changed in between.
    start = {MACHINE: "the machine's physical memory", CGROUP: "the memory limit of a cgroup"}
    start |= {RLIMIT_AS: "its address-space rlimit", RLIMIT_DATA: "its data rlimit"}
    said = refusal_counts(str(caught.value))
    assert (said["n"], said["per_point"]) == (10**12, solve_budget(probe, 10**12)[1])
    assert said["limit"] == limit.value and said["source"].startswith(start[source])
    assert said["left"] + said["in_use"] == said["limit"]


@pytest.mark.skipif("ASAN_OPTIONS" in os.environ, reason="sanitizer shadow memory needs the address space")
def test_a_genuine_allocation_failure_keeps_the_standard_text():
    # The guard passes (the solve fits under the rlimit), then the kernel takes
    # all but a few MiB of the address space left: the solve's own copy of
    # the kernel's values (16 MiB) cannot be allocated.
    script = textwrap.dedent(
        """
        import resource, signal, _quorvex, numpy as np
        def address_space():
            with open("/proc/self/status") as f:
                return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize"))
        limit = address_space() + 2**30
        resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
        held = []
        def kernel(tau):
            values = np.exp(-tau)
            held.append(bytearray(limit - address_space() - 4 * 2**20))
            return values
        def too_long(signum, frame):
            raise TimeoutError("the copy was allocated: the march ran")
        signal.signal(signal.SIGALRM, too_long)
        signal.alarm(20)
        try:
            _quorvex.solve_volterra(kernel, 1.0, 2 * 2**20)
        except MemoryError as error:
            print("MemoryError", error, len(held))
        signal.alarm(0)
        held.clear()
        print("solved", len(_quorvex.solve_volterra(lambda tau: np.exp(-tau), 1.0, 1000)[1]))
        """
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["MemoryError std::bad_alloc 1", "solved 1000"]


def memory_cgroup_for_children():
    """(directory, limit file, cgroup path as this process sees it) of this
    process's own memory cgroup, where a child cgroup with a limit of its own
    can be made, or (None, why not, None)."""
    with open("/proc/self/cgroup") as f:
        memberships = [line.rstrip("\n").split(":", 2) for line in f]
    with open("/proc/self/mountinfo") as f:
        mounts = [line.split() for line in f]
    for fields in mounts:
        kind = fields[fields.index("-") + 1]
        options = fields[fields.index("-") + 3].split(",")
        if kind == "cgroup" and "memory" in options:
            paths = [path for _, controllers, path in memberships if "memory" in controllers.split(",")]
            limit_file = "memory.limit_in_bytes"
        elif kind == "cgroup2":
            paths = [path for hierarchy, _, path in memberships if hierarchy == "0"]
            limit_file = "memory.max"
        else:
            continue
        mount_root, mount_point = fields[3], fields[4]
        if not paths or not (paths[0] + "/").startswith(mount_root.rstrip("/") + "/"):
            continue
        directory = mount_point + paths[0][len(mount_root.rstrip("/")) :]
        if kind == "cgroup2":
            # v2 lets a cgroup's children have memory limits only where the
            # controller is enabled for them, and enables none for the
            # children of a cgroup that holds processes, the root cgroup
            # alone excepted: so only a suite in the root cgroup gets here.
            # Enabling it is not this test's to do.
            try:
                with open(os.path.join(directory, "cgroup.subtree_control")) as f:
                    if "memory" not in f.read().split():
                        continue
            except OSError:
                continue
        if os.access(directory, os.W_OK):
            return directory, limit_file, paths[0]
    why_not = (
        "no memory cgroup here in which this process may make a child: that needs cgroup v1's memory "
        "controller, or under cgroup v2 this process in the root cgroup with the memory controller enabled "
        "for its children (v2 enables controllers for the children of no other cgroup that holds processes), "
        "and the right to make cgroups there (root)"
    )
    return None, why_not, None


def filesystem_type(path):
    """The type of the file system `path` is on, from this process's mounts."""
    with open("/proc/self/mountinfo") as f:
        mounts = [line.split() for line in f]
    path = os.path.realpath(path)
    on = [fields for fields in mounts if (path + "/").startswith(fields[4].rstrip("/") + "/")]
    fields = max(on, key=lambda fields: len(fields[4]))
    return fields[fields.index("-") + 1]


# A child process run in a cgroup of its own with the given limit: it writes
# a file of `file` MiB to disk and reads it twice (file cache on the active
# list, charged to the cgroup, kept while the file is there), holds `ballast`
# MiB (written, so charged to the cgroup), then solves.
SOLVE_UNDER_A_CGROUP_LIMIT = """
import os, numpy as np, _quorvex
if {file}:
    with open({path!r}, "wb") as f:
        for _ in range({file}):
            f.write(bytes(2**20))
        f.flush()
        os.fsync(f.fileno())
    for _ in range(2):
        with open({path!r}, "rb") as f:
            while f.read(2**20):
                pass
ballast = b"b" * ({ballast} * 2**20)
calls = []
def kernel(tau):
    calls.append(len(tau))
    return np.exp(-tau)
try:
    t, x = _quorvex.solve_volterra(kernel, 1.0, {n})
    print("solved", len(calls), len(x))
except MemoryError as error:
    print("MemoryError", len(calls))
    print(error)
"""

# name: (limit in bytes, or in guard's budgets for the solve when a float, MiB
# held beside the solve, MiB of a file read twice before, n_points, outcome)
UNDER_A_CGROUP_LIMIT = {
    "limit-of-1.0x-the-need": (1.0, 0, 0, 300_000, "MemoryError 0"),
    "limit-of-1.1x-the-need": (1.1, 0, 0, 300_000, "MemoryError 0"),
    "200-MiB-held-under-256-MiB-for-2M-points": (256 * 2**20, 200, 0, 2_000_000, "MemoryError 0"),
    "200-MiB-held-under-256-MiB-for-140k-points": (256 * 2**20, 200, 0, 140_000, "solved 1 140000"),
    # The kernel reclaims the file cache, active as well as inactive, before
    # it fails a charge: counted in use, it left too little here.
    "96-MiB-file-read-twice-under-128-MiB-for-393k-points": (128 * 2**20, 0, 96, 393_216, "solved 1 393216"),
}


def run_in_a_new_cgroup(name, limit, script, command=()):
    """Runs `script` in a child process in a memory cgroup made for it, a child
    of this process's own, with `limit` bytes as its limit, through `command`
    (e.g. a cgroup namespace's unshare) when given, then removes the cgroup:
    (the child's result, the limit as the cgroup holds it, the cgroup's path
    as this process sees it, its hierarchy's version). Skips where no such
    cgroup can be made."""
    parent, limit_file, parent_path = memory_cgroup_for_children()
    if parent is None:
        pytest.skip(limit_file)
    name = f"quorvex-test-{os.getpid()}-{name}"
    cgroup = os.path.join(parent, name)
    try:
        os.mkdir(cgroup)
    except OSError as error:
        pytest.skip(f"no child cgroup can be made in {parent}: {error}")
    try:
        with open(os.path.join(cgroup, limit_file), "w") as f:
            f.write(str(limit))
        with open(os.path.join(cgroup, limit_file)) as f:
            limit = int(f.read())  # v1 rounds it down to whole pages
        # The shell moves itself into the cgroup, then becomes the child (by
        # its path: the wheel's suite runs with a PATH of its own).
        enter_and_run = 'echo $$ > "$1" && shift && exec "$@"'
        procs = os.path.join(cgroup, "cgroup.procs")
        result = subprocess.run(
            ["/bin/sh", "-c", enter_and_run, "sh", procs, *command, sys.executable, "-c", script],
            capture_output=True,
            text=True,
            timeout=120,
        )
    finally:
        os.rmdir(cgroup)
    version = 1 if limit_file == "memory.limit_in_bytes" else 2
    return result, limit, parent_path.rstrip("/") + "/" + name, version


def cgroup_source(path, version):
    """A refusal's source when it is the cgroup at `path`."""
    return (
        "the memory limit of a cgroup this process is in (memory.max, or memory.limit_in_bytes under "
        f"cgroup v1, from its own cgroup up), that of {path} under cgroup v{version}"
    )


@pytest.mark.skipif(
    "ASAN_OPTIONS" in os.environ, reason="the sanitizer's own memory takes much of a small cgroup's limit"
)
@pytest.mark.parametrize("case", list(UNDER_A_CGROUP_LIMIT))
def test_a_solve_in_a_real_cgroup_is_refused_not_killed_when_too_little_is_left(probe, tmp_path, case):
    # Before what is in use was counted, each refused case here was killed
    # by the out-of-memory killer (the interpreter alone has some 20 MiB
    # charged), 3 runs of 3.
    limit, ballast, file, n, outcome = UNDER_A_CGROUP_LIMIT[case]
    need = solve_budget(probe, n)[0]
    if isinstance(limit, float):
        limit = int(limit * need)
    if file and filesystem_type(tmp_path) in ("tmpfs", "ramfs"):
        pytest.skip(f"{tmp_path} is in memory: a file there is no file cache the kernel can reclaim")
    read_twice = tmp_path / "read-twice"
    script = SOLVE_UNDER_A_CGROUP_LIMIT.format(ballast=ballast, file=file, path=str(read_twice), n=n)
    try:
        result, limit, path, version = run_in_a_new_cgroup(case, limit, script)
    finally:
        read_twice.unlink(missing_ok=True)
    assert result.returncode == 0, f"exit {result.returncode} (-9: killed): {result.stderr}"
    lines = result.stdout.splitlines()
    assert lines[0] == outcome
    if outcome.startswith("MemoryError"):
        said = refusal_counts(lines[1])
        assert (said["n"], said["limit"]) == (n, limit)
        # The cgroup made for the child is the one named, as it sees it.
        assert said["source"] == cgroup_source(path, version)
        assert said["where"].startswith("in that cgroup")
        assert said["in_use"] >= ballast * 2**20 and said["left"] < need


# In a cgroup namespace of its own, rooted at its cgroup, the child sees the
# hierarchy's mount, made outside, rooted above its namespace's root ("/.."
# for each level); its kernel is never reached.
SOLVE_IN_A_NAMESPACE = """
import _quorvex, numpy as np
with open("/proc/self/cgroup") as f:
    print(*sorted({{line.split(":", 2)[2].strip() for line in f}}))
def kernel(tau):
    raise LookupError("the kernel was reached")
try:
    _quorvex.solve_volterra(kernel, 1.0, {n})
except BaseException as error:
    print(type(error).__name__)
    print(error)
"""


@pytest.mark.skipif(
    "ASAN_OPTIONS" in os.environ, reason="the sanitizer's own memory takes much of a small cgroup's limit"
)
def test_at_the_root_of_its_cgroup_namespace_a_process_still_finds_its_cgroups_limit(probe):
    # Before the cgroup was looked for below such a mount, the machine's
    # memory was the limit, and this solve's kernel was reached.
    unshare = shutil.which("unshare")
    if unshare is None:
        pytest.skip("no unshare(1) here to make a cgroup namespace")
    limit = 256 * 2**20
    n = points_for(probe, limit * 6 // 5)  # the grids alone fit, the whole solve does not
    result, limit, _, version = run_in_a_new_cgroup(
        "namespace", limit, SOLVE_IN_A_NAMESPACE.format(n=n), command=(unshare, "--cgroup")
    )
    if result.returncode != 0 and "unshare" in result.stderr:
        pytest.skip(f"no cgroup namespace can be made here: {result.stderr.strip()}")
    assert result.returncode == 0, result.stderr
    seen, error, message = result.stdout.splitlines()
    assert (seen, error) == ("/", "MemoryError")  # at its namespace's root in every hierarchy
    said = refusal_counts(message)
    assert (said["n"], said["limit"], said["source"]) == (n, limit, cgroup_source("/", version))
