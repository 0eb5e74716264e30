// The launcher's self-update: semantic versions, the manifest edges over https with a
// test certificate authority, minisign signatures made by the minisign tool, the kept
// update, the install with its progress events, and the replacement of the program file.
#include "updates/launcher_update.h"
#include "commands/bootstrap.h"
#include "updates/minisign.h"
#include "updates/self_updater.h"
#include "updates/semver.h"

#include "state/app_state.h"
#include "support/core_support.h"
#include "support/fake_app.h"
#include "support/test_server.h"
#include "support/tls_server.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace zv {
namespace {

namespace fs = std::filesystem;
using testing::EnvOverride;
using testing::FakeApp;
using testing::ScriptedReply;
using testing::TempDir;
using testing::TestServer;

// Tests the launcher's self-update from end to end and piece by piece: strict semantic version
// parsing and precedence, endpoint placeholder filling, update checks against a scripted HTTPS
// server, installs with progress events and a restart seam, minisign signature checks, program
// file replacement, archive unpacking and choice of the program path. The LauncherUpdate fixture
// owns a TestServer whose handler sends every request under /files/ the scripted file reply and
// every other request the scripted manifest reply. A TlsFront backed by the suite's test authority
// sits in front of it, and an environment override makes the updater trust that authority. Tests
// call serve and serve_file before check or install, and every check leaves its result in the app
// state's kept update. The helpers run the minisign and tar tools, write bytes to temporary files
// and hand back base64 text, the form the updater expects for keys and signatures.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

void write_all(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string base64(std::string_view bytes) {
    // EVP_EncodeBlock writes four characters for every three input bytes, padded up, and then a
    // terminating NUL, so the buffer has room for both. For 5 bytes that is 4*((5+2)/3)+1 = 9
    // characters, and the returned count of 8 then cuts off the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// The single quotes keep a temporary path that holds spaces together as one shell word.
std::string shell_quote(const std::string& text) { return "'" + text + "'"; }

void run(const std::string& command) {
    // Output is discarded so the tools' chatter stays out of the test log. A nonzero exit status
    // fails the current test, and the command is printed with the failure. Being an ASSERT, it
    // only leaves run, and the caller goes on.
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// A minisign key pair made by the minisign tool; `public_key` is the configured form.
struct SigningKey {
    // Path of the secret key file that sign passes to minisign -s.
    fs::path secret;
    // Base64 of the whole .pub file as minisign writes it, comment line included. This is the text
    // stored as the updater's pubkey setting.
    std::string public_key;
};

SigningKey make_key(const fs::path& dir, const std::string& name) {
    SigningKey key{dir / (name + ".key"), {}};
    const fs::path pub = dir / (name + ".pub");
    // The key is made without a password and overwrites earlier files of the same name, so the
    // tool never prompts.
    run("minisign -G -W -f -p " + shell_quote(pub.string()) + " -s " + shell_quote(key.secret.string()));
    // The public key file is read only after the tool has exited, because run waits for it.
    key.public_key = base64(read_all(pub));
    return key;
}

// The base64 form of a signature file over `bytes`.
std::string sign(const fs::path& dir, const SigningKey& key, std::string_view bytes, bool legacy,
                 const std::string& trusted_comment = "timestamp:1700000000\tfile:Zorvane.AppImage") {
    // Every call signs a freshly named file, so signatures made in one test run never overwrite
    // each other's .minisig files.
    static int counter = 0;
    const fs::path file = dir / ("signed-" + std::to_string(++counter));
    write_all(file, bytes);
    std::string command = "minisign -S " + std::string(legacy ? "-l " : "") + "-s " + shell_quote(key.secret.string()) +
                          " -m " + shell_quote(file.string()) + " -t " + shell_quote(trusted_comment);
    // ADD_FAILURE is used because an ASSERT cannot appear in a function that returns a value.
    // Stdin is closed so a tool that wants to prompt fails instead of waiting.
    if (std::system((command + " >/dev/null 2>&1 </dev/null").c_str()) != 0) ADD_FAILURE() << command;
    // minisign writes the signature beside the signed file under the same name plus .minisig.
    return base64(read_all(fs::path(file.string() + ".minisig")));
}

std::string decode_text(const std::string& base64_text) {
    auto bytes = updates::decode_base64(base64_text);
    // Bytes that are not valid base64 give an empty string, so edits of a broken signature start
    // from no lines at all.
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Line `index` of a signature file's text, changed by `change`, in base64 again.
std::string edit_signature_line(const std::string& signature, int index,
                                const std::function<void(std::string&)>& change) {
    // getline drops each newline, and the rejoin below adds one after every line, so the rebuilt
    // text always ends in a newline. Index 1 is the second line. An index past the end throws from
    // lines.at.
    std::string text = decode_text(signature);
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    change(lines.at(static_cast<std::size_t>(index)));
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return base64(out);
}

std::string flip_in_base64_line(std::string line, std::size_t byte) {
    // The line must be valid base64 that decodes to more than `byte` bytes. Only the low bit of
    // that byte is flipped, and the result is encoded again, so the damage lies inside the decoded
    // data and not in the base64 itself.
    auto bytes = updates::decode_base64(line);
    (*bytes)[byte] ^= 0x01;
    return base64(std::string(bytes->begin(), bytes->end()));
}

// ---- versions ---------------------------------------------------------------------------

TEST(LauncherSemVer, ParsesStrictlyAndOrdersByPrecedence) {
    // Each valid text must print back exactly as given, pre-release and build parts included.
    const std::pair<const char*, const char*> canonical[] = {
        {"1.2.3", "1.2.3"}, {"0.1.0-rc.1+build.5", "0.1.0-rc.1+build.5"}, {"10.20.30-alpha-1", "10.20.30-alpha-1"}};
    for (const auto& [text, form] : canonical) {
        auto v = updates::parse_semver(text);
        ASSERT_TRUE(v) << text;
        EXPECT_EQ(v->to_string(), form);
    }
    // Each rejected text must also explain itself through `why`. The list covers missing or extra
    // parts, leading zeros in numbers and numeric identifiers, empty or dotted-empty identifiers,
    // a leading v, trailing space, a major number one past the 64-bit unsigned maximum, and a
    // non-ASCII identifier.
    for (const char* bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3-a..b", "1.2.3+", "v1.2.3",
                            "1.2.3 ", "18446744073709551616.0.0", "1.2.3-é"}) {
        std::string why;
        EXPECT_FALSE(updates::parse_semver(bad, &why)) << bad;
        EXPECT_FALSE(why.empty()) << bad;
    }
    // Ascending precedence (SemVer 2.0's own example, then numbers that sort as numbers).
    const char* ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                               "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.2.0", "1.10.0", "2.0.0"};
    // Only neighbours in the list are compared, each pair in both directions, so the ordering is
    // checked as a chain.
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        auto a = updates::parse_semver(ascending[i]);
        auto b = updates::parse_semver(ascending[i + 1]);
        EXPECT_EQ(updates::compare_precedence(*a, *b), std::strong_ordering::less) << ascending[i];
        EXPECT_EQ(updates::compare_precedence(*b, *a), std::strong_ordering::greater) << ascending[i];
    }
    // Build metadata does not take part in precedence, so two versions that differ only after +
    // compare equal.
    EXPECT_EQ(updates::compare_precedence(*updates::parse_semver("1.0.0+a"), *updates::parse_semver("1.0.0+b")),
              std::strong_ordering::equal);
}

TEST(LauncherUpdateEndpoint, PlaceholdersAreFilledAlsoWhenPercentEncoded) {
    // Target, arch and current version are filled with linux, x86_64 and the version passed in.
    // The braces are also recognised in their %7B and %7D encoded form, and bundle_type becomes
    // appimage.
    EXPECT_EQ(updates::fill_endpoint_placeholders("https://h/a/{{target}}/{{arch}}/{{current_version}}", "0.1.0"),
              "https://h/a/linux/x86_64/0.1.0");
    EXPECT_EQ(updates::fill_endpoint_placeholders(
                  "https://h/a/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D?b=%7B%7Bbundle_type%7D%7D",
                  "0.1.0"),
              "https://h/a/linux/x86_64/0.1.0?b=appimage");
}

// ---- over https -------------------------------------------------------------------------

class LauncherUpdate : public ::testing::Test {
protected:
    // The keys and the authority are made once for the whole suite and shared through the static
    // pointers below, because each fixture instance is built per test.
    static void SetUpTestSuite() {
        keys_dir_ = new TempDir();
        pki_ = new testing::TestPki(testing::make_test_pki(keys_dir_->path()));
        key_ = new SigningKey(make_key(keys_dir_->path(), "good"));
        other_key_ = new SigningKey(make_key(keys_dir_->path(), "other"));
    }
    static void TearDownTestSuite() {
        // Deleted in reverse order of creation. keys_dir_ goes last because the key files and the
        // authority's files live inside it.
        delete other_key_;
        delete key_;
        delete pki_;
        delete keys_dir_;
    }

    // For the life of each test, ca_ points the updater's CA file variable at the test authority.
    // The state lives in this test's temporary folder, the configured key is the good one, and the
    // API base goes through the TLS front, so every check uses https.
    LauncherUpdate() : ca_(updates::kUpdaterCaFileVariable, pki_->ca_file.c_str()) {
        app.manage_state(FakeApp::make_state(dir.path()));
        app.mutable_context().plugins["updater"]["pubkey"] = key_->public_key;
        app.state().api_override = tls.base_url() + "/api/v1";
    }

    // Both run the updater's task to completion on app and hand back its result.
    Result<std::optional<json>> check() { return run_task(app, updates::check_launcher_update(app)); }
    Result<void> install(updates::InstallSeams seams) {
        return run_task(app, updates::install_launcher_update(app, std::move(seams)));
    }

    // The manifest for the next check requests; the update file for the others.
    void serve(ScriptedReply manifest) {
        // The server's handler takes the same lock, so a reply is never read while it is being
        // replaced.
        std::lock_guard lock(mutex_);
        manifest_ = std::move(manifest);
    }
    void serve_file(ScriptedReply file) {
        std::lock_guard lock(mutex_);
        file_ = std::move(file);
    }
    std::size_t manifest_requests() {
        std::size_t n = 0;
        // The bool from starts_with adds as 0 or 1, so this counts manifest requests and leaves
        // file downloads out.
        for (const auto& r : server.requests()) n += r.target.starts_with("/api/v1/launcher/update/");
        return n;
    }
    std::string file_url() const { return tls.url("/files/Zorvane.AppImage"); }

    static TempDir* keys_dir_;
    static testing::TestPki* pki_;
    static SigningKey* key_;
    static SigningKey* other_key_;

    // Members are built in declaration order. The server gets its port before tls reads it, and
    // the mutex and replies exist before the handler can run. Destruction runs the other way, so
    // the TLS front goes before the server it forwards to.
    EnvOverride ca_;
    TempDir dir;
    FakeApp app;
    std::mutex mutex_;
    ScriptedReply manifest_, file_;
    TestServer server{[this](const testing::RecordedRequest& request) {
        std::lock_guard lock(mutex_);
        // The reply is returned as a copy taken under the lock, so a later serve call does not
        // change a reply already handed out.
        return request.target.starts_with("/files/") ? file_ : manifest_;
    }};
    testing::TlsFront tls{*pki_, server.port()};
};

// These stay null until SetUpTestSuite runs, and nothing outside the fixture uses them.
TempDir* LauncherUpdate::keys_dir_ = nullptr;
testing::TestPki* LauncherUpdate::pki_ = nullptr;
SigningKey* LauncherUpdate::key_ = nullptr;
SigningKey* LauncherUpdate::other_key_ = nullptr;

ScriptedReply no_content() {
    ScriptedReply reply;
    // A 204 with no body is the endpoint's way of saying there is no update.
    reply.status = 204;
    return reply;
}

ScriptedReply json_reply(const json& body, std::uint16_t status = 200) {
    ScriptedReply reply;
    reply.status = status;
    // Only the header and the body are set. Other ScriptedReply fields keep their defaults.
    reply.headers = {{"Content-Type", "application/json"}};
    reply.body = body.dump();
    return reply;
}

TEST_F(LauncherUpdate, ManifestEdgesGiveTheOfferNothingOrTheCheckFailure) {
    // Port 1 on the loopback address is never fetched here. These cases only check manifests, and
    // the URL is simply compared with what gets kept.
    const std::string url = "https://127.0.0.1:1/u.AppImage";
    // When both keys are present, the appimage-specific key is expected to win over the plain
    // platform key.
    const json both_keys = {{"linux-x86_64-appimage", {{"url", url + "?appimage"}, {"signature", "c2ln"}}},
                            {"linux-x86_64", {{"url", url + "?plain"}, {"signature", "c2ln"}}}};
    const json plain_key = {{"linux-x86_64", {{"url", url + "?plain"}, {"signature", "c2ln"}}}};
    const json other_key = {{"darwin-aarch64", {{"url", url}, {"signature", "c2ln"}}}};
    const std::string failed = "Couldn't check for launcher updates: ";
    struct Case {
        const char* name;
        ScriptedReply reply;
        std::optional<json> offer;        // expected offer (null json: no update)
        std::string error_prefix;         // else the expected message's beginning
        std::string kept_url;             // the kept update's URL after an offer
    };
    auto raw = [](std::uint16_t status, std::string body) {
        ScriptedReply r;
        r.status = status;
        r.body = std::move(body);
        return r;
    };
    // Expected outcomes show the order of checks. A missing url fails even when the version is
    // lower, but an unmatched platform only fails when the version is newer. A leading v and the
    // name field are accepted as the version, and an offered date is rewritten into a
    // space-separated form with a fraction and an hours:minutes:seconds offset.
    const Case cases[] = {
        {"204", raw(204, ""), json(nullptr), "", ""},
        {"same version", json_reply({{"version", "0.1.0"}, {"url", url}, {"signature", "c2ln"}}), json(nullptr), "", ""},
        {"lower version", json_reply({{"version", "0.0.9"}, {"url", url}, {"signature", "c2ln"}}), json(nullptr), "", ""},
        {"pre-release of the running version",
         json_reply({{"version", "0.1.0-rc.1"}, {"url", url}, {"signature", "c2ln"}}), json(nullptr), "", ""},
        {"leading v, notes and date",
         json_reply({{"version", "v0.2.0"}, {"notes", "Faster"}, {"pub_date", "2024-05-01T12:00:00Z"}, {"url", url},
                     {"signature", "c2ln"}}),
         json{{"current", "0.1.0"}, {"date", "2024-05-01 12:00:00.0 +00:00:00"}, {"notes", "Faster"}, {"version", "0.2.0"}},
         "", url},
        {"name instead of version, offset and fraction",
         json_reply({{"name", "0.1.1-beta.2"}, {"pub_date", "2024-12-31T07:08:09.1200+05:30"}, {"url", url},
                     {"signature", "c2ln"}}),
         json{{"current", "0.1.0"}, {"date", "2024-12-31 7:08:09.12 +05:30:00"}, {"notes", ""}, {"version", "0.1.1-beta.2"}},
         "", url},
        {"no notes, no date", json_reply({{"version", "1.0.0"}, {"url", url}, {"signature", "c2ln"}}),
         json{{"current", "0.1.0"}, {"date", nullptr}, {"notes", ""}, {"version", "1.0.0"}}, "", url},
        {"both platform keys", json_reply({{"version", "0.2.0"}, {"platforms", both_keys}}),
         json{{"current", "0.1.0"}, {"date", nullptr}, {"notes", ""}, {"version", "0.2.0"}}, "", url + "?appimage"},
        {"only linux-x86_64", json_reply({{"version", "0.2.0"}, {"platforms", plain_key}}),
         json{{"current", "0.1.0"}, {"date", nullptr}, {"notes", ""}, {"version", "0.2.0"}}, "", url + "?plain"},
        {"no matching platform, not newer", json_reply({{"version", "0.1.0"}, {"platforms", other_key}}), json(nullptr),
         "", ""},
        {"no matching platform, newer", json_reply({{"version", "0.2.0"}, {"platforms", other_key}}), std::nullopt,
         failed + "None of the fallback platforms `[\"linux-x86_64-appimage\", \"linux-x86_64\"]` were found in the "
                  "response `platforms` object",
         ""},
        {"status 500", raw(500, "{}"), std::nullopt, failed + "Could not fetch a valid release JSON from the remote", ""},
        {"status 404", raw(404, ""), std::nullopt, failed + "Could not fetch a valid release JSON from the remote", ""},
        {"not JSON", raw(200, "<html>"), std::nullopt, failed + "syntax error", ""},
        {"no version", json_reply({{"url", url}, {"signature", "c2ln"}}), std::nullopt, failed + "missing field `version`",
         ""},
        {"bad version", json_reply({{"version", "1.2"}, {"url", url}, {"signature", "c2ln"}}), std::nullopt,
         failed + "invalid value for `version`: ", ""},
        {"bad date", json_reply({{"version", "0.2.0"}, {"pub_date", "May 1st"}, {"url", url}, {"signature", "c2ln"}}),
         std::nullopt, failed + "invalid value for `pub_date`: ", ""},
        {"no url, lower version", json_reply({{"version", "0.0.1"}, {"signature", "c2ln"}}), std::nullopt,
         failed + "the `url` field was not set on the updater response", ""},
        {"no signature", json_reply({{"version", "0.2.0"}, {"url", url}}), std::nullopt,
         failed + "the `signature` field was not set on the updater response", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The kept update is cleared before every case, so an offer kept by an earlier case cannot
        // pass for this one's.
        app.state().launcher_update.set(std::nullopt);
        serve(c.reply);
        auto result = check();
        if (c.offer) {
            ASSERT_TRUE(result) << result.error().message;
            // value_or maps "no update" to null json, so null expectations and offers are compared
            // the same way.
            EXPECT_EQ(result->value_or(json(nullptr)), *c.offer);
            auto kept = app.state().launcher_update.copy();
            // An update is kept only with an offer. Null-offer cases expect an empty kept_url and
            // so nothing kept.
            EXPECT_EQ(kept.has_value(), !c.kept_url.empty());
            if (kept) {
                EXPECT_EQ((*kept)["url"], c.kept_url);
            }
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().code, "updater");
            EXPECT_EQ(result.error().message.substr(0, c.error_prefix.size()), c.error_prefix) << result.error().message;
            // A failed check never leaves an update kept.
            EXPECT_FALSE(app.state().launcher_update.copy());
        }
    }
    // Every check asked the filled endpoint with the updater's own headers.
    for (const auto& request : server.requests()) {
        EXPECT_EQ(request.target, "/api/v1/launcher/update/linux/x86_64/0.1.0");
        EXPECT_EQ(request.header("Accept"), "application/json");
        EXPECT_EQ(request.header("User-Agent"), std::string(updates::kUpdaterUserAgent));
    }
}

TEST_F(LauncherUpdate, PlainHttpFixturesModeAndAnUntrustedServer) {
    // Pointing the API straight at the plain server makes the endpoint http, which is refused
    // before any request is sent.
    app.state().api_override = server.base_url() + "/api/v1";
    auto plain = check();
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().message, "The configured updater endpoint must use a secure protocol like `https`.");

    // Start-up check: silent on failure.
    run_task(app, updates::run_startup_launcher_check(app));
    EXPECT_TRUE(app.events_named("launcher://update").empty());

    // Without the test authority the server's certificate is refused.
    app.state().api_override = tls.base_url() + "/api/v1";
    {
        // Passing nullptr unsets the variable for this scope only, so the updater falls back to
        // its default trust and rejects the test certificate. Leaving the scope restores the
        // fixture's value.
        EnvOverride no_ca(updates::kUpdaterCaFileVariable, nullptr);
        auto untrusted = check();
        ASSERT_FALSE(untrusted);
        EXPECT_TRUE(untrusted.error().message.starts_with("Couldn't check for launcher updates: ")) << untrusted.error().message;
    }

    // With a fixtures folder set, the check reports no update and the install reports no_update.
    // Neither these calls nor the refused ones above reach the manifest endpoint, so the count
    // stays zero.
    app.state().fixtures_dir = dir.path();
    auto fixtures = check();
    ASSERT_TRUE(fixtures);
    EXPECT_FALSE(fixtures->has_value());
    auto install_result = install({});
    ASSERT_FALSE(install_result);
    EXPECT_EQ(install_result.error().code, "no_update");
    EXPECT_EQ(install_result.error().message, "Already up to date");
    EXPECT_EQ(manifest_requests(), 0u);
}

TEST_F(LauncherUpdate, StartupCheckAnnouncesTheOfferAndANoUpdateCheckKeepsIt) {
    serve(json_reply({{"version", "0.3.0"}, {"notes", "n"}, {"url", file_url()}, {"signature", "c2ln"}}));
    // With the page ready, the start-up check emits the offer at once instead of holding it for
    // bootstrap.
    app.state().ui_ready = true;  // the page listens
    run_task(app, updates::run_startup_launcher_check(app));
    auto events = app.events_named("launcher://update");
    ASSERT_EQ(events.size(), 1u);
    // The event text is the offer json with keys in sorted order and no spaces.
    EXPECT_EQ(events[0].text, R"({"current":"0.1.0","date":null,"notes":"n","version":"0.3.0"})");

    // A later 204 answers "no update" but leaves the earlier offer kept.
    serve(no_content());
    auto none = check();
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    auto kept = app.state().launcher_update.copy();
    ASSERT_TRUE(kept);
    EXPECT_EQ((*kept)["version"], "0.3.0");
}

struct Installed {
    fs::path target;
    std::vector<fs::path> restarted;
};

TEST_F(LauncherUpdate, InstallDownloadsChecksReplacesAndRestarts) {
    // The file is large enough to be split into three sizeable pieces. The script header is 28
    // bytes, so it is 300028 bytes in all.
    const std::string program = "#!/bin/sh\necho new launcher\n" + std::string(300000, 'x');
    // The target gets a folder of its own so the entry count below can show that no temporary file
    // is left behind.
    const fs::path target = dir.path() / "bin" / "Zorvane.AppImage";
    fs::create_directories(target.parent_path());
    write_all(target, "old launcher");
    fs::permissions(target, fs::perms(0755));

    struct Form {
        const char* name;
        bool chunked;
        bool legacy;
        bool archive;
    };
    // The three forms cover a body with an announced size signed prehashed, a chunked body signed
    // in legacy mode, and a tar.gz whose AppImage is the program while a README and a second
    // AppImage sit around it.
    for (const Form form : {Form{"announced size, prehashed", false, false, false},
                            Form{"chunked, legacy signature", true, true, false},
                            Form{"tar.gz", false, false, true}}) {
        SCOPED_TRACE(form.name);
        std::string file = program;
        if (form.archive) {
            const fs::path staging = dir.path() / "staging";
            fs::create_directories(staging);
            write_all(staging / "README", "not the program");
            write_all(staging / "Zorvane.AppImage", program);
            write_all(staging / "Second.AppImage", "second");
            run("tar -C " + shell_quote(staging.string()) + " -czf " + shell_quote((dir.path() / "u.tar.gz").string()) +
                " README Zorvane.AppImage Second.AppImage");
            file = read_all(dir.path() / "u.tar.gz");
        }
        ScriptedReply reply;
        const std::size_t third = file.size() / 3;
        // For 300028 bytes, third is 100009, so the pieces hold 100009, 100009 and 100010 bytes.
        // The last piece takes the remainder.
        reply.pieces = {file.substr(0, third), file.substr(third, third), file.substr(2 * third)};
        reply.chunked = form.chunked;
        serve_file(reply);
        serve(json_reply({{"version", "0.2.0"},
                          {"platforms",
                           {{"linux-x86_64-appimage",
                             {{"url", file_url()}, {"signature", sign(dir.path(), *key_, file, form.legacy)}}}}}}));
        // Progress events pile up across iterations in the same app, so only those after this
        // count belong to this form.
        const std::size_t events_before = app.events_named("launcher://progress").size();
        // The old program is written back each round, so each form proves its own replacement.
        write_all(target, "old launcher");

        std::vector<fs::path> restarted;
        // The seam gives the install path and a restart function. Restart only records the program
        // file it is handed, so the test process keeps running.
        auto result = install({target, [&](App& restarting, const fs::path& program_file) -> Result<void> {
                                   EXPECT_EQ(&restarting, &app);
                                   restarted.push_back(program_file);
                                   return {};
                               }});
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(restarted, std::vector<fs::path>{target});
        EXPECT_EQ(read_all(target), program);
        // The owner's execute bit must survive the replacement.
        EXPECT_EQ(fs::status(target).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
        EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
        // A successful install consumes the kept update.
        EXPECT_FALSE(app.state().launcher_update.copy());

        auto events = app.events_named("launcher://progress");
        ASSERT_GT(events.size(), events_before);
        std::uint64_t last = 0;
        for (std::size_t i = events_before; i < events.size(); ++i) {
            const json& p = events[i].payload;
            // Downloaded must grow strictly from event to event. Total is null when the body is
            // chunked, because no length is announced, and equals the file size otherwise.
            EXPECT_GT(p["downloaded"].get<std::uint64_t>(), last);
            last = p["downloaded"].get<std::uint64_t>();
            if (form.chunked) {
                EXPECT_TRUE(p["total"].is_null());
            } else {
                EXPECT_EQ(p["total"], file.size());
            }
        }
        // The last event reports the whole file, archive bytes included for the tar.gz form.
        EXPECT_EQ(last, file.size());
    }
    const auto file_requests = server.requests();
    ASSERT_FALSE(file_requests.empty());
    // The download asks for raw bytes rather than the manifest's json.
    EXPECT_EQ(file_requests.back().header("Accept"), "application/octet-stream");
}

TEST_F(LauncherUpdate, FailedInstallsKeepTheOldProgramAndDropTheKeptUpdate) {
    const fs::path target = dir.path() / "Zorvane.AppImage";
    write_all(target, "old launcher");
    const std::string program = "new launcher";
    const std::string good = sign(dir.path(), *key_, program, false);
    int restarts = 0;
    // Each install gets new seams. Restart only counts calls, and the end of the loop expects
    // none.
    auto seams = [&] {
        return updates::InstallSeams{target, [&](App&, const fs::path&) -> Result<void> {
                                         ++restarts;
                                         return {};
                                     }};
    };
    const std::string failed = "Launcher update failed: ";
    struct Case {
        const char* name;
        std::uint16_t file_status;
        std::string signature;
        std::string message;
    };
    // Each case offers the same program through the manifest's top-level url and signature, and
    // fails either at the download or at the signature check.
    const Case cases[] = {
        {"download 404", 404, good, failed + "Download request failed with status: 404 Not Found"},
        {"download 503", 503, good, failed + "Download request failed with status: 503 Service Unavailable"},
        {"another key", 200, sign(dir.path(), *other_key_, program, false),
         failed + "The signature was created with a different key than the one provided"},
        {"not base64", 200, "%%%", failed + "Invalid signature: not base64 text of a minisign signature"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedReply file;
        file.status = c.file_status;
        file.body = program;
        serve_file(file);
        serve(json_reply({{"version", "0.2.0"}, {"url", file_url()}, {"signature", c.signature}}));
        // The check keeps the offer, so the install below can use it without asking the endpoint
        // again.
        auto offered = check();
        ASSERT_TRUE(offered && offered->has_value());
        const std::size_t asked = manifest_requests();

        auto result = install(seams());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, "updater");
        EXPECT_EQ(result.error().message, c.message);
        // On every failure the old program stays in place and the kept update is dropped.
        EXPECT_EQ(read_all(target), "old launcher");
        EXPECT_FALSE(app.state().launcher_update.copy());
        EXPECT_EQ(manifest_requests(), asked);  // the kept update was used
    }
    EXPECT_EQ(restarts, 0);

    // With nothing kept, the next install asks the endpoint again.
    serve(no_content());
    const std::size_t asked = manifest_requests();
    auto again = install(seams());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, "no_update");
    EXPECT_EQ(manifest_requests(), asked + 1);
}

// ---- signatures -------------------------------------------------------------------------

TEST_F(LauncherUpdate, SignaturesMadeByMinisign) {
    // The content is a text line followed by non-ASCII bytes. Byte 7 is flipped by changing its
    // 0x20 bit.
    const std::string file = "the new program file\n" + std::string(5000, '\x7f');
    updates::UpdateRecord update;
    update.version = "0.2.0";
    update.settings.public_key = key_->public_key;
    const std::string prehashed = sign(dir.path(), *key_, file, false);
    const std::string legacy = sign(dir.path(), *key_, file, true);
    std::string flipped_file = file;
    flipped_file[7] ^= 0x20;

    struct Case {
        const char* name;
        std::string bytes;
        std::string signature;
        std::string public_key;
        std::string error;  // empty: valid
    };
    // A named version in the trusted comment must match the offered one, and a leading v counts as
    // equal. Damage to the file, the signature line or the trusted comment fails verification with
    // distinct messages, and malformed input is reported as an invalid signature or key before any
    // check.
    const Case cases[] = {
        {"prehashed", file, prehashed, key_->public_key, ""},
        {"legacy", file, legacy, key_->public_key, ""},
        {"version named and equal", file, sign(dir.path(), *key_, file, false, "timestamp:1\tversion:v0.2.0"),
         key_->public_key, ""},
        {"another key", file, sign(dir.path(), *other_key_, file, false), key_->public_key,
         "The signature was created with a different key than the one provided"},
        {"flipped byte in the file, prehashed", flipped_file, prehashed, key_->public_key,
         "The signature verification failed"},
        {"flipped byte in the file, legacy", flipped_file, legacy, key_->public_key, "The signature verification failed"},
        {"flipped byte in the signature", file,
         edit_signature_line(prehashed, 1, [](std::string& line) { line = flip_in_base64_line(line, 40); }),
         key_->public_key, "The signature verification failed"},
        {"flipped byte in the trusted comment", file,
         edit_signature_line(prehashed, 2, [](std::string& line) { line.back() ^= 0x01; }), key_->public_key,
         "The trusted comment signature verification failed"},
        {"flipped algorithm byte", file,
         edit_signature_line(prehashed, 1, [](std::string& line) { line = flip_in_base64_line(line, 1); }),
         key_->public_key, "Invalid signature: unsupported signature algorithm"},
        {"another version named", file, sign(dir.path(), *key_, file, false, "timestamp:1\tversion:0.3.0"),
         key_->public_key, "The signature was made for version 0.3.0, not for the offered version 0.2.0"},
        {"truncated signature", file, prehashed.substr(0, (prehashed.size() / 2) & ~std::size_t(3)), key_->public_key,
         "Invalid signature: expected four lines"},
        {"truncated base64", file, prehashed.substr(0, prehashed.size() - 3), key_->public_key,
         "Invalid signature: not base64 text of a minisign signature"},
        {"truncated at a line", file, base64(decode_text(prehashed).substr(0, decode_text(prehashed).find("trusted"))),
         key_->public_key, "Invalid signature: expected four lines"},
        {"short signature line", file,
         edit_signature_line(prehashed, 1, [](std::string& line) { line = line.substr(0, 40); }), key_->public_key,
         "Invalid signature: the signature is not 74 bytes long"},
        {"broken public key", file, prehashed, key_->public_key.substr(0, 10) + "!" + key_->public_key.substr(11), "Invalid public key: not base64 text of a minisign public key"},
        {"empty public key", file, prehashed, "", "Invalid public key: not base64 text of a minisign public key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same record is reused, so each case sets both signature and key and nothing leaks
        // from the case before.
        update.signature = c.signature;
        update.settings.public_key = c.public_key;
        auto result = updates::verify_update_signature(c.bytes, update);
        if (c.error.empty()) {
            EXPECT_TRUE(result) << result.error().message;
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message, c.error);
        }
    }
}

// ---- the program file -------------------------------------------------------------------

std::size_t entries_in(const fs::path& folder) {
    // Counts every entry of the folder, not recursing into subfolders, so leftover temporary files
    // show up.
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(LauncherProgramFile, ReplacementSucceedsOrLeavesTheOldFile) {
    TempDir dir;
    const fs::path target = dir.path() / "Zorvane.AppImage";
    write_all(target, "old");
    // The unusual 0750 mode shows that the replacement copies the old file's permissions.
    fs::permissions(target, fs::perms(0750));

    ASSERT_TRUE(updates::replace_program_file(target, "new"));
    EXPECT_EQ(read_all(target), "new");
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0750));
    EXPECT_EQ(entries_in(dir.path()), 1u);

    // A failure after the old file was moved aside puts it back and leaves nothing else.
    updates::ReplaceOptions failing;
    // The hook runs while the old file is moved aside, so the target is absent at that moment. The
    // error it returns must lead to the old file coming back and nothing else remaining.
    failing.after_move_aside = [&] {
        EXPECT_FALSE(fs::exists(target));
        return std::make_error_code(std::errc::io_error);
    };
    auto failed = updates::replace_program_file(target, "newer", failing);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, "updater");
    EXPECT_EQ(read_all(target), "new");
    EXPECT_EQ(entries_in(dir.path()), 1u);

    // A link is not followed.
    const fs::path link = dir.path() / "link.AppImage";
    // The link points at the real program. Replacing through it is refused, and the file behind it
    // stays as it was.
    fs::create_symlink(target, link);
    EXPECT_FALSE(updates::replace_program_file(link, "other"));
    EXPECT_EQ(read_all(target), "new");
}

TEST(LauncherProgramFile, ReadOnlyFolderFailsCleanly) {
    TempDir dir;
    const fs::path folder = dir.path() / "ro";
    fs::create_directories(folder);
    const fs::path target = folder / "Zorvane.AppImage";
    write_all(target, "old");
    // Root ignores mode bits, so for root the folder is made immutable with chattr instead. The
    // test is skipped where that cannot be done.
    const bool root = ::geteuid() == 0;
    if (root) {
        if (std::system(("chattr +i " + shell_quote(folder.string()) + " 2>/dev/null").c_str()) != 0)
            GTEST_SKIP() << "chattr +i is not available here";
    } else {
        fs::permissions(folder, fs::perms(0555));
    }
    auto result = updates::replace_program_file(target, "new");
    // The folder is made writable again before the assertions, so an ASSERT that returns early
    // still leaves a folder TempDir can delete.
    if (root) (void)std::system(("chattr -i " + shell_quote(folder.string())).c_str());
    else fs::permissions(folder, fs::perms(0755));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message.starts_with("cannot write the new program file beside")) << result.error().message;
    EXPECT_EQ(read_all(target), "old");
    // A failed write beside the program leaves the old file alone and no temporary file in the
    // folder.
    EXPECT_EQ(entries_in(folder), 1u);
}

TEST(LauncherProgramFile, UpdateArchiveYieldsOnlyItsFirstAppImage) {
    TempDir dir;
    const fs::path staging = dir.path() / "s";
    fs::create_directories(staging / "sub");
    write_all(staging / "sub" / "A.AppImage", "first");
    write_all(staging / "B.AppImage", "second");
    // Archive order puts sub/A.AppImage first, so its bytes are expected even though B.AppImage
    // sits higher in the tree.
    run("tar -C " + shell_quote(staging.string()) + " -czf " + shell_quote((dir.path() / "a.tar.gz").string()) +
        " sub/A.AppImage B.AppImage");
    auto program = updates::program_bytes_of_update(read_all(dir.path() / "a.tar.gz"));
    ASSERT_TRUE(program) << program.error().message;
    EXPECT_EQ(*program, "first");

    run("tar -C " + shell_quote(staging.string()) + " -czf " + shell_quote((dir.path() / "b.tar.gz").string()) + " sub");
    fs::remove(staging / "sub" / "A.AppImage");
    write_all(staging / "sub" / "readme", "x");
    run("tar -C " + shell_quote(staging.string()) + " -czf " + shell_quote((dir.path() / "c.tar.gz").string()) +
        " sub/readme");
    auto none = updates::program_bytes_of_update(read_all(dir.path() / "c.tar.gz"));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "the update archive holds no .AppImage file");
    // Data that begins with the gzip magic bytes but is not a real archive is an error, while
    // bytes that do not look like gzip come back unchanged as the program.
    EXPECT_FALSE(updates::program_bytes_of_update(std::string("\x1f\x8b garbage", 10)));
    EXPECT_EQ(*updates::program_bytes_of_update("ELF bytes"), "ELF bytes");

    // APPIMAGE names the program file only as an absolute path of a regular file, and only
    // while the running executable lies under APPDIR (it runs out of that AppImage): a
    // program started from an AppImage'd parent inherits both variables, or APPIMAGE alone.
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const fs::path image = dir.path() / "Zorvane.AppImage";
    write_all(image, "x");
    const std::string own_folder = self.parent_path().string();
    // Dropping the last character gives a string prefix of the binary's folder that is not a path
    // component, which must not count as lying under it.
    const std::string folder_prefix = own_folder.substr(0, own_folder.size() - 1);  // not a path component
    fs::create_directories(dir.path() / "mount");
    // A folder reached through a symlink counts as the binary's folder, so APPDIR is compared
    // after the link is resolved.
    fs::create_directory_symlink(self.parent_path(), dir.path() / "link-to-own-folder");
    const std::string linked = (dir.path() / "link-to-own-folder").string();
    const std::string other = (dir.path() / "mount").string();
    const struct {
        const char* appimage;
        const char* appdir;
        bool uses_appimage;
    } cases[] = {
        {image.c_str(), own_folder.c_str(), true},
        {image.c_str(), "/", true},
        {image.c_str(), linked.c_str(), true},
        {image.c_str(), nullptr, false},
        {image.c_str(), other.c_str(), false},
        {image.c_str(), folder_prefix.c_str(), false},
        {image.c_str(), "relative", false},
        {"relative.AppImage", own_folder.c_str(), false},
        {"/nonexistent/Zorvane.AppImage", own_folder.c_str(), false},
        {"/tmp", own_folder.c_str(), false},
    };
    // Both overrides are undone at the end of each iteration, so every case sees only its own pair
    // of variables.
    for (const auto& c : cases) {
        EnvOverride appimage("APPIMAGE", c.appimage);
        EnvOverride appdir("APPDIR", c.appdir);
        EXPECT_EQ(updates::launcher_program_file(), c.uses_appimage ? image : self)
            << "APPIMAGE " << c.appimage << ", APPDIR " << (c.appdir ? c.appdir : "(unset)");
    }
}

TEST_F(LauncherUpdate, AnOfferFoundBeforeThePageListensIsToldAtItsBootstrapOnce) {
    // The page is not yet ready, so the offer found by the start-up check cannot be emitted and
    // waits.
    serve(json_reply({{"version", "0.3.0"}, {"notes", "n"}, {"url", file_url()}, {"signature", "c2ln"}}));
    const std::string offer = R"({"current":"0.1.0","date":null,"notes":"n","version":"0.3.0"})";
    // The page has not called bootstrap yet: nothing is emitted, the offer waits.
    run_task(app, updates::run_startup_launcher_check(app));
    EXPECT_TRUE(app.events_named("launcher://update").empty());

    // The page's bootstrap tells it, once; a reloaded page's bootstrap does not again.
    commands::bootstrap(app);
    auto events = app.events_named("launcher://update");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text, offer);
    commands::bootstrap(app);
    EXPECT_EQ(app.events_named("launcher://update").size(), 1u);

    // Told once, the offer stays kept for the install, as the record it was.
    auto kept = app.state().launcher_update.copy();
    ASSERT_TRUE(kept);
    // The kept json survives a round trip through the update record unchanged, so install reads
    // back exactly what the check stored.
    EXPECT_EQ(*kept, updates::update_record_to_json(*updates::update_record_from_json(*kept)));

    // A later check while the page listens emits at once and leaves nothing for a bootstrap.
    run_task(app, updates::run_startup_launcher_check(app));
    EXPECT_EQ(app.events_named("launcher://update").size(), 2u);
    commands::bootstrap(app);
    EXPECT_EQ(app.events_named("launcher://update").size(), 2u);
}

}  // namespace
}  // namespace zv
