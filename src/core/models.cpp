/*
 * Parses JSON model tables and works out from their prices what a request's tokens cost. The
 * built-in table is parsed once and shared; load_model_table copies it and lays the user's file,
 * if one is named, over the copy. Both texts pass through parse_model_table, which throws
 * FileError at the first entry that fails its checks, so a faulty user file is never partly
 * applied.
 */
#include "core/models.hpp"

#include "core/errors.hpp"
#include "core/file_io.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>

namespace quorvane {

// The text of src/core/models.json, generated into the build.
extern const char* const MODELS_JSON;

namespace {

using json = nlohmann::json;

// Zero is accepted as a price; a missing key, a quoted number or a negative value throws, with
// `where` naming the entry.
double price(const json& entry, const char* key, const std::string& where) {
    const auto it = entry.find(key);
    if (it == entry.end() || !it->is_number() || it->get<double>() < 0) {
        throw FileError(where + ": \"" + key + "\" must be a number of dollars per million tokens.");
    }
    return it->get<double>();
}

} // namespace

// The pointer leads into `models`, so adding to that vector can invalidate it. With duplicate ids
// the first one wins.
const ModelInfo* ModelTable::find(std::string_view id) const {
    for (const ModelInfo& model : models) {
        if (model.id == id) {
            return &model;
        }
    }
    return nullptr;
}

ModelTable parse_model_table(std::string_view text, const std::string& origin) {
    // With exceptions turned off, malformed text comes back as a discarded value, so the caller
    // gets a FileError that names the origin.
    const json document = json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
        throw FileError(origin + " is not a JSON object.");
    }
    const auto models = document.find("models");
    if (models == document.end() || !models->is_array()) {
        throw FileError(origin + " has no \"models\" list.");
    }
    ModelTable table;
    if (auto taken = document.find("taken"); taken != document.end() && taken->is_string()) {
        table.taken = taken->get<std::string>();
    }
    for (const json& entry : *models) {
        // A bad entry ends the parse, so the models stored so far give the position: with two
        // stored, this is "model 3".
        const std::string where = origin + ", model " + std::to_string(table.models.size() + 1);
        if (!entry.is_object() || !entry.contains("id") || !entry["id"].is_string() ||
            entry["id"].get<std::string>().empty()) {
            throw FileError(where + ": each model needs an \"id\".");
        }
        ModelInfo model;
        model.id = entry["id"].get<std::string>();
        model.label = entry.value("label", "");
        const auto window = entry.find("context_window");
        // The type test comes before the read; a fraction such as 200000.5 is refused, and so is
        // zero.
        if (window == entry.end() || !window->is_number_integer() || window->get<std::int64_t>() <= 0) {
            throw FileError(where + " (" + model.id + "): \"context_window\" must be a whole number of tokens.");
        }
        model.context_window = window->get<std::int64_t>();
        const std::string named = where + " (" + model.id + ")";
        model.input = price(entry, "input", named);
        model.output = price(entry, "output", named);
        model.cache_write = price(entry, "cache_write", named);
        model.cache_read = price(entry, "cache_read", named);
        model.thinks_by_default = entry.value("thinks_by_default", false);
        model.min_cache_prefix = entry.value("min_cache_prefix", DEFAULT_MIN_CACHE_PREFIX);
        table.models.push_back(std::move(model));
    }
    return table;
}

const ModelTable& builtin_models() {
    // The table is never deleted, so references to it stay valid even while other statics are
    // destroyed at exit.
    static const ModelTable& table = *new ModelTable(parse_model_table(MODELS_JSON, "the built-in model table"));
    return table;
}

ModelTable load_model_table() {
    // A copy, so that the user's entries leave the shared built-in table unchanged.
    ModelTable table = builtin_models();
    const char* path = std::getenv(PRICES_VARIABLE);
    if (path == nullptr || *path == '\0') {
        return table;
    }
    const std::string origin = std::string(PRICES_VARIABLE) + " file " + path;
    std::string text;
    try {
        text = read_file_bytes(path);
    } catch (const FileError& error) {
        throw FileError(origin + ": " + error.what());
    }
    const ModelTable extra = parse_model_table(text, origin);
    if (!extra.taken.empty()) {
        table.taken = extra.taken;
    }
    for (const ModelInfo& model : extra.models) {
        // A known id has its whole entry replaced, not merged: a label the file omits becomes
        // empty. The cast is allowed because `table` is a local, non-const object.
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
        for (const ModelInfo& model : builtin_models().models) {
            // A model without a label is still found and priced, but not offered as a choice.
            if (!model.label.empty()) {
                offered.push_back({model.label, model.id});
            }
        }
        return offered;
    }());
    return choices;
}

// Each kind of token is charged at its own rate, so the four counts must not overlap. At 3 dollars
// for input and 15 for output, 2,000,000 and 100,000 tokens cost 6 + 1.5 = 7.5 dollars.
double cost_of(const TokenUsage& usage, const ModelInfo& model) {
    const auto dollars = [](std::int64_t tokens, double per_million) {
        return static_cast<double>(tokens) * per_million / 1'000'000.0;
    };
    return dollars(usage.input_tokens, model.input) + dollars(usage.output_tokens, model.output) +
           dollars(usage.cache_creation_input_tokens, model.cache_write) +
           dollars(usage.cache_read_input_tokens, model.cache_read);
}

} // namespace quorvane
