// The march's one way back to its caller while it runs. Kept apart from
// march.hpp so that the per-instruction-set translation units see no library
// headers.
#pragma once

#include <cstddef>

namespace quorvex {

// Asked by a long march, between groups of rows and never inside the inner
// loops, whether to go on: about every `march_poll_terms` multiply+add terms,
// and every few tens of thousands of values while it lays out the kernel's
// weights. When keep_going returns false the march stops there, x half
// written; it is not asked once every node is written.
struct march_poll {
    bool (*keep_going)(void *context);
    void *context;
};

inline constexpr std::ptrdiff_t march_poll_terms = std::ptrdiff_t{1} << 21;

} // namespace quorvex
