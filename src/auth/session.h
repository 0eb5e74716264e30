// The sign-in record's one writer (set_auth) and sign-out.
#pragma once

#include "state/app_error.h"
#include "state/app_state.h"

#include <optional>

namespace zv {

class App;

// Rewrites (0600) or deletes auth.json first, then replaces the in-memory Auth.
Result<void> set_auth(App& app, std::optional<Auth> auth);

// Forgets the sign-in, deletes the cached library and emits "auth://changed" {"user": null}.
void sign_out(App& app);

}  // namespace zv
