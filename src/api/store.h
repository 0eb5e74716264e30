// The store and library commands: the home page, catalogue pages (also the cached first
// page), game records, the user's library and changes to it. Reading commands keep their
// answers in the offline JSON cache; none puts a cached answer in place of a failure.
#pragma once

#include "ground/app_error.h"
#include "ground/json.h"
#include "host/runtime.h"

#include <cstdint>
#include <optional>
#include <string>

namespace zv {

class App;

struct CatalogArgs {
    std::optional<std::string> q{};
    std::optional<std::string> tag{};
    std::optional<std::string> platform{};
    std::optional<std::string> sort{};
    std::optional<std::uint32_t> page{};
    std::optional<bool> cached{};
};

// "q=...&tag=...&platform=...&sort=...&page=N": blank texts left out, the rest trimmed and
// percent-encoded byte by byte (all but ASCII letters and digits), page at least 1.
std::string catalog_query(const CatalogArgs& args);

// Percent-encodes every byte that is not an ASCII letter or digit ("%XX", upper case).
std::string percent_encode_strict(std::string_view text);

Task<Result<json>> api_home(App& app);
// Separate parameters rather than a CatalogArgs: g++ 12 destroys an aggregate temporary
// twice when it is built inside a co_await expression.
Task<Result<json>> api_catalog(App& app, std::optional<std::string> q, std::optional<std::string> tag,
                               std::optional<std::string> platform, std::optional<std::string> sort,
                               std::optional<std::uint32_t> page, std::optional<bool> cached);
Task<Result<json>> api_game(App& app, std::string slug);
Task<Result<json>> api_library(App& app);
Task<Result<json>> library_set(App& app, std::string slug, bool owned);

}  // namespace zv
