#include "deeplink/deeplink.h"

#include "host/app.h"
#include "state/app_state.h"
#include "url/url.h"

#include <algorithm>

namespace zv {

std::string lowercase_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

json make_deep_link(std::string_view action, std::string_view slug) {
    json link = json::object();
    link["action"] = std::string(action);
    link["slug"] = std::string(slug);
    return link;
}

std::optional<json> parse_deep_link(std::string_view text) {
    auto url = url::parse_link_text(text);
    if (!url || url->scheme != kDeepLinkScheme) return std::nullopt;

    std::vector<std::string_view> segments;
    if (url->host && !url->host->empty()) segments.push_back(*url->host);
    std::string_view path = url->path;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view piece = path.substr(0, slash);
        if (!piece.empty()) segments.push_back(piece);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    if (segments.empty()) return std::nullopt;

    const std::string action = lowercase_ascii(segments[0]);
    if (action == "game" || action == "play" || action == "install") {
        if (segments.size() < 2) return std::nullopt;
        const std::string slug = lowercase_ascii(segments[1]);
        if (!is_valid_slug(slug)) return std::nullopt;
        return make_deep_link(action, slug);
    }
    if (action == "store" || action == "library" || action == "settings") {
        json link = json::object();
        link["action"] = action;
        return link;
    }
    return std::nullopt;
}

void handle_launch_deep_links(App& app, const std::vector<std::string>& urls) {
    std::vector<json> actions;
    for (const auto& url : urls) {
        if (auto action = parse_deep_link(url)) actions.push_back(std::move(*action));
    }
    if (actions.empty()) return;

    app.focus_main_window();

    // The ready check and the append are one step under the queue's lock, and bootstrap
    // sets the flag under the same lock: a link is either queued before bootstrap takes
    // the queue, or emitted.
    AppState& state = app.state();
    const bool queued = state.pending_deep_links.with([&](std::vector<json>& pending) {
        if (state.ui_ready.load()) return false;
        for (auto& action : actions) pending.push_back(action);
        return true;
    });
    if (queued) return;
    for (auto& action : actions) app.emit(kDeepLinkEvent, std::move(action));
}

void handle_new_deep_links(App& app, const std::string& payload) {
    auto value = parse_json(payload);
    if (!value || !value->is_array()) return;
    std::vector<std::string> urls;
    for (const auto& element : *value) {
        if (!element.is_string()) return;
        auto url = url::parse_link_text(element.get_ref<const std::string&>());
        if (!url) return;
        urls.push_back(url->href());
    }
    handle_launch_deep_links(app, urls);
}

std::vector<std::string> startup_deep_links(const std::vector<std::string>& args,
                                            const std::vector<std::string>& schemes) {
    if (args.size() != 2) return {};
    auto url = url::parse_link_text(args[1]);
    if (!url) return {};
    if (std::find(schemes.begin(), schemes.end(), url->scheme) == schemes.end()) return {};
    return {url->href()};
}

}  // namespace zv
