/*
 * Turns JSON text into a table of models and prices, and computes what tokens cost by it.
 * parse_model_table checks the document's shape and hands each entry to read_model, which fetches
 * the fields through a ModelReader; a broken rule ends in a FileError that says where it was
 * found. The built-in table is parsed once and shared read-only, while load_model_table copies it
 * and lays the optional file over the copy. The functions at the end are plain arithmetic on token
 * counts and prices.
 */
#include "core/service/models.hpp"

#include "core/service/messages.hpp"

#include "core/base/errors.hpp"
#include "core/tree/file_io.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>

namespace quorvane {

// The text of src/core/service/models.json, generated into the build.
extern const char* const MODELS_JSON;

namespace {

using json = nlohmann::json;

// Reads one model of a table; every field it knows must have its type, and a
// failure names the table and the model.
class ModelReader {
public:
    ModelReader(const json& entry, std::string where) : entry_(entry), where_(std::move(where)) {}

    [[nodiscard]] std::string text(const char* key, const std::string& fallback) const {
        const json* value = find(key);
        if (value == nullptr) {
            return fallback;
        }
        if (!value->is_string()) {
            fail(key, "must be text");
        }
        return value->get<std::string>();
    }

    [[nodiscard]] bool flag(const char* key, bool fallback) const {
        const json* value = find(key);
        if (value == nullptr) {
            return fallback;
        }
        if (!value->is_boolean()) {
            fail(key, "must be true or false");
        }
        return value->get<bool>();
    }

    // A whole number of tokens, at least `minimum`; absent: `fallback`, or an error without one.
    [[nodiscard]] std::int64_t tokens(const char* key, std::int64_t minimum,
                                      std::optional<std::int64_t> fallback = std::nullopt) const {
        const json* value = find(key);
        if (value == nullptr && fallback) {
            return *fallback;
        }
        // The parser stores non-negative integers as unsigned, and converting one above INT64_MAX
        // would wrap it to a negative number, so the range is tested before the conversion. A
        // value written as 2e5 or 1024.0 counts as floating point and is refused.
        const bool fits =
            value != nullptr && value->is_number_integer() &&
            !(value->is_number_unsigned() && value->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX));
        // A required key that is absent ends here too: `fits` is then false, and the null pointer
        // is not read.
        if (!fits || value->get<std::int64_t>() < minimum) {
            fail(key, "must be a whole number of tokens" + std::string(minimum > 0 ? ", above 0" : ", 0 or more"));
        }
        return value->get<std::int64_t>();
    }

    [[nodiscard]] double price(const char* key) const {
        const json* value = find(key);
        // There is no fallback: a price left out is an error, not a price of 0.
        if (value == nullptr || !value->is_number() || !std::isfinite(value->get<double>()) ||
            value->get<double>() < 0) {
            fail(key, "must be a number of dollars per million tokens, 0 or more");
        }
        return value->get<double>();
    }

private:
    // A key holding JSON null is found like any other, so it fails its caller's type check instead
    // of taking the fallback.
    [[nodiscard]] const json* find(const char* key) const {
        const auto it = entry_.find(key);
        return it == entry_.end() ? nullptr : &*it;
    }

    [[noreturn]] void fail(const char* key, const std::string& rule) const {
        throw FileError(where_ + ": \"" + key + "\" " + rule + ".");
    }

    // Borrowed, not copied: the entry must outlive the reader.
    const json& entry_;
    std::string where_;
};

ModelInfo read_model(const json& entry, const std::string& where) {
    // The id is checked before the reader is built, because the reader's messages carry it.
    if (!entry.is_object() || !entry.contains("id") || !entry["id"].is_string() ||
        entry["id"].get<std::string>().empty()) {
        throw FileError(where + ": each model needs an \"id\".");
    }
    ModelInfo model;
    model.id = entry["id"].get<std::string>();
    const ModelReader reader(entry, where + " (" + model.id + ")");
    model.label = reader.text("label", "");
    model.context_window = reader.tokens("context_window", 1);
    model.input = reader.price("input");
    model.output = reader.price("output");
    model.cache_write = reader.price("cache_write");
    model.cache_read = reader.price("cache_read");
    model.thinks_by_default = reader.flag("thinks_by_default", false);
    model.min_cache_prefix = reader.tokens("min_cache_prefix", 0, DEFAULT_MIN_CACHE_PREFIX);
    return model;
}

// The parser's own words without its "[json.exception...] " prefix.
std::string parse_failure(const json::exception& error) {
    const std::string text = error.what();
    const auto end_of_tag = text.find("] ");
    return end_of_tag == std::string::npos ? text : text.substr(end_of_tag + 2);
}

} // namespace

// Compares ids exactly; of two equal ids the first wins. The pointer leads into `models`, so it
// goes stale once that vector grows or the table is gone.
const ModelInfo* ModelTable::find(std::string_view id) const {
    for (const ModelInfo& model : models) {
        if (model.id == id) {
            return &model;
        }
    }
    return nullptr;
}

ModelTable parse_model_table(std::string_view text, const std::string& origin) {
    json document;
    try {
        document = json::parse(text);
    } catch (const json::exception& error) { // a syntax error, or a number beyond a double
        throw FileError(origin + " is not valid JSON: " + parse_failure(error));
    }
    if (!document.is_object()) {
        throw FileError(origin + " is not a JSON object.");
    }
    const auto models = document.find("models");
    if (models == document.end() || !models->is_array()) {
        throw FileError(origin + " has no \"models\" list.");
    }
    ModelTable table;
    if (auto taken = document.find("taken"); taken != document.end()) {
        if (!taken->is_string()) {
            throw FileError(origin + ": \"taken\" must be the date of the prices as text.");
        }
        table.taken = taken->get<std::string>();
    }
    if (auto discount = document.find("batch_discount"); discount != document.end()) {
        // A share of the price: 0.5 bills half, 1 bills in full, and 0 is refused.
        if (!discount->is_number() || !(discount->get<double>() > 0.0 && discount->get<double>() <= 1.0)) {
            throw FileError(origin + ": \"batch_discount\" must be a number above 0 and at most 1.");
        }
        table.batch_discount = discount->get<double>();
        // Tells a 1.0 written in the file from the default 1.0, so that a file can set the full
        // price again.
        table.batch_discount_given = true;
    }
    for (const json& entry : *models) {
        // The size before the push plus one counts entries from 1, so the first is reported as
        // "model 1".
        table.models.push_back(read_model(entry, origin + ", model " + std::to_string(table.models.size() + 1)));
    }
    return table;
}

const ModelTable& builtin_models() {
    // The table is not deleted, so references to it hold even in destructors that run at exit. If
    // parsing throws, the static stays uninitialised and the next call parses again.
    static const ModelTable& table = *new ModelTable(parse_model_table(MODELS_JSON, "the built-in model table"));
    return table;
}

ModelTable load_model_table() {
    ModelTable table = builtin_models();
    const char* path = std::getenv(PRICES_VARIABLE);
    if (path == nullptr || *path == '\0') {
        return table;
    }
    const std::string origin = std::string(PRICES_VARIABLE) + " file " + path;
    std::string text;
    try {
        // Only the read is wrapped: parse_model_table puts the origin into its own errors, which
        // would carry it twice from inside this block.
        text = read_file_bytes(path);
    } catch (const FileError& error) {
        throw FileError(origin + ": " + error.what());
    }
    const ModelTable extra = parse_model_table(text, origin);
    if (!extra.taken.empty()) {
        table.taken = extra.taken;
    }
    if (extra.batch_discount_given) {
        table.batch_discount = extra.batch_discount;
    }
    for (const ModelInfo& model : extra.models) {
        // The cast may drop const because `table` is a local, non-const object. A known model is
        // replaced whole and keeps its place: an optional field the file omits takes its default,
        // not the built-in value.
        if (auto* known = const_cast<ModelInfo*>(table.find(model.id))) {
            *known = model;
        } else {
            table.models.push_back(model);
        }
    }
    return table;
}

const std::vector<ModelChoice>& model_choices() {
    static const std::vector<ModelChoice>& choices = *new std::vector<ModelChoice>([] {
        std::vector<ModelChoice> offered;
        // Reads the built-in table alone, so a file named by the variable does not change these
        // choices.
        for (const ModelInfo& model : builtin_models().models) {
            if (!model.label.empty()) {
                offered.push_back({model.label, model.id});
            }
        }
        return offered;
    }());
    return choices;
}

double cost_of(const TokenUsage& usage, const ModelInfo& model) {
    const auto dollars = [](std::int64_t tokens, double per_million) {
        return static_cast<double>(tokens) * per_million / 1'000'000.0;
    };
    // The four counts are billed separately and added, so no count may include another.
    return dollars(usage.input_tokens, model.input) + dollars(usage.output_tokens, model.output) +
           dollars(usage.cache_creation_input_tokens, model.cache_write) +
           dollars(usage.cache_read_input_tokens, model.cache_read);
}

double cost_with_batches(const TokenUsage& usage, const TokenUsage& batched, const ModelInfo& price,
                         double batch_discount) {
    // `batched` must be part of `usage`, whose full price already contains it; the discount is
    // then taken off. If all of it costs 10 dollars, the batched part 4 and the share is 0.5, the
    // result is 10 - 0.5 * 4 = 8.
    return cost_of(usage, price) - (1.0 - batch_discount) * cost_of(batched, price);
}

std::string format_dollars(double dollars) {
    // Room for the largest double written out in full.
    char buffer[400];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, dollars, std::chars_format::fixed, 4);
    // to_chars writes infinity and NaN as words without reporting an error, so they need a test of
    // their own.
    if (!std::isfinite(dollars) || error != std::errc()) {
        return TOO_LARGE_COST;
    }
    return "$" + std::string(buffer, end);
}

double rounded_dollars(double dollars) {
    return std::round(dollars * 1e6) / 1e6;
}

std::int64_t estimate_tokens(std::size_t bytes) {
    // Rounds up: 7 bytes give 2 tokens, 8 bytes give 3, and 0 bytes give 0.
    return static_cast<std::int64_t>(std::ceil(static_cast<double>(bytes) / BYTES_PER_TOKEN));
}

std::int64_t replies_needed(std::int64_t output_tokens) {
    // Division rounded up: exactly MAX_TOKENS takes one reply, one token more takes two. No output
    // still counts as one reply.
    return std::max<std::int64_t>(1, (output_tokens + MAX_TOKENS - 1) / MAX_TOKENS);
}

} // namespace quorvane
