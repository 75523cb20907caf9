# The march's instruction-set targets: the one list of them. CMakeLists.txt
# builds from it and writes it into march_target_list.hpp in the build
# folder, which the dispatch (volterra/march.cpp), the entries, the probe
# library (which reports it to the tests and the benchmarks) and the
# benchmark's peak loops expand. A target is its translation unit,
# volterra/march_target_<id>.cpp, and one line here (docs/march.md, "Adding
# a target").
#
#   <id>           its translation unit's name and march_target's enumerator
#   VALUE          march_target's value: builds record it (the extension's
#                  section "quorvex_dispatch") and the suite reads it, so a
#                  value never changes and is never used again
#   NAME           its name in texts and in the tests
#   LANES          doubles a vector
#   FAMILY         the processors it is built for: x86-64 (64-bit x86), or
#                  other (every processor the list has no target for)
#   SET            the instruction set it is compiled for: -m<SET> (the
#                  benchmark's peak loop: target("<SET>")); without one, the
#                  family's baseline
#   NEEDS          what the processor and its operating system must offer,
#                  as the flags of Linux's /proc/cpuinfo: every instruction
#                  set that SET lets the compiler use (volterra/march.cpp
#                  says where CPUID reports each)
#   SWEEP_LOOP_AT  bytes past a 64-byte boundary where its whole-line
#                  sweep's loop starts (docs/march.md, "Where the code
#                  lands"), the default of the setting
#                  QUORVEX_SWEEP_LOOP_AT_<ID>; without it the loops stay
#                  where the alignment puts them
#
# Narrowest first: the dispatch takes the last one of its family that the
# processor and its operating system offer.
quorvex_march_target(portable VALUE 0 NAME portable LANES 2 FAMILY other)
quorvex_march_target(baseline VALUE 1 NAME x86-64 LANES 2 FAMILY x86-64 SWEEP_LOOP_AT 32)
# -mavx2 brings AVX, SSE3 to SSE4.2, POPCNT and XSAVE with GCC; -mavx512f
# brings AVX2, and FMA and F16C with Clang. The kernel calls SSE3 "pni".
quorvex_march_target(avx2 VALUE 2 NAME avx2 LANES 4 FAMILY x86-64 SET avx2 SWEEP_LOOP_AT 32
                     NEEDS pni ssse3 sse4_1 sse4_2 popcnt xsave avx avx2)
quorvex_march_target(avx512 VALUE 3 NAME avx512 LANES 8 FAMILY x86-64 SET avx512f
                     NEEDS pni ssse3 sse4_1 sse4_2 popcnt xsave avx avx2 fma f16c avx512f)
