// The march for AVX-512 (built with -mavx512f): 8 doubles a vector.
#include "volterra/march_blocked.hpp"
#include "volterra/march_targets.hpp"

QUORVEX_DEFINE_MARCH_ENTRY(avx512, 8)
