#include "kernel/kernel_batch.hpp"

#include <atomic>
#include <optional>
#include <stdexcept>
#include <utility>

namespace py = pybind11;

namespace quorvex {

namespace {

// A module of this interpreter's sys.modules (the dictionary the import
// system itself reads), or nothing; looking it up imports nothing.
py::object imported_module(const char *name) {
    return py::reinterpret_borrow<py::object>(PyDict_GetItemString(PyImport_GetModuleDict(), name));
}

// Whether NumPy's import has begun and not yet finished, on whichever thread.
// The import system marks a module's spec as initialising before it puts the
// module in sys.modules and until its code has run. The spec is read from the
// module's own dictionary: as an attribute it could reach NumPy's module
// __getattr__, which is NumPy's code.
bool numpy_initialising() {
    const py::object numpy = imported_module("numpy");
    if (!numpy) {
        return false;
    }
    const py::object spec = PyModule_Check(numpy.ptr())
                                ? py::reinterpret_borrow<py::object>(PyDict_GetItemString(
                                      PyModule_GetDict(numpy.ptr()), "__spec__"))
                                : py::getattr(numpy, "__spec__", py::none());
    if (!spec) {
        return false;
    }
    const int initialising = PyObject_IsTrue(py::getattr(spec, "_initializing", py::none()).ptr());
    if (initialising < 0) {
        throw py::error_already_set();
    }
    return initialising != 0;
}

// Whether this thread holds (or is taking or giving back) the import system's
// lock on NumPy's module; nothing when that bookkeeping cannot be read. The
// import system keeps, for each module being imported, a lock naming the
// thread that owns it: the thread running the module's import holds it from
// before the module is found until its code has run, sub-imports included.
std::optional<bool> this_thread_holds_numpy_import_lock() {
    const py::object bootstrap = imported_module("_frozen_importlib");
    if (!bootstrap) {
        return std::nullopt;
    }
    const py::object locks = py::getattr(bootstrap, "_module_locks", py::none());
    if (!PyDict_Check(locks.ptr())) {
        return std::nullopt;
    }
    // A weak reference to the lock, there while some thread uses the lock.
    const py::handle reference = PyDict_GetItemString(locks.ptr(), "numpy");
    if (!reference) {
        return false;
    }
    if (!PyWeakref_Check(reference.ptr())) {
        return std::nullopt;
    }
    const py::object lock =
        py::reinterpret_borrow<py::object>(PyWeakref_GetObject(reference.ptr()));
    if (lock.is_none()) {
        return false;
    }
    const py::object owner = py::getattr(lock, "owner", py::handle());
    if (!owner) {
        return std::nullopt;
    }
    if (owner.is_none()) {
        return false;
    }
    const unsigned long owner_id = PyLong_AsUnsignedLong(owner.ptr());
    if (owner_id == static_cast<unsigned long>(-1) && PyErr_Occurred() != nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    return owner_id == PyThread_get_thread_ident();
}

// Whether NumPy's import has begun on this thread and not finished. The spec's
// flag tells that an import is unfinished, not on which thread, and is not
// set yet while NumPy's files are being looked for; the lock's owner tells
// the thread for the whole import. So: this thread holds NumPy's import lock,
// and NumPy is not in sys.modules yet or is initialising. A NumPy in
// sys.modules that is not initialising is complete, even while the thread
// still holds the lock on the way out of an import. When the lock's owner
// cannot be read, an initialising NumPy counts as this thread's: refusing is
// safe where waiting may not be.
bool numpy_import_unfinished_on_this_thread() {
    const bool initialising = numpy_initialising();
    if (!initialising && imported_module("numpy")) {
        return false;
    }
    const std::optional<bool> holds_lock = this_thread_holds_numpy_import_lock();
    return holds_lock.value_or(initialising);
}

} // namespace

void load_numpy_support() {
    static std::atomic<bool> loaded{false};
    thread_local bool loading_on_this_thread = false;
    if (loaded.load(std::memory_order_acquire)) {
        return;
    }
    // The binding library keeps one NumPy table for the whole process. Made
    // in a sub-interpreter, it would outlive that interpreter's NumPy (which
    // may be the only one ever imported) and make the main interpreter's
    // arrays with it: the first use is the main interpreter's. Later calls in
    // sub-interpreters use the table it made.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        throw py::import_error(
            "NumPy's first use by this module must be in the main interpreter, not a "
            "sub-interpreter");
    }
    if (loading_on_this_thread) {
        throw py::import_error("NumPy is still being imported by an earlier call on this thread");
    }
    // A call on the thread that is importing NumPy (from a signal handler, an
    // import hook or a finalizer run in the middle of that import) touches
    // nothing of NumPy: importing it again there runs NumPy's code, or its C
    // API, while NumPy's core module is still initialising, which crashes in
    // NumPy. Whether the import is this thread's is read from the import
    // system's locks, never by importing: a call on another thread goes on
    // and waits in the import below for that import to finish.
    if (numpy_import_unfinished_on_this_thread()) {
        throw py::import_error("NumPy is still being imported on this thread");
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
        // both, where this import waits for that import to finish.
        py::module_::import("numpy");
        // The import returns a NumPy still initialising when the interpreter
        // found that waiting for the thread importing it would deadlock (that
        // thread waits for this one): NumPy is not used half made.
        if (numpy_initialising()) {
            throw py::import_error(
                "NumPy is still being imported by another thread, which waits for this one");
        }
        py::detail::import_numpy_core_submodule("multiarray");
        py::dtype::of<double>(); // the library's first NumPy use runs its one-time load
    } catch (...) {
        loading_on_this_thread = false;
        throw;
    }
    loading_on_this_thread = false;
    loaded.store(true, std::memory_order_release);
}

namespace {

// The lag count, taken before the kernel runs (it could resize the array it
// is given); a lag array that is not one-dimensional is refused here, before
// any Python runs.
py::ssize_t lag_count_of(const py::array_t<double> &tau_array) {
    return tau_array.unchecked<1>().shape(0);
}

// Calls the kernel once with the whole lag array: its result as float64, with
// what it returned and the lag array; the count is the caller's to check.
kernel_values call_kernel(const py::function &kernel_func, py::array_t<double> tau_array) {
    py::object returned = kernel_func(tau_array);
    // The converting constructor (float64, forced cast, ensure-array) keeps
    // NumPy's own exception; the caster-style ensure() would swallow it.
    py::array_t<double> values(returned);
    return kernel_values{std::move(values), std::move(returned), std::move(tau_array)};
}

void check_value_count(const py::array_t<double> &values, py::ssize_t lag_count) {
    if (values.size() != lag_count) {
        throw std::runtime_error("Kernel function must return array of same size as input");
    }
}

} // namespace

kernel_values evaluate_kernel_batch_held(py::function kernel_func, py::array_t<double> tau_array) {
    const py::ssize_t lag_count = lag_count_of(tau_array);
    kernel_values held = call_kernel(kernel_func, std::move(tau_array));
    check_value_count(held.values, lag_count);
    return held;
}

py::array_t<double> evaluate_kernel_batch(py::function kernel_func, py::array_t<double> tau_array) {
    const py::ssize_t lag_count = lag_count_of(tau_array);
    kernel_values held = call_kernel(kernel_func, std::move(tau_array));

    // Let go of the kernel's objects before the count is checked: dropping
    // them runs the caller's code (a finalizer of what the kernel returned, a
    // weakref callback on the lag array), which may resize or overwrite the
    // values. Run now, that code meets the check below instead of handing
    // back an array of another size than the check passed.
    held.returned.release().dec_ref();
    held.lags.release().dec_ref();
    kernel_func.release().dec_ref();
    check_value_count(held.values, lag_count);
    return std::move(held.values);
}

} // namespace quorvex
