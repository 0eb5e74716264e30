#include "ground/app_error.h"

#include <gtest/gtest.h>

namespace zv {
namespace {

TEST(AppError, JsonAlwaysCarriesStatus) {
    EXPECT_EQ(dump_json(app_error_to_json({"bad_slug", "Invalid game id", 0})),
              R"({"code":"bad_slug","message":"Invalid game id","status":0})");
    EXPECT_EQ(dump_json(app_error_to_json({"not_found", "Not found", 404})),
              R"({"code":"not_found","message":"Not found","status":404})");
}

TEST(AppError, IoTextNamesTheOsError) {
    auto error = app_error_from_io(std::error_code(ENOENT, std::system_category()));
    EXPECT_EQ(error.code, "io");
    EXPECT_EQ(error.message, "No such file or directory (os error 2)");
    EXPECT_EQ(error.status, 0);
}

TEST(AppError, UtcTimestamps) {
    struct Case {
        std::int64_t seconds;
        const char* text;
    } cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {-5, "1970-01-01T00:00:00Z"},
        {951782400, "2000-02-29T00:00:00Z"},
        {951868800, "2000-03-01T00:00:00Z"},
        {1709251199, "2024-02-29T23:59:59Z"},
        {1772874300, "2026-03-07T09:05:00Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_utc(c.seconds), c.text) << c.seconds;
    EXPECT_EQ(format_utc_now().size(), 20u);
}

}  // namespace
}  // namespace zv
