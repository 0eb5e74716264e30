// Custom URI schemes of a web context: each request goes to a handler together with a
// one-shot responder that may answer later, from any thread. The answer is delivered on
// the UI thread exactly once; a responder dropped unanswered answers 500; a request whose
// web view has gone away is released without an answer.
#pragma once

#include "host/app.h"

#include <webkit2/webkit2.h>

#include <string>

namespace zv {

// Registers `scheme` on `context` (and marks it secure, so the page's https images and
// its own files are not mixed content). Must run before any view of the context loads.
void install_uri_scheme(WebKitWebContext* context, const std::string& scheme, SchemeHandler handler, App& app);

// The label a web view was given ("main" for the main window's view).
void set_webview_label(WebKitWebView* view, const std::string& label);
std::string webview_label(WebKitWebView* view);

}  // namespace zv
