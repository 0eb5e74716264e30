// Service client figures.
//
// 1. `api_catalog` in fixtures mode over a generated catalogue of 5,000 games: time per
//    call for a few typical queries (no simulated latency, so the figure is the mock's
//    filtering, sorting and paging plus the request core and the cache write of page 1).
// 2. 200 `api_game` calls against the tests' loopback server, 16 in flight on the one API
//    client; beside it the bare client fetching the same addresses the same way, and
//    `curl --parallel --parallel-max 16` fetching them from a config file.
//
//   api_bench [rounds]
//
// Ends with "FIGURE" lines (medians) for bench/all.sh.
#include "api/api_request.h"
#include "api/store.h"
#include "lib/setup.h"
#include "net/http_client.h"
#include "state/app_state.h"
#include "support/fake_app.h"
#include "support/test_server.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using zv::json;
using zv::testing::FakeApp;
using zv::testing::RecordedRequest;
using zv::testing::ScriptedReply;
using zv::testing::TempDir;
using zv::testing::TestServer;

constexpr int kCatalogGames = 5000;
constexpr int kGameCalls = 200;
constexpr int kInFlight = 16;

// "FIGURE <name>\t<ours>\t<anchor>\t<ratio>\t<goal>" lines, printed at the end.
std::vector<std::string> figures;

// Timed work that failed: the program ends with status 1 (bench/all.sh lists it as failed).
bool failed_any = false;
void fail(const std::string& what) {
    failed_any = true;
    std::fprintf(stderr, "FAILED: %s\n", what.c_str());
}

double median_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

std::string ms_text(double ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ms", ms);
    return text;
}

void add_figure(const std::string& name, double ours_ms, const std::string& anchor = "", double anchor_ms = 0) {
    std::string ratio = "-";
    if (!anchor.empty() && anchor_ms > 0) {
        char text[32];
        std::snprintf(text, sizeof text, "%.2fx", ours_ms / anchor_ms);
        ratio = text;
    }
    figures.push_back("FIGURE\t" + name + "\t" + ms_text(ours_ms) + "\t" +
                      (anchor.empty() ? "-" : ms_text(anchor_ms) + " " + anchor) + "\t" + ratio + "\t-");
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

template <class T>
T run(FakeApp& app, zv::Task<T> task) {
    auto wrapped = [](zv::Task<T> inner) -> zv::Task<std::optional<T>> { co_return co_await std::move(inner); };
    return std::move(*zv::testing::run_task(app, wrapped(std::move(task))));
}

json make_catalog() {
    const char* tags[] = {"action", "puzzle", "rpg", "racing", "co-op", "horror", "strategy", "casual", "retro", "music"};
    const char* platforms[] = {"linux", "windows", "macos", "web", "android", "gba"};
    const char* words[] = {"Copper", "Velvet", "Star", "Hollow", "Brass", "Ember", "Tin", "Lantern", "Orchard", "Tide"};
    json games = json::array();
    for (int i = 0; i < kCatalogGames; ++i) {
        std::string title = std::string(words[i % 10]) + " " + words[(i / 10) % 10] + " " + std::to_string(i);
        std::string slug;
        for (char c : title) slug += c == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        games.push_back({
            {"id", i + 1},
            {"slug", slug},
            {"title", title},
            {"tagline", "A generated game about " + std::string(words[(i / 3) % 10]) + " things."},
            {"creator", {{"username", "maker" + std::to_string(i % 97)}, {"display_name", "Maker"}}},
            {"rating", {{"total", i * 7 % 1000}, {"positive", i * 5 % 700}, {"percent", i % 101}}},
            {"platforms", {platforms[i % 6], platforms[(i / 6) % 6]}},
            {"tags", {tags[i % 10], tags[(i / 10) % 10], tags[(i / 100) % 10]}},
            {"downloads", (i * 7919) % 100000},
            {"created_at", "2024-0" + std::to_string(1 + i % 9) + "-12T06:32:45Z"},
            {"updated_at", "2024-1" + std::to_string(i % 3) + "-22T06:32:45Z"},
            {"latest_version", "1." + std::to_string(i % 10) + ".0"},
        });
    }
    return json{{"games", games}};
}

json game_record(const std::string& slug) {
    json builds = json::array();
    for (const char* platform : {"linux", "windows", "web", "android"}) {
        builds.push_back({{"id", 10},
                          {"platform", platform},
                          {"arch", std::string(platform) == "linux" ? "x64" : "any"},
                          {"kind", "zip"},
                          {"size", 123456789},
                          {"sha256", std::string(64, 'a')},
                          {"url", "https://cdn.example/builds/" + slug + "/" + platform + ".zip"}});
    }
    builds[2]["play_url"] = "https://play.example/" + slug;
    return json{{"slug", slug},
                {"title", "Game " + slug},
                {"description_html", std::string(1500, 'x')},
                {"screenshots", {"https://cdn.example/1.png", "https://cdn.example/2.png"}},
                {"latest", {{"version", "2.0.1"}, {"notes", "Fixes."}, {"builds", builds}}}};
}

void catalogue_figures(int rounds) {
    ::setenv("ZORVANE_FIXTURES_LATENCY_MS", "0", 1);
    TempDir dir;
    {
        std::filesystem::create_directories(dir.path() / "fixtures");
        std::ofstream(dir.path() / "fixtures" / "catalog.json") << make_catalog().dump();
    }
    FakeApp app;
    app.manage_state(FakeApp::make_state(dir.path() / "state"));
    app.state().fixtures_dir = dir.path() / "fixtures";

    struct Query {
        const char* name;
        std::optional<std::string> q, tag, platform, sort;
        std::optional<std::uint32_t> page;
    };
    const std::vector<Query> queries = {
        {"page 1, default order", {}, {}, {}, {}, {}},
        {"search \"star\"", "star", {}, {}, {}, {}},
        {"tag puzzle, platform linux", {}, "puzzle", "linux", {}, {}},
        {"sort new, page 40", {}, {}, {}, "new", 40u},
        {"sort title", {}, {}, {}, "title", {}},
    };
    std::printf("api_catalog, fixtures mode, %d games, %d rounds each:\n", kCatalogGames, rounds);
    for (const Query& query : queries) {
        std::vector<double> times;
        std::size_t shown = 0;
        for (int i = 0; i < rounds; ++i) {
            const auto start = Clock::now();
            auto page = run(app, zv::api_catalog(app, query.q, query.tag, query.platform, query.sort, query.page, {}));
            times.push_back(ms_since(start));
            if (!page) {
                fail(std::string("api_catalog, ") + query.name + ": " + page.error().message);
                return;
            }
            shown = page.value().value("games", json::array()).size();
        }
        std::sort(times.begin(), times.end());
        double sum = 0;
        for (double t : times) sum += t;
        std::printf("  %-28s mean %7.2f ms  median %7.2f ms  (%zu games on the page)\n", query.name, sum / times.size(),
                    times[times.size() / 2], shown);
        add_figure(std::string("api_catalog, ") + std::to_string(kCatalogGames) + " games: " + query.name,
                   times[times.size() / 2]);
    }
}

// Runs `calls` jobs with `in_flight` coroutines pulling the next index. Milliseconds in all.
double run_in_flight(FakeApp& app, int calls, int in_flight, std::function<zv::Task<bool>(int)> job, int& failures) {
    std::atomic<int> next{0};
    std::atomic<int> failed{0};
    std::vector<std::future<void>> done;
    const auto start = Clock::now();
    for (int w = 0; w < in_flight; ++w) {
        auto promise = std::make_shared<std::promise<void>>();
        done.push_back(promise->get_future());
        app.runtime().spawn_task("bench", [&, promise]() -> zv::Task<void> {
            for (int i = next++; i < calls; i = next++) {
                auto run_job = job(i);
                if (!co_await std::move(run_job)) ++failed;
            }
            promise->set_value();
        });
    }
    for (auto& f : done) f.wait();
    failures = failed.load();
    return ms_since(start);
}

double curl_parallel(const std::vector<std::string>& urls, const std::filesystem::path& config, bool& ok) {
    {
        std::ofstream out(config);
        for (const auto& url : urls) out << "url = \"" << url << "\"\noutput = \"/dev/null\"\n";
    }
    const std::string max = std::to_string(kInFlight);
    const std::string config_text = config.string();
    std::vector<const char*> argv = {"curl", "--silent", "--no-progress-meter", "--fail", "--parallel", "--parallel-max", max.c_str(),
                                     "-K", config_text.c_str(), nullptr};
    const auto start = Clock::now();
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned =
        ::posix_spawnp(&pid, "curl", &actions, nullptr, const_cast<char* const*>(argv.data()), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        ok = false;
        return 0;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return ms_since(start);
}

void loopback_figures(int rounds) {
    TestServer server([](const RecordedRequest& request) {
        ScriptedReply reply;
        const std::string prefix = "/api/v1/games/";
        std::string slug = request.target.starts_with(prefix) ? request.target.substr(prefix.size()) : "x";
        reply.headers = {{"Content-Type", "application/json"}};
        reply.body = game_record(slug).dump();
        return reply;
    }, std::chrono::minutes(10));
    TempDir dir;
    FakeApp app;
    app.manage_state(FakeApp::make_state(dir.path()));
    zv::HttpClientConfig config;
    config.user_agent = zv::kUserAgent;
    config.idle_connection_timeout = std::chrono::seconds(60);
    app.state().http = zv::HttpClient::create(config);
    app.state().api_override = server.url("/api/v1");

    std::vector<std::string> slugs, urls;
    for (int i = 0; i < kGameCalls; ++i) {
        char slug[32];
        std::snprintf(slug, sizeof slug, "game-%03d", i);
        slugs.push_back(slug);
        urls.push_back(server.url("/api/v1/games/") + slug);
    }

    std::printf("\n%d game records from a loopback server, %d in flight, %d rounds:\n", kGameCalls, kInFlight, rounds);
    std::vector<double> api_times, raw_times, curl_times;
    for (int round = 0; round < rounds; ++round) {
        int failures = 0;
        const double api_ms = run_in_flight(app, kGameCalls, kInFlight, [&](int i) -> zv::Task<bool> {
            auto game = co_await zv::api_game(app, slugs[i]);
            co_return game.ok();
        }, failures);
        std::printf("  round %d  api_game (parse, build choice, cache write): %7.1f ms  %5.2f ms/call  failures %d\n",
                    round + 1, api_ms, api_ms / kGameCalls, failures);
        api_times.push_back(api_ms);
        if (failures > 0) fail("api_game: " + std::to_string(failures) + " of " + std::to_string(kGameCalls) + " calls failed");

        auto client = app.state().http;
        const double raw_ms = run_in_flight(app, kGameCalls, kInFlight, [&](int i) -> zv::Task<bool> {
            zv::HttpRequest request;
            request.url = urls[i];
            request.headers = {{"Accept", "application/json"}};
            auto response = co_await client->fetch(std::move(request));
            co_return response.failure == zv::HttpFailure::none && response.status == 200;
        }, failures);
        std::printf("  round %d  HttpClient::fetch alone:                     %7.1f ms  %5.2f ms/call  failures %d\n",
                    round + 1, raw_ms, raw_ms / kGameCalls, failures);
        raw_times.push_back(raw_ms);
        if (failures > 0) fail("HttpClient::fetch: " + std::to_string(failures) + " of " + std::to_string(kGameCalls) + " calls failed");

        bool ok = false;
        const double curl_ms = curl_parallel(urls, dir.path() / "curl.cfg", ok);
        std::printf("  round %d  curl --parallel --parallel-max %d (process included): %7.1f ms%s\n", round + 1, kInFlight,
                    curl_ms, ok ? "" : "  (curl failed)");
        if (ok) curl_times.push_back(curl_ms);
        else fail("curl --parallel failed");
    }
    const std::string calls = std::to_string(kGameCalls) + " game records, " + std::to_string(kInFlight) + " in flight";
    const std::string curl = curl_times.empty() ? "" : "curl --parallel";
    add_figure(calls + ": api_game", median_of(api_times), curl, median_of(curl_times));
    add_figure(calls + ": HttpClient::fetch alone", median_of(raw_times), curl, median_of(curl_times));
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    catalogue_figures(std::max(rounds, 5));
    loopback_figures(rounds);
    std::printf("\n");
    for (const auto& line : figures) std::printf("%s\n", line.c_str());
    return failed_any ? 1 : 0;
}
