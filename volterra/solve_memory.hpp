// What one solve holds at once, shared by the solver's memory guard and the
// native libraries the tests and the benchmark read it from.
#pragma once

#include <cstdint>

namespace quorvex {

// Upper bound of what one solve holds at once, per node: the grids, the
// solution, the lag array, the kernel's values, the march's re-laid weights
// and the two results.
inline constexpr std::uint64_t peak_bytes_per_node = 16 * sizeof(double);

} // namespace quorvex
