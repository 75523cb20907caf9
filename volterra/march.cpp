#include "volterra/march.hpp"

#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>

#if defined(QUORVEX_X86_TARGETS)
#include <cpuid.h>
#endif

#include "volterra/march_targets.hpp"

namespace quorvex {
namespace {

#if defined(QUORVEX_X86_TARGETS)
// What this processor and its operating system offer, asked of the processor
// itself (CPUID, and XGETBV for the register state the OS saves and restores)
// rather than of the compiler's runtime: a runtime without CPU detection
// answers "no" to every question, and the march would silently run on the
// SSE2 baseline at a third of the speed.
struct x86_offer {
    bool avx2;
    bool avx512;
};

// Each target requires every instruction set its flags let the compiler use
// (CMakeLists.txt: -mavx2 and -mavx512f). -mavx2 brings AVX, SSE3 to SSE4.2,
// POPCNT and XSAVE with GCC; -mavx512f brings AVX2, and FMA and F16C with
// Clang. CPUID leaf 1, ECX:
constexpr std::uint32_t leaf1_sse3 = 1u << 0, leaf1_ssse3 = 1u << 9, leaf1_fma = 1u << 12,
                        leaf1_sse4_1 = 1u << 19, leaf1_sse4_2 = 1u << 20, leaf1_popcnt = 1u << 23,
                        leaf1_xsave = 1u << 26, leaf1_osxsave = 1u << 27, leaf1_avx = 1u << 28,
                        leaf1_f16c = 1u << 29;
// CPUID leaf 7, sub-leaf 0, EBX:
constexpr std::uint32_t leaf7_avx2 = 1u << 5, leaf7_avx512f = 1u << 16;
// XCR0: the state components the OS has enabled: SSE and AVX (the YMM
// registers' upper halves); AVX-512's opmask registers, the ZMM registers'
// upper halves and ZMM16 to ZMM31.
constexpr std::uint64_t xcr0_avx_state = 0x6, xcr0_avx512_state = 0xe0;

constexpr std::uint32_t avx2_leaf1 = leaf1_sse3 | leaf1_ssse3 | leaf1_sse4_1 | leaf1_sse4_2 |
                                     leaf1_popcnt | leaf1_xsave | leaf1_osxsave | leaf1_avx;
constexpr std::uint32_t avx512_leaf1 = avx2_leaf1 | leaf1_fma | leaf1_f16c;

bool has_all(std::uint64_t bits, std::uint64_t wanted) {
    return (bits & wanted) == wanted;
}

x86_offer ask_the_processor() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
        return {false, false};
    }
    const std::uint32_t leaf1 = ecx;
    // Zero when the processor has no leaf 7.
    std::uint32_t leaf7 = 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0) {
        leaf7 = ebx;
    }
    // XGETBV exists only once the OS has enabled XSAVE (OSXSAVE).
    std::uint64_t xcr0 = 0;
    if (has_all(leaf1, leaf1_osxsave)) {
        std::uint32_t low = 0, high = 0;
        __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
        xcr0 = (std::uint64_t{high} << 32) | low;
    }
    const bool avx2 =
        has_all(leaf1, avx2_leaf1) && has_all(leaf7, leaf7_avx2) && has_all(xcr0, xcr0_avx_state);
    const bool avx512 = avx2 && has_all(leaf1, avx512_leaf1) && has_all(leaf7, leaf7_avx512f) &&
                        has_all(xcr0, xcr0_avx_state | xcr0_avx512_state);
    return {avx2, avx512};
}

// Asked once: CPUID is slow in a virtual machine, where it traps to the host.
const x86_offer &offer() {
    static const x86_offer asked = ask_the_processor();
    return asked;
}
#endif

const detail::march_entry *entry_for(march_target target) {
#if defined(QUORVEX_X86_TARGETS)
    switch (target) {
    case march_target::baseline:
        return &detail::march_baseline;
    case march_target::avx2:
        return offer().avx2 ? &detail::march_avx2 : nullptr;
    case march_target::avx512:
        return offer().avx512 ? &detail::march_avx512 : nullptr;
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
    for (march_target target : {march_target::avx512, march_target::avx2, march_target::baseline,
                                march_target::portable}) {
        if (entry_for(target) != nullptr) {
            return target;
        }
    }
    return march_target::portable;
}

#if defined(__ELF__)
// The choice, kept where the suite can read it in a loaded extension, which
// exports no symbol but its init function: in a section of its own, which
// the ELF file's section headers locate (tests/test_dispatch.py). -1 until
// the first march.
[[gnu::used, gnu::section("quorvex_dispatch")]] volatile std::int32_t recorded_choice = -1;
#endif

march_target record(march_target chosen) {
#if defined(__ELF__)
    recorded_choice = static_cast<std::int32_t>(chosen);
#endif
    return chosen;
}

// Below this many nodes a march row by row, each sum in the order written,
// costs less than laying out the blocked march's tables (docs/march.md,
// "Small solves"), and needs no workspace at all.
constexpr std::size_t row_by_row_below = 32;

// Row r: 0.0 plus its node-0 term, then columns 1 .. r - 2 in ascending
// order, then its last column: the march's order of operations, one row
// after the other.
void march_row_by_row(const double *kernel, std::size_t n, double dt, double x0,
                      quadrature_rule rule, double *x) {
    const double first_scale = rule == quadrature_rule::trapezoidal ? dt * 0.5 : dt;
    if (n < 2) {
        return;
    }
    const double last_weight = first_scale * kernel[1];
    x[1] = x0 - (0.0 + ((first_scale * kernel[1]) * x0));
    for (std::size_t r = 2; r < n; ++r) {
        double sum = 0.0 + ((first_scale * kernel[r]) * x0);
        for (std::size_t j = 1; j + 1 < r; ++j) {
            sum = sum + (dt * kernel[r - j]) * x[j];
        }
        x[r] = x0 - (sum + last_weight * x[r - 1]);
    }
}

struct aligned_release {
    void operator()(void *p) const { ::operator delete(p, std::align_val_t{64}); }
};

} // namespace

march_target best_march_target() {
    static const march_target chosen = record(choose_target());
    return chosen;
}

std::size_t march_table_bytes(std::size_t n) {
    return n < row_by_row_below ? 0 : entry_for(best_march_target())->workspace_bytes(n);
}

std::size_t march_table_bytes_per_node() {
    const detail::march_entry &entry = *entry_for(best_march_target());
    // The workspace grows by the same bytes a node once n passes a block:
    // its growth over a whole number of blocks and lines.
    constexpr std::size_t n = 4096;
    return (entry.workspace_bytes(2 * n) - entry.workspace_bytes(n)) / n;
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

namespace detail {

bool march_with(const march_entry &entry, std::span<const double> kernel, double dt, double x0,
                quadrature_rule rule, std::span<double> x, const march_poll *poll) {
    if (kernel.size() < x.size()) {
        throw std::invalid_argument("march needs one kernel value per node");
    }
    if (x.size() < 2) {
        return true;
    }
    // One allocation per solve, sized exactly; nothing is kept between calls.
    std::unique_ptr<void, aligned_release> workspace(
        ::operator new(entry.workspace_bytes(x.size()), std::align_val_t{64}));
    return entry.run(kernel.data(), static_cast<std::ptrdiff_t>(x.size()), dt, x0,
                     rule == quadrature_rule::trapezoidal, x.data(), workspace.get(), poll);
}

} // namespace detail

bool march_on(march_target target, std::span<const double> kernel, double dt, double x0,
              quadrature_rule rule, std::span<double> x, const march_poll *poll) {
    const detail::march_entry *entry = entry_for(target);
    if (entry == nullptr) {
        throw std::invalid_argument("march target not available on this machine");
    }
    return detail::march_with(*entry, kernel, dt, x0, rule, x, poll);
}

bool march(std::span<const double> kernel, double dt, double x0, quadrature_rule rule,
           std::span<double> x, const march_poll *poll) {
    const march_target target = best_march_target(); // chosen (and recorded) on the first march
    if (x.size() < row_by_row_below && kernel.size() >= x.size()) {
        march_row_by_row(kernel.data(), x.size(), dt, x0, rule, x.data());
        return true;
    }
    return march_on(target, kernel, dt, x0, rule, x, poll);
}

} // namespace quorvex
