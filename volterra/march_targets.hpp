// One entry per compiled instruction set; each lives in its own translation
// unit built with that set's flags.
#pragma once

#include <cstddef>
#include <span>

#include "volterra/float_evaluation.hpp"
#include "volterra/march.hpp"
#include "volterra/march_poll.hpp"

namespace quorvex::detail {

struct march_entry {
    // Bytes of 64-byte aligned workspace needed for n nodes.
    std::size_t (*workspace_bytes)(std::size_t n);
    bool (*run)(const double *kernel, std::ptrdiff_t n, double dt, double x0, bool trapezoidal,
                double *x, void *workspace, const march_poll *poll);
};

// march_on's work once the target's entry is found: the march of `entry` in
// a workspace of its own, allocated for this call (std::bad_alloc when it
// cannot be).
bool march_with(const march_entry &entry, std::span<const double> kernel, double dt, double x0,
                quadrature_rule rule, std::span<double> x, const march_poll *poll);

// The entry `march_<id>` of each target this build compiles.
#define QUORVEX_DECLARE_ENTRY(id, ...) extern const march_entry march_##id;
QUORVEX_BUILT_MARCH_TARGETS(QUORVEX_DECLARE_ENTRY)
#undef QUORVEX_DECLARE_ENTRY

// A built target's doubles a vector (0 for one this build does not compile).
constexpr int lanes_of(march_target target) {
#define QUORVEX_LANES_OF(id, value, name, lanes, ...)                                              \
    if (target == march_target::id) {                                                              \
        return lanes;                                                                              \
    }
    QUORVEX_BUILT_MARCH_TARGETS(QUORVEX_LANES_OF)
#undef QUORVEX_LANES_OF
    return 0;
}

} // namespace quorvex::detail

// Defines the entry `march_<id>` for the blocked march with the target's
// lanes; used once in each target's translation unit, after including
// march_blocked.hpp. The entry is extern here, not only where a declaration
// above is visible: a const at namespace scope is otherwise internal.
#define QUORVEX_DEFINE_MARCH_ENTRY(id)                                                             \
    namespace quorvex::detail {                                                                    \
    namespace {                                                                                    \
    using target_march = blocked_march<lanes_of(march_target::id)>;                                \
    }                                                                                              \
    extern const march_entry march_##id = {&target_march::workspace_bytes, &target_march::run};    \
    }
