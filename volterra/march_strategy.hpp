// What a strategy gives the blocked march: how the weights are laid out,
// how known columns are swept into a block, and how a group of blocks is
// finished. blocked_march<Lanes> (march_blocked.hpp) calls nothing else of
// it; march_by_whole_lines.hpp and march_by_rows.hpp are the two there are.
#pragma once

#include <concepts>
#include <cstddef>

#include "volterra/march_poll.hpp"
#include "volterra/march_vectors.hpp"

namespace quorvex::detail {
namespace {

template <class Strategy, int Lanes>
concept march_strategy =
    requires(typename Strategy::tables &out, const typename Strategy::tables &tables,
             const double *kernel, std::ptrdiff_t n, double dt,
             typename vector_rows<Lanes>::vec *whole, const residue_rows &weights,
             const march_poll *poll, typename vector_rows<Lanes>::vec *acc,
             typename vector_rows<Lanes>::vec (*group_acc)[kVectors]) {
        // Whether the march lays out residue rows of weights for it (beside the
        // row starts it lays out for every strategy) and hands them to
        // lay_out_weights.
        { Strategy::residue_weights } -> std::convertible_to<bool>;
        // Columns per tile of the tile sweeps.
        { Strategy::tile_columns } -> std::convertible_to<std::ptrdiff_t>;
        // The solution, x[0] given: the strategy's triangles write the rest.
        { out.x } -> std::same_as<double *&>;
        // Whole vectors of workspace it needs for n nodes, ahead of the residue
        // rows.
        { Strategy::whole_vectors(n) } -> std::same_as<std::ptrdiff_t>;
        // Its own tables, in `whole` and from `weights`; false when `poll` said
        // stop. Keeps invariant B.
        {
            Strategy::lay_out_weights(kernel, n, dt, whole, weights, poll, out)
        } -> std::same_as<bool>;
        // Columns [begin, end) into every row of the block starting at r0, in
        // ascending order (invariant A), none of them a row's first or last.
        { Strategy::sweep(tables, n, n, n, acc) } -> std::same_as<void>;
        // The group of `blocks` blocks starting at row g0, whose accumulators
        // hold every column before the group: the rest of each row, and x.
        { Strategy::finish_group(tables, n, n, dt, dt, group_acc) } -> std::same_as<void>;
    };

} // namespace
} // namespace quorvex::detail
