// The files the launcher keeps in its config, data and cache folders (settings, sign-in,
// pending playtime, cached pages and images), read by the rule that the install records
// are read by: the whole path to the file judged from "/" (open_trusted_path), the file
// the user's own regular file that nobody else can change, within a size cap. A file that
// fails is not used, and a line on stderr names its path and the rule.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace zv {

struct OwnFile {
    std::optional<std::string> bytes;  // the file's content, when it is used
    // Why a file that is there is not used, to follow its path ("belongs to another user",
    // "is not a regular file (a FIFO)", "can't be trusted: the folder /x can be changed by
    // other users (mode 0777)"); empty when it is used or missing.
    std::string why;
    // Set when a call failed, so that nothing is known of the file (`why` then says so in
    // words); clear when the file was looked at: used, missing or refused.
    std::error_code error;

    // "<path> <why>"
    std::string sentence(const std::filesystem::path& path) const;
};

// Reads `path` by the rule above. A missing file (or folder) gives nothing, no `why` and
// no error. With `log_tag` ("[settings]"), a file that is not used is logged on stderr:
// "<tag> not used: <path> <why>".
OwnFile read_own_file(const std::filesystem::path& path, std::uint64_t cap, std::string_view log_tag = {});

// Why the folder `folder` (its whole path) is no place for a secret: the sentence of the
// folder that fails; nothing when it passes or does not exist yet. A failed look is a
// reason too.
std::optional<std::string> own_folder_distrust(const std::filesystem::path& folder);

}  // namespace zv
