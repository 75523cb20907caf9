#pragma once

#include <pybind11/numpy.h>

namespace quorvex {

// Loads the binding library's NumPy support (importing NumPy) unless that is
// done; every call that needs NumPy comes here first. The load is one-time
// and process-wide, so NumPy is used in the main interpreter only: a call in
// a sub-interpreter raises ImportError. On a thread that is itself in the
// middle of initialising any part of NumPy (a signal handler, an import hook
// or a __del__ run during that import, whether NumPy is imported, lazily
// loaded or executed by hand), or that is already loading it (a nested call),
// it raises ImportError at once and touches nothing of NumPy; a complete
// NumPy is never refused. NumPy is imported
// first, outside the one-time initialisation, so that a call on another
// thread waits (or detects a deadlock) in the interpreter's import locks,
// never inside the initialisation.
void load_numpy_support();

// Calls kernel_func once with the whole one-dimensional lag array and returns
// its result as a float64 array holding exactly one value per lag. The
// references this call took (the kernel, the lag array, what the kernel
// returned) are released before the count is checked, so that code of the
// caller's that releasing them runs (a finalizer that resizes or overwrites
// the values) meets the check.
pybind11::array_t<double> evaluate_kernel_batch(pybind11::function kernel_func,
                                                pybind11::array_t<double> tau_array);

// The same evaluation for a solve, which copies the values: they come with
// what the kernel returned (the values may be a view of its memory) and the
// lag array, held until the holder is destroyed, so that no code of the
// caller's runs between the count check and the copy, nor frees what the
// copy reads. Destroy it only after copying.
struct kernel_values {
    pybind11::array_t<double> values; // exactly one value per lag
    pybind11::object returned;        // what the kernel returned
    pybind11::array_t<double> lags;   // the array the kernel was given
};
kernel_values evaluate_kernel_batch_held(pybind11::function kernel_func,
                                         pybind11::array_t<double> tau_array);

} // namespace quorvex
