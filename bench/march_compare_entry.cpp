// One vector width of the blocked march under a C name of its own, for
// bench/compare_march.py: built once from the working tree and once from an
// earlier revision, both linked into one library and timed side by side.
// QUORVEX_COMPARE_ENTRY names the entry, QUORVEX_COMPARE_LANES the width;
// the target's flags (-mavx2, -mavx512f) come from the command line.
#include <chrono>
#include <cstddef>
#include <new>

#include "volterra/march_blocked.hpp"

// Marches `repeats` times as a solve does (x[1..n-1] rewritten each time, a
// fresh 64-byte aligned workspace each time, no poll) and returns the
// shortest time in seconds.
extern "C" __attribute__((visibility("default"))) double
QUORVEX_COMPARE_ENTRY(const double *kernel, std::ptrdiff_t n, double dt, double x0, int trapezoidal,
                      double *x, int repeats) {
    using march = quorvex::detail::blocked_march<QUORVEX_COMPARE_LANES>;
    double best = 1e300;
    for (int r = 0; r < repeats; ++r) {
        const auto start = std::chrono::steady_clock::now();
        void *workspace = ::operator new(march::workspace_bytes(static_cast<std::size_t>(n)),
                                         std::align_val_t{64});
        march::run(kernel, n, dt, x0, trapezoidal != 0, x, workspace, nullptr);
        ::operator delete(workspace, std::align_val_t{64});
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        best = seconds < best ? seconds : best;
    }
    return best;
}
