#include "volterra/march.hpp"

#include <cstddef>

namespace quorvex {

void march(std::span<const double> kernel, double dt, double x0, quadrature_rule rule,
           std::span<double> x) {
    const std::size_t n = x.size();
    if (n < 2) {
        return;
    }
    if (rule == quadrature_rule::trapezoidal) {
        for (std::size_t i = 0; i + 1 < n; ++i) {
            const double h = dt * 0.5;
            const double *lag = kernel.data() + (i + 1); // lag[-j] = K[i + 1 - j]
            double s = 0.0 + ((h * lag[0]) * x[0]);
            for (std::size_t j = 1; j < i; ++j) {
                s = s + ((dt * *(lag - j)) * x[j]);
            }
            if (i >= 1) {
                s = s + ((h * *(lag - i)) * x[i]);
            }
            x[i + 1] = x0 - s;
        }
    } else {
        for (std::size_t i = 0; i + 1 < n; ++i) {
            const double *lag = kernel.data() + (i + 1);
            double s = 0.0;
            for (std::size_t j = 0; j <= i; ++j) {
                s = s + ((dt * *(lag - j)) * x[j]);
            }
            x[i + 1] = x0 - s;
        }
    }
}

} // namespace quorvex
