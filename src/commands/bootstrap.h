// The page's start-up command: everything the first screen needs (Boot), and the
// hand-over of the deep links queued until the page was ready.
#pragma once

#include "ground/json.h"

namespace zv {
class App;
}

namespace zv::commands {

inline constexpr const char* kImageSchemeBase = "zimg://localhost/";

// Marks the page ready, takes the queued deep links and answers the Boot object.
json bootstrap(App& app);

// The API base with one trailing "/api/v1" removed.
std::string site_base_of(std::string_view api_base);

}  // namespace zv::commands
