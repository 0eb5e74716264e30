#include "auth/account.h"

#include "api/api_request.h"
#include "auth/session.h"
#include "host/app.h"
#include "state/app_state.h"

namespace zv {

Task<Result<json>> auth_me(App& app) {
    std::optional<std::string> token = app.state().auth.read([](const std::optional<Auth>& held) {
        return held ? std::optional<std::string>(held->token) : std::nullopt;
    });
    if (!token) co_return AppError{"signed_out", "Not signed in", 0};

    Result<json> user = co_await api_get(app, "/me");
    if (!user) co_return user.error();
    // A sign-out (or another sign-in) while the request ran wins: storing now would bring
    // back a sign-in the user has just ended.
    const bool still_same = app.state().auth.read(
        [&token](const std::optional<Auth>& held) { return held && held->token == *token; });
    if (still_same) (void)set_auth(app, Auth{std::move(*token), user.value()});
    co_return std::move(user).value();
}

Task<Result<json>> auth_logout(App& app) {
    const bool signed_in = app.state().auth.read([](const std::optional<Auth>& held) { return held.has_value(); });
    if (signed_in) {
        (void)co_await api_request(app, "POST", "/auth/logout");
    }
    sign_out(app);
    co_return json(nullptr);
}

}  // namespace zv
