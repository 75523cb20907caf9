// The blocked march, written once for any vector width and compiled once per
// instruction set (see the march_target_*.cpp files).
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
// lane l holds row r0 + v + kVectors * l. With that interleaving the weights
// of one vector at one column are one aligned line of the re-laid weights
// (see build_lines), and every row keeps its own accumulator, so vectorising
// across rows changes no row's order of operations.
constexpr int kVectors = 8;
// sweep() and finish_block() keep the eight accumulators in named registers.
static_assert(kVectors == 8, "the accumulators are written out for eight vectors");
// Columns of the sweep processed together; they share all but three lines.
constexpr std::ptrdiff_t kSweepUnroll = 4;
// Blocks that sweep a tile of known columns together, and the tile's width:
// the lines a tile touches stay in the second-level cache.
constexpr std::ptrdiff_t kTileBlocks = 8;
constexpr std::ptrdiff_t kTileColumns = 512;
// Lines re-laid between two polls: a fraction of a millisecond.
constexpr std::ptrdiff_t kLinesPerPoll = std::ptrdiff_t{1} << 12;

// GCC drops a vector_size attribute that depends on a template parameter, so
// each width gets its own type. The lines are written and read only as whole
// vectors, in the caller's untyped workspace; may_alias keeps a line valid to
// reach through a pointer to double as well.
template <int Lanes>
struct double_vector;
template <>
struct double_vector<2> {
    typedef double type __attribute__((vector_size(16), may_alias));
    typedef long long index __attribute__((vector_size(16)));
};
template <>
struct double_vector<4> {
    typedef double type __attribute__((vector_size(32), may_alias));
    typedef long long index __attribute__((vector_size(32)));
};
template <>
struct double_vector<8> {
    typedef double type __attribute__((vector_size(64), may_alias));
    typedef long long index __attribute__((vector_size(64)));
};

template <int Lanes>
struct blocked_march {
    using vec = typename double_vector<Lanes>::type;
    static constexpr std::ptrdiff_t block = kVectors * Lanes;
    // Line index m of build_lines is stored at lines[m + line_offset]; the
    // triangle of a block reaches m = 2 - block.
    static constexpr std::ptrdiff_t line_offset = block;

    static std::size_t line_count(std::size_t n) {
        return n + static_cast<std::size_t>(kVectors + 2 * block);
    }

    // lines[m][l] = w[m + kVectors * l], where w[k] = dt * K[k] for 1 <= k < n
    // and 0.0 elsewhere (lag 0 and padding are never part of a real row).
    // At large n this pass alone takes a while: `poll` is asked every
    // kLinesPerPoll lines, and false stops it.
    static bool build_lines(const double *kernel, std::ptrdiff_t n, double dt, vec *lines,
                            const march_poll *poll) {
        const std::ptrdiff_t count =
            static_cast<std::ptrdiff_t>(line_count(static_cast<std::size_t>(n)));
        const auto weight = [=](std::ptrdiff_t k) {
            return (k >= 1 && k < n) ? dt * kernel[k] : 0.0;
        };
        for (std::ptrdiff_t slot = 0; slot < kVectors; ++slot) {
            vec line = {};
            for (int l = 0; l < Lanes; ++l) {
                line[l] = weight(slot - line_offset + kVectors * l);
            }
            lines[slot] = line;
        }
        // Line m + kVectors is line m moved down one lane, with one new weight
        // entering the last lane.
        for (std::ptrdiff_t first = kVectors; first < count; first += kLinesPerPoll) {
            const std::ptrdiff_t last =
                count - first > kLinesPerPoll ? first + kLinesPerPoll : count;
            for (std::ptrdiff_t slot = first; slot < last; ++slot) {
                const double entering = weight(slot - line_offset + kVectors * (Lanes - 1));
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

    // Starts the block's accumulators: 0.0 plus the node-0 term of each row.
    static void start_block(const double *kernel, std::ptrdiff_t n, std::ptrdiff_t r0,
                            double first_scale, double x0, vec *acc) {
        for (int v = 0; v < kVectors; ++v) {
            vec start = {};
            for (int l = 0; l < Lanes; ++l) {
                const std::ptrdiff_t row = r0 + v + kVectors * l;
                start[l] = row < n ? 0.0 + ((first_scale * kernel[row]) * x0) : 0.0;
            }
            acc[v] = start;
        }
    }

    // Adds columns [begin, end) in ascending order to every row of the block
    // starting at r0; none of them is a row's first or last column.
    static void sweep(const vec *lines, const double *x, std::ptrdiff_t r0, std::ptrdiff_t begin,
                      std::ptrdiff_t end, vec *acc_out) {
        vec a0 = acc_out[0], a1 = acc_out[1], a2 = acc_out[2], a3 = acc_out[3];
        vec a4 = acc_out[4], a5 = acc_out[5], a6 = acc_out[6], a7 = acc_out[7];
        // Weights of vector v at column j: base[v - j].
        const vec *base = lines + line_offset + r0;
        std::ptrdiff_t j = begin;
        for (; j + kSweepUnroll <= end; j += kSweepUnroll) {
            const double xa = x[j], xb = x[j + 1], xc = x[j + 2], xd = x[j + 3];
            const vec *p = base - j; // p[v - k] holds vector v's weights at column j + k
#define QUORVEX_COLUMNS(a, v)                                                                      \
    a = a + p[v] * xa;                                                                             \
    a = a + p[v - 1] * xb;                                                                         \
    a = a + p[v - 2] * xc;                                                                         \
    a = a + p[v - 3] * xd;
            QUORVEX_COLUMNS(a0, 0)
            QUORVEX_COLUMNS(a1, 1)
            QUORVEX_COLUMNS(a2, 2)
            QUORVEX_COLUMNS(a3, 3)
            QUORVEX_COLUMNS(a4, 4)
            QUORVEX_COLUMNS(a5, 5)
            QUORVEX_COLUMNS(a6, 6)
            QUORVEX_COLUMNS(a7, 7)
#undef QUORVEX_COLUMNS
        }
        for (; j < end; ++j) {
            const double xj = x[j];
            const vec *p = base - j;
            a0 = a0 + p[0] * xj;
            a1 = a1 + p[1] * xj;
            a2 = a2 + p[2] * xj;
            a3 = a3 + p[3] * xj;
            a4 = a4 + p[4] * xj;
            a5 = a5 + p[5] * xj;
            a6 = a6 + p[6] * xj;
            a7 = a7 + p[7] * xj;
        }
        acc_out[0] = a0, acc_out[1] = a1, acc_out[2] = a2, acc_out[3] = a3;
        acc_out[4] = a4, acc_out[5] = a5, acc_out[6] = a6, acc_out[7] = a7;
    }

    // Finishes the block: row r0 + q is completed with its last column
    // c = r0 + q - 1 (weight last_weight), then column c is added to every
    // later row of the block.
    //
    // The rows form one chain, each needing the value the previous row just
    // produced. To keep that chain at one multiply, add and subtract a row,
    // the next row's sum is formed beside it as a scalar: its lane before
    // column c is added, plus second_weight * x[c], which is what the vector
    // add computes in that lane (its weight at column c is always lag 2's).
    static void finish_block(const vec *lines, double *x, std::ptrdiff_t n, std::ptrdiff_t r0,
                             double last_weight, double second_weight, double x0,
                             const vec *acc_in) {
        vec a0 = acc_in[0], a1 = acc_in[1], a2 = acc_in[2], a3 = acc_in[3];
        vec a4 = acc_in[4], a5 = acc_in[5], a6 = acc_in[6], a7 = acc_in[7];
        const vec *base = lines + line_offset + r0;
        const std::ptrdiff_t rows = (n - r0) < block ? (n - r0) : block;
        double xc = x[r0 - 1]; // column c's value, carried from row to row
        double sum = a0[0];    // the current row's sum up to column c - 1
        // Unrolled, every lane read names a constant lane: a register extract.
        // With a variable lane the accumulators would live on the stack.
#pragma GCC unroll 8
        for (int l = 0; l < Lanes; ++l) {
            // The row after vector 7's is vector 0's in the next lane (none
            // after the block's last row, where the lane wraps harmlessly).
            const int wrapped = (l + 1) % Lanes;
#define QUORVEX_FINISH_ROW(v, following, lane)                                                     \
    {                                                                                              \
        const std::ptrdiff_t q = (v) + kVectors * l;                                               \
        if (q >= rows) {                                                                           \
            break;                                                                                 \
        }                                                                                          \
        const std::ptrdiff_t c = r0 + q - 1;                                                       \
        double next;                                                                               \
        if (c == 0) {                                                                              \
            next = x0 - sum; /* node 0 is row 1's only column, already added */                    \
            sum = following[lane];                                                                 \
        } else {                                                                                   \
            next = x0 - (sum + (last_weight * xc));                                                \
            sum = following[lane] + (second_weight * xc);                                          \
            const vec *p = base - c;                                                               \
            a0 = a0 + p[0] * xc;                                                                   \
            a1 = a1 + p[1] * xc;                                                                   \
            a2 = a2 + p[2] * xc;                                                                   \
            a3 = a3 + p[3] * xc;                                                                   \
            a4 = a4 + p[4] * xc;                                                                   \
            a5 = a5 + p[5] * xc;                                                                   \
            a6 = a6 + p[6] * xc;                                                                   \
            a7 = a7 + p[7] * xc;                                                                   \
        }                                                                                          \
        x[c + 1] = next;                                                                           \
        xc = next;                                                                                 \
    }
            QUORVEX_FINISH_ROW(0, a1, l)
            QUORVEX_FINISH_ROW(1, a2, l)
            QUORVEX_FINISH_ROW(2, a3, l)
            QUORVEX_FINISH_ROW(3, a4, l)
            QUORVEX_FINISH_ROW(4, a5, l)
            QUORVEX_FINISH_ROW(5, a6, l)
            QUORVEX_FINISH_ROW(6, a7, l)
            QUORVEX_FINISH_ROW(7, a0, wrapped)
#undef QUORVEX_FINISH_ROW
        }
    }

    static bool run(const double *kernel, std::ptrdiff_t n, double dt, double x0, bool trapezoidal,
                    double *x, void *workspace, const march_poll *poll) {
        if (n < 2) {
            return true;
        }
        vec *lines = static_cast<vec *>(workspace);
        if (!build_lines(kernel, n, dt, lines, poll)) {
            return false;
        }
        const double first_scale = trapezoidal ? dt * 0.5 : dt;
        const double last_weight = first_scale * kernel[1];
        const double second_weight = n > 2 ? dt * kernel[2] : 0.0;

        // Terms done since the caller was last asked whether to go on.
        std::ptrdiff_t unpolled = 0;
        const auto keep_going = [&](std::ptrdiff_t terms) {
            unpolled += terms;
            if (poll == nullptr || unpolled < march_poll_terms) {
                return true;
            }
            unpolled = 0;
            return poll->keep_going(poll->context);
        };

        vec acc[kTileBlocks][kVectors];
        // Groups of blocks: the columns every block of a group already knows
        // are swept tile by tile; then each block adds the columns the
        // group's earlier blocks produced and finishes its own triangle.
        for (std::ptrdiff_t g0 = 1; g0 < n; g0 += kTileBlocks * block) {
            std::ptrdiff_t blocks = 0;
            for (std::ptrdiff_t r0 = g0; r0 < n && blocks < kTileBlocks; r0 += block, ++blocks) {
                start_block(kernel, n, r0, first_scale, x0, acc[blocks]);
            }
            // Columns 1 .. g0 - 2 are known to every row of the group.
            for (std::ptrdiff_t t0 = 1; t0 < g0 - 1; t0 += kTileColumns) {
                const std::ptrdiff_t t1 = (t0 + kTileColumns < g0 - 1) ? t0 + kTileColumns : g0 - 1;
                for (std::ptrdiff_t b = 0; b < blocks; ++b) {
                    sweep(lines, x, g0 + b * block, t0, t1, acc[b]);
                }
                if (!keep_going((t1 - t0) * blocks * block)) {
                    return false;
                }
            }
            for (std::ptrdiff_t b = 0; b < blocks; ++b) {
                const std::ptrdiff_t r0 = g0 + b * block;
                const std::ptrdiff_t known_from = g0 - 1 > 1 ? g0 - 1 : 1;
                sweep(lines, x, r0, known_from, r0 - 1, acc[b]);
                finish_block(lines, x, n, r0, last_weight, second_weight, x0, acc[b]);
            }
            // Not after the last group: a march that wrote every node completed.
            const bool last_group = g0 + kTileBlocks * block >= n;
            if (!last_group && !keep_going(blocks * block * (blocks * block))) {
                return false;
            }
        }
        return true;
    }
};

} // namespace
} // namespace quorvex::detail
