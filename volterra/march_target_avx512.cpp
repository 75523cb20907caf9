// The march for AVX-512: its flags and lanes are its line of cmake/march_targets.cmake.
#include "volterra/march_blocked.hpp"
#include "volterra/march_targets.hpp"

QUORVEX_DEFINE_MARCH_ENTRY(avx512)
