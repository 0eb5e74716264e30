// The slug rule shared by deep links, records and service paths.
#pragma once

#include <string_view>

namespace zv {

// 1 to 100 characters, each a lower-case ASCII letter, a digit, "_" or "-".
bool is_valid_slug(std::string_view slug);

}  // namespace zv
