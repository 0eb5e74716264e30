// A fake application whose service is a loopback test server: state in a temporary
// folder, the API client pointed at the server's "/api/v1".
#pragma once

#include "lib/setup.h"
#include "net/http_client.h"
#include "state/app_state.h"
#include "support/fake_app.h"
#include "support/test_server.h"

#include <memory>
#include <optional>
#include <string>

namespace zv::testing {

struct ApiEnv {
    explicit ApiEnv(TestServer::Handler handler = TestServer::always({}), HttpClientConfig config = {})
        : server(std::move(handler)) {
        app.manage_state(FakeApp::make_state(dir.path()));
        if (config.user_agent.empty()) config.user_agent = kUserAgent;
        state().http = HttpClient::create(config);
        state().api_override = server.url("/api/v1");
    }

    AppState& state() { return app.state(); }

    void sign_in(std::string token = "tok-1", json user = json{{"username", "ann"}}) {
        state().auth.set(Auth{std::move(token), std::move(user)});
    }
    bool signed_in() { return state().auth.read([](const std::optional<Auth>& a) { return a.has_value(); }); }

    TempDir dir;
    FakeApp app;
    TestServer server;
};

}  // namespace zv::testing
