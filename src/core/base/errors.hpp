#pragma once

#include "core/base/token_usage.hpp"

#include <optional>
#include <stdexcept>
#include <string>

namespace quorvane {

// Every failure the engine raises. Messages are complete sentences a user can
// act on, and never hold the API key.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// server_error: 409 or a 5xx other than 529. connection: refused, not resolved,
// reset or dropped before the whole reply arrived.
enum class ApiErrorKind { rate_limit, overloaded, timeout, server_error, connection, other };

// A model request that failed. Everything but `other` is worth retrying.
class ApiError : public Error {
public:
    ApiError(ApiErrorKind kind, int http_status, const std::string& message, TokenUsage usage = {},
             std::optional<double> retry_after = std::nullopt)
        : Error(message), kind_(kind), http_status_(http_status), usage_(usage), retry_after_(retry_after) {}

    // The failure of a request none of whose attempts reached the endpoint.
    [[nodiscard]] static ApiError unreachable_after(const ApiError& last, int attempts) {
        ApiError error(last.kind_, last.http_status_,
                       std::string(last.what()) + " (after " + std::to_string(attempts) +
                           (attempts == 1 ? " attempt)" : " attempts)"),
                       last.usage_);
        error.endpoint_unreachable_ = true;
        return error;
    }

    [[nodiscard]] ApiErrorKind kind() const { return kind_; }
    [[nodiscard]] int http_status() const { return http_status_; }
    [[nodiscard]] bool retryable() const { return kind_ != ApiErrorKind::other; }
    // What a reply that arrived but was refused cost; zero when no reply came.
    [[nodiscard]] TokenUsage usage() const { return usage_; }
    // The wait in seconds the service asked for (retry-after), when it named a number.
    [[nodiscard]] std::optional<double> retry_after() const { return retry_after_; }
    // No attempt got through to the endpoint: later requests will not either.
    [[nodiscard]] bool endpoint_unreachable() const { return endpoint_unreachable_; }

private:
    ApiErrorKind kind_;
    int http_status_;
    TokenUsage usage_;
    std::optional<double> retry_after_;
    bool endpoint_unreachable_ = false;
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
