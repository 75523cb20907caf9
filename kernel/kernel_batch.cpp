#include "kernel/kernel_batch.hpp"

#include <atomic>
#include <stdexcept>

namespace py = pybind11;

namespace quorvex {

void load_numpy_support() {
    static std::atomic<bool> loaded{false};
    thread_local bool loading_on_this_thread = false;
    if (loaded.load(std::memory_order_acquire)) {
        return;
    }
    if (loading_on_this_thread) {
        throw py::import_error("NumPy is still being imported by an earlier call on this thread");
    }
    loading_on_this_thread = true;
    try {
        // First NumPy's ordinary import, under the interpreter's module locks
        // (which order themselves and detect deadlocks), of exactly the
        // modules the one-time load reads, with the same errors: NumPy, its
        // version and the core module it names. The one-time load then finds
        // them all imported and never waits for a module lock while other
        // threads wait for it. Waiting there for a lock held by a thread
        // whose import hook or signal handler calls this module would hang
        // both, where this import either waits for that import to finish or
        // (on the importing thread itself) goes on with the module as far as
        // it is.
        py::detail::import_numpy_core_submodule("multiarray");
        py::dtype::of<double>(); // the library's first NumPy use runs its one-time load
    } catch (...) {
        loading_on_this_thread = false;
        throw;
    }
    loading_on_this_thread = false;
    loaded.store(true, std::memory_order_release);
}

py::array_t<double> evaluate_kernel_batch(py::function kernel_func, py::array_t<double> tau_array) {
    // Refuse a lag array that is not one-dimensional before any Python runs.
    const py::ssize_t lag_count = tau_array.unchecked<1>().shape(0);

    py::object returned = kernel_func(tau_array);

    // The converting constructor (float64, forced cast, ensure-array) keeps
    // NumPy's own exception; the caster-style ensure() would swallow it.
    py::array_t<double> values(returned);

    // Let go of the kernel's objects before the count is checked: dropping
    // them runs the caller's code (a finalizer of what the kernel returned, a
    // weakref callback on the lag array), which may resize or overwrite the
    // values. Run now, that code meets the check below; run after it, it
    // could shrink the array between the check and the solve's copy of the
    // values, which would then read memory the array no longer owns. From
    // here to that copy nothing of the caller's runs: no Python object is
    // released or allocated.
    returned.release().dec_ref();
    tau_array.release().dec_ref();
    kernel_func.release().dec_ref();
    if (values.size() != lag_count) {
        throw std::runtime_error("Kernel function must return array of same size as input");
    }
    return values;
}

} // namespace quorvex
