// Which network destinations count as local: loopback, private, link-local, multicast,
// unspecified and broadcast addresses, and the name "localhost". The image scheme keeps
// service HTML from making the core reach such places.
#pragma once

#include <string_view>

struct sockaddr;

namespace zv {

// An IPv4 or IPv6 socket address in those ranges (an IPv4-mapped IPv6 address is judged
// by its IPv4 address). Any other address family counts as local too.
bool is_local_address(const sockaddr& address);

// A URL's serialised host (as the URL parser writes it: "127.0.0.1", "[::1]", a lower-case
// name): an address literal in those ranges, or "localhost" or a name below it. Other
// names are not resolved here.
bool is_local_host(std::string_view host);

}  // namespace zv
