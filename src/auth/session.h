// The sign-in record's one writer (set_auth) and sign-out.
#pragma once

#include "ground/app_error.h"
#include "state/app_state.h"

#include <optional>

namespace zv {

class App;

// Rewrites auth.json (compact, user-only permissions) or deletes it, then replaces the
// in-memory Auth. File errors are ignored (the memory still changes), so it always
// succeeds. The token is not written into a config folder that fails the trust rule
// (logged): that sign-in lasts until the launcher closes.
Result<void> set_auth(App& app, std::optional<Auth> auth);

// Forgets the sign-in, deletes the cached library and emits "auth://changed" {"user": null}.
void sign_out(App& app);

}  // namespace zv
