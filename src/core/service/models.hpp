#pragma once

#include "core/base/token_usage.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// The service retires models and changes prices: the one table of models, with
// the labels the window offers and the prices, is the data file
// src/core/service/models.json, built into the program. QUORVANE_PRICES may name a file
// of the same shape whose models replace or extend it.
inline constexpr const char* DEFAULT_MODEL = "claude-sonnet-4-6";
inline constexpr const char* PRICES_VARIABLE = "QUORVANE_PRICES";
inline constexpr std::int64_t DEFAULT_MIN_CACHE_PREFIX = 1024;

struct ModelInfo {
    std::string id;
    std::string label; // empty: not offered in the window
    std::int64_t context_window = 0;
    // Dollars per million tokens.
    double input = 0;
    double output = 0;
    double cache_write = 0;
    double cache_read = 0;
    bool thinks_by_default = false; // its thinking is billed as output
    // The shortest prefix the service caches for it (nothing below, without an error).
    std::int64_t min_cache_prefix = DEFAULT_MIN_CACHE_PREFIX;
};

struct ModelTable {
    std::string taken; // the date the prices were read from the service's list
    std::vector<ModelInfo> models;
    // What a batch request costs as a share of the price of the same request sent alone.
    double batch_discount = 1.0;
    bool batch_discount_given = false; // by this table's file, so that it overrides the built-in one

    [[nodiscard]] const ModelInfo* find(std::string_view id) const;
};

// The built-in table; parsed once, never destroyed.
[[nodiscard]] const ModelTable& builtin_models();

// The built-in table with the file named by QUORVANE_PRICES laid over it; a
// FileError names the file and what is wrong with it.
[[nodiscard]] ModelTable load_model_table();

// Reads a table from JSON text; a FileError (prefixed with `origin`) when it is not one.
[[nodiscard]] ModelTable parse_model_table(std::string_view json, const std::string& origin);

// The models the window offers, in table order, the default first.
struct ModelChoice {
    std::string label;
    std::string id;
};
[[nodiscard]] const std::vector<ModelChoice>& model_choices();

// An offline estimate of tokens: about 3.5 bytes of source text make one token.
inline constexpr double BYTES_PER_TOKEN = 3.5;
// A conversion is guessed at 0.7 to 1.5 times the tokens of its source.
inline constexpr double OUTPUT_RATIO_LOW = 0.7;
inline constexpr double OUTPUT_RATIO_HIGH = 1.5;

[[nodiscard]] std::int64_t estimate_tokens(std::size_t bytes);

// The replies a conversion of `output_tokens` takes, each at most MAX_TOKENS.
[[nodiscard]] std::int64_t replies_needed(std::int64_t output_tokens);

// Every cost formula of the program is here: what tokens cost at a model's
// prices, the batch discount, and how dollars are written.

// Dollars for the tokens at the model's prices (cache writes and reads at theirs).
[[nodiscard]] double cost_of(const TokenUsage& usage, const ModelInfo& model);

// Dollars for `usage` of which `batched` was billed at `batch_discount` times the price.
[[nodiscard]] double cost_with_batches(const TokenUsage& usage, const TokenUsage& batched, const ModelInfo& price,
                                       double batch_discount);

// What a cost beyond a double's range (huge prices times many tokens) reads as.
inline constexpr const char* TOO_LARGE_COST = "an amount too large to show";

// Dollars with four decimals, the same in every locale; TOO_LARGE_COST when not finite.
[[nodiscard]] std::string format_dollars(double dollars);

// Dollars rounded to a millionth, as the JSON reports hold them.
[[nodiscard]] double rounded_dollars(double dollars);

} // namespace quorvane
