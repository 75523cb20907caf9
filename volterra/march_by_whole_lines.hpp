// The strategy for 2 and 4 lanes (16 vector registers): every line of
// weights laid out whole and aligned, x spread over every lane of a vector
// (invariant C), the known columns swept from a window of lines kept in
// registers, a block finished lane by lane while it feeds the next block through
// memory. docs/march.md: what each core asks of this layout and how it was
// measured.
#pragma once

#include <cstddef>

#include "volterra/march_poll.hpp"
#include "volterra/march_vectors.hpp"

namespace quorvex::detail {
namespace {

template <int Lanes>
struct by_whole_lines : vector_rows<Lanes> {
    using rows = vector_rows<Lanes>;
    using rows::accumulate;
    using rows::add_column;
    using rows::block;
    using rows::columns_of;
    using rows::hide;
    using rows::lag_weight;
    using rows::row_value;
    using rows::splat;
    using rows::weight;
    using typename rows::vec;

    static constexpr bool residue_weights = false;
    // Columns per tile. A group's tile reads x's spread copy for its
    // columns and the lines for its columns plus the group's rows, Lanes
    // doubles each, so the tile narrows as the lines widen: 512 columns for
    // 2 lanes (18 KiB), 256 for 4 (24 KiB), inside the 32 KiB first-level
    // cache of the Zen 3 EPYC, where 512 columns of 4 lanes (40 KiB) spilled
    // to the second level (docs/march.md).
    static constexpr std::ptrdiff_t tile_columns = kTileColumns * 2 / Lanes;
    // Lines the sweep keeps in registers from column to column: vectors
    // 0 .. window_lines - 1 take theirs from there, the others read theirs
    // from memory as operands of the multiply. With 8 accumulators, the
    // window, x and a product, 13 of 16 registers are in use; with the
    // products in fours, 15 or 16 (four products at once).
    static constexpr int window_lines = 3;
    static_assert(window_lines == 3, "the sweep's rotation is written for a window of three");
    // Whether the sweep forms a column's products four at a time ahead of
    // their adds (QUORVEX_SWEEP_COLUMN_IN_FOURS; the main loop's columns,
    // not the last one or two): with 4 lanes, where on the
    // Zen 3 EPYC it made Zig's Clang's march 9 to 10 % faster and GCC 12's
    // 1 to 2 %; not with 2, where GCC's was then 4 to 6 % slower.
    static constexpr bool products_in_fours = Lanes == 4;

    struct tables {
        double *x;        // the solution: x[0] given, the rest written by the triangles
        const vec *lines; // line m at lines[m + block]
        vec *spread;      // x[j] in every lane, at [j] (invariant C)
    };
    // Every line a solve reads, from -block to n + kVectors + block,
    // then x spread over every lane, one vector a node.
    static std::ptrdiff_t line_count(std::ptrdiff_t n) { return n + kVectors + 2 * block; }
    static std::ptrdiff_t whole_vectors(std::ptrdiff_t n) { return line_count(n) + n; }

    // lines[m + block][l] = w[m + kVectors * l]. At large n this pass takes
    // a while: `poll` is asked every kLinesPerPoll lines, and false stops
    // it. Keeps B: every weight is lag_weight's.
    static bool lay_out_weights(const double *kernel, std::ptrdiff_t n, double dt, vec *lines,
                                const residue_rows &, const march_poll *poll, tables &out) {
        out.lines = lines;
        const std::ptrdiff_t count = line_count(n);
        out.spread = lines + count;
        for (std::ptrdiff_t slot = 0; slot < kVectors; ++slot) {
            vec line = {};
            for (int l = 0; l < Lanes; ++l) {
                line[l] = lag_weight(kernel, n, dt, slot - block + kVectors * l);
            }
            lines[slot] = line;
        }
        // Line m + kVectors is line m moved down one lane, with one new
        // weight entering the last lane: near both ends, where some lags lie
        // outside 1 <= k < n, and at the end of a chunk too short for a
        // whole run of kVectors lines.
        const auto shifted = [&](std::ptrdiff_t from, std::ptrdiff_t to) {
            for (std::ptrdiff_t slot = from; slot < to; ++slot) {
                const double entering =
                    lag_weight(kernel, n, dt, slot - block + kVectors * (Lanes - 1));
                lines[slot] = shift_in(lines[slot - kVectors], entering);
            }
        };
        // Between them, kVectors lines at a time straight from the kernel's
        // values: lines m .. m + kVectors - 1 read lags m .. m + kVectors *
        // Lanes - 1, all inside from m = 1 to m = n - kVectors * Lanes.
        const std::ptrdiff_t inside_first = block + 1;
        const std::ptrdiff_t inside_last = n - kVectors * Lanes + block; // slot n
        for (std::ptrdiff_t first = kVectors; first < count; first += kLinesPerPoll) {
            const std::ptrdiff_t last =
                count - first > kLinesPerPoll ? first + kLinesPerPoll : count;
            std::ptrdiff_t slot = first > inside_first ? first : inside_first;
            slot = slot < last ? slot : last;
            shifted(first, slot);
            for (; slot <= inside_last && last - slot >= kVectors; slot += kVectors) {
                vec values[kVectors];
                columns_of(kernel + (slot - block), values);
                for (int j = 0; j < kVectors; ++j) {
                    lines[slot + j] = weight(dt, values[j]);
                }
            }
            shifted(slot, last);
            if (poll != nullptr && last < count && !poll->keep_going(poll->context)) {
                return false;
            }
        }
        return true;
    }

    static vec shift_in(vec line, double entering) {
#if defined(__GNUC__) && !defined(__clang__)
        using index = typename double_vector<Lanes>::index;
        index down = {};
        for (int l = 0; l < Lanes; ++l) {
            down[l] = l + 1; // lane Lanes picks lane 0 of the second operand
        }
        return __builtin_shuffle(line, vec{} + entering, down);
#else
        vec moved = {};
        for (int l = 0; l + 1 < Lanes; ++l) {
            moved[l] = line[l + 1];
        }
        moved[Lanes - 1] = entering;
        return moved;
#endif
    }

    // Adds columns [begin, end) in ascending order to every row of the
    // block starting at r0; none of them is a row's first or last column
    // (A), so every weight read is a real row's or goes to a row that
    // does not exist (B). x[j] comes from the spread copy only (C).
    //
    // Three columns at a time. Vectors 0 .. 2 take their lines from the
    // window: column j + 1's vectors 1 and 2 read what column j's vectors 0
    // and 1 read, so one new line enters a column. Vectors 3 .. 7 read
    // theirs from memory, as operands of the multiply, and x[j] comes from
    // the spread copy, ready to multiply. Each column's address is hidden
    // from the compiler, which would otherwise keep the lines a later column
    // reads again in registers and spill accumulators. The sweep is
    // compiled once, on its own (noinline): inlined, each compiler makes
    // copies of the hot loop of its own choosing (GCC two, Clang 14 three,
    // one of them unaligned), none faster (docs/march.md).
    __attribute__((noinline)) static void sweep(const tables &tables, std::ptrdiff_t r0,
                                                std::ptrdiff_t begin, std::ptrdiff_t end,
                                                vec *acc) {
        if (begin >= end) {
            return;
        }
        vec a0 = acc[0], a1 = acc[1], a2 = acc[2], a3 = acc[3];
        vec a4 = acc[4], a5 = acc[5], a6 = acc[6], a7 = acc[7];
        // Vector v at column j reads line r0 + v - j: base[v - j].
        const vec *base = tables.lines + block + r0;
        const vec *spread = tables.spread;
        vec w0 = base[-begin], w1 = base[1 - begin], w2 = base[2 - begin];
        std::ptrdiff_t j = begin;
#define QUORVEX_WHOLE_LINE_COLUMN(...)                                                             \
    if constexpr (products_in_fours) {                                                             \
        QUORVEX_SWEEP_COLUMN_IN_FOURS(__VA_ARGS__);                                                \
    } else {                                                                                       \
        QUORVEX_SWEEP_COLUMN(__VA_ARGS__);                                                         \
    }
        for (; j + 3 <= end; j += 3) {
            const vec *p0 = hide(base - j);
            const vec *p1 = hide(p0 - 1);
            const vec *p2 = hide(p1 - 1);
            vec xk = spread[j];
            QUORVEX_WHOLE_LINE_COLUMN(xk, w0, w1, w2, p0[3], p0[4], p0[5], p0[6], p0[7]);
            w2 = p0[-1];
            xk = spread[j + 1];
            QUORVEX_WHOLE_LINE_COLUMN(xk, w2, w0, w1, p1[3], p1[4], p1[5], p1[6], p1[7]);
            w1 = p1[-1];
            xk = spread[j + 2];
            QUORVEX_WHOLE_LINE_COLUMN(xk, w1, w2, w0, p2[3], p2[4], p2[5], p2[6], p2[7]);
            w0 = p2[-1];
        }
#undef QUORVEX_WHOLE_LINE_COLUMN
        // The last one or two columns, from the same window. Written as a
        // loop over memory instead, it costs Clang 14's SSE2 build two
        // accumulators in the hot loop above, moved through the stack.
        if (j < end) {
            const vec *p0 = hide(base - j);
            vec xk = spread[j];
            QUORVEX_SWEEP_COLUMN(xk, w0, w1, w2, p0[3], p0[4], p0[5], p0[6], p0[7]);
            if (j + 1 < end) {
                const vec *p1 = hide(p0 - 1);
                xk = spread[j + 1];
                QUORVEX_SWEEP_COLUMN(xk, p1[0], w0, w1, p1[3], p1[4], p1[5], p1[6], p1[7]);
            }
        }
        acc[0] = a0, acc[1] = a1, acc[2] = a2, acc[3] = a3;
        acc[4] = a4, acc[5] = a5, acc[6] = a6, acc[7] = a7;
    }

    // The group's first block knows every earlier column from the tiles.
    // Each later one gets the columns of the blocks before it in the group:
    // those before its predecessor from an in-group sweep, then its
    // predecessor's own columns fed while that block finishes (A:
    // ascending, the feed starting where the sweep ended). The first block
    // of the march starts before row 2 and feeds nothing: the block after it
    // sweeps every column it needs once that block is done.
    static void finish_group(const tables &tables, std::ptrdiff_t g0, std::ptrdiff_t blocks,
                             double last_weight, double x0, vec (*acc)[kVectors]) {
        const std::ptrdiff_t known_from = g0 - 1 > 1 ? g0 - 1 : 1;
        bool fed = false; // whether block b took its predecessor's columns
        for (std::ptrdiff_t b = 0; b < blocks; ++b) {
            const std::ptrdiff_t r0 = g0 + b * block;
            if (b > 0 && !fed) {
                sweep(tables, r0, known_from, r0 - 1, acc[b]);
            }
            fed = b + 1 < blocks && r0 >= 2;
            if (fed) {
                sweep(tables, r0 + block, known_from, r0 - 1, acc[b + 1]);
                finish_block<true>(tables, r0, last_weight, x0, acc[b], acc[b + 1]);
            } else {
                finish_block<false>(tables, r0, last_weight, x0, acc[b], nullptr);
            }
        }
    }

    // The triangle: row r0 + q is completed with its last column
    // c = r0 + q - 1 (weight last_weight), then column c is added to
    // every vector (A: it is each later row's next column), and x[c + 1]
    // is written with its spread copy (C). Rows before row 1 (the first
    // block may start there) are skipped; in the lanes before the last, the
    // column also reaches finished rows and rows that do not exist, through
    // weights of lags below 1 (0.0) that are never read again (B). In the
    // last lane, the vectors up to the current row's hold finished rows only
    // and are left alone.
    //
    // The rows form one chain, each needing the value the previous row
    // just produced: a multiply, an add and a subtract a row. The next
    // row's sum is read from its lane once column c is in; that is ready
    // before the chain needs it.
    //
    // With Feed (a block from row 2 on, every row real) the time the chain
    // leaves free also adds each column to every row of the next block
    // (acc_next, which must hold every column before r0 - 1: A). Its eight
    // vectors stay in memory, where they cost no register: the triangle's
    // own eight take half of the sixteen. Two columns go in per visit, so
    // that each vector's store-to-load round trip comes once every two
    // rows and stays off the chain.
    template <bool Feed>
    static void finish_block(const tables &tables, std::ptrdiff_t r0, double last_weight, double x0,
                             const vec *acc_in, vec *acc_next) {
        vec a[kVectors];
        for (int v = 0; v < kVectors; ++v) {
            a[v] = acc_in[v];
        }
        double *const x = tables.x;
        vec *const spread = tables.spread;
        // Row r0 + q' at column c reads line q' - q + 1 (lag q' - q + 1).
        const vec *base = tables.lines + block + 1;
        const std::ptrdiff_t first_q = r0 < 1 ? 1 - r0 : 0;
        double xc = r0 >= 1 ? x[r0 - 1] : 0.0; // column c's value, carried from row to row
        double sum = a[0][0];                  // the current row's sum up to column c - 1
        double x_before = 0.0;                 // column c - 1's value, for the feed
        // Fully unrolled, every lane read names a constant lane: a
        // register extract. With a variable lane the accumulators would
        // live on the stack.
#pragma GCC unroll 8
        for (int l = 0; l < Lanes; ++l) {
#pragma GCC unroll 8
            for (int v = 0; v < kVectors; ++v) {
                const std::ptrdiff_t q = v + kVectors * l;
                if (q >= first_q) {
                    const std::ptrdiff_t c = r0 + q - 1;
                    double next;
                    if (c == 0) {
                        next = x0 - sum; // node 0 is row 1's only column, already added
                    } else {
                        next = row_value(x0, sum, last_weight, xc);
                        add_column(a, xc, base - q, l == Lanes - 1 ? v + 1 : 0);
                        if constexpr (Feed) {
                            // The next block's vector u takes line block + u - q + 1
                            // at column c, one line further at column c - 1.
                            if (q % 2 == 1) {
                                vec *const fed = hide(acc_next);
                                const vec *const lines = base + (block - q);
#pragma GCC unroll 8
                                for (int u = 0; u < kVectors; ++u) {
                                    fed[u] = accumulate(accumulate(fed[u], lines[u + 1], x_before),
                                                        lines[u], xc);
                                }
                            }
                            x_before = xc;
                        }
                    }
                    x[c + 1] = next;
                    spread[c + 1] = splat(next);
                    xc = next;
                }
                // The next row: the next vector's in this lane, or vector
                // 0's in the next lane (none after the block's last row,
                // where the lane wraps harmlessly).
                sum = v + 1 < kVectors ? a[v + 1][l] : a[0][(l + 1) % Lanes];
            }
        }
    }
};

} // namespace
} // namespace quorvex::detail
