#include "volterra/fp_environment.hpp"

#if defined(__SSE2__)
#include <xmmintrin.h>
#elif !defined(__aarch64__)
#include <cfenv>
#endif

namespace quorvex {

#if defined(__SSE2__)

// MXCSR: all six exceptions masked, round to nearest, FTZ and DAZ off.
fp_state ieee_default_fp_state() {
    return {0x1f80};
}

fp_state current_fp_state() {
    return {_mm_getcsr()};
}

void set_fp_state(fp_state state) {
    _mm_setcsr(static_cast<unsigned>(state.bits));
}

#elif defined(__aarch64__)

// FPCR zero: round to nearest, no flush-to-zero, NaNs propagated, no traps.
fp_state ieee_default_fp_state() {
    return {0};
}

fp_state current_fp_state() {
    std::uint64_t bits;
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(bits));
    return {bits};
}

void set_fp_state(fp_state state) {
    __asm__ __volatile__("msr fpcr, %0" : : "r"(state.bits));
}

#else

// Elsewhere only the rounding mode is reachable portably.
fp_state ieee_default_fp_state() {
    return {static_cast<std::uint64_t>(FE_TONEAREST)};
}

fp_state current_fp_state() {
    return {static_cast<std::uint64_t>(std::fegetround())};
}

void set_fp_state(fp_state state) {
    std::fesetround(static_cast<int>(state.bits));
}

#endif

} // namespace quorvex
