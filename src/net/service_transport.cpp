#include "net/service_transport.h"

#include "net/http_client.h"
#include "state/app_state.h"
#include "url/url.h"

namespace zv {

namespace {

AppError offline(const char* message) { return AppError{"offline", message, 0}; }

// An empty body and one that is not JSON both read as null.
json parse_reply_body(std::string_view body) {
    if (body.empty()) return nullptr;
    if (auto value = parse_json(body)) return std::move(*value);
    return nullptr;
}

class HttpTransport final : public ServiceTransport {
public:
    explicit HttpTransport(std::shared_ptr<HttpClient> client) : client_(std::move(client)) {}

    Task<Result<ServiceReply>> send(AppState& state, ServiceCall call) override {
        // Base and path must form a usable web address before anything is sent.
        const std::string address = resolve_api_base(state) + call.path;
        std::optional<url::Url> parsed = url::parse(address);
        if (!parsed || !parsed->host || parsed->host->empty() ||
            (parsed->scheme != "http" && parsed->scheme != "https")) {
            co_return offline(kUnreachableText);
        }
        if (!client_) co_return offline(kUnreachableText);

        HttpRequest request;
        request.method = std::move(call.method);
        request.url = parsed->href();
        request.timeout = call.limit;
        request.max_body_bytes = kMaxApiReplyBytes;
        request.headers.emplace_back("Accept", "application/json");
        // The transfer library keeps no diagnostics here (no verbose output, errors carry no
        // header lines); a token with control bytes is refused by the client unsent.
        if (call.token) request.headers.emplace_back("Authorization", "Bearer " + *call.token);
        if (call.body) {
            request.body = dump_json(*call.body);
            request.headers.emplace_back("Content-Type", "application/json");
        }

        HttpResponse response = co_await client_->fetch(std::move(request));
        if (response.failure != HttpFailure::none) {
            if (!response.head_received) {
                co_return offline(response.failure == HttpFailure::timeout ? kTooSlowText : kUnreachableText);
            }
            co_return offline(kInterruptedText);
        }
        co_return ServiceReply{response.status, parse_reply_body(response.body)};
    }

private:
    std::shared_ptr<HttpClient> client_;
};

}  // namespace

std::shared_ptr<ServiceTransport> make_http_transport(std::shared_ptr<HttpClient> client) {
    return std::make_shared<HttpTransport>(std::move(client));
}

}  // namespace zv
