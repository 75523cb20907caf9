// The strategy for 8 lanes (32 vector registers): the weights in residue
// rows, swept unaligned straight from them, and a block finished on its
// transposed rows while it feeds the next block. docs/march.md gives the
// figures that chose it.
#pragma once

#include <cstddef>

#include "volterra/march_poll.hpp"
#include "volterra/march_vectors.hpp"

namespace quorvex::detail {
namespace {

template <int Lanes>
struct by_rows : vector_rows<Lanes> {
    static_assert(Lanes == 8, "the triangle works on an eight by eight transpose");
    using rows = vector_rows<Lanes>;
    using rows::accumulate;
    using rows::add_column;
    using rows::block;
    using rows::lag_weight;
    using rows::load;
    using rows::row_value;
    using rows::transpose;
    using typename rows::vec;

    static constexpr bool residue_weights = true;
    static constexpr std::ptrdiff_t tile_columns = kTileColumns;
    struct tables {
        double *x;             // the solution: x[0] given, the rest written by the triangles
        residue_rows weights;  // the weights
        const vec *next_lines; // line m at [m], m = 0 .. next_block_lines - 1
        const vec *windows;    // lags s + 1 .. s + Lanes at [s + Lanes - 1]
    };
    // What every block's triangle reads (the same lags in every block),
    // whole and aligned: the lines 0 .. block + 2 kVectors - 1 of the
    // next block's rows, and `block` windows of consecutive lags, s + 1
    // to s + Lanes for s = 1 - Lanes .. block - Lanes.
    static constexpr std::ptrdiff_t next_block_lines = block + 2 * kVectors;
    static constexpr std::ptrdiff_t triangle_windows = block;
    static std::ptrdiff_t whole_vectors(std::ptrdiff_t) {
        return next_block_lines + triangle_windows;
    }

    // The triangle's tables, from the residue rows of weights already laid
    // out and lag_weight. Keeps B: every weight is lag_weight's.
    static bool lay_out_weights(const double *kernel, std::ptrdiff_t n, double dt, vec *whole,
                                const residue_rows &weights, const march_poll *, tables &out) {
        out.weights = weights;
        // Only a march of more than one block feeds a next block: for a
        // small solve (rows 1 .. n - 1 in one block) these lines would be
        // most of the layout's work.
        vec *next_lines = whole;
        if (n - 1 > block) {
            for (std::ptrdiff_t m = 0; m < next_block_lines; ++m) {
                next_lines[m] = load(weights.line(m));
            }
        }
        // Lags 1 - Lanes .. block one after the other, then each window
        // read from them.
        double lags[block + Lanes];
        for (std::ptrdiff_t j = 0; j < block + Lanes; ++j) {
            lags[j] = lag_weight(kernel, n, dt, j - (Lanes - 1));
        }
        vec *windows = whole + next_block_lines;
        for (std::ptrdiff_t w = 0; w < triangle_windows; ++w) {
            windows[w] = load(lags + w + 1);
        }
        out.next_lines = next_lines;
        out.windows = windows;
        return true;
    }

    // Adds columns [begin, end) in ascending order to every row of the block
    // starting at r0; none of them is a row's first or last column (A), so
    // every weight read is a real row's or goes to a row that does not exist
    // (B).
    //
    // Eight columns at a time. Vector v at column j + k reads line
    // r0 - j + (v - k): with b_u at line r0 - j + u, that is b_{v-k} for
    // v >= k and one double before b_{v-k+8} otherwise. Eight columns on,
    // every line is one double earlier in its row.
    static void sweep(const tables &tables, std::ptrdiff_t r0, std::ptrdiff_t begin,
                      std::ptrdiff_t end, vec *acc_out) {
        vec a0 = acc_out[0], a1 = acc_out[1], a2 = acc_out[2], a3 = acc_out[3];
        vec a4 = acc_out[4], a5 = acc_out[5], a6 = acc_out[6], a7 = acc_out[7];
        const double *x = tables.x;
        const residue_rows &w = tables.weights;
        const double *b0 = w.line(r0 - begin), *b1 = w.line(r0 - begin + 1);
        const double *b2 = w.line(r0 - begin + 2), *b3 = w.line(r0 - begin + 3);
        const double *b4 = w.line(r0 - begin + 4), *b5 = w.line(r0 - begin + 5);
        const double *b6 = w.line(r0 - begin + 6), *b7 = w.line(r0 - begin + 7);
        std::ptrdiff_t j = begin;
        std::ptrdiff_t i = 0; // the lines' shift so far
        // p_d is line r0 - j + d, m_d line r0 - j - d. Eight columns on,
        // p_d is this step's m_(8-d): seven of a step's lines are carried
        // in registers to the next, and each step loads eight. (Left to
        // itself, Clang loads all fifteen every step, each load crossing a
        // cache line, and the sweep runs 5 to 9 % slower.)
        vec p1 = {}, p2 = {}, p3 = {}, p4 = {}, p5 = {}, p6 = {}, p7 = {};
        if (j + 8 <= end) {
            p1 = load(b1), p2 = load(b2), p3 = load(b3), p4 = load(b4);
            p5 = load(b5), p6 = load(b6), p7 = load(b7);
        }
        for (; j + 8 <= end; j += 8, --i) {
            const vec m7 = load(b1 + (i - 1)), m6 = load(b2 + (i - 1));
            const vec m5 = load(b3 + (i - 1)), m4 = load(b4 + (i - 1));
            const vec m3 = load(b5 + (i - 1)), m2 = load(b6 + (i - 1));
            const vec m1 = load(b7 + (i - 1));
            const vec p0 = load(b0 + i);
            QUORVEX_SWEEP_COLUMN(x[j], p0, p1, p2, p3, p4, p5, p6, p7);
            QUORVEX_SWEEP_COLUMN(x[j + 1], m1, p0, p1, p2, p3, p4, p5, p6);
            QUORVEX_SWEEP_COLUMN(x[j + 2], m2, m1, p0, p1, p2, p3, p4, p5);
            QUORVEX_SWEEP_COLUMN(x[j + 3], m3, m2, m1, p0, p1, p2, p3, p4);
            QUORVEX_SWEEP_COLUMN(x[j + 4], m4, m3, m2, m1, p0, p1, p2, p3);
            QUORVEX_SWEEP_COLUMN(x[j + 5], m5, m4, m3, m2, m1, p0, p1, p2);
            QUORVEX_SWEEP_COLUMN(x[j + 6], m6, m5, m4, m3, m2, m1, p0, p1);
            QUORVEX_SWEEP_COLUMN(x[j + 7], m7, m6, m5, m4, m3, m2, m1, p0);
            p1 = m7, p2 = m6, p3 = m5, p4 = m4, p5 = m3, p6 = m2, p7 = m1;
        }
        // The last few columns one at a time, column j + k reading the
        // same lines as above.
        const double *const window[16] = {b0 + (i - 1), b1 + (i - 1), b2 + (i - 1), b3 + (i - 1),
                                          b4 + (i - 1), b5 + (i - 1), b6 + (i - 1), b7 + (i - 1),
                                          b0 + i,       b1 + i,       b2 + i,       b3 + i,
                                          b4 + i,       b5 + i,       b6 + i,       b7 + i};
        for (std::ptrdiff_t k = 0; j + k < end; ++k) {
            const double *const *line = window + 8 - k;
            QUORVEX_SWEEP_COLUMN(x[j + k], load(line[0]), load(line[1]), load(line[2]),
                                 load(line[3]), load(line[4]), load(line[5]), load(line[6]),
                                 load(line[7]));
        }
        acc_out[0] = a0, acc_out[1] = a1, acc_out[2] = a2, acc_out[3] = a3;
        acc_out[4] = a4, acc_out[5] = a5, acc_out[6] = a6, acc_out[7] = a7;
    }

    // The group's first block knows every earlier column from the tiles;
    // each later one gets the columns of the blocks before it in the
    // group: those before its predecessor from an in-group sweep, then
    // its predecessor's own columns fed while that block finishes (A:
    // ascending, the feed starting where the sweep ended). Blocks from
    // row 2 on, every block but the first, are Whole.
    static void finish_group(const tables &tables, std::ptrdiff_t g0, std::ptrdiff_t blocks,
                             double last_weight, double x0, vec (*acc)[kVectors]) {
        const std::ptrdiff_t known_from = g0 - 1 > 1 ? g0 - 1 : 1;
        for (std::ptrdiff_t b = 0; b < blocks; ++b) {
            const std::ptrdiff_t r0 = g0 + b * block;
            const bool whole = r0 >= 2;
            if (b + 1 < blocks) {
                sweep(tables, r0 + block, known_from, r0 - 1, acc[b + 1]);
                if (whole) {
                    finish_block<true, true>(tables, r0, last_weight, x0, acc[b], acc[b + 1]);
                } else {
                    finish_block<true, false>(tables, r0, last_weight, x0, acc[b], acc[b + 1]);
                }
            } else if (whole) {
                finish_block<false, true>(tables, r0, last_weight, x0, acc[b], nullptr);
            } else {
                finish_block<false, false>(tables, r0, last_weight, x0, acc[b], nullptr);
            }
        }
    }

    // The triangle, as by_whole_lines::finish_block completes it, with
    // 8-lane vectors. The accumulators are first transposed so that
    // vector u holds rows 8u .. 8u + 7 of the block: a finished row's
    // column then goes only to its own vector and the later ones (4.5
    // vectors a row on average, not 8), whose weights are consecutive
    // lags; lanes of finished rows in its own vector take weights of
    // lags below 1, 0.0, and are never read again (B). The time the
    // row-to-row chain leaves free goes, with Feed, to adding each
    // column to all of the next block's rows (acc_next, which must hold
    // every column before r0 - 1: A). Whole says the block starts from
    // row 2 on (every block but the first, and all blocks have `block`
    // rows): no row is then skipped or special, and the row loop has no
    // tests.
    template <bool Feed, bool Whole>
    static void finish_block(const tables &tables, std::ptrdiff_t r0, double last_weight, double x0,
                             const vec *acc, vec *acc_next) {
        vec t[8] = {acc[0], acc[1], acc[2], acc[3], acc[4], acc[5], acc[6], acc[7]};
        transpose(t);
        vec f[8];
        if constexpr (Feed) {
            for (int v = 0; v < 8; ++v) {
                f[v] = acc_next[v];
            }
        }
        double *const x = tables.x;
        // Row r0 + 8u + i at column c = r0 + q - 1 has lag 8u + i - q + 1:
        // vector v >= u takes the window from lag 8v - q + 1. The next
        // block's vector v takes line block + v - q + 1.
        const vec *window_from_one = tables.windows + (Lanes - 1);
        const vec *next_line_one = tables.next_lines + 1;
        const std::ptrdiff_t first_q = Whole ? 0 : (r0 < 1 ? 1 - r0 : 0);
        double xc = (Whole || r0 >= 1) ? x[r0 - 1] : 0.0;
        double sum = t[0][0];
        // Fully unrolled, every vector and lane index is a constant.
#pragma GCC unroll 8
        for (int u = 0; u < 8; ++u) {
#pragma GCC unroll 8
            for (int i = 0; i < 8; ++i) {
                const std::ptrdiff_t q = 8 * u + i;
                if (q >= first_q) {
                    const std::ptrdiff_t c = r0 + q - 1;
                    double next;
                    if (!Whole && c == 0) {
                        next = x0 - sum; // node 0 is row 1's only column, already added
                    } else {
                        next = row_value(x0, sum, last_weight, xc);
#pragma GCC unroll 8
                        for (int v = u; v < 8; ++v) {
                            t[v] = accumulate(t[v], window_from_one[8 * v - q], xc);
                        }
                        if constexpr (Feed) {
                            add_column(f, xc, next_line_one + (block - q));
                        }
                    }
                    x[c + 1] = next;
                    xc = next;
                }
                sum = i < 7 ? t[u][i + 1] : (u < 7 ? t[u + 1][0] : 0.0);
            }
        }
        if constexpr (Feed) {
            for (int v = 0; v < 8; ++v) {
                acc_next[v] = f[v];
            }
        }
    }
};

} // namespace
} // namespace quorvex::detail
