#include <cstdint>
#include <string>
#include <type_traits>

#include <pybind11/pybind11.h>

#include "kernel/kernel_batch.hpp"
#include "volterra/solve_volterra.hpp"

namespace py = pybind11;

namespace quorvex {

// evaluate_kernel_batch's lag array, converted by the binding library's own
// float64 array conversion once load_numpy_support has run: the converter's
// construction is the call's first NumPy use, before any argument is converted.
struct lag_array_argument {
    py::array_t<double> array;
};

// solve_volterra's t_max, x0 (double) and n_points (64-bit integer), converted
// by the binding library's own rules for those types.
template <typename T>
struct number_argument {
    T value;
};

// A converter that refuses an argument drops the Python error behind the
// refusal, as the binding library's converters do, when that error is an
// Exception: the call is then a mismatch (TypeError). What is not an Exception
// (KeyboardInterrupt from Ctrl-C or a __float__, SystemExit) is raised on to
// the caller instead of being turned into a TypeError.
inline void discard_conversion_error() {
    if (PyErr_Occurred() != nullptr && PyErr_ExceptionMatches(PyExc_Exception) == 0) {
        throw py::error_already_set();
    }
    PyErr_Clear();
}

} // namespace quorvex

namespace pybind11::detail {

template <>
class type_caster<quorvex::lag_array_argument> {
    using array_caster = make_caster<array_t<double>>;

    static bool after_loading_numpy() {
        quorvex::load_numpy_support();
        return true;
    }

    // Loads NumPy, then starts from an empty float64 array, as the library's
    // converter does.
    bool numpy_loaded = after_loading_numpy();
    array_t<double> array;

public:
    static constexpr auto name = array_caster::name;

    template <typename>
    using cast_op_type = quorvex::lag_array_argument;

    // The library's array converter: with conversion allowed, NumPy's
    // array-from-any-object conversion of the same flags (the converting
    // constructor), refusing what NumPy cannot convert.
    bool load(handle source, bool convert) {
        if (!convert && !array_t<double>::check_(source)) {
            return false;
        }
        try {
            array = array_t<double>(reinterpret_borrow<object>(source));
        } catch (error_already_set &error) {
            error.restore();
            quorvex::discard_conversion_error();
            return false;
        }
        return true;
    }

    operator quorvex::lag_array_argument() && { return {std::move(array)}; }
};

template <typename T>
class type_caster<quorvex::number_argument<T>> {
    static_assert(std::is_same_v<T, double> ||
                  (std::is_same_v<T, std::int64_t> && sizeof(T) == sizeof(long long)));
    T value{};

public:
    static constexpr auto name = make_caster<T>::name;

    template <typename>
    using cast_op_type = quorvex::number_argument<T>;

    // The library's converter for T, step for step: floats, integers and
    // objects with __float__ or __index__ for a double, one more try through
    // float() for other numbers; integers and objects with __index__ for an
    // integer (every float refused), one more try through int(), and values
    // outside 64 bits refused.
    bool load(handle source, bool convert) {
        if (!source) {
            return false;
        }
        T converted;
        if constexpr (std::is_floating_point_v<T>) {
            if (!convert && !PyFloat_Check(source.ptr())) {
                return false;
            }
            converted = PyFloat_AsDouble(source.ptr());
        } else {
            if (PyFloat_Check(source.ptr()) ||
                (!convert && !PyLong_Check(source.ptr()) && !PyIndex_Check(source.ptr()))) {
                return false;
            }
            converted = PyLong_AsLongLong(source.ptr());
        }
        if (converted == static_cast<T>(-1) && PyErr_Occurred() != nullptr) {
            quorvex::discard_conversion_error();
            if (convert && PyNumber_Check(source.ptr()) != 0) {
                const auto number = reinterpret_steal<object>(std::is_floating_point_v<T>
                                                                  ? PyNumber_Float(source.ptr())
                                                                  : PyNumber_Long(source.ptr()));
                quorvex::discard_conversion_error();
                return load(number, false);
            }
            return false;
        }
        value = converted;
        return true;
    }

    operator quorvex::number_argument<T>() && { return {value}; }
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

    m.def(
        "solve_volterra",
        [](py::function kernel_func, quorvex::number_argument<double> t_max,
           quorvex::number_argument<std::int64_t> n_points, quorvex::number_argument<double> x0,
           const std::string &method) {
            return quorvex::solve_volterra(std::move(kernel_func), t_max.value, n_points.value,
                                           x0.value, method);
        },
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
