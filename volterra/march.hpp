#pragma once

#include <cstddef>
#include <span>

// Written by the build from cmake/march_targets.cmake.
#include "march_target_list.hpp"
#include "volterra/float_evaluation.hpp"
#include "volterra/march_poll.hpp"

namespace quorvex {

enum class quadrature_rule { trapezoidal, rectangle };

// Instruction sets the march is compiled for, with the values builds record
// (cmake/march_targets.cmake lists them). `portable` is the same code built
// for whatever the compiler targets by default (the only one outside x86-64,
// where `baseline` is x86-64 with SSE2).
enum class march_target {
#define QUORVEX_ENUMERATOR(id, value, name) id = value,
    QUORVEX_MARCH_TARGETS(QUORVEX_ENUMERATOR)
#undef QUORVEX_ENUMERATOR
};

// Marches x(t) = x0 - sum of weighted K(t_{i+1} - t_j) x_j over the known
// nodes, one node after the other.
//
// kernel[k] is the kernel at lag k*dt, k = 0..n-1 (kernel[0] is never read);
// x has the same length n, x[0] is already set, and x[1..n-1] are written.
// Row i+1's sum starts from 0.0 and adds the terms of nodes j = 0..i in
// ascending order, each formed as (weight * K) * x with the weight dt, or
// dt * 0.5 for node 0 and node i under the trapezoidal rule; x[i+1] = x0 - sum.
// Every target gives the same bits. Throws std::bad_alloc when the workspace
// (per node: 2 doubles with 8-lane vectors, 5 or 9 with 2 or 4 lanes) cannot
// be allocated.
// Returns false when `poll` stopped it before the last node, true otherwise.
bool march(std::span<const double> kernel, double dt, double x0, quadrature_rule rule,
           std::span<double> x, const march_poll *poll = nullptr);

// The same with a chosen target; throws std::invalid_argument when this
// machine or build cannot run it.
bool march_on(march_target target, std::span<const double> kernel, double dt, double x0,
              quadrature_rule rule, std::span<double> x, const march_poll *poll = nullptr);

// The target march() uses on this machine, chosen once.
march_target best_march_target();

// What the tables of march() take on this machine for n nodes (none below
// 32 nodes; n no more than can be allocated), and a bound of it for any n:
// n * march_table_bytes_per_node() + march_table_fixed_bytes.
std::size_t march_table_bytes(std::size_t n);
std::size_t march_table_bytes_per_node();
inline constexpr std::size_t march_table_fixed_bytes = 16 * 1024;

bool march_target_available(march_target target);

const char *march_target_name(march_target target);

} // namespace quorvex
