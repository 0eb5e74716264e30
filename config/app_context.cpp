/*
 * Builds the launcher's fixed application context in one pass of assignments: product identity,
 * main-window settings, content security policy directives, deep-link and updater plugin settings,
 * and bundle icons. It also takes values produced at build time: the script hash and the window
 * icon. The caller's embedded asset table is kept in the context, and `find_asset` searches that
 * table by key.
 */
#include "config/app_context.h"

namespace zv {

// This is a linear scan that returns the first asset whose key matches exactly, including the
// leading slash, or nullptr when no key matches.
const EmbeddedAsset* AppContext::find_asset(std::string_view key) const {
    for (const auto& asset : assets) {
        if (asset.key == key) return &asset;
    }
    return nullptr;
}

AppContext build_app_context(std::span<const EmbeddedAsset> assets) {
    AppContext ctx;
    ctx.product_name = "Zorvane";
    ctx.version = std::string(kAppVersion);
    ctx.identifier = std::string(kAppIdentifier);
    ctx.authors = "Zorvane Games";
    ctx.description = "Zorvane Games desktop launcher";
    ctx.package_name = "zorvane-launcher";

    ctx.window.label = "main";
    ctx.window.page = "index.html";
    ctx.window.title = "Zorvane Games";
    ctx.window.width = 1280;
    ctx.window.height = 800;
    ctx.window.min_width = 960;
    ctx.window.min_height = 600;
    ctx.window.center = true;
    ctx.window.drag_drop = false;
    ctx.window.dark_theme = true;
    // The four bytes are RGBA, and an alpha of 255 makes the dark background fully opaque.
    ctx.window.background[0] = 10;
    ctx.window.background[1] = 12;
    ctx.window.background[2] = 16;
    ctx.window.background[3] = 255;

    // Our command and event channel is WebKit's script-message handler, which is not a
    // network fetch, so the page needs no connect-src source at all. Images of the image
    // scheme are reached only in their scheme form.
    ctx.csp = {
        {"connect-src", "'none'"},
        {"default-src", "'self'"},
        {"font-src", "'self' data:"},
        {"frame-src", "'none'"},
        {"img-src", "'self' data: https: zimg:"},
        {"media-src", "'self' https:"},
        {"object-src", "'none'"},
        {"script-src", "'self'"},
        {"style-src", "'self' 'unsafe-inline'"},
    };
    // Listing `style-src` here keeps its 'unsafe-inline' source as configured.
    ctx.csp_dangerous_disable_modification = {"style-src"};
    ctx.script_hash = std::string(embedded_script_hash());
    const std::span<const std::uint8_t> icon = embedded_window_icon();
    // The icon bytes are copied; if no icon was drawn at build time, the vector stays empty.
    ctx.window_icon_rgba.assign(icon.begin(), icon.end());

    ctx.schemes = {"zorvane"};
    // The double-brace parts of the updater endpoint are left as literal text for the updater
    // plugin to fill in.
    ctx.plugins = {
        {"deep-link", {{"desktop", {{"schemes", {"zorvane"}}}}}},
        {"updater",
         {{"endpoints", {std::string(kDefaultApiBase) + "/launcher/update/{{target}}/{{arch}}/{{current_version}}"}},
          {"pubkey", std::string(kUpdaterPublicKey)},
          {"windows", {{"installMode", "passive"}}}}},
    };
    ctx.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                        "icons/icon.ico"};
    // A span does not own its data, so the asset table passed in must outlive the returned
    // context.
    ctx.assets = assets;
    return ctx;
}

}  // namespace zv
