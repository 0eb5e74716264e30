// HTTP on libcurl: one multi handle and one worker thread per client, so any number of
// requests run at once without a thread each, over the client's own pool of connections.
// Only http and https, also for redirects.
#pragma once

#include "host/runtime.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sockaddr;

namespace zv {

struct HttpClientConfig {
    std::string user_agent;
    std::chrono::milliseconds connect_timeout{10000};
    // Longest wait for the head and for each later piece of the body; 0 means none.
    std::chrono::milliseconds read_timeout{0};
    std::chrono::seconds idle_connection_timeout{90};
    bool transparent_gzip = true;
    // A PEM file of further certificate authorities trusted beside the system's store
    // (tests with a certificate authority of their own). Empty: the system's store only.
    std::string extra_ca_file{};
    // Size of the transfer library's receive buffer; 0 keeps its default (16 KiB). Large
    // bodies arrive in fewer, larger pieces with a bigger one.
    long receive_buffer_bytes = 0;
};

enum class HttpFailure {
    none,
    timeout,       // a time limit ran out (connect, per request, or per read)
    connect,       // no connection established: name lookup, connect, TLS or proxy handshake
    no_reply,      // connected, but no usable head came: closed unanswered, a garbled head,
                   // too many redirects or a redirect to an address that cannot be used
    interrupted,   // the body was cut off after the head arrived
    too_large,     // the body exceeded max_body_bytes
    aborted,       // the body callback asked to stop
    bad_request,   // the request itself was refused before sending (an address that is not
                   // http or https, or that the transfer library would read otherwise; a bad
                   // header value or method)
};

struct HttpResponse;

struct HttpRequest {
    std::string method = "GET";
    // Read once by our URL parser (see request_href); only its serialization reaches the
    // transfer library.
    std::string url;
    // Sent in this order after the client's own. A value holding CR, LF or another control
    // byte (tab aside) makes the request fail with bad_request before anything is sent.
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    std::chrono::milliseconds timeout{0};  // whole request; 0 means none
    std::uint64_t max_body_bytes = 0;      // 0 means no cap
    bool follow_redirects = true;          // only to http/https
    // When set, body bytes are handed here instead of being collected; return false to stop.
    // Runs on the client's thread.
    std::function<bool(std::string_view chunk)> on_body;
    // When set, every connection the request opens goes only to an address this allows: it
    // is judged as the socket is opened, so the address judged is the one connected to (a
    // proxy's, when one is used). A refused address fails the request with `connect`.
    // Runs on the client's thread.
    std::function<bool(const sockaddr& address)> allow_address;
    // When set, the proxy for every host of this request ("" for none), in place of the
    // environment's proxy variables.
    std::optional<std::string> proxy;
    // When set, runs once when the final head (status and headers, after redirects) has
    // arrived and before any body byte; return false to stop the transfer there (failure
    // aborted). Runs on the client's thread.
    std::function<bool(const HttpResponse& head)> on_head;
};

struct HttpResponse {
    HttpFailure failure = HttpFailure::none;
    bool head_received = false;  // the final status line and headers had arrived
    std::uint16_t status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // of the final response, names lower-cased
    std::string body;
    std::string error_text;  // the transfer library's description of a failure

    // The first header of that name (any letter case), if any.
    std::optional<std::string> header(std::string_view name) const;
};

// How the transfer library reads a URL text, handed over as the client hands it its
// addresses. Nothing (and the library's reason) when it refuses the text.
struct TransferLibraryAddress {
    std::string scheme;
    std::string host;        // as the library keeps it (an IPv6 address in brackets)
    std::uint16_t port = 0;  // the scheme's default port when the text gives none
    bool has_credentials = false;  // a user name or password
};
std::optional<TransferLibraryAddress> transfer_library_address(std::string_view text, std::string* why = nullptr);

// The text the client hands the transfer library for a request to `text`: `text` read by
// our URL parser as an http or https URL with a host, written back as its href. The
// transfer library must read that href as the same scheme, host, port and credentials;
// an address it would send elsewhere, or refuses, is not sent. Nothing, and the reason,
// when the request cannot go out.
std::optional<std::string> request_href(std::string_view text, std::string* why = nullptr);

// Initialises the transfer library once per process; call it before starting threads.
// HttpClient::create calls it too.
void http_global_init();

class HttpClient {
public:
    // Starts the client's worker thread. Destroying the client stops the thread and
    // completes every unfinished request with a failure.
    static std::shared_ptr<HttpClient> create(HttpClientConfig config);
    virtual ~HttpClient() = default;

    // Safe from any thread. `done` runs exactly once, on the client's thread; keep it short.
    virtual void start(HttpRequest request, std::function<void(HttpResponse)> done) = 0;

    // Awaits the response; resumes on the caller's executor. The client must outlive the call.
    Task<HttpResponse> fetch(HttpRequest request);
};

}  // namespace zv
