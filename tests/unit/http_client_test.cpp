/*
 * Exercises the asynchronous HTTP client against local scripted test servers, checking both what
 * goes out on the wire and how each reply or failure is reported back. Each test builds a
 * TestServer whose handler maps every recorded request to a ScriptedReply, creates a client
 * through make_client, and mostly drives it through fetch_sync, which turns the callback-based
 * start into a blocking call. Because the server records what it received, tests compare the
 * HttpResponse fields (failure, head_received, status, headers, body) with the RecordedRequest the
 * client actually sent. Timing tests keep scripted delays well above the configured limits, so the
 * expected outcome does not hinge on scheduling.
 */
#include "net/http_client.h"

#include "support/test_server.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <future>
#include <thread>

namespace zv {
namespace {

using namespace std::chrono_literals;
using testing::RecordedRequest;
using testing::ScriptedReply;
using testing::StalledListener;
using testing::TestServer;

// Sets a fixed user agent only when the caller left it empty, so tests can look for "test-agent/1"
// among the sent headers. EXPECT_NE records a failure but lets the test go on, and the pointer is
// returned either way.
std::shared_ptr<HttpClient> make_client(HttpClientConfig config = {}) {
    if (config.user_agent.empty()) config.user_agent = "test-agent/1";
    auto client = HttpClient::create(std::move(config));
    EXPECT_NE(client, nullptr);
    return client;
}

// The callback captures the promise by reference. That works only because future.get blocks until
// the callback has run. The callback must run exactly once: if it never runs, get blocks forever,
// and a second set_value throws std::future_error.
HttpResponse fetch_sync(HttpClient& client, HttpRequest request) {
    std::promise<HttpResponse> promise;
    auto future = promise.get_future();
    client.start(std::move(request), [&promise](HttpResponse r) { promise.set_value(std::move(r)); });
    return future.get();
}

// Sets nothing but the URL, so the method is the default one, which the first test expects the
// server to see as "GET".
HttpRequest get(std::string url) {
    HttpRequest r;
    r.url = std::move(url);
    return r;
}

TEST(HttpClient, GetReturnsStatusHeadersAndBodyAndSendsHeadersInOrder) {
    ScriptedReply reply;
    reply.status = 201;
    reply.headers = {{"X-Thing", "a b"}, {"Content-Type", "application/json"}};
    reply.body = R"({"x":1})";
    TestServer server(TestServer::always(reply));
    auto client = make_client();

    HttpRequest request = get(server.url("/path?q=1"));
    request.headers = {{"Accept", "application/json"}, {"X-First", "1"}, {"X-Second", "two"}};
    HttpResponse r = fetch_sync(*client, request);

    EXPECT_EQ(r.failure, HttpFailure::none);
    EXPECT_TRUE(r.head_received);
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.body, R"({"x":1})");
    // Header lookup ignores case in both directions: the reply sent "X-Thing" and "Content-Type",
    // and they are found as "x-thing" and "CONTENT-TYPE".
    EXPECT_EQ(r.header("x-thing"), "a b");
    EXPECT_EQ(r.header("CONTENT-TYPE"), "application/json");
    // Each stored response header name must already be lowercase. The lambda lowers a copy and
    // compares, so "X-Thing" has to be kept as "x-thing".
    for (const auto& [name, value] : r.headers) EXPECT_EQ(name, [&] {
            std::string lower = name;
            for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return lower;
        }());

    auto sent = server.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].target, "/path?q=1");
    EXPECT_EQ(sent[0].header("user-agent"), "test-agent/1");
    EXPECT_EQ(sent[0].header("accept"), "application/json");
    // A count of one shows the client did not add a default Accept next to the caller's.
    EXPECT_EQ(sent[0].header_count("accept"), 1u);
    // Only the caller's own names are collected. Headers the client adds itself, such as
    // User-Agent, may sit anywhere without upsetting the order check.
    std::vector<std::string> order;
    for (const auto& [name, value] : sent[0].headers)
        if (name.starts_with("X-") || name == "Accept") order.push_back(name);
    EXPECT_EQ(order, (std::vector<std::string>{"Accept", "X-First", "X-Second"}));
}

TEST(HttpClient, MethodsBodiesAndContentTypes) {
    TestServer server(TestServer::always({}));
    auto client = make_client();
    // An empty optional means that header must be absent. sent.header returns an optional, so
    // EXPECT_EQ checks presence and value together.
    struct Case {
        std::string method;
        std::optional<std::string> body;
        std::optional<std::string> content_type;  // header given by the caller
        std::optional<std::string> want_length;
        std::optional<std::string> want_type;
    };
    const std::vector<Case> cases = {
        {"GET", {}, {}, {}, {}},
        {"DELETE", {}, {}, {}, {}},
        {"POST", {}, {}, "0", {}},  // no form content type on a body-less POST
        {"PUT", {}, {}, "0", {}},   // a body-less PUT still says its length
        {"POST", R"({"a":1})", "application/json", "7", "application/json"},
        {"PUT", "x", {}, "1", {}},
    };
    // One server and one client serve every case. server.requests().back() is the request just
    // made, because fetch_sync returns only after it finishes.
    for (const auto& c : cases) {
        HttpRequest request = get(server.url("/m"));
        request.method = c.method;
        request.body = c.body;
        if (c.content_type) request.headers.push_back({"Content-Type", *c.content_type});
        HttpResponse r = fetch_sync(*client, request);
        EXPECT_EQ(r.failure, HttpFailure::none) << c.method;
        RecordedRequest sent = server.requests().back();
        EXPECT_EQ(sent.method, c.method);
        EXPECT_EQ(sent.body, c.body.value_or(""));
        EXPECT_EQ(sent.header("content-length"), c.want_length) << c.method;
        EXPECT_EQ(sent.header("content-type"), c.want_type) << c.method;
        // No case may carry an Expect header, so each body goes out without waiting for an interim
        // reply.
        EXPECT_FALSE(sent.header("expect"));
    }
}

TEST(HttpClient, HeaderValuesWithControlBytesAreRefusedBeforeSending) {
    TestServer server(TestServer::always({}));
    auto client = make_client();
    // Each value holds CR, LF, NUL, another control byte or DEL. The NUL case passes an explicit
    // length of 3, because building it from the literal alone would stop at the NUL.
    for (const std::string& value : std::vector<std::string>{"tok\r\nX-Evil: 1", "tok\n", "tok\r", std::string("a\0b", 3), "\x01", "tok\x7f"}) {
        HttpRequest request = get(server.url("/x"));
        request.headers = {{"Authorization", "Bearer " + value}};
        HttpResponse r = fetch_sync(*client, request);
        // The request must be refused as bad_request before any head arrives.
        EXPECT_EQ(r.failure, HttpFailure::bad_request);
        EXPECT_FALSE(r.head_received);
    }
    // Header names are checked as well as values.
    HttpRequest bad_name = get(server.url("/x"));
    bad_name.headers = {{"X-A\r\nX-B", "1"}};
    EXPECT_EQ(fetch_sync(*client, bad_name).failure, HttpFailure::bad_request);
    // None of the refused requests reached the server, so the check runs before anything is sent.
    EXPECT_EQ(server.request_count(), 0u);

    // A tab is an ordinary header byte.
    HttpRequest tab = get(server.url("/x"));
    tab.headers = {{"X-Tab", "a\tb"}};
    EXPECT_EQ(fetch_sync(*client, tab).failure, HttpFailure::none);
    // at(0) is the tab request, because every earlier one was refused before the server saw it.
    EXPECT_EQ(server.requests().at(0).header("x-tab"), "a\tb");
}

TEST(HttpClient, TimeLimitsTellAWaitForTheHeadFromACutBody) {
    // slow_head holds back the whole head for 2s. slow_body sends its head at once and then waits
    // 2s before each piece. The same 300ms limit therefore ends before the head in one case and
    // inside the body in the other.
    ScriptedReply slow_head;
    slow_head.head_delay = 2s;
    slow_head.body = "late";
    ScriptedReply slow_body;
    slow_body.pieces = {"first", "second"};
    slow_body.piece_delay = 2s;
    TestServer head_server(TestServer::always(slow_head));
    TestServer body_server(TestServer::always(slow_body));

    // Whole-request limit.
    auto client = make_client();
    HttpRequest request = get(head_server.url("/slow"));
    request.timeout = 300ms;
    HttpResponse r = fetch_sync(*client, request);
    EXPECT_EQ(r.failure, HttpFailure::timeout);
    EXPECT_FALSE(r.head_received);

    request.url = body_server.url("/slow");
    // The head came promptly, with the default status 200, so this time-out reports head_received
    // as true.
    r = fetch_sync(*client, request);
    EXPECT_EQ(r.failure, HttpFailure::timeout);
    EXPECT_TRUE(r.head_received);
    EXPECT_EQ(r.status, 200);

    // A redirect's head is not the final head: a time-out after it is still a wait for the head.
    TestServer redirecting([](const RecordedRequest& r) {
        // /moved answers a 302 at once, and its target /slow then stalls its head. head_received
        // must stay false, because only the head of the final hop counts.
        ScriptedReply reply;
        if (r.target == "/moved") {
            reply.status = 302;
            reply.headers = {{"Location", "/slow"}};
        } else {
            reply.head_delay = 2s;
        }
        return reply;
    });
    request.url = redirecting.url("/moved");
    r = fetch_sync(*client, request);
    EXPECT_EQ(r.failure, HttpFailure::timeout);
    EXPECT_FALSE(r.head_received);

    // Per-read limit of the client.
    HttpClientConfig config;
    // This uses the client-wide per-read limit instead of request.timeout, and against the same
    // two servers it must give the same split.
    config.read_timeout = 300ms;
    auto reading = make_client(config);
    r = fetch_sync(*reading, get(head_server.url("/slow")));
    EXPECT_EQ(r.failure, HttpFailure::timeout);
    EXPECT_FALSE(r.head_received);
    r = fetch_sync(*reading, get(body_server.url("/slow")));
    EXPECT_EQ(r.failure, HttpFailure::timeout);
    EXPECT_TRUE(r.head_received);
}

TEST(HttpClient, ReadLimitStartsAgainAfterEveryRead) {
    // Eight pieces 400ms apart take about 3.2s, more than twice the 1500ms limit. Success shows
    // the limit counts from the latest read, not from the start of the request.
    ScriptedReply trickle;
    trickle.pieces = {"a", "b", "c", "d", "e", "f", "g", "h"};
    trickle.piece_delay = 400ms;  // 3.2 s in all, each wait well under the limit
    TestServer server(TestServer::always(trickle));
    HttpClientConfig config;
    config.read_timeout = 1500ms;
    auto client = make_client(config);
    HttpResponse r = fetch_sync(*client, get(server.url("/trickle")));
    EXPECT_EQ(r.failure, HttpFailure::none);
    EXPECT_EQ(r.body, "abcdefgh");
}

// Only a connection that cannot be made is a connect failure; a server that accepts and
// closes, or one that redirects for ever, answered nothing usable.
TEST(HttpClient, FailuresBeforeTheHead) {
    HttpClientConfig config;
    // The 300ms connect limit is what turns the stalled listener into a timeout rather than a
    // connect failure.
    config.connect_timeout = 300ms;
    auto client = make_client(config);

    StalledListener stalled;
    ScriptedReply drop;
    drop.drop_without_reply = true;
    TestServer dropping(TestServer::always(drop));
    TestServer looping([](const RecordedRequest&) {
        ScriptedReply reply;
        reply.status = 302;
        reply.headers = {{"Location", "/again"}};
        return reply;
    });
    const struct {
        const char* name;
        std::string url;
        HttpFailure failure;
    } cases[] = {
        {"connect never completes", stalled.base_url() + "/x", HttpFailure::timeout},
        {"nothing listening", "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/x", HttpFailure::connect},
        {"no such host", "http://no-such-host.invalid/x", HttpFailure::connect},
        {"accepted and closed", dropping.url("/x"), HttpFailure::no_reply},
        {"redirect loop", looping.url("/x"), HttpFailure::no_reply},
    };
    // SCOPED_TRACE tags any failing check with the case name. Each case must fail before the head
    // and leave a non-empty error_text, which is printed when the failure kind differs.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpResponse r = fetch_sync(*client, get(c.url));
        EXPECT_EQ(r.failure, c.failure) << r.error_text;
        EXPECT_FALSE(r.head_received);
        EXPECT_FALSE(r.error_text.empty());
    }
}

// The transfer library gets our reading of an address (its href), so the host we judged
// is the host connected to; an address it would read otherwise, or refuses, is not sent.
TEST(HttpClient, AddressesGoOutAsOurParserReadsThem) {
    auto client = make_client();
    // The server echoes the request target as the body, so each case can see the exact path the
    // client sent.
    TestServer server([](const RecordedRequest& r) {
        ScriptedReply reply;
        reply.body = r.target;
        return reply;
    });
    TestServer other(TestServer::always({}));
    const std::string port = std::to_string(server.port());
    const std::string other_authority = "localhost:" + std::to_string(other.port());
    const struct {
        std::string url;
        const char* target;
    } sent[] = {
        // A reader of RFC 3986 takes "127.0.0.1:<port>\" for a user name and `other` for the host.
        {"http://127.0.0.1:" + port + "\\@" + other_authority + "/x", nullptr},
        {"HTTP://127.0.0.1:" + port + "/a/./b/../c?q=1#frag", "/a/c?q=1"},
        {"http://0x7f.1:" + port + "/ip", "/ip"},
        {" http://127.0.0.1:" + port + "/sp ace\t", "/sp%20ace"},
    };
    for (const auto& c : sent) {
        SCOPED_TRACE(c.url);
        HttpResponse r = fetch_sync(*client, get(c.url));
        ASSERT_EQ(r.failure, HttpFailure::none) << r.error_text;
        EXPECT_EQ(r.body, c.target ? std::string(c.target) : "/@" + other_authority + "/x");
    }
    // `other` was never contacted, and the text before "@" was not turned into credentials.
    EXPECT_EQ(other.request_count(), 0u);
    EXPECT_FALSE(server.requests().back().header("Authorization"));

    // These addresses must be refused as bad_request with a reason: odd host characters, an empty
    // host, and a bracketed address followed by extra text.
    for (const char* refused : {"http://a{b.example/", "http://a!b.example/", "http:///", "https://[::1]x/"}) {
        SCOPED_TRACE(refused);
        HttpResponse r = fetch_sync(*client, get(refused));
        EXPECT_EQ(r.failure, HttpFailure::bad_request);
        EXPECT_FALSE(r.error_text.empty());
    }
    // request_href is called directly, and the unchanged request count afterwards shows that
    // computing an href sends nothing.
    const std::size_t served = server.request_count();
    EXPECT_EQ(request_href("http://127.0.0.1:" + port + "\\@" + other_authority + "/x"),
              "http://127.0.0.1:" + port + "/@" + other_authority + "/x");
    std::string why;
    // The reason written to `why` must name the transfer library as the one refusing the address.
    EXPECT_FALSE(request_href("http://a{b.example/", &why));
    EXPECT_NE(why.find("transfer library"), std::string::npos) << why;
    EXPECT_EQ(server.request_count(), served);
}

// The address guard judges the address each connection is opened to: a refused one gets
// no connection at all, and an allowed one is served as usual.
TEST(HttpClient, AddressGuardJudgesTheAddressConnectedTo) {
    auto client = make_client();
    TestServer server(TestServer::always({}));
    std::atomic<int> judged{0};
    // The host is given as a name, so the guard sees resolved addresses. EXPECT_GE allows one
    // judgement for each address the name yields.
    HttpRequest refused = get("http://localhost:" + std::to_string(server.port()) + "/x");
    refused.allow_address = [&judged](const sockaddr&) {
        ++judged;
        return false;
    };
    HttpResponse r = fetch_sync(*client, std::move(refused));
    EXPECT_EQ(r.failure, HttpFailure::connect);
    EXPECT_GE(judged.load(), 1);
    // No connection was accepted, so a refusal stops the connect itself, not just the request.
    EXPECT_EQ(server.connections_accepted(), 0);

    HttpRequest allowed = get(server.url("/y"));
    // This guard admits only IPv4 addresses, and the request still succeeds.
    allowed.allow_address = [](const sockaddr& address) { return address.sa_family == AF_INET; };
    r = fetch_sync(*client, std::move(allowed));
    EXPECT_EQ(r.failure, HttpFailure::none);
    EXPECT_EQ(server.request_count(), 1u);
}

TEST(HttpClient, OnlyHttpAndHttpsAreSpokenAlsoOnRedirects) {
    auto client = make_client();
    // Schemes other than http and https, and text that is not a URL, are refused as bad_request
    // with an empty body.
    for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/", "not a url"}) {
        HttpResponse r = fetch_sync(*client, get(url));
        EXPECT_EQ(r.failure, HttpFailure::bad_request) << url;
        EXPECT_TRUE(r.body.empty()) << url;
    }

    TestServer server([](const RecordedRequest& request) {
        ScriptedReply reply;
        if (request.target == "/to-file") {
            reply.status = 302;
            reply.headers = {{"Location", "file:///etc/passwd"}};
        } else if (request.target == "/moved") {
            reply.status = 301;
            reply.headers = {{"Location", "/final"}};
            reply.body = "moved";
        } else {
            reply.body = "final";
        }
        return reply;
    });
    // Following a redirect to a file URL must fail, and the body must not contain "root", a word
    // found in a local password file.
    HttpResponse r = fetch_sync(*client, get(server.url("/to-file")));
    EXPECT_NE(r.failure, HttpFailure::none);
    EXPECT_EQ(r.body.find("root"), std::string::npos);

    r = fetch_sync(*client, get(server.url("/moved")));
    EXPECT_EQ(r.failure, HttpFailure::none);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "final");

    HttpRequest no_follow = get(server.url("/moved"));
    // With redirects off, the 301 itself comes back, carrying its Location.
    no_follow.follow_redirects = false;
    r = fetch_sync(*client, no_follow);
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.header("location"), "/final");
}

TEST(HttpClient, CutOffBodiesAreInterruptions) {
    auto client = make_client();
    for (bool chunked : {false, true}) {
        ScriptedReply cut;
        // Two 1000-byte pieces are cut after 1500 bytes, so in both framings the body ends short
        // after a good head. That makes it interrupted, not no_reply.
        cut.pieces = {std::string(1000, 'a'), std::string(1000, 'b')};
        cut.cut_after = 1500;
        cut.chunked = chunked;
        TestServer server(TestServer::always(cut));
        HttpResponse r = fetch_sync(*client, get(server.url("/cut")));
        EXPECT_EQ(r.failure, HttpFailure::interrupted) << chunked;
        EXPECT_TRUE(r.head_received);
        EXPECT_EQ(r.status, 200);
    }
}

TEST(HttpClient, BodyCapCountsDeliveredBytesAlsoWhenChunked) {
    auto client = make_client();
    for (bool chunked : {false, true}) {
        ScriptedReply big;
        // 8000 bytes in all, so a cap of 5000 must give too_large with no partial body. The cap
        // counts bytes as they are delivered, so it also works for chunked replies.
        big.pieces = {std::string(4000, 'a'), std::string(4000, 'b')};
        big.chunked = chunked;
        TestServer server(TestServer::always(big));
        HttpRequest request = get(server.url("/big"));
        request.max_body_bytes = 5000;
        HttpResponse r = fetch_sync(*client, request);
        EXPECT_EQ(r.failure, HttpFailure::too_large) << chunked;
        EXPECT_TRUE(r.body.empty());

        // A cap equal to the body size passes, so the limit is inclusive.
        request.max_body_bytes = 8000;  // exactly the body: fine
        r = fetch_sync(*client, request);
        EXPECT_EQ(r.failure, HttpFailure::none) << chunked;
        EXPECT_EQ(r.body.size(), 8000u);
    }
}

TEST(HttpClient, DeclaredLengthOverTheCapFailsBeforeTheBody) {
    // The head promises a million bytes; only a few arrive before the server hangs up.
    // Judged by its head, the reply is too large, not merely cut off.
    ScriptedReply huge;
    huge.headers = {{"Content-Length", "1000000"}};
    huge.body = std::string(100, 'x');
    huge.cut_after = 100;
    TestServer server(TestServer::always(huge));
    auto client = make_client();
    HttpRequest request = get(server.url("/huge"));
    // The declared 1,000,000 bytes exceed the 5000 cap, and the head alone decides the outcome.
    request.max_body_bytes = 5000;
    HttpResponse r = fetch_sync(*client, request);
    EXPECT_EQ(r.failure, HttpFailure::too_large);
    EXPECT_TRUE(r.body.empty());
}

TEST(HttpClient, StreamingBodyCallbackReceivesAllBytesAndCanStop) {
    ScriptedReply reply;
    reply.pieces = {"abc", "def", "ghi"};
    reply.piece_delay = 20ms;
    reply.chunked = true;
    TestServer server(TestServer::always(reply));
    auto client = make_client();

    std::string seen;
    HttpRequest request = get(server.url("/s"));
    // While on_body is set, each piece goes to the callback and r.body stays empty; the three
    // pieces must arrive joined, in order.
    request.on_body = [&seen](std::string_view chunk) {
        seen += chunk;
        return true;
    };
    HttpResponse r = fetch_sync(*client, request);
    EXPECT_EQ(r.failure, HttpFailure::none);
    EXPECT_EQ(seen, "abcdefghi");
    EXPECT_TRUE(r.body.empty());

    // Returning false from the callback ends the transfer as aborted.
    request.on_body = [](std::string_view) { return false; };
    r = fetch_sync(*client, request);
    EXPECT_EQ(r.failure, HttpFailure::aborted);
}

TEST(HttpClient, GzipIsDecodedOnlyWhenSwitchedOn) {
    const std::string gz("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\x57"
                         "\x48\xaf\xca\x2c\x50\x28\xcf\x2f\xca\x49\x01\x00\x6b\x7d\xe8\xb7"
                         "\x10\x00\x00\x00",
                         36);
    ScriptedReply reply;
    reply.headers = {{"Content-Encoding", "gzip"}};
    reply.body = gz;
    TestServer server(TestServer::always(reply));

    // A default client advertises gzip in Accept-Encoding and returns the decoded text.
    auto decoding = make_client();
    HttpResponse r = fetch_sync(*decoding, get(server.url("/gz")));
    EXPECT_EQ(r.body, "hello gzip world");
    EXPECT_TRUE(server.requests().back().header("accept-encoding").value_or("").find("gzip") != std::string::npos);

    HttpClientConfig raw_config;
    // With transparent_gzip off, no Accept-Encoding is sent and the encoded bytes come back
    // unchanged.
    raw_config.transparent_gzip = false;
    auto raw = make_client(raw_config);
    r = fetch_sync(*raw, get(server.url("/gz")));
    EXPECT_EQ(r.body, gz);
    EXPECT_FALSE(server.requests().back().header("accept-encoding"));
}

TEST(HttpClient, ManyRequestsRunAtOnceOnOneClientAndConnectionsAreReused) {
    ScriptedReply slow;
    // Every head is held back for 300ms, so the requests overlap only if start returns without
    // waiting for them.
    slow.head_delay = 300ms;
    slow.body = "ok";
    TestServer server(TestServer::always(slow));
    auto client = make_client();

    constexpr int kRequests = 50;
    std::vector<std::future<HttpResponse>> results;
    std::vector<std::shared_ptr<std::promise<HttpResponse>>> promises;
    for (int i = 0; i < kRequests; ++i) {
        // Each callback holds its own shared_ptr to its promise, so the promise lives until that
        // callback runs, whichever thread runs it.
        auto p = std::make_shared<std::promise<HttpResponse>>();
        results.push_back(p->get_future());
        client->start(get(server.url("/n/" + std::to_string(i))), [p](HttpResponse r) { p->set_value(std::move(r)); });
    }
    for (auto& f : results) EXPECT_EQ(f.get().failure, HttpFailure::none);
    // All were in flight together: a client running them one by one would show 1 here.
    EXPECT_GE(server.max_concurrent_requests(), 40);
    // The count after the burst is the baseline. The five sequential requests below must open no
    // new connections.
    const int connections = server.connections_accepted();

    // Idle connections go back to the client's pool and serve the next requests.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(fetch_sync(*client, get(server.url("/again"))).failure, HttpFailure::none);
    EXPECT_EQ(server.connections_accepted(), connections);
}

TEST(HttpClient, DestroyingTheClientCompletesPendingRequests) {
    ScriptedReply slow;
    // The head waits 10s, so the request is still pending when the client goes away. The loop
    // below waits until the server has the request, so destruction really catches it in flight.
    slow.head_delay = 10s;
    TestServer server(TestServer::always(slow));
    auto client = make_client();
    std::promise<HttpResponse> promise;
    auto future = promise.get_future();
    client->start(get(server.url("/never")), [&promise](HttpResponse r) { promise.set_value(std::move(r)); });
    while (server.request_count() == 0) std::this_thread::sleep_for(5ms);
    // Dropping the test's reference must complete the pending callback within 2s, as no_reply and
    // with no head.
    client.reset();
    ASSERT_EQ(future.wait_for(2s), std::future_status::ready);
    HttpResponse r = future.get();
    EXPECT_EQ(r.failure, HttpFailure::no_reply);
    EXPECT_FALSE(r.head_received);
}

TEST(HttpClient, FetchResumesOnTheCallersExecutor) {
    TestServer server(TestServer::always({}));
    auto client = make_client();
    asio::io_context io;
    // The work guard keeps io.run from returning before the coroutine posts any work. Resetting it
    // at the end lets run return, so join can finish.
    auto guard = asio::make_work_guard(io);
    std::thread io_thread([&io] { io.run(); });
    std::promise<std::pair<HttpFailure, bool>> done;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
            // After the co_await, the coroutine must continue on io_thread, the thread running the
            // caller's io_context, and not on a thread of the client's own. on_io_thread records
            // which it was.
            HttpResponse r = co_await client->fetch(get(server.url("/c")));
            done.set_value({r.failure, std::this_thread::get_id() == io_thread.get_id()});
        },
        asio::detached);
    auto [failure, on_io_thread] = done.get_future().get();
    EXPECT_EQ(failure, HttpFailure::none);
    EXPECT_TRUE(on_io_thread);
    guard.reset();
    io_thread.join();
}

}  // namespace
}  // namespace zv
