// Semantic versions (major.minor.patch, optional pre-release and build parts) as the
// self-updater reads them: strict parsing, the canonical text and precedence ordering.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::updates {

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;  // dot-separated identifiers
    std::vector<std::string> build;

    // "1.2.3-rc.1+b.5"
    std::string to_string() const;
};

// Parses a version; on failure returns nothing and, when asked, the reason.
std::optional<SemVer> parse_semver(std::string_view text, std::string* error = nullptr);

// Precedence: the build part is ignored; a pre-release sorts before its release;
// identifiers compare numerically when both are numbers, numbers before words, words in
// ASCII order, and a shorter list of equal identifiers first.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);

}  // namespace zv::updates
