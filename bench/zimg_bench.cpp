// How long a page of 60 covers takes to load through the `zimg` handler: 60 distinct
// images served by a loopback server, all asked for at once, first with an empty image
// cache (every image fetched and stored), then again with the cache filled. For scale,
// `curl --parallel` fetches the same 60 files from the same server.
//
// With --webview (needs a display, e.g. under xvfb-run) the same page is also loaded in a
// real web view: 60 <img> elements whose zimg addresses go through the shell's scheme
// registration, timed in the page from its first script to the last image's load event.
//
//   zimg_bench [--webview] [rounds] [cover KiB]
//
// Ends with "FIGURE" lines (medians) for bench/all.sh.
#include "cache/image_scheme.h"
#include "disk/trust.h"
#include "ground/hex.h"
#include "lib/setup.h"
#include "net/http_client.h"
#include "shell/uri_scheme.h"
#include "state/app_state.h"
#include "support/fake_app.h"
#include "support/test_server.h"

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

using Clock = std::chrono::steady_clock;
using zv::testing::FakeApp;
using zv::testing::ScriptedReply;
using zv::testing::TempDir;
using zv::testing::TestServer;

constexpr int kCovers = 60;

class Answer : public zv::SchemeResponder {
public:
    void respond(zv::SchemeResponse response) override { promise_.set_value(std::move(response)); }
    std::future<zv::SchemeResponse> future() { return promise_.get_future(); }

private:
    std::promise<zv::SchemeResponse> promise_;
};

// A real, decodable PNG of noise (different for every seed), deflate-stored so that no
// compression library is needed: `side` x `side` RGB pixels.
std::string make_png(std::uint32_t side, std::uint32_t seed) {
    auto crc32 = [](std::string_view data) {
        std::uint32_t crc = 0xFFFFFFFFu;
        for (unsigned char byte : data) {
            crc ^= byte;
            for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
        return crc ^ 0xFFFFFFFFu;
    };
    auto be32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    };
    auto chunk = [&](std::string_view type, const std::string& data) {
        std::string typed = std::string(type) + data;
        return be32(static_cast<std::uint32_t>(data.size())) + typed + be32(crc32(typed));
    };

    std::string raw;  // filter byte 0, then the row's pixels
    std::uint32_t state = seed * 2654435761u + 1;
    for (std::uint32_t y = 0; y < side; ++y) {
        raw += '\0';
        for (std::uint32_t x = 0; x < side * 3; ++x) {
            state = state * 1664525u + 1013904223u;
            raw += static_cast<char>(state >> 24);
        }
    }
    std::string zlib = "\x78\x01";
    for (std::size_t at = 0; at < raw.size();) {
        const std::size_t length = std::min<std::size_t>(65535, raw.size() - at);
        const bool last = at + length == raw.size();
        zlib += static_cast<char>(last ? 1 : 0);
        zlib += static_cast<char>(length & 0xFF);
        zlib += static_cast<char>(length >> 8);
        zlib += static_cast<char>(~length & 0xFF);
        zlib += static_cast<char>((~length >> 8) & 0xFF);
        zlib.append(raw, at, length);
        at += length;
    }
    std::uint32_t a = 1, b = 0;
    for (unsigned char byte : raw) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    zlib += be32((b << 16) | a);

    std::string header = be32(side) + be32(side) + std::string("\x08\x02\x00\x00\x00", 5);
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", zlib) + chunk("IEND", "");
}

// Asks for every URL at once, as the page does, and waits for all answers. Milliseconds.
double load_page(FakeApp& app, const std::vector<std::string>& urls, std::size_t& bytes, int& failures) {
    std::vector<std::future<zv::SchemeResponse>> answers;
    answers.reserve(urls.size());
    const auto start = Clock::now();
    for (const auto& url : urls) {
        auto answer = std::make_shared<Answer>();
        answers.push_back(answer->future());
        zv::handle_image_scheme(app, zv::SchemeRequest{"main", "zimg://localhost/" + zv::hex_encode(url), "GET"}, answer);
    }
    bytes = 0;
    failures = 0;
    for (auto& answer : answers) {
        auto response = answer.get();
        bytes += response.body.size();
        if (response.status != 200) ++failures;
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double curl_parallel(const std::vector<std::string>& urls, const std::filesystem::path& config, bool& ok) {
    {
        std::ofstream out(config);
        for (const auto& url : urls) out << "url = \"" << url << "\"\noutput = \"/dev/null\"\n";
    }
    const std::string command = "curl --silent --fail --parallel --parallel-max " + std::to_string(kCovers) +
                                " --parallel-immediate -K '" + config.string() + "' 2>/dev/null";
    const auto start = Clock::now();
    ok = std::system(command.c_str()) == 0;
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Figures {
    std::vector<double> samples;
    void add(double ms) { samples.push_back(ms); }
    double median() const {
        auto sorted = samples;
        std::sort(sorted.begin(), sorted.end());
        return sorted.empty() ? 0 : sorted[sorted.size() / 2];
    }
    void print(const char* label) const {
        auto sorted = samples;
        std::sort(sorted.begin(), sorted.end());
        std::printf("%-34s median %8.2f ms   min %8.2f ms   max %8.2f ms   (%zu rounds)\n", label,
                    sorted[sorted.size() / 2], sorted.front(), sorted.back(), sorted.size());
    }
};

// "FIGURE <name>\t<ours>\t<anchor>\t<ratio>\t<goal>" lines, printed at the end.
std::vector<std::string> figure_lines;

void add_figure(const std::string& name, const Figures& ours, const char* anchor_name = nullptr,
                const Figures* anchor = nullptr, const char* goal = "-") {
    char ours_text[32], anchor_text[96] = "-", ratio_text[32] = "-";
    std::snprintf(ours_text, sizeof ours_text, "%.1f ms", ours.median());
    if (anchor && anchor->median() > 0) {
        std::snprintf(anchor_text, sizeof anchor_text, "%.1f ms %s", anchor->median(), anchor_name);
        std::snprintf(ratio_text, sizeof ratio_text, "%.2fx", ours.median() / anchor->median());
    }
    figure_lines.push_back("FIGURE\t" + name + "\t" + ours_text + "\t" + anchor_text + "\t" + ratio_text + "\t" + goal);
}

// The page: all images at once, the elapsed milliseconds and the failures in its title.
std::string cover_page(const std::vector<std::string>& urls, const std::string& suffix) {
    // The title names the page's suffix, so a title left over from the previous page is not read.
    std::string list;
    for (const auto& url : urls) list += "'zimg://localhost/" + zv::hex_encode(url) + suffix + "',";
    return "<!doctype html><html><body><script>"
           "const t0 = performance.now(); let left = " + std::to_string(urls.size()) + ", failed = 0;"
           "const done = (ok) => { if (!ok) failed++; if (--left === 0)"
           "  document.title = 'done " + suffix + " ' + (performance.now() - t0).toFixed(2) + ' ' + failed; };"
           "for (const src of [" + list + "]) { const img = new Image(); img.width = 120;"
           "  img.onload = () => done(true); img.onerror = () => done(false); img.src = src;"
           "  document.body.appendChild(img); }"
           "</script></body></html>";
}

// Loads the page and runs the main loop until its title reports. Milliseconds, or -1.
double load_in_view(WebKitWebView* view, const std::string& html, const std::string& suffix, int& failures) {
    const std::string prefix = "done " + suffix + " ";
    webkit_web_view_load_html(view, html.c_str(), "zimg://localhost/");
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
        g_main_context_iteration(nullptr, TRUE);
        const char* title = webkit_web_view_get_title(view);
        double ms = 0;
        if (title && std::string_view(title).starts_with(prefix) &&
            std::sscanf(title + prefix.size(), "%lf %d", &ms, &failures) == 2)
            return ms;
    }
    return -1;
}

// Notes when the first request reached the handler and when the last answer left it, so
// that the handler's share of a web-view load can be told from the web view's own.
struct HandlerSpan {
    std::mutex mutex;
    std::optional<Clock::time_point> first_request, last_answer;
    void reset() {
        std::lock_guard lock(mutex);
        first_request.reset();
        last_answer.reset();
    }
    double ms() {
        std::lock_guard lock(mutex);
        if (!first_request || !last_answer) return -1;
        return std::chrono::duration<double, std::milli>(*last_answer - *first_request).count();
    }
};

class SpanResponder : public zv::SchemeResponder {
public:
    SpanResponder(std::shared_ptr<zv::SchemeResponder> inner, HandlerSpan& span) : inner_(std::move(inner)), span_(span) {}
    void respond(zv::SchemeResponse response) override {
        {
            std::lock_guard lock(span_.mutex);
            span_.last_answer = Clock::now();
        }
        inner_->respond(std::move(response));
    }

private:
    std::shared_ptr<zv::SchemeResponder> inner_;
    HandlerSpan& span_;
};


// Sets the modes a umask of `mask` gives: folders 0777 and files 0666 less the mask, over
// the cache folder and everything in it.
void apply_umask_modes(const std::filesystem::path& root, mode_t mask) {
    ::chmod(root.c_str(), 0777 & ~mask);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        ::chmod(entry.path().c_str(), (entry.is_directory() ? 0777 : 0666) & ~mask);
    }
}

// The same full cache read with folders and files as umask 002 leaves them (group-writable,
// trusted only for the user's private group) and as umask 022 leaves them, the two loads
// taken in turn within one run so that the machine's load falls on both alike.
void umask_pair(const std::vector<std::string>& urls, const std::string& api_base, std::size_t total_bytes, int rounds) {
    struct Side {
        explicit Side(mode_t m) : mask(m) {}
        mode_t mask;
        TempDir dir;
        FakeApp app;
        Figures warm;
    };
    std::unique_ptr<Side> both[2] = {std::make_unique<Side>(002), std::make_unique<Side>(022)};
    Side* sides[2] = {both[0].get(), both[1].get()};
    for (Side* pointer : sides) {
        Side& side = *pointer;
        side.app.manage_state(FakeApp::make_state(side.dir.path()));
        side.app.state().http = zv::HttpClient::create({.user_agent = zv::kUserAgent});
        side.app.state().api_override = api_base;
        std::size_t bytes = 0;
        int failures = 0;
        (void)load_page(side.app, urls, bytes, failures);  // fills the cache
        apply_umask_modes(side.app.state().cache_dir, side.mask);
    }
    for (int round = 0; round < rounds; ++round) {
        for (Side* pointer : sides) {
            Side& side = *pointer;
            std::size_t bytes = 0;
            int failures = 0;
            side.warm.add(load_page(side.app, urls, bytes, failures));
            if (failures != 0 || bytes != total_bytes) std::fprintf(stderr, "umask %03o round %d: %d failed answers\n", side.mask, round, failures);
        }
    }
    std::printf("the running user has a private group: %s (umask 002 folders are trusted only then)\n",
                zv::private_group() ? "yes" : "no");
    sides[0]->warm.print("zimg, filled cache, umask 002");
    sides[1]->warm.print("zimg, filled cache, umask 022");
    std::printf("umask 002 / umask 022: %.2fx (goal within 1.2x)\n", sides[0]->warm.median() / std::max(sides[1]->warm.median(), 1e-9));
    add_figure(std::to_string(kCovers) + " covers from a full cache, umask 002 folders", sides[0]->warm, "umask 022", &sides[1]->warm,
               "<= 1.2x");
}

int run_in_web_view(FakeApp& app, const std::vector<std::string>& urls, int rounds) {
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "--webview needs a display\n");
        return 1;
    }
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    HandlerSpan span;
    zv::install_uri_scheme(
        context, "zimg",
        [&span](zv::App& app, zv::SchemeRequest request, std::shared_ptr<zv::SchemeResponder> responder) {
            {
                std::lock_guard lock(span.mutex);
                if (!span.first_request) span.first_request = Clock::now();
            }
            zv::handle_image_scheme(app, std::move(request), std::make_shared<SpanResponder>(responder, span));
        },
        app);
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
    zv::set_webview_label(view, "main");
    GtkWidget* window = gtk_offscreen_window_new();
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);

    Figures cold, warm, cold_handler, warm_handler;
    for (int round = 0; round < rounds; ++round) {
        span.reset();
        // A new query each time keeps the web view's own cache out of it; the handler maps
        // every spelling to the same cache file.
        std::filesystem::remove_all(app.state().cache_dir / "img");
        int failures = 0;
        const std::string cold_suffix = "?c" + std::to_string(round);
        const double cold_ms = load_in_view(view, cover_page(urls, cold_suffix), cold_suffix, failures);
        if (cold_ms < 0 || failures != 0) {
            std::fprintf(stderr, "web view, cold round %d: %s\n", round, cold_ms < 0 ? "no answer" : "failed images");
            return 1;
        }
        cold.add(cold_ms);
        cold_handler.add(span.ms());
        span.reset();
        const std::string warm_suffix = "?w" + std::to_string(round);
        const double warm_ms = load_in_view(view, cover_page(urls, warm_suffix), warm_suffix, failures);
        if (warm_ms < 0 || failures != 0) {
            std::fprintf(stderr, "web view, warm round %d: %s\n", round, warm_ms < 0 ? "no answer" : "failed images");
            return 1;
        }
        warm.add(warm_ms);
        warm_handler.add(span.ms());
    }
    cold.print("web view, empty cache");
    cold_handler.print("  of which in the handler");
    warm.print("web view, filled cache");
    warm_handler.print("  of which in the handler");
    const std::string covers = std::to_string(kCovers) + " covers in a web view, ";
    add_figure(covers + "empty cache", cold);
    add_figure(covers + "filled cache", warm);
    gtk_widget_destroy(window);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const bool web_view = !args.empty() && args.front() == "--webview";
    if (web_view) args.erase(args.begin());
    const int rounds = args.size() > 0 ? std::max(1, std::atoi(args[0].c_str())) : 7;
    const std::size_t cover_bytes = (args.size() > 1 ? std::max(1, std::atoi(args[1].c_str())) : 150) * 1024;
    zv::http_global_init();

    // 60 distinct covers of about the asked size.
    const auto side = static_cast<std::uint32_t>(std::sqrt(static_cast<double>(cover_bytes) / 3));
    std::vector<std::string> covers;
    std::size_t total_bytes = 0;
    for (int i = 0; i < kCovers; ++i) {
        covers.push_back(make_png(side, static_cast<std::uint32_t>(i)));
        total_bytes += covers.back().size();
    }
    TestServer server(
        [&](const zv::testing::RecordedRequest& request) {
            ScriptedReply reply;
            const int index = std::atoi(request.target.c_str() + std::string_view("/cover/").size());
            if (index < 0 || index >= kCovers) {
                reply.status = 404;
                return reply;
            }
            reply.headers = {{"Content-Type", "image/png"}};
            reply.body = covers[static_cast<std::size_t>(index)];
            return reply;
        },
        std::chrono::hours(1));
    std::vector<std::string> urls;
    for (int i = 0; i < kCovers; ++i) urls.push_back(server.url("/cover/" + std::to_string(i)));

    TempDir dir;
    FakeApp app;
    app.manage_state(FakeApp::make_state(dir.path()));
    app.state().http = zv::HttpClient::create({.user_agent = zv::kUserAgent});
    // The covers come from a loopback server: with the API base on loopback too, the image
    // scheme serves local addresses, as in a development set-up.
    app.state().api_override = server.url("/api/v1");

    Figures cold, warm, curl, curl_start;
    std::size_t bytes = 0;
    int failures = 0;
    for (int round = 0; round < rounds; ++round) {
        std::filesystem::remove_all(app.state().cache_dir / "img");
        cold.add(load_page(app, urls, bytes, failures));
        if (failures != 0 || bytes != total_bytes) {
            std::fprintf(stderr, "cold round %d: %d failed answers, %zu bytes\n", round, failures, bytes);
            return 1;
        }
        warm.add(load_page(app, urls, bytes, failures));
        if (failures != 0 || bytes != total_bytes) {
            std::fprintf(stderr, "warm round %d: %d failed answers, %zu bytes\n", round, failures, bytes);
            return 1;
        }
        bool ok = false;
        curl.add(curl_parallel(urls, dir.path() / "curl.cfg", ok));
        const auto start = Clock::now();
        (void)std::system("curl --version >/dev/null 2>&1");
        curl_start.add(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!ok) {
            std::fprintf(stderr, "curl --parallel failed\n");
            return 1;
        }
    }

    std::printf("%d PNG covers of %zu KiB from a loopback server, all asked for at once\n", kCovers,
                covers.front().size() / 1024);
    cold.print("zimg, empty cache (fetch + store)");
    warm.print("zimg, filled cache");
    curl.print("curl --parallel (process included)");
    curl_start.print("  of which starting curl, about");
    std::printf("server saw at most %d requests at the same moment\n", server.max_concurrent_requests());
    const std::string label =
        std::to_string(kCovers) + " covers of " + std::to_string(covers.front().size() / 1024) + " KiB through zimg, ";
    add_figure(label + "empty cache (fetch + store)", cold, "curl --parallel", &curl, "<= 1.3x");
    add_figure(label + "filled cache", warm, "curl --parallel", &curl);
    umask_pair(urls, server.url("/api/v1"), total_bytes, rounds);
    if (web_view && run_in_web_view(app, urls, rounds) != 0) return 1;
    std::printf("\n");
    for (const auto& line : figure_lines) std::printf("%s\n", line.c_str());
    return 0;
}
