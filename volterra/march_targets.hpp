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

#if defined(QUORVEX_X86_TARGETS)
extern const march_entry march_baseline;
extern const march_entry march_avx2;
extern const march_entry march_avx512;
#else
extern const march_entry march_portable;
#endif

} // namespace quorvex::detail

// Defines the entry `march_<name>` for the blocked march with `lanes` doubles
// a vector; used once in each target's translation unit, after including
// march_blocked.hpp. The entry is extern here, not only where a declaration
// above is visible: a const at namespace scope is otherwise internal.
#define QUORVEX_DEFINE_MARCH_ENTRY(name, lanes)                                                    \
    namespace quorvex::detail {                                                                    \
    namespace {                                                                                    \
    using target_march = blocked_march<lanes>;                                                     \
    }                                                                                              \
    extern const march_entry march_##name = {&target_march::workspace_bytes, &target_march::run};  \
    }
