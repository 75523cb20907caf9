// The blocked march, written once for any vector width and compiled once per
// instruction set (see the march_target_*.cpp files). docs/march.md is the
// map: how rows fall into blocks, vectors and lanes, the phases of a solve,
// what each costs, and why each constant has its value. The pieces every
// part shares are in march_vectors.hpp; the two strategies, each in a file
// of its own, give what march_strategy.hpp asks of them.
//
// Three invariants carry the bits; every phase says which it keeps.
//
//  (A) Ascending columns. Row r's sum starts from 0.0 plus its node-0 term
//      (the row starts, laid out), then takes columns 1 .. r - 2 in
//      ascending order, each as (dt * K[r - j]) * x[j], whichever phase
//      brings them: the tile sweeps (columns every row of a group knows),
//      the in-group sweeps or the feed from the block before (columns of the
//      group's earlier blocks), then the triangle (columns of its own
//      block). The triangle adds the last column, r - 1, with its own
//      weight and forms x[r] = x0 - sum. Each phase ends where the next
//      begins, so no column is added twice or skipped.
//  (B) Padding stays out. Weights of lags outside 1 <= k < n are 0.0, and
//      lanes of rows that do not exist (the first block starts before row
//      1) are carried but never written. A 0.0 weight only ever meets a row
//      that does not exist or one that is already finished: a real row r
//      takes columns j < r - 1 from the sweeps, whose lags r - j lie in
//      2 .. n - 1, and its last column from the triangle with lag 1's
//      weight. An extra 0.0 * x term would turn a sum of -0.0 into +0.0, or
//      an inf in x into a NaN.
//  (C) One x, two copies in step (whole lines only). The whole-line sweep
//      reads x[j] only from its spread copy, x[j] in every lane of an
//      aligned vector; the triangle writes that copy in the same step as
//      x[j] itself, from the same value, and nothing else writes either. A
//      column is swept only after its row is finished (A), so the copy it
//      reads is always there and always x[j], bit for bit.
#pragma once

#include <cstddef>
#include <type_traits>

#include "volterra/march_by_rows.hpp"
#include "volterra/march_by_whole_lines.hpp"
#include "volterra/march_poll.hpp"
#include "volterra/march_strategy.hpp"
#include "volterra/march_vectors.hpp"

namespace quorvex::detail {
namespace {

template <int Lanes>
struct blocked_march : vector_rows<Lanes> {
    using rows = vector_rows<Lanes>;
    using rows::block;
    using rows::columns_of;
    using rows::doubles_per_line;
    using rows::first_t;
    using rows::load;
    using rows::row_length;
    using rows::row_start;
    using rows::weight;
    using typename rows::vec;

    // The one choice of strategy, made here. With 8-lane vectors (32
    // registers) the sweep reads its weights from residue rows, unaligned,
    // at full speed and (a double per lag) from the first-level cache at
    // every n, and the triangle works on transposed rows, feeding the next
    // block from registers. With 2 or 4 lanes (16 registers) the sweep is
    // faster on whole aligned lines, and the triangle, on the rows as they
    // lie, feeds the next block through memory. docs/march.md gives the
    // figures.
    using strategy = std::conditional_t<Lanes == 8, by_rows<Lanes>, by_whole_lines<Lanes>>;
    static_assert(march_strategy<strategy, Lanes>);

    // Every table a solve reads: the row starts, laid out for either
    // strategy, and the strategy's own tables, which only that strategy's
    // code can name.
    struct layout {
        residue_rows starts; // each row's 0.0 plus its node-0 term
        typename strategy::tables own;
    };

    static std::size_t workspace_bytes(std::size_t n) {
        const auto nodes = static_cast<std::ptrdiff_t>(n);
        const auto tables = static_cast<std::size_t>(strategy::residue_weights ? 2 : 1);
        return static_cast<std::size_t>(strategy::whole_vectors(nodes)) * sizeof(vec) +
               tables * kVectors * static_cast<std::size_t>(row_length(nodes)) * sizeof(double);
    }

    // ---- Phase 1: laying out the tables.

    // The row starts (and, by rows, the weights) in one pass over the
    // kernel's values, into residue rows after the strategy's whole
    // vectors; then the strategy's own tables. At large n `poll` is asked
    // every kValuesPerPoll values, and false stops it. Keeps B: an index
    // whose lag lies outside 1 <= k < n holds 0.0.
    static bool lay_out(const double *kernel, std::ptrdiff_t n, double dt, double first_scale,
                        double x0, void *workspace, const march_poll *poll, layout &out) {
        vec *whole = static_cast<vec *>(workspace);
        out.own = {};
        const std::ptrdiff_t length = row_length(n);
        double *table = reinterpret_cast<double *>(whole + strategy::whole_vectors(n));
        double *start_row[kVectors];
        double *weight_row[kVectors];
        residue_rows weights = {};
        for (int r = 0; r < kVectors; ++r) {
            start_row[r] = table + r * length - first_t;
            weight_row[r] = start_row[r] + (strategy::residue_weights ? kVectors * length : 0);
            out.starts.row[r] = start_row[r];
            if constexpr (strategy::residue_weights) {
                weights.row[r] = weight_row[r];
            }
        }
        // Index t holds k = kVectors * t + r. Only the indices below 1 and
        // from n / kVectors on hold some k outside 1 <= k < n.
        const auto put = [&](std::ptrdiff_t t, int r, bool inside) {
            const std::ptrdiff_t k = kVectors * t + r;
            start_row[r][t] = inside ? row_start(first_scale, kernel[k], x0) : 0.0;
            if constexpr (strategy::residue_weights) {
                weight_row[r][t] = inside ? weight(dt, kernel[k]) : 0.0;
            }
        };
        // Only indices 0 and n / kVectors (or 1 if that is less) can hold
        // both k inside 1 <= k < n and k outside; those below are all
        // outside, and so are those above.
        const std::ptrdiff_t inner_end = n / kVectors;
        const std::ptrdiff_t edge = inner_end > 1 ? inner_end : 1;
        const std::ptrdiff_t end = length + first_t;
        for (int r = 0; r < kVectors; ++r) {
            for (std::ptrdiff_t t = first_t; t < 0; ++t) {
                start_row[r][t] = 0.0;
                if constexpr (strategy::residue_weights) {
                    weight_row[r][t] = 0.0;
                }
            }
            for (std::ptrdiff_t t = edge + 1; t < end; ++t) {
                start_row[r][t] = 0.0;
                if constexpr (strategy::residue_weights) {
                    weight_row[r][t] = 0.0;
                }
            }
        }
        const std::ptrdiff_t edges[2] = {0, edge};
        for (const std::ptrdiff_t t : edges) {
            for (int r = 0; r < kVectors; ++r) {
                const std::ptrdiff_t k = kVectors * t + r;
                put(t, r, k >= 1 && k < n);
            }
        }
        constexpr std::ptrdiff_t indices_per_poll = kValuesPerPoll / kVectors;
        static_assert(indices_per_poll % doubles_per_line == 0, "every chunk begins a line");
        for (std::ptrdiff_t first = 1; first < inner_end; first += indices_per_poll) {
            const std::ptrdiff_t last =
                inner_end - first > indices_per_poll ? first + indices_per_poll : inner_end;
            std::ptrdiff_t t = first;
            // Lanes indices at a time: the values of kVectors * Lanes
            // consecutive lags, as one vector for each row, written whole
            // and aligned (index 1 begins a line, the table's start is a
            // whole number of vectors into the workspace, and t steps by
            // Lanes). The same products as put's, lane by lane.
            for (; t + Lanes <= last; t += Lanes) {
                vec values[kVectors];
                columns_of(kernel + kVectors * t, values);
                for (int r = 0; r < kVectors; ++r) {
                    *reinterpret_cast<vec *>(start_row[r] + t) =
                        row_start(first_scale, values[r], x0);
                    if constexpr (strategy::residue_weights) {
                        *reinterpret_cast<vec *>(weight_row[r] + t) = weight(dt, values[r]);
                    }
                }
            }
            for (; t < last; ++t) {
#pragma GCC unroll 8
                for (int r = 0; r < kVectors; ++r) {
                    put(t, r, true);
                }
            }
            if (poll != nullptr && last < inner_end && !poll->keep_going(poll->context)) {
                return false;
            }
        }
        return strategy::lay_out_weights(kernel, n, dt, whole, weights, poll, out.own);
    }

    // ---- Phase 2: the tile sweeps.

    // Terms done since the caller was last asked whether to go on.
    struct poll_count {
        const march_poll *poll;
        std::ptrdiff_t unpolled;
        bool keep_going(std::ptrdiff_t terms) {
            unpolled += terms;
            if (poll == nullptr || unpolled < march_poll_terms) {
                return true;
            }
            unpolled = 0;
            return poll->keep_going(poll->context);
        }
    };

    // Columns 1 .. g0 - 2, known to every row of the group starting at g0,
    // into each of its `blocks` blocks, tile by tile: a tile's weights are
    // read by every block while they are in cache. Keeps A: each row's
    // columns arrive in ascending order (tiles ascend, a tile's columns
    // ascend), after its row start and before any column of the group.
    static bool sweep_tiles(const typename strategy::tables &tables, std::ptrdiff_t g0,
                            std::ptrdiff_t blocks, vec (*acc)[kVectors], poll_count &polls) {
        constexpr std::ptrdiff_t width = strategy::tile_columns;
        for (std::ptrdiff_t t0 = 1; t0 < g0 - 1; t0 += width) {
            const std::ptrdiff_t t1 = (t0 + width < g0 - 1) ? t0 + width : g0 - 1;
            for (std::ptrdiff_t b = 0; b < blocks; ++b) {
                strategy::sweep(tables, g0 + b * block, t0, t1, acc[b]);
            }
            if (!polls.keep_going((t1 - t0) * blocks * block)) {
                return false;
            }
        }
        return true;
    }

    // ---- The solve.

    static bool run(const double *kernel, std::ptrdiff_t n, double dt, double x0, bool trapezoidal,
                    double *x, void *workspace, const march_poll *poll) {
        if (n < 2) {
            return true;
        }
        const double first_scale = trapezoidal ? dt * 0.5 : dt;
        layout tables;
        if (!lay_out(kernel, n, dt, first_scale, x0, workspace, poll, tables)) {
            return false;
        }
        tables.own.x = x;
        const double last_weight = first_scale * kernel[1];
        poll_count polls{poll, 0};

        // Rows 1 .. n - 1 in whole blocks. A partial block is the first one,
        // starting before row 1, where it costs only its triangle: at the end
        // it would sweep every column for rows that do not exist.
        const std::ptrdiff_t blocks_needed = (n - 1 + block - 1) / block;
        const std::ptrdiff_t first_row = n - blocks_needed * block;

        vec acc[kTileBlocks][kVectors];
        for (std::ptrdiff_t g0 = first_row; g0 < n; g0 += kTileBlocks * block) {
            std::ptrdiff_t blocks = 0;
            for (std::ptrdiff_t r0 = g0; r0 < n && blocks < kTileBlocks; r0 += block, ++blocks) {
                for (int v = 0; v < kVectors; ++v) {
                    acc[blocks][v] = load(tables.starts.line(r0 + v));
                }
            }
            if (!sweep_tiles(tables.own, g0, blocks, acc, polls)) {
                return false;
            }
            strategy::finish_group(tables.own, g0, blocks, last_weight, x0, acc);
            // Not after the last group: a march that wrote every node completed.
            const bool last_group = g0 + kTileBlocks * block >= n;
            if (!last_group && !polls.keep_going(blocks * block * (blocks * block))) {
                return false;
            }
        }
        return true;
    }
};

#undef QUORVEX_SWEEP_COLUMN_IN_FOURS
#undef QUORVEX_TOGETHER
#undef QUORVEX_SWEEP_COLUMN
#undef QUORVEX_ACCUMULATE
#undef QUORVEX_ADD
#undef QUORVEX_PRODUCT
#undef QUORVEX_ALWAYS_INLINE

} // namespace
} // namespace quorvex::detail
