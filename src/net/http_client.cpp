#include "net/http_client.h"

#include "url/url.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/socket.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace zv {

namespace {

using Clock = std::chrono::steady_clock;

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
    return out;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

std::string_view trim_ows(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// An HTTP token: visible ASCII without separators.
bool is_token(std::string_view text) {
    if (text.empty()) return false;
    for (unsigned char c : text) {
        if (c <= 32 || c >= 127) return false;
        if (std::strchr("\"(),/:;<=>?@[\\]{}", c) != nullptr) return false;
    }
    return true;
}

// No CR, LF or other control byte (tab allowed), no DEL: such a value would end the header
// line early and smuggle in lines of its own.
bool is_header_value(std::string_view text) {
    for (unsigned char c : text)
        if ((c < 32 && c != '\t') || c == 127) return false;
    return true;
}

struct CurlUrlFree {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlFree>;

// How every address is handed to the transfer library: the path as we wrote it (our
// serialization has already resolved its dot segments).
constexpr unsigned kCurlUrlFlags = CURLU_PATH_AS_IS;

CurlUrl curl_url_of(std::string_view text, std::string& why) {
    if (text.find('\0') != std::string_view::npos) {
        why = "the address holds a NUL byte";
        return {};
    }
    CurlUrl handle(curl_url());
    if (!handle) {
        why = "out of memory";
        return {};
    }
    const std::string copy(text);
    if (const CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, copy.c_str(), kCurlUrlFlags)) {
        why = curl_url_strerror(code);
        return {};
    }
    return handle;
}

std::optional<std::string> curl_url_part(CURLU* handle, CURLUPart part, unsigned flags = 0) {
    char* text = nullptr;
    if (curl_url_get(handle, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
}

std::optional<TransferLibraryAddress> address_of(CURLU* handle, std::string& why) {
    TransferLibraryAddress out;
    auto scheme = curl_url_part(handle, CURLUPART_SCHEME);
    auto host = curl_url_part(handle, CURLUPART_HOST);
    auto port = curl_url_part(handle, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) {
        why = "no scheme, host or port";
        return std::nullopt;
    }
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
    if (ec != std::errc() || end != port->data() + port->size() || value > 65535) {
        why = "port " + *port;
        return std::nullopt;
    }
    out.scheme = std::move(*scheme);
    out.host = std::move(*host);
    out.port = static_cast<std::uint16_t>(value);
    const auto user = curl_url_part(handle, CURLUPART_USER);
    const auto password = curl_url_part(handle, CURLUPART_PASSWORD);
    out.has_credentials = (user && !user->empty()) || (password && !password->empty());
    return out;
}

// Two serialised hosts name the same host: IPv6 addresses compare by value (the two
// writers compress them differently), everything else byte for byte.
bool same_host(const std::string& ours, const std::string& theirs) {
    if (ours.size() > 2 && ours.front() == '[' && theirs.size() > 2 && theirs.front() == '[') {
        in6_addr a{}, b{};
        const std::string inner_a = ours.substr(1, ours.size() - 2);
        const std::string inner_b = theirs.substr(1, theirs.size() - 2);
        return ours.back() == ']' && theirs.back() == ']' && inet_pton(AF_INET6, inner_a.c_str(), &a) == 1 &&
               inet_pton(AF_INET6, inner_b.c_str(), &b) == 1 && std::memcmp(&a, &b, sizeof a) == 0;
    }
    return ours == theirs;
}

// An address ready for the transfer library: our href and the library's own handle of it.
struct CheckedAddress {
    std::string href;
    CurlUrl handle;
};

std::optional<CheckedAddress> check_request_address(std::string_view text, std::string& why) {
    url::ParseError error;
    const std::optional<url::Url> parsed = url::parse(text, nullptr, &error);
    if (!parsed) {
        why = "not a URL: " + error.message;
        return std::nullopt;
    }
    if (parsed->scheme != "http" && parsed->scheme != "https") {
        why = "only http and https addresses are requested";
        return std::nullopt;
    }
    if (!parsed->host || parsed->host->empty()) {
        why = "the address has no host";
        return std::nullopt;
    }
    CheckedAddress out{parsed->href(), nullptr};
    std::string refused;
    out.handle = curl_url_of(out.href, refused);
    if (!out.handle) {
        why = "the transfer library cannot take the address (" + refused + ")";
        return std::nullopt;
    }
    const auto seen = address_of(out.handle.get(), refused);
    const std::uint16_t port = parsed->port.value_or(parsed->scheme == "https" ? 443 : 80);
    const bool credentials = !parsed->username.empty() || !parsed->password.empty();
    if (!seen || seen->scheme != parsed->scheme || !same_host(*parsed->host, seen->host) || seen->port != port ||
        seen->has_credentials != credentials) {
        why = "the transfer library would read another address from it";
        return std::nullopt;
    }
    return out;
}

// One request while the worker owns it.
struct Transfer {
    HttpRequest request;
    std::function<void(HttpResponse)> done;
    HttpResponse response;

    CurlUrl address;  // outlives `easy`, which reads it
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    char error_buffer[CURL_ERROR_SIZE] = {};

    // The header block being read; it becomes the response's head when it turns out final.
    std::uint16_t block_status = 0;
    std::vector<std::pair<std::string, std::string>> block_headers;

    std::uint64_t body_bytes = 0;
    HttpFailure callback_failure = HttpFailure::none;  // decided inside a callback
    std::chrono::milliseconds read_timeout{0};
    Clock::time_point last_activity = Clock::now();
    curl_off_t last_upload = 0;

    ~Transfer() {
        if (header_list != nullptr) curl_slist_free_all(header_list);
        if (easy != nullptr) curl_easy_cleanup(easy);
    }

    void finish() {
        if (!done) return;
        auto callback = std::move(done);
        done = nullptr;
        try {
            callback(std::move(response));
        } catch (...) {
        }
    }
};

bool has_location(const std::vector<std::pair<std::string, std::string>>& headers) {
    for (const auto& [name, value] : headers)
        if (name == "location") return true;
    return false;
}

// True when the head declares a Content-Length above `cap`.
bool declared_length_exceeds(const std::vector<std::pair<std::string, std::string>>& headers, std::uint64_t cap) {
    for (const auto& [name, value] : headers) {
        if (name != "content-length") continue;
        std::uint64_t length = 0;
        const auto* end = value.data() + value.size();
        const auto [ptr, ec] = std::from_chars(value.data(), end, length);
        if (ec == std::errc::result_out_of_range) return true;
        if (ec == std::errc() && ptr == end && length > cap) return true;
    }
    return false;
}

size_t on_header(char* data, size_t size, size_t count, void* user) noexcept {
    auto* t = static_cast<Transfer*>(user);
    const size_t total = size * count;
    try {
        t->last_activity = Clock::now();
        std::string_view line(data, total);
        if (line.starts_with("HTTP/")) {
            // A new header block: an interim reply, a redirect or the final answer.
            t->block_headers.clear();
            t->block_status = 0;
            const auto space = line.find(' ');
            if (space != std::string_view::npos && line.size() >= space + 4) {
                unsigned value = 0;
                bool digits = true;
                for (std::size_t i = space + 1; i < space + 4; ++i) {
                    if (line[i] < '0' || line[i] > '9') digits = false;
                    else value = value * 10 + static_cast<unsigned>(line[i] - '0');
                }
                if (digits) t->block_status = static_cast<std::uint16_t>(value);
            }
            return total;
        }
        std::string_view trimmed = trim_ows(line);
        if (trimmed.empty()) {
            // End of a block. Interim replies and redirects the transfer will follow are not
            // the final head; a block without a status line (trailers) changes nothing.
            const std::uint16_t status = std::exchange(t->block_status, 0);
            if (status == 0) {
                t->block_headers.clear();
                return total;
            }
            const bool interim = status >= 100 && status < 200;
            const bool followed = t->request.follow_redirects && status >= 300 && status < 400 &&
                                  has_location(t->block_headers);
            if (!interim && !followed) {
                t->response.status = status;
                t->response.headers = std::move(t->block_headers);
                t->response.head_received = true;
                // A declared length over the cap fails at once, before any body byte.
                if (t->request.max_body_bytes != 0 && declared_length_exceeds(t->response.headers,
                                                                               t->request.max_body_bytes)) {
                    t->callback_failure = HttpFailure::too_large;
                    return 0;
                }
                if (t->request.on_head && !t->request.on_head(t->response)) {
                    t->callback_failure = HttpFailure::aborted;
                    return 0;
                }
            }
            t->block_headers.clear();
            return total;
        }
        if ((line.front() == ' ' || line.front() == '\t') && !t->block_headers.empty()) {
            // A folded continuation line.
            auto& value = t->block_headers.back().second;
            value += ' ';
            value += trimmed;
            return total;
        }
        const auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            t->block_headers.emplace_back(lower_ascii(trim_ows(line.substr(0, colon))),
                                          std::string(trim_ows(line.substr(colon + 1))));
        }
        return total;
    } catch (...) {
        t->callback_failure = HttpFailure::aborted;
        return 0;
    }
}

size_t on_write(char* data, size_t size, size_t count, void* user) noexcept {
    auto* t = static_cast<Transfer*>(user);
    const size_t total = size * count;
    try {
        t->last_activity = Clock::now();
        if (!t->response.head_received) {
            // Body bytes mean the head is complete even when no header callback told so.
            long code = 0;
            curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
            t->response.status = static_cast<std::uint16_t>(code);
            t->response.headers = std::move(t->block_headers);
            t->response.head_received = true;
            if (t->request.on_head && !t->request.on_head(t->response)) {
                t->callback_failure = HttpFailure::aborted;
                return CURL_WRITEFUNC_ERROR;
            }
        }
        t->body_bytes += total;
        if (t->request.max_body_bytes != 0 && t->body_bytes > t->request.max_body_bytes) {
            t->callback_failure = HttpFailure::too_large;
            return CURL_WRITEFUNC_ERROR;
        }
        if (t->request.on_body) {
            if (!t->request.on_body(std::string_view(data, total))) {
                t->callback_failure = HttpFailure::aborted;
                return CURL_WRITEFUNC_ERROR;
            }
        } else {
            t->response.body.append(data, total);
        }
        return total;
    } catch (...) {
        t->callback_failure = HttpFailure::aborted;
        return CURL_WRITEFUNC_ERROR;
    }
}

// Called throughout the transfer, also while nothing arrives: enforces the per-read limit.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t upload_now) noexcept {
    auto* t = static_cast<Transfer*>(user);
    const auto now = Clock::now();
    if (upload_now != t->last_upload) {
        // While the request body goes out the server is not expected to answer.
        t->last_upload = upload_now;
        t->last_activity = now;
    }
    if (t->read_timeout.count() > 0 && now - t->last_activity > t->read_timeout) {
        t->callback_failure = HttpFailure::timeout;
        return 1;
    }
    return 0;
}

// Runs once the connection is up, right before the request goes out: the wait for the
// head starts here.
// Opens a connection's socket only to an address the request allows.
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) noexcept {
    auto* t = static_cast<Transfer*>(user);
    try {
        if (t->request.allow_address && !t->request.allow_address(address->addr)) return CURL_SOCKET_BAD;
    } catch (...) {
        return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

int on_prereq(void* user, char*, char*, int, int) noexcept {
    static_cast<Transfer*>(user)->last_activity = Clock::now();
    return CURL_PREREQFUNC_OK;
}

// Adds the certificate authorities of the configured PEM file to the connection's store,
// beside the system's. A file that cannot be read fails the handshake set-up.
CURLcode add_extra_authorities(CURL*, void* ssl_ctx, void* file) noexcept {
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    const auto* path = static_cast<const std::string*>(file);
    if (store == nullptr || X509_STORE_load_file(store, path->c_str()) != 1) {
        ERR_clear_error();
        return CURLE_SSL_CACERT_BADFILE;
    }
    return CURLE_OK;
}

HttpFailure failure_of(CURLcode code, const Transfer& t) {
    if (t.callback_failure != HttpFailure::none) return t.callback_failure;
    switch (code) {
        case CURLE_OK:
            return HttpFailure::none;
        case CURLE_OPERATION_TIMEDOUT:
            return HttpFailure::timeout;
        // The connection could not be established: name lookup, connect (or an address
        // the request refused), proxy or TLS handshake.
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_PROXY:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
            return HttpFailure::connect;
        default:
            // Anything else came after a connection was made (or on a redirect's way).
            return t.response.head_received ? HttpFailure::interrupted : HttpFailure::no_reply;
    }
}

// State shared by the client object and its worker thread; the thread keeps it alive
// until it has finished, even when the client goes away on the worker thread itself.
class ClientCore {
public:
    explicit ClientCore(HttpClientConfig config) : config_(std::move(config)) {
        multi_ = curl_multi_init();
    }
    ~ClientCore() {
        if (multi_ != nullptr) curl_multi_cleanup(multi_);
    }

    bool ok() const { return multi_ != nullptr; }

    void submit(std::unique_ptr<Transfer> transfer) {
        {
            std::lock_guard lock(mutex_);
            if (!stopping_) {
                incoming_.push_back(std::move(transfer));
                transfer = nullptr;
            }
        }
        if (transfer) {
            fail(*transfer, "the HTTP client was shut down");
            return;
        }
        curl_multi_wakeup(multi_);
    }

    void request_stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        curl_multi_wakeup(multi_);
    }

    void run() {
        for (;;) {
            std::deque<std::unique_ptr<Transfer>> incoming;
            bool stopping = false;
            {
                std::lock_guard lock(mutex_);
                incoming.swap(incoming_);
                stopping = stopping_;
            }
            if (stopping) {
                for (auto& t : incoming) fail(*t, "the HTTP client was shut down");
                shut_down_active();
                return;
            }
            for (auto& t : incoming) begin(std::move(t));

            int running = 0;
            curl_multi_perform(multi_, &running);
            collect_finished();

            // A short poll while transfers run keeps the per-read limit checked often enough.
            const int wait_ms = active_.empty() ? 5000 : 100;
            curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
        }
    }

private:
    static void fail(Transfer& t, const char* text) {
        t.response.failure = t.response.head_received ? HttpFailure::interrupted : HttpFailure::no_reply;
        t.response.error_text = text;
        t.finish();
    }

    void shut_down_active() {
        for (auto& [easy, t] : active_) {
            curl_multi_remove_handle(multi_, easy);
            fail(*t, "the HTTP client was shut down");
        }
        active_.clear();
    }

    void collect_finished() {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            CURL* easy = msg->easy_handle;
            const CURLcode code = msg->data.result;
            auto it = active_.find(easy);
            if (it == active_.end()) continue;
            std::unique_ptr<Transfer> t = std::move(it->second);
            active_.erase(it);
            curl_multi_remove_handle(multi_, easy);
            complete(*t, code);
        }
    }

    static void complete(Transfer& t, CURLcode code) {
        HttpResponse& r = t.response;
        if (code == CURLE_OK && !r.head_received) {
            long status = 0;
            curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
            r.status = static_cast<std::uint16_t>(status);
            r.headers = std::move(t.block_headers);
            r.head_received = true;
            if (t.request.on_head) {
                try {
                    if (!t.request.on_head(r)) t.callback_failure = HttpFailure::aborted;
                } catch (...) {
                    t.callback_failure = HttpFailure::aborted;
                }
            }
        }
        r.failure = failure_of(code, t);
        if (r.failure != HttpFailure::none) {
            if (t.callback_failure == HttpFailure::timeout) r.error_text = "no data arrived in time";
            else if (t.callback_failure == HttpFailure::too_large) r.error_text = "the body is too large";
            else if (t.error_buffer[0] != '\0') r.error_text = t.error_buffer;
            else r.error_text = curl_easy_strerror(code);
            if (!t.request.on_body) r.body.clear();
        }
        t.finish();
    }

    void begin(std::unique_ptr<Transfer> t) {
        const HttpRequest& req = t->request;
        if (!is_token(req.method)) {
            t->response.failure = HttpFailure::bad_request;
            t->response.error_text = "invalid request method";
            t->finish();
            return;
        }
        bool has_content_type = false;
        for (const auto& [name, value] : req.headers) {
            if (!is_token(name) || !is_header_value(value)) {
                t->response.failure = HttpFailure::bad_request;
                t->response.error_text = "invalid header " + (is_token(name) ? name : std::string("name"));
                t->finish();
                return;
            }
            if (equals_ignoring_case(name, "content-type")) has_content_type = true;
        }
        // The address is read once, here, and the transfer library gets our reading of it.
        std::string why;
        auto address = check_request_address(req.url, why);
        if (!address) {
            t->response.failure = HttpFailure::bad_request;
            t->response.error_text = std::move(why);
            t->finish();
            return;
        }
        t->address = std::move(address->handle);

        t->easy = curl_easy_init();
        if (t->easy == nullptr) {
            fail(*t, "out of memory");
            return;
        }
        CURL* e = t->easy;
        Transfer* raw = t.get();
        t->read_timeout = config_.read_timeout;

        curl_easy_setopt(e, CURLOPT_PRIVATE, raw);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_buffer);
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_CURLU, t->address.get());
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
        if (!config_.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, config_.user_agent.c_str());
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config_.connect_timeout.count()));
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
        curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(config_.idle_connection_timeout.count()));
        if (config_.transparent_gzip) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
        if (config_.receive_buffer_bytes > 0) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, config_.receive_buffer_bytes);
        if (!config_.extra_ca_file.empty()) {
            curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &add_extra_authorities);
            curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, const_cast<std::string*>(&config_.extra_ca_file));
        }
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, raw);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_write);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, raw);
        curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
        curl_easy_setopt(e, CURLOPT_XFERINFODATA, raw);
        curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &on_prereq);
        curl_easy_setopt(e, CURLOPT_PREREQDATA, raw);
        if (req.allow_address) {
            curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
            curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, raw);
        }
        if (req.proxy) {
            curl_easy_setopt(e, CURLOPT_PROXY, req.proxy->c_str());
            // Every host goes through that proxy (or none): the environment's exceptions
            // do not apply either.
            curl_easy_setopt(e, CURLOPT_NOPROXY, "");
        }

        // Methods. A body is sent as given; POST and PUT always carry a length (0 without a
        // body), and the transfer library's form content type is suppressed.
        const std::string& m = req.method;
        const bool sends_body = req.body.has_value() || m == "POST" || m == "PUT";
        if (sends_body) {
            const std::string& body = req.body ? *req.body : std::string();
            static const char empty[] = "";
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body ? req.body->data() : empty);
            if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
        } else if (m == "GET") {
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        } else if (m == "HEAD") {
            curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        } else {
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
        }

        curl_slist* list = nullptr;
        auto add = [&list](const std::string& line) {
            curl_slist* next = curl_slist_append(list, line.c_str());
            if (next != nullptr) list = next;
        };
        for (const auto& [name, value] : req.headers) {
            // "Name;" is the transfer library's way to send a header with an empty value.
            add(value.empty() ? name + ";" : name + ": " + value);
        }
        if (sends_body && !has_content_type) add("Content-Type:");
        add("Expect:");
        t->header_list = list;
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);

        t->last_activity = Clock::now();
        if (curl_multi_add_handle(multi_, e) != CURLM_OK) {
            fail(*t, "could not start the transfer");
            return;
        }
        active_.emplace(e, std::move(t));
    }

    HttpClientConfig config_;
    CURLM* multi_ = nullptr;
    std::mutex mutex_;
    std::deque<std::unique_ptr<Transfer>> incoming_;
    bool stopping_ = false;
    std::unordered_map<CURL*, std::unique_ptr<Transfer>> active_;  // worker thread only
};

class CurlHttpClient final : public HttpClient {
public:
    explicit CurlHttpClient(std::shared_ptr<ClientCore> core) : core_(std::move(core)) {
        worker_ = std::thread([core = core_] { core->run(); });
    }

    ~CurlHttpClient() override {
        core_->request_stop();
        if (worker_.get_id() == std::this_thread::get_id()) {
            worker_.detach();  // released from one of our own callbacks; the core outlives us
        } else {
            worker_.join();
        }
    }

    void start(HttpRequest request, std::function<void(HttpResponse)> done) override {
        auto t = std::make_unique<Transfer>();
        t->request = std::move(request);
        t->done = std::move(done);
        core_->submit(std::move(t));
    }

private:
    std::shared_ptr<ClientCore> core_;
    std::thread worker_;
};

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (equals_ignoring_case(key, name)) return value;
    return std::nullopt;
}

std::optional<TransferLibraryAddress> transfer_library_address(std::string_view text, std::string* why) {
    http_global_init();
    std::string reason;
    CurlUrl handle = curl_url_of(text, reason);
    std::optional<TransferLibraryAddress> out;
    if (handle) out = address_of(handle.get(), reason);
    if (!out && why) *why = reason;
    return out;
}

std::optional<std::string> request_href(std::string_view text, std::string* why) {
    http_global_init();
    std::string reason;
    auto checked = check_request_address(text, reason);
    if (!checked) {
        if (why) *why = reason;
        return std::nullopt;
    }
    return std::move(checked->href);
}

void http_global_init() {
    static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)result;
}

std::shared_ptr<HttpClient> HttpClient::create(HttpClientConfig config) {
    http_global_init();
    auto core = std::make_shared<ClientCore>(std::move(config));
    if (!core->ok()) return nullptr;
    return std::make_shared<CurlHttpClient>(std::move(core));
}

Task<HttpResponse> HttpClient::fetch(HttpRequest request) {
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(HttpResponse)>(
        [this](auto handler, HttpRequest req) {
            using Handler = decltype(handler);
            auto shared = std::make_shared<Handler>(std::move(handler));
            start(std::move(req), [shared](HttpResponse response) {
                auto executor = asio::get_associated_executor(*shared);
                asio::post(executor, [shared, response = std::move(response)]() mutable {
                    (*shared)(std::move(response));
                });
            });
        },
        asio::use_awaitable, std::move(request));
}

}  // namespace zv
