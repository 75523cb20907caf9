#include <pybind11/pybind11.h>

#include "kernel/kernel_batch.hpp"
#include "volterra/solve_volterra.hpp"

namespace py = pybind11;

namespace quorvex {

// evaluate_kernel_batch's lag array, converted by the binding library's own
// float64 array converter once load_numpy_support has run: that converter's
// construction is the call's first NumPy use, before any argument is converted.
struct lag_array_argument {
    py::array_t<double> array;
};

} // namespace quorvex

namespace pybind11::detail {

template <>
class type_caster<quorvex::lag_array_argument> {
    using array_caster = make_caster<array_t<double>>;

    static array_caster after_loading_numpy() {
        quorvex::load_numpy_support();
        return array_caster();
    }

    array_caster caster = after_loading_numpy();

public:
    static constexpr auto name = array_caster::name;

    template <typename>
    using cast_op_type = quorvex::lag_array_argument;

    bool load(handle source, bool convert) { return caster.load(source, convert); }

    operator quorvex::lag_array_argument() && {
        return {cast_op<array_t<double>>(std::move(caster))};
    }
};

} // namespace pybind11::detail

// The interpreter's own test for whether it refuses a module that does not
// support sub-interpreters, exported by CPython 3.12 (declared weak so that
// the extension still loads into other versions, whose import the version
// gate refuses before anything calls it).
extern "C" __attribute__((weak)) int
_PyImport_CheckSubinterpIncompatibleExtensionAllowed(const char *name);

// The binding library's entry, under a name of its own: PyInit__quorvex
// below runs first.
#define PyInit__quorvex quorvex_binding_library_entry
PYBIND11_MODULE(_quorvex, m) {
    m.doc() = "Optimized C++ solvers with batch kernel evaluation";

    m.def("solve_volterra", &quorvex::solve_volterra,
          "Fast Volterra solver with batch kernel evaluation (O(n) Python calls)",
          py::arg("kernel_func"), py::arg("t_max"), py::arg("n_points"), py::arg("x0") = 1.0,
          py::arg("method") = "trapezoidal");

    m.def(
        "evaluate_kernel_batch",
        [](py::function kernel_func, quorvex::lag_array_argument tau_array) {
            return quorvex::evaluate_kernel_batch(std::move(kernel_func),
                                                  std::move(tau_array.array));
        },
        "Evaluate kernel on a batch of time differences in one Python call", py::arg("kernel_func"),
        py::arg("tau_array"));
}
#undef PyInit__quorvex

// The binding library's entry sets up its state for the importing interpreter
// (two thread-specific storage keys among it) before the interpreter decides
// whether to take the module, and nothing releases that state when an isolated
// sub-interpreter then refuses it: the process's keys run out after some 500
// refused imports. So an interpreter that will refuse the module is refused
// here, with the interpreter's own test and error, before that state exists.
extern "C" PYBIND11_EXPORT PyObject *PyInit__quorvex() {
    PYBIND11_CHECK_PYTHON_VERSION
    if (PyInterpreterState_Get() != PyInterpreterState_Main() &&
        _PyImport_CheckSubinterpIncompatibleExtensionAllowed != nullptr &&
        _PyImport_CheckSubinterpIncompatibleExtensionAllowed("_quorvex") < 0) {
        return nullptr;
    }
    // The library's entry sets up its state outside any handler of its own:
    // an exception there (its thread-specific storage keys cannot be created
    // when the process has run out of them) would end the process. It is an
    // ImportError for this import instead, with the text the library gives
    // when the same failure happens later in the import; the process, and
    // the module where it is already imported, go on.
    try {
        return quorvex_binding_library_entry();
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
    return nullptr;
}
