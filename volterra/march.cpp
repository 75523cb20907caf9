#include "volterra/march.hpp"

#include <memory>
#include <new>
#include <stdexcept>

#include "volterra/march_targets.hpp"

namespace quorvex {
namespace {

const detail::march_entry *entry_for(march_target target) {
#if defined(QUORVEX_X86_TARGETS)
    switch (target) {
    case march_target::baseline:
        return &detail::march_baseline;
    case march_target::avx2:
        return __builtin_cpu_supports("avx2") ? &detail::march_avx2 : nullptr;
    case march_target::avx512:
        return __builtin_cpu_supports("avx512f") ? &detail::march_avx512 : nullptr;
    case march_target::portable:
        return nullptr;
    }
#else
    if (target == march_target::portable) {
        return &detail::march_portable;
    }
#endif
    return nullptr;
}

march_target choose_target() {
#if defined(QUORVEX_X86_TARGETS)
    __builtin_cpu_init();
#endif
    for (march_target target : {march_target::avx512, march_target::avx2, march_target::baseline,
                                march_target::portable}) {
        if (entry_for(target) != nullptr) {
            return target;
        }
    }
    return march_target::portable;
}

struct aligned_release {
    void operator()(void *p) const { ::operator delete(p, std::align_val_t{64}); }
};

} // namespace

march_target best_march_target() {
    static const march_target chosen = choose_target();
    return chosen;
}

bool march_target_available(march_target target) {
    return entry_for(target) != nullptr;
}

const char *march_target_name(march_target target) {
    switch (target) {
    case march_target::portable:
        return "portable";
    case march_target::baseline:
        return "x86-64";
    case march_target::avx2:
        return "avx2";
    case march_target::avx512:
        return "avx512";
    }
    return "unknown";
}

bool march_on(march_target target, std::span<const double> kernel, double dt, double x0,
              quadrature_rule rule, std::span<double> x, const march_poll *poll) {
    const detail::march_entry *entry = entry_for(target);
    if (entry == nullptr) {
        throw std::invalid_argument("march target not available on this machine");
    }
    if (kernel.size() < x.size()) {
        throw std::invalid_argument("march needs one kernel value per node");
    }
    if (x.size() < 2) {
        return true;
    }
    // One allocation per solve, sized exactly; nothing is kept between calls.
    std::unique_ptr<void, aligned_release> workspace(
        ::operator new(entry->workspace_bytes(x.size()), std::align_val_t{64}));
    return entry->run(kernel.data(), static_cast<std::ptrdiff_t>(x.size()), dt, x0,
                      rule == quadrature_rule::trapezoidal, x.data(), workspace.get(), poll);
}

bool march(std::span<const double> kernel, double dt, double x0, quadrature_rule rule,
           std::span<double> x, const march_poll *poll) {
    return march_on(best_march_target(), kernel, dt, x0, rule, x, poll);
}

} // namespace quorvex
