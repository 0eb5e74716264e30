#include "ground/slug.h"

#include <algorithm>

namespace zv {

bool is_valid_slug(std::string_view slug) {
    if (slug.empty() || slug.size() > 100) return false;
    return std::all_of(slug.begin(), slug.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

}  // namespace zv
