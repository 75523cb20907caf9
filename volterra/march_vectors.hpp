// What every part of the blocked march shares: rows carried in vectors of
// `Lanes` doubles, a row's arithmetic (each piece defined once), and the
// geometry of the tables laid out per lag. march_blocked.hpp says how the
// pieces fit together; docs/march.md is the map.
//
// Everything here has internal linkage and emits code only from this
// project's own templates: each target's translation unit keeps its own
// copy, so code built for a wider instruction set can never be merged into
// another target's path. (The library templates used are type-level only,
// std::conditional_t and concepts, which emit nothing.)
#pragma once

#include <cstddef>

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
// with weights read from residue rows (8 lanes); whole lines derive theirs
// from it (docs/march.md: how these were measured).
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

#define QUORVEX_ALWAYS_INLINE inline __attribute__((always_inline))

// A column added to a row's sum: the weight times the column's value, then
// added. Written once, here, for `accumulate` and the sweeps' macros below;
// the product and the add apart for the sweep that forms products ahead of
// their adds.
#define QUORVEX_PRODUCT(w, x) ((w) * (x))
#define QUORVEX_ADD(sum, product) ((sum) + (product))
#define QUORVEX_ACCUMULATE(sum, w, x) QUORVEX_ADD(sum, QUORVEX_PRODUCT(w, x))

// One column into a sweep's eight accumulators a0 .. a7, vector v taking
// line lv: av = av + lv * xk. Plain arithmetic, no control flow. A macro
// because the sums must be assignments to the named accumulators
// themselves: written as an inline function, or as a loop over an array of
// accumulators, GCC 12 regroups each iteration's adds accumulator by
// accumulator (one dependent chain after another, where the named form
// keeps them column by column) and the 8-lane sweep is 10 % slower. The
// macros are undefined at the end of march_blocked.hpp.
#define QUORVEX_SWEEP_COLUMN(xk, l0, l1, l2, l3, l4, l5, l6, l7)                                   \
    a0 = QUORVEX_ACCUMULATE(a0, l0, xk);                                                           \
    a1 = QUORVEX_ACCUMULATE(a1, l1, xk);                                                           \
    a2 = QUORVEX_ACCUMULATE(a2, l2, xk);                                                           \
    a3 = QUORVEX_ACCUMULATE(a3, l3, xk);                                                           \
    a4 = QUORVEX_ACCUMULATE(a4, l4, xk);                                                           \
    a5 = QUORVEX_ACCUMULATE(a5, l5, xk);                                                           \
    a6 = QUORVEX_ACCUMULATE(a6, l6, xk);                                                           \
    a7 = QUORVEX_ACCUMULATE(a7, l7, xk)

// The same column with its products formed four at a time, each four ahead
// of their adds: the same operations in the same order for every
// accumulator, so the same bits. Left to themselves, Clang 14 and Zig's
// Clang put each add right after its multiply, and their 4-lane march ran
// 5 to 11 % slower than GCC 12's, which spaces them; GCC's, built with
// -fno-schedule-insns2 to leave them paired, was as slow. An empty asm that
// takes the four products together puts every add after all four
// multiplies of its group, whatever the compiler (docs/march.md). Only
// where the vectors live in AVX registers; elsewhere (the probe library's
// baseline build, other processors) the compiler orders them as it likes.
#if defined(__AVX__)
#define QUORVEX_TOGETHER(t0, t1, t2, t3) __asm__("" : "+x"(t0), "+x"(t1), "+x"(t2), "+x"(t3))
#else
#define QUORVEX_TOGETHER(t0, t1, t2, t3) ((void)0)
#endif
#define QUORVEX_SWEEP_COLUMN_IN_FOURS(xk, l0, l1, l2, l3, l4, l5, l6, l7)                          \
    do {                                                                                           \
        vec t0 = QUORVEX_PRODUCT(l0, xk), t1 = QUORVEX_PRODUCT(l1, xk);                            \
        vec t2 = QUORVEX_PRODUCT(l2, xk), t3 = QUORVEX_PRODUCT(l3, xk);                            \
        QUORVEX_TOGETHER(t0, t1, t2, t3);                                                          \
        a0 = QUORVEX_ADD(a0, t0);                                                                  \
        a1 = QUORVEX_ADD(a1, t1);                                                                  \
        a2 = QUORVEX_ADD(a2, t2);                                                                  \
        a3 = QUORVEX_ADD(a3, t3);                                                                  \
        t0 = QUORVEX_PRODUCT(l4, xk), t1 = QUORVEX_PRODUCT(l5, xk);                                \
        t2 = QUORVEX_PRODUCT(l6, xk), t3 = QUORVEX_PRODUCT(l7, xk);                                \
        QUORVEX_TOGETHER(t0, t1, t2, t3);                                                          \
        a4 = QUORVEX_ADD(a4, t0);                                                                  \
        a5 = QUORVEX_ADD(a5, t1);                                                                  \
        a6 = QUORVEX_ADD(a6, t2);                                                                  \
        a7 = QUORVEX_ADD(a7, t3);                                                                  \
    } while (0)

// A per-lag table v[k] kept as kVectors rows, v[kVectors * t + r] in row
// r at index t: line m, v[m + kVectors * l] for l = 0..Lanes-1, is then
// Lanes consecutive doubles of row m mod kVectors, one unaligned load.
// It takes one double per lag, where whole lines take Lanes.
struct residue_rows {
    const double *row[kVectors]; // row r's index 0; indices reach down to first_t
    const double *line(std::ptrdiff_t m) const { return row[m & (kVectors - 1)] + (m >> 3); }
};

// Rows in vectors of Lanes doubles: the types, a row's arithmetic and the
// tables' geometry that the march and both strategies share.
template <int Lanes>
struct vector_rows {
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

    // rows[r][i] becomes rows[i][r], for Lanes vectors of Lanes lanes.
    static void square_transpose(vec *rows) {
        if constexpr (Lanes == 8) {
            transpose(rows);
        } else if constexpr (Lanes == 4) {
            const vec even01 = shuffle<0, 4, 2, 6>(rows[0], rows[1]);
            const vec odd01 = shuffle<1, 5, 3, 7>(rows[0], rows[1]);
            const vec even23 = shuffle<0, 4, 2, 6>(rows[2], rows[3]);
            const vec odd23 = shuffle<1, 5, 3, 7>(rows[2], rows[3]);
            rows[0] = shuffle<0, 1, 4, 5>(even01, even23);
            rows[1] = shuffle<0, 1, 4, 5>(odd01, odd23);
            rows[2] = shuffle<2, 3, 6, 7>(even01, even23);
            rows[3] = shuffle<2, 3, 6, 7>(odd01, odd23);
        } else {
            static_assert(Lanes == 2, "2, 4 or 8 lanes");
            const vec first = rows[0];
            rows[0] = shuffle<0, 2>(first, rows[1]);
            rows[1] = shuffle<1, 3>(first, rows[1]);
        }
    }

    // Lanes runs of kVectors consecutive values from `values`, one run a
    // lane: vector j takes value j of each, out[j][l] = values[kVectors * l
    // + j]. The tables are laid out through it, kVectors * Lanes values at a
    // time, each vector then stored whole.
    static void columns_of(const double *values, vec *out) {
        static_assert(kVectors % Lanes == 0, "a run is a whole number of vectors");
        for (int square = 0; square < kVectors / Lanes; ++square) {
            vec rows[Lanes];
            for (int l = 0; l < Lanes; ++l) {
                rows[l] = load(values + kVectors * l + Lanes * square);
            }
            square_transpose(rows);
            for (int j = 0; j < Lanes; ++j) {
                out[Lanes * square + j] = rows[j];
            }
        }
    }

    // ---- The residue rows' geometry.

    // Lines are read from m = -block (the triangle's) up to below n (a
    // sweep, a row's start), and each reaches Lanes - 1 steps of kVectors
    // further; the rows have a few indices to spare at both ends. Each row
    // is a whole number of 64-byte lines and its index 1, where the kernel's
    // values start, begins one: as the tables start a whole number of
    // vectors into the workspace, those values are written a whole aligned
    // vector at a time (with 8 lanes, a line).
    static constexpr std::ptrdiff_t doubles_per_line = 8;
    static constexpr std::ptrdiff_t first_t = 1 - 2 * kVectors;
    static_assert(first_t <= -(block / kVectors) - 1, "the lowest line's index is in the rows");
    static_assert((1 - first_t) % doubles_per_line == 0, "index 1 begins a line");
    static std::ptrdiff_t row_length(std::ptrdiff_t n) {
        const std::ptrdiff_t highest_line = (n > block ? n : block) + 2 * kVectors;
        const std::ptrdiff_t length = highest_line / kVectors + Lanes - first_t;
        return (length + doubles_per_line - 1) / doubles_per_line * doubles_per_line;
    }
};

} // namespace
} // namespace quorvex::detail
