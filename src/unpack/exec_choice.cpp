#include "unpack/exec_choice.h"

#include "ground/app_error.h"
#include "disk/beneath.h"
#include "placement/manifest.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <vector>

namespace zv {

namespace fs = std::filesystem;

namespace {

constexpr int kGenerations = 5;

struct Found {
    std::string rel;  // raw relative path
    std::string name;
    bool is_dir = false;  // a real folder (a link to one is never entered)
};

// Status of `rel` beneath the folder, links followed only while they stay inside.
std::optional<struct stat> stat_inside(int root, std::string_view rel) {
    std::error_code error;
    beneath::Fd fd = beneath::open_at(root, rel, O_PATH, 0, error, beneath::Links::inside);
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::nullopt;
    return st;
}

std::vector<Found> list_generation(int root, const std::vector<std::string>& folders, std::error_code& error) {
    std::vector<Found> out;
    for (const std::string& folder : folders) {
        const bool listed = beneath::for_each_entry(root, folder, [&](std::string_view name, bool is_dir) {
            out.push_back(Found{folder.empty() ? std::string(name) : folder + "/" + std::string(name), std::string(name), is_dir});
        });
        // A short listing could choose another executable than the full one would.
        if (!listed && !error) error = errno_code(errno ? errno : EIO);
    }
    std::sort(out.begin(), out.end(), [](const Found& a, const Found& b) { return path_order_less(a.rel, b.rel); });
    return out;
}

std::optional<std::string> generation_search(int root, const std::function<bool(const Found&)>& passes, std::error_code& error) {
    std::vector<std::string> generation{std::string()};
    for (int round = 0; round < kGenerations && !generation.empty(); ++round) {
        std::vector<std::string> next;
        const std::vector<Found> found = list_generation(root, generation, error);
        if (error) return std::nullopt;
        for (const Found& entry : found) {
            // The result names the file exactly as it is on disk, or it is no candidate.
            if (!listable_path(entry.rel)) continue;
            if (passes(entry)) return entry.rel;
            if (entry.is_dir && fs::path(entry.name).extension() != ".app") next.push_back(entry.rel);
        }
        generation = std::move(next);
    }
    return std::nullopt;
}

bool ends_with_lower(std::string_view name, std::string_view suffix) {
    if (name.size() < suffix.size()) return false;
    const std::string_view tail = name.substr(name.size() - suffix.size());
    return std::equal(tail.begin(), tail.end(), suffix.begin(), [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
    });
}

// Adds 0755 to `rel` when it is (through links that stay inside) a regular file; the
// failure of a look at the file that is there, or of its mode change.
std::error_code add_exec_bits(int root, std::string_view rel) {
    auto st = stat_inside(root, rel);
    if (!st || !S_ISREG(st->st_mode)) return {};
    std::error_code error;
    beneath::Fd fd = beneath::open_at(root, rel, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, error, beneath::Links::inside);
    if (!fd) return error;
    struct stat now {};
    if (::fstat(fd.get(), &now) != 0) return errno_code();
    if (!S_ISREG(now.st_mode)) return {};
    return set_unpacked_mode(fd.get(), (now.st_mode & 07777) | 0755);
}

}  // namespace

std::string choose_exec(const fs::path& staging, std::string_view kind, std::string_view single_file_name,
                        std::string_view build_exec, std::error_code* listing_error) {
    std::error_code error;
    beneath::Fd root = beneath::open_dir(staging, error);
    return choose_exec(root ? root.get() : -1, kind, single_file_name, build_exec, listing_error);
}

std::string choose_exec(int staging, std::string_view kind, std::string_view single_file_name, std::string_view build_exec,
                        std::error_code* listing_error, const ArchiveModes* archive_modes) {
    std::error_code listing;
    beneath::Fd root(staging >= 0 ? ::fcntl(staging, F_DUPFD_CLOEXEC, 0) : -1);
    struct Report {
        std::error_code& listing;
        std::error_code* out;
        ~Report() {
            if (out) *out = listing;
        }
    } report{listing, listing_error};
    if (build_exec.empty()) {
        if (kind != "zip" && kind != "tgz" && kind != "tar.gz") return std::string(single_file_name);
        if (!root) return {};
        auto found = generation_search(root.get(), [&](const Found& entry) {
            for (std::string_view suffix : {".x86_64", ".appimage", ".sh", ".arm64"}) {
                if (ends_with_lower(entry.name, suffix)) return true;
            }
            auto st = stat_inside(root.get(), entry.rel);
            if (!st || !S_ISREG(st->st_mode)) return false;
            if (!archive_modes) return (st->st_mode & 0111) != 0;
            // A file the archive gave no mode was made without execute bits.
            const auto given = archive_modes->find(entry.rel);
            return given != archive_modes->end() && (given->second & 0111) != 0;
        }, listing);
        return found ? *found : std::string();
    }
    std::string f(build_exec);
    std::replace(f.begin(), f.end(), '\\', '/');
    auto r = normalize_entry_path(f);
    if (!r || !root) return f;
    if (stat_inside(root.get(), *r)) {
        std::string_view rest = f;
        while (rest.starts_with("./")) rest.remove_prefix(2);
        return std::string(rest);
    }
    const std::size_t slash = r->rfind('/');
    const std::string last = slash == std::string::npos ? *r : r->substr(slash + 1);
    auto found = generation_search(root.get(), [&](const Found& entry) { return entry.name == last; }, listing);
    return found ? *found : f;
}

std::error_code set_unpacked_mode(int fd, mode_t mode) {
    if (::fchmod(fd, mode) == 0 || errno == EPERM) return {};
    return errno_code();
}

std::error_code mark_executable(const fs::path& staging, std::string_view exec, std::string* failed_rel) {
    if (exec.empty()) return {};
    std::error_code error;
    beneath::Fd root = beneath::open_dir(staging, error);
    if (!root) return error;
    return mark_executable(root.get(), exec, failed_rel);
}

std::error_code mark_executable(int staging, std::string_view exec, std::string* failed_rel) {
    if (exec.empty()) return {};
    std::error_code error;
    beneath::Fd root(::fcntl(staging, F_DUPFD_CLOEXEC, 0));
    if (!root) return errno_code();
    std::string clean;
    if (!beneath::split_relative(exec, clean) || clean.empty()) return {};  // outside the folder
    const auto mark = [&](const std::string& rel) {
        std::error_code failed = add_exec_bits(root.get(), rel);
        if (failed && failed_rel) *failed_rel = rel;
        return failed;
    };
    if (!exec.ends_with(".app")) return mark(clean);
    const std::string macos = clean + "/Contents/MacOS";
    beneath::Fd dir = beneath::open_at(root.get(), macos, O_RDONLY | O_DIRECTORY, 0, error, beneath::Links::inside);
    if (!dir) return {};
    DIR* listing = ::fdopendir(dir.get());
    if (!listing) return {};
    dir.release();
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(listing);
    for (const std::string& name : names) {
        if (auto failed = mark(macos + "/" + name)) return failed;
    }
    return {};
}

}  // namespace zv
