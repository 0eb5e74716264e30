// File verification: an installed game's files checked against the file list written
// at install time. Changes nothing on disk.
#pragma once

#include "ground/app_error.h"
#include "ground/json.h"
#include "placement/manifest.h"
#include "state/app_state.h"

#include <cstddef>

namespace zv {

inline constexpr std::size_t kMaxBadListed = 50;
inline constexpr const char* kNoFileListText = "No file list for this install. Reinstall to repair.";

// The VerifyResult: {"bad","bad_count","checked","ok"}, or {"bad":[],"checked":0,
// "error":…,"ok":false} without a usable file list. Blocking; sizes are compared before
// any digest, digests are computed on every core, only regular files are ever opened.
// Every listed entry is judged: one whose path cannot be checked (it climbs out, is
// absolute or empty) is bad, and so is every file left unchecked when `cancel` is set.
json verify_install_files(const InstallRecord& record, CancelFlag cancel = nullptr);
// The same, but a game folder that fails the trust rule (through where its link leads
// too) is refused in words ("untrusted"), and one that can't be looked at fails ("io").
Result<json> verify_game_files(const InstallRecord& record, CancelFlag cancel = nullptr);

}  // namespace zv
