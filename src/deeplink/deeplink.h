// Deep links of the `zorvane` scheme: parsing a URL into a LinkAction, the slug rule, and
// delivering actions to the page (the "deeplink" event once the page is ready, the
// pending queue before that).
#pragma once

#include "ground/json.h"
#include "ground/slug.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv {

class App;

inline constexpr std::string_view kDeepLinkScheme = "zorvane";
inline constexpr std::string_view kDeepLinkEvent = "deeplink";
inline constexpr std::string_view kNewDeepLinkShellEvent = "deep-link://new-url";

// "A".."Z" become "a".."z"; every other byte stays.
std::string lowercase_ascii(std::string_view text);

// {"action": action, "slug": slug}
json make_deep_link(std::string_view action, std::string_view slug);

// The LinkAction of a `zorvane` URL, or nothing.
std::optional<json> parse_deep_link(std::string_view text);

// Parses the URLs, and when any action results, brings the main window forward and emits
// the actions (page ready) or queues them for bootstrap (page not ready yet).
void handle_launch_deep_links(App& app, const std::vector<std::string>& urls);

// The listener of "deep-link://new-url": the payload is a JSON array of URL texts; any
// other payload is ignored whole.
void handle_new_deep_links(App& app, const std::string& payload);

// The start-up rule: exactly one argument after the program name that parses as an
// absolute URL with one of `schemes`; gives that URL's text.
std::vector<std::string> startup_deep_links(const std::vector<std::string>& args,
                                            const std::vector<std::string>& schemes);

}  // namespace zv
