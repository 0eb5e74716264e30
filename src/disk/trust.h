// Whom the install root and what lies in it belong to. A folder or file is trusted only
// when the running user owns it and nobody else can write to it: no write bit for
// others, and a group write bit only when the group is the user's own private group (the
// user's login group, named like the user, with no other members). The install root,
// the launcher's folders in it and the game folders are judged by this rule wherever
// they are used: a root that fails takes no new work, and a game folder that fails is
// neither listed as installed nor run.
#pragma once

#include "ground/app_error.h"
#include "disk/beneath.h"
#include "state/app_state.h"

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

struct stat;

namespace zv {

// The running user's private group, when the user has one.
std::optional<gid_t> private_group();

// True when the running user owns `st` and nobody else can write to it.
bool is_trusted_entry(const struct stat& st);

// Why `st` is not trusted ("belongs to another user", "can be changed by other users
// (mode 1777)"); nothing when it is.
std::optional<std::string> distrust_reason(const struct stat& st);

// The mode to give something the launcher made with `mode` (the umask's result) and
// owned by `group`: other write dropped, group write kept only for the private group.
mode_t trusted_mode(mode_t mode, gid_t group);

// Opens the install root for new work and judges it: a root that is not a folder, that
// another user owns or that others can change fails with code "install_dir" and a
// sentence saying why and what to do; a failure of the file system fails with code "io"
// and its text. With `create`, missing folders are made first, each with a mode that
// passes the rule.
Result<beneath::Fd> open_install_root(const std::filesystem::path& root, bool create);

// The same judgement of a root already open as `fd`.
std::optional<AppError> check_install_root(int fd, const std::filesystem::path& path);

// The record of the game folder `folder` when the folder and the folder holding it pass
// the rule, its ".zorvane.json" is a regular file that passes it too (read through the
// folder that was judged, never a link) and the record names a valid slug; `dir` is set
// to the folder. Nothing otherwise.
std::optional<InstallRecord> read_trusted_install_record(const std::filesystem::path& folder);

// True when the game folder `folder` and the folder holding it pass the rule.
bool is_trusted_game_folder(const std::filesystem::path& folder);

// The game folder `folder` opened beneath the folder holding it, both judged by the rule;
// a link at the game folder's own name is followed (the user's choice of another disk)
// and judged by its target. Fails with ENOENT or ENOTDIR when either is not there, EPERM
// when either fails the rule, or the system's error.
beneath::Fd open_trusted_game_folder(const std::filesystem::path& folder, std::error_code& error);

}  // namespace zv
