// A WHATWG URL parser of our own: special schemes (http, https, ws, wss, ftp, file) with
// their host, port, path and query rules, and opaque hosts and paths for other schemes
// such as `zorvane:`. Serialisation follows the URL Standard's href. Also owns the
// application/x-www-form-urlencoded reading and writing of query strings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::url {

struct Url {
    std::string scheme;    // lower case, without ":"
    std::string username;  // percent-encoded as serialised
    std::string password;
    std::optional<std::string> host;  // serialised host; absent for "zorvane:game/x"
    std::optional<std::uint16_t> port;  // absent when default or not given
    std::string path;  // serialised path ("/a/b", or the opaque path)
    bool opaque_path = false;
    std::optional<std::string> query;     // without "?"
    std::optional<std::string> fragment;  // without "#"

    std::string href() const;
    std::string origin() const;  // "null" for opaque origins
    std::string pathname() const { return path; }
    std::string search() const;  // "" or "?query" ("" for an empty query too)
    std::string hash() const;    // "" or "#fragment" ("" for an empty fragment too)
    bool is_special() const;
};

// The failure text of a URL that does not parse, e.g. "relative URL without a base".
struct ParseError {
    std::string message;
};

// Parses an absolute URL (or a relative one against `base`). On failure returns nothing
// and, when asked, the failure text. Input bytes that are not UTF-8 read as U+FFFD.
std::optional<Url> parse(std::string_view input, const Url* base = nullptr, ParseError* error = nullptr);

// Parses a link handed to the program as text (a command-line argument, a hand-over, a
// link the desktop passes on): Unicode white space around it, which the URL parser itself
// would keep (no-break and ideographic spaces), is dropped first. Every way a deep link
// comes in reads it with this one rule.
std::optional<Url> parse_link_text(std::string_view text);

// Reads a query string (without its "?") as application/x-www-form-urlencoded: pieces
// split at "&", empty pieces skipped, name and value split at the first "=", "+" read
// as a space, percent-escapes decoded, invalid UTF-8 replaced by U+FFFD. Pairs keep
// their order and repeats.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

// Percent-encodes a query component as application/x-www-form-urlencoded
// (URLSearchParams serialisation: space as "+").
std::string form_urlencode(std::string_view text);

// Serialises pairs as "name=value" joined by "&", each side as form_urlencode writes it.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace zv::url
