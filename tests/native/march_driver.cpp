// Marches cases read from standard input and writes the solutions to standard
// output, for the tests to compare by bit pattern with the x86-64 targets on
// builds that run under an emulator. Each case is, in the machine's byte
// order: n as a 64-bit unsigned integer, dt and x0 as doubles, the rule as a
// 64-bit integer (1 for trapezoidal), then the n kernel values; its answer is
// the n doubles of x. Input ends at the end of a case.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <vector>

#include "volterra/march.hpp"

namespace {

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
            quorvex::march(kernel, dt, x0,
                           trapezoidal != 0 ? quorvex::quadrature_rule::trapezoidal
                                            : quorvex::quadrature_rule::rectangle,
                           x);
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
