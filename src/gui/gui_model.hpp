#pragma once

#include "core/models.hpp"
#include "core/run_records.hpp"

#include <atomic>
#include <string>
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
};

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
