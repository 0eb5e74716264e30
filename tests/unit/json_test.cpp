#include "ground/app_error.h"
#include "ground/json.h"

#include <gtest/gtest.h>

namespace zv {
namespace {

TEST(Json, RejectsDuplicateKeysOnlyWhenAsked) {
    EXPECT_TRUE(parse_json(R"({"a":1,"a":2})").has_value());
    JsonError error;
    EXPECT_FALSE(parse_json(R"({"a":1,"b":{"a":1},"a":2})", &error, {.reject_duplicate_keys = true}));
    EXPECT_EQ(error.description, "duplicate field `a`");
    // The same key in sibling objects is fine.
    EXPECT_TRUE(parse_json(R"([{"a":1},{"a":2}])", nullptr, {.reject_duplicate_keys = true}));
}

TEST(Json, CapsNestingDepth) {
    std::string deep(100000, '[');
    deep += std::string(100000, ']');
    EXPECT_FALSE(parse_json(deep).has_value());
    std::string fine(50, '[');
    fine += std::string(50, ']');
    EXPECT_TRUE(parse_json(fine).has_value());
}

// The cap counts containers: the innermost one counts whether it is empty or not.
TEST(Json, NestingCapCountsEveryContainer) {
    auto arrays = [](int levels, std::string_view inside) {
        return std::string(levels, '[') + std::string(inside) + std::string(levels, ']');
    };
    auto objects = [](int levels, std::string_view inside) {
        std::string text;
        for (int i = 0; i < levels; ++i) text += i + 1 < levels ? "{\"a\":" : "{";
        text += inside;
        for (int i = 0; i < levels; ++i) text += "}";
        return text;
    };
    struct Case {
        std::string name;
        std::string text;
        bool accepted;
    };
    const Case cases[] = {
        {"200 empty arrays", arrays(kMaxJsonDepth, ""), true},
        {"201 empty arrays", arrays(kMaxJsonDepth + 1, ""), false},
        {"200 arrays around a number", arrays(kMaxJsonDepth, "1"), true},
        {"201 arrays around a number", arrays(kMaxJsonDepth + 1, "1"), false},
        {"200 objects, the last empty", objects(kMaxJsonDepth, ""), true},
        {"201 objects, the last empty", objects(kMaxJsonDepth + 1, ""), false},
        {"200 objects, the last with a member", objects(kMaxJsonDepth, "\"b\":1"), true},
        {"201 objects, the last with a member", objects(kMaxJsonDepth + 1, "\"b\":1"), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_json(c.text).has_value(), c.accepted) << c.name;
        EXPECT_EQ(parse_ordered_json(c.text).has_value(), c.accepted) << c.name;
    }
    std::string three(3, '[');
    three += "]]]";
    EXPECT_TRUE(parse_json(three, nullptr, {.max_depth = 3}));
    EXPECT_FALSE(parse_json("[" + three + "]", nullptr, {.max_depth = 3}));
}

TEST(Json, RefusesTrailingGarbageAndBom) {
    EXPECT_TRUE(parse_json(" {\"a\":1}\n\t").has_value());
    EXPECT_FALSE(parse_json("{} x").has_value());
    EXPECT_FALSE(parse_json("\xEF\xBB\xBF{}").has_value());
}

TEST(Json, ErrorTextCarriesPosition) {
    JsonError error;
    ASSERT_FALSE(parse_json("{\n  \"a\": tru }", &error));
    EXPECT_EQ(error.line, 2);
    EXPECT_NE(error.text().find(" at line 2 column "), std::string::npos);
    EXPECT_EQ(app_error_from_json(error).code, "json");
}

TEST(Json, DumpReplacesInvalidUtf8) {
    json value = std::string("a\xff" "b");
    EXPECT_EQ(dump_json(value), "\"a\xEF\xBF\xBD" "b\"");
}

}  // namespace
}  // namespace zv
