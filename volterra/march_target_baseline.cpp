// The march for x86-64 with SSE2: 2 doubles a vector.
#include "volterra/march_blocked.hpp"
#include "volterra/march_targets.hpp"

QUORVEX_DEFINE_MARCH_ENTRY(baseline, 2)
