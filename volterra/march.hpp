#pragma once

#include <span>

namespace quorvex {

enum class quadrature_rule { trapezoidal, rectangle };

// Marches x(t) = x0 - sum of weighted K(t_{i+1} - t_j) x_j over the known
// nodes, one node at a time.
//
// kernel[k] is the kernel at lag k*dt, k = 0..n-1 (kernel[0] is never read);
// x has the same length n, x[0] is already set, and x[1..n-1] are written.
// Each row's sum starts from 0.0 and adds its terms in ascending j, every
// term formed as (weight * K) * x: the results are reproducible to the bit.
void march(std::span<const double> kernel, double dt, double x0, quadrature_rule rule,
           std::span<double> x);

} // namespace quorvex
