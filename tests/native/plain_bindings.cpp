// A module of the binding library with nothing of its own: the routines of
// _quorvex under the same names and signatures, their arguments converted by
// the library's own casters for double, std::int64_t and array_t<double>, and
// handed straight back. _quorvex carries its own copy of those rules (to let
// what is not an Exception through); tests/test_binding_rules.py holds the
// two side by side, so that a release of the library that moved a rule shows.
// Built into the native test build only, never installed.
#include <cstdint>
#include <string>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(plain_bindings, m) {
    m.attr("library_version") =
        py::str("{}.{}.{}")
            .format(PYBIND11_VERSION_MAJOR, PYBIND11_VERSION_MINOR, PYBIND11_VERSION_PATCH);

    // The arguments as converted: (t_max, n_points, x0).
    m.def(
        "solve_volterra",
        [](py::function, double t_max, std::int64_t n_points, double x0, const std::string &) {
            return py::make_tuple(t_max, n_points, x0);
        },
        py::arg("kernel_func"), py::arg("t_max"), py::arg("n_points"), py::arg("x0") = 1.0,
        py::arg("method") = "trapezoidal");

    // The lag array as converted.
    m.def(
        "evaluate_kernel_batch",
        [](py::function, py::array_t<double> tau_array) { return tau_array; },
        py::arg("kernel_func"), py::arg("tau_array"));
}
