// A loopback HTTP/1.1 server for tests: listens on 127.0.0.1 at a free port, answers each
// request with the reply a per-test handler scripts (status, headers, delays, slow, chunked
// or cut-off bodies, dropped connections), and records what the client sent.
//
//   TestServer server([](const RecordedRequest& r) {
//       ScriptedReply reply;
//       reply.body = R"({"ok":true})";
//       return reply;
//   });
//   client->fetch({.url = server.url("/home")});
//   server.requests();  // what arrived
//
// The handler runs on the server's connection threads (one per connection), so it may be
// called concurrently. The server stops by itself after `lifetime`, and at destruction;
// every wait inside it gives up when it stops, so no test can hang on it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zv::testing {

struct RecordedRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::vector<std::pair<std::string, std::string>> headers{};  // names as sent, in order
    std::string body;

    // The first header of that name (any letter case).
    std::optional<std::string> header(std::string_view name) const;
    std::size_t header_count(std::string_view name) const;
};

struct ScriptedReply {
    std::uint16_t status = 200;
    std::vector<std::pair<std::string, std::string>> headers{};
    // The body, sent in `pieces` when those are given (else `body` in one piece).
    std::string body{};
    std::vector<std::string> pieces{};
    std::chrono::milliseconds head_delay{0};   // before the status line
    std::chrono::milliseconds piece_delay{0};  // before every piece after the first
    bool chunked = false;                      // Transfer-Encoding: chunked
    // Content-Length is added unless chunked or given in `headers`; it always announces
    // the whole body, so cutting sends less than announced.
    std::optional<std::size_t> cut_after{};  // close after this many body bytes
    bool drop_without_reply = false;       // read the request, then close
    bool close_after = false;              // Connection: close after this reply
};

class TestServer {
public:
    using Handler = std::function<ScriptedReply(const RecordedRequest&)>;

    explicit TestServer(Handler handler, std::chrono::milliseconds lifetime = std::chrono::seconds(60));
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // Answers every request with the same reply.
    static Handler always(ScriptedReply reply);

    std::uint16_t port() const { return port_; }
    std::string base_url() const;                    // "http://127.0.0.1:<port>"
    std::string url(std::string_view target) const;  // base_url() + target

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    int connections_accepted() const { return accepted_.load(); }
    // Most requests that were being answered at the same moment.
    int max_concurrent_requests() const { return max_concurrent_.load(); }

    void stop();

private:
    void accept_loop();
    void serve(int fd);
    bool wait_or_stop(std::chrono::milliseconds delay);

    Handler handler_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::chrono::steady_clock::time_point deadline_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> concurrent_{0};
    std::atomic<int> max_concurrent_{0};
    mutable std::mutex mutex_;
    std::vector<RecordedRequest> requests_;
    std::vector<int> open_fds_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

// A loopback port whose connects never complete: a listener that never accepts, with its
// queue filled up, so further connection attempts get no answer.
class StalledListener {
public:
    StalledListener();
    ~StalledListener();
    StalledListener(const StalledListener&) = delete;
    StalledListener& operator=(const StalledListener&) = delete;

    std::uint16_t port() const { return port_; }
    std::string base_url() const;

private:
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> fillers_;
};

// A loopback port with nothing listening: connects are refused at once.
std::uint16_t closed_port();

// Serves `content`, honouring "Range: bytes=N-" with a 206 (416 past the end).
ScriptedReply serve_ranges(const std::string& content, const RecordedRequest& request);

}  // namespace zv::testing
