#include "volterra/memory_limit.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <iterator>
#include <optional>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/sysinfo.h>
#endif

#include "volterra/march.hpp"

namespace quorvex {
namespace {

// a + b, or the largest count 64 bits hold when the sum would not fit: the
// kernel's files are read as they are, absurd values included.
std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
    return a + std::min(b, no_memory_limit - a);
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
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

// The whole text a byte count, blanks around it aside; nothing otherwise.
std::optional<std::uint64_t> byte_count(std::string_view text) {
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

// Whether an error passes: the process has no file descriptor left, or the
// kernel no memory. Any other is the file's own.
bool passes(int error) {
    return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS ||
           error == EAGAIN;
}

// The whole file, or nothing when it is missing or cannot be read for good;
// memory_unreadable when it cannot be read for a reason that passes.
std::string file_text(const std::string &path) {
    int descriptor;
    do {
        descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        if (passes(errno)) {
            throw memory_unreadable{};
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
        } else if (got == 0) {
            return text;
        } else if (errno != EINTR) {
            if (passes(errno)) {
                throw memory_unreadable{};
            }
            return {};
        }
    }
}

// The names of the directories in `directory`; none when it cannot be read
// for good.
std::vector<std::string> subdirectories(const std::string &directory) {
    DIR *const listing = ::opendir(directory.c_str());
    if (listing == nullptr) {
        if (passes(errno)) {
            throw memory_unreadable{};
        }
        return {};
    }
    const std::unique_ptr<DIR, int (*)(DIR *)> closed_on_exit(listing, ::closedir);
    std::vector<std::string> names;
    while (const dirent *entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if ((entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN) && name != "." &&
            name != "..") {
            names.emplace_back(name);
        }
    }
    return names;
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
    const auto listed = split(options, ',');
    return std::find(listed.begin(), listed.end(), wanted) != listed.end();
}

// `candidate` in place of `tightest` when it is a limit with less left under
// it: the one selection of every limit the guard reads.
void keep_tighter(memory_limit &tightest, memory_limit &&candidate) {
    if (candidate.source != memory_limit_source::none && candidate.left() < tightest.left()) {
        tightest = std::move(candidate);
    }
}

// A hierarchy's version and the names of its files: the limit, the charge,
// and the keys in memory.stat of what the kernel reclaims before it fails a
// charge (v1's total_ keys count the cgroups below too, as its charge does;
// v1 has no count of reclaimable slab).
struct cgroup_files {
    int version;
    const char *limit;
    const char *charge;
    std::vector<const char *> reclaimable;
};
const cgroup_files v2_files{
    2, "memory.max", "memory.current", {"active_file", "inactive_file", "slab_reclaimable"}};
const cgroup_files v1_files{1,
                            "memory.limit_in_bytes",
                            "memory.usage_in_bytes",
                            {"total_active_file", "total_inactive_file"}};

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
    const std::uint64_t charge = byte_count(file_text(directory + "/" + files.charge)).value_or(0);
    const std::string stat = file_text(directory + "/memory.stat");
    std::uint64_t reclaimable = 0;
    for (const char *key : files.reclaimable) {
        reclaimable = saturating_sum(reclaimable, field_value(stat, key).value_or(0));
    }
    level.in_use = charge - std::min(charge, reclaimable);
    return level;
}

// The components of an absolute cgroup path, "." dropped and ".." taking back
// the component before it; a ".." left at the front stays there, marking a
// path above the cgroup namespace's root (a process outside its namespace's
// root sees "/../sibling"). Nothing for a path that is not absolute.
using cgroup_path = std::vector<std::string>;
std::optional<cgroup_path> path_components(std::string_view path) {
    if (path.empty() || path.front() != '/') {
        return std::nullopt;
    }
    cgroup_path components;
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

// "/a/b" for {a, b}; "" for no component.
std::string joined(const cgroup_path &path) {
    std::string text;
    for (const std::string &part : path) {
        text += '/';
        text += part;
    }
    return text;
}

std::size_t leading_dots(const cgroup_path &path) {
    return static_cast<std::size_t>(
        std::find_if(path.begin(), path.end(), [](const std::string &p) { return p != ".."; }) -
        path.begin());
}

// The directory `depth` levels below `top` whose cgroup at `rest` below it
// lists this process in its cgroup.procs, followed by `rest`.
std::optional<std::string> find_holder(const std::string &top, std::size_t depth,
                                       const std::string &rest) {
    if (depth == 0) {
        const std::string procs = file_text(top + rest + "/cgroup.procs");
        const auto listed = split(procs, '\n');
        if (std::find(listed.begin(), listed.end(), std::to_string(::getpid())) == listed.end()) {
            return std::nullopt;
        }
        return top + rest;
    }
    for (const std::string &name : subdirectories(top)) {
        if (auto found = find_holder(top + "/" + name, depth - 1, rest)) {
            return found;
        }
    }
    return std::nullopt;
}

// Where the cgroup at `path` is in a mount of its hierarchy at `mount_point`
// whose root is `mount_root` (both paths as this process sees them): its
// directory and how many levels it lies below the mount point, or nothing
// when it is not in the mount. The kernel writes both paths from the closest
// cgroup they share, so a root of ".." alone is that many levels above the
// namespace's root, whose names it does not give: there the cgroup is in the
// one directory at that depth that holds this process. A root with names
// after its ".." is in another branch, which holds only paths that go up as
// far.
std::optional<std::pair<std::string, std::size_t>>
directory_in_mount(const cgroup_path &path, const cgroup_path &mount_root,
                   const std::string &mount_point) {
    const std::size_t up = leading_dots(mount_root), path_up = leading_dots(path);
    std::size_t unnamed = 0; // levels below the mount point before the known names
    auto known = path.begin();
    if (up == mount_root.size() && path_up < up) {
        unnamed = up - path_up;
        known += static_cast<std::ptrdiff_t>(path_up);
    } else if (path.size() >= mount_root.size() &&
               std::equal(mount_root.begin(), mount_root.end(), path.begin())) {
        known += static_cast<std::ptrdiff_t>(mount_root.size());
    } else {
        return std::nullopt;
    }
    const cgroup_path below(known, path.end());
    if (std::find(below.begin(), below.end(), "..") != below.end()) {
        return std::nullopt; // above the mount's root
    }
    const auto directory = unnamed == 0 ? std::optional(mount_point + joined(below))
                                        : find_holder(mount_point, unnamed, joined(below));
    if (!directory) {
        return std::nullopt;
    }
    return std::pair(*directory, unnamed + below.size());
}

// Of the levels from the cgroup at `directory` (at `path` as this process
// sees it) up `levels` levels, the one with the least left under its limit,
// the lowest on a tie; source `none` when no level sets a limit.
memory_limit tightest_level(std::string directory, cgroup_path path, std::size_t levels,
                            const cgroup_files &files, std::uint64_t physical_bytes) {
    memory_limit tightest;
    for (;;) {
        memory_limit level = limit_at_level(directory, files, physical_bytes);
        level.cgroup_path = path.empty() ? "/" : joined(path);
        level.cgroup_version = files.version;
        keep_tighter(tightest, std::move(level));
        if (levels-- == 0) {
            return tightest;
        }
        directory.erase(directory.rfind('/'));
        if (path.empty() || path.back() == "..") {
            path.emplace_back("..");
        } else {
            path.pop_back();
        }
    }
}

// Admitted solves' memory, reserved and not yet given back.
std::atomic<std::uint64_t> reserved_memory{0};

// The fixed part of a solve's budget: the march's fixed-size tables, and the
// rounding of the solve's six blocks of memory (the three arrays, the
// kernel's result, the copy, the tables) to whole pages.
constexpr std::uint64_t solve_fixed_bytes = march_table_fixed_bytes + 48 * 1024;

} // namespace

std::uint64_t solve_memory::bytes() const {
    if (bytes_per_node != 0 && nodes > (no_memory_limit - fixed_bytes) / bytes_per_node) {
        return no_memory_limit;
    }
    return nodes * bytes_per_node + fixed_bytes;
}

solve_memory solve_memory_for(std::uint64_t n) {
    constexpr std::uint64_t grids = 3 * sizeof(double), kernel_values = 2 * sizeof(double);
    const std::uint64_t tables = march_table_bytes_per_node();
    return {n, grids + std::max(kernel_values, tables), solve_fixed_bytes};
}

std::uint64_t parse_memory_limit(std::string_view text) {
    return byte_count(text).value_or(no_memory_limit); // "max", or nothing readable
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

memory_limit cgroup_memory_limit(const std::string &root, std::uint64_t physical_bytes) {
    // Each line of /proc/self/cgroup: hierarchy id, controllers, path. The
    // unified (v2) hierarchy is id 0 with no controllers listed.
    std::optional<cgroup_path> v2_path, v1_memory_path;
    const std::string cgroups = file_text(root + "/proc/self/cgroup");
    for (std::string_view line : split(cgroups, '\n')) {
        const auto fields = split(line, ':');
        if (fields.size() < 3) {
            continue;
        }
        // The path may itself hold colons: it is everything after the second.
        const std::string_view path = line.substr(fields[0].size() + fields[1].size() + 2);
        if (fields[0] == "0" && fields[1].empty()) {
            v2_path = path_components(path);
        } else if (has_option(fields[1], "memory")) {
            v1_memory_path = path_components(path);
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
        const cgroup_path *path = nullptr;
        const cgroup_files *files = nullptr;
        if (right[0] == "cgroup2" && v2_path) {
            path = &*v2_path, files = &v2_files;
        } else if (right[0] == "cgroup" && v1_memory_path && has_option(right[2], "memory")) {
            path = &*v1_memory_path, files = &v1_files;
        } else {
            continue;
        }
        // A mount shows the hierarchy from its root down (a container sees
        // its own cgroup as the top): the files found by following a path
        // that leaves it are other cgroups', so such a path gives no limit.
        const auto mount_root = path_components(unescaped(left[3]));
        if (!mount_root) {
            continue;
        }
        if (const auto found = directory_in_mount(*path, *mount_root, root + unescaped(left[4]))) {
            keep_tighter(
                limit, tightest_level(found->first, *path, found->second, *files, physical_bytes));
        }
    }
    return limit;
}

memory_limit machine_memory_limit(const std::string &root) {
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
}

mapped_memory process_mapped_memory(const std::string &root) {
    const std::string status = file_text(root + "/proc/self/status");
    return {kib_field(status, "VmSize:").value_or(0), kib_field(status, "VmData:").value_or(0)};
}

memory_limit process_memory_limit() try {
    memory_limit tightest;
    keep_tighter(tightest, machine_memory_limit(""));
#if defined(__linux__)
    keep_tighter(tightest, cgroup_memory_limit("", physical_memory_bytes()));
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
        memory_limit limit;
        limit.bytes = static_cast<std::uint64_t>(bound.rlim_cur);
        limit.in_use =
            source == memory_limit_source::rlimit_as ? mapped->address_space : mapped->data;
        limit.source = source;
        keep_tighter(tightest, std::move(limit));
    }
    return tightest;
} catch (const memory_unreadable &) {
    memory_limit unknown;
    unknown.bytes = 0;
    unknown.source = memory_limit_source::unreadable;
    return unknown;
}

memory_reservation::memory_reservation(std::uint64_t bytes, std::uint64_t left) {
    // Decided against what is reserved at the moment of reserving: a solve
    // admitted or ended since the limits were read is counted as it now is.
    // A need past 64 bits fits nowhere.
    others_ = reserved_memory.load();
    do {
        if (bytes == no_memory_limit || others_ > left || bytes > left - others_) {
            return;
        }
    } while (!reserved_memory.compare_exchange_weak(others_, others_ + bytes));
    bytes_ = bytes;
    admitted_ = true;
}

memory_reservation::~memory_reservation() {
    reserved_memory.fetch_sub(bytes_);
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

// With the exact count beside it, or the count alone below a KiB:
// "1.50 GiB (1610612736 bytes)", "512 bytes".
std::string byte_count_text(std::uint64_t bytes) {
    const std::string readable = readable_bytes(static_cast<double>(bytes));
    return bytes < 1024 ? readable : readable + " (" + std::to_string(bytes) + " bytes)";
}

} // namespace

std::string memory_refusal_message(const solve_memory &need, const memory_limit &limit,
                                   std::uint64_t reserved) {
    // Computed in doubles, so that a need past 64 bits is still told.
    const double needed =
        static_cast<double>(need.nodes) * static_cast<double>(need.bytes_per_node) +
        static_cast<double>(need.fixed_bytes);
    std::string text = "solve_volterra: " + std::to_string(need.nodes) + " points need " +
                       readable_bytes(needed) + " of working storage (" +
                       std::to_string(need.bytes_per_node) + " bytes a point plus " +
                       readable_bytes(static_cast<double>(need.fixed_bytes)) + ")";
    const std::string refused = "; refused before the kernel was called";
    // Where the limit comes from, and where what is in use under it is
    // counted (nothing for the limits that have no use to count).
    std::string source, in_use_where;
    switch (limit.source) {
    case memory_limit_source::unreadable:
        return text +
               ", and how much memory is left for it is unknown: a file that tells (the "
               "cgroups' limits and use, /proc/meminfo, /proc/self/status) could not be read "
               "(no file descriptor, or no kernel memory, was free to read it), so a solve this "
               "large is refused until it can be" +
               refused;
    case memory_limit_source::machine:
        source = limit.swap_bytes == 0
                     ? "the machine's physical memory (no swap)"
                     : "the machine's physical memory plus swap (" +
                           readable_bytes(static_cast<double>(limit.physical_bytes)) + " + " +
                           readable_bytes(static_cast<double>(limit.swap_bytes)) + ")";
        in_use_where = "on the machine (all but MemAvailable and SwapFree)";
        break;
    case memory_limit_source::cgroup:
        source = "the memory limit of a cgroup this process is in (memory.max, or "
                 "memory.limit_in_bytes under cgroup v1, from its own cgroup up), that of " +
                 limit.cgroup_path + " under cgroup v" + std::to_string(limit.cgroup_version);
        in_use_where = "in that cgroup (its memory.current, or memory.usage_in_bytes under v1, "
                       "less what the kernel reclaims: its file cache, active and inactive, and "
                       "under v2 its reclaimable slab)";
        break;
    case memory_limit_source::rlimit_as:
        source = "its address-space rlimit, RLIMIT_AS";
        in_use_where = "by its mappings (VmSize)";
        break;
    case memory_limit_source::rlimit_data:
        source = "its data rlimit, RLIMIT_DATA";
        in_use_where = "by its data mappings (VmData)";
        break;
    case memory_limit_source::address_space:
        source = "the address space: no array of doubles can be longer than " +
                 std::to_string(limit.bytes / sizeof(double));
        break;
    case memory_limit_source::none:
        source = "the largest byte count 64 bits hold (no other limit was found)";
        break;
    }
    if (in_use_where.empty()) {
        return text + ", above the " + byte_count_text(limit.bytes) +
               " this process may hold, a limit set by " + source + refused;
    }
    const std::uint64_t left = limit.left() - std::min(limit.left(), reserved);
    text += ", above the " + byte_count_text(left) + " left of the " +
            byte_count_text(limit.bytes) + " this process may hold, a limit set by " + source +
            ", with " + byte_count_text(limit.in_use) + " in use " + in_use_where;
    if (reserved != 0) {
        text += ", and " + byte_count_text(reserved) +
                " reserved by other solves under way in this process";
    }
    return text + refused;
}

} // namespace quorvex
