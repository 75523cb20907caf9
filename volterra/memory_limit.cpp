#include "volterra/memory_limit.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/sysinfo.h>
#endif

namespace quorvex {
namespace {

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// A file of the guard could not be read for a reason that passes: the process
// has no file descriptor left, or the kernel no memory.
struct limit_unreadable {};

bool passes(int error) {
    return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS ||
           error == EAGAIN;
}

// The whole file, or nothing when it is missing or cannot be read for good;
// throws limit_unreadable when it cannot be read for a reason that passes.
std::string file_text(const std::string &path) {
    int descriptor;
    do {
        descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        if (passes(errno)) {
            throw limit_unreadable{};
        }
        return {};
    }
    // Closed on every way out, a failed append included.
    const struct closer {
        int descriptor;
        ~closer() { ::close(descriptor); }
    } open_file{descriptor};
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(open_file.descriptor, buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        const int error = got < 0 ? errno : 0;
        if (error != 0 && passes(error)) {
            throw limit_unreadable{};
        }
        return error != 0 ? std::string() : text;
    }
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string_view::npos) {
            return parts;
        }
        start = end + 1;
    }
}

// Mount points are written with spaces, tabs and backslashes as \ooo.
std::string unescaped(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            int code = 0;
            const auto [end, error] =
                std::from_chars(field.data() + i + 1, field.data() + i + 4, code, 8);
            if (error == std::errc() && end == field.data() + i + 4) {
                out.push_back(static_cast<char>(code));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

bool has_option(std::string_view options, std::string_view wanted) {
    for (std::string_view option : split(options, ',')) {
        if (option == wanted) {
            return true;
        }
    }
    return false;
}

// The smallest limit in `file_name` from `directory` up to `top`, inclusive.
std::uint64_t smallest_limit_up_to(std::string directory, const std::string &top,
                                   const std::string &file_name) {
    std::uint64_t limit = no_memory_limit;
    for (;;) {
        limit = std::min(limit, parse_memory_limit(file_text(directory + "/" + file_name)));
        if (directory.size() <= top.size()) {
            return limit;
        }
        directory.erase(directory.rfind('/'));
    }
}

// The components of an absolute cgroup path, "." dropped and ".." taking back
// the component before it; a ".." left at the front stays there, marking a
// path above the cgroup namespace's root (a process outside its namespace's
// root sees "/../sibling"). Nothing for a path that is not absolute.
std::optional<std::vector<std::string>> path_components(std::string_view path) {
    if (path.empty() || path.front() != '/') {
        return std::nullopt;
    }
    std::vector<std::string> components;
    for (std::string_view part : split(path.substr(1), '/')) {
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == ".." && !components.empty() && components.back() != "..") {
            components.pop_back();
            continue;
        }
        components.emplace_back(part);
    }
    return components;
}

// Where `cgroup` lies below the root of a mount showing `mount_root`, as
// "/a/b" ("" for the root itself), or nothing when it is not below it: in
// another branch, or above the mount's root.
std::optional<std::string> below_mount_root(std::string_view cgroup, std::string_view mount_root) {
    const auto path = path_components(cgroup);
    const auto root = path_components(mount_root);
    if (!path || !root || path->size() < root->size() ||
        !std::equal(root->begin(), root->end(), path->begin())) {
        return std::nullopt;
    }
    std::string relative;
    for (auto part = path->begin() + static_cast<std::ptrdiff_t>(root->size()); part != path->end();
         ++part) {
        if (*part == "..") {
            return std::nullopt;
        }
        relative += '/';
        relative += *part;
    }
    return relative;
}

} // namespace

std::uint64_t parse_memory_limit(std::string_view text) {
    const std::string_view value = trimmed(text);
    std::uint64_t bytes = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), bytes);
    if (value.empty() || error != std::errc() || end != value.data() + value.size()) {
        return no_memory_limit; // "max", or nothing readable
    }
    return bytes;
}

memory_limit cgroup_memory_limit(const std::string &root) try {
    // Each line of /proc/self/cgroup: hierarchy id, controllers, path. The
    // unified (v2) hierarchy is id 0 with no controllers listed.
    std::string v2_path, v1_memory_path;
    bool in_v2 = false, in_v1_memory = false;
    const std::string cgroups = file_text(root + "/proc/self/cgroup");
    for (std::string_view line : split(cgroups, '\n')) {
        const auto fields = split(line, ':');
        if (fields.size() < 3) {
            continue;
        }
        // The path may itself hold colons: it is everything after the second.
        const std::string_view path = line.substr(fields[0].size() + fields[1].size() + 2);
        if (fields[0] == "0" && fields[1].empty()) {
            v2_path = path, in_v2 = true;
        } else if (has_option(fields[1], "memory")) {
            v1_memory_path = path, in_v1_memory = true;
        }
    }

    // Each line of mountinfo: id, parent, device, the mount's root within its
    // file system, the mount point, options..., "-", type, source, options.
    memory_limit limit;
    const std::string mounts = file_text(root + "/proc/self/mountinfo");
    for (std::string_view line : split(mounts, '\n')) {
        const std::size_t dash = line.find(" - ");
        if (dash == std::string_view::npos) {
            continue;
        }
        const auto left = split(line.substr(0, dash), ' ');
        const auto right = split(line.substr(dash + 3), ' ');
        if (left.size() < 5 || right.size() < 3) {
            continue;
        }
        const std::string *path = nullptr;
        const char *file_name = nullptr;
        if (right[0] == "cgroup2" && in_v2) {
            path = &v2_path, file_name = "memory.max";
        } else if (right[0] == "cgroup" && in_v1_memory && has_option(right[2], "memory")) {
            path = &v1_memory_path, file_name = "memory.limit_in_bytes";
        } else {
            continue;
        }
        // A mount shows the hierarchy from its root down (a container sees
        // its own cgroup as the top): the process's cgroup must lie below it.
        // A path that leaves the mount's root is not in the mount: the files
        // found by following it are other cgroups', so it gives no limit.
        const auto relative = below_mount_root(*path, unescaped(left[3]));
        if (!relative) {
            continue;
        }
        const std::string top = root + unescaped(left[4]);
        const std::uint64_t found = smallest_limit_up_to(top + *relative, top, file_name);
        // "max" everywhere is no limit; any count, 0 included, is one.
        if (found != no_memory_limit && found < limit.bytes) {
            limit.bytes = found;
            limit.source = memory_limit_source::cgroup;
        }
    }
    return limit;
} catch (const limit_unreadable &) {
    memory_limit unknown;
    unknown.bytes = 0;
    unknown.source = memory_limit_source::unreadable;
    return unknown;
}

memory_limit process_memory_limit() {
    memory_limit limit;
    const auto lower = [&limit](std::uint64_t bytes, memory_limit_source source) {
        if (bytes < limit.bytes) {
            limit.bytes = bytes, limit.source = source;
        }
    };
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page_size > 0) {
        limit.physical_bytes =
            static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
#if defined(__linux__)
        struct sysinfo info{};
        if (sysinfo(&info) == 0) {
            limit.swap_bytes = static_cast<std::uint64_t>(info.totalswap) * info.mem_unit;
        }
#endif
        lower(limit.physical_bytes + limit.swap_bytes, memory_limit_source::machine);
    }
#if defined(__linux__)
    const memory_limit cgroup = cgroup_memory_limit("");
    lower(cgroup.bytes, cgroup.source);
#endif
    for (const auto &[resource, source] :
         {std::pair{RLIMIT_AS, memory_limit_source::rlimit_as},
          std::pair{RLIMIT_DATA, memory_limit_source::rlimit_data}}) {
        struct rlimit bound{};
        if (getrlimit(resource, &bound) == 0 && bound.rlim_cur != RLIM_INFINITY) {
            lower(static_cast<std::uint64_t>(bound.rlim_cur), source);
        }
    }
    return limit;
}

namespace {

// A byte count as people read it: "512 bytes", "1.50 GiB", ... (binary
// units; the exact count is given beside it where it matters).
std::string readable_bytes(double bytes) {
    static constexpr const char *units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024.0) {
        return std::to_string(static_cast<unsigned>(bytes)) + " bytes";
    }
    std::size_t unit = 0;
    bytes /= 1024.0;
    while (bytes >= 1024.0 && unit + 1 < std::size(units)) {
        bytes /= 1024.0;
        ++unit;
    }
    char text[64];
    const auto end =
        std::to_chars(std::begin(text), std::end(text), bytes, std::chars_format::fixed, 2).ptr;
    return std::string(text, end) + " " + units[unit];
}

std::string limit_source_text(const memory_limit &limit) {
    switch (limit.source) {
    case memory_limit_source::machine:
        if (limit.swap_bytes == 0) {
            return "the machine's physical memory (no swap)";
        }
        return "the machine's physical memory plus swap (" +
               readable_bytes(static_cast<double>(limit.physical_bytes)) + " + " +
               readable_bytes(static_cast<double>(limit.swap_bytes)) + ")";
    case memory_limit_source::cgroup:
        return "the memory limit of a cgroup this process is in (memory.max, or "
               "memory.limit_in_bytes under cgroup v1, from its own cgroup up)";
    case memory_limit_source::rlimit_as:
        return "its address-space rlimit, RLIMIT_AS";
    case memory_limit_source::rlimit_data:
        return "its data rlimit, RLIMIT_DATA";
    case memory_limit_source::address_space:
        return "the address space: no array of doubles can be longer than " +
               std::to_string(limit.bytes / sizeof(double));
    case memory_limit_source::unreadable: // has a message of its own
    case memory_limit_source::none:
        break;
    }
    return "the largest byte count 64 bits hold (no other limit was found)";
}

} // namespace

std::string memory_refusal_message(std::uint64_t n_points, const memory_limit &limit) {
    const double needed =
        static_cast<double>(n_points) * static_cast<double>(solve_peak_bytes_per_node);
    const std::string need = "solve_volterra: " + std::to_string(n_points) + " points need " +
                             readable_bytes(needed) + " of working storage (" +
                             std::to_string(solve_peak_bytes_per_node) + " bytes a point)";
    if (limit.source == memory_limit_source::unreadable) {
        return need +
               ", and the memory this process may hold is unknown: its cgroup's limit could not "
               "be read (no file descriptor, or no kernel memory, was free to read it), so a solve "
               "this large is refused until it can be; refused before the kernel was called";
    }
    return need + ", above the " + readable_bytes(static_cast<double>(limit.bytes)) + " (" +
           std::to_string(limit.bytes) + " bytes) this process may hold, a limit set by " +
           limit_source_text(limit) + "; refused before the kernel was called";
}

} // namespace quorvex
