// Checks the development fixtures shipped in dev-fixtures/: every record points at files
// that exist, every build file matches its size and digest, and the catalogue covers what
// the page filters on and what the installer handles.
#include "cache/json_cache.h"
#include "fixtures/fixture_catalog.h"
#include "platform/build_choice.h"
#include "state/files.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace zv {
namespace {

namespace fs = std::filesystem;

// The macro is supplied when the tests are built and names the shipped fixture folder that every
// test here reads.
const fs::path kFixtures = ZV_DEFAULT_FIXTURES_DIR;

// A missing or broken file records a failure but returns null, so the test goes on and can report
// further problems.
json read_required(const fs::path& path) {
    auto value = read_json_file(path);
    EXPECT_TRUE(value.has_value()) << path << " is missing or not JSON";
    return value.value_or(json());
}

// Gives empty text for a non-object, a missing key or a non-string value, so the checks that use
// it never throw.
std::string text(const json& object, const char* key) {
    return object.is_object() && object.contains(key) && object[key].is_string() ? object[key].get<std::string>()
                                                                                 : std::string();
}

// The file a "fixture://" address names, or nothing for other addresses.
std::optional<fs::path> fixture_file(const std::string& address) {
    constexpr std::string_view scheme = "fixture://";
    // rfind at position 0 only tests the prefix. The rest of the address is joined to the fixture
    // folder as it stands.
    if (address.rfind(scheme, 0) != 0) return std::nullopt;
    return kFixtures / address.substr(scheme.size());
}

// The ASSERT only leaves this helper, so the calling test keeps checking its other addresses.
void expect_fixture_file(const std::string& address, const std::string& where) {
    auto file = fixture_file(address);
    ASSERT_TRUE(file.has_value()) << where << ": " << address << " is not a fixture address";
    // The address is joined to the folder without normalising, so a ".." could point outside it.
    EXPECT_EQ(address.find(".."), std::string::npos) << where << ": " << address;
    EXPECT_TRUE(fs::is_regular_file(*file)) << where << ": " << address << " does not exist";
}

struct Catalogue {
    json games;
    std::map<std::string, json> records;  // slug -> games/<slug>.json
};

const Catalogue& catalogue() {
    // A function-local static loads the catalogue once and shares it between every test that calls
    // this.
    static const Catalogue loaded = [] {
        Catalogue c;
        c.games = read_required(kFixtures / "catalog.json")["games"];
        for (const auto& game : c.games) {
            const std::string slug = text(game, "slug");
            // A record that is missing or not JSON simply stays out of the map, which the record
            // test then reports.
            if (auto record = read_json_file(kFixtures / "games" / (slug + ".json"))) c.records[slug] = *record;
        }
        return c;
    }();
    return loaded;
}

std::vector<json> builds_of(const json& record) {
    std::vector<json> out;
    // A record without latest.builds gives no builds, so record files without them pass the build
    // checks trivially.
    if (!record.contains("latest") || !record["latest"].contains("builds")) return out;
    for (const auto& b : record["latest"]["builds"]) out.push_back(b);
    return out;
}

TEST(FixtureDevFiles, EveryBuildFileMatchesItsRecord) {
    // The digest is cached by address, so a file shared by several builds is hashed only once.
    std::map<std::string, std::string> bytes_of;  // file -> content, read once
    std::size_t checked = 0;
    for (const auto& entry : fs::directory_iterator(kFixtures / "games")) {
        const json record = read_required(entry.path());
        for (const auto& build : builds_of(record)) {
            // A build may name its file under either key. Addresses that are not fixture addresses
            // are skipped.
            for (const char* key : {"download_url", "url"}) {
                const std::string address = text(build, key);
                auto file = fixture_file(address);
                if (!file) continue;
                SCOPED_TRACE(entry.path().filename().string() + " build " + build.value("id", json()).dump());
                expect_fixture_file(address, key);
                auto bytes = read_file_bytes(*file);
                ASSERT_TRUE(bytes.has_value()) << address;
                // The size must be an unsigned JSON number equal to the file's byte count.
                ASSERT_TRUE(build.contains("size") && build["size"].is_number_unsigned()) << "no size";
                EXPECT_EQ(build["size"].get<std::uint64_t>(), bytes->size()) << address;
                if (!bytes_of.count(address)) bytes_of[address] = sha256_hex(*bytes);
                EXPECT_EQ(text(build, "sha256"), bytes_of[address]) << address;
                ++checked;
            }
        }
    }
    // This stops the test from passing with nothing checked, for example if no build used a
    // fixture address.
    EXPECT_GT(checked, 50u);
}

TEST(FixtureDevFiles, EveryCatalogueGameHasItsRecordAndImages) {
    const auto& c = catalogue();
    ASSERT_TRUE(c.games.is_array());
    // At least 90 games give more than the 60 needed for the three pages of thirty checked below.
    EXPECT_GE(c.games.size(), 90u);
    std::set<std::string> slugs;
    for (const auto& game : c.games) {
        const std::string slug = text(game, "slug");
        SCOPED_TRACE(slug);
        EXPECT_TRUE(slugs.insert(slug).second) << "slug listed twice";
        EXPECT_FALSE(slug.empty());
        // The slug becomes a file name under games/, so only lower-case letters, digits,
        // underscore and hyphen are allowed.
        EXPECT_EQ(slug.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_-"), std::string::npos);
        ASSERT_TRUE(c.records.count(slug)) << "games/" << slug << ".json is missing";
        const json& record = c.records.at(slug);
        EXPECT_EQ(text(record, "slug"), slug);
        EXPECT_EQ(text(record, "title"), text(game, "title"));
        EXPECT_FALSE(text(game, "title").empty());
        EXPECT_TRUE(game["id"].is_number_integer());
        EXPECT_TRUE(game["downloads"].is_number_integer());

        expect_fixture_file(text(game, "cover_url"), "cover_url");
        expect_fixture_file(text(game, "header_url"), "header_url");
        expect_fixture_file(text(game["creator"], "avatar_url"), "avatar_url");
        for (const auto& shot : record["screenshots"]) expect_fixture_file(shot.get<std::string>(), "screenshot");
    }
    expect_fixture_file(text(read_required(kFixtures / "me.json"), "avatar_url"), "me.json avatar_url");
}

TEST(FixtureDevFiles, HomeAndLibraryNameCatalogueGames) {
    const auto& c = catalogue();
    const json home = read_required(kFixtures / "home.json");
    // Each home list must be non-empty and name only slugs that have a record file.
    for (const char* list : {"featured", "new", "updated", "popular", "browser"}) {
        ASSERT_TRUE(home[list].is_array()) << list;
        EXPECT_FALSE(home[list].empty()) << list;
        for (const auto& game : home[list]) EXPECT_TRUE(c.records.count(text(game, "slug"))) << list;
    }
    const json library = read_required(kFixtures / "library.json");
    ASSERT_TRUE(library["games"].is_array());
    EXPECT_FALSE(library["games"].empty());
    for (const auto& entry : library["games"]) {
        EXPECT_TRUE(c.records.count(text(entry["game"], "slug")));
        EXPECT_TRUE(entry.contains("added_at") && entry.contains("playtime_seconds") && entry.contains("latest"));
    }
    EXPECT_FALSE(text(read_required(kFixtures / "me.json"), "username").empty());
}

TEST(FixtureDevFiles, CatalogueCoversEveryFilterOfThePage) {
    const json home = read_required(kFixtures / "home.json");
    const json all = list_fixture_catalog(kFixtures, {});
    // At least three pages means more than 60 games under the default query.
    EXPECT_GE(all["pages"].get<int>(), 3);

    for (const char* platform : {"windows", "macos", "linux", "web", "android", "gba"}) {
        EXPECT_GT(list_fixture_catalog(kFixtures, {{"platform", platform}})["total"].get<int>(), 0) << platform;
    }
    ASSERT_TRUE(home["tags"].is_array());
    EXPECT_GE(home["tags"].size(), 14u);
    for (const auto& tag : home["tags"]) {
        const json page = list_fixture_catalog(kFixtures, {{"tag", text(tag, "tag")}});
        // The count shown for each home tag must equal the number of games the tag filter finds.
        EXPECT_EQ(page["total"], tag["count"]) << tag.dump();
    }
}

TEST(FixtureDevFiles, BuildsCoverEveryKindTheInstallerHandles) {
    std::set<std::string> chosen_kinds;  // kind of the build chosen for Linux ("" when it has none)
    bool web = false, gba = false, android = false, without_linux = false, exec_given = false, second_link = false;
    for (const auto& [slug, record] : catalogue().records) {
        // pick_linux_build takes one JSON array, so the vector is converted first.
        const json builds = json(builds_of(record));
        if (auto build = pick_linux_build(builds)) {
            chosen_kinds.insert(text(*build, "kind"));
            exec_given |= !text(*build, "exec").empty();
            // Records a chosen build that gives its file only under url.
            second_link |= text(*build, "download_url").empty() && !text(*build, "url").empty();
        } else {
            without_linux = true;
        }
        for (const auto& b : builds) {
            web |= text(b, "platform") == "web" && !text(b, "play_url").empty();
            gba |= text(b, "platform") == "gba" && !text(b, "play_url").empty();
            android |= text(b, "platform") == "android" && text(b, "kind") == "apk" && !text(b, "download_url").empty();
        }
    }
    // Each kind must be the kind of at least one chosen build. The empty kind stands for a chosen
    // build without a kind member.
    for (const char* kind : {"zip", "tar.gz", "tgz", "appimage", ""}) {
        EXPECT_TRUE(chosen_kinds.count(kind)) << "no Linux build of kind '" << kind << "'";
    }
    EXPECT_TRUE(web);
    EXPECT_TRUE(gba);
    EXPECT_TRUE(android);
    EXPECT_TRUE(without_linux);
    EXPECT_TRUE(exec_given);
    EXPECT_TRUE(second_link);
}

}  // namespace
}  // namespace zv
