// The account commands of the page: refresh the signed-in user (auth_me) and sign out
// (auth_logout).
#pragma once

#include "ground/app_error.h"
#include "ground/json.h"
#include "host/runtime.h"

namespace zv {

class App;

// GET /me with the stored token; stores and answers the user. "signed_out" without a request
// when nobody is signed in.
Task<Result<json>> auth_me(App& app);

// Tells the service (when signed in, result ignored), then signs out locally; answers null.
Task<Result<json>> auth_logout(App& app);

}  // namespace zv
