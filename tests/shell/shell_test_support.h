// What the tests over a real WebKitGTK view share: turning the main loop until a state
// holds, and a one-document page packed as the launcher packs its assets.
#pragma once

#include "config/app_context.h"

#include <brotli/encode.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace zv::testing {

// Runs the main loop until `done` holds or `timeout` passes; returns `done()`.
template <class F>
bool spin_until(F done, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The assets of a page whose one document, "/index.html", is `page`; kept for the process.
inline std::span<const EmbeddedAsset> single_page_assets(const std::string& page) {
    struct Packed {
        std::string text;
        std::vector<std::uint8_t> bytes;
        EmbeddedAsset asset[1];
    };
    static std::deque<Packed> kept;
    Packed& packed = kept.emplace_back();
    packed.text = page;
    packed.bytes.resize(BrotliEncoderMaxCompressedSize(page.size()) + 64);
    std::size_t size = packed.bytes.size();
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, page.size(),
                          reinterpret_cast<const std::uint8_t*>(page.data()), &size, packed.bytes.data());
    packed.bytes.resize(size);
    packed.asset[0] = {"/index.html", "text/html", packed.bytes, page.size()};
    return packed.asset;
}

}  // namespace zv::testing
