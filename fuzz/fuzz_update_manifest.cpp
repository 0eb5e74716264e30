// The launcher's update manifest: the first line of the input is the running version, the
// rest the endpoint's answer. An offer is only ever a valid version above the running one,
// with a URL that parses and a display date for its publication date; the kept update
// reads back from its stored form unchanged. Dates and endpoint placeholders: any text.
#include "support.h"
#include "updates/launcher_update.h"
#include "updates/self_updater.h"
#include "updates/semver.h"
#include "url/url.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zv::updates;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::size_t split = text.find('\n');
    const std::string_view current = text.substr(0, split);
    const std::string_view body = split == std::string_view::npos ? std::string_view() : text.substr(split + 1);

    UpdaterSettings settings;
    settings.endpoint = "https://127.0.0.1/launcher/update/{{target}}/{{arch}}/{{current_version}}";
    settings.current_version = std::string(current);
    settings.public_key = "key";
    auto found = read_update_manifest(body, settings);
    if (found && *found) {
        const UpdateRecord& update = **found;
        auto offered = parse_semver(update.version);
        ZV_FUZZ_CHECK(offered && offered->to_string() == update.version, "offered version is not canonical: " + update.version);
        std::string_view running = current;
        while (!running.empty() && running.front() == 'v') running.remove_prefix(1);
        auto now = parse_semver(running);
        ZV_FUZZ_CHECK(now && compare_precedence(*offered, *now) > 0, "offered version is not newer: " + update.version);
        ZV_FUZZ_CHECK(zv::url::parse(update.url).has_value(), "offered URL does not parse: " + update.url);
        ZV_FUZZ_CHECK(update.pub_date.has_value() == update.date_text.has_value(), "publication date without display text");
        const zv::json stored = update_record_to_json(update);
        auto back = update_record_from_json(stored);
        ZV_FUZZ_CHECK(back && zv::dump_json(update_record_to_json(*back)) == zv::dump_json(stored),
                      "the kept update reads back differently");
        (void)offer_json(update);
    } else if (!found) {
        ZV_FUZZ_CHECK(!found.error().message.empty(), "refused without a reason");
    }
    std::string error;
    if (auto shown = rfc3339_display_text(body, &error)) {
        ZV_FUZZ_CHECK(!shown->empty(), "empty display date");
    } else {
        ZV_FUZZ_CHECK(!error.empty(), "date refused without a reason");
    }
    (void)fill_endpoint_placeholders(std::string(body), current);
    return 0;
}
