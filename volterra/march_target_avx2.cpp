#include "volterra/march_blocked.hpp"
#include "volterra/march_targets.hpp"

namespace quorvex::detail {
namespace {

using kernel = blocked_march<4>;

std::size_t workspace_bytes(std::size_t n) {
    return kernel::line_count(n) * sizeof(kernel::vec);
}

} // namespace

const march_entry march_avx2 = {&workspace_bytes, &kernel::run};

} // namespace quorvex::detail
