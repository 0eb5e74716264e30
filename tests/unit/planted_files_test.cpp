// Special files planted where the launcher reads and writes its own files: a FIFO, a link to
// /dev/zero, a directory, a file over the cap of its kind, and a link at the temporary name
// of a write. Every read counts such a file as missing, without blocking and without reading
// without bound; every write leaves the link's target alone and puts our own regular file in
// place. Each case runs the real function under a time limit.
#include "auth/session.h"
#include "auth/signin.h"
#include "cache/image_scheme.h"
#include "cache/json_cache.h"
#include "commands/bootstrap.h"
#include "commands/settings_commands.h"
#include "disk/atomic_write.h"
#include "disk/own_files.h"
#include "disk/trust.h"
#include "ground/hex.h"
#include "placement/installs.h"
#include "lib/setup.h"
#include "net/http_client.h"
#include "net/service_transport.h"
#include "state/app_state.h"
#include "state/files.h"
#include "state/records.h"
#include "support/core_support.h"
#include "support/fake_app.h"
#include "support/test_server.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

namespace zv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::EnvOverride;
using testing::FakeApp;
using testing::ScriptedReply;
using testing::TempDir;
using testing::TestServer;

enum class Plant { fifo, link_to_dev_zero, directory, oversized };

const char* plant_name(Plant kind) {
    switch (kind) {
        case Plant::fifo: return "a FIFO";
        case Plant::link_to_dev_zero: return "a link to /dev/zero";
        case Plant::directory: return "a directory";
        case Plant::oversized: return "an oversized file";
    }
    return "?";
}

constexpr Plant kReadPlants[] = {Plant::fifo, Plant::link_to_dev_zero, Plant::directory, Plant::oversized};

// Puts the special file at `at`. The oversized file holds `content` (what a reader would
// take in if it read the file) padded with white space to one byte over `cap`, so only the
// cap refuses it.
void plant(const fs::path& at, Plant kind, std::uint64_t cap, const std::string& content) {
    fs::create_directories(at.parent_path());
    fs::remove_all(at);
    switch (kind) {
        case Plant::fifo:
            ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0) << at;
            break;
        case Plant::link_to_dev_zero:
            fs::create_symlink("/dev/zero", at);
            break;
        case Plant::directory:
            fs::create_directory(at);
            break;
        case Plant::oversized: {
            std::ofstream out(at, std::ios::binary);
            out << content << std::string(cap + 1 - content.size(), ' ');
            break;
        }
    }
}

// Runs `body` on a thread of its own; a case that has not ended within the limit ends the
// whole test program with a failure (the blocked thread cannot be taken back).
void within_limit(const std::string& what, std::function<void()> body) {
    auto ended = std::make_shared<std::promise<void>>();
    auto future = ended->get_future();
    std::thread([body = std::move(body), ended] {
        body();
        ended->set_value();
    }).detach();
    if (future.wait_for(20s) != std::future_status::ready) {
        std::fprintf(stderr, "FAILED: %s did not end within 20 s\n", what.c_str());
        std::fflush(stderr);
        std::_Exit(1);
    }
}

// A temporary home with the XDG variables pointing into it, in fixtures mode (no desktop
// registration).
struct TempHome {
    TempDir dir;
    EnvOverride home{"HOME", dir.path().c_str()};
    EnvOverride data{"XDG_DATA_HOME", (dir.path() / "data").c_str()};
    EnvOverride config{"XDG_CONFIG_HOME", (dir.path() / "config").c_str()};
    EnvOverride cache{"XDG_CACHE_HOME", (dir.path() / "cache").c_str()};
    EnvOverride api{"ZORVANE_API", nullptr};
    EnvOverride fixtures{"ZORVANE_FIXTURES", "1"};
    EnvOverride fixtures_dir{"ZORVANE_FIXTURES_DIR", nullptr};
    fs::path config_dir() const { return dir.path() / "config/games.zorvane.launcher/fixtures"; }
    fs::path data_dir() const { return dir.path() / "data/games.zorvane.launcher/fixtures"; }
};

// ---- reads ---------------------------------------------------------------------------

// The files set-up reads: each planted file gives the defaults, and set-up goes on.
TEST(PlantedFiles, SetupReadsOnlyRegularFilesWithinTheCap) {
    struct File {
        const char* name;
        std::string content;  // a content that would change the state when read
    };
    for (const File& file : {File{"settings.json", R"({"auto_update_games":false})"},
                             File{"auth.json", R"({"token":"t","user":null})"},
                             File{"installs.json", R"({"g":"/nowhere/g"})"}}) {
        for (Plant kind : kReadPlants) {
            const std::string what = std::string(file.name) + " as " + plant_name(kind);
            SCOPED_TRACE(what);
            TempHome home;
            const fs::path at = std::string_view(file.name) == "installs.json" ? home.data_dir() / file.name
                                                                               : home.config_dir() / file.name;
            plant(at, kind, kRecordFileCap, file.content);
            FakeApp app;
            within_limit(what, [&] { ASSERT_TRUE(setup_app(app)); });
            EXPECT_EQ(app.state().settings.copy(), Settings{});
            EXPECT_FALSE(app.state().auth.copy().has_value());
            EXPECT_TRUE(app.state().installs.copy().empty());
        }
    }
}

TEST(PlantedFiles, RecordAndCacheReadersCountSpecialFilesAsMissing) {
    TempDir dir;
    FakeApp app;
    app.manage_state(FakeApp::make_state(dir.path()));
    AppState& state = app.state();
    const fs::path game = dir.path() / "games" / "hollow";
    fs::create_directories(game);

    struct Reader {
        std::string name;
        fs::path file;
        std::uint64_t cap;
        std::string content;  // what the reader would take in if it read the file
        std::function<bool()> reads_as_missing;
    };
    const Reader readers[] = {
        {".zorvane.json", game / kInstallRecordFile, kRecordFileCap, R"({"slug":"hollow","title":"Hollow"})",
         [&] { return !read_trusted_install_record(game).has_value(); }},
        {"a JSON cache entry (cache_get)", json_cache_path(state, "home"), kMaxApiReplyBytes, R"({"rows":1})",
         [&] { return cache_get(state, "home").is_null(); }},
        {"a JSON cache entry (bootstrap)", json_cache_path(state, "library"), kMaxApiReplyBytes, R"({"games":[]})",
         [&] {
             state.auth.set(Auth{"tok", json::object()});
             return commands::bootstrap(app)["cache"]["library"].is_null();
         }},
        {"the host name file", dir.path() / "hostname", 64 * 1024, "box",
         [&] {
             EnvOverride computer("COMPUTERNAME", nullptr);
             EnvOverride host("HOSTNAME", nullptr);
             return make_device_name((dir.path() / "hostname").c_str()) == "Linux PC (launcher)";
         }},
    };
    for (const Reader& reader : readers) {
        for (Plant kind : kReadPlants) {
            const std::string what = reader.name + " as " + plant_name(kind);
            SCOPED_TRACE(what);
            plant(reader.file, kind, reader.cap, reader.content);
            bool missing = false;
            within_limit(what, [&] { missing = reader.reads_as_missing(); });
            EXPECT_TRUE(missing);
        }
    }
}

// A special file in the image cache under an image's name is not an answer: the image is
// fetched, and every request gets its answer (none ties up a pool thread).
TEST(PlantedFiles, ImageCacheEntriesThatAreSpecialFilesAreFetchedAgain) {
    TempDir dir;
    FakeApp app;
    app.manage_state(FakeApp::make_state(dir.path()));
    app.state().http = HttpClient::create({.user_agent = kUserAgent});
    TestServer server([](const testing::RecordedRequest&) {
        ScriptedReply reply;
        reply.body = "GIF89a-image";
        return reply;
    });
    app.state().api_override = server.url("/api/v1");

    int n = 0;
    for (Plant kind : kReadPlants) {
        // More requests than the blocking pool has threads, each on a planted entry.
        std::vector<std::future<SchemeResponse>> answers;
        for (int i = 0; i < 12; ++i, ++n) {
            const std::string url = server.url("/img/" + std::to_string(n) + ".gif");
            plant(image_cache_path(app.state(), url), kind, kMaxImageBytes, "GIF89a-stale");
            struct Responder : SchemeResponder {
                std::promise<SchemeResponse> promise;
                void respond(SchemeResponse response) override { promise.set_value(std::move(response)); }
            };
            auto responder = std::make_shared<Responder>();
            answers.push_back(responder->promise.get_future());
            handle_image_scheme(app, SchemeRequest{"main", "zimg://localhost/" + hex_encode(url), "GET"}, responder);
        }
        within_limit(std::string("image cache entries as ") + plant_name(kind), [&] {
            for (auto& answer : answers) {
                const SchemeResponse response = answer.get();
                EXPECT_EQ(response.status, 200) << plant_name(kind);
                EXPECT_EQ(response.body, "GIF89a-image") << plant_name(kind);
            }
        });
    }
    // cache_info answers as well.
    within_limit("cache_info", [&] { EXPECT_TRUE(testing::run_task(app, cache_info(app)).ok()); });
}

// ---- writes --------------------------------------------------------------------------

// A link planted at a write's temporary name: the write creates its own temporary file,
// so the link's target keeps its content and the target becomes a regular file.
TEST(PlantedFiles, WritesNeverGoThroughALinkAtTheTemporaryName) {
    TempDir dir;
    FakeApp app;
    app.manage_state(FakeApp::make_state(dir.path()));
    AppState& state = app.state();
    const fs::path outside = dir.path() / "outside.txt";

    struct Writer {
        std::string name;
        fs::path target;
        std::vector<fs::path> temp_names;  // none: the names the next writes take
        std::function<void()> write;
        std::string expected;  // a piece of the written content
    };
    const fs::path image = image_cache_path(state, "https://img.example/cover.png");
    // The names the next writes of this process would take for a target.
    const auto next_temps = [](const fs::path& target) {
        const std::string taken = temp_path_for(target).filename().string();
        const std::string prefix = taken.substr(0, taken.rfind('-') + 1);
        const std::uint64_t next = std::stoull(taken.substr(prefix.size())) + 1;
        std::vector<fs::path> names;
        for (std::uint64_t n = next; n < next + 4; ++n) names.push_back(target.parent_path() / (prefix + std::to_string(n) + ".tmp~"));
        return names;
    };
    const Writer writers[] = {
        {"settings.json", state.config_dir / "settings.json", {},
         [&] { ASSERT_TRUE(commands::settings_set(app, json{{"auto_update_games", false}}).ok()); },
         "\"auto_update_games\": false"},
        {"auth.json", state.config_dir / "auth.json", {},
         [&] { (void)set_auth(app, Auth{"tok-2", json{{"username", "ann"}}}); }, "tok-2"},
        {"installs.json", state.data_dir / "installs.json", {},
         [&] { (void)save_installs(state); }, "{"},
        {"a JSON cache entry", json_cache_path(state, "home"), {},
         [&] { cache_put(state, "home", json{{"rows", 3}}); }, "\"rows\":3"},
        {"an image cache entry", image, {},
         [&] { ASSERT_FALSE(write_own_file(image, "PNG-bytes")); }, "PNG-bytes"},
    };
    for (const Writer& writer : writers) {
        SCOPED_TRACE(writer.name);
        std::ofstream(outside, std::ios::trunc) << "keep";
        const std::vector<fs::path> temps = writer.temp_names.empty() ? next_temps(writer.target) : writer.temp_names;
        for (const auto& temp : temps) {
            fs::create_directories(temp.parent_path());
            fs::remove(temp);
            fs::create_symlink(outside, temp);
        }
        within_limit(writer.name, writer.write);
        EXPECT_EQ(read_file_bytes(outside), "keep");
        EXPECT_FALSE(fs::is_symlink(writer.target));
        EXPECT_TRUE(fs::is_regular_file(writer.target));
        const auto written = read_file_bytes(writer.target, kMaxApiReplyBytes);
        ASSERT_TRUE(written);
        EXPECT_NE(written->find(writer.expected), std::string::npos) << *written;
        for (const auto& temp : temps) {
            // A name already taken is passed over, not removed.
            if (writer.temp_names.empty()) { EXPECT_TRUE(fs::is_symlink(temp)) << temp; }
            fs::remove(temp);
        }
    }
}

}  // namespace
}  // namespace zv
