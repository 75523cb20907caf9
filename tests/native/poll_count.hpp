// A poll for the probe's marches that counts its calls and says stop at call
// `stop_at` (never when it is 0).
#pragma once

namespace quorvex::probe {

struct poll_count {
    long polls;
    long stop_at;
};

inline bool count_polls(void *context) {
    auto &count = *static_cast<poll_count *>(context);
    return ++count.polls != count.stop_at;
}

} // namespace quorvex::probe
