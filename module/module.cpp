#include <pybind11/pybind11.h>

#include "kernel/kernel_batch.hpp"
#include "volterra/solve_volterra.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_quorvex, m) {
    m.doc() = "Optimized C++ solvers with batch kernel evaluation";

    m.def("solve_volterra", &quorvex::solve_volterra,
          "Fast Volterra solver with batch kernel evaluation (O(n) Python calls)",
          py::arg("kernel_func"), py::arg("t_max"), py::arg("n_points"), py::arg("x0") = 1.0,
          py::arg("method") = "trapezoidal");

    m.def("evaluate_kernel_batch", &quorvex::evaluate_kernel_batch,
          "Evaluate kernel on a batch of time differences in one Python call",
          py::arg("kernel_func"), py::arg("tau_array"));
}
