// The blocked march, written once for any vector width and compiled once per
// instruction set (see the march_target_*.cpp files). docs/march.md is the
// map: how rows fall into blocks, vectors and lanes, the phases of a solve,
// what each costs, and why each constant has its value.
//
// Two invariants carry the bits; every phase below says which it keeps.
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
//
// Everything here has internal linkage and uses no library templates: each
// target's translation unit keeps its own copy, so code built for a wider
// instruction set can never be merged into another target's path.
#pragma once

#include <cstddef>

#include "volterra/march_poll.hpp"

namespace quorvex::detail {
namespace {

// Rows are processed in blocks of kVectors * Lanes. Within a block, vector v,
// lane l holds row r0 + v + kVectors * l, so every row keeps its own
// accumulator and vectorising across rows changes no row's order of
// operations. Vector v's weights at column j are then w[m + kVectors * l],
// l = 0..Lanes-1, with m = r0 + v - j: "line" m of the weights
// w[k] = dt * K[k] (0.0 outside 1 <= k < n, invariant B).
constexpr int kVectors = 8;
// Eight accumulators, each taking a multiply and an add a column, keep both
// pipes of each kind busy; residue_rows::line and the eight-column sweep
// divide by eight.
static_assert(kVectors == 8, "the residue rows and the sweeps are written for eight vectors");
// Blocks that sweep a tile of known columns together, and the tile's width
// (docs/march.md: how these were measured).
constexpr std::ptrdiff_t kTileBlocks = 8;
constexpr std::ptrdiff_t kTileColumns = 512;
// Kernel values laid out, or whole lines built, between two polls: a
// fraction of a millisecond.
constexpr std::ptrdiff_t kValuesPerPoll = std::ptrdiff_t{1} << 15;
constexpr std::ptrdiff_t kLinesPerPoll = std::ptrdiff_t{1} << 12;

// GCC drops a vector_size attribute that depends on a template parameter, so
// each width gets its own type. `type` is a vector as the workspace holds it
// (aligned); `unaligned` reads one starting at any double; may_alias keeps
// both valid over plain doubles.
template <int Lanes>
struct double_vector;
template <>
struct double_vector<2> {
    typedef double type __attribute__((vector_size(16), may_alias));
    typedef double unaligned __attribute__((vector_size(16), may_alias, aligned(8)));
    typedef long long index __attribute__((vector_size(16)));
};
template <>
struct double_vector<4> {
    typedef double type __attribute__((vector_size(32), may_alias));
    typedef double unaligned __attribute__((vector_size(32), may_alias, aligned(8)));
    typedef long long index __attribute__((vector_size(32)));
};
template <>
struct double_vector<8> {
    typedef double type __attribute__((vector_size(64), may_alias));
    typedef double unaligned __attribute__((vector_size(64), may_alias, aligned(8)));
    typedef long long index __attribute__((vector_size(64)));
};

// The type `on_true` or `on_false`, as chosen by `condition`.
template <bool condition, class on_true, class on_false>
struct pick {
    using type = on_true;
};
template <class on_true, class on_false>
struct pick<false, on_true, on_false> {
    using type = on_false;
};

#define QUORVEX_ALWAYS_INLINE inline __attribute__((always_inline))

// A column added to a row's sum: the weight times the column's value, then
// added. Written once, here, for `accumulate` and the sweeps' macro below.
#define QUORVEX_ACCUMULATE(sum, w, x) ((sum) + (w) * (x))

// One column into a sweep's eight accumulators a0 .. a7, vector v taking
// line lv: av = av + lv * xk. Plain arithmetic, no control flow. A macro
// because the sums must be assignments to the named accumulators
// themselves: written as an inline function, or as a loop over an array of
// accumulators, GCC 12 regroups each iteration's adds accumulator by
// accumulator (one dependent chain after another, where the named form
// keeps them column by column) and the 8-lane sweep is 10 % slower.
#define QUORVEX_SWEEP_COLUMN(xk, l0, l1, l2, l3, l4, l5, l6, l7)                                   \
    a0 = QUORVEX_ACCUMULATE(a0, l0, xk);                                                           \
    a1 = QUORVEX_ACCUMULATE(a1, l1, xk);                                                           \
    a2 = QUORVEX_ACCUMULATE(a2, l2, xk);                                                           \
    a3 = QUORVEX_ACCUMULATE(a3, l3, xk);                                                           \
    a4 = QUORVEX_ACCUMULATE(a4, l4, xk);                                                           \
    a5 = QUORVEX_ACCUMULATE(a5, l5, xk);                                                           \
    a6 = QUORVEX_ACCUMULATE(a6, l6, xk);                                                           \
    a7 = QUORVEX_ACCUMULATE(a7, l7, xk)

template <int Lanes>
struct blocked_march {
    using vec = typename double_vector<Lanes>::type;
    using unaligned_vec = typename double_vector<Lanes>::unaligned;
    static constexpr std::ptrdiff_t block = kVectors * Lanes;

    // ---- A row's arithmetic, each piece defined once (for a double or a
    // vector of them: a scalar factor is splat, keeping the sign of -0.0).

    // The weight of a lag whose kernel value is `value`.
    template <class T>
    static QUORVEX_ALWAYS_INLINE T weight(double dt, T value) {
        return dt * value;
    }
    // A row's sum before its first middle column: 0.0 plus its node-0 term
    // (first_scale is dt * 0.5 under the trapezoidal rule, dt otherwise).
    template <class T>
    static QUORVEX_ALWAYS_INLINE T row_start(double first_scale, T value, double x0) {
        return 0.0 + ((first_scale * value) * x0);
    }
    // A column added to a row's sum: the weight times the column's value,
    // then added (for a double or a vector; a scalar factor is splat).
    template <class Sum, class Weight, class Value>
    static QUORVEX_ALWAYS_INLINE Sum accumulate(Sum sum, Weight w, Value x) {
        return QUORVEX_ACCUMULATE(sum, w, x);
    }
    // w[k]: the weight of lag k, 0.0 outside 1 <= k < n (invariant B).
    static double lag_weight(const double *kernel, std::ptrdiff_t n, double dt, std::ptrdiff_t k) {
        return (k >= 1 && k < n) ? weight(dt, kernel[k]) : 0.0;
    }
    // x[r] from row r's sum over columns 0 .. r - 2 and its last column
    // (value xc, weight last_weight: lag 1 under the row's rule).
    static QUORVEX_ALWAYS_INLINE double row_value(double x0, double sum, double last_weight,
                                                  double xc) {
        return x0 - accumulate(sum, last_weight, xc);
    }
    // Column value xk into every accumulator from `first` on, vector v
    // taking line lines[v]: acc[v] = acc[v] + lines[v] * xk.
    static QUORVEX_ALWAYS_INLINE void add_column(vec *acc, double xk, const vec *lines,
                                                 int first = 0) {
#pragma GCC unroll 8
        for (int v = first; v < kVectors; ++v) {
            acc[v] = accumulate(acc[v], lines[v], xk);
        }
    }

    static vec load(const double *p) { return *reinterpret_cast<const unaligned_vec *>(p); }

    // The same pointer, which the compiler can no longer relate to any other.
    template <class T>
    static QUORVEX_ALWAYS_INLINE T *hide(T *p) {
        __asm__("" : "+r"(p));
        return p;
    }
    // s in every lane, -0.0 included.
    static QUORVEX_ALWAYS_INLINE vec splat(double s) {
        vec v;
        for (int l = 0; l < Lanes; ++l) {
            v[l] = s;
        }
        return v;
    }

    // ---- Tables and workspace.

    // A per-lag table v[k] kept as kVectors rows, v[kVectors * t + r] in row
    // r at index t: line m, v[m + kVectors * l] for l = 0..Lanes-1, is then
    // Lanes consecutive doubles of row m mod kVectors, one unaligned load.
    // It takes one double per lag, where whole lines take Lanes.
    struct residue_rows {
        const double *row[kVectors]; // row r's index 0; indices reach down to first_t
        const double *line(std::ptrdiff_t m) const { return row[m & (kVectors - 1)] + (m >> 3); }
    };

    // Lines are read from m = -block (the triangle's) up to below n (a
    // sweep, a row's start), and each reaches Lanes - 1 steps of kVectors
    // further; the rows have a few indices to spare at both ends. Each row
    // is a whole number of 64-byte lines and its index 1, where the kernel's
    // values start, begins one: with 8 lanes (the tables then start on a
    // line too) those values are written a line at a time.
    static constexpr std::ptrdiff_t doubles_per_line = 8;
    static constexpr std::ptrdiff_t first_t = 1 - 2 * kVectors;
    static_assert(first_t <= -(block / kVectors) - 1, "the lowest line's index is in the rows");
    static_assert((1 - first_t) % doubles_per_line == 0, "index 1 begins a line");
    static std::ptrdiff_t row_length(std::ptrdiff_t n) {
        const std::ptrdiff_t highest_line = (n > block ? n : block) + 2 * kVectors;
        const std::ptrdiff_t length = highest_line / kVectors + Lanes - first_t;
        return (length + doubles_per_line - 1) / doubles_per_line * doubles_per_line;
    }

    // ---- The two strategies. Each lays out its weights, sweeps known
    // columns into a block and finishes a group of blocks.

    struct by_whole_lines;
    struct by_rows;
    // The one choice, made here. With 8-lane vectors (32 registers) the
    // sweep reads its weights from residue rows, unaligned, at full speed
    // and (a double per lag) from the first-level cache at every n, and the
    // triangle works on transposed rows while it feeds the next block. With
    // 2 or 4 lanes (16 registers) the transpose has no counterpart and the
    // sweep is faster on whole aligned lines. docs/march.md gives the
    // figures.
    using strategy = typename pick<Lanes == 8, by_rows, by_whole_lines>::type;

    // Every table a solve reads: the row starts, laid out for either
    // strategy, and the strategy's own tables (`strategy::tables`), which
    // only that strategy's code can name.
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
        for (int r = 0; r < kVectors; ++r) {
            start_row[r] = table + r * length - first_t;
            weight_row[r] = start_row[r] + (strategy::residue_weights ? kVectors * length : 0);
            out.starts.row[r] = start_row[r];
            if constexpr (strategy::residue_weights) {
                out.own.weights.row[r] = weight_row[r];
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
            if constexpr (Lanes == 8 && strategy::residue_weights) {
                // Eight indices at a time: 64 consecutive values, transposed
                // into eight rows, each then written as one aligned vector
                // (the table's start is a whole number of vectors into the
                // workspace). The same products as put's, lane by lane.
                static_assert(sizeof(vec) == doubles_per_line * sizeof(double));
                for (; t + 8 <= last; t += 8) {
                    vec values[8];
                    for (int j = 0; j < 8; ++j) {
                        values[j] = load(kernel + kVectors * (t + j));
                    }
                    transpose(values);
                    for (int r = 0; r < kVectors; ++r) {
                        *reinterpret_cast<vec *>(start_row[r] + t) =
                            row_start(first_scale, values[r], x0);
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
        return strategy::lay_out_weights(kernel, n, dt, whole, poll, out);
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
    static bool sweep_tiles(const layout &tables, const double *x, std::ptrdiff_t g0,
                            std::ptrdiff_t blocks, vec (*acc)[kVectors], poll_count &polls) {
        for (std::ptrdiff_t t0 = 1; t0 < g0 - 1; t0 += kTileColumns) {
            const std::ptrdiff_t t1 = (t0 + kTileColumns < g0 - 1) ? t0 + kTileColumns : g0 - 1;
            for (std::ptrdiff_t b = 0; b < blocks; ++b) {
                strategy::sweep(tables, x, g0 + b * block, t0, t1, acc[b]);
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
            if (!sweep_tiles(tables, x, g0, blocks, acc, polls)) {
                return false;
            }
            strategy::finish_group(tables, x, g0, blocks, last_weight, x0, acc);
            // Not after the last group: a march that wrote every node completed.
            const bool last_group = g0 + kTileBlocks * block >= n;
            if (!last_group && !polls.keep_going(blocks * block * (blocks * block))) {
                return false;
            }
        }
        return true;
    }

    // ---- Strategy 1, for 2 and 4 lanes: whole lines, a block finished
    // lane by lane.
    struct by_whole_lines {
        static constexpr bool residue_weights = false;
        struct tables {
            const vec *lines; // line m at lines[m + block]
            vec *spread;      // x[j] in every lane, at [j]
        };
        // Every line a solve reads, from -block to n + kVectors + block,
        // then x spread over every lane, one vector a node.
        static std::ptrdiff_t line_count(std::ptrdiff_t n) { return n + kVectors + 2 * block; }
        static std::ptrdiff_t whole_vectors(std::ptrdiff_t n) { return line_count(n) + n; }

        // lines[m + block][l] = w[m + kVectors * l]. At large n this pass takes
        // a while: `poll` is asked every kLinesPerPoll lines, and false stops
        // it. Keeps B: every weight is lag_weight's.
        static bool lay_out_weights(const double *kernel, std::ptrdiff_t n, double dt, vec *lines,
                                    const march_poll *poll, layout &out) {
            out.own.lines = lines;
            const std::ptrdiff_t count = line_count(n);
            out.own.spread = lines + count;
            for (std::ptrdiff_t slot = 0; slot < kVectors; ++slot) {
                vec line = {};
                for (int l = 0; l < Lanes; ++l) {
                    line[l] = lag_weight(kernel, n, dt, slot - block + kVectors * l);
                }
                lines[slot] = line;
            }
            // Line m + kVectors is line m moved down one lane, with one new
            // weight entering the last lane.
            for (std::ptrdiff_t first = kVectors; first < count; first += kLinesPerPoll) {
                const std::ptrdiff_t last =
                    count - first > kLinesPerPoll ? first + kLinesPerPoll : count;
                for (std::ptrdiff_t slot = first; slot < last; ++slot) {
                    const double entering =
                        lag_weight(kernel, n, dt, slot - block + kVectors * (Lanes - 1));
                    lines[slot] = shift_in(lines[slot - kVectors], entering);
                }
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
        // does not exist (B).
        //
        // Three columns at a time. Vectors 0 .. 2 take their lines from a
        // window of three registers: column j + 1's vectors 1 and 2 read what
        // column j's vectors 0 and 1 read, so one new line enters a column.
        // Vectors 3 .. 7 read theirs from memory, as operands of the
        // multiply, and x[j] comes from the spread copy, ready to multiply.
        // Each column's address is hidden from the compiler, which would
        // otherwise keep the lines a later column reads again in registers
        // and spill accumulators; and the sweep is compiled on its own
        // (noinline): inlined into `run`, GCC 12 spills an accumulator all
        // the same. docs/march.md: what each core asks of this loop.
        __attribute__((noinline)) static void sweep(const layout &tables, const double *,
                                                    std::ptrdiff_t r0, std::ptrdiff_t begin,
                                                    std::ptrdiff_t end, vec *acc) {
            if (begin >= end) {
                return;
            }
            vec a0 = acc[0], a1 = acc[1], a2 = acc[2], a3 = acc[3];
            vec a4 = acc[4], a5 = acc[5], a6 = acc[6], a7 = acc[7];
            // Vector v at column j reads line r0 + v - j: base[v - j].
            const vec *base = tables.own.lines + block + r0;
            const vec *spread = tables.own.spread;
            vec w0 = base[-begin], w1 = base[1 - begin], w2 = base[2 - begin];
            std::ptrdiff_t j = begin;
            for (; j + 3 <= end; j += 3) {
                const vec *p0 = hide(base - j);
                const vec *p1 = hide(p0 - 1);
                const vec *p2 = hide(p1 - 1);
                vec xk = spread[j];
                QUORVEX_SWEEP_COLUMN(xk, w0, w1, w2, p0[3], p0[4], p0[5], p0[6], p0[7]);
                w2 = p0[-1];
                xk = spread[j + 1];
                QUORVEX_SWEEP_COLUMN(xk, w2, w0, w1, p1[3], p1[4], p1[5], p1[6], p1[7]);
                w1 = p1[-1];
                xk = spread[j + 2];
                QUORVEX_SWEEP_COLUMN(xk, w1, w2, w0, p2[3], p2[4], p2[5], p2[6], p2[7]);
                w0 = p2[-1];
            }
            // The last one or two columns, from the same window.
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

        // Each block of the group takes the columns of the group's earlier
        // blocks (an in-group sweep, ascending after the tiles: A), then
        // finishes its triangle.
        static void finish_group(const layout &tables, double *x, std::ptrdiff_t g0,
                                 std::ptrdiff_t blocks, double last_weight, double x0,
                                 vec (*acc)[kVectors]) {
            const std::ptrdiff_t known_from = g0 - 1 > 1 ? g0 - 1 : 1;
            for (std::ptrdiff_t b = 0; b < blocks; ++b) {
                const std::ptrdiff_t r0 = g0 + b * block;
                sweep(tables, x, r0, known_from, r0 - 1, acc[b]);
                finish_block(tables, x, r0, last_weight, x0, acc[b]);
            }
        }

        // The triangle: row r0 + q is completed with its last column
        // c = r0 + q - 1 (weight last_weight), then column c is added to
        // every vector (A: it is each later row's next column). Rows before
        // row 1 (the first block may start there) are skipped; in the lanes
        // before the last, the column also reaches finished rows and rows
        // that do not exist, through weights of lags below 1 (0.0) that
        // are never read again (B). In the last lane, the vectors up to the
        // current row's hold finished rows only and are left alone.
        //
        // The rows form one chain, each needing the value the previous row
        // just produced: a multiply, an add and a subtract a row. The next
        // row's sum is read from its lane once column c is in; that is ready
        // before the chain needs it.
        static void finish_block(const layout &tables, double *x, std::ptrdiff_t r0,
                                 double last_weight, double x0, const vec *acc_in) {
            vec a[kVectors];
            for (int v = 0; v < kVectors; ++v) {
                a[v] = acc_in[v];
            }
            // Row r0 + q' at column c reads line q' - q + 1 (lag q' - q + 1).
            const vec *base = tables.own.lines + block + 1;
            const std::ptrdiff_t first_q = r0 < 1 ? 1 - r0 : 0;
            double xc = r0 >= 1 ? x[r0 - 1] : 0.0; // column c's value, carried from row to row
            double sum = a[0][0];                  // the current row's sum up to column c - 1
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
                        }
                        x[c + 1] = next;
                        tables.own.spread[c + 1] = splat(next);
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

    // ---- Strategy 2, for 8 lanes: weights in residue rows, a block
    // finished on its transposed rows while it feeds the next block.
    struct by_rows {
        static constexpr bool residue_weights = true;
        struct tables {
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

        // The triangle's tables, from the residue rows already laid out and
        // lag_weight. Keeps B: every weight is lag_weight's.
        static bool lay_out_weights(const double *kernel, std::ptrdiff_t n, double dt, vec *whole,
                                    const march_poll *, layout &out) {
            vec *next_lines = whole;
            for (std::ptrdiff_t m = 0; m < next_block_lines; ++m) {
                next_lines[m] = load(out.own.weights.line(m));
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
            out.own.next_lines = next_lines;
            out.own.windows = windows;
            return true;
        }

        // Adds columns [begin, end) in ascending order to every row of the
        // block starting at r0; none of them is a row's first or last column
        // (A), so every weight read is a real row's or goes to a row that
        // does not exist (B).
        //
        // Eight columns at a time. Vector v at column j + k reads line
        // r0 - j + (v - k): with b_u at line r0 - j + u, that is b_{v-k} for
        // v >= k and one double before b_{v-k+8} otherwise. Eight columns
        // on, every line is one double earlier in its row.
        static void sweep(const layout &tables, const double *x, std::ptrdiff_t r0,
                          std::ptrdiff_t begin, std::ptrdiff_t end, vec *acc_out) {
            vec a0 = acc_out[0], a1 = acc_out[1], a2 = acc_out[2], a3 = acc_out[3];
            vec a4 = acc_out[4], a5 = acc_out[5], a6 = acc_out[6], a7 = acc_out[7];
            const residue_rows &w = tables.own.weights;
            const double *b0 = w.line(r0 - begin), *b1 = w.line(r0 - begin + 1);
            const double *b2 = w.line(r0 - begin + 2), *b3 = w.line(r0 - begin + 3);
            const double *b4 = w.line(r0 - begin + 4), *b5 = w.line(r0 - begin + 5);
            const double *b6 = w.line(r0 - begin + 6), *b7 = w.line(r0 - begin + 7);
            std::ptrdiff_t j = begin;
            std::ptrdiff_t i = 0; // the lines' shift so far
            for (; j + 8 <= end; j += 8, --i) {
                // p_d is line r0 - j + d, m_d line r0 - j - d.
                const vec m7 = load(b1 + (i - 1)), m6 = load(b2 + (i - 1));
                const vec m5 = load(b3 + (i - 1)), m4 = load(b4 + (i - 1));
                const vec m3 = load(b5 + (i - 1)), m2 = load(b6 + (i - 1));
                const vec m1 = load(b7 + (i - 1));
                const vec p0 = load(b0 + i), p1 = load(b1 + i), p2 = load(b2 + i);
                const vec p3 = load(b3 + i), p4 = load(b4 + i), p5 = load(b5 + i);
                const vec p6 = load(b6 + i), p7 = load(b7 + i);
                QUORVEX_SWEEP_COLUMN(x[j], p0, p1, p2, p3, p4, p5, p6, p7);
                QUORVEX_SWEEP_COLUMN(x[j + 1], m1, p0, p1, p2, p3, p4, p5, p6);
                QUORVEX_SWEEP_COLUMN(x[j + 2], m2, m1, p0, p1, p2, p3, p4, p5);
                QUORVEX_SWEEP_COLUMN(x[j + 3], m3, m2, m1, p0, p1, p2, p3, p4);
                QUORVEX_SWEEP_COLUMN(x[j + 4], m4, m3, m2, m1, p0, p1, p2, p3);
                QUORVEX_SWEEP_COLUMN(x[j + 5], m5, m4, m3, m2, m1, p0, p1, p2);
                QUORVEX_SWEEP_COLUMN(x[j + 6], m6, m5, m4, m3, m2, m1, p0, p1);
                QUORVEX_SWEEP_COLUMN(x[j + 7], m7, m6, m5, m4, m3, m2, m1, p0);
            }
            // The last few columns one at a time, column j + k reading the
            // same lines as above.
            const double *const window[16] = {
                b0 + (i - 1), b1 + (i - 1), b2 + (i - 1), b3 + (i - 1), b4 + (i - 1), b5 + (i - 1),
                b6 + (i - 1), b7 + (i - 1), b0 + i,       b1 + i,       b2 + i,       b3 + i,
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
        static void finish_group(const layout &tables, double *x, std::ptrdiff_t g0,
                                 std::ptrdiff_t blocks, double last_weight, double x0,
                                 vec (*acc)[kVectors]) {
            const std::ptrdiff_t known_from = g0 - 1 > 1 ? g0 - 1 : 1;
            for (std::ptrdiff_t b = 0; b < blocks; ++b) {
                const std::ptrdiff_t r0 = g0 + b * block;
                const bool whole = r0 >= 2;
                if (b + 1 < blocks) {
                    sweep(tables, x, r0 + block, known_from, r0 - 1, acc[b + 1]);
                    if (whole) {
                        finish_block<true, true>(tables, x, r0, last_weight, x0, acc[b],
                                                 acc[b + 1]);
                    } else {
                        finish_block<true, false>(tables, x, r0, last_weight, x0, acc[b],
                                                  acc[b + 1]);
                    }
                } else if (whole) {
                    finish_block<false, true>(tables, x, r0, last_weight, x0, acc[b], nullptr);
                } else {
                    finish_block<false, false>(tables, x, r0, last_weight, x0, acc[b], nullptr);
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
        static void finish_block(const layout &tables, double *x, std::ptrdiff_t r0,
                                 double last_weight, double x0, const vec *acc, vec *acc_next) {
            vec t[8] = {acc[0], acc[1], acc[2], acc[3], acc[4], acc[5], acc[6], acc[7]};
            transpose(t);
            vec f[8];
            if constexpr (Feed) {
                for (int v = 0; v < 8; ++v) {
                    f[v] = acc_next[v];
                }
            }
            // Row r0 + 8u + i at column c = r0 + q - 1 has lag 8u + i - q + 1:
            // vector v >= u takes the window from lag 8v - q + 1. The next
            // block's vector v takes line block + v - q + 1.
            const vec *window_from_one = tables.own.windows + (Lanes - 1);
            const vec *next_line_one = tables.own.next_lines + 1;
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

    // Lane `picked` of a (0 .. Lanes - 1) or of b (Lanes .. 2 Lanes - 1).
    template <int... picked>
    static vec shuffle(vec a, vec b) {
#if defined(__clang__)
        return __builtin_shufflevector(a, b, picked...);
#else
        using index = typename double_vector<Lanes>::index;
        return __builtin_shuffle(a, b, index{picked...});
#endif
    }

    // rows[r][i] becomes rows[i][r], for eight vectors of eight lanes.
    static void transpose(vec *rows) {
        static_assert(Lanes == 8 && kVectors == 8, "an eight by eight transpose");
        vec pairs[8];
        vec quads[8];
        for (int k = 0; k < 8; k += 2) {
            pairs[k] = shuffle<0, 8, 2, 10, 4, 12, 6, 14>(rows[k], rows[k + 1]);
            pairs[k + 1] = shuffle<1, 9, 3, 11, 5, 13, 7, 15>(rows[k], rows[k + 1]);
        }
        for (int k = 0; k < 8; k += (k % 2 == 0 ? 1 : 3)) { // 0, 1, 4, 5
            quads[k] = shuffle<0, 1, 8, 9, 4, 5, 12, 13>(pairs[k], pairs[k + 2]);
            quads[k + 2] = shuffle<2, 3, 10, 11, 6, 7, 14, 15>(pairs[k], pairs[k + 2]);
        }
        for (int k = 0; k < 4; ++k) {
            rows[k] = shuffle<0, 1, 2, 3, 8, 9, 10, 11>(quads[k], quads[k + 4]);
            rows[k + 4] = shuffle<4, 5, 6, 7, 12, 13, 14, 15>(quads[k], quads[k + 4]);
        }
    }
};

#undef QUORVEX_SWEEP_COLUMN
#undef QUORVEX_ACCUMULATE
#undef QUORVEX_ALWAYS_INLINE

} // namespace
} // namespace quorvex::detail
