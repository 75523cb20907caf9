"""A solve larger than the memory the process may hold (its cgroups' limits,
its rlimits, the machine) is refused with MemoryError before anything is
allocated or the kernel runs, rather than being killed part way."""

import ctypes
import os
import re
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

# name: (/proc/self/cgroup, /proc/self/mountinfo, {limit file: text}, limit)
TREES = {
    "v2-container-sees-its-own-cgroup-as-top": (
        "0::/\n",
        OTHER_MOUNTS + V2_MOUNT,
        {"sys/fs/cgroup/memory.max": "536870912\n"},
        512 * 2**20,
    ),
    "v2-parent-limit-binds-the-child": (
        "0::/user.slice/job.scope\n",
        V2_MOUNT,
        {
            "sys/fs/cgroup/user.slice/memory.max": "1073741824\n",
            "sys/fs/cgroup/user.slice/job.scope/memory.max": "max\n",
        },
        GiB,
    ),
    "v2-smallest-along-the-path": (
        "0::/a/b/c\n",
        V2_MOUNT,
        {
            "sys/fs/cgroup/a/memory.max": "3000000000\n",
            "sys/fs/cgroup/a/b/memory.max": "2000000000\n",
            "sys/fs/cgroup/a/b/c/memory.max": "2500000000\n",
        },
        2000000000,
    ),
    "v2-max-everywhere": (
        "0::/a\n",
        V2_MOUNT,
        {"sys/fs/cgroup/a/memory.max": "max\n"},
        NONE,
    ),
    "v2-mount-rooted-at-the-process-cgroup": (
        "0::/docker/abc\n",
        "42 32 0:38 /docker/abc /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
        {"sys/fs/cgroup/memory.max": "268435456\n", "sys/fs/cgroup/docker/abc/memory.max": "1\n"},
        256 * 2**20,
    ),
    "v2-mount-of-another-branch-is-ignored": (
        "0::/other/place\n",
        "42 32 0:38 /docker/abc /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
        {"sys/fs/cgroup/memory.max": "268435456\n"},
        NONE,
    ),
    "v1-memory-controller": (
        "4:memory:/process_api/7f\n3:cpuset:/\n1:cpu:/\n0::/\n",
        OTHER_MOUNTS + V1_MOUNT,
        {
            "sys/fs/cgroup/memory/memory.limit_in_bytes": "9223372036854771712\n",
            "sys/fs/cgroup/memory/process_api/7f/memory.limit_in_bytes": "805306368\n",
        },
        768 * 2**20,
    ),
    "v1-and-v2-together-take-the-smaller": (
        "4:cpu,memory:/job\n0::/job\n",
        V1_MOUNT + V2_MOUNT,
        {
            "sys/fs/cgroup/memory/job/memory.limit_in_bytes": "805306368\n",
            "sys/fs/cgroup/job/memory.max": "536870912\n",
        },
        512 * 2**20,
    ),
    "escaped-mount-point": (
        "0::/\n",
        "42 32 0:38 / /cg\\040root rw - cgroup2 cgroup2 rw\n",
        {"cg root/memory.max": "4096\n"},
        4096,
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
        NONE,
    ),
    "v2-cgroup-above-a-mount-rooted-below": (
        "0::/../../x\n",
        "42 32 0:38 /.. /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
        {"sys/fs/x/memory.max": "4096\n", "sys/fs/cgroup/memory.max": "2048\n"},
        NONE,
    ),
    "v2-mount-rooted-above-the-namespace": (
        "0::/../sib\n",
        "42 32 0:38 /.. /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
        {"sys/fs/cgroup/sib/memory.max": "4096\n", "sys/fs/cgroup/memory.max": "max\n"},
        4096,
    ),
    "v2-dots-inside-the-mount": (
        "0::/a/./b/../c/\n",
        V2_MOUNT,
        {"sys/fs/cgroup/a/c/memory.max": "4096\n", "sys/fs/cgroup/a/b/memory.max": "1\n"},
        4096,
    ),
    "v1-cgroup-above-the-mount-root": (
        "4:memory:/../../other\n0::/\n",
        V1_MOUNT,
        {
            "sys/fs/cgroup/memory/memory.limit_in_bytes": "805306368\n",
            "sys/fs/other/memory.limit_in_bytes": "4096\n",
        },
        NONE,
    ),
    # A limit of 0 bytes is a limit, not a file that could not be read.
    "v2-limit-of-zero-bytes": (
        "0::/a\n",
        V2_MOUNT,
        {"sys/fs/cgroup/memory.max": "max\n", "sys/fs/cgroup/a/memory.max": "0\n"},
        0,
    ),
    "limit-files-missing": ("0::/a/b\n", V2_MOUNT, {}, NONE),
    "no-cgroup-tables": (None, None, {}, NONE),
    "unreadable-limit-file": ("0::/\n", V2_MOUNT, {"sys/fs/cgroup/memory.max/": ""}, NONE),
}


def write_tree(root, tree):
    cgroup, mountinfo, files, _limit = TREES[tree]
    tables = {"proc/self/cgroup": cgroup, "proc/self/mountinfo": mountinfo}
    for name, text in {**tables, **files}.items():
        if text is None:
            continue
        path = root / name
        if name.endswith("/"):  # a directory where the file should be
            path.mkdir(parents=True)
            continue
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


def cgroup_limit(probe, root):
    """(bytes, source) of the cgroups' limit read from the tree below root."""
    limit = ctypes.c_uint64()
    source = probe.quorvex_probe_cgroup_memory_limit(str(root).encode(), ctypes.byref(limit))
    return limit.value, source


@pytest.mark.parametrize("tree", list(TREES))
def test_cgroup_limits_from_fixture_trees(probe, tmp_path, tree):
    write_tree(tmp_path, tree)
    limit = TREES[tree][3]
    assert cgroup_limit(probe, tmp_path) == (limit, NO_LIMIT if limit == NONE else CGROUP)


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


def test_a_limit_file_that_cannot_be_opened_for_want_of_descriptors_refuses(probe, tmp_path):
    # Unknown for now is not "no limit": a 1 GiB cgroup's limit unread would
    # let a solve through that the out-of-memory killer then ends.
    write_tree(tmp_path, "v2-parent-limit-binds-the-child")
    lines = run_out_of_descriptors(
        f"""
        import sys
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        import ctypes
        from conftest import load_probe
        probe = load_probe()
        limit = ctypes.c_uint64()
        def read():
            source = probe.quorvex_probe_cgroup_memory_limit({str(tmp_path)!r}.encode(), ctypes.byref(limit))
            print(limit.value, source)
        fill()
        read()
        free()
        read()
        """
    )
    assert lines == [f"0 {UNREADABLE}", f"{GiB} {CGROUP}"]


@pytest.mark.skipif(
    "ASAN_OPTIONS" in os.environ,
    reason="the sanitizer's own type checks need a file descriptor, and report a false error without one",
)
def test_without_a_file_descriptor_only_solves_that_need_no_limit_run():
    lines = run_out_of_descriptors(
        """
        import _quorvex, numpy as np
        calls = []
        def kernel(tau):
            calls.append(len(tau))
            raise LookupError("the kernel was reached")
        fill()
        for n in (1000, 200_000):
            try:
                _quorvex.solve_volterra(kernel, 1.0, n)
            except BaseException as error:
                print(n, type(error).__name__, len(calls))
                if isinstance(error, MemoryError):
                    print(error)
        free()
        try:
            _quorvex.solve_volterra(kernel, 1.0, 200_000)
        except LookupError:
            print("with a descriptor", len(calls))
        """
    )
    assert lines == [
        "1000 LookupError 1",
        "200000 MemoryError 1",
        "solve_volterra: 200000 points need 24.41 MiB of working storage (128 bytes a point), and the "
        "memory this process may hold is unknown: its cgroup's limit could not be read (no file "
        "descriptor, or no kernel memory, was free to read it), so a solve this large is refused until "
        "it can be; refused before the kernel was called",
        "with a descriptor 2",
    ]


@pytest.mark.skipif("ASAN_OPTIONS" in os.environ, reason="sanitizer shadow memory needs the address space")
@pytest.mark.parametrize("rlimit", ["RLIMIT_AS", "RLIMIT_DATA"])
def test_a_solve_over_an_rlimit_is_refused_before_the_kernel_runs(rlimit):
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
            # The grids alone fit (32 bytes a node), the whole solve does not.
            _quorvex.solve_volterra(kernel, 1.0, limit // 64)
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
    # The rlimit binds unless the machine or a cgroup holds less (this
    # process's own limit, without the rlimit, is the others' smallest).
    set_limit = int(re.search(r"\((\d+) bytes\) this process may hold", message)[1])
    others = ctypes.c_uint64()
    load_probe().quorvex_probe_process_memory_limit(ctypes.byref(others))
    if set_limit < others.value:
        assert message.endswith(f"rlimit, {rlimit}; refused before the kernel was called"), message


# The guard's refusal says what the solve needs, the limit, and where it comes
# from. name: (n_points, limit bytes, source, physical and swap bytes,
# what the solve needs, the limit as read, the source as named)
REFUSALS = {
    "machine-with-swap": (
        10**10,
        10 * GiB,
        MACHINE,
        (8 * GiB, 2 * GiB),
        "1.16 TiB",
        "10.00 GiB",
        "the machine's physical memory plus swap (8.00 GiB + 2.00 GiB)",
    ),
    "machine-without-swap": (
        10**10,
        8 * GiB,
        MACHINE,
        (8 * GiB, 0),
        "1.16 TiB",
        "8.00 GiB",
        "the machine's physical memory (no swap)",
    ),
    "cgroup": (
        5 * 10**6,
        512 * 2**20,
        CGROUP,
        (0, 0),
        "610.35 MiB",
        "512.00 MiB",
        "the memory limit of a cgroup this process is in (memory.max, or memory.limit_in_bytes "
        "under cgroup v1, from its own cgroup up)",
    ),
    "rlimit-as": (
        10**8,
        2 * GiB,
        RLIMIT_AS,
        (0, 0),
        "11.92 GiB",
        "2.00 GiB",
        "its address-space rlimit, RLIMIT_AS",
    ),
    "rlimit-data": (
        10**8,
        3 * GiB,
        RLIMIT_DATA,
        (0, 0),
        "11.92 GiB",
        "3.00 GiB",
        "its data rlimit, RLIMIT_DATA",
    ),
    "beyond-any-array": (
        2**60,
        (2**60 - 1) * 8,
        ADDRESS_SPACE,
        (0, 0),
        "128.00 EiB",
        "8.00 EiB",
        "the address space: no array of doubles can be longer than 1152921504606846975",
    ),
    "no-limit-found": (
        2**58,
        NONE,
        NO_LIMIT,
        (0, 0),
        "32.00 EiB",
        "16.00 EiB",
        "the largest byte count 64 bits hold (no other limit was found)",
    ),
}


def refusal(n, limit, source_text, needed, limit_text):
    return (
        f"solve_volterra: {n} points need {needed} of working storage (128 bytes a point), above the "
        f"{limit_text} ({limit} bytes) this process may hold, a limit set by {source_text}; "
        "refused before the kernel was called"
    )


@pytest.mark.parametrize("case", list(REFUSALS))
def test_the_refusal_says_what_the_solve_needs_the_limit_and_its_source(probe, case):
    n, limit, source, (physical, swap), needed, limit_text, source_text = REFUSALS[case]
    text = ctypes.create_string_buffer(1024)
    length = probe.quorvex_probe_memory_refusal_message(n, limit, source, physical, swap, text, len(text))
    assert length < len(text)
    assert text.value.decode() == refusal(n, limit, source_text, needed, limit_text)


def test_a_solve_beyond_this_process_gets_the_refusal_as_a_memory_error(probe):
    limit = ctypes.c_uint64()
    source = probe.quorvex_probe_process_memory_limit(ctypes.byref(limit))
    calls = []
    with pytest.raises(MemoryError) as caught:
        _quorvex.solve_volterra(lambda tau: calls.append(tau) or tau, 1.0, 10**12)
    assert calls == []
    # The limit and its source as the guard read them here, whichever binds.
    start = {MACHINE: "the machine's physical memory", CGROUP: "the memory limit of a cgroup"}
    start |= {RLIMIT_AS: "its address-space rlimit", RLIMIT_DATA: "its data rlimit"}
    match = re.fullmatch(
        r"solve_volterra: 1000000000000 points need 116\.42 TiB of working storage \(128 bytes a point\), "
        r"above the \S+ \S+ \((\d+) bytes\) this process may hold, a limit set by (.*); "
        r"refused before the kernel was called",
        str(caught.value),
    )
    assert match and int(match[1]) == limit.value and match[2].startswith(start[source])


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
