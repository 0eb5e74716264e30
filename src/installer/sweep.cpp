#include "installer/sweep.h"

#include "ground/unicode_text.h"
#include "installer/beneath.h"
#include "installer/placement_steps.h"
#include "installer/root_lock.h"
#include "state/files.h"
#include "state/records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <unordered_set>


namespace zv {

using namespace placement;

namespace {

// The slug a launcher name of ".staging" or ".trash" belongs to: the longest valid slug
// before a "-" (slugs may hold "-" themselves, so every prefix is tried).
bool belongs_to(std::string_view name, const std::set<std::string>& slugs) {
    for (std::size_t dash = name.find('-'); dash != std::string_view::npos; dash = name.find('-', dash + 1)) {
        if (slugs.contains(std::string(name.substr(0, dash)))) return true;
    }
    return false;
}

bool owned_entry(int dir, const std::string& name) {
    struct stat st {};
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_uid == ::geteuid();
}

}  // namespace

bool set_aside_leftovers(const fs::path& install_root) {
    std::error_code error;
    beneath::Fd root = beneath::open_dir(install_root, error);
    if (!root) return false;
    // Only folders the launcher made (installer/root_lock.h): one it did not make is left
    // whole, whatever its names, and the next install says so.
    beneath::Fd staging = open_private_dir(root.get(), kStagingFolder, false, error);
    beneath::Fd trash = open_private_dir(root.get(), kTrashFolder, false, error);
    struct stat st {};
    const bool swept_before = ::fstatat(root.get(), kSweepFolder, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!staging && !trash && !swept_before) return false;
    RootLock lock = RootLock::try_acquire(root.get(), error);
    if (!lock) return false;  // another launcher works here

    // What the journals still there name (their recovery failed; the next start tries
    // again), and everything of a game whose journal cannot be read.
    std::set<std::string> journalled;
    std::set<std::string> unreadable;
    std::vector<std::pair<int, std::string>> leftovers;  // (folder, name)
    if (staging) {
        beneath::for_each_entry(staging.get(), "", [&](std::string_view name, bool) {
            if (!name.ends_with(kJournalSuffix)) return;
            const std::string slug(name.substr(0, name.size() - kJournalSuffix.size()));
            if (auto journal = read_journal(root.get(), slug)) {
                for (const std::string* rel : {&journal->staging, &journal->trash, &journal->backup}) {
                    if (!rel->empty()) journalled.insert(leaf_of(*rel));
                }
                journalled.insert(leaf_of(journal->staging) + std::string(kListCopySuffix));
            } else {
                unreadable.insert(slug);
            }
        });
        beneath::for_each_entry(staging.get(), "", [&](std::string_view name, bool) {
            if (is_staging_leftover(name)) leftovers.emplace_back(staging.get(), std::string(name));
        });
    }
    if (trash) {
        beneath::for_each_entry(trash.get(), "", [&](std::string_view name, bool) {
            if (is_trash_name(name)) leftovers.emplace_back(trash.get(), std::string(name));
        });
    }
    int next = 0;
    beneath::Fd sweep;
    for (const auto& [folder, name] : leftovers) {
        if (journalled.contains(name) || belongs_to(name, unreadable) || !owned_entry(folder, name)) continue;
        if (!sweep) sweep = open_private_dir(root.get(), kSweepFolder, true, error);
        if (!sweep) break;
        while (::fstatat(sweep.get(), std::to_string(next).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) ++next;
        (void)do_rename(folder, name.c_str(), sweep.get(), std::to_string(next).c_str());
    }
    // Only the launcher's own folders go, and only when nothing is left in them.
    if (staging) (void)::unlinkat(root.get(), std::string(kStagingFolder).c_str(), AT_REMOVEDIR);
    if (trash) (void)::unlinkat(root.get(), std::string(kTrashFolder).c_str(), AT_REMOVEDIR);
    return ::fstatat(root.get(), kSweepFolder, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

void delete_set_aside(const fs::path& install_root) {
    std::error_code error;
    beneath::Fd root = beneath::open_dir(install_root, error);
    if (!root) return;
    // Only the launcher's own ".sweep", and in it only the numbered entries it put there.
    beneath::Fd sweep = open_private_dir(root.get(), kSweepFolder, false, error);
    if (!sweep) return;
    std::vector<std::string> numbered;
    beneath::for_each_entry(sweep.get(), "", [&](std::string_view name, bool) {
        if (is_number(name)) numbered.emplace_back(name);
    });
    for (const std::string& name : numbered) (void)beneath::remove_entry(sweep.get(), name);
    sweep.reset();
    (void)::unlinkat(root.get(), kSweepFolder, AT_REMOVEDIR);
}

}  // namespace zv
