// The march on a chosen target, timed here: the entry point that `make
// bench-placement` (in the bench library) and `make compare-march` (linked
// against the march library of each tree it compares, as that tree's
// CMakeLists.txt builds it) call through ctypes.
#include <chrono>
#include <cstddef>
#include <span>

#include "volterra/march.hpp"

// The march on `target` (a quorvex::march_target) `repeats` times, each as a
// solve runs it (a workspace of its own, no poll): the shortest time in
// seconds, timed here so that short marches carry no cost of the caller's;
// -1 when this machine or build cannot run the target. A negative target is
// the march a solve runs: the dispatch's target, row by row below its
// threshold.
extern "C" __attribute__((visibility("default"))) double
quorvex_bench_time_march(int target, const double *kernel, std::size_t n, double dt, double x0,
                         int trapezoidal, double *x, int repeats) {
    const auto chosen = static_cast<quorvex::march_target>(target);
    if (target >= 0 && !quorvex::march_target_available(chosen)) {
        return -1.0;
    }
    const auto rule = trapezoidal != 0 ? quorvex::quadrature_rule::trapezoidal
                                       : quorvex::quadrature_rule::rectangle;
    double best = 1e300;
    for (int r = 0; r < repeats; ++r) {
        const auto start = std::chrono::steady_clock::now();
        if (target < 0) {
            quorvex::march(std::span<const double>(kernel, n), dt, x0, rule,
                           std::span<double>(x, n));
        } else {
            quorvex::march_on(chosen, std::span<const double>(kernel, n), dt, x0, rule,
                              std::span<double>(x, n));
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        best = seconds < best ? seconds : best;
    }
    return best;
}
