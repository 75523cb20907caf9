// C entry points for `make bench`: the march as a plain scalar loop, the
// extension's march with and without its poll, the target it runs on, and
// the core's peak multiply+add rate.
#include <chrono>
#include <cstddef>
#include <span>

#include "volterra/march.hpp"
#include "volterra/memory_limit.hpp"

#define QUORVEX_EXPORT extern "C" __attribute__((visibility("default")))

// Row i+1: 0.0, then (weight * K[i+1-j]) * x[j] for j = 0..i in ascending order.
QUORVEX_EXPORT void quorvex_bench_scalar(const double *kernel, std::size_t n, double dt, double x0,
                                         int trapezoidal, double *x) {
    if (n < 2) {
        return;
    }
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const double *lag = kernel + (i + 1);
        double s;
        if (trapezoidal) {
            const double h = dt * 0.5;
            s = 0.0 + ((h * lag[0]) * x[0]);
            for (std::size_t j = 1; j < i; ++j) {
                s = s + ((dt * *(lag - j)) * x[j]);
            }
            if (i >= 1) {
                s = s + ((h * *(lag - i)) * x[i]);
            }
        } else {
            s = 0.0;
            for (std::size_t j = 0; j <= i; ++j) {
                s = s + ((dt * *(lag - j)) * x[j]);
            }
        }
        x[i + 1] = x0 - s;
    }
}

namespace {

// The march's side of a solve's signal checks: a call through the poll and a
// read of a flag. A solve's poll also switches the floating-point state twice
// and asks Python for pending signals: some hundred cycles more a poll, one
// poll in about 2^21 terms.
volatile int signal_pending = 0;

bool no_signal(void *) {
    return signal_pending == 0;
}

} // namespace

// The extension's march on this machine's target, asked whether to go on as a
// solve asks it (polled != 0) or never.
QUORVEX_EXPORT void quorvex_bench_march(const double *kernel, std::size_t n, double dt, double x0,
                                        int trapezoidal, double *x, int polled) {
    const quorvex::march_poll poll{&no_signal, nullptr};
    quorvex::march(std::span<const double>(kernel, n), dt, x0,
                   trapezoidal ? quorvex::quadrature_rule::trapezoidal
                               : quorvex::quadrature_rule::rectangle,
                   std::span<double>(x, n), polled ? &poll : nullptr);
}

QUORVEX_EXPORT const char *quorvex_bench_target() {
    return quorvex::march_target_name(quorvex::best_march_target());
}

// The solver's budget of the memory a solve of n nodes holds at its peak.
QUORVEX_EXPORT unsigned long long quorvex_bench_solve_bytes(unsigned long long n) {
    return quorvex::solve_memory_for(n).bytes();
}

namespace {

volatile double factor_source = 1.0 - 1e-12;

// Tells the compiler that v may have changed, at no cost: products of it
// must be formed again each time round the loop.
#if defined(__x86_64__) || defined(__i386__)
#define QUORVEX_MAY_CHANGE(v) __asm__("" : "+x"(v))
#elif defined(__aarch64__)
#define QUORVEX_MAY_CHANGE(v) __asm__("" : "+w"(v))
#else
#define QUORVEX_MAY_CHANGE(v) __asm__("" : "+m"(v))
#endif

// Eight independent add chains, each taking a new product every time round:
// as many multiplies and adds in flight as the two pipes of each kind can
// take. Fourteen vector registers (eight sums, four values, two factors),
// so that with sixteen (AVX2, SSE2) nothing is spilled to memory, which
// would put a store and a load in the add chains and halve the rate.
// Returns multiply+add terms per second.
#define QUORVEX_PEAK(name, lanes, attribute)                                                       \
    attribute double name(long iterations) {                                                       \
        typedef double vec __attribute__((vector_size(lanes * sizeof(double))));                   \
        vec m0 = vec{} + factor_source, m1 = m0 * factor_source;                                   \
        const vec x0 = m1 * factor_source, x1 = x0 * factor_source;                                \
        const vec x2 = x1 * factor_source, x3 = x2 * factor_source;                                \
        vec a0 = {}, a1 = {}, a2 = {}, a3 = {}, a4 = {}, a5 = {}, a6 = {}, a7 = {};                \
        const auto start = std::chrono::steady_clock::now();                                       \
        for (long k = 0; k < iterations; ++k) {                                                    \
            QUORVEX_MAY_CHANGE(m0);                                                                \
            QUORVEX_MAY_CHANGE(m1);                                                                \
            a0 = a0 + x0 * m0, a1 = a1 + x1 * m0, a2 = a2 + x2 * m0, a3 = a3 + x3 * m0;            \
            a4 = a4 + x0 * m1, a5 = a5 + x1 * m1, a6 = a6 + x2 * m1, a7 = a7 + x3 * m1;            \
        }                                                                                          \
        const double seconds =                                                                     \
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();       \
        const vec sum = a0 + a1 + a2 + a3 + a4 + a5 + a6 + a7;                                     \
        factor_source = factor_source + 0.0 * sum[0]; /* keeps the loop */                         \
        return 8.0 * lanes * static_cast<double>(iterations) / seconds;                            \
    }

// One a target this build compiles, `peak_<id>`, for its instruction set
// (the baseline's and the portable march's: the build's own).
#define QUORVEX_TARGET_PEAK(id, value, name, lanes, needs, needed, attribute, ...)                 \
    QUORVEX_PEAK(peak_##id, lanes, attribute)
QUORVEX_BUILT_MARCH_TARGETS(QUORVEX_TARGET_PEAK)
#undef QUORVEX_TARGET_PEAK

} // namespace

// Peak multiply+add terms per second of one core on the march's own target.
QUORVEX_EXPORT double quorvex_bench_peak(long iterations) {
    switch (quorvex::best_march_target()) {
#define QUORVEX_PEAK_OF(id, ...)                                                                   \
    case quorvex::march_target::id:                                                                \
        return peak_##id(iterations);
        QUORVEX_BUILT_MARCH_TARGETS(QUORVEX_PEAK_OF)
#undef QUORVEX_PEAK_OF
    default:
        return 0.0; // never: the march's choice is a target of this build
    }
}
