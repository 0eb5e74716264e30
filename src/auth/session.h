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
// (logged), nor where its disk shows the file to other users whatever mode is set (a disk
// without modes mounted open to others; an auth.json already there is deleted): that
// sign-in lasts until the launcher closes. The first time the disk is why, `notice`, when
// given, is set to the page's notice saying so ({"stay", "text", "title"}, naming the
// folder and the mount options that mend it).
Result<void> set_auth(App& app, std::optional<Auth> auth, json* notice = nullptr);

// Forgets the sign-in, deletes the cached library and emits "auth://changed" {"user": null}.
void sign_out(App& app);

}  // namespace zv
