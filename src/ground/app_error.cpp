/*
 * Turns errors into JSON and into words for the user, and writes UTC time stamps. io_error_at and
 * app_error_from_io both build their message through disk_error_words, which takes the system's
 * text from io_error_text and checks is_disk_full first. path_of reads the descriptor's link under
 * /proc, and format_utc splits seconds into a civil date through civil_from_days.
 */
#include "ground/app_error.h"

#include "ground/unicode_text.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace zv {

json app_error_to_json(const AppError& error) {
    json out = json::object();
    out["code"] = error.code;
    out["message"] = error.message;
    out["status"] = error.status;
    return out;
}

std::string io_error_text(const std::error_code& error) {
    if (error.category() == std::system_category() || error.category() == std::generic_category()) {
        char buffer[256];
        // This is the GNU form of strerror_r: it returns a pointer that may be a static string
        // rather than `buffer`, so the returned pointer is what gets copied.
        const char* text = strerror_r(error.value(), buffer, sizeof buffer);
        return text;
    }
    return error.message();
}

bool is_disk_full(const std::error_code& error) {
    const bool system = error.category() == std::system_category() || error.category() == std::generic_category();
    return system && (error.value() == ENOSPC || error.value() == EDQUOT);
}

std::string disk_error_words(const std::error_code& error) {
    const std::string text = io_error_text(error);
    // A full disk is checked first, so ENOSPC and EDQUOT never reach the switch below.
    if (is_disk_full(error)) return "the disk is full (" + text + ")";
    // Values from other categories are not errno numbers, so they are not matched against the
    // cases below.
    if (error.category() != std::system_category() && error.category() != std::generic_category()) return text;
    switch (error.value()) {
        case EACCES:
        case EPERM: return "this user may not read or change it (" + text + ")";
        case ENAMETOOLONG: return "its name is longer than the file system allows (" + text + ")";
        case EROFS: return "its disk is mounted read-only (" + text + ")";
        case EIO: return "the disk reported an error (" + text + ")";
        case EMFILE:
        case ENFILE:
        case ENOMEM: return "the system is out of resources just now (" + text + ")";
        default: return text;
    }
}

AppError app_error_from_io(const std::error_code& error) {
    return AppError{"io", disk_error_words(error), 0};
}

AppError io_error_at(std::string_view verb, std::string_view path, const std::error_code& error) {
    std::string message = "Couldn't " + std::string(verb);
    if (!path.empty()) message += " " + std::string(path);
    return AppError{"io", message + ": " + disk_error_words(error), 0};
}

std::string path_of(int fd) {
    if (fd < 0) return {};
    char buffer[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    // readlink adds no terminating NUL, so the string is built from the n bytes it reports; a
    // result of -1 or 0 gives an empty path.
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

std::string opened_path(int fd) { return utf8_lossy(path_of(fd)); }

AppError app_error_from_json(const JsonError& error) {
    return AppError{"json", error.text(), 0};
}

namespace {

// Civil date from days since 1970-01-01 (proleptic Gregorian).
void civil_from_days(std::int64_t z, std::int64_t& year, unsigned& month, unsigned& day) {
    // Shifts the count so that day 0 is 0000-03-01, which puts each leap day at the end of its
    // year. For z = 0: era 4, doe 135080, yoe 369, doy 306, mp 10, which gives 1970-01-01.
    z += 719468;
    // Floors the division for negative days, so a day before the shifted epoch lands in the era
    // before it.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = y + (month <= 2 ? 1 : 0);
}

}  // namespace

std::string format_utc(std::int64_t seconds) {
    // Times before the epoch are written as 1970-01-01T00:00:00Z.
    if (seconds < 0) seconds = 0;
    const std::int64_t days = seconds / 86400;
    const std::int64_t second_of_day = seconds % 86400;
    std::int64_t year;
    unsigned month, day;
    civil_from_days(days, year, month, day);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02d:%02d:%02dZ", static_cast<long long>(year), month,
                  day, static_cast<int>(second_of_day / 3600), static_cast<int>((second_of_day % 3600) / 60),
                  static_cast<int>(second_of_day % 60));
    return buffer;
}

std::string format_utc_now() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return format_utc(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

}  // namespace zv
