// The `zimg` scheme: address decoding, fixture images, the image cache in front of the
// network, size caps and failures against a loopback server, and content-type sniffing.
#include "cache/image_scheme.h"
#include "disk/own_files.h"
#include "ground/hex.h"

#include "cache/json_cache.h"
#include "lib/setup.h"
#include "net/http_client.h"
#include "state/app_state.h"
#include "state/files.h"
#include "support/core_support.h"
#include "support/fake_app.h"
#include "support/file_helpers.h"
#include "support/test_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>

namespace zv {
namespace {

using namespace std::chrono_literals;
using testing::FakeApp;
using testing::RecordedRequest;
using testing::ScriptedReply;
using testing::TempDir;
using testing::TestServer;

// The PNG signature followed by plain text; the sniffer already answers image/png on its first
// four bytes (see the "png magic only" case), so every reply carrying these bytes should come back
// typed image/png.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "cover-bytes";
// The Cache-Control that expect_image demands of every 200 answer; failure answers carry no-store
// instead.
constexpr const char* kYear = "public, max-age=31536000, immutable";

// Builds a scheme address from a URL: the URL's bytes, hex-encoded, as the path under localhost.
// Tests that need a malformed address write it out by hand instead.
std::string zimg(std::string_view url) { return "zimg://localhost/" + hex_encode(url); }

// Keeps what the handler answers and counts how often it answers.
class RecordingResponder : public SchemeResponder {
public:
    // Counts every answer but hands only the first to the promise, since a promise takes one value
    // and a second set_value would throw; ask then checks that the count is exactly one.
    void respond(SchemeResponse response) override {
        if (calls_.fetch_add(1) == 0) promise_.set_value(std::move(response));
    }
    // A promise's future can be taken only once, so each responder serves a single wait.
    std::future<SchemeResponse> future() { return promise_.get_future(); }
    int calls() const { return calls_.load(); }

private:
    std::promise<SchemeResponse> promise_;
    std::atomic<int> calls_{0};
};

// One app per test: its state lives in a temporary directory, so the image cache (cache_dir/img)
// starts absent and is removed with the directory.
struct Harness {
    TempDir dir;
    FakeApp app;

    // manage_state must run first, because state(), used on the next lines, reads the managed
    // state.
    Harness() {
        app.manage_state(FakeApp::make_state(dir.path()));
        app.state().http = HttpClient::create({.user_agent = kUserAgent});
        // An API base on loopback, as in a development set-up: images on this machine's
        // test servers may be fetched.
        app.state().api_override = "http://127.0.0.1:9/api/v1";
    }
    AppState& state() { return app.state(); }
    // The image cache directory; several tests check that it was never created, to show nothing
    // was stored.
    std::filesystem::path img_dir() { return state().cache_dir / "img"; }

    // Sends one GET under the given web-view label and waits up to 40 s for the answer. The
    // responder is shared, so the handler may keep it after ask returns. A timeout records a
    // failure and returns an empty response, which then fails the caller's own checks as well.
    SchemeResponse ask(const std::string& uri, const std::string& label = "main") {
        auto responder = std::make_shared<RecordingResponder>();
        auto answer = responder->future();
        handle_image_scheme(app, SchemeRequest{label, uri, "GET"}, responder);
        if (answer.wait_for(40s) != std::future_status::ready) {
            ADD_FAILURE() << "no answer for " << uri;
            return {};
        }
        auto response = answer.get();
        std::this_thread::sleep_for(1ms);  // room for a second answer, which must not come
        // A handler that answered twice shows up here, even though the promise kept only the first
        // answer.
        EXPECT_EQ(responder->calls(), 1) << uri;
        return response;
    }
};

// Every refusal or failure answer has exactly these two headers, in this order; the body defaults
// to empty, the form most refusals take.
void expect_failure(const SchemeResponse& response, std::uint16_t status, std::string_view body = "") {
    EXPECT_EQ(response.status, status);
    EXPECT_EQ(response.body, body);
    ASSERT_EQ(response.headers.size(), 2u);
    EXPECT_EQ(response.headers[0], (std::pair<std::string, std::string>{"Content-Type", "text/plain"}));
    EXPECT_EQ(response.headers[1], (std::pair<std::string, std::string>{"Cache-Control", "no-store"}));
}

// A successful image answer: status 200, the sniffed or named type, and the long-lived
// Cache-Control.
void expect_image(const SchemeResponse& response, std::string_view type, std::string_view body) {
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, body);
    ASSERT_EQ(response.headers.size(), 2u);
    EXPECT_EQ(response.headers[0], (std::pair<std::string, std::string>{"Content-Type", std::string(type)}));
    EXPECT_EQ(response.headers[1], (std::pair<std::string, std::string>{"Cache-Control", kYear}));
}

// Counts only the regular files directly in dir, so a stray temporary file from a store would show
// up. A missing dir counts 0 without throwing, because exists is asked with an error code.
std::size_t files_in(const std::filesystem::path& dir) {
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) return 0;
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) n += entry.is_regular_file() ? 1 : 0;
    return n;
}

// Only the body is set; the status and every other field keep ScriptedReply's defaults.
ScriptedReply body_reply(std::string body) {
    ScriptedReply reply;
    reply.body = std::move(body);
    return reply;
}

// ---------------------------------------------------------------------------------------

TEST(ImageSchemeAddress, MalformedAndRefusedAddresses) {
    struct Case {
        const char* name;
        std::string uri;
        std::uint16_t status;
        std::string body;
    };
    // A path missing altogether is a 400 with an empty body. A path that does not decode (odd
    // length, a non-hex digit, bytes that are not UTF-8) is a 400 with "bad image url". A decoded
    // URL with a refused scheme (capital HTTPS, file, ftp) is a 400 with an empty body. Fixture
    // URLs are 404 while no fixtures directory is set, but "fixture:/" lacks the prefix and is
    // refused like any other scheme.
    const std::vector<Case> cases = {
        {"empty path", "zimg://localhost/", 400, ""},
        {"no path at all", "zimg://localhost", 400, ""},
        {"odd number of digits", "zimg://localhost/687", 400, "bad image url"},
        {"not a hex digit", "zimg://localhost/6g", 400, "bad image url"},
        {"bytes that are not UTF-8", "zimg://localhost/ff", 400, "bad image url"},
        {"capital scheme", zimg("HTTPS://example.com/a.png"), 400, ""},
        {"another scheme", zimg("file:///etc/hostname"), 400, ""},
        {"ftp", zimg("ftp://example.com/a.png"), 400, ""},
        {"fixture outside fixtures mode", zimg("fixture://images/a.png"), 404, ""},
        {"bare fixture prefix outside fixtures mode", zimg("fixture://"), 404, ""},
        {"fixture prefix cut short", zimg("fixture:/"), 400, ""},
    };
    // One harness serves every case, so the final check covers all of them.
    Harness h;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_failure(h.ask(c.uri), c.status, c.body);
    }
    // No refused address may create the image cache directory.
    EXPECT_FALSE(std::filesystem::exists(h.img_dir()));
}

TEST(ImageSchemeAddress, SlashesCaseAndQueryDoNotChangeTheUrl) {
    Harness h;
    TestServer server(TestServer::always(body_reply(kPng)));
    const std::string url = server.url("/covers/one.png");
    std::string upper = hex_encode(url);
    // Upper-case hex digits must decode to the same URL; the cast to unsigned char keeps toupper
    // defined for every byte.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    expect_image(h.ask("zimg://localhost/" + upper), "image/png", kPng);
    // Extra slashes before the hex are skipped.
    expect_image(h.ask("zimg://localhost///" + hex_encode(url)), "image/png", kPng);
    // A query and a fragment after the hex are dropped, not decoded.
    expect_image(h.ask(zimg(url) + "?v=2#top"), "image/png", kPng);
    EXPECT_EQ(server.request_count(), 1u);  // one URL, one fetch; the rest came from the cache
}

TEST(ImageSchemeAddress, OtherWebViewsGetForbidden) {
    Harness h;
    TestServer server(TestServer::always(body_reply(kPng)));
    // Only the exact label "main" is served: a different case, a trailing space or an empty label
    // each count as another web view.
    for (const char* label : {"game-window", "", "Main", "main "}) {
        SCOPED_TRACE(label);
        auto response = h.ask(zimg(server.url("/a.png")), label);
        EXPECT_EQ(response.status, 403);
        // Forbidden answers carry no headers at all, unlike the two that expect_failure checks
        // for.
        EXPECT_TRUE(response.headers.empty());
        EXPECT_TRUE(response.body.empty());
    }
    // The refusal comes before any fetch or cache work.
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_FALSE(std::filesystem::exists(h.img_dir()));
}

// ---------------------------------------------------------------------------------------

TEST(ImageSchemeFixtures, ServedFromTheFixturesDirectoryOnly) {
    Harness h;
    const auto fixtures = h.dir.path() / "fixtures";
    std::filesystem::create_directories(fixtures / "images");
    std::ofstream(fixtures / "images" / "cover.png", std::ios::binary) << kPng;
    std::ofstream(fixtures / "images" / "logo.svg", std::ios::binary) << "<SVG></SVG>";
    // A PNG beside the fixtures directory, the target of the escape cases below.
    std::ofstream(h.dir.path() / "secret.png", std::ios::binary) << kPng;
    // Set only after the files exist; until then, fixture URLs answer 404, as in the address test.
    h.state().fixtures_dir = fixtures;

    expect_image(h.ask(zimg("fixture://images/cover.png")), "image/png", kPng);
    // The type here comes from the .svg name: the content "<SVG>" in capitals would sniff as
    // application/octet-stream (see the sniff cases).
    expect_image(h.ask(zimg("fixture://images/logo.svg")), "image/svg+xml", "<SVG></SVG>");

    struct Case {
        const char* name;
        std::string url;
        std::uint16_t status;
    };
    // A missing file or a directory answers 404, while any ".." (even inside one name, as in
    // cover..png) or an absolute path answers 400.
    const std::vector<Case> refused = {
        {"missing file", "fixture://images/none.png", 404},
        {"a directory", "fixture://images", 404},
        {"climbing out", "fixture://../secret.png", 400},
        {"two dots inside a name", "fixture://images/cover..png", 400},
        {"absolute path", "fixture://" + (h.dir.path() / "secret.png").string(), 400},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        expect_failure(h.ask(zimg(c.url)), c.status);
    }
    EXPECT_FALSE(std::filesystem::exists(h.img_dir()));  // fixture images are never cached
}

// ---------------------------------------------------------------------------------------

TEST(ImageSchemeCache, FetchOnceThenServeFromDisk) {
    Harness h;
    // A sign-in is set so that its absence from the image request below shows something.
    h.state().auth.set(Auth{"secret-token", json::object()});
    TestServer server(TestServer::always(body_reply(kPng)));
    const std::string url = server.url("/covers/a.png");

    expect_image(h.ask(zimg(url)), "image/png", kPng);
    expect_image(h.ask(zimg(url)), "image/png", kPng);

    // Asserted before requests()[0] is read, so an empty list is never indexed.
    ASSERT_EQ(server.request_count(), 1u);
    const auto sent = server.requests()[0];
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.target, "/covers/a.png");
    EXPECT_FALSE(sent.header("Authorization"));  // images never carry the sign-in
    EXPECT_EQ(sent.header("User-Agent"), kUserAgent);

    const auto cache_file = image_cache_path(h.state(), url);
    EXPECT_EQ(cache_file.parent_path(), h.img_dir());
    // The cache file is named by the first 32 characters of the URL's SHA-256 hex and sits
    // directly under img, so equal URLs share one file.
    EXPECT_EQ(cache_file.filename().string(), sha256_hex(url).substr(0, 32));
    EXPECT_EQ(read_file_bytes(cache_file), kPng);
    EXPECT_EQ(files_in(h.img_dir()), 1u);  // no temporary file left behind
}

// A fetched image is kept as the user's alone whatever the umask: the file 0600, the
// folders made for it 0700.
TEST(ImageSchemeCache, AStoredImageIsTheUsersAloneUnderAnyUmask) {
    Harness h;
    // With a zero umask, any mode the code does not set itself would be open to group and others,
    // so 0700 and 0600 must come from the code.
    testing::ScopedUmask umask(0);
    TestServer server(TestServer::always(body_reply(kPng)));
    const std::string url = server.url("/covers/b.png");
    expect_image(h.ask(zimg(url)), "image/png", kPng);
    // The answer comes before the copy is stored: wait for the copy.
    const auto cache_file = image_cache_path(h.state(), url);
    // Polls every 5 ms, up to 4000 times (about 20 s), until the stored copy can be read.
    for (int i = 0; i < 4000 && !read_file_bytes(cache_file); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(read_file_bytes(cache_file), kPng);
    // modes_other_than lists the entries under img whose mode differs from 0700 for folders or
    // 0600 for files; the list must be empty.
    EXPECT_EQ(testing::modes_other_than(h.img_dir(), 0700, 0600), std::vector<std::string>{});
}

TEST(ImageSchemeCache, CachedBytesWinOverTheNetwork) {
    Harness h;
    TestServer server(TestServer::always(body_reply(kPng)));
    struct Case {
        const char* name;
        std::string url;
        std::string stored;
        std::string type;
    };
    // Stored bytes are served as they are and typed by sniffing: GIF bytes under a .png URL come
    // back as image/gif, and an empty file, having no magic, becomes application/octet-stream
    // unless its URL ends in .svg.
    const std::vector<Case> cases = {
        {"stored GIF", server.url("/x.png"), "GIF89a....", "image/gif"},
        {"empty file", server.url("/empty"), "", "application/octet-stream"},
        {"empty file of an .svg URL", server.url("/empty.svg"), "", "image/svg+xml"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // write_own_file returns something that tests false on success, so ASSERT_FALSE checks
        // that the write worked before ask runs.
        ASSERT_FALSE(write_own_file(image_cache_path(h.state(), c.url), c.stored));
        expect_image(h.ask(zimg(c.url)), c.type, c.stored);
    }
    // Every case was answered from disk.
    EXPECT_EQ(server.request_count(), 0u);
}

TEST(ImageSchemeCache, FailedStoreStillAnswersTheImage) {
    Harness h;
    TestServer server(TestServer::always(body_reply(kPng)));
    // A regular file where the img directory belongs, so no copy can be stored.
    std::ofstream(h.img_dir()) << "a file where the directory should be";

    expect_image(h.ask(zimg(server.url("/a.png"))), "image/png", kPng);
    expect_image(h.ask(zimg(server.url("/a.png"))), "image/png", kPng);
    // Two fetches: the failed store leaves nothing to serve the second ask from.
    EXPECT_EQ(server.request_count(), 2u);
}

// ---------------------------------------------------------------------------------------

TEST(ImageSchemeFetch, FailuresAnswer502AndStoreNothing) {
    TestServer redirect_target(TestServer::always(body_reply(kPng)));
    struct Case {
        const char* name;
        ScriptedReply reply;
    };
    // The body is a valid PNG, so only the status or the headers can make these replies fail.
    auto with_status = [](std::uint16_t status, std::vector<std::pair<std::string, std::string>> headers = {}) {
        ScriptedReply reply;
        reply.status = status;
        reply.headers = std::move(headers);
        reply.body = kPng;
        return reply;
    };
    ScriptedReply stated_too_long;
    // The stated length is one byte over the cap, and the body really has that many bytes, so the
    // refusal can come from the header alone.
    stated_too_long.headers = {{"Content-Length", std::to_string(kMaxImageBytes + 1)}};
    stated_too_long.body = std::string(kMaxImageBytes + 1, 'x');
    ScriptedReply chunked_too_long;
    chunked_too_long.chunked = true;
    // No stated length: exactly kMaxImageBytes in one chunk and one byte in the next, so only
    // counting the bytes as they arrive finds the excess.
    chunked_too_long.pieces = {std::string(kMaxImageBytes, 'x'), "y"};
    ScriptedReply cut_off = body_reply(std::string(4096, 'x'));
    // The connection is closed after 100 of the 4096 body bytes.
    cut_off.cut_after = 100;
    ScriptedReply no_reply;
    no_reply.drop_without_reply = true;

    // Every non-200 status fails, 304 included, and redirects to a scheme other than http or https
    // are not followed.
    const std::vector<Case> cases = {
        {"not found", with_status(404)},
        {"not modified", with_status(304)},
        {"server error", with_status(500)},
        {"stated length over 25 MiB", stated_too_long},
        {"unstated length over 25 MiB", chunked_too_long},
        {"body cut off", cut_off},
        {"no reply", no_reply},
        {"redirect to a file address", with_status(302, {{"Location", "file:///etc/hostname"}})},
        {"redirect to another scheme", with_status(302, {{"Location", "ftp://127.0.0.1/a.png"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh harness and server per case keep the cache and the request counts of one case
        // out of the next.
        Harness h;
        TestServer server(TestServer::always(c.reply));
        const std::string url = server.url("/covers/a.png");
        // Every case answers 502 with an empty body, whatever went wrong.
        expect_failure(h.ask(zimg(url)), 502);
        EXPECT_EQ(files_in(h.img_dir()), 0u);
        expect_failure(h.ask(zimg(url)), 502);
        EXPECT_EQ(server.request_count(), 2u);  // a failure is not remembered
    }
}

TEST(ImageSchemeFetch, UnreachableAndUnsendableUrls) {
    Harness h;
    for (const std::string& url :
         {std::string("http://"), "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/a.png",
          std::string("https://exa mple.com/a.png")}) {
        SCOPED_TRACE(url);
        expect_failure(h.ask(zimg(url)), 502);
    }
    EXPECT_EQ(files_in(h.img_dir()), 0u);
}

TEST(ImageSchemeFetch, SizeLimitIsInclusiveAndRedirectsOverHttpAreFollowed) {
    Harness h;
    // Exactly the cap in size: the limit is inclusive, so this fetch must succeed.
    const std::string largest(kMaxImageBytes, 'x');
    TestServer target(TestServer::always(body_reply(kPng)));
    // Serves the largest body at /largest and answers every other path with a redirect to the
    // target server.
    TestServer server([&](const RecordedRequest& request) {
        if (request.target == "/largest") return body_reply(largest);
        ScriptedReply moved;
        moved.status = 302;
        moved.headers = {{"Location", target.url("/moved.png")}};
        return moved;
    });

    auto response = h.ask(zimg(server.url("/largest")));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body.size(), kMaxImageBytes);
    // The stored copy is read back with the cap as its limit and must hold every byte.
    EXPECT_EQ(read_file_bytes(image_cache_path(h.state(), server.url("/largest")), kMaxImageBytes)->size(), kMaxImageBytes);

    // /old.png redirects to the target's /moved.png; the answer is the target's PNG, and the
    // target saw exactly one request.
    expect_image(h.ask(zimg(server.url("/old.png"))), "image/png", kPng);
    EXPECT_EQ(target.request_count(), 1u);
}

// No proxy from the environment of the test run.
struct NoProxyEnvironment {
    // Each override lasts as long as the struct, so the proxy variables stay unset for the whole
    // test and come back when it ends.
    testing::EnvOverride vars[5] = {{"http_proxy", nullptr}, {"https_proxy", nullptr}, {"HTTPS_PROXY", nullptr},
                                    {"all_proxy", nullptr}, {"ALL_PROXY", nullptr}};
};

// This machine's own name when it resolves to 127.0.0.1 (most set-ups list it in
// /etc/hosts), else nothing.
std::optional<std::string> host_name_on_loopback() {
    // Zero-filled and passed one byte short, so the name stays terminated even if gethostname
    // truncates it.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
    addrinfo hints{};
    // IPv4 only, which also makes the sockaddr_in cast below valid for every result.
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &found) != 0) return std::nullopt;
    bool loopback = true;
    for (addrinfo* at = found; at; at = at->ai_next)
        loopback = loopback && reinterpret_cast<sockaddr_in*>(at->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
    ::freeaddrinfo(found);
    if (!loopback) return std::nullopt;
    return std::string(name);
}

// Service HTML chooses image addresses: with the API base on a public name, images on
// loopback, private, link-local or multicast addresses are refused (literals, names, and
// names that resolve there) and nothing reaches them; with the API base on loopback they
// are served.
TEST(ImageSchemeFetch, LocalDestinationsAreRefusedUnlessTheApiBaseIsLocal) {
    // Declared before the harness, so the proxy variables are unset before the harness's client
    // exists and are restored only after it is destroyed.
    NoProxyEnvironment no_proxy;
    Harness h;
    TestServer server(TestServer::always(body_reply(kPng)));
    const std::string port = std::to_string(server.port());
    std::vector<std::string> local = {
        "http://127.0.0.1:" + port + "/a.png",
        "http://[::1]:" + port + "/a.png",
        "http://[::ffff:127.0.0.1]:" + port + "/a.png",
        "http://0x7f.1:" + port + "/a.png",
        "http://localhost:" + port + "/a.png",
        "http://0.0.0.0:" + port + "/a.png",
        "http://192.168.1.1/router.png",
        "http://10.0.0.1/a.png",
        "http://169.254.169.254/latest/meta-data",
        "http://224.0.0.1/a.png",
    };
    // Added only when the machine's name resolves to loopback and nothing else.
    if (auto name = host_name_on_loopback()) local.push_back("http://" + *name + ":" + port + "/a.png");
    else std::fprintf(stderr, "note: this machine's name does not resolve to 127.0.0.1; that case is skipped\n");

    // A public API base turns the destination check on.
    h.state().api_override = "https://zorvane.example/api/v1";
    for (const auto& url : local) {
        SCOPED_TRACE(url);
        expect_failure(h.ask(zimg(url)), 502);
    }
    // No accepted connection shows that the refusal came before connecting, not after a request
    // was sent.
    EXPECT_EQ(server.connections_accepted(), 0);
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_EQ(files_in(h.img_dir()), 0u);

    // With the API base itself local (a development set-up, the tests) they are served.
    for (const std::string api : {"http://127.0.0.1/api/v1", "http://localhost:8080/api/v1", "http://[::1]/api/v1"}) {
        SCOPED_TRACE(api);
        h.state().api_override = api;
        // Paths /0.png, /1.png and /2.png, taken from the growing request count, give each API
        // base a URL not yet cached, so each ask must reach the server.
        const std::string url = server.url("/" + std::to_string(server.request_count()) + ".png");
        expect_image(h.ask(zimg(url)), "image/png", kPng);
    }
    // One request for each of the three local API bases.
    EXPECT_EQ(server.request_count(), 3u);
}

// Through a proxy only the image's own host is judged (the proxy resolves the name, and
// the proxy itself may well be on this machine).
TEST(ImageSchemeFetch, ThroughAProxyOnlyTheImageHostIsJudged) {
    NoProxyEnvironment no_proxy;
    Harness h;
    h.state().api_override = "https://zorvane.example/api/v1";
    // The proxy serves a PNG for any target except moved.png, which it redirects to a private
    // address.
    TestServer proxy([](const RecordedRequest& request) {
        if (request.target != "http://img.example/moved.png") return body_reply(kPng);
        ScriptedReply moved;  // every hop is judged on its own
        moved.status = 302;
        moved.headers = {{"Location", "http://192.168.1.1/router.png"}};
        return moved;
    });
    testing::EnvOverride http_proxy("http_proxy", proxy.base_url().c_str());

    // img.example is never resolved here; the request goes to the proxy on loopback, which is
    // allowed because only the image's own host is judged.
    expect_image(h.ask(zimg("http://img.example/cover.png")), "image/png", kPng);
    ASSERT_EQ(proxy.request_count(), 1u);
    // Through a proxy, the request target is the full URL, not just the path.
    EXPECT_EQ(proxy.requests()[0].target, "http://img.example/cover.png");

    expect_failure(h.ask(zimg("http://img.example/moved.png")), 502);
    ASSERT_EQ(proxy.request_count(), 2u);

    // Literal local hosts are refused before anything is sent to the proxy, so its count stays at
    // two.
    for (const std::string url : {"http://192.168.1.1/a.png", "http://127.0.0.1/a.png", "http://localhost/a.png"}) {
        SCOPED_TRACE(url);
        expect_failure(h.ask(zimg(url)), 502);
    }
    EXPECT_EQ(proxy.request_count(), 2u);
}

TEST(ImageSchemeFetch, ManyImagesLoadAtOnce) {
    Harness h;
    ScriptedReply slow = body_reply(kPng);
    // A one-second delay before each reply, so 60 requests handled in turn would take 60 s.
    slow.head_delay = 1s;
    TestServer server(TestServer::always(slow));
    constexpr int kCovers = 60;

    std::vector<std::shared_ptr<RecordingResponder>> responders;
    std::vector<std::future<SchemeResponse>> answers;
    for (int i = 0; i < kCovers; ++i) {
        auto responder = std::make_shared<RecordingResponder>();
        answers.push_back(responder->future());
        responders.push_back(responder);
        // Each cover has its own path, so no request is answered from another's cache entry.
        handle_image_scheme(h.app, SchemeRequest{"main", zimg(server.url("/cover/" + std::to_string(i))), "GET"},
                            responder);
    }
    for (auto& answer : answers) {
        // Each wait allows up to 30 s, enough when all 60 requests run together.
        ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(answer.get().status, 200);
    }
    for (const auto& responder : responders) EXPECT_EQ(responder->calls(), 1);
    // One stored file per cover.
    EXPECT_EQ(files_in(h.img_dir()), static_cast<std::size_t>(kCovers));
    // Every request was in flight at the same moment rather than one after another.
    EXPECT_EQ(server.max_concurrent_requests(), kCovers);
}

// ---------------------------------------------------------------------------------------

TEST(ImageSchemeSniff, FirstMatchWins) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string file_name;
        std::string expected;
    };
    // Exactly 12 bytes: "RIFF", four zero bytes, "WEBP".
    const std::string riff_webp_12 = std::string("RIFF") + std::string(4, '\0') + "WEBP";
    // WebP and AVIF need a 13th byte beyond the 12 matched; magic bytes beat an .svg name; the
    // name test matches only a lower-case ".svg" at the very end. SVG text is found after
    // byte-order marks, then white space (Unicode spaces included), within the first 256 bytes,
    // which must be whole UTF-8: "<svg" plus 251 spaces is 255 bytes, so a two-byte character
    // there ends at byte 257 and is cut, while with 250 spaces it ends at byte 256 and passes.
    const std::vector<Case> cases = {
        {"png", kPng, "a", "image/png"},
        {"png magic only", "\x89PNG", "a", "image/png"},
        {"jpeg", "\xFF\xD8\xFF", "a", "image/jpeg"},
        {"gif", "GIF8", "a", "image/gif"},
        {"gif under an .svg name", "GIF89a", "https://x/a.svg", "image/gif"},
        {"webp", riff_webp_12 + "V", "a", "image/webp"},
        {"webp needs 13 bytes", riff_webp_12, "a", "application/octet-stream"},
        {"avif", std::string(4, '\0') + "ftypavif" + "X", "a", "image/avif"},
        {"avis", std::string(4, '\0') + "ftypavis" + "X", "a", "image/avif"},
        {"avif needs 13 bytes", std::string(4, '\0') + "ftypavif", "a", "application/octet-stream"},
        {"icon", std::string("\0\0\1\0", 4), "a", "image/x-icon"},
        {"svg by name", "anything", "https://x/a.svg", "image/svg+xml"},
        {"name test is case-sensitive", "anything", "https://x/a.SVG", "application/octet-stream"},
        {"query after .svg", "anything", "https://x/a.svg?v=1", "application/octet-stream"},
        {"svg text", "<svg xmlns=''/>", "a", "image/svg+xml"},
        {"xml prolog", "<?xml version='1.0'?>", "a", "image/svg+xml"},
        {"capital svg tag", "<SVG></SVG>", "a", "application/octet-stream"},
        {"byte-order marks then line breaks", "\xEF\xBB\xBF\xEF\xBB\xBF\r\n\t <svg/>", "a", "image/svg+xml"},
        {"unicode white space", "\xE2\x80\xA8\xC2\xA0\xE3\x80\x80<svg/>", "a", "image/svg+xml"},
        {"white space before a byte-order mark", " \xEF\xBB\xBF<svg/>", "a", "application/octet-stream"},
        {"too short after white space", "  <sv", "a", "application/octet-stream"},
        {"not UTF-8", "<svg \xff", "a", "application/octet-stream"},
        {"character cut at byte 256", "<svg" + std::string(251, ' ') + "\xC3\xA9", "a", "application/octet-stream"},
        {"character ending at byte 256", "<svg" + std::string(250, ' ') + "\xC3\xA9", "a", "image/svg+xml"},
        {"svg tag past byte 256", std::string(256, ' ') + "<svg/>", "a", "application/octet-stream"},
        {"empty", "", "a", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sniff_image_type(c.bytes, c.file_name), c.expected);
    }
}

}  // namespace
}  // namespace zv
