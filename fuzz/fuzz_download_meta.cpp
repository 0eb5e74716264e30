// The download's metadata file: the first line of the input is the build (its "id" and
// "sha256"; links are removed, so nothing reaches the network, and the size is that of a
// complete partial file beside it), the rest is the metadata file found from an earlier
// run. The partial file is continued exactly when the stored file equals the build's
// metadata as a JSON value (any key order and spacing; an integer never equals a
// fraction): then the run goes straight to the digest check; otherwise the partial file is
// dropped and the run, with no link to try, fails with "no_url". Afterwards the metadata
// file holds the build's metadata in its compact form (unless the digest check removed it).
#include "download/download_queue.h"
#include "download/resumable_download.h"
#include "minimal_app.h"
#include "state/files.h"
#include "support.h"

#include <asio.hpp>

#include <cstddef>
#include <cstdint>
#include <future>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kPartial = "the first bytes of a build";
// SHA-256 of kPartial.
const std::string& partial_digest() {
    static const std::string digest = [] {
        zv::Sha256 sha;
        sha.update(kPartial.data(), kPartial.size());
        return sha.hex();
    }();
    return digest;
}

// Equal as JSON values, an integer never equal to a fraction.
bool same_value(const zv::json& a, const zv::json& b) {
    if (a.is_number_integer() != b.is_number_integer() || a.is_number_float() != b.is_number_float()) return false;
    if (a.is_number_integer()) {
        if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
        if (a.is_number_unsigned() != b.is_number_unsigned()) {
            const zv::json& u = a.is_number_unsigned() ? a : b;
            const zv::json& s = a.is_number_unsigned() ? b : a;
            return s.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
        }
        return a.get<std::int64_t>() == b.get<std::int64_t>();
    }
    if (a.is_number_float()) return zv::dump_json(a) == zv::dump_json(b);
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !same_value(*it, *other)) return false;
        }
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!same_value(a[i], b[i])) return false;
        }
        return true;
    }
    return a == b;
}

zv::Task<void> run_download(zv::App& app, zv::QueuedDownload job, std::filesystem::path part,
                            std::promise<zv::Result<zv::DownloadOutcome>>& ended) {
    auto task = zv::download_build(app, job, std::move(part));
    ended.set_value(co_await std::move(task));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static zv_fuzz::MinimalApp app;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::size_t split = text.find('\n');
    if (split == std::string_view::npos) return 0;
    auto build = zv::parse_json(text.substr(0, split));
    if (!build || !build->is_object()) return 0;
    build->erase("download_url");
    build->erase("url");
    (*build)["size"] = kPartial.size();

    zv_fuzz::TempDir temp;
    const auto downloads = temp.path() / ".downloads";
    zv_fuzz::fs::create_directories(downloads);
    const auto part = zv::partial_download_path(temp.path(), "game", *build);
    const auto meta_path = zv::partial_meta_path(part);
    ZV_FUZZ_CHECK(part.parent_path() == downloads && meta_path.parent_path() == downloads,
                  "the partial files lie outside the downloads folder: " + part.string());
    zv_fuzz::write_whole(part, kPartial);
    zv_fuzz::write_whole(meta_path, text.substr(split + 1));

    // The metadata this build must be stored with.
    std::string expected_sha;
    if (auto it = build->find("sha256"); it != build->end() && it->is_string()) expected_sha = it->get<std::string>();
    for (char& c : expected_sha) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    zv::json meta = zv::json::object();
    meta["build_id"] = build->contains("id") ? (*build)["id"] : zv::json(nullptr);
    meta["sha256"] = expected_sha;
    meta["size"] = kPartial.size();
    auto stored = zv::read_json_file(meta_path);
    const bool continued = stored && same_value(*stored, meta);

    zv::QueuedDownload job{"game", "Game", "1.0", *build, std::make_shared<zv::DownloadControl>(), temp.path()};
    std::promise<zv::Result<zv::DownloadOutcome>> ended;
    asio::co_spawn(app.runtime().executor(), run_download(app, job, part, ended), [](std::exception_ptr error) {
        if (error) zv_fuzz::fail(__FILE__, __LINE__, "download_build", "threw");
    });
    const auto result = ended.get_future().get();

    if (!continued) {
        ZV_FUZZ_CHECK(!result && result.error().code == "no_url", "a partial file of another build was continued");
    } else if (expected_sha.empty() || expected_sha == partial_digest()) {
        ZV_FUZZ_CHECK(result && *result == zv::DownloadOutcome::Completed, "a matching partial file was not continued");
    } else {
        ZV_FUZZ_CHECK(!result && result.error().code == "checksum_mismatch", "a wrong digest was not refused");
        return 0;
    }
    auto rewritten = zv::read_file_bytes(meta_path);
    ZV_FUZZ_CHECK(rewritten && *rewritten == zv::dump_json(meta), "the metadata file was not rewritten: " +
                                                                      rewritten.value_or("(missing)"));
    return 0;
}
