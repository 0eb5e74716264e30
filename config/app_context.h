// The application context compiled into the program: identity, the main window, the
// page's content security policy, plugin settings, the page's permissions, the window
// icon and the table of embedded page assets.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zv {

struct EmbeddedAsset {
    std::string_view key;         // "/index.html"
    std::string_view mime_type;   // "text/html"
    std::span<const std::uint8_t> brotli;  // stored bytes
    std::size_t plain_size;
};

struct WindowConfig {
    std::string label = "main";
    std::string page = "index.html";
    std::string title;
    int width = 800, height = 600;
    int min_width = 0, min_height = 0;
    bool center = false;
    bool drag_drop = true;
    bool dark_theme = false;
    std::uint8_t background[4] = {0, 0, 0, 0};
};

struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string authors;
    std::string description;
    std::string package_name;

    WindowConfig window;

    // Directive name -> space-separated sources.
    std::map<std::string, std::string> csp;
    std::vector<std::string> csp_dangerous_disable_modification;  // directives sent as configured
    std::string script_hash;  // "'sha256-...'" of app.js, added to script-src

    nlohmann::json plugins;       // "deep-link", "updater"
    std::vector<std::string> schemes;  // deep-link schemes ("zorvane")
    std::vector<std::string> bundle_icons;

    std::vector<std::uint8_t> window_icon_rgba;  // 32 x 32 RGBA
    int window_icon_size = 32;

    std::span<const EmbeddedAsset> assets;

    const EmbeddedAsset* find_asset(std::string_view key) const;
};

// Straight-line construction, no file access.
AppContext build_app_context(std::span<const EmbeddedAsset> assets);

// The table generated at build time from ui/.
std::span<const EmbeddedAsset> embedded_assets();
// "'sha256-<base64>'" of app.js with CRLF turned into LF, computed at build time.
std::string_view embedded_script_hash();
// The window icon drawn from logo.svg at build time (32 x 32 RGBA), or empty.
std::span<const std::uint8_t> embedded_window_icon();

inline constexpr std::string_view kAppVersion = "0.1.0";
inline constexpr std::string_view kAppIdentifier = "games.zorvane.launcher";
inline constexpr std::string_view kDefaultApiBase = "https://zorvane.games/api/v1";
// The self-updater's public key: base64 of the minisign public key file whose secret key
// signs the launcher's update files (plugins "updater" "pubkey").
inline constexpr std::string_view kUpdaterPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMkM4QzMxMkU1NEUwMUREQgpSV1RiSGVCVUxqR01MRGxkTDBWWHd6RHF3U2lDdUxUWHR3alhhME1TbGdPd21oTXhvRlF0azNHTwo=";

}  // namespace zv
