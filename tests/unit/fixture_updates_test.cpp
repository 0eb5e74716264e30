/*
 * Tests the version parsing and comparison that decide whether a fixture build is newer, and the
 * fixture-backed update check built on them. The version tests are tables: each row goes through
 * parse_version or is_version_newer, and a failure names its row. FixtureUpdatesTest writes a
 * temporary fixtures folder of game JSON files in SetUp. Each test then sends a request body to
 * check_fixture_updates and compares the whole answer. Two decoy release files sit outside the
 * games subfolder so the path test can show they are never read.
 */
#include "fixtures/fixture_updates.h"

#include "support/fake_app.h"

#include <gtest/gtest.h>

#include <fstream>

namespace zv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Each piece pairs a number with its text. The number is 0 when the text is not all digits or does
// not fit 64 bits, so "007" reads 7 but keeps "007". Leading lower-case "v"s are dropped ("vv1.2"
// gives 1, 2), but a capital "V" is kept. Empty pieces survive, and an empty text still yields one
// empty piece.
TEST(FixtureVersion, PiecesSplitAtDotsDashesAndPlusesKeepingEmptyOnes) {
    struct Case {
        const char* text;
        std::vector<VersionPiece> pieces;
    };
    const Case cases[] = {
        {"", {{0, ""}}},
        {"1.2.3", {{1, "1"}, {2, "2"}, {3, "3"}}},
        {"1..2", {{1, "1"}, {0, ""}, {2, "2"}}},
        {".1", {{0, ""}, {1, "1"}}},
        {"1.", {{1, "1"}, {0, ""}}},
        {"vv1.2", {{1, "1"}, {2, "2"}}},
        {"V1", {{0, "V1"}}},
        {"v", {{0, ""}}},
        {"007", {{7, "007"}}},
        {"1.0.0-rc1+build.5", {{1, "1"}, {0, "0"}, {0, "0"}, {0, "rc1"}, {0, "build"}, {5, "5"}}},
        {"18446744073709551615", {{18446744073709551615ull, "18446744073709551615"}}},
        {"18446744073709551616", {{0, "18446744073709551616"}}},
        {"1 .2", {{0, "1 "}, {2, "2"}}},
    };
    for (const auto& c : cases) {
        // Labels any failing expectation with the row's text, since the loop alone would not show
        // which row failed.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_version(c.text), c.pieces);
    }

    // next_version_piece takes the rest of the text in an optional. Each call returns one piece
    // and advances the rest. After the last piece it empties the optional, and a further call
    // returns nothing.
    std::optional<std::string_view> rest = std::string_view("a-b");
    EXPECT_EQ(next_version_piece(rest), (VersionPiece{0, "a"}));
    EXPECT_EQ(next_version_piece(rest), (VersionPiece{0, "b"}));
    EXPECT_FALSE(rest.has_value());
    EXPECT_FALSE(next_version_piece(rest).has_value());
}

// Pieces compare by number, so "1.10.0" beats "1.2.0" because 10 > 2. Texts are compared only when
// both numbers read 0. That is why "beta" beats "alpha" and "0a" beats "0", while "1.01" and "1.1"
// tie. A longer version with an extra piece is newer: "1.0.0" beats "1.0". An empty installed text
// parses as one zero piece, so "1.0" is newer than it.
TEST(FixtureVersion, NewerComparesNumbersThenTextsWhereBothReadZero) {
    struct Case {
        const char* target;
        const char* installed;
        bool newer;
    };
    const Case cases[] = {
        {"1.10.0", "1.2.0", true},
        {"1.2.0", "1.10.0", false},
        {"1.2", "v1.2", false},
        {"v1.2", "1.2", false},
        {"1.01", "1.1", false},
        {"1.1", "1.01", false},
        {"1.0.0", "1.0", true},
        {"1.0", "1.0.0", false},
        {"1.0.0-rc1", "1.0.0", true},
        {"1.0.0", "1.0.0-rc1", false},
        {"1.0.0-alpha", "1.0.0-beta", false},
        {"1.0.0-beta", "1.0.0-alpha", true},
        {"1.x", "1.5", false},
        {"1.0", "", true},
        {"", "1.0", false},
        {"", "", false},
        {"", "anything", false},
        {"2", "V2", true},            // a capital V is not dropped: V2 reads 0
        {"1.99999999999999999999", "1.5", false},  // beyond 64 bits reads 0
        {"1.99999999999999999999", "1.99999999999999999998", true},  // then the texts decide
        {"1.0a", "1.0", true},
        {"2.0", "2.0", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_version_newer(c.target, c.installed), c.newer) << c.target << " against " << c.installed;
    }
}

// SetUp gives every test the same folder of games. Each game is built from the build() and
// release() helpers, so expected answers can be rebuilt with the same calls.
class FixtureUpdatesTest : public ::testing::Test {
protected:
    void SetUp() override {
        fixtures = tmp.path() / "fixtures";
        // The games cover the cases: hotfix's build carries its own version 3.1, noteless has no
        // notes, windows-only has no Linux build, prefixed keeps its leading "v", and no-latest
        // has no release at all.
        write_game("plain", release("2.0", json::array({build(1)}), "Notes for 2.0"));
        write_game("hotfix", release("3.0", json::array({build(2, "3.1")}), nullptr));
        write_game("noteless", release("1.5", json::array({build(3)}), nullptr));
        write_game("windows-only",
                   release("9.0", json::array({json{{"id", 4}, {"platform", "windows"}, {"arch", "x64"}}}), "x"));
        write_game("prefixed", release("v2.1", json::array({build(5)}), "x"));
        write_game("no-latest", json{{"slug", "no-latest"}});
        // Beside and above the fixtures folder: never to be read.
        write_file(fixtures / "outside.json", dump_json(release("99.0", json::array({build(8)}), "x")));
        write_file(tmp.path() / "outside.json", dump_json(release("99.0", json::array({build(9)}), "x")));
    }

    // The version key is added only when given, so a test can tell a build's own version apart
    // from the release version used in its place.
    static json build(int id, const char* version = nullptr) {
        json b = {{"id", id}, {"platform", "linux"}, {"arch", "x64"}, {"kind", "zip"}};
        if (version) b["version"] = version;
        return b;
    }
    // notes_md is set only for non-null notes, which is why the hotfix update is expected with a
    // null notes_md.
    static json release(const char* version, json builds, const char* notes) {
        json latest = {{"version", version}, {"builds", std::move(builds)}};
        if (notes) latest["notes_md"] = notes;
        return json{{"latest", std::move(latest)}};
    }
    static void write_file(const fs::path& path, const std::string& text) {
        // The games subfolder does not exist yet in a fresh temporary directory. The unnamed
        // ofstream is flushed and closed at the end of the statement, before anything reads the
        // file.
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    void write_game(const std::string& slug, const json& record) {
        write_file(fixtures / "games" / (slug + ".json"), dump_json(record));
    }
    // Every check asks for the linux platform, so only Linux builds can match.
    json check(const json& installed) {
        return check_fixture_updates(fixtures, json{{"installed", installed}, {"platform", "linux"}});
    }
    static json item(const std::string& slug, const std::string& version) {
        return json{{"slug", slug}, {"version", version}};
    }

    TempDir tmp;
    fs::path fixtures;
};

// Any body without an installed array gets an empty updates list, not an error. That covers null,
// an empty object, a lone item in place of the array, and an array as the whole body.
TEST_F(FixtureUpdatesTest, BodiesWithoutInstalledGamesGiveNoUpdates) {
    const json none = {{"updates", json::array()}};
    for (const json& body : {json(nullptr), json::object(), json{{"installed", json::array()}},
                             json{{"installed", item("plain", "1.0")}}, json::array({item("plain", "1.0")})}) {
        EXPECT_EQ(check_fixture_updates(fixtures, body), none) << body.dump();
    }
}

TEST_F(FixtureUpdatesTest, ReportsNewerBuildsInRequestOrder) {
    const json result = check(json::array({
        item("hotfix", "3.0"),          // build's own version 3.1 wins over the release's 3.0
        item("missing", ""),            // no game file: never reported
        item("windows-only", ""),       // no build for Linux
        item("no-latest", ""),
        item("plain", "1.9"),           // build without version: the release's 2.0
        item("noteless", "1.5"),        // same version
        item("prefixed", "v2.0"),       // texts pass through as given
        item("plain", "v2.0"),          // a leading v is not a difference
        json(5),                        // not an object: empty slug, no file
        json{{"slug", "plain"}, {"version", 1}},  // a version that is not text counts as empty
    }));
    // Each update gives the installed text as "from", the chosen version as "to", the build as
    // stored, and the notes or null. The last entry has an empty "from" because the numeric
    // version counted as empty.
    const json expected = json::array({
        json{{"slug", "hotfix"}, {"from", "3.0"}, {"to", "3.1"}, {"build", build(2, "3.1")}, {"notes_md", nullptr}},
        json{{"slug", "plain"}, {"from", "1.9"}, {"to", "2.0"}, {"build", build(1)}, {"notes_md", "Notes for 2.0"}},
        json{{"slug", "prefixed"}, {"from", "v2.0"}, {"to", "v2.1"}, {"build", build(5)}, {"notes_md", "x"}},
        json{{"slug", "plain"}, {"from", ""}, {"to", "2.0"}, {"build", build(1)}, {"notes_md", "Notes for 2.0"}},
    });
    EXPECT_EQ(result, (json{{"updates", expected}}));
}

TEST_F(FixtureUpdatesTest, SlugsThatCouldLeaveTheFolderAreNotRead) {
    // Joined with ".json", this absolute path would name the decoy file beside the fixtures
    // folder.
    const std::string absolute = (tmp.path() / "outside").string();
    // Passing the length 20 keeps the characters after the embedded null character; a plain C
    // string would stop at the null.
    const json result = check(json::array({item("../outside", ""), item("../../outside", ""), item(absolute, ""),
                                           item("..\\outside", ""), item(std::string("plain\0/../../outside", 20), "")}));
    EXPECT_EQ(result, (json{{"updates", json::array()}}));
}

}  // namespace
}  // namespace zv
