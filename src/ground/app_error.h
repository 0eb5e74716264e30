// The error record every failing operation returns, its JSON form and constructors,
// a small Result type carrying either a value or an AppError, and UTC time stamps.
#pragma once

#include "ground/json.h"

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace zv {

struct AppError {
    std::string code;
    std::string message;
    std::uint16_t status = 0;

    bool operator==(const AppError&) const = default;
};

// {"code","message","status"}; status is always present.
json app_error_to_json(const AppError& error);
// The system's description of the error, in words, without its number
// ("Input/output error").
std::string io_error_text(const std::error_code& error);
// What a file-system error means for the user, in words, with the system's own text in
// brackets: a full disk or a used-up quota ("the disk is full (No space left on device)"),
// a refused access ("this user may not read or change it (Permission denied)"), a name too
// long, a read-only disk, a failing disk ("the disk reported an error (Input/output
// error)") or used-up resources told as such; any other error is the system's text alone.
std::string disk_error_words(const std::error_code& error);
// True for a full disk or a used-up quota (ENOSPC, EDQUOT).
bool is_disk_full(const std::error_code& error);
// code "io": the error in words (disk_error_words).
AppError app_error_from_io(const std::error_code& error);
// code "io": "Couldn't <verb> <path>: <the error in words>", for a failure that has a file
// or folder to name ("read", "/home/me/Games/.staging").
AppError io_error_at(std::string_view verb, std::string_view path, const std::error_code& error);
// The error of a failed system call, from errno unless given.
inline std::error_code errno_code(int value = errno) { return std::error_code(value, std::system_category()); }
// The path an open file or folder was reached by, as the system keeps it (the bytes, for a
// check that the path still leads to the descriptor); empty when it can't be told.
std::string path_of(int fd);
// The same in words for messages (bytes that are no UTF-8 replaced).
std::string opened_path(int fd);
// code "json": the reader's description, with " at line L column C" when known.
AppError app_error_from_json(const JsonError& error);

// Either a value or an AppError. Result<void> carries no value.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}
    Result(AppError error) : data_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return data_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(data_); }
    const T& value() const& { return std::get<0>(data_); }
    T&& value() && { return std::get<0>(std::move(data_)); }
    const AppError& error() const { return std::get<1>(data_); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

private:
    std::variant<T, AppError> data_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(AppError error) : error_(std::move(error)), ok_(false) {}
    bool ok() const { return ok_; }
    explicit operator bool() const { return ok_; }
    const AppError& error() const { return error_; }

private:
    AppError error_;
    bool ok_ = true;
};

// Seconds since the epoch written as YYYY-MM-DDTHH:MM:SSZ (negative counts as 0).
std::string format_utc(std::int64_t seconds_since_epoch);
std::string format_utc_now();

}  // namespace zv
