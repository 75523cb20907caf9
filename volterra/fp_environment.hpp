#pragma once

#include <cstdint>

namespace quorvex {

// The calling thread's floating-point control state: rounding, flushing of
// subnormal results and inputs, exception masks (MXCSR on x86, FPCR on
// aarch64).
struct fp_state {
    std::uint64_t bits;
};

fp_state current_fp_state();
void set_fp_state(fp_state state);

// Round to nearest, subnormals kept as they are, every exception masked.
fp_state ieee_default_fp_state();

// `value`, as if it were produced here: the compiler cannot compute anything
// from it earlier, on the wrong side of a switch of state just made.
template <class T>
T after_switch(T value) {
    __asm__ __volatile__("" : "+m"(value) : : "memory");
    return value;
}

// While it lives, the thread computes in the IEEE default state whatever its
// caller had set (a library built with fast-math switches on flush-to-zero
// when it is loaded); the caller's state is back when it ends, however it
// ends. The functions live in their own translation unit, so no arithmetic
// is moved across a switch.
class ieee_arithmetic {
public:
    ieee_arithmetic() : caller_(current_fp_state()) { set_fp_state(ieee_default_fp_state()); }
    ~ieee_arithmetic() { set_fp_state(caller_); }
    ieee_arithmetic(const ieee_arithmetic &) = delete;
    ieee_arithmetic &operator=(const ieee_arithmetic &) = delete;

    // Runs `work` (the caller's own code: the kernel, signal handlers) in the
    // caller's state, and returns to the IEEE default afterwards. Whatever
    // that code did to the state (flags raised, a library loaded that turns
    // on flushing) is the caller's state from then on.
    template <class Work>
    decltype(auto) in_caller_state(Work &&work) {
        set_fp_state(caller_);
        struct back_to_default {
            fp_state &caller;
            ~back_to_default() {
                caller = current_fp_state();
                set_fp_state(ieee_default_fp_state());
            }
        } restore{caller_};
        return work();
    }

private:
    fp_state caller_;
};

} // namespace quorvex
