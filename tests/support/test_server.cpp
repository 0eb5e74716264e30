#include "support/test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace zv::testing {

namespace {

using Clock = std::chrono::steady_clock;

bool same_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string_view reason_of(std::uint16_t status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

int make_listener(int backlog, std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        throw std::runtime_error("bind/listen failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (same_ignoring_case(key, name)) return value;
    return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& [key, value] : headers)
        if (same_ignoring_case(key, name)) ++n;
    return n;
}

TestServer::TestServer(Handler handler, std::chrono::milliseconds lifetime)
    : handler_(std::move(handler)), deadline_(Clock::now() + lifetime) {
    listen_fd_ = make_listener(256, port_);
    acceptor_ = std::thread([this] { accept_loop(); });
}

TestServer::~TestServer() { stop(); }

TestServer::Handler TestServer::always(ScriptedReply reply) {
    return [reply = std::move(reply)](const RecordedRequest&) { return reply; };
}

std::string TestServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string TestServer::url(std::string_view target) const { return base_url() + std::string(target); }

std::vector<RecordedRequest> TestServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t TestServer::request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

void TestServer::stop() {
    if (stopping_.exchange(true)) {
        if (acceptor_.joinable()) acceptor_.join();
        return;
    }
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
        threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
}

bool TestServer::wait_or_stop(std::chrono::milliseconds delay) {
    const auto until = Clock::now() + delay;
    while (Clock::now() < until) {
        if (stopping_ || Clock::now() > deadline_) return false;
        std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(10), until - Clock::now()));
    }
    return !stopping_ && Clock::now() <= deadline_;
}

void TestServer::accept_loop() {
    while (!stopping_ && Clock::now() < deadline_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ++accepted_;
        std::lock_guard lock(mutex_);
        open_fds_.push_back(fd);
        threads_.emplace_back([this, fd] { serve(fd); });
    }
    // Past its lifetime the server refuses further connections.
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
}

void TestServer::serve(int fd) {
    std::string buffer;
    auto alive = [this] { return !stopping_ && Clock::now() < deadline_; };
    // Reads more bytes into the buffer; false when the peer closed or the server stops.
    auto read_more = [&]() -> bool {
        char chunk[16384];
        while (alive()) {
            pollfd p{fd, POLLIN, 0};
            int ready = ::poll(&p, 1, 20);
            if (ready < 0 && errno != EINTR) return false;
            if (ready <= 0) continue;
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            buffer.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
        return false;
    };
    auto send_all = [&](std::string_view data) -> bool {
        while (!data.empty()) {
            ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    };

    for (;;) {
        std::size_t head_end;
        while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos)
            if (!read_more()) goto done;

        {
            RecordedRequest request;
            std::string_view head(buffer.data(), head_end);
            auto line_end = head.find("\r\n");
            std::string_view request_line = head.substr(0, line_end);
            auto sp1 = request_line.find(' ');
            auto sp2 = request_line.rfind(' ');
            if (sp1 == std::string_view::npos || sp2 <= sp1) goto done;
            request.method = std::string(request_line.substr(0, sp1));
            request.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
            std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
            while (pos < head.size()) {
                auto next = head.find("\r\n", pos);
                if (next == std::string_view::npos) next = head.size();
                std::string_view line = head.substr(pos, next - pos);
                auto colon = line.find(':');
                if (colon != std::string_view::npos) {
                    std::string_view value = line.substr(colon + 1);
                    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
                    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
                    request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
                }
                pos = next + 2;
            }
            buffer.erase(0, head_end + 4);
            std::size_t length = 0;
            if (auto cl = request.header("content-length")) {
                try {
                    length = std::stoul(*cl);
                } catch (...) {
                    goto done;
                }
            }
            while (buffer.size() < length)
                if (!read_more()) goto done;
            request.body = buffer.substr(0, length);
            buffer.erase(0, length);

            {
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            const int now = ++concurrent_;
            int seen = max_concurrent_.load();
            while (now > seen && !max_concurrent_.compare_exchange_weak(seen, now)) {
            }

            ScriptedReply reply;
            try {
                reply = handler_(request);
            } catch (...) {
                reply.status = 500;
            }
            auto finish_request = [this] { --concurrent_; };

            if (reply.drop_without_reply || !wait_or_stop(reply.head_delay)) {
                finish_request();
                goto done;
            }
            std::vector<std::string> pieces = reply.pieces;
            if (pieces.empty() && !reply.body.empty()) pieces.push_back(reply.body);
            std::size_t total = 0;
            for (const auto& p : pieces) total += p.size();

            std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(reason_of(reply.status)) + "\r\n";
            bool has_length = false;
            for (const auto& [name, value] : reply.headers) {
                out += name + ": " + value + "\r\n";
                if (same_ignoring_case(name, "content-length")) has_length = true;
            }
            const bool bodyless = request.method == "HEAD" || reply.status == 204 || reply.status == 304;
            if (reply.chunked) out += "Transfer-Encoding: chunked\r\n";
            else if (!has_length && !bodyless) out += "Content-Length: " + std::to_string(total) + "\r\n";
            if (reply.close_after) out += "Connection: close\r\n";
            out += "\r\n";
            if (!send_all(out)) {
                finish_request();
                goto done;
            }

            bool ok = true;
            std::size_t sent = 0;
            for (std::size_t i = 0; ok && !bodyless && i < pieces.size(); ++i) {
                if (i > 0 && !wait_or_stop(reply.piece_delay)) {
                    ok = false;
                    break;
                }
                std::string_view piece = pieces[i];
                if (reply.cut_after && sent + piece.size() > *reply.cut_after) {
                    piece = piece.substr(0, *reply.cut_after - sent);
                    if (reply.chunked && !piece.empty()) {
                        char size_line[32];
                        std::snprintf(size_line, sizeof size_line, "%zx\r\n", pieces[i].size());
                        send_all(size_line);
                    }
                    send_all(piece);
                    ok = false;
                    break;
                }
                if (reply.chunked) {
                    if (piece.empty()) continue;
                    char size_line[32];
                    std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
                    ok = send_all(size_line) && send_all(piece) && send_all("\r\n");
                } else {
                    ok = send_all(piece);
                }
                sent += piece.size();
            }
            if (ok && reply.chunked && !bodyless) ok = send_all("0\r\n\r\n");
            finish_request();
            if (!ok || reply.close_after) goto done;
        }
    }
done:
    {
        std::lock_guard lock(mutex_);
        open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    }
    ::close(fd);
}

StalledListener::StalledListener() {
    listen_fd_ = make_listener(0, port_);
    // Fill the accept queue; with it full, the kernel drops further connection attempts
    // and a client's connect waits until its own time limit.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port_);
    for (int i = 0; i < 4; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) break;
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fillers_.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

StalledListener::~StalledListener() {
    for (int fd : fillers_) ::close(fd);
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string StalledListener::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::uint16_t closed_port() {
    std::uint16_t port = 0;
    int fd = make_listener(1, port);
    ::close(fd);
    return port;
}

ScriptedReply serve_ranges(const std::string& content, const RecordedRequest& r) {
    ScriptedReply reply;
    auto range = r.header("Range");
    if (range && range->starts_with("bytes=")) {
        const std::size_t from = std::stoull(range->substr(6));
        if (from >= content.size()) {
            reply.status = 416;
            return reply;
        }
        reply.status = 206;
        reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                        std::to_string(content.size() - 1) + "/" +
                                                        std::to_string(content.size()));
        reply.body = content.substr(from);
        return reply;
    }
    reply.body = content;
    return reply;
}

}  // namespace zv::testing
