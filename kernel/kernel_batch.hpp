#pragma once

#include <pybind11/numpy.h>

namespace quorvex {

// Calls kernel_func once with the whole one-dimensional lag array and returns
// its result as a float64 array holding exactly one value per lag.
pybind11::array_t<double> evaluate_kernel_batch(pybind11::function kernel_func,
                                                pybind11::array_t<double> tau_array);

} // namespace quorvex
