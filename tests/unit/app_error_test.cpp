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

// The system's error in words, never its number; a full disk or quota says so; a failure
// with a file or folder names it.
TEST(AppError, IoErrorsAreWordsNamingThePath) {
    struct Case {
        int error;
        const char* path;
        const char* message;
    };
    const Case cases[] = {
        {ENOENT, "", "No such file or directory"},
        {EIO, "", "the disk reported an error (Input/output error)"},
        {ENOSPC, "", "the disk is full (No space left on device)"},
        {EDQUOT, "/g/.staging", "Couldn't list /g/.staging: the disk is full (Disk quota exceeded)"},
        {EACCES, "/g/x", "Couldn't list /g/x: this user may not read or change it (Permission denied)"},
        {EPERM, "", "this user may not read or change it (Operation not permitted)"},
        {EROFS, "", "its disk is mounted read-only (Read-only file system)"},
        {ENAMETOOLONG, "", "its name is longer than the file system allows (File name too long)"},
        {EMFILE, "", "the system is out of resources just now (Too many open files)"},
        {EEXIST, "", "File exists"},
    };
    for (const Case& c : cases) {
        const std::error_code error(c.error, std::system_category());
        const AppError made = *c.path ? io_error_at("list", c.path, error) : app_error_from_io(error);
        EXPECT_EQ(made, (AppError{"io", c.message, 0})) << c.error;
    }
    EXPECT_EQ(io_error_text(std::error_code(ENOSPC, std::generic_category())), "No space left on device");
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
