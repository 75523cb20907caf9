// C entry points for the tests: run the march on one chosen instruction set,
// read process memory limits from a fixture tree, set the floating-point state.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iterator>
#include <span>
#include <string>

#include "tests/native/poll_count.hpp"
#include "volterra/march.hpp"
#include "volterra/memory_limit.hpp"

extern "C" {

// The targets this library was built with, from their one list
// (cmake/march_targets.cmake), narrowest first: target `index`'s fields, and
// 1; 0 past the last.
__attribute__((visibility("default"))) int quorvex_probe_target(int index, int *value,
                                                                const char **id, const char **name,
                                                                int *lanes, const char **needs,
                                                                const char **sweep_loop_setting) {
    struct built {
        int value;
        const char *id, *name;
        int lanes;
        const char *needs, *sweep_loop_setting;
    };
#define QUORVEX_BUILT(target_id, target_value, target_name, target_lanes, target_needs, needed,    \
                      attribute, setting)                                                          \
    {target_value, #target_id, target_name, target_lanes, target_needs, setting},
    static constexpr built targets[] = {QUORVEX_BUILT_MARCH_TARGETS(QUORVEX_BUILT)};
#undef QUORVEX_BUILT
    if (index < 0 || index >= static_cast<int>(std::size(targets))) {
        return 0;
    }
    const built &target = targets[index];
    *value = target.value;
    *id = target.id;
    *name = target.name;
    *lanes = target.lanes;
    *needs = target.needs;
    *sweep_loop_setting = target.sweep_loop_setting;
    return 1;
}

// 1 when the target can run here.
__attribute__((visibility("default"))) int quorvex_probe_available(int target) {
    return quorvex::march_target_available(static_cast<quorvex::march_target>(target)) ? 1 : 0;
}

// The memory guard's budget of a solve of n nodes on this machine, in bytes,
// with its parts: bytes a node, and the fixed part.
__attribute__((visibility("default"))) std::uint64_t
quorvex_probe_solve_memory(std::uint64_t n, std::uint64_t *bytes_per_node,
                           std::uint64_t *fixed_bytes) {
    const quorvex::solve_memory need = quorvex::solve_memory_for(n);
    *bytes_per_node = need.bytes_per_node;
    *fixed_bytes = need.fixed_bytes;
    return need.bytes();
}

// What the march's tables take for n nodes on this machine, and the bound of
// it the budget counts: bytes a node, and the fixed part.
__attribute__((visibility("default"))) std::uint64_t
quorvex_probe_march_table_bytes(std::size_t n, std::uint64_t *bytes_per_node,
                                std::uint64_t *fixed_bytes) {
    *bytes_per_node = quorvex::march_table_bytes_per_node();
    *fixed_bytes = quorvex::march_table_fixed_bytes;
    return quorvex::march_table_bytes(n);
}

__attribute__((visibility("default"))) int quorvex_probe_best() {
    return static_cast<int>(quorvex::best_march_target());
}

// Returns 0 on success, -1 when the target is unavailable or anything failed.
__attribute__((visibility("default"))) int quorvex_probe_march(int target, const double *kernel,
                                                               std::size_t n, double dt, double x0,
                                                               int trapezoidal, double *x) {
    try {
        quorvex::march_on(static_cast<quorvex::march_target>(target),
                          std::span<const double>(kernel, n), dt, x0,
                          trapezoidal ? quorvex::quadrature_rule::trapezoidal
                                      : quorvex::quadrature_rule::rectangle,
                          std::span<double>(x, n));
        return 0;
    } catch (const std::exception &) {
        return -1;
    }
}

// The march with a poll that counts its calls and says stop at call
// `stop_at` (never when it is 0). Returns 1 when the march completed, 0 when
// stopped, -1 on failure; *polls is the number of calls.
__attribute__((visibility("default"))) int
quorvex_probe_march_polled(int target, const double *kernel, std::size_t n, double dt, double x0,
                           int trapezoidal, double *x, long stop_at, long *polls) {
    quorvex::probe::poll_count count{0, stop_at};
    const quorvex::march_poll poll{&quorvex::probe::count_polls, &count};
    try {
        const bool completed = quorvex::march_on(static_cast<quorvex::march_target>(target),
                                                 std::span<const double>(kernel, n), dt, x0,
                                                 trapezoidal ? quorvex::quadrature_rule::trapezoidal
                                                             : quorvex::quadrature_rule::rectangle,
                                                 std::span<double>(x, n), &poll);
        *polls = count.polls;
        return completed ? 1 : 0;
    } catch (const std::exception &) {
        return -1;
    }
}

__attribute__((visibility("default"))) std::uint64_t
quorvex_probe_parse_memory_limit(const char *text) {
    return quorvex::parse_memory_limit(text);
}

// A limit as the probe reports it: its bytes and what is in use under it,
// and the source (quorvex::memory_limit_source) as the result; 0 bytes from
// source `unreadable` when a file could not be read for a reason that passes.
static int report_limit(const quorvex::memory_limit &limit, std::uint64_t *bytes,
                        std::uint64_t *in_use) {
    *bytes = limit.bytes;
    *in_use = limit.in_use;
    return static_cast<int>(limit.source);
}

static quorvex::memory_limit unreadable() {
    quorvex::memory_limit limit;
    limit.bytes = 0;
    limit.source = quorvex::memory_limit_source::unreadable;
    return limit;
}

// Copies text into a buffer of `size` bytes, NUL-terminated and cut to size;
// returns the text's full length.
static std::size_t copy_text(const std::string &text, char *buffer, std::size_t size) {
    if (size > 0) {
        const std::size_t kept = std::min(text.size(), size - 1);
        std::memcpy(buffer, text.data(), kept);
        buffer[kept] = '\0';
    }
    return text.size();
}

// The tightest cgroup limit read from the tree below root, on a machine of
// physical_bytes of memory, with the cgroup it is at: its hierarchy version
// and path (into a buffer of path_size bytes), 0 and "" for none.
__attribute__((visibility("default"))) int
quorvex_probe_cgroup_memory_limit(const char *root, std::uint64_t physical_bytes,
                                  std::uint64_t *bytes, std::uint64_t *in_use, int *version,
                                  char *path, std::size_t path_size) {
    quorvex::memory_limit limit;
    try {
        limit = quorvex::cgroup_memory_limit(root, physical_bytes);
    } catch (const quorvex::memory_unreadable &) {
        limit = unreadable();
    }
    copy_text(limit.cgroup_path, path, path_size);
    *version = limit.cgroup_version;
    return report_limit(limit, bytes, in_use);
}

// The machine's limit read from the tree below root, with its physical
// memory and swap.
__attribute__((visibility("default"))) int
quorvex_probe_machine_memory_limit(const char *root, std::uint64_t *bytes, std::uint64_t *in_use,
                                   std::uint64_t *physical_bytes, std::uint64_t *swap_bytes) {
    quorvex::memory_limit limit;
    try {
        limit = quorvex::machine_memory_limit(root);
    } catch (const quorvex::memory_unreadable &) {
        limit = unreadable();
    }
    *physical_bytes = limit.physical_bytes;
    *swap_bytes = limit.swap_bytes;
    return report_limit(limit, bytes, in_use);
}

// The process's mappings read from the tree below root; returns 1 when they
// could be read, 0 when not for a reason that passes.
__attribute__((visibility("default"))) int
quorvex_probe_mapped_memory(const char *root, std::uint64_t *address_space, std::uint64_t *data) {
    quorvex::mapped_memory mapped;
    try {
        mapped = quorvex::process_mapped_memory(root);
    } catch (const quorvex::memory_unreadable &) {
        *address_space = *data = 0;
        return 0;
    }
    *address_space = mapped.address_space;
    *data = mapped.data;
    return 1;
}

// This process's tightest limit as the solver's guard reads it.
__attribute__((visibility("default"))) int
quorvex_probe_process_memory_limit(std::uint64_t *bytes, std::uint64_t *in_use) {
    return report_limit(quorvex::process_memory_limit(), bytes, in_use);
}

// The guard's refusal message for a solve of n points at bytes_per_node and
// fixed_bytes over the limit given (a cgroup's with its path and version),
// with `reserved` taken by other solves, copied into text (NUL-terminated,
// cut to size); returns its full length.
__attribute__((visibility("default"))) std::size_t quorvex_probe_memory_refusal_message(
    std::uint64_t n, std::uint64_t bytes_per_node, std::uint64_t fixed_bytes,
    std::uint64_t reserved, std::uint64_t bytes, std::uint64_t in_use, int source,
    std::uint64_t physical_bytes, std::uint64_t swap_bytes, const char *cgroup_path,
    int cgroup_version, char *text, std::size_t size) {
    quorvex::memory_limit limit;
    limit.bytes = bytes;
    limit.in_use = in_use;
    limit.source = static_cast<quorvex::memory_limit_source>(source);
    limit.physical_bytes = physical_bytes;
    limit.swap_bytes = swap_bytes;
    limit.cgroup_path = cgroup_path;
    limit.cgroup_version = cgroup_version;
    return copy_text(
        quorvex::memory_refusal_message({n, bytes_per_node, fixed_bytes}, limit, reserved), text,
        size);
}

// The thread's floating-point control register, read and written here
// directly rather than through the solver's own code.
__attribute__((visibility("default"))) std::uint64_t quorvex_probe_fp_control() {
#if defined(__x86_64__) || defined(__i386__)
    unsigned mxcsr;
    __asm__ __volatile__("stmxcsr %0" : "=m"(mxcsr));
    return mxcsr;
#elif defined(__aarch64__)
    std::uint64_t fpcr;
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(fpcr));
    return fpcr;
#else
    return 0;
#endif
}

__attribute__((visibility("default"))) void quorvex_probe_set_fp_control(std::uint64_t bits) {
#if defined(__x86_64__) || defined(__i386__)
    unsigned mxcsr = static_cast<unsigned>(bits);
    __asm__ __volatile__("ldmxcsr %0" : : "m"(mxcsr));
#elif defined(__aarch64__)
    __asm__ __volatile__("msr fpcr, %0" : : "r"(bits));
#else
    (void)bits;
#endif
}
}
