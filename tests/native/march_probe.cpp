// C entry points for the tests: run the march on one chosen instruction set.
#include <cstddef>
#include <exception>
#include <span>

#include "volterra/march.hpp"
#include "volterra/solve_memory.hpp"

extern "C" {

// 1 when the target can run here.
__attribute__((visibility("default"))) int quorvex_probe_available(int target) {
    return quorvex::march_target_available(static_cast<quorvex::march_target>(target)) ? 1 : 0;
}

// The solver's memory guard refuses n above the machine's memory divided by this.
__attribute__((visibility("default"))) unsigned long long quorvex_probe_peak_bytes_per_node() {
    return quorvex::peak_bytes_per_node;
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
}
