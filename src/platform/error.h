#pragma once

#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace velmora::platform {

// A failed operating-system call: the code to compare (file exists, no such
// file, ...) and a readable description that names the path and the reason,
// ready to be shown to a player as the detail of an alert.
struct Error {
    std::error_code code;
    std::string description;

    bool is(std::errc condition) const { return code == std::make_error_condition(condition); }
};

// Builds an Error from an errno-style code: "<what> '<path>': <reason>".
Error makeError(std::error_code code, const std::string& what, const std::string& path);
Error makeErrnoError(int errnoValue, const std::string& what, const std::string& path);

// Success, or the Error that ended an operation.
class [[nodiscard]] Status {
public:
    Status() = default;
    Status(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return *error_; }

private:
    std::optional<Error> error_;
};

// A value, or the Error that prevented it.
template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : value_(std::move(value)) {}      // NOLINT: implicit by design
    Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    const T& value() const& { return *value_; }
    T& value() & { return *value_; }
    T&& value() && { return std::move(*value_); }
    const Error& error() const { return error_; }

private:
    std::optional<T> value_;
    Error error_;
};

}  // namespace velmora::platform
