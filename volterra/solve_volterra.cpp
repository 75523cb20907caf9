#include "volterra/solve_volterra.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include <pybind11/numpy.h>

#include "kernel/kernel_batch.hpp"
#include "volterra/fp_environment.hpp"
#include "volterra/march.hpp"
#include "volterra/memory_limit.hpp"

namespace py = pybind11;

namespace quorvex {
namespace {

// Largest element count a grid may have; the error text is the one callers see.
constexpr std::uint64_t max_element_count = (std::uint64_t{1} << 61) - 1;

[[noreturn]] void throw_too_long() {
    throw std::length_error("vector too long");
}

// The guard's refusal. Its message gives sizes computed in doubles: that is
// the module's own arithmetic, so it runs in the IEEE default state, where a
// count that is not a double (2**53 + 1) cannot trap on an inexact exception
// the caller has unmasked, nor round the caller's way.
[[noreturn]] void refuse(const solve_memory &need, const memory_limit &limit,
                         std::uint64_t reserved) {
    std::string message;
    {
        const ieee_arithmetic arithmetic;
        message = memory_refusal_message(need, limit, reserved);
    }
    throw memory_refused(std::move(message));
}

std::size_t checked_point_count(std::int64_t n_points) {
    if (n_points < 0 || static_cast<std::uint64_t>(n_points) > max_element_count) {
        throw_too_long();
    }
    const auto n = static_cast<std::uint64_t>(n_points);
    // A count between the limit above and the longest array of doubles a
    // pointer difference can span (its byte size would pass PTRDIFF_MAX)
    // simply cannot be allocated: MemoryError, not NumPy's ValueError for an
    // array too big, nor a vector's own text. The bound is stated here, not
    // taken from vector::max_size(), which differs between C++ libraries.
    constexpr std::uint64_t longest_array = PTRDIFF_MAX / sizeof(double);
    if (n > longest_array) {
        memory_limit address_space;
        address_space.bytes = longest_array * sizeof(double);
        address_space.source = memory_limit_source::address_space;
        refuse(solve_memory_for(n), address_space, 0);
    }
    return static_cast<std::size_t>(n);
}

// The march reads kernel values by lag from the solve's own copy of them, yet
// refuses exactly the sizes whose n-by-n lag table would be over the limit,
// after the kernel has run (n*n is compared without overflowing 64 bits).
void check_lag_table_count(std::size_t n) {
    if (n != 0 && n > max_element_count / n) {
        throw_too_long();
    }
}

// A new one-dimensional float64 array of n doubles, C-contiguous, writeable
// and owning its data, as py::array_t<double>(n) makes it, made straight by
// NumPy: the binding library's constructor first builds its shape and strides
// in two heap vectors, a fifth of what making a small array costs.
py::array_t<double> new_float64_array(py::ssize_t n) {
    const auto &numpy = py::detail::npy_api::get();
    PyObject *const descr = numpy.PyArray_DescrFromType_(py::detail::npy_api::NPY_DOUBLE_);
    if (descr == nullptr) {
        throw py::error_already_set();
    }
    Py_intptr_t shape = n;
    // Takes the reference to descr, also when it fails; no strides asks
    // NumPy for C order.
    PyObject *const made = numpy.PyArray_NewFromDescr_(numpy.PyArray_Type_, descr, 1, &shape,
                                                       nullptr, nullptr, 0, nullptr);
    if (made == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::array_t<double>>(made);
}

// Calls the kernel once on the lags and copies its values into the solve's
// own storage: the march never reads the Python object, which a signal
// handler or another process (shared memory, a file mapping) could change or
// truncate while it runs. Every layout is read bytewise (negative, zero or odd
// strides, unaligned data), so every bit pattern arrives unchanged.
//
// What the kernel returned and the lag array are held until the copy is made
// (`held` goes last): releasing them can run the caller's code (a finalizer,
// a weakref callback), which could free the memory the values are a view of.
// Run after the copy, that code cannot reach the solve.
std::unique_ptr<double[]> kernel_at_lags(py::function kernel_func,
                                         py::array_t<double> &&lag_array) {
    const auto n = static_cast<std::size_t>(lag_array.size());
    const kernel_values held =
        evaluate_kernel_batch_held(std::move(kernel_func), std::move(lag_array));
    const py::array_t<double> &values = held.values;
    values.unchecked<1>(); // a result that is not one-dimensional stops here
    check_lag_table_count(n);

    // Every element is written below: no zero fill first.
    auto copy = std::make_unique_for_overwrite<double[]>(n);
    if (n == 0) {
        return copy;
    }
    const auto *first = reinterpret_cast<const char *>(values.data());
    const py::ssize_t stride = values.strides(0);
    if (stride == static_cast<py::ssize_t>(sizeof(double))) {
        std::memcpy(copy.get(), first, n * sizeof(double));
    } else {
        for (std::size_t k = 0; k < n; ++k) {
            std::memcpy(&copy[k], first + static_cast<py::ssize_t>(k) * stride, sizeof(double));
        }
    }
    return copy;
}

// Between groups of rows the march asks whether to go on: pending signals are
// handled here, on the caller's thread and in the caller's floating-point
// state. A handler that raises stops the solve with its exception.
bool no_signal_raised(void *context) {
    return static_cast<ieee_arithmetic *>(context)->in_caller_state(
        [] { return PyErr_CheckSignals() == 0; });
}

} // namespace

py::tuple solve_volterra(py::function kernel_func, double t_max, std::int64_t n_points, double x0,
                         const std::string &method) {
    const std::size_t n = checked_point_count(n_points);
    // Under memory overcommit, allocations beyond what is left of the
    // machine, or of a container's cgroup limit, succeed and the process is
    // killed while filling them: refuse those up front, before anything is
    // allocated or the kernel runs. What is left counts what the process,
    // its cgroup or the machine already holds, and what the other solves
    // under way in this process will still take: reserved here, given back
    // however this solve ends.
    const solve_memory need = solve_memory_for(n);
    const memory_limit limit =
        need.bytes() > unchecked_solve_bytes ? process_memory_limit() : memory_limit{};
    const memory_reservation reservation(need.bytes(), limit.left());
    if (!reservation.admitted()) {
        refuse(need, limit, reservation.reserved_by_others());
    }
    // The time grid and the solution are computed straight into the arrays
    // returned: fresh arrays owning their data, which nothing else sees
    // before the solve returns them.
    load_numpy_support();
    const auto count = static_cast<py::ssize_t>(n);
    py::array_t<double> time_array = new_float64_array(count);
    py::array_t<double> solution_array = new_float64_array(count);
    py::array_t<double> lag_array = new_float64_array(count);
    double *const time_grid = time_array.mutable_data();
    double *const solution = solution_array.mutable_data();
    double *const lag_grid = lag_array.mutable_data();

    // The solve's own arithmetic (the step, the grids, the march) runs in the
    // IEEE default state whatever rounding or flushing the caller has set;
    // the kernel and NumPy run in the caller's.
    double dt;
    {
        const ieee_arithmetic arithmetic;
        dt = after_switch(t_max) / static_cast<double>(n_points - 1);
        // Node i's time and lag i are the same value.
        for (std::size_t i = 0; i < n; ++i) {
            const double time = static_cast<double>(i) * dt;
            time_grid[i] = time;
            lag_grid[i] = time;
        }
        // With no nodes there is no x[0] to set; the solve still calls the
        // kernel once (on no lags) and returns two empty arrays.
        if (n > 0) {
            solution[0] = x0;
        }
    }

    const std::unique_ptr<const double[]> kernel =
        kernel_at_lags(std::move(kernel_func), std::move(lag_array));

    const quadrature_rule rule =
        method == "trapezoidal" ? quadrature_rule::trapezoidal : quadrature_rule::rectangle;
    bool completed;
    {
        ieee_arithmetic arithmetic;
        const march_poll signals{&no_signal_raised, &arithmetic};
        completed = march(std::span<const double>(kernel.get(), n), dt, x0, rule,
                          std::span<double>(solution, n), &signals);
    }
    if (!completed) {
        throw py::error_already_set(); // what the signal handler raised
    }
    return py::make_tuple(std::move(time_array), std::move(solution_array));
}

} // namespace quorvex
