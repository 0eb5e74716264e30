/*
 * Checks the record parsers and writers against tables of JSON text: each parse call must give
 * exactly the expected value, or refuse and give nothing. Settings and sign-in are parsed from
 * strings. Install records are read through a file in a temporary folder, so each record carries
 * that folder as its dir. Every record accepts an object form and a positional array form. The
 * writers must give exact text that parses back to the same value.
 */
#include "state/records.h"

#include "state/files.h"
#include "support/fake_app.h"

#include <gtest/gtest.h>

#include <fstream>

namespace zv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// This is Settings{} as its default constructor leaves it. Every case with no known key must parse
// to it.
const Settings kDefaults{};

// An unknown key is skipped together with its whole nested value, even a duplicate key inside it.
// Any of these refuses the whole text: a duplicate of a known key, even with the same value; a
// null; a wrong type; a fourth array element; text after the object.
TEST(CoreRecords, SettingsAcceptedAndRefusedForms) {
    const struct {
        const char* text;
        std::optional<Settings> expected;  // nothing: refused (the caller uses the defaults)
    } cases[] = {
        {R"({"auto_update_games": false})", Settings{"", false, ""}},
        {R"({"install_dir": "/g", "auto_update_games": true, "api_base": "http://h/api/v1"})",
         Settings{"/g", true, "http://h/api/v1"}},
        {R"({"theme": {"nested": [1, {"a": 1, "a": 2}]}})", kDefaults},  // unknown keys skipped whole
        {R"(["/only-dir"])", Settings{"/only-dir", true, ""}},
        {R"([])", kDefaults},
        {R"(["/d", false, "https://x"])", Settings{"/d", false, "https://x"}},
        {R"({"auto_update_games": null})", std::nullopt},
        {R"({"install_dir": 5})", std::nullopt},
        {R"({"api_base": "a", "api_base": "b"})", std::nullopt},
        {R"({"install_dir": "x", "install_dir": "x"})", std::nullopt},
        {R"(["/d", false, "https://x", 1])", std::nullopt},
        {R"(["/d", "yes"])", std::nullopt},
        {R"("text")", std::nullopt},
        {R"({"install_dir": "/g"} trailing)", std::nullopt},
    };
    // The streamed text names the failing row, since one test runs every row.
    for (const auto& c : cases) EXPECT_EQ(parse_settings(c.text), c.expected) << c.text;
}

// A sign-in needs a string token and a user key, and the user may be null. The object form allows
// extra keys, but the array form must have exactly two elements.
TEST(CoreRecords, AuthAcceptedAndRefusedForms) {
    const struct {
        const char* text;
        std::optional<json> user;  // the user when signed in; nothing: signed out
    } cases[] = {
        {R"({"token": "t", "user": null})", json(nullptr)},
        {R"({"user": {"id": 1}, "token": "t", "extra": 1})", json{{"id", 1}}},
        {R"(["t", {"id": 2}])", json{{"id", 2}}},
        {R"({"token": "t"})", std::nullopt},
        {R"({"user": {}})", std::nullopt},
        {R"({"token": 5, "user": null})", std::nullopt},
        {R"({"token": "a", "token": "a", "user": null})", std::nullopt},
        {R"(["t"])", std::nullopt},
        {R"(["t", null, 3])", std::nullopt},
    };
    for (const auto& c : cases) {
        auto auth = parse_auth(c.text);
        // ASSERT leaves the test before *c.user would be read when the presence check disagrees.
        ASSERT_EQ(auth.has_value(), c.user.has_value()) << c.text;
        if (auth) { EXPECT_EQ(auth->user, *c.user) << c.text; }
    }
}

// The record is read from a real folder, so the expected dir is always that folder. The text's own
// "dir", whether "x" or "/somewhere/else", plays no part.
TEST(CoreRecords, InstallRecordAcceptedAndRefusedForms) {
    TempDir dir;
    const fs::path folder = dir.path() / "folder";
    fs::create_directories(folder);
    const std::string here = folder.string();

    InstallRecord only_slug;
    only_slug.slug = "game-1";
    only_slug.dir = here;

    // Every field is set, with size at the largest unsigned 64-bit value and a negative build_id.
    // This shows both number ranges are carried whole.
    InstallRecord full{"my_game", "My Game", "1.2", -7, "linux", "x64", "zip", "bin/run",
                       "2026-03-07T09:05:00Z", 18446744073709551615ull, here};
    InstallRecord max_id = only_slug;
    // The largest signed 64-bit build_id is accepted; one more is refused in the table.
    max_id.build_id = 9223372036854775807;

    const struct {
        const char* text;
        std::optional<InstallRecord> expected;
    } cases[] = {
        {R"({"slug": "game-1"})", only_slug},
        {R"({"slug": "game-1", "dir": "/somewhere/else", "unknown": [1]})", only_slug},
        {R"({"slug": "my_game", "title": "My Game", "version": "1.2", "build_id": -7, "platform": "linux",
            "arch": "x64", "kind": "zip", "exec": "bin/run", "installed_at": "2026-03-07T09:05:00Z",
            "size": 18446744073709551615, "dir": "x"})",
         full},
        {R"(["my_game", "My Game", "1.2", -7, "linux", "x64", "zip", "bin/run", "2026-03-07T09:05:00Z",
            18446744073709551615])",
         full},
        {R"(["game-1"])", only_slug},
        {R"({"slug": "game-1", "build_id": 9223372036854775807})", max_id},
        {R"({})", std::nullopt},  // empty slug
        {R"({"slug": "Game-1"})", std::nullopt},
        {R"({"slug": "game-1", "kind": null})", std::nullopt},
        {R"({"slug": "game-1", "size": -1})", std::nullopt},
        {R"({"slug": "game-1", "size": 1.5})", std::nullopt},
        {R"({"slug": "game-1", "size": 7.0})", std::nullopt},
        {R"({"slug": "game-1", "size": 1e3})", std::nullopt},
        {R"({"slug": "game-1", "size": 18446744073709551616})", std::nullopt},
        {R"({"slug": "game-1", "build_id": 9223372036854775808})", std::nullopt},
        {R"({"slug": "game-1", "build_id": "7"})", std::nullopt},
        {R"({"slug": "game-1", "slug": "game-1"})", std::nullopt},
        {R"(["game-1", "t", "v", 1, "p", "a", "k", "e", "i", 2, "d", "twelfth"])", std::nullopt},
    };
    // Each row truncates and rewrites the same file, so a shorter text keeps no tail of the row
    // before.
    for (const auto& c : cases) {
        std::ofstream(folder / ".zorvane.json", std::ios::trunc) << c.text;
        EXPECT_EQ(read_install_record(folder), c.expected) << c.text;
    }
    // With the file gone the read gives nothing, not a default record.
    fs::remove(folder / ".zorvane.json");
    EXPECT_FALSE(read_install_record(folder));
}

// The serialize functions keep declared field order with a two-space indent. settings_to_json
// dumped compactly comes out in key order, while the download entry keeps its declared order.
TEST(CoreRecords, WritersKeepDeclaredOrderAndReadBack) {
    const Settings settings{"/games", false, "https://h/api/v1"};
    EXPECT_EQ(serialize_settings(settings),
              "{\n  \"install_dir\": \"/games\",\n  \"auto_update_games\": false,\n  \"api_base\": \"https://h/api/v1\"\n}");
    // Round trip: the written text parses back to the same value.
    EXPECT_EQ(parse_settings(serialize_settings(settings)), settings);
    EXPECT_EQ(dump_json(settings_to_json(settings)),
              R"({"api_base":"https://h/api/v1","auto_update_games":false,"install_dir":"/games"})");

    const InstallRecord record{"g", "T", "1", -3, "linux", "x64", "zip", "", "2026-01-01T00:00:00Z", 42, "/games/g"};
    EXPECT_EQ(serialize_install_record(record),
              "{\n  \"slug\": \"g\",\n  \"title\": \"T\",\n  \"version\": \"1\",\n  \"build_id\": -3,\n"
              "  \"platform\": \"linux\",\n  \"arch\": \"x64\",\n  \"kind\": \"zip\",\n  \"exec\": \"\",\n"
              "  \"installed_at\": \"2026-01-01T00:00:00Z\",\n  \"size\": 42,\n  \"dir\": \"/games/g\"\n}");
    EXPECT_EQ(parse_install_record(serialize_install_record(record)), record);

    // The user is built as b then a but written as a then b, so its keys come out sorted while
    // token stays before user.
    const Auth auth{"tok", json{{"b", 1}, {"a", nullptr}}};
    EXPECT_EQ(serialize_auth(auth), R"({"token":"tok","user":{"a":null,"b":1}})");

    DownloadEntry entry{"g", "T", "1", "error", 5, 10, 0, "boom", true};
    EXPECT_EQ(dump_json(download_entry_to_json(entry)),
              R"({"slug":"g","title":"T","version":"1","phase":"error","downloaded":5,"total":10,"bps":0,"error":"boom","update":true})");
}

}  // namespace
}  // namespace zv
