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

// a + b, or the largest count 64 bits hold when the sum would not fit: the
// kernel's files are read as they are, absurd values included.
std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
    return a + std::min(b, no_memory_limit - a);
}

// A byte count alone on its line (a cgroup charge file), or nothing.
std::optional<std::uint64_t> parse_count(std::string_view text) {
    const std::string_view value = trimmed(text);
    std::uint64_t count = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), count);
    if (value.empty() || error != std::errc() || end != value.data() + value.size()) {
        return std::nullopt;
    }
    return count;
}

// The number that follows `key` at the start of a line of `text`: the
// "name value" lines of memory.stat, the "Name:   value kB" lines of
// /proc/meminfo and /proc/self/status. Nothing when no line has it.
std::optional<std::uint64_t> field_value(std::string_view text, std::string_view key) {
    for (std::string_view line : split(text, '\n')) {
        if (!line.starts_with(key)) {
            continue;
        }
        const std::string_view rest = line.substr(key.size());
        if (rest.empty() || (rest.front() != ' ' && rest.front() != '\t')) {
            continue; // a longer key that begins with this one
        }
        const std::string_view value = trimmed(rest);
        std::uint64_t number = 0;
        const auto [end, error] =
            std::from_chars(value.data(), value.data() + value.size(), number);
        if (error != std::errc() || end == value.data()) {
            return std::nullopt;
        }
        return number;
    }
    return std::nullopt;
}

// A count of KiB (/proc's "kB") in bytes, or nothing when there is none or
// it would not fit in 64 bits.
std::optional<std::uint64_t> kib_field(std::string_view text, std::string_view key) {
    const auto kib = field_value(text, key);
    if (!kib || *kib > no_memory_limit / 1024) {
        return std::nullopt;
    }
    return *kib * 1024;
}

// A hierarchy's version and the names of its files: the limit, the charge,
// and the keys of its file cache on the active and inactive lists in
// memory.stat (v1's total_ keys count the cgroups below too, as its charge
// does).
struct cgroup_files {
    int version;
    const char *limit;
    const char *charge;
    const char *active_file;
    const char *inactive_file;
};
constexpr cgroup_files v2_files{2, "memory.max", "memory.current", "active_file", "inactive_file"};
constexpr cgroup_files v1_files{1, "memory.limit_in_bytes", "memory.usage_in_bytes",
                                "total_active_file", "total_inactive_file"};

// The largest limit the kernel's page counter holds, in bytes: the largest
// signed long in whole pages. Cgroup v1 writes it as the limit of a cgroup
// that has none (9223372036854771712 with 4 KiB pages).
std::uint64_t page_counter_max() {
    const long page = sysconf(_SC_PAGESIZE);
    const auto page_bytes = static_cast<std::uint64_t>(page > 0 ? page : 4096);
    return static_cast<std::uint64_t>(INT64_MAX) / page_bytes * page_bytes;
}

// The limit at one cgroup level, with what is in use there; source `none`
// when the level sets no limit that can be reached (its charge is then not
// read): none at all, one at or above the page counter's largest, or one
// above the machine's physical memory, which no charge can exceed.
memory_limit limit_at_level(const std::string &directory, const cgroup_files &files,
                            std::uint64_t physical_bytes) {
    memory_limit level;
    const std::uint64_t bytes = parse_memory_limit(file_text(directory + "/" + files.limit));
    if (bytes >= page_counter_max() || bytes > physical_bytes) {
        return level;
    }
    level.bytes = bytes;
    level.source = memory_limit_source::cgroup;
    const std::uint64_t charge = parse_count(file_text(directory + "/" + files.charge)).value_or(0);
    const std::string stat = file_text(directory + "/memory.stat");
    const std::uint64_t file_cache =
        saturating_sum(field_value(stat, files.active_file).value_or(0),
                       field_value(stat, files.inactive_file).value_or(0));
    level.in_use = charge - std::min(charge, file_cache);
    return level;
}

// Of the levels from `directory` up to `top`, inclusive, the one with the
// least left under its limit, the lowest on a tie; source `none` when no
// level sets a limit. `top` is the mount's root, whose cgroup path is
// `top_path` ("" for the hierarchy's root).
memory_limit tightest_level_up_to(std::string directory, const std::string &top,
                                  const std::string &top_path, const cgroup_files &files,
                                  std::uint64_t physical_bytes) {
    memory_limit tightest;
    for (;;) {
        memory_limit level = limit_at_level(directory, files, physical_bytes);
        if (level.source != memory_limit_source::none && level.left() < tightest.left()) {
            level.cgroup_path = top_path + directory.substr(top.size());
            if (level.cgroup_path.empty()) {
                level.cgroup_path = "/";
            }
            level.cgroup_version = files.version;
            tightest = std::move(level);
        }
        if (directory.size() <= top.size()) {
            return tightest;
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

// What is left is unknown: 0 bytes, so that nothing the guard checks passes.
memory_limit unreadable_limit() {
    memory_limit unknown;
    unknown.bytes = 0;
    unknown.source = memory_limit_source::unreadable;
    return unknown;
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

std::uint64_t physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) {
        return no_memory_limit;
    }
    const auto count = static_cast<std::uint64_t>(pages);
    const auto size = static_cast<std::uint64_t>(page_size);
    return count > no_memory_limit / size ? no_memory_limit : count * size;
}

memory_limit cgroup_memory_limit(const std::string &root, std::uint64_t physical_bytes) try {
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
        const cgroup_files *files = nullptr;
        if (right[0] == "cgroup2" && in_v2) {
            path = &v2_path, files = &v2_files;
        } else if (right[0] == "cgroup" && in_v1_memory && has_option(right[2], "memory")) {
            path = &v1_memory_path, files = &v1_files;
        } else {
            continue;
        }
        // A mount shows the hierarchy from its root down (a container sees
        // its own cgroup as the top): the process's cgroup must lie below it.
        // A path that leaves the mount's root is not in the mount: the files
        // found by following it are other cgroups', so it gives no limit.
        const std::string mount_root = unescaped(left[3]);
        const auto relative = below_mount_root(*path, mount_root);
        if (!relative) {
            continue;
        }
        // The mount's root as a cgroup path, as /proc/self/cgroup writes one.
        std::string top_path;
        const auto top_components = path_components(mount_root); // valid: read just above
        for (const std::string &part : *top_components) {
            top_path += '/';
            top_path += part;
        }
        const std::string top = root + unescaped(left[4]);
        memory_limit found =
            tightest_level_up_to(top + *relative, top, top_path, *files, physical_bytes);
        // "max" everywhere is no limit; any count, 0 included, is one.
        if (found.source != memory_limit_source::none && found.left() < limit.left()) {
            limit = std::move(found);
        }
    }
    return limit;
} catch (const limit_unreadable &) {
    return unreadable_limit();
}

memory_limit machine_memory_limit(const std::string &root) try {
    memory_limit limit;
    limit.source = memory_limit_source::machine;
    const std::string meminfo = file_text(root + "/proc/meminfo");
    if (const auto physical = kib_field(meminfo, "MemTotal:")) {
        limit.physical_bytes = *physical;
        limit.swap_bytes = kib_field(meminfo, "SwapTotal:").value_or(0);
        limit.bytes = saturating_sum(limit.physical_bytes, limit.swap_bytes);
        // Available: free memory and the cache the kernel can reclaim, as
        // the kernel estimates it, and free swap.
        if (const auto available = kib_field(meminfo, "MemAvailable:")) {
            const std::uint64_t swap_free =
                std::min(kib_field(meminfo, "SwapFree:").value_or(0), limit.swap_bytes);
            const std::uint64_t free =
                saturating_sum(std::min(*available, limit.physical_bytes), swap_free);
            limit.in_use = limit.bytes - std::min(limit.bytes, free);
        }
        return limit;
    }
    limit.physical_bytes = physical_memory_bytes();
    if (limit.physical_bytes == no_memory_limit) {
        return memory_limit{};
    }
#if defined(__linux__)
    struct sysinfo info{};
    if (sysinfo(&info) == 0) {
        limit.swap_bytes = static_cast<std::uint64_t>(info.totalswap) * info.mem_unit;
    }
#endif
    limit.bytes = saturating_sum(limit.physical_bytes, limit.swap_bytes);
    return limit;
} catch (const limit_unreadable &) {
    return unreadable_limit();
}

mapped_memory process_mapped_memory(const std::string &root) try {
    const std::string status = file_text(root + "/proc/self/status");
    mapped_memory mapped;
    mapped.address_space = kib_field(status, "VmSize:").value_or(0);
    mapped.data = kib_field(status, "VmData:").value_or(0);
    return mapped;
} catch (const limit_unreadable &) {
    mapped_memory unknown;
    unknown.readable = false;
    return unknown;
}

memory_limit process_memory_limit() {
    memory_limit tightest;
    bool unknown = false;
    const auto consider = [&tightest, &unknown](const memory_limit &limit) {
        if (limit.source == memory_limit_source::unreadable) {
            unknown = true;
        } else if (limit.source != memory_limit_source::none && limit.left() < tightest.left()) {
            tightest = limit;
        }
    };
    consider(machine_memory_limit(""));
#if defined(__linux__)
    consider(cgroup_memory_limit("", physical_memory_bytes()));
#endif
    // The mappings are read only when an rlimit is set.
    std::optional<mapped_memory> mapped;
    for (const auto &[resource, source] :
         {std::pair{RLIMIT_AS, memory_limit_source::rlimit_as},
          std::pair{RLIMIT_DATA, memory_limit_source::rlimit_data}}) {
        struct rlimit bound{};
        if (getrlimit(resource, &bound) != 0 || bound.rlim_cur == RLIM_INFINITY) {
            continue;
        }
        if (!mapped) {
            mapped = process_mapped_memory("");
        }
        if (!mapped->readable) {
            unknown = true;
            continue;
        }
        memory_limit limit;
        limit.bytes = static_cast<std::uint64_t>(bound.rlim_cur);
        limit.in_use =
            source == memory_limit_source::rlimit_as ? mapped->address_space : mapped->data;
        limit.source = source;
        consider(limit);
    }
    return unknown ? unreadable_limit() : tightest;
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

// A byte count as people read it with the exact count beside it, or the
// count alone below a KiB: "1.50 GiB (1610612736 bytes)", "512 bytes".
std::string byte_count_text(std::uint64_t bytes) {
    const std::string readable = readable_bytes(static_cast<double>(bytes));
    return bytes < 1024 ? readable : readable + " (" + std::to_string(bytes) + " bytes)";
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
               "memory.limit_in_bytes under cgroup v1, from its own cgroup up), that of " +
               limit.cgroup_path + " under cgroup v" + std::to_string(limit.cgroup_version);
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

// Where what is in use under the limit is counted; nothing for the limits
// that have no use to count.
const char *in_use_text(memory_limit_source source) {
    switch (source) {
    case memory_limit_source::machine:
        return " on the machine (all but MemAvailable and SwapFree)";
    case memory_limit_source::cgroup:
        return " in that cgroup (its memory.current, or memory.usage_in_bytes under v1, less "
               "its file cache, active and inactive)";
    case memory_limit_source::rlimit_as:
        return " by its mappings (VmSize)";
    case memory_limit_source::rlimit_data:
        return " by its data mappings (VmData)";
    case memory_limit_source::address_space:
    case memory_limit_source::unreadable:
    case memory_limit_source::none:
        break;
    }
    return nullptr;
}

} // namespace

std::string memory_refusal_message(std::uint64_t n_points, const memory_limit &limit) {
    const double needed =
        static_cast<double>(n_points) * static_cast<double>(solve_peak_bytes_per_node);
    const std::string need = "solve_volterra: " + std::to_string(n_points) + " points need " +
                             readable_bytes(needed) + " of working storage (" +
                             std::to_string(solve_peak_bytes_per_node) + " bytes a point)";
    const std::string refused = "; refused before the kernel was called";
    if (limit.source == memory_limit_source::unreadable) {
        return need +
               ", and how much memory is left for it is unknown: a file that tells (the "
               "cgroups' limits and use, /proc/meminfo, /proc/self/status) could not be read "
               "(no file descriptor, or no kernel memory, was free to read it), so a solve this "
               "large is refused until it can be" +
               refused;
    }
    const char *const in_use = in_use_text(limit.source);
    if (in_use == nullptr) {
        return need + ", above the " + byte_count_text(limit.bytes) +
               " this process may hold, a limit set by " + limit_source_text(limit) + refused;
    }
    return need + ", above the " + byte_count_text(limit.left()) + " left of the " +
           byte_count_text(limit.bytes) + " this process may hold, a limit set by " +
           limit_source_text(limit) + ", with " + byte_count_text(limit.in_use) + " in use" +
           in_use + refused;
}

} // namespace quorvex
