#include "volterra/solve_volterra.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <stdexcept>
#include <vector>

#include <pybind11/numpy.h>

#if defined(__linux__)
#include <sys/sysinfo.h>
#endif
#include <unistd.h>

#include "kernel/kernel_batch.hpp"
#include "volterra/march.hpp"

namespace py = pybind11;

namespace quorvex {
namespace {

// Largest element count a grid may have; the error text is the one callers see.
constexpr std::uint64_t max_element_count = (std::uint64_t{1} << 61) - 1;

[[noreturn]] void throw_too_long() {
    throw std::length_error("vector too long");
}

// Upper bound of what one solve holds at once, per node: the grids, the
// solution, the lag array, the kernel's values, the march's re-laid weights
// and the two results.
constexpr std::uint64_t peak_bytes_per_node = 16 * sizeof(double);

// Physical memory plus swap: a solve that needs more can never complete.
std::uint64_t machine_memory_bytes() {
    std::uint64_t total = 0;
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page_size > 0) {
        total = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
    }
#if defined(__linux__)
    struct sysinfo info{};
    if (sysinfo(&info) == 0) {
        total += static_cast<std::uint64_t>(info.totalswap) * info.mem_unit;
    }
#endif
    return total;
}

std::size_t checked_point_count(std::int64_t n_points) {
    if (n_points < 0 || static_cast<std::uint64_t>(n_points) > max_element_count) {
        throw_too_long();
    }
    const auto n = static_cast<std::uint64_t>(n_points);
    // libstdc++ caps a vector of doubles below the limit above, with its own
    // length_error text: a count between the two simply cannot be allocated.
    if (n > std::vector<double>().max_size()) {
        throw std::bad_alloc();
    }
    // Under memory overcommit, allocations far beyond the machine succeed and
    // the process is killed while filling them: refuse those up front, before
    // anything is allocated or the kernel runs.
    const std::uint64_t memory = machine_memory_bytes();
    if (memory != 0 && n > memory / peak_bytes_per_node) {
        throw std::bad_alloc();
    }
    return static_cast<std::size_t>(n);
}

// The march reads kernel values by lag straight from one copy of them, yet
// refuses exactly the sizes whose n-by-n lag table would be over the limit,
// after the kernel has run (n*n is compared without overflowing 64 bits).
void check_lag_table_count(std::size_t n) {
    if (n != 0 && n > max_element_count / n) {
        throw_too_long();
    }
}

// The kernel values as contiguous doubles. An aligned, contiguous array is
// read in place; any other layout (negative, zero or odd byte strides,
// unaligned data) is copied double by double into `storage`, bytewise, so
// every bit pattern arrives unchanged.
std::span<const double> contiguous_values(const py::array &values, std::size_t n,
                                          std::vector<double> &storage) {
    const auto *first = static_cast<const char *>(values.data());
    const py::ssize_t stride = values.strides(0);
    if (n == 0 || (stride == static_cast<py::ssize_t>(sizeof(double)) &&
                   reinterpret_cast<std::uintptr_t>(first) % alignof(double) == 0)) {
        return {static_cast<const double *>(values.data()), n};
    }
    storage.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        std::memcpy(&storage[k], first + static_cast<py::ssize_t>(k) * stride, sizeof(double));
    }
    return storage;
}

} // namespace

py::tuple solve_volterra(py::function kernel_func, double t_max, std::int64_t n_points, double x0,
                         const std::string &method) {
    const std::size_t n = checked_point_count(n_points);
    std::vector<double> time_grid(n);
    std::vector<double> solution(n, 0.0);

    const double dt = t_max / static_cast<double>(n_points - 1);
    for (std::size_t i = 0; i < n; ++i) {
        time_grid[i] = static_cast<double>(i) * dt;
    }
    // With no nodes there is no x[0] to set; the solve still calls the kernel
    // once (on no lags) and returns two empty arrays.
    if (n > 0) {
        solution[0] = x0;
    }

    std::vector<double> lag_grid(n);
    for (std::size_t k = 0; k < n; ++k) {
        lag_grid[k] = static_cast<double>(k) * dt;
    }
    load_numpy_support();
    py::array_t<double> lag_array(static_cast<py::ssize_t>(n), lag_grid.data());
    lag_grid = std::vector<double>();

    py::array_t<double> kernel_values = evaluate_kernel_batch(std::move(kernel_func), lag_array);
    kernel_values.unchecked<1>(); // a result that is not one-dimensional stops here

    check_lag_table_count(n);
    std::vector<double> copied_values;
    const std::span<const double> kernel = contiguous_values(kernel_values, n, copied_values);

    const quadrature_rule rule =
        method == "trapezoidal" ? quadrature_rule::trapezoidal : quadrature_rule::rectangle;
    march(kernel, dt, x0, rule, solution);

    py::array_t<double> solution_array(static_cast<py::ssize_t>(n), solution.data());
    py::array_t<double> time_array(static_cast<py::ssize_t>(n), time_grid.data());
    return py::make_tuple(std::move(time_array), std::move(solution_array));
}

} // namespace quorvex
