#include "platform/build_choice.h"

#include <gtest/gtest.h>

namespace zv {
namespace {

json build(const char* platform, const char* arch, json extra = json::object()) {
    json b = {{"platform", platform}, {"arch", arch}};
    b.update(extra);
    return b;
}

TEST(CoreBuildChoice, DownloadOptionsTable) {
    const json universal = build("linux", "universal", {{"id", 1}});
    const json x64 = build("linux", "x64", {{"id", 2}, {"version", "2.1"}});
    const json apk_x64 = build("linux", "x64", {{"id", 3}, {"kind", "apk"}});
    const json any = build("linux", "any", {{"id", 4}});
    const json web_no_url = build("web", "any", {{"play_url", ""}});
    const json gba = build("gba", "any", {{"play_url", "https://play/gba"}});
    const json web = build("web", "any", {{"play_url", "https://play/web"}});
    const json android = build("android", "arm64", {{"kind", "apk"}});

    const struct {
        const char* name;
        json latest;  // the record's "latest"; discarded: no "latest" key
        json dl;
    } cases[] = {
        {"x64 preferred over an earlier universal", {{"version", "2.0"}, {"builds", {universal, x64}}},
         {{"android", nullptr}, {"build", x64}, {"version", "2.1"}, {"web", nullptr}}},
        {"apk never installed", {{"version", "2.0"}, {"builds", {apk_x64, any}}},
         {{"android", nullptr}, {"build", any}, {"version", "2.0"}, {"web", nullptr}}},
        {"lone apk", {{"version", "2.0"}, {"builds", {apk_x64}}},
         {{"android", nullptr}, {"build", nullptr}, {"version", "2.0"}, {"web", nullptr}}},
        {"names are exact",
         {{"version", "1"}, {"builds", {build("Linux", "x64"), build("linux", "x86_64"), 7, nullptr}}},
         {{"android", nullptr}, {"build", nullptr}, {"version", "1"}, {"web", nullptr}}},
        {"browser and phone alternatives", {{"version", "3"}, {"builds", {web_no_url, android, gba, web}}},
         {{"android", android}, {"build", nullptr}, {"version", "3"}, {"web", gba}}},
        {"release version not text", {{"version", 5}, {"builds", {universal}}},
         {{"android", nullptr}, {"build", universal}, {"version", ""}, {"web", nullptr}}},
        {"builds not a list", {{"version", "1"}, {"builds", {{"a", 1}}}},
         {{"android", nullptr}, {"build", nullptr}, {"version", "1"}, {"web", nullptr}}},
        {"latest null", nullptr, {{"android", nullptr}, {"build", nullptr}, {"version", ""}, {"web", nullptr}}},
        {"no latest", json(json::value_t::discarded),
         {{"android", nullptr}, {"build", nullptr}, {"version", ""}, {"web", nullptr}}},
    };
    for (const auto& c : cases) {
        json record = {{"slug", "g"}, {"_dl", "stale"}};
        if (!c.latest.is_discarded()) record["latest"] = c.latest;
        pick_download_options(record);
        EXPECT_EQ(record["_dl"], c.dl) << c.name;
        EXPECT_EQ(record["slug"], "g") << c.name;
        // Applying it again gives the same choice.
        json again = record;
        pick_download_options(again);
        EXPECT_EQ(again, record) << c.name;
    }
    EXPECT_EQ(dump_json(json{{"_dl", cases[0].dl}}),
              R"({"_dl":{"android":null,"build":{"arch":"x64","id":2,"platform":"linux","version":"2.1"},"version":"2.1","web":null}})");
}

TEST(CoreBuildChoice, NonObjectsStayUnchanged) {
    for (json value : {json(nullptr), json::array({1}), json("text")}) {
        const json before = value;
        pick_download_options(value);
        EXPECT_EQ(value, before);
    }
}

TEST(CoreBuildChoice, VersionRule) {
    EXPECT_EQ(read_version_or(json{{"version", "1.2"}}, "f"), "1.2");
    EXPECT_EQ(read_version_or(json{{"version", ""}}, "f"), "f");
    EXPECT_EQ(read_version_or(json{{"version", 3}}, "f"), "f");
    EXPECT_EQ(read_version_or(json("1.2"), "f"), "f");
}

}  // namespace
}  // namespace zv
