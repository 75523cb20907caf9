// Every sum and product of the solver is rounded to double as it is formed.
// Where the compiler evaluates double arithmetic in a wider format (x87 on
// 32-bit x86 keeps 80-bit intermediates) the bits would differ from every
// other target's, silently: refuse to compile instead.
#pragma once

#include <cfloat>

#if !defined(FLT_EVAL_METHOD) || FLT_EVAL_METHOD != 0
#error                                                                                             \
    "floating-point evaluation is not exact-width (FLT_EVAL_METHOD != 0): on 32-bit x86 build with -msse2 -mfpmath=sse"
#endif
