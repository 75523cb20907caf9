#pragma once

#include <pybind11/numpy.h>

namespace quorvex {

// Loads the binding library's NumPy support (importing NumPy) unless that is
// done. Its first load is a one-time initialisation that cannot be entered
// again from the thread running it: a call made while NumPy's import runs (from
// a __del__ or an import hook) would wait for itself forever, so it raises
// ImportError instead. NumPy itself is imported first, outside that
// initialisation, so that a thread importing NumPy while another calls this
// module waits (or detects a deadlock) in the interpreter's import locks, never
// inside the initialisation. Every call that needs NumPy comes here first.
void load_numpy_support();

// Calls kernel_func once with the whole one-dimensional lag array and returns
// its result as a float64 array holding exactly one value per lag. The
// references this call took (the kernel, the lag array, what the kernel
// returned) are released before the count is checked, so code of the caller's
// that releasing them runs is over by then: no such code runs between the
// check and the caller's use of the values.
pybind11::array_t<double> evaluate_kernel_batch(pybind11::function kernel_func,
                                                pybind11::array_t<double> tau_array);

} // namespace quorvex
