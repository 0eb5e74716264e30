#include "updates/self_updater.h"

#include "host/app.h"
#include "net/http_client.h"
#include "updates/minisign.h"
#include "updates/semver.h"
#include "url/url.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace zv::updates {

namespace fs = std::filesystem;

namespace {

AppError updater_error(std::string text) { return AppError{"updater", std::move(text), 0}; }

std::string errno_text(int error) { return std::generic_category().message(error); }

const char* reason_phrase(std::uint16_t status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return nullptr;
    }
}

std::string status_text(std::uint16_t status) {
    std::string out = std::to_string(status);
    if (const char* reason = reason_phrase(status)) out += std::string(" ") + reason;
    else out += " <unknown status code>";
    return out;
}

std::string_view strip_leading_v(std::string_view text) {
    while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    return text;
}

std::string random_suffix() {
    unsigned char bytes[6];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        std::memcpy(bytes, &now, sizeof bytes);
    }
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// An optional text field: absent or null gives nothing.
Result<std::optional<std::string>> optional_text(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return updater_error(std::string("invalid type for `") + key + "`: expected a string");
    return std::optional<std::string>(it->get<std::string>());
}

int digits_value(std::string_view text, std::size_t at, std::size_t count, bool& ok) {
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (i >= text.size() || text[i] < '0' || text[i] > '9') {
            ok = false;
            return 0;
        }
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

std::string two(int value) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "%02d", value);
    return buffer;
}

}  // namespace

std::optional<std::string> rfc3339_display_text(std::string_view text, std::string* error) {
    auto fail = [&](const char* why) -> std::optional<std::string> {
        if (error) *error = why;
        return std::nullopt;
    };
    bool ok = true;
    // YYYY-MM-DDTHH:MM:SS
    if (text.size() < 20) return fail("the date is too short for RFC 3339");
    const int year = digits_value(text, 0, 4, ok);
    const int month = digits_value(text, 5, 2, ok);
    const int day = digits_value(text, 8, 2, ok);
    const int hour = digits_value(text, 11, 2, ok);
    const int minute = digits_value(text, 14, 2, ok);
    const int second = digits_value(text, 17, 2, ok);
    if (!ok || text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':')
        return fail("the date is not of the form YYYY-MM-DDTHH:MM:SS");
    if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return fail("expected 'T' between date and time");
    if (month < 1 || month > 12) return fail("the month is out of range");
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int month_days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
    if (day < 1 || day > month_days) return fail("the day is out of range");
    if (hour > 23) return fail("the hour is out of range");
    if (minute > 59) return fail("the minute is out of range");
    if (second > 59) return fail("the second is out of range");

    std::size_t at = 19;
    std::string fraction;
    if (at < text.size() && text[at] == '.') {
        ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') fraction += text[at++];
        if (fraction.empty()) return fail("expected digits after the decimal point");
        if (fraction.size() > 9) return fail("more than nine digits of a second");
    }
    while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
    if (fraction.empty()) fraction = "0";

    if (at >= text.size()) return fail("the offset from UTC is missing");
    char sign = '+';
    int offset_hour = 0, offset_minute = 0;
    if (text[at] == 'Z' || text[at] == 'z') {
        ++at;
    } else if (text[at] == '+' || text[at] == '-') {
        if (text.size() < at + 6 || text[at + 3] != ':') return fail("the offset from UTC is not of the form +HH:MM");
        offset_hour = digits_value(text, at + 1, 2, ok);
        offset_minute = digits_value(text, at + 4, 2, ok);
        if (!ok) return fail("the offset from UTC is not of the form +HH:MM");
        if (offset_hour > 23 || offset_minute > 59) return fail("the offset from UTC is out of range");
        if (text[at] == '-' && (offset_hour || offset_minute)) sign = '-';
        at += 6;
    } else {
        return fail("the offset from UTC is missing");
    }
    if (at != text.size()) return fail("unexpected characters after the date");

    char year_text[16];
    std::snprintf(year_text, sizeof year_text, "%04d", year);
    return std::string(year_text) + "-" + two(month) + "-" + two(day) + " " + std::to_string(hour) + ":" + two(minute) +
           ":" + two(second) + "." + fraction + " " + sign + two(offset_hour) + ":" + two(offset_minute) + ":00";
}

json offer_json(const UpdateRecord& update) {
    json offer = json::object();
    offer["current"] = update.current_version;
    offer["date"] = update.date_text ? json(*update.date_text) : json(nullptr);
    offer["notes"] = update.notes;
    offer["version"] = update.version;
    return offer;
}

std::string fill_endpoint_placeholders(std::string endpoint, std::string_view current_version) {
    const std::pair<std::string_view, std::string_view> values[] = {
        {"target", kUpdateTarget},
        {"arch", kUpdateArch},
        {"current_version", current_version},
        {"bundle_type", kUpdateBundleType},
    };
    for (const auto& [name, value] : values) {
        const std::string plain = "{{" + std::string(name) + "}}";
        replace_all(endpoint, plain, value);
        for (const char* open : {"%7B%7B", "%7b%7b"})
            for (const char* close : {"%7D%7D", "%7d%7d"})
                replace_all(endpoint, std::string(open) + std::string(name) + close, value);
    }
    return endpoint;
}

Result<std::optional<UpdateRecord>> read_update_manifest(std::string_view body, const UpdaterSettings& settings) {
    JsonError json_error;
    auto manifest = parse_json(body, &json_error);
    if (!manifest) return updater_error(json_error.text());
    if (!manifest->is_object()) return updater_error("invalid type: the update manifest is not a JSON object");

    auto version_field = optional_text(*manifest, "version");
    if (!version_field) return version_field.error();
    if (!*version_field) {
        auto name = optional_text(*manifest, "name");
        if (!name) return name.error();
        version_field = std::move(name);
    }
    if (!*version_field) return updater_error("missing field `version`");
    std::string version_error;
    auto offered = parse_semver(strip_leading_v(**version_field), &version_error);
    if (!offered) return updater_error("invalid value for `version`: " + version_error);

    UpdateRecord update;
    update.version = offered->to_string();
    update.current_version = settings.current_version;
    update.settings = settings;

    auto notes = optional_text(*manifest, "notes");
    if (!notes) return notes.error();
    update.notes = notes->value_or("");

    auto pub_date = optional_text(*manifest, "pub_date");
    if (!pub_date) return pub_date.error();
    if (*pub_date) {
        std::string date_error;
        auto display = rfc3339_display_text(**pub_date, &date_error);
        if (!display) return updater_error("invalid value for `pub_date`: " + date_error);
        update.pub_date = **pub_date;
        update.date_text = std::move(display);
    }

    auto check_url = [](const std::string& text, const std::string& where) -> std::optional<AppError> {
        url::ParseError parse_error;
        if (!url::parse(text, nullptr, &parse_error))
            return updater_error("invalid value for `url` of " + where + ": " + parse_error.message);
        return std::nullopt;
    };

    std::optional<json> platforms;
    if (auto it = manifest->find("platforms"); it != manifest->end() && !it->is_null()) {
        if (!it->is_object()) return updater_error("invalid type for `platforms`: expected an object");
        for (const auto& [key, entry] : it->items()) {
            if (!entry.is_object()) return updater_error("invalid type for `platforms." + key + "`: expected an object");
            for (const char* field : {"url", "signature"}) {
                auto value = optional_text(entry, field);
                if (!value) return value.error();
                if (!*value) return updater_error("missing field `" + std::string(field) + "` in `platforms." + key + "`");
            }
            if (auto bad = check_url(entry["url"].get<std::string>(), "`platforms." + key + "`")) return *bad;
        }
        platforms = *it;
    } else {
        auto url = optional_text(*manifest, "url");
        if (!url) return url.error();
        if (!*url) return updater_error("the `url` field was not set on the updater response");
        auto signature = optional_text(*manifest, "signature");
        if (!signature) return signature.error();
        if (!*signature) return updater_error("the `signature` field was not set on the updater response");
        if (auto bad = check_url(**url, "the manifest")) return *bad;
        update.url = std::move(**url);
        update.signature = std::move(**signature);
    }

    std::string current_error;
    auto current = parse_semver(strip_leading_v(settings.current_version), &current_error);
    if (!current) return updater_error("invalid running version: " + current_error);
    if (compare_precedence(*offered, *current) != std::strong_ordering::greater) return std::optional<UpdateRecord>();

    if (platforms) {
        const std::string target = std::string(kUpdateTarget) + "-" + std::string(kUpdateArch);
        const std::string keys[] = {target + "-" + std::string(kUpdateBundleType), target};
        const json* entry = nullptr;
        for (const auto& key : keys) {
            if (auto it = platforms->find(key); it != platforms->end()) {
                entry = &*it;
                break;
            }
        }
        if (!entry)
            return updater_error("None of the fallback platforms `[\"" + keys[0] + "\", \"" + keys[1] +
                                 "\"]` were found in the response `platforms` object");
        update.url = (*entry)["url"].get<std::string>();
        update.signature = (*entry)["signature"].get<std::string>();
    }
    return std::optional<UpdateRecord>(std::move(update));
}

// ---- the updater ----------------------------------------------------------------------

SelfUpdater::SelfUpdater(UpdaterSettings settings) : settings_(std::move(settings)) {}
SelfUpdater::~SelfUpdater() = default;

Result<std::unique_ptr<SelfUpdater>> SelfUpdater::create(UpdaterSettings settings) {
    url::ParseError parse_error;
    auto endpoint = url::parse(settings.endpoint, nullptr, &parse_error);
    if (!endpoint) return updater_error(parse_error.message);
    if (endpoint->scheme != "https")
        return updater_error("The configured updater endpoint must use a secure protocol like `https`.");

    HttpClientConfig config;
    config.user_agent = settings.user_agent;
    config.connect_timeout = settings.timeout;
    config.transparent_gzip = false;  // the update file's announced size is its size on the wire
    config.extra_ca_file = settings.extra_ca_file;
    std::unique_ptr<SelfUpdater> updater(new SelfUpdater(std::move(settings)));
    try {
        updater->http_ = HttpClient::create(std::move(config));
    } catch (const std::exception& e) {
        return updater_error(std::string("the HTTP client could not be created: ") + e.what());
    }
    if (!updater->http_) return updater_error("the HTTP client could not be created");
    return updater;
}

Task<Result<std::optional<UpdateRecord>>> SelfUpdater::check() {
    url::ParseError parse_error;
    auto endpoint = url::parse(settings_.endpoint, nullptr, &parse_error);
    if (!endpoint) co_return updater_error(parse_error.message);

    // The filled endpoint is read again, and its serialization is what goes out.
    auto filled = url::parse(fill_endpoint_placeholders(endpoint->href(), settings_.current_version), nullptr, &parse_error);
    if (!filled) co_return updater_error(parse_error.message);

    HttpRequest request;
    request.url = filled->href();
    request.headers = {{"Accept", "application/json"}};
    request.timeout = settings_.timeout;
    request.max_body_bytes = kMaxManifestBytes;
    auto fetch = http_->fetch(std::move(request));
    HttpResponse response = co_await std::move(fetch);
    if (response.failure != HttpFailure::none) co_return updater_error(response.error_text);
    if (response.status == 204) co_return std::optional<UpdateRecord>();
    if (response.status < 200 || response.status > 299)
        co_return updater_error("Could not fetch a valid release JSON from the remote");
    co_return read_update_manifest(response.body, settings_);
}

Task<Result<std::string>> SelfUpdater::download(const UpdateRecord& update, ChunkCallback on_chunk,
                                                std::function<void()> on_done) {
    const std::uint64_t cap = settings_.max_download_bytes;
    std::optional<std::uint64_t> total;
    std::string data;
    bool status_refused = false;

    // The manifest's link is read once; its serialization is what goes out.
    url::ParseError parse_error;
    auto address = url::parse(update.url, nullptr, &parse_error);
    if (!address) co_return updater_error("invalid value for `url`: " + parse_error.message);

    HttpRequest request;
    request.url = address->href();
    request.headers = {{"Accept", "application/octet-stream"}};
    request.timeout = settings_.timeout;
    request.max_body_bytes = cap;
    request.on_head = [&](const HttpResponse& head) {
        if (head.status < 200 || head.status > 299) {
            status_refused = true;
            return false;
        }
        if (auto length = head.header("content-length")) {
            std::uint64_t value = 0;
            const char* first = length->data();
            const char* last = first + length->size();
            auto [end, ec] = std::from_chars(first, last, value);
            if (!length->empty() && ec == std::errc() && end == last) total = value;
        }
        if (total && *total <= cap) data.reserve(static_cast<std::size_t>(*total));
        return true;
    };
    request.on_body = [&](std::string_view chunk) {
        data.append(chunk);
        if (on_chunk) on_chunk(chunk.size(), total);
        return true;
    };
    auto fetch = http_->fetch(std::move(request));
    HttpResponse response = co_await std::move(fetch);
    if (response.head_received && (status_refused || response.status < 200 || response.status > 299))
        co_return updater_error("Download request failed with status: " + status_text(response.status));
    if (response.failure == HttpFailure::too_large)
        co_return updater_error("the update file is larger than " + std::to_string(cap) + " bytes");
    if (response.failure != HttpFailure::none) co_return updater_error(response.error_text);
    if (on_done) on_done();
    co_return data;
}

// ---- signature ------------------------------------------------------------------------

Result<void> verify_update_signature(std::string_view bytes, const UpdateRecord& update) {
    auto key = parse_public_key(update.settings.public_key);
    if (auto* why = std::get_if<std::string>(&key)) return updater_error(*why);
    auto signature = parse_signature(update.signature);
    if (auto* why = std::get_if<std::string>(&signature)) return updater_error(*why);
    const auto& sig = std::get<MinisignSignature>(signature);
    if (auto why = verify_minisign(bytes, sig, std::get<MinisignPublicKey>(key))) return updater_error(*why);

    if (auto named = trusted_comment_version(sig.trusted_comment)) {
        auto parsed = parse_semver(strip_leading_v(*named));
        if (!parsed || parsed->to_string() != update.version)
            return updater_error("The signature was made for version " + *named + ", not for the offered version " +
                                 update.version);
    }
    return {};
}

// ---- the update file ------------------------------------------------------------------

Result<std::string> program_bytes_of_update(std::string_view file, std::uint64_t cap) {
    const bool gzip = file.size() >= 2 && static_cast<unsigned char>(file[0]) == 0x1F &&
                      static_cast<unsigned char>(file[1]) == 0x8B;
    if (!gzip) {
        if (file.empty()) return updater_error("the update file is empty");
        return std::string(file);
    }
    std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(), &archive_read_free);
    if (!reader) return updater_error("the update archive could not be read: out of memory");
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_memory(reader.get(), file.data(), file.size()) != ARCHIVE_OK)
        return updater_error(std::string("the update archive could not be read: ") +
                             (archive_error_string(reader.get()) ? archive_error_string(reader.get()) : "unknown error"));
    for (;;) {
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) return updater_error("the update archive holds no .AppImage file");
        if (status < ARCHIVE_WARN) {
            const char* why = archive_error_string(reader.get());
            return updater_error(std::string("the update archive could not be read: ") + (why ? why : "unknown error"));
        }
        const char* name = archive_entry_pathname(entry);
        if (!name || !std::string_view(name).ends_with(".AppImage")) continue;
        if (archive_entry_filetype(entry) != AE_IFREG)
            return updater_error("the update archive's .AppImage entry is not a regular file");
        if (archive_entry_size_is_set(entry) && static_cast<std::uint64_t>(archive_entry_size(entry)) > cap)
            return updater_error("the update archive's .AppImage entry is too large");
        std::string out;
        char buffer[64 * 1024];
        for (;;) {
            const la_ssize_t n = archive_read_data(reader.get(), buffer, sizeof buffer);
            if (n == 0) break;
            if (n < 0) {
                const char* why = archive_error_string(reader.get());
                return updater_error(std::string("the update archive could not be read: ") + (why ? why : "unknown error"));
            }
            if (out.size() + static_cast<std::size_t>(n) > cap)
                return updater_error("the update archive's .AppImage entry is too large");
            out.append(buffer, static_cast<std::size_t>(n));
        }
        if (out.empty()) return updater_error("the update archive's .AppImage entry is empty");
        return out;
    }
}

namespace {

// True when `file` lies inside the folder `folder` names (both read as absolute paths,
// the folder with its links resolved; `file` is the kernel's already resolved path).
bool lies_under(const fs::path& file, const char* folder) {
    if (folder == nullptr || folder[0] != '/') return false;
    std::error_code error;
    const fs::path resolved = fs::canonical(folder, error);
    if (error) return false;
    auto at = file.begin();
    for (const auto& part : resolved) {
        if (at == file.end() || *at != part) return false;
        ++at;
    }
    return at != file.end();
}

}  // namespace

std::optional<fs::path> launcher_program_file() {
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error || self.empty()) return std::nullopt;
    // APPIMAGE names the packaged program only for the program running out of that
    // package's mount ($APPDIR); a program started from one merely inherits it.
    if (const char* appimage = std::getenv("APPIMAGE"); appimage && appimage[0] == '/') {
        struct stat st {};
        if (::lstat(appimage, &st) == 0 && S_ISREG(st.st_mode) && lies_under(self, std::getenv("APPDIR")))
            return fs::path(appimage);
    }
    return self;
}

namespace {

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

int sync_fd(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

}  // namespace

Result<void> replace_program_file(const fs::path& target, std::string_view program, const ReplaceOptions& options) {
    const fs::path folder = target.parent_path();
    const std::string name = target.filename().string();
    if (!target.is_absolute() || name.empty() || name == "." || name == "..")
        return updater_error("the program file " + target.string() + " is not an absolute file path");

    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return updater_error("cannot open the folder " + folder.string() + ": " + errno_text(errno));
    struct stat old {};
    if (::fstatat(dir.get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0)
        return updater_error("cannot read " + target.string() + ": " + errno_text(errno));
    if (!S_ISREG(old.st_mode)) return updater_error(target.string() + " is not a regular file");
    // The old permissions, executable wherever they are readable.
    const mode_t mode = (old.st_mode & 0777) | ((old.st_mode & 0444) >> 2) | S_IXUSR;

    const std::string suffix = random_suffix();
    const std::string new_name = "." + name + ".new-" + suffix;
    const std::string aside_name = "." + name + ".old-" + suffix;

    {
        Fd file(::openat(dir.get(), new_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
        if (file.get() < 0)
            return updater_error("cannot write the new program file beside " + target.string() + ": " + errno_text(errno));
        int error = 0;
        if (!write_all(file.get(), program)) error = errno;
        if (!error && ::fchmod(file.get(), mode) != 0) error = errno;
        if (!error) error = sync_fd(file.get());
        if (!error && ::close(file.release()) != 0) error = errno;
        if (error) {
            ::unlinkat(dir.get(), new_name.c_str(), 0);
            return updater_error("cannot write the new program file beside " + target.string() + ": " +
                                 errno_text(error));
        }
    }

    auto drop_new = [&] { ::unlinkat(dir.get(), new_name.c_str(), 0); };
    if (::mkdirat(dir.get(), aside_name.c_str(), 0700) != 0) {
        const int error = errno;
        drop_new();
        return updater_error("cannot make a temporary folder beside " + target.string() + ": " + errno_text(error));
    }
    Fd aside(::openat(dir.get(), aside_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    auto drop_aside = [&] { ::unlinkat(dir.get(), aside_name.c_str(), AT_REMOVEDIR); };
    if (aside.get() < 0 || ::renameat(dir.get(), name.c_str(), aside.get(), name.c_str()) != 0) {
        const int error = errno;
        drop_new();
        drop_aside();
        return updater_error("cannot move the old program file aside: " + errno_text(error));
    }

    // From here on the old file is put back when anything fails.
    std::error_code step_error;
    if (options.after_move_aside) step_error = options.after_move_aside();
    if (!step_error && ::renameat(dir.get(), new_name.c_str(), dir.get(), name.c_str()) != 0)
        step_error = std::error_code(errno, std::generic_category());
    if (step_error) {
        std::string text = "cannot put the new program file in place: " + step_error.message();
        if (::renameat(aside.get(), name.c_str(), dir.get(), name.c_str()) != 0) {
            text += "; the old program file stays in " + (folder / aside_name / name).string();
            drop_new();
            return updater_error(std::move(text));
        }
        drop_new();
        drop_aside();
        return updater_error(std::move(text));
    }
    (void)sync_fd(dir.get());
    ::unlinkat(aside.get(), name.c_str(), 0);
    drop_aside();
    return {};
}

Result<void> apply_launcher_update(std::string_view update_file, const fs::path& target) {
    auto program = program_bytes_of_update(update_file);
    if (!program) return program.error();
    return replace_program_file(target, *program);
}

std::vector<std::string> restart_arguments(const fs::path& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv{program.string()};
    for (std::size_t i = 1; i < args.size(); ++i) argv.push_back(args[i]);
    return argv;
}

Result<void> hand_over_to(App& app, const fs::path& program) {
    if (::access(program.c_str(), X_OK) != 0)
        return updater_error("the new program file cannot be started: " + errno_text(errno));
    const std::vector<std::string> args = restart_arguments(program, app.args());
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    // The successor must find the bus name free and no window of ours.
    app.release_instance();

    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    const int started = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (started != 0) return updater_error("the new program file could not be started: " + errno_text(started));
    return {};
}

Result<void> restart_app(App& app, const fs::path& program) {
    if (::access(program.c_str(), X_OK) != 0)
        return updater_error("the new program file cannot be started: " + errno_text(errno));
    auto started = hand_over_to(app, program);
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(started ? 0 : 1);
}

}  // namespace zv::updates
