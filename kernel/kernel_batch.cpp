#include "kernel/kernel_batch.hpp"

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string_view>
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
// __getattr__, which is NumPy's code, or load a lazily loaded module.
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

// The text of `name` when it is a str naming NumPy or one of its modules;
// it lives as long as `name`.
std::optional<std::string_view> numpy_module_name(PyObject *name) {
    if (name == nullptr || !PyUnicode_Check(name)) {
        return std::nullopt;
    }
    Py_ssize_t size = 0;
    const char *text = PyUnicode_AsUTF8AndSize(name, &size);
    if (text == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_UnicodeEncodeError) == 0) {
            throw py::error_already_set(); // no memory for the text
        }
        PyErr_Clear(); // a lone surrogate: no module of NumPy's
        return std::nullopt;
    }
    const std::string_view module(text, static_cast<std::size_t>(size));
    if (module != "numpy" && !module.starts_with("numpy.")) {
        return std::nullopt;
    }
    return module;
}

// Whether `globals` is the namespace of the module sys.modules holds under
// `name`. A module's own code runs there, whichever loader runs it (the
// import statement, a lazy loader, exec_module by hand), and the module is in
// sys.modules while it runs; the import system names modules with plain
// strs. Code given NumPy's names by eval or exec in a dictionary of its own
// ({**vars(numpy)}, a usual way to evaluate formulas) has NumPy's __name__
// but is not NumPy's code.
bool is_namespace_of_imported_module(PyObject *globals, PyObject *name) {
    if (!PyUnicode_CheckExact(name)) {
        return false;
    }
    PyObject *const module = PyDict_GetItemWithError(PyImport_GetModuleDict(), name);
    if (module == nullptr && PyErr_Occurred() != nullptr) {
        throw py::error_already_set();
    }
    return module != nullptr && PyModule_Check(module) && PyModule_GetDict(module) == globals;
}

// What of NumPy this thread's Python stack is initialising.
struct numpy_on_this_thread {
    bool any_part = false; // NumPy or one of its modules
    bool package = false;  // the package itself, numpy/__init__
};

// Reads this thread's stack, whatever loaded the code running on it: a
// module's code runs as a frame of its own whose globals are the module's
// namespace, through the import statement, a lazy loader or exec_module
// called by hand alike; and the import system's _find_and_load, which holds a
// module's import lock, is on the stack from before the module is looked for
// until it is in sys.modules. Module objects are never touched, so nothing
// lazily loaded is loaded here. A frame that cannot be read (no memory for
// its object or its locals) raises: the stack is read whole or not at all.
numpy_on_this_thread numpy_frames_on_this_thread() {
    numpy_on_this_thread found;
    // The keys every frame is read by, made once.
    const py::str name_key("__name__");
    const py::str argument_key("name");
    auto frame =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(PyEval_GetFrame()));
    while (frame) {
        auto *const current = reinterpret_cast<PyFrameObject *>(frame.ptr());
        const auto code = py::reinterpret_steal<py::object>(
            reinterpret_cast<PyObject *>(PyFrame_GetCode(current)));
        const auto globals = py::reinterpret_steal<py::object>(PyFrame_GetGlobals(current));
        PyObject *const code_name = reinterpret_cast<PyCodeObject *>(code.ptr())->co_name;
        PyObject *const module_name = PyDict_GetItemWithError(globals.ptr(), name_key.ptr());
        if (module_name == nullptr && PyErr_Occurred() != nullptr) {
            throw py::error_already_set();
        }
        // The name of the module this frame runs or imports, held here.
        py::object running;
        if (PyUnicode_CompareWithASCIIString(code_name, "<module>") == 0) {
            if (module_name != nullptr &&
                is_namespace_of_imported_module(globals.ptr(), module_name)) {
                running = py::reinterpret_borrow<py::object>(module_name);
            }
        } else if (PyUnicode_CompareWithASCIIString(code_name, "_find_and_load") == 0 &&
                   module_name != nullptr && PyUnicode_Check(module_name) &&
                   (PyUnicode_CompareWithASCIIString(module_name, "_frozen_importlib") == 0 ||
                    PyUnicode_CompareWithASCIIString(module_name, "importlib._bootstrap") == 0)) {
            // Its `name` argument, read as a debugger reads a frame's locals:
            // PyFrame_GetVar is new in 3.12, and the module must still load
            // into other versions for its version gate to refuse them.
            const auto locals = py::reinterpret_steal<py::object>(PyFrame_GetLocals(current));
            if (!locals) {
                throw py::error_already_set();
            }
            running = py::reinterpret_steal<py::object>(
                PyObject_GetItem(locals.ptr(), argument_key.ptr()));
            if (!running) {
                if (PyErr_ExceptionMatches(PyExc_KeyError) == 0) {
                    throw py::error_already_set();
                }
                PyErr_Clear(); // not the import system's function after all
            }
        }
        if (const auto name = numpy_module_name(running.ptr())) {
            found.any_part = true;
            found.package = found.package || *name == "numpy";
        }
        frame = py::reinterpret_steal<py::object>(
            reinterpret_cast<PyObject *>(PyFrame_GetBack(current)));
    }
    // The walk also ends where the next frame's object could not be made.
    if (PyErr_Occurred() != nullptr) {
        throw py::error_already_set();
    }
    return found;
}

// Whether NumPy's C API table, the capsule the binding library reads from
// NumPy's core multiarray module, is there and valid; read from the modules'
// dictionaries in sys.modules, never by importing.
bool numpy_api_table_readable() {
    for (const char *core : {"numpy._core.multiarray", "numpy.core.multiarray"}) {
        const py::object module = imported_module(core);
        if (!module || !PyModule_CheckExact(module.ptr())) {
            continue;
        }
        PyObject *const table = PyDict_GetItemString(PyModule_GetDict(module.ptr()), "_ARRAY_API");
        if (table != nullptr && PyCapsule_IsValid(table, nullptr) != 0) {
            return true;
        }
    }
    return false;
}

// A complete NumPy: in sys.modules as a plain module (not one a lazy loader
// has yet to load), not initialising, its package code not running on this
// thread, and its C API table readable.
bool numpy_complete(const numpy_on_this_thread &frames) {
    const py::object numpy = imported_module("numpy");
    return numpy && PyModule_CheckExact(numpy.ptr()) && !frames.package && !numpy_initialising() &&
           numpy_api_table_readable();
}

// Whether some part of NumPy is being initialised on this thread while NumPy
// is not complete. The import system's module locks cannot tell: a lazy
// loader or exec_module called by hand runs NumPy's code without the lock on
// NumPy, and a lock left taken by an interrupt in the import machinery names
// this thread long after the import has ended. So the thread's own stack is
// read; a complete NumPy (a submodule such as numpy.random imported on first
// use later) is used as it is.
bool numpy_import_unfinished_on_this_thread() {
    const numpy_on_this_thread frames = numpy_frames_on_this_thread();
    return frames.any_part && !numpy_complete(frames);
}

} // namespace

void load_numpy_support() {
    static std::atomic<bool> loaded{false};
    thread_local bool loading_on_this_thread = false;
    // The binding library keeps one NumPy table for the whole process, made
    // from one interpreter's NumPy. Arrays a sub-interpreter made with the
    // main interpreter's table cannot be used there, and leave the main
    // interpreter's NumPy crashing; a table made in a sub-interpreter would
    // outlive that interpreter's NumPy. So NumPy is the main interpreter's
    // alone, and a sub-interpreter's call touches nothing of it.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        throw py::import_error(
            "this module can use NumPy only in the main interpreter, not in a sub-interpreter");
    }
    if (loaded.load(std::memory_order_acquire)) {
        return;
    }
    if (loading_on_this_thread) {
        throw py::import_error("NumPy is still being imported by an earlier call on this thread");
    }
    // A call on the thread that is importing NumPy (from a signal handler, an
    // import hook or a finalizer run in the middle of that import, however
    // NumPy is being loaded) touches nothing of NumPy: importing it again
    // there runs NumPy's code, or its C API, while NumPy's core module is
    // still initialising, which crashes in NumPy or leaves it unusable.
    // Whether the import is this thread's is read from this thread's stack,
    // never by importing: a call on another thread goes on and waits in the
    // import below for that import to finish.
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
