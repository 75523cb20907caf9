// Marches cases read from standard input and writes the solutions to standard
// output, for the tests to compare by bit pattern with the x86-64 targets on
// builds that run under an emulator. Each case is, in the machine's byte
// order: n as a 64-bit unsigned integer, dt and x0 as doubles, the rule as a
// 64-bit integer (1 for trapezoidal), then the n kernel values; its answer is
// the n doubles of x. Input ends at the end of a case.
//
// The driver sets a hostile floating-point state first (flush-to-zero and
// round toward zero, written here directly) and marches inside the solver's
// own switch to the IEEE default, as a solve does: the bits can only match if
// that switch works on this processor, and the hostile state must be back
// afterwards.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <vector>

#include "volterra/fp_environment.hpp"
#include "volterra/march.hpp"

namespace {

#if defined(__x86_64__) || defined(__i386__)
constexpr std::uint64_t hostile_state = 0x1f80 | 0x8040 | 0x6000; // MXCSR: FTZ, DAZ, toward zero
std::uint64_t control_register() {
    unsigned mxcsr;
    __asm__ __volatile__("stmxcsr %0" : "=m"(mxcsr));
    return mxcsr & ~0x3fu; // without the sticky flags
}
void set_control_register(std::uint64_t bits) {
    unsigned mxcsr = static_cast<unsigned>(bits);
    __asm__ __volatile__("ldmxcsr %0" : : "m"(mxcsr));
}
#elif defined(__aarch64__)
constexpr std::uint64_t hostile_state = (1u << 24) | (3u << 22); // FPCR: FZ, toward zero
std::uint64_t control_register() {
    std::uint64_t fpcr;
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(fpcr));
    return fpcr;
}
void set_control_register(std::uint64_t bits) {
    __asm__ __volatile__("msr fpcr, %0" : : "r"(bits));
}
#else
#error "the driver knows the floating-point control register of x86 and aarch64 only"
#endif

bool read_exactly(void *data, std::size_t size, std::size_t count) {
    return std::fread(data, size, count, stdin) == count;
}

} // namespace

int main() {
    std::vector<double> kernel;
    std::vector<double> x;
    std::uint64_t n = 0;
    while (read_exactly(&n, sizeof n, 1)) {
        double dt = 0.0;
        double x0 = 0.0;
        std::uint64_t trapezoidal = 0;
        kernel.resize(n);
        if (!read_exactly(&dt, sizeof dt, 1) || !read_exactly(&x0, sizeof x0, 1) ||
            !read_exactly(&trapezoidal, sizeof trapezoidal, 1) ||
            !read_exactly(kernel.data(), sizeof(double), n)) {
            std::fputs("march driver: input ends inside a case\n", stderr);
            return 2;
        }
        x.assign(n, 0.0);
        if (n != 0) {
            x[0] = x0;
        }
        try {
            set_control_register(hostile_state);
            {
                const quorvex::ieee_arithmetic arithmetic;
                quorvex::march(kernel, dt, x0,
                               trapezoidal != 0 ? quorvex::quadrature_rule::trapezoidal
                                                : quorvex::quadrature_rule::rectangle,
                               x);
            }
            if (control_register() != hostile_state) {
                std::fputs("march driver: the floating-point state was not restored\n", stderr);
                return 1;
            }
            set_control_register(quorvex::ieee_default_fp_state().bits);
        } catch (const std::exception &error) {
            std::fprintf(stderr, "march driver: %s\n", error.what());
            return 1;
        }
        if (std::fwrite(x.data(), sizeof(double), n, stdout) != n) {
            return 1;
        }
    }
    std::fprintf(stderr, "march driver: %s\n",
                 quorvex::march_target_name(quorvex::best_march_target()));
    return std::fflush(stdout) == 0 ? 0 : 1;
}
