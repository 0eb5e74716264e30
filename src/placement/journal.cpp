#include "placement/journal.h"

#include "ground/json.h"
#include "ground/slug.h"
#include "ground/unicode_text.h"
#include "disk/beneath.h"
#include "disk/root_lock.h"
#include "state/files.h"
#include "state/records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

namespace zv {

namespace {

std::mutex g_hook_mutex;
std::shared_ptr<journal_testing::StepHook> g_hook;

bool is_child_of(std::string_view rel, std::string_view folder, std::string_view prefix) {
    if (!rel.starts_with(folder) || rel.size() <= folder.size() + 1 || rel[folder.size()] != '/') return false;
    const std::string_view name = rel.substr(folder.size() + 1);
    return name.starts_with(prefix) && name.find('/') == std::string_view::npos && name != "." && name != "..";
}

}  // namespace

json put_back_json(const PutBackReport& report) {
    json out = json::object();
    const auto text = [](const std::string& path) { return utf8_lossy(path); };
    if (!report.kept.empty()) out["kept"] = {{"count", report.kept.size()}, {"first", text(report.kept.front())}};
    if (!report.left.empty()) out["left"] = {{"count", report.left.size()}, {"first", text(report.left.front())}};
    return out;
}

std::string journal_rel(std::string_view slug) {
    return std::string(kStagingFolder) + "/" + std::string(slug) + std::string(kJournalSuffix);
}

std::string render_journal(const PlacementJournal& journal) {
    json out = json::object();
    out["slug"] = journal.slug;
    out["staging"] = journal.staging;
    out["trash"] = journal.trash;
    out["backup"] = journal.backup;
    out["mode"] = journal.mode == JournalMode::back ? "back" : journal.mode == JournalMode::swap ? "swap" : "forward";
    out["record"] = parse_json(serialize_install_record(journal.record)).value_or(json());
    return dump_json(out);
}

std::optional<PlacementJournal> parse_journal(std::string_view text) {
    auto value = parse_json(text);
    if (!value || !value->is_object()) return std::nullopt;
    const auto text_of = [&](const char* key) -> std::optional<std::string> {
        auto it = value->find(key);
        if (it == value->end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto slug = text_of("slug");
    auto staging = text_of("staging");
    auto trash = text_of("trash");
    auto record_it = value->find("record");
    // Journals of earlier versions have neither a backup nor a mode.
    const auto backup = value->contains("backup") ? text_of("backup") : std::optional<std::string>("");
    const auto mode = value->contains("mode") ? text_of("mode") : std::optional<std::string>("forward");
    if (!slug || !staging || !trash || !backup || !mode || record_it == value->end() || !record_it->is_object()) {
        return std::nullopt;
    }
    if (!is_valid_slug(*slug) || !is_child_of(*staging, kStagingFolder, *slug + "-")) return std::nullopt;
    if (!trash->empty() && !is_child_of(*trash, kTrashFolder, *slug + "-")) return std::nullopt;
    if (!backup->empty() && !is_child_of(*backup, kTrashFolder, *slug + "-")) return std::nullopt;
    if (!backup->empty() && *backup == *trash) return std::nullopt;
    JournalMode parsed_mode;
    if (*mode == "forward") parsed_mode = JournalMode::forward;
    else if (*mode == "back") parsed_mode = JournalMode::back;
    else if (*mode == "swap" && !trash->empty()) parsed_mode = JournalMode::swap;
    else return std::nullopt;
    auto record = parse_install_record(dump_json(*record_it));
    if (!record || record->slug != *slug) return std::nullopt;
    return PlacementJournal{std::move(*slug), std::move(*staging), std::move(*trash), std::move(*record), *backup,
                            parsed_mode};
}

std::error_code write_journal(int install_root, const PlacementJournal& journal) {
    const std::string text = render_journal(journal);
    if (text.size() > kJournalCap) return std::error_code(EFBIG, std::system_category());
    std::error_code error;
    beneath::Fd staging = open_private_dir(install_root, kStagingFolder, true, error);
    if (!staging) return error;
    const std::string name = journal.slug + std::string(kJournalSuffix);
    const std::string temp = journal.slug + ".journal.tmp~";
    if (auto failed = beneath::write_synced_file(staging.get(), temp, text, 0600)) return failed;
    if (::renameat(staging.get(), temp.c_str(), staging.get(), name.c_str()) != 0) {
        return std::error_code(errno, std::system_category());
    }
    if (auto failed = beneath::fsync_fd(staging.get())) return failed;
    // The ".staging" folder itself may be new: make its entry in the install root durable.
    return beneath::fsync_fd(install_root);
}

std::optional<PlacementJournal> read_journal(int install_root, std::string_view slug, std::error_code* failure) {
    std::error_code error;
    const auto failed = [&](int code) {
        if (failure) *failure = std::error_code(code ? code : EIO, std::system_category());
        return std::nullopt;
    };
    if (failure) failure->clear();
    beneath::Fd staging = open_private_dir(install_root, kStagingFolder, false, error);
    if (!staging) {
        if (error == std::errc::no_such_file_or_directory || is_folder_refusal(error)) return std::nullopt;
        // ".staging" could not be examined (or opened): the error names it.
        if (failure) *failure = error;
        return std::nullopt;
    }
    const std::string name = std::string(slug) + std::string(kJournalSuffix);
    beneath::Fd fd(::openat(staging.get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT || errno == ELOOP || errno == ENXIO) return std::nullopt;
        return failed(errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return failed(errno);
    if (!S_ISREG(st.st_mode) || !is_private_entry(st)) return std::nullopt;
    if (static_cast<std::uint64_t>(st.st_size) > kJournalCap) return std::nullopt;
    errno = 0;
    auto text = read_open_file(fd.get(), kJournalCap);
    if (!text) return failed(errno);
    auto journal = parse_journal(*text);
    if (!journal || journal->slug != slug) return std::nullopt;
    return journal;
}

std::error_code remove_journal(int install_root, std::string_view slug) {
    std::error_code error;
    beneath::Fd staging = open_private_dir(install_root, kStagingFolder, false, error);
    if (!staging) return error.value() == ENOENT ? std::error_code() : error;
    const std::string name = std::string(slug) + std::string(kJournalSuffix);
    if (::unlinkat(staging.get(), name.c_str(), 0) != 0 && errno != ENOENT) return std::error_code(errno, std::system_category());
    return beneath::fsync_fd(staging.get());
}

std::error_code drop_foreign_journal(int install_root, std::string_view slug, std::string& kept) {
    kept.clear();
    std::error_code error;
    beneath::Fd staging = open_private_dir(install_root, kStagingFolder, false, error);
    if (!staging) return error == std::errc::no_such_file_or_directory ? std::error_code() : error;
    const std::string name = std::string(slug) + std::string(kJournalSuffix);
    struct stat st {};
    if (::fstatat(staging.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? std::error_code() : std::error_code(errno, std::system_category());
    }
    if (S_ISREG(st.st_mode)) {
        if (::unlinkat(staging.get(), name.c_str(), 0) != 0 && errno != ENOENT) return std::error_code(errno, std::system_category());
        return beneath::fsync_fd(staging.get());
    }
    kept = set_aside(staging.get(), name, error);
    return error;
}

void journal_step(std::string_view step) {
    std::shared_ptr<journal_testing::StepHook> hook;
    {
        std::lock_guard lock(g_hook_mutex);
        hook = g_hook;
    }
    if (hook && *hook) (*hook)(step);
}

namespace journal_testing {
void set_step_hook(StepHook hook) {
    std::lock_guard lock(g_hook_mutex);
    g_hook = hook ? std::make_shared<StepHook>(std::move(hook)) : nullptr;
}
}  // namespace journal_testing

}  // namespace zv
