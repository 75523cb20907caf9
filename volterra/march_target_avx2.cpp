// The march for AVX2 (built with -mavx2): 4 doubles a vector.
#include "volterra/march_blocked.hpp"
#include "volterra/march_targets.hpp"

QUORVEX_DEFINE_MARCH_ENTRY(avx2, 4)
