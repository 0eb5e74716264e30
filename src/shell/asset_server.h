// The page's own files: looked up in the embedded asset table, decompressed, and served
// from the shell's page scheme with explicit content types and, on HTML documents, the
// content security policy header (the configured directives plus this launch's nonce
// and the page script's hash in "script-src").
#pragma once

#include "config/app_context.h"
#include "host/app.h"

#include <optional>
#include <string>
#include <string_view>

namespace zv {

// The scheme and origin the main window's page is served from.
inline constexpr std::string_view kPageScheme = "app";
inline constexpr std::string_view kPageOrigin = "app://localhost";

// A fresh random nonce (base64 of 16 bytes), made once per launch.
std::string make_csp_nonce();

// The policy header value: every directive as "name sources", joined by "; ". Directives
// listed as not to be modified are sent exactly as configured; "script-src" otherwise
// gains "'nonce-<nonce>'" and the context's script hash.
std::string build_content_security_policy(const AppContext& context, std::string_view nonce);

// Decompresses one stored asset; nothing when the stored bytes are damaged.
std::optional<std::string> decompress_asset(const EmbeddedAsset& asset);

// The answer to a GET of `path` ("/index.html"): 200 with the content and its type,
// or 404 for a path that is not in the table.
SchemeResponse serve_asset(const AppContext& context, std::string_view path, const std::string& csp);

}  // namespace zv
