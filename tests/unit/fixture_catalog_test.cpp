/*
 * Tests list_fixture_catalog against a catalog.json written into a fresh temporary folder. The
 * fixture writes the file, calls the lister with a query of string pairs, and checks the returned
 * object with its games, page, pages and total members. The cases cover paging in pages of thirty,
 * how search text is matched, exact tag and platform filters, the sort orders and their fallback,
 * and that games come back unchanged. One last test calls lower_case_text directly.
 */
#include "fixtures/fixture_catalog.h"

#include "support/fake_app.h"

#include <gtest/gtest.h>

#include <fstream>

namespace zv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

class FixtureCatalogTest : public ::testing::Test {
protected:
    // Each call overwrites catalog.json, so a test can change the catalogue between queries. The
    // temporary stream is flushed and closed at the end of the statement, before the next list
    // call reads the file.
    void write_catalog(const std::string& text) { std::ofstream(tmp.path() / "catalog.json") << text; }
    // Wraps the array under "games", the one key of the file whose contents the lister's answers
    // depend on in these tests.
    void write_games(const json& games) { write_catalog(dump_json(json{{"games", games}})); }

    // An empty query means no filters, the default sort and page 1.
    json list(FixtureQuery query = {}) { return list_fixture_catalog(tmp.path(), query); }

    // The values of one key of the returned games, in order (null where missing).
    std::vector<json> column(const json& page, const char* key) {
        std::vector<json> out;
        // Non-object games and games without the key give null, so the vector stays aligned with
        // the page's game order and can be compared against nullptr entries.
        for (const auto& g : page["games"]) out.push_back(g.is_object() && g.contains(key) ? g[key] : json());
        return out;
    }

    // gtest builds a new fixture for each test, so every test starts in an empty folder with no
    // catalogue.
    TempDir tmp;
};

// n games whose downloads fall with their number, so the default order is file order.
json numbered_games(int n) {
    json games = json::array();
    // Downloads are 1000 - i, so game 1 has 999 and game 61 has 939. Sorting by downloads from
    // most to least therefore keeps ids 1..n in file order.
    for (int i = 1; i <= n; ++i) games.push_back(json{{"id", i}, {"title", "Game " + std::to_string(i)}, {"downloads", 1000 - i}});
    return games;
}

TEST_F(FixtureCatalogTest, MissingOrMisshapenCatalogueIsEmpty) {
    // Even an empty list reports page 1 of 1, so the requested page 5 is clamped down to 1.
    const json empty = {{"games", json::array()}, {"page", 1}, {"pages", 1}, {"total", 0}};
    EXPECT_EQ(list({{"page", "5"}}), empty);  // no file
    // Each text is either not JSON, truncated, empty, or parses but has no "games" array.
    for (const char* text : {"[]", "{}", "{\"games\": {}}", "{\"games\": null}", "{\"games\": [", ""}) {
        SCOPED_TRACE(text);
        write_catalog(text);
        EXPECT_EQ(list({{"page", "5"}}), empty);
        // Search and sort on an empty list also give the empty page.
        EXPECT_EQ(list({{"q", "x"}, {"sort", "title"}}), empty);
    }
}

TEST_F(FixtureCatalogTest, PagesOfThirty) {
    write_games(numbered_games(61));
    struct Case {
        const char* page;  // null: no "page" pair
        int expected_page;
        std::size_t count;
        int first_id;
    };
    // 61 games need ceil(61 / 30) = 3 pages, and page 3 holds only game 61. A page above the last
    // is clamped to 3, including the largest 64-bit value. Text that is not plain decimal digits
    // with at most one leading plus gives page 1: zero, negatives, blanks, decimals and the
    // 20-digit value that overflows 64 bits.
    const Case cases[] = {
        {nullptr, 1, 30, 1}, {"1", 1, 30, 1},  {"2", 2, 30, 31},  {"3", 3, 1, 61},   {"4", 3, 1, 61},
        {"99", 3, 1, 61},    {"0", 1, 30, 1},  {"-1", 1, 30, 1},  {"abc", 1, 30, 1}, {"99999999999999999999", 1, 30, 1},
        {"+2", 2, 30, 31},   {" 2", 1, 30, 1}, {"2.0", 1, 30, 1}, {"+", 1, 30, 1},   {"", 1, 30, 1},
        {"-", 1, 30, 1},     {"++2", 1, 30, 1}, {"18446744073709551615", 3, 1, 61},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page ? c.page : "(absent)");
        FixtureQuery query;
        // A null page leaves the key out, which is a separate case from the empty string.
        if (c.page) query["page"] = c.page;
        const json page = list(query);
        EXPECT_EQ(page["page"], c.expected_page);
        EXPECT_EQ(page["pages"], 3);
        EXPECT_EQ(page["total"], 61);
        // ASSERT stops the case before games[0] is read from a page that is too short.
        ASSERT_EQ(page["games"].size(), c.count);
        EXPECT_EQ(page["games"][0]["id"], c.first_id);
    }

    // Exactly 30 games fill one page, 31 need a second, and a single game still counts as one
    // page.
    for (auto [n, pages] : {std::pair{30, 1}, std::pair{31, 2}, std::pair{1, 1}}) {
        write_games(numbered_games(n));
        EXPECT_EQ(list()["pages"], pages) << n << " games";
    }
}

TEST_F(FixtureCatalogTest, SearchTextIsTrimmedLowerCasedAndSpansTheParts) {
    write_games(json::array({
        json{{"id", 1}, {"title", "DARK WATERS"}},
        json{{"id", 2}, {"title", "Forest"}, {"tagline", "Lone ranger"}},
        json{{"id", 3}, {"title", "Tags"}, {"tags", json::array({"rpg", 7, "pixel"})}},
        json{{"id", 4}, {"title", "Made"}, {"creator", {{"display_name", "Quill & Moss"}}}},
        json{{"id", 5}, {"title", "Odd creator"}, {"creator", "Quill & Moss"}},
        json{{"id", 6}, {"title", "ΣΕΛΗΝΗΣ ΠΟΡΤΑ"}},
        json{{"id", 7}, {"title", "Café"}},
        json{{"id", 8}, {"title", 12}, {"tagline", "only tagline"}},
        json("dark"),
    }));
    struct Case {
        const char* q;
        std::vector<int> ids;
    };
    // The query is trimmed and lower-cased, then looked for as a substring of one lower-cased
    // text. That text is built from the title, tagline, string tags and the creator's display
    // name, with missing or non-string parts left empty. A blank-only query matches every game,
    // even the bare string, which no other query matches. A numeric title adds nothing, so "12"
    // finds nothing while "only" still finds the tagline.
    const Case cases[] = {
        {"  Dark  ", {1}},
        {"\u3000dark\u00a0", {1}},  // Unicode blanks are trimmed too
        {"   ", {1, 2, 3, 4, 5, 6, 7, 8, -1}},
        {"forest lone", {2}},      // across the blank between title and tagline
        {"rpg pixel", {3}},        // the number between the tags is skipped
        {"tags rpg", {}},          // title, blank, empty tagline, blank, tags: two blanks
        {"quill & moss", {4}},     // the creator's display name only when creator is an object
        {"σεληνης", {6}},          // full mapping: a capital sigma at the end of a word becomes ς
        {"σεληνησ", {}},
        {"CAFÉ", {7}},
        {"only", {8}},
        {"12", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.q);
        const json page = list({{"q", c.q}});
        std::vector<int> ids;
        // Non-object games are recorded as -1 so they can appear in the expected lists.
        for (const auto& g : page["games"]) ids.push_back(g.is_object() ? g["id"].get<int>() : -1);
        // Results follow the default sort, so ids are put in ascending order, with -1 ranked as
        // 100 and placed last; only membership is compared.
        std::sort(ids.begin(), ids.end(), [](int a, int b) { return (a < 0 ? 100 : a) < (b < 0 ? 100 : b); });
        EXPECT_EQ(ids, c.ids);
    }
    // With two blanks the query fits the text of id 3, whose empty tagline leaves two blanks
    // between title and tags.
    EXPECT_EQ(list({{"q", "tags  rpg"}})["total"], 1);
}

TEST_F(FixtureCatalogTest, TagAndPlatformFiltersCompareExactly) {
    write_games(json::array({
        json{{"id", 1}, {"tags", json::array({"rpg", 3, "pixel"})}, {"platforms", json::array({"linux", "windows"})}},
        json{{"id", 2}, {"tags", "rpg"}, {"playable_in_browser", true}},
        json{{"id", 3}, {"tags", json::array({"co-op"})}, {"platforms", json::array({"web"})}},
        json{{"id", 4}, {"playable_in_browser", "true"}, {"platforms", json::array({"android"})}},
        json{{"id", 5}, {"playable_in_browser", false}, {"platforms", json::array({"gba", 9})}},
        json(7),
    }));
    struct Case {
        const char* key;
        const char* value;
        std::vector<int> ids;
    };
    // Tags match only string elements of a tags array, byte for byte, so id 2's plain-string tags
    // never match. Platform "web" matches id 3 through its platforms list and id 2 through a
    // boolean true playable_in_browser; id 4's string "true" does not count. An empty value
    // applies no filter.
    const Case cases[] = {
        {"tag", "rpg", {1}},
        {"tag", "RPG", {}},
        {"tag", " rpg", {}},
        {"tag", "", {1, 2, 3, 4, 5, -1}},
        {"platform", "web", {2, 3}},
        {"platform", "linux", {1}},
        {"platform", "Linux", {}},
        {"platform", "gba", {5}},
        {"platform", " web", {}},
        {"platform", "", {1, 2, 3, 4, 5, -1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        const json page = list({{c.key, c.value}, {"sort", "new"}});
        std::vector<int> ids;
        for (const auto& g : page["games"]) ids.push_back(g.is_object() ? g["id"].get<int>() : -1);
        std::vector<int> expected = c.ids;
        std::sort(ids.begin(), ids.end(), [](int a, int b) { return (a < 0 ? 100 : a) < (b < 0 ? 100 : b); });
        EXPECT_EQ(ids, expected);
    }
    // Both filters apply together, and only id 1 has the tag rpg and the platform windows.
    EXPECT_EQ(list({{"tag", "rpg"}, {"platform", "windows"}})["total"], 1);
}

TEST_F(FixtureCatalogTest, SortOrdersAreStableAndReadKeysByTheIntegerAndTextRules) {
    struct Case {
        const char* sort;  // null: no "sort" pair
        json games;
        const char* key;
        std::vector<json> order;
    };
    // "new" puts higher ids first. Any id that is not an integer within signed 64-bit range ranks
    // as 0, together with the missing id: here 7.0, "8" and the largest unsigned value. Ties keep
    // file order, so the order is d, a, then b, e, f, g, and finally -2.
    const json by_id = json::array({
        json{{"id", 5}, {"n", "a"}},
        json{{"n", "b"}},
        json{{"id", -2}, {"n", "c"}},
        json{{"id", 9}, {"n", "d"}},
        json{{"id", 7.0}, {"n", "e"}},
        json{{"id", "8"}, {"n", "f"}},
        json{{"id", 18446744073709551615ull}, {"n", "g"}},
    });
    // The rating is read only from an object's percent. The bare 99 ranks as 0, above -1, and the
    // two 80s keep file order, a before e.
    const json by_rating = json::array({
        json{{"rating", {{"percent", 80}}}, {"n", "a"}},
        json{{"rating", 99}, {"n", "b"}},
        json{{"rating", {{"percent", 95}}}, {"n", "c"}},
        json{{"rating", {{"percent", -1}}}, {"n", "d"}},
        json{{"rating", {{"percent", 80}}}, {"n", "e"}},
    });
    // Titles rise case-insensitively, so Banana and banana tie and keep file order. The missing
    // title sorts first as empty text, and the bytes of a lower-case accented letter come after
    // every ASCII letter.
    const json by_title = json::array({
        json{{"title", "cherry"}, {"n", "a"}},
        json{{"title", "Banana"}, {"n", "b"}},
        json{{"n", "c"}},
        json{{"title", "apple"}, {"n", "d"}},
        json{{"title", "banana"}, {"n", "e"}},
        json{{"title", "Émile"}, {"n", "f"}},
    });
    // Update stamps are compared as text, latest first. The missing one and the numeric one both
    // rank as empty and keep their file order at the end.
    const json by_updated = json::array({
        json{{"updated_at", "2024-04-30T23:59:59Z"}, {"n", "a"}},
        json{{"n", "b"}},
        json{{"updated_at", "2024-05-01T00:00:00Z"}, {"n", "c"}},
        json{{"updated_at", 20240502}, {"n", "d"}},
    });
    // Downloads of 1e3 are not an integer and count as 0, as does the bare number 3. Both come
    // after the integer counts, in file order.
    const json by_downloads = json::array({
        json{{"downloads", 10}, {"n", "a"}},
        json{{"downloads", 1e3}, {"n", "b"}},
        json{{"downloads", 500}, {"n", "c"}},
        json{{"downloads", 10}, {"n", "d"}},
        json(3),
    });
    // The last four rows show that an absent, differently cased or empty sort value falls back to
    // the downloads order.
    const Case cases[] = {
        {"new", by_id, "n", {"d", "a", "b", "e", "f", "g", "c"}},
        {"rating", by_rating, "n", {"c", "a", "e", "b", "d"}},
        {"title", by_title, "n", {"c", "d", "b", "e", "a", "f"}},
        {"updated", by_updated, "n", {"c", "a", "b", "d"}},
        {"popular", by_downloads, "n", {"c", "a", "d", "b", nullptr}},
        {nullptr, by_downloads, "n", {"c", "a", "d", "b", nullptr}},
        {"NEW", by_downloads, "n", {"c", "a", "d", "b", nullptr}},
        {"Rating", by_downloads, "n", {"c", "a", "d", "b", nullptr}},
        {"", by_downloads, "n", {"c", "a", "d", "b", nullptr}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sort ? c.sort : "(absent)");
        write_games(c.games);
        FixtureQuery query;
        if (c.sort) query["sort"] = c.sort;
        const json page = list(query);
        EXPECT_EQ(column(page, c.key), c.order);
    }
    // A game that is not an object comes back unchanged.
    write_games(by_downloads);
    // The bare 3 ranks as 0 downloads, like b, and stays after it because ties keep file order.
    EXPECT_EQ(list()["games"][4], json(3));
}

TEST_F(FixtureCatalogTest, GamesComeBackWithEveryKeyTheFileHas) {
    const json game = {{"id", 1},
                       {"title", "Alpha"},
                       {"unread", {{"nested", json::array({1, 2.5, nullptr})}}},
                       {"cover_url", "fixture://images/a.svg"}};
    write_catalog(dump_json(json{{"games", json::array({game})}, {"other", "ignored"}}));
    // An unknown query key is ignored, and so are top-level file members other than "games".
    const json page = list({{"q", "alp"}, {"unknown", "x"}});
    ASSERT_EQ(page["games"].size(), 1u);
    // The game comes back whole, including nested members that neither search nor sort reads.
    EXPECT_EQ(page["games"][0], game);
}

TEST(FixtureText, LowerCaseUsesTheFullUnicodeMapping) {
    // Both word-final capital sigmas take the final lower-case form, whether a blank or a full
    // stop follows.
    EXPECT_EQ(lower_case_text("ΟΔΟΣ ΟΔΟΣ."), "οδος οδος.");
    EXPECT_EQ(lower_case_text("İ"), "i\u0307");  // one character becomes two
    EXPECT_EQ(lower_case_text("ÀÉÎ ASCII"), "àéî ascii");
    EXPECT_EQ(lower_case_text(""), "");
}

}  // namespace
}  // namespace zv
