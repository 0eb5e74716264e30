// UTF-8 text helpers of the core: validation, lossy repair (U+FFFD for every invalid
// sequence), trimming of Unicode white space, and cutting a text after N code points.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zv {

bool is_valid_utf8(std::string_view text);

// Valid UTF-8 unchanged; each maximal invalid subsequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Removes characters with the Unicode White_Space property from both ends.
// The text must be valid UTF-8; trimming stops at an invalid byte.
std::string_view trim_unicode_whitespace(std::string_view text);

// The first `count` code points of valid UTF-8 text (the whole text when shorter).
std::string_view utf8_prefix(std::string_view text, std::size_t count);

}  // namespace zv
