// The swap: the whole game folder exchanged for the new build through ".trash", the user's
// files carried over.
#include "placement/placement_steps.h"

#include "ground/unicode_text.h"
#include "disk/beneath.h"
#include "placement/placement_steps.h"
#include "disk/root_lock.h"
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

namespace zv::placement {

// Every folder under the install folder lies on the install root's mount, so that each
// file of the user's can be carried over by rename; else the swap does not begin.
std::optional<AppError> check_carry(const Folders& folders) {
    const int root = folders.root.get();
    const auto in_game = [&](const std::string& folder) {
        return shown_at(folders, folder.empty() ? folders.install_name : folders.install_name + "/" + folder);
    };
    struct statx root_stat {};
    if (::statx(root, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &root_stat) != 0) {
        const std::error_code failed = errno_code();
        return io_error_at("examine", shown_at(folders, ""), failed);
    }
    std::error_code error;
    beneath::Fd top = beneath::open_at(root, folders.install_name, O_RDONLY | O_DIRECTORY, 0, error);
    if (!top) return io_error_at("open", in_game(""), error);
    std::vector<std::string> pending{std::string()};
    while (!pending.empty()) {
        const std::string folder = std::move(pending.back());
        pending.pop_back();
        beneath::Fd dir = beneath::open_at(top.get(), folder, O_RDONLY | O_DIRECTORY, 0, error);
        if (!dir) return io_error_at("open", in_game(folder), error);
        struct statx st {};
        if (::statx(dir.get(), "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &st) != 0) {
            const std::error_code failed = errno_code();
            return io_error_at("examine", in_game(folder), failed);
        }
        const bool same_mount = (st.stx_mask & STATX_MNT_ID) && (root_stat.stx_mask & STATX_MNT_ID)
                                    ? st.stx_mnt_id == root_stat.stx_mnt_id
                                    : st.stx_dev_major == root_stat.stx_dev_major && st.stx_dev_minor == root_stat.stx_dev_minor;
        if (!same_mount) {
            return AppError{"io",
                            "The update can't keep your files in the game's folder: " +
                                (folder.empty() ? std::string("the folder") : utf8_lossy(folder)) +
                                " is on another file system",
                            0};
        }
        const bool listed = beneath::for_each_entry(top.get(), folder, [&](std::string_view name, bool is_dir) {
            if (is_dir) pending.push_back(folder.empty() ? std::string(name) : folder + "/" + std::string(name));
        });
        if (!listed) {
            const std::error_code failed = errno_code(errno ? errno : EIO);
            return io_error_at("list", in_game(folder), failed);
        }
    }
    return std::nullopt;
}

// What the swap carries from the old folder into the new one: everything but the old
// build's own files and the record files (what the new build has at the same path stays
// behind, to be put back beside it). A name is the old build's only by its exact bytes:
// "a\\b" is never the listed "a/b", nor a name that is not UTF-8 the listed name it would
// be shown as.
bool is_carried(const std::string& raw, const std::set<std::string>& old_set, const Lists& lists) {
    if (is_record_file(raw)) return false;
    return !(old_set.contains(raw) && !lists.new_set.contains(raw));
}

// The swap, also from any point an interruption left it at: while both the staging and
// the install folder exist it has not begun; a missing install folder means the old one is
// in the trash already; a missing staging folder means the new build is in place and only
// the carrying over of the user's files (from the trash folder) is left.
Result<void> swap_forward(Folders& folders, const std::string& trash_rel, const Lists& lists) {
    const int root = folders.root.get();
    Probe exists;
    const bool staged = exists(root, folders.staging_rel);
    const bool installed = exists(root, folders.install_name);
    const bool trashed = exists(root, trash_rel);
    if (exists.error) return io_error_at("examine", shown_at(folders, exists.where), exists.error);
    const std::string game = shown_at(folders, folders.install_name);
    if (staged && installed) {
        const std::string out = "move " + game + " to";
        if (trashed) return io_error_at(out, shown_at(folders, trash_rel), errno_code(EEXIST));
        if (auto refused = check_carry(folders)) return *refused;
        std::error_code error;
        if (!open_private_dir(root, kTrashFolder, true, error)) return io_error_at("make", shown_at(folders, kTrashFolder), error);
        if (auto failed = rename_at(root, folders.install_name, root, trash_rel, false)) {
            return io_error_at(out, shown_at(folders, trash_rel), failed);
        }
        journal_step("swap-out");
    }
    if (staged) {
        if (auto failed = rename_at(root, folders.staging_rel, root, folders.install_name, false)) {
            return io_error_at("move " + shown_at(folders, folders.staging_rel) + " to", game, failed);
        }
        journal_step("swap-in");
    } else if (!trashed) {
        return {};
    }

    std::error_code error;
    const auto in_game = [&](const std::string& rel) { return shown_at(folders, folders.install_name + "/" + rel); };
    const auto in_trash = [&](const std::string& rel) { return shown_at(folders, trash_rel + "/" + rel); };
    beneath::Fd trash = beneath::open_at(root, trash_rel, O_RDONLY | O_DIRECTORY, 0, error);
    if (!trash) return io_error_at("open", shown_at(folders, trash_rel), error);
    beneath::Fd install = beneath::open_at(root, folders.install_name, O_RDONLY | O_DIRECTORY, 0, error);
    if (!install) return io_error_at("open", game, error);
    auto old_entries = read_old_list(trash.get());
    if (!old_entries) return old_entries.error();
    const std::set<std::string> old_set = normalized_set(*old_entries);
    std::vector<std::string> found;
    if (auto failed = list_tree(root, trash_rel, found)) return io_error_at("list", shown_at(folders, trash_rel), failed);
    for (const std::string& raw : found) {
        if (!is_carried(raw, old_set, lists)) continue;
        const bool replaced = exists(install.get(), raw);
        if (exists.error) return io_error_at("examine", in_game(raw), exists.error);
        if (replaced) continue;
        if (auto failed = rename_at(trash.get(), raw, install.get(), raw, true)) {
            return io_error_at("move your file " + in_trash(raw) + " to", in_game(raw), failed);
        }
    }
    journal_step("carry");
    return {};
}

// The swap undone: the user's files carried so far go back to the old folder, the new
// build back to the staging folder and the old folder back into place.
Result<void> swap_back(Folders& folders, const std::string& trash_rel, const Lists& lists) {
    const int root = folders.root.get();
    Probe exists;
    const bool trashed = exists(root, trash_rel);
    const bool installed = exists(root, folders.install_name);
    const bool staged = exists(root, folders.staging_rel);
    if (exists.error) return io_error_at("examine", shown_at(folders, exists.where), exists.error);
    if (!trashed) return {};  // never began, or undone
    const std::string game = shown_at(folders, folders.install_name);
    const std::string new_build_back = "move the new build " + game + " back to";
    if (installed) {
        if (staged) return io_error_at(new_build_back, shown_at(folders, folders.staging_rel), errno_code(EEXIST));
        const auto in_game = [&](const std::string& rel) { return shown_at(folders, folders.install_name + "/" + rel); };
        const auto in_trash = [&](const std::string& rel) { return shown_at(folders, trash_rel + "/" + rel); };
        std::error_code error;
        beneath::Fd trash = beneath::open_at(root, trash_rel, O_RDONLY | O_DIRECTORY, 0, error);
        if (!trash) return io_error_at("open", shown_at(folders, trash_rel), error);
        beneath::Fd install = beneath::open_at(root, folders.install_name, O_RDONLY | O_DIRECTORY, 0, error);
        if (!install) return io_error_at("open", game, error);
        std::vector<std::string> found;
        if (auto failed = list_tree(root, folders.install_name, found)) return io_error_at("list", game, failed);
        for (const std::string& raw : found) {
            if (is_record_file(raw) || lists.new_set.contains(raw)) continue;
            const bool kept = exists(trash.get(), raw);
            if (exists.error) return io_error_at("examine", in_trash(raw), exists.error);
            if (kept) continue;
            if (auto failed = rename_at(install.get(), raw, trash.get(), raw, true)) {
                return io_error_at("move your file " + in_game(raw) + " back to", in_trash(raw), failed);
            }
        }
        if (auto failed = rename_at(root, folders.install_name, root, folders.staging_rel, false)) {
            return io_error_at(new_build_back, shown_at(folders, folders.staging_rel), failed);
        }
        journal_step("swap-back");
    }
    if (auto failed = rename_at(root, trash_rel, root, folders.install_name, false)) {
        return io_error_at("move the previous build " + shown_at(folders, trash_rel) + " back to", game, failed);
    }
    return {};
}

}  // namespace zv::placement
