// The march for whatever the compiler targets by default: its lanes are its
// line of cmake/march_targets.cmake.
#include "volterra/march_blocked.hpp"
#include "volterra/march_targets.hpp"

QUORVEX_DEFINE_MARCH_ENTRY(portable)
