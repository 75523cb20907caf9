#pragma once

#include <cstdint>
#include <string>

#include <pybind11/pybind11.h>

namespace quorvex {

// Solves x(t) = x0 - integral_0^t K(t - s) x(s) ds on n_points equally spaced
// nodes of [0, t_max], calling kernel_func once on every lag; returns the
// tuple (time grid, solution) of fresh float64 arrays. `method` is taken as
// a copy: a bytearray the kernel resizes cannot change it mid-solve.
pybind11::tuple solve_volterra(pybind11::function kernel_func, double t_max, std::int64_t n_points,
                               double x0, const std::string &method);

} // namespace quorvex
