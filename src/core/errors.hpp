#pragma once

#include <stdexcept>
#include <string>

namespace quorvane {

// Every failure the engine raises. Messages are complete sentences a user can
// act on, and never hold the API key.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class ApiErrorKind { rate_limit, overloaded, timeout, other };

// A model request that failed. Only rate limits (429), overload (529) and
// time-outs are worth retrying.
class ApiError : public Error {
public:
    ApiError(ApiErrorKind kind, int http_status, const std::string& message)
        : Error(message), kind_(kind), http_status_(http_status) {}
    [[nodiscard]] ApiErrorKind kind() const { return kind_; }
    [[nodiscard]] int http_status() const { return http_status_; }
    [[nodiscard]] bool retryable() const { return kind_ != ApiErrorKind::other; }
    [[nodiscard]] bool endpoint_unreachable() const { return false; } // STUB

private:
    ApiErrorKind kind_;
    int http_status_;
};

// The resume state file cannot be read, holds the wrong shape, or cannot be stored.
class StateError : public Error {
public:
    using Error::Error;
};

// A file or folder cannot be read, written, decoded or used safely.
class FileError : public Error {
public:
    using Error::Error;
};

} // namespace quorvane
