// The march for whatever the compiler targets by default: 2 doubles a vector.
#include "volterra/march_blocked.hpp"
#include "volterra/march_targets.hpp"

QUORVEX_DEFINE_MARCH_ENTRY(portable, 2)
