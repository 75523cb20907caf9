// Every vector width of the blocked march, built into the probe library with
// the processor family's baseline flags (no -mavx*): the compiler splits 4- and
// 8-lane vectors into what the processor has, so every host runs every
// width's code (its residue rows, sweeps, triangle and feed) and the tests
// check it against the reference, whichever target the processor picks.
// Also the constants that shape each width's march, for the tests to place
// their cases on its block, group and tile boundaries.
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>

#include "tests/native/poll_count.hpp"
#include "volterra/march_blocked.hpp"
#include "volterra/march_poll.hpp"
#include "volterra/march_targets.hpp"

namespace {

template <int Lanes>
using march_of = quorvex::detail::blocked_march<Lanes>;

// Each width's march, run the way march_on runs a target's.
template <int Lanes>
constexpr quorvex::detail::march_entry entry_of{&march_of<Lanes>::workspace_bytes,
                                                &march_of<Lanes>::run};

// The lines a whole-line sweep keeps in registers from column to column; 0
// for a strategy without such a window.
template <int Lanes>
constexpr std::int64_t window_lines_of() {
    using strategy = typename march_of<Lanes>::strategy;
    if constexpr (requires { strategy::window_lines; }) {
        return strategy::window_lines;
    } else {
        return 0;
    }
}

// Writes up to `count` of the constants into out; returns how many there are.
template <int Lanes>
std::size_t geometry_of(std::int64_t *out, std::size_t count) {
    namespace d = quorvex::detail;
    const std::int64_t values[] = {Lanes,
                                   d::kVectors,
                                   march_of<Lanes>::block,
                                   d::kTileBlocks,
                                   march_of<Lanes>::strategy::tile_columns,
                                   d::kValuesPerPoll,
                                   d::kLinesPerPoll,
                                   quorvex::march_poll_terms,
                                   window_lines_of<Lanes>()};
    constexpr std::size_t all = sizeof values / sizeof values[0];
    for (std::size_t i = 0; i < all && i < count; ++i) {
        out[i] = values[i];
    }
    return all;
}

} // namespace

extern "C" {

// The march of `lanes` doubles a vector (2, 4 or 8): 1 when it completed, 0
// when the poll (when polls is not null) stopped it at call `stop_at` (never
// when 0), -1 for another width or when the workspace cannot be allocated.
// *polls is the number of calls.
__attribute__((visibility("default"))) int
quorvex_probe_march_lanes(int lanes, const double *kernel, std::size_t n, double dt, double x0,
                          int trapezoidal, double *x, long stop_at, long *polls) {
    quorvex::probe::poll_count count{0, stop_at};
    const quorvex::march_poll poll{&quorvex::probe::count_polls, &count};
    const quorvex::march_poll *asked = polls != nullptr ? &poll : nullptr;
    const quorvex::detail::march_entry *entry = lanes == 2   ? &entry_of<2>
                                                : lanes == 4 ? &entry_of<4>
                                                : lanes == 8 ? &entry_of<8>
                                                             : nullptr;
    if (entry == nullptr) {
        return -1;
    }
    int status;
    try {
        const bool completed =
            quorvex::detail::march_with(*entry, std::span<const double>(kernel, n), dt, x0,
                                        trapezoidal != 0 ? quorvex::quadrature_rule::trapezoidal
                                                         : quorvex::quadrature_rule::rectangle,
                                        std::span<double>(x, n), asked);
        status = completed ? 1 : 0;
    } catch (const std::bad_alloc &) {
        return -1;
    }
    if (polls != nullptr) {
        *polls = count.polls;
    }
    return status;
}

// The constants of the march of `lanes` doubles a vector, in this order:
// lanes, vectors a block, rows a block, blocks a group (and a tile sweep),
// columns a tile, kernel values and whole lines laid out between two polls,
// terms between two polls of the sweeps. Writes up to `count` of them into
// out and returns how many there are, or 0 for another width.
__attribute__((visibility("default"))) std::size_t
quorvex_probe_march_geometry(int lanes, std::int64_t *out, std::size_t count) {
    switch (lanes) {
    case 2:
        return geometry_of<2>(out, count);
    case 4:
        return geometry_of<4>(out, count);
    case 8:
        return geometry_of<8>(out, count);
    default:
        return 0;
    }
}
}
