#pragma once

#include <cstdint>

namespace quorvane {

// Token counts the service reports with a reply; absent fields count 0.
struct TokenUsage {
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
    std::int64_t cache_creation_input_tokens = 0;
    std::int64_t cache_read_input_tokens = 0;

    TokenUsage& operator+=(const TokenUsage& other) {
        input_tokens += other.input_tokens;
        output_tokens += other.output_tokens;
        cache_creation_input_tokens += other.cache_creation_input_tokens;
        cache_read_input_tokens += other.cache_read_input_tokens;
        return *this;
    }
    bool operator==(const TokenUsage&) const = default;
};

} // namespace quorvane
