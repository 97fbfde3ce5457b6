#pragma once

#include "core/run/run_records.hpp"
#include "core/service/models.hpp"

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// The settings of one desktop run, filled by the controller from the window's
// fields and handed to the worker by value.
struct ConversionConfig {
    std::string input_dir;
    std::string output_dir;
    std::string source_lang;
    std::string target_lang;
    std::string api_key; // empty: the client takes ANTHROPIC_API_KEY
    std::string model = DEFAULT_MODEL;
    std::string encoding = "utf-8";
    std::string extra_instructions;
    bool enable_resume = true;
    bool enable_context = true;
    bool enable_ecosystem = true;
    bool use_gitignore = true;
    bool prompt_cache = false;
    int jobs = 4;
    std::vector<std::string> exclude;
    std::string verify_command; // empty: no verify step
    int repair_rounds = 3;
    bool interfaces = false;
    int interfaces_budget = DEFAULT_INTERFACES_BUDGET;
};

// The Exclude field's patterns: split at white space, as .gitignore lines are
// written; a space escaped with a backslash stays in its pattern ("My\ Docs/").
[[nodiscard]] std::vector<std::string> split_patterns(const std::string& line);

// Whether `text` can be a model identifier: one word of letters, digits and
// . _ - : @ / (at most 200), and nothing that looks like an API key, which
// would otherwise be sent as the model's name and stored with the settings.
[[nodiscard]] bool plausible_model_id(std::string_view text);

// A control's label as a hint names it: no mnemonic marker ("&Start" and the
// CJK "開始(&S)"), no parenthetical ("API Key (or set ...)" -> "API Key").
[[nodiscard]] std::string plain_label(std::string_view text);

// The largest interface budget for `model`: its context window in the model
// table. A model the table does not know may be any: the largest window known.
[[nodiscard]] int interfaces_budget_limit(std::string_view model);

class I18n;
// The labels of the settings the engine's hints name, in the interface's language.
[[nodiscard]] WindowLabels window_labels(const I18n& i18n);

// The interface language of a first start, from the locale variables in
// their order of precedence (LC_ALL, LC_MESSAGES, LANG; null or empty ones are
// passed over): "ja_JP.UTF-8" -> "ja"; a language without a table -> "en".
[[nodiscard]] std::string interface_language_from_locale(const char* lc_all, const char* lc_messages, const char* lang);

// The controller's record of the run in progress. The two flags are shared with
// the worker thread; the rest is touched on the window's thread only.
struct ConversionState {
    std::atomic<bool> is_running{false};
    std::atomic<bool> cancel_flag{false};
    int total_files = 0;
    int current_index = 0;
    std::string current_file;
    int success_count = 0;
    int error_count = 0;
    int skipped_count = 0;
    std::vector<DetailTriple> details;

    // Every field back to its default; called while no run is active.
    void reset();
};

// The model choices the window offers, in order (label and identifier, from the
// one model table); the first is the default and the fallback for an unknown label.
inline const std::vector<ModelChoice>& MODEL_OPTIONS = model_choices();

} // namespace quorvane
