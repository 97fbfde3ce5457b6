/*
 * Answers the small questions the window asks without touching a widget: how a label reads in a
 * hint, how large a budget may be, how a line splits into patterns, whether a text can be a model
 * identifier, and which language a first start uses. The functions take plain values and keep
 * nothing between calls, except for one model table that is loaded on first use and kept.
 * ConversionState::reset clears the record of a run.
 */
#include "gui/gui_model.hpp"

#include "gui/i18n.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>

namespace quorvane {

// Field by field, because the atomic flags make the struct unassignable: a new field has to be
// added here too.
void ConversionState::reset() {
    is_running = false;
    cancel_flag = false;
    total_files = 0;
    current_index = 0;
    current_file.clear();
    success_count = 0;
    error_count = 0;
    skipped_count = 0;
    details = {};
}

std::string plain_label(std::string_view text) {
    // A bracket at the very start is no suffix, so such a label is not cut to nothing.
    for (const std::string_view open : {"\uFF08", "("}) {
        if (const auto at = text.find(open); at != std::string_view::npos && at > 0) {
            text = text.substr(0, at); // "(&S)" goes with it
        }
    }
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '&' && i + 1 < text.size()) {
            ++i;
        }
        plain += text[i];
    }
    // The cut leaves the space before the bracket: "API Key (or set ...)" is "API Key " until this
    // loop.
    while (!plain.empty() && (plain.back() == ' ' || plain.back() == ':')) {
        plain.pop_back();
    }
    return plain;
}

WindowLabels window_labels(const I18n& i18n) {
    const auto label = [&i18n](const char* key) { return plain_label(i18n.t(key)); };
    WindowLabels labels;
    labels.api_key = label("api_key");
    labels.model = label("model");
    labels.source_encoding = label("encoding");
    labels.exclude = label("exclude");
    labels.gitignore = label("gitignore");
    labels.prompt_cache = label("prompt_cache");
    labels.start = label("run");
    return labels;
}

int interfaces_budget_limit(std::string_view model) {
    // Read once: the window asks at every keystroke in the model box. A damaged
    // prices file is the run's to report; the built-in table answers meanwhile.
    static const ModelTable& table = *new ModelTable([] {
        try {
            return load_model_table();
        } catch (const std::exception&) {
            return builtin_models();
        }
    }());
    std::int64_t window = 0;
    if (const ModelInfo* known = table.find(model)) {
        window = known->context_window;
    } else {
        for (const ModelInfo& info : table.models) {
            window = std::max(window, info.context_window);
        }
    }
    // The lower bound keeps the range valid for callers that start it at MIN_INTERFACES_BUDGET,
    // even when no window size is known and the value is still 0.
    return static_cast<int>(std::clamp<std::int64_t>(window, MIN_INTERFACES_BUDGET, std::numeric_limits<int>::max()));
}

std::vector<std::string> split_patterns(const std::string& line) {
    std::vector<std::string> patterns;
    std::string current;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\\' && i + 1 < line.size() && (line[i + 1] == ' ' || line[i + 1] == '\\')) {
            current += line.substr(i, 2); // an escaped space or backslash stays in its pattern, escaped
            ++i;
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (!current.empty()) {
                patterns.push_back(std::move(current));
                // A moved-from string has no guaranteed content, so it is emptied before the next
                // pattern.
                current.clear();
            }
        } else {
            current += c;
        }
    }
    if (!current.empty()) {
        patterns.push_back(std::move(current));
    }
    return patterns;
}

bool plausible_model_id(std::string_view text) {
    const auto allowed = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-' || c == ':' || c == '@' || c == '/';
    };
    return !text.empty() && text.size() <= 200 && !text.starts_with("sk-") &&
           std::all_of(text.begin(), text.end(), allowed);
}

std::string interface_language_from_locale(const char* lc_all, const char* lc_messages, const char* lang) {
    for (const char* value : {lc_all, lc_messages, lang}) {
        if (value == nullptr || *value == '\0') {
            continue;
        }
        const std::string_view locale(value);
        const std::string_view language = locale.substr(0, locale.find_first_of("_.@"));
        const bool offered = std::any_of(LANGUAGES.begin(), LANGUAGES.end(),
                                         [&](const InterfaceLanguage& known) { return known.code == language; });
        // The first variable that is set decides, even if its language is not offered: LANG is not
        // consulted after it.
        return offered ? std::string(language) : "en";
    }
    return "en";
}

} // namespace quorvane
