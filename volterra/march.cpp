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

// Instruction sets of an x86 processor and the register state its operating
// system saves: what a target needs (its NEEDS in cmake/march_targets.cmake)
// or what this machine offers. CPUID's bits and XCR0's.
struct x86_features {
    std::uint32_t leaf1_ecx = 0;
    std::uint32_t leaf7_ebx = 0;
    std::uint64_t xcr0 = 0;
};

constexpr x86_features operator|(x86_features a, x86_features b) {
    return {a.leaf1_ecx | b.leaf1_ecx, a.leaf7_ebx | b.leaf7_ebx, a.xcr0 | b.xcr0};
}

#if defined(QUORVEX_X86_TARGETS)
// Each instruction set a target may need, named as Linux's /proc/cpuinfo
// names it, the list's names: CPUID leaf 1, ECX, or leaf 7, sub-leaf 0, EBX,
// and the state its registers take in XCR0: SSE and AVX (the YMM registers'
// upper halves); with AVX-512 also its opmask registers, the ZMM registers'
// upper halves and ZMM16 to ZMM31. A name missing here fails the build of
// the target that needs it.
namespace x86 {
constexpr std::uint64_t avx_state = 0x6, avx512_state = 0xe6;
[[maybe_unused]] constexpr x86_features pni{1u << 0}, ssse3{1u << 9}, fma{1u << 12, 0, avx_state},
    sse4_1{1u << 19}, sse4_2{1u << 20}, popcnt{1u << 23}, xsave{1u << 26},
    avx{1u << 28, 0, avx_state}, f16c{1u << 29, 0, avx_state}, avx2{0, 1u << 5, avx_state},
    avx512f{0, 1u << 16, avx512_state};
} // namespace x86

bool has_all(std::uint64_t bits, std::uint64_t wanted) {
    return (bits & wanted) == wanted;
}

// What this processor and its operating system offer, asked of the processor
// itself (CPUID, and XGETBV for the register state the OS saves and restores)
// rather than of the compiler's runtime: a runtime without CPU detection
// answers "no" to every question, and the march would silently run on the
// SSE2 baseline at a third of the speed. All zero where a leaf is missing.
x86_features ask_the_processor() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
        return {};
    }
    x86_features has;
    has.leaf1_ecx = ecx;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0) {
        has.leaf7_ebx = ebx;
    }
    // XGETBV exists only once the OS has enabled XSAVE (OSXSAVE); without
    // it no register state is offered.
    constexpr std::uint32_t leaf1_osxsave = 1u << 27;
    if (has_all(has.leaf1_ecx, leaf1_osxsave)) {
        std::uint32_t low = 0, high = 0;
        __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
        has.xcr0 = (std::uint64_t{high} << 32) | low;
    }
    return has;
}

// Asked once: CPUID is slow in a virtual machine, where it traps to the host.
const x86_features &offer() {
    static const x86_features asked = ask_the_processor();
    return asked;
}
#endif

// Whether this processor and its OS offer what a target needs. A target
// that needs nothing (the baseline, the portable march) runs on every
// processor of its family, and nothing is asked.
bool offered(const x86_features &needs) {
    if (needs.leaf1_ecx == 0 && needs.leaf7_ebx == 0 && needs.xcr0 == 0) {
        return true;
    }
#if defined(QUORVEX_X86_TARGETS)
    const x86_features &has = offer();
    return has_all(has.leaf1_ecx, needs.leaf1_ecx) && has_all(has.leaf7_ebx, needs.leaf7_ebx) &&
           has_all(has.xcr0, needs.xcr0);
#else
    return false; // only x86-64 targets need anything (CMakeLists.txt checks the list)
#endif
}

const detail::march_entry *entry_for(march_target target) {
    switch (target) {
#define QUORVEX_ENTRY_FOR(id, value, name, lanes, needs, needed, ...)                              \
    case march_target::id:                                                                         \
        return offered(needed) ? &detail::march_##id : nullptr;
        QUORVEX_BUILT_MARCH_TARGETS(QUORVEX_ENTRY_FOR)
#undef QUORVEX_ENTRY_FOR
    default:
        return nullptr;
    }
}

// The widest target this processor and its OS offer: the list's last.
march_target choose_target() {
    march_target chosen = march_target::portable;
#define QUORVEX_IF_OFFERED(id, ...)                                                                \
    if (entry_for(march_target::id) != nullptr) {                                                  \
        chosen = march_target::id;                                                                 \
    }
    QUORVEX_BUILT_MARCH_TARGETS(QUORVEX_IF_OFFERED)
#undef QUORVEX_IF_OFFERED
    return chosen;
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
#define QUORVEX_NAME_OF(id, value, name)                                                           \
    case march_target::id:                                                                         \
        return name;
        QUORVEX_MARCH_TARGETS(QUORVEX_NAME_OF)
#undef QUORVEX_NAME_OF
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
