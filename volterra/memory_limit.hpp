#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace quorvex {

inline constexpr std::uint64_t no_memory_limit = UINT64_MAX;

// What a solve holds at its peak: bytes_per_node for each node, and
// fixed_bytes whatever its size.
struct solve_memory {
    std::uint64_t nodes = 0;
    std::uint64_t bytes_per_node = 0;
    std::uint64_t fixed_bytes = 0;
    // The whole, or no_memory_limit when it would not fit in 64 bits.
    std::uint64_t bytes() const;
};

// A solve of n nodes on this machine. From the start it holds the time grid,
// the solution and the lag array (3 doubles a node); then, while the kernel
// runs, what the kernel allocates, and once it has returned, its result and
// the solve's copy of it (2 doubles); then, with the lag array and the result
// let go, the march's tables (2 to 9 doubles by target). So the kernel may
// hold 2 doubles a node (its result and one temporary as large) within the
// budget, or as much as the march's tables where they are larger. The fixed
// part covers the tables' fixed size and the solve's blocks rounded to whole
// pages.
solve_memory solve_memory_for(std::uint64_t n);

// Solves that need at most this are let through without reading any limit:
// reading them costs about 0.2 ms, which such a solve would feel, and they
// then run with no file descriptor free.
inline constexpr std::uint64_t unchecked_solve_bytes = std::uint64_t{1} << 20;

// The text of a cgroup memory limit file (v2 memory.max, v1
// memory.limit_in_bytes): a byte count, or "max" for none. Anything else
// counts as no limit.
std::uint64_t parse_memory_limit(std::string_view text);

// Where the limit on what a process may still take comes from: of the
// limits below, the one with the least left under it, the first listed on a
// tie. `address_space` is the largest array of doubles a pointer can span;
// `none`, no limit found at all.
enum class memory_limit_source : int {
    none = 0,
    machine = 1, // physical memory plus swap
    cgroup = 2,
    rlimit_as = 3,
    rlimit_data = 4,
    address_space = 5,
    unreadable = 6, // a file the guard reads could not be read for a reason that passes
};

struct memory_limit {
    std::uint64_t bytes = no_memory_limit;
    // What is already in use under the limit, as its source counts it: the
    // machine's memory and swap less what is available, the cgroup's charge
    // less what the kernel reclaims, the process's mappings.
    std::uint64_t in_use = 0;
    memory_limit_source source = memory_limit_source::none;
    // The machine's share, named in the message when it is the source.
    std::uint64_t physical_bytes = 0;
    std::uint64_t swap_bytes = 0;
    // The cgroup whose limit it is, when that is the source: its path as this
    // process sees it (as /proc/self/cgroup writes it) and its hierarchy.
    std::string cgroup_path;
    int cgroup_version = 0; // 1 or 2

    // What a solve may still take under this limit.
    std::uint64_t left() const { return in_use < bytes ? bytes - in_use : 0; }
};

// Thrown by the readers below when a file they need cannot be read for a
// reason that passes (no file descriptor, or no kernel memory, free): what is
// left is then unknown, not unlimited.
struct memory_unreadable {};

// The cgroup level with the least left under its memory limit, of the
// cgroups this process is in, v2 and v1's memory controller, from its own
// cgroup up to the top of each mount of the hierarchy (a parent's limit binds
// its children), with source `cgroup`; a limit of 0 bytes is one too. In use
// at a level is its charge (v2 memory.current, v1 memory.usage_in_bytes) less
// what its memory.stat counts that the kernel reclaims before it fails a
// charge: the file cache on the active and inactive lists (v2 active_file and
// inactive_file, v1 total_active_file and total_inactive_file) and, under v2,
// reclaimable slab (slab_reclaimable; v1 does not count it). Shared memory and
// tmpfs files are on the anonymous lists and stay counted.
// A limit that can never be reached is no limit, and its level's charge is
// not read: one at or above the largest the kernel's page counter holds
// (cgroup v1 writes that as its "no limit"), or above `physical_bytes`, the
// machine's physical memory (a charge is memory in use, which cannot exceed
// it).
// A mount whose root lies above this process's cgroup namespace (mountinfo
// shows it as "/.."), as one made outside the namespace does, does not name
// the cgroups between: the one holding this process is found among them by
// its cgroup.procs.
// The cgroup and mount tables and the cgroup files are read below `root`,
// "" for this system. Missing or unreadable limit files are no limit (source
// `none`), and so is a cgroup that is not in the mount; a missing charge or
// statistics file counts nothing in use, or nothing to take off.
memory_limit cgroup_memory_limit(const std::string &root, std::uint64_t physical_bytes);

// The machine's physical memory, from the kernel's count of its pages
// (sysconf), not from /proc/meminfo; no_memory_limit when unknown.
std::uint64_t physical_memory_bytes();

// Physical memory plus swap, with what is in use: all of it but what
// /proc/meminfo (below `root`) counts as available (MemAvailable, SwapFree).
// Without that file, the machine's sizes from the system with nothing
// counted in use. Source `machine`.
memory_limit machine_memory_limit(const std::string &root);

// What this process has mapped, from /proc/self/status below `root`: its
// whole address space (VmSize), which RLIMIT_AS bounds, and its private
// writable mappings (VmData), which RLIMIT_DATA bounds. Both 0 without the
// file.
struct mapped_memory {
    std::uint64_t address_space = 0;
    std::uint64_t data = 0;
};
mapped_memory process_mapped_memory(const std::string &root);

// Of everything that limits what this process may still take (the machine,
// its cgroups, its address-space and data rlimits with what it has mapped),
// the one with the least left. Beyond that an allocation either fails or,
// under a cgroup or the machine's own limit, gets the process killed. When a
// file could not be read (memory_unreadable), 0 bytes with source
// `unreadable`: nothing can be shown to fit, so every solve the guard checks
// is refused rather than risk being killed.
memory_limit process_memory_limit();

// The memory of a solve under way, counted against what is left for every
// solve admitted after it until it ends, however it ends: the limits count
// what it already holds, not what it will still take once its kernel
// returns. Admitted when `bytes` fit in `left` beside what the solves under
// way in this process have reserved; otherwise it reserves nothing.
class memory_reservation {
public:
    memory_reservation(std::uint64_t bytes, std::uint64_t left);
    ~memory_reservation();
    memory_reservation(const memory_reservation &) = delete;
    memory_reservation &operator=(const memory_reservation &) = delete;

    bool admitted() const { return admitted_; }
    // What the other solves under way had reserved when this one was decided.
    std::uint64_t reserved_by_others() const { return others_; }

private:
    std::uint64_t bytes_ = 0;
    std::uint64_t others_ = 0;
    bool admitted_ = false;
};

// The guard's refusal of a solve that needs `need` under `limit`, with
// `reserved` taken by other solves under way: what the solve needs, what is
// left, the limit, what is in use and where the limit comes from (a cgroup
// by its path and hierarchy).
std::string memory_refusal_message(const solve_memory &need, const memory_limit &limit,
                                   std::uint64_t reserved);

// The guard's refusal as thrown: a std::bad_alloc, so that it reaches Python
// as the standard MemoryError, carrying that message. A genuine allocation
// failure stays a plain std::bad_alloc.
class memory_refused : public std::bad_alloc {
public:
    explicit memory_refused(std::string message)
        : message_(std::make_shared<const std::string>(std::move(message))) {}
    const char *what() const noexcept override { return message_->c_str(); }

private:
    std::shared_ptr<const std::string> message_; // shared: copying cannot throw
};

} // namespace quorvex
