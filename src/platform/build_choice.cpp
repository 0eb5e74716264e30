#include "platform/build_choice.h"

namespace zv {

namespace {

bool member_is_text(const json& object, const char* key, std::string_view expected) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

bool is_installable_for(const json& build, std::string_view arch) {
    if (!build.is_object()) return false;
    return member_is_text(build, "platform", SERVICE_PLATFORM) && member_is_text(build, "arch", arch) &&
           !member_is_text(build, "kind", "apk");
}

}  // namespace

std::optional<json> pick_linux_build(const json& builds) {
    if (!builds.is_array()) return std::nullopt;
    for (std::string_view arch : {SERVICE_ARCH, std::string_view("universal"), std::string_view("any")}) {
        for (const auto& build : builds) {
            if (is_installable_for(build, arch)) return build;
        }
    }
    return std::nullopt;
}

std::string read_version_or(const json& value, std::string_view fallback) {
    if (value.is_object()) {
        auto it = value.find("version");
        if (it != value.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
            return it->get<std::string>();
        }
    }
    return std::string(fallback);
}

void pick_download_options(json& record) {
    if (!record.is_object()) return;
    json builds = json::array();
    std::string release_version;
    if (auto latest = record.find("latest"); latest != record.end() && latest->is_object()) {
        if (auto it = latest->find("builds"); it != latest->end() && it->is_array()) builds = *it;
        if (auto it = latest->find("version"); it != latest->end() && it->is_string()) {
            release_version = it->get<std::string>();
        }
    }

    const auto build = pick_linux_build(builds);
    const std::string version = build ? read_version_or(*build, release_version) : release_version;

    json web = nullptr;
    for (const auto& candidate : builds) {
        if (!candidate.is_object()) continue;
        if (!member_is_text(candidate, "platform", "web") && !member_is_text(candidate, "platform", "gba")) continue;
        auto url = candidate.find("play_url");
        if (url != candidate.end() && url->is_string() && !url->get_ref<const std::string&>().empty()) {
            web = candidate;
            break;
        }
    }
    json android = nullptr;
    for (const auto& candidate : builds) {
        if (candidate.is_object() && member_is_text(candidate, "platform", "android")) {
            android = candidate;
            break;
        }
    }

    json options = json::object();
    options["android"] = std::move(android);
    options["build"] = build ? *build : json(nullptr);
    options["version"] = version;
    options["web"] = std::move(web);
    record["_dl"] = std::move(options);
}

}  // namespace zv
