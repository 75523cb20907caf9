#include "kernel/kernel_batch.hpp"

#include <atomic>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

// The interpreter's own record of a frame (CPython 3.12's, the only version
// the module's gate lets run), read as debuggers and profilers read it: the
// public API makes a frame object for every frame it steps through, which at
// a depth of 10,000 frames took milliseconds before anything was read.
#define Py_BUILD_CORE 1
#include <internal/pycore_frame.h>
#undef Py_BUILD_CORE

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

// Whether `text` is the str `expected`; reads nothing but the str itself.
bool is_text(PyObject *text, std::string_view expected) {
    return text != nullptr && PyUnicode_CheckExact(text) && PyUnicode_IS_COMPACT_ASCII(text) &&
           static_cast<std::size_t>(PyUnicode_GET_LENGTH(text)) == expected.size() &&
           std::memcmp(PyUnicode_DATA(text), expected.data(), expected.size()) == 0;
}

// The plain local `name` of `frame` (an argument of the import system's
// function it runs), or null; borrowed from the frame, which holds it.
PyObject *local_of(const _PyInterpreterFrame *frame, std::string_view name) {
    const PyCodeObject *const code = frame->f_code;
    for (int i = 0; i < code->co_argcount; ++i) {
        const auto kind =
            static_cast<_PyLocals_Kind>(PyBytes_AS_STRING(code->co_localspluskinds)[i]);
        if (is_text(PyTuple_GET_ITEM(code->co_localsplusnames, i), name)) {
            return kind == CO_FAST_LOCAL ? frame->localsplus[i] : nullptr;
        }
    }
    return nullptr;
}

// Reads frames for the module each runs, imports or executes, with the keys
// of their dictionaries made once. What it cannot read (no memory for an
// object) raises: the stack is read whole or not at all.
class module_reader {
    py::str name_key{"__name__"};
    py::str file_key{"__file__"};

    // An entry of a dictionary, held here: nothing that looking it up runs
    // can free it under the caller.
    static py::object item_of(PyObject *dictionary, const py::handle &key) {
        PyObject *const item = PyDict_GetItemWithError(dictionary, key.ptr());
        if (item == nullptr && PyErr_Occurred() != nullptr) {
            throw py::error_already_set();
        }
        return py::reinterpret_borrow<py::object>(item);
    }

    // The name of the module whose namespace `globals` is, when that is the
    // module sys.modules holds under its __name__ (a module's code runs in
    // its own namespace, whichever loader runs it, and the module is in
    // sys.modules while it runs; the import system names modules with plain
    // strs), or nothing. Code given NumPy's names by eval or exec in a
    // dictionary of its own ({**vars(numpy)}, a usual way to evaluate
    // formulas) has NumPy's __name__ but not its namespace.
    py::object imported_module_named_by(PyObject *globals) const {
        py::object name = item_of(globals, name_key);
        if (!name || !PyUnicode_CheckExact(name.ptr())) {
            return {};
        }
        const py::object module = item_of(PyImport_GetModuleDict(), name);
        if (!module || !PyModule_Check(module.ptr()) || PyModule_GetDict(module.ptr()) != globals) {
            return {};
        }
        return name;
    }

    // Whether `frame`'s code is a function of the import system's own
    // modules.
    bool in_import_system(const _PyInterpreterFrame *frame) const {
        const py::object module = item_of(frame->f_globals, name_key);
        return is_text(module.ptr(), "_frozen_importlib") ||
               is_text(module.ptr(), "importlib._bootstrap") ||
               is_text(module.ptr(), "_frozen_importlib_external") ||
               is_text(module.ptr(), "importlib._bootstrap_external");
    }

public:
    // The name of the module `frame` runs, imports or executes, or nothing:
    // a module's own code, when it is the code of the module's file (code
    // run by eval, exec or an interactive console with a module's namespace
    // as its globals, `eval(src, vars(numpy))`, is not that module's code);
    // the import system's _find_and_load, from before the module is looked
    // for until it is in sys.modules, by its `name` argument; and a loader's
    // exec_module, by its `module` argument, from before the module's code
    // is read (a lazy loader and exec_module called by hand go through it
    // too, and neither marks the module as initialising).
    py::object module_of(const _PyInterpreterFrame *frame) const {
        PyCodeObject *const code = frame->f_code;
        if (is_text(code->co_name, "<module>")) {
            py::object name = imported_module_named_by(frame->f_globals);
            const py::object file = name ? item_of(frame->f_globals, file_key) : py::object();
            if (!file || !PyUnicode_CheckExact(file.ptr())) {
                return {};
            }
            const int same = PyUnicode_Compare(code->co_filename, file.ptr());
            if (same == -1 && PyErr_Occurred() != nullptr) {
                throw py::error_already_set();
            }
            return same == 0 ? name : py::object();
        }
        if (is_text(code->co_name, "_find_and_load") && in_import_system(frame)) {
            return py::reinterpret_borrow<py::object>(local_of(frame, "name"));
        }
        if (is_text(code->co_name, "exec_module") && in_import_system(frame)) {
            PyObject *const module = local_of(frame, "module");
            if (module != nullptr && PyModule_Check(module)) {
                return imported_module_named_by(PyModule_GetDict(module));
            }
        }
        return {};
    }
};

// What of NumPy this thread's Python stack is initialising.
struct numpy_on_this_thread {
    bool any_part = false; // NumPy or one of its modules
    bool package = false;  // the package itself, numpy/__init__
};

// Reads this thread's stack, whatever loaded the code running on it (the
// import statement, a lazy loader, exec_module called by hand): of each
// frame its code's name, and only of the frames that can run, import or
// execute a module, their globals and arguments (module_reader). Module objects'
// attributes are never read, so nothing lazily loaded is loaded here. A
// module of NumPy's counts once NumPy is in sys.modules: the import system
// imports a package before any of its modules, so code of a module named
// `numpy.` something while there is none is not NumPy's.
numpy_on_this_thread numpy_frames_on_this_thread() {
    numpy_on_this_thread found;
    const module_reader reader;
    for (_PyInterpreterFrame *frame = PyThreadState_Get()->cframe->current_frame; frame != nullptr;
         frame = frame->previous) {
        // Frames of the interpreter's C stack, and frames whose code has not
        // started, which the public API does not show either.
        if (frame->owner == FRAME_OWNED_BY_CSTACK || _PyFrame_IsIncomplete(frame)) {
            continue;
        }
        const py::object running = reader.module_of(frame);
        const auto name = numpy_module_name(running.ptr());
        if (name && (*name == "numpy" || imported_module("numpy"))) {
            found.any_part = true;
            found.package = found.package || *name == "numpy";
        }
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
