#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvex {

inline constexpr std::uint64_t no_memory_limit = UINT64_MAX;

// Upper bound of what one solve holds at once, per node: the time grid, the
// solution, the lag array, the kernel's values and their copy, and the
// march's tables (2 to 5 doubles by target), with room to spare for what the
// kernel itself allocates.
inline constexpr std::uint64_t solve_peak_bytes_per_node = 16 * sizeof(double);

// The limit taken when a file that tells it cannot be read for a reason that
// passes (the process has no file descriptor left, the kernel no memory):
// nothing can be shown to fit, so every solve the guard checks is refused
// rather than risk being killed.
inline constexpr std::uint64_t unreadable_memory_limit = 0;

// The text of a cgroup memory limit file (v2 memory.max, v1
// memory.limit_in_bytes): a byte count, or "max" for none. Anything else
// counts as no limit.
std::uint64_t parse_memory_limit(std::string_view text);

// The smallest memory limit of the cgroups this process is in, v2 and v1's
// memory controller, from its own cgroup up to the top of each hierarchy
// (a parent's limit binds its children). The cgroup and mount tables and the
// limit files are read below `root`, "" for this system. Missing or
// unreadable files are no limit, and so is a cgroup path that leaves the
// mount's root; a file that cannot be read for a reason that passes (out of
// file descriptors) makes it unreadable_memory_limit.
std::uint64_t cgroup_memory_limit(const std::string &root);

// The most memory this process may ever hold: physical memory plus swap, its
// cgroups' limits, and its address-space and data rlimits. Beyond that an
// allocation either fails or, under a cgroup, gets the process killed.
std::uint64_t process_memory_limit();

} // namespace quorvex
