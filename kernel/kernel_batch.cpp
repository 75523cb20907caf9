#include "kernel/kernel_batch.hpp"

#include <stdexcept>

namespace py = pybind11;

namespace quorvex {

py::array_t<double> evaluate_kernel_batch(py::function kernel_func, py::array_t<double> tau_array) {
    // Refuse a lag array that is not one-dimensional before any Python runs.
    const py::ssize_t lag_count = tau_array.unchecked<1>().shape(0);

    py::object returned = kernel_func(tau_array);

    // The converting constructor (float64, forced cast, ensure-array) keeps
    // NumPy's own exception; the caster-style ensure() would swallow it.
    py::array_t<double> values(returned);
    if (values.size() != lag_count) {
        throw std::runtime_error("Kernel function must return array of same size as input");
    }
    return values;
}

} // namespace quorvex
