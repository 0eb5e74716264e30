#include "updates/semver.h"

#include <charconv>

namespace zv::updates {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

bool all_digits(std::string_view s) {
    for (char c : s)
        if (!is_digit(c)) return false;
    return !s.empty();
}

bool fail(std::string* error, std::string text) {
    if (error) *error = std::move(text);
    return false;
}

// One of the three numbers: digits only, no leading zero, fits 64 bits.
bool read_number(std::string_view& text, const char* what, std::uint64_t& out, std::string* error) {
    std::size_t n = 0;
    while (n < text.size() && is_digit(text[n])) ++n;
    if (n == 0) {
        if (text.empty()) return fail(error, std::string("unexpected end of input while parsing ") + what);
        return fail(error, std::string("unexpected character '") + text[0] + "' while parsing " + what);
    }
    if (n > 1 && text[0] == '0') return fail(error, std::string("invalid leading zero in ") + what);
    auto [end, ec] = std::from_chars(text.data(), text.data() + n, out);
    if (ec != std::errc() || end != text.data() + n) return fail(error, std::string("value of ") + what + " exceeds u64::MAX");
    text.remove_prefix(n);
    return true;
}

bool read_identifiers(std::string_view part, const char* what, bool numeric_rules, std::vector<std::string>& out,
                      std::string* error) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = part.find('.', start);
        const std::string_view id = part.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (id.empty()) return fail(error, std::string("empty identifier segment in ") + what);
        for (char c : id)
            if (!is_ident_char(c)) return fail(error, std::string("unexpected character '") + c + "' in " + what);
        if (numeric_rules && all_digits(id) && id.size() > 1 && id[0] == '0')
            return fail(error, std::string("invalid leading zero in ") + what + " identifier");
        out.emplace_back(id);
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

}  // namespace

std::string SemVer::to_string() const {
    std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    for (std::size_t i = 0; i < pre.size(); ++i) out += (i == 0 ? "-" : ".") + pre[i];
    for (std::size_t i = 0; i < build.size(); ++i) out += (i == 0 ? "+" : ".") + build[i];
    return out;
}

std::optional<SemVer> parse_semver(std::string_view text, std::string* error) {
    if (text.empty()) {
        fail(error, "empty string, expected a semver version");
        return std::nullopt;
    }
    SemVer v;
    const char* names[] = {"major version number", "minor version number", "patch version number"};
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        if (!read_number(text, names[i], *parts[i], error)) return std::nullopt;
        if (i < 2) {
            if (text.empty() || text[0] != '.') {
                fail(error, text.empty() ? std::string("unexpected end of input while parsing ") + names[i + 1]
                                         : std::string("unexpected character '") + text[0] + "' after " + names[i]);
                return std::nullopt;
            }
            text.remove_prefix(1);
        }
    }
    const std::size_t plus = text.find('+');
    std::string_view pre = text.substr(0, plus);
    std::string_view build = plus == std::string_view::npos ? std::string_view() : text.substr(plus + 1);
    if (!pre.empty()) {
        if (pre[0] != '-') {
            fail(error, std::string("unexpected character '") + pre[0] + "' after patch version number");
            return std::nullopt;
        }
        if (!read_identifiers(pre.substr(1), "pre-release", true, v.pre, error)) return std::nullopt;
    }
    if (plus != std::string_view::npos && !read_identifiers(build, "build metadata", false, v.build, error))
        return std::nullopt;
    return v;
}

std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    if (a.pre.empty() && b.pre.empty()) return std::strong_ordering::equal;
    if (a.pre.empty()) return std::strong_ordering::greater;
    if (b.pre.empty()) return std::strong_ordering::less;
    for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
        const std::string& x = a.pre[i];
        const std::string& y = b.pre[i];
        const bool xn = all_digits(x), yn = all_digits(y);
        if (xn && yn) {
            // No leading zeros: a longer number is larger.
            if (auto c = x.size() <=> y.size(); c != 0) return c;
            if (auto c = x.compare(y) <=> 0; c != 0) return c;
        } else if (xn != yn) {
            return xn ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = x.compare(y) <=> 0; c != 0) {
            return c;
        }
    }
    return a.pre.size() <=> b.pre.size();
}

}  // namespace zv::updates
