// A WHATWG URL parser of our own: special schemes (http, https, ws, wss, ftp, file) with
// their host, port, path and query rules, and opaque hosts and paths for other schemes
// such as `zorvane:`. Serialisation follows the URL Standard's href.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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
    std::string search() const;  // "" or "?query"
    bool is_special() const;
};

// The failure text of a URL that does not parse, e.g. "relative URL without a base".
struct ParseError {
    std::string message;
};

// Parses an absolute URL (or a relative one against `base`). On failure returns nothing
// and, when asked, the failure text.
std::optional<Url> parse(std::string_view input, const Url* base = nullptr, ParseError* error = nullptr);

// Percent-encodes a query component as application/x-www-form-urlencoded
// (URLSearchParams serialisation: space as "+").
std::string form_urlencode(std::string_view text);

}  // namespace zv::url
