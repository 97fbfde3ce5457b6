#include "core/report/run_estimate.hpp"

#include "core/catalogue/prompts.hpp"
#include "core/run/file_check.hpp"
#include "core/run/run_imports.hpp"
#include "core/run/run_plan.hpp"
#include "core/run/run_state.hpp"
#include "core/run/setting_names.hpp"
#include "core/tree/file_io.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <unistd.h>

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// What would stop the real run before its first request: an output path that
// is no folder, or a folder it may not write to.
std::optional<std::string> output_folder_problem(const std::string& output_dir) {
    std::error_code error;
    fs::path existing = fs::absolute(output_dir, error);
    const auto status = fs::status(existing, error);
    if (fs::exists(status) && !fs::is_directory(status)) {
        return "the output folder " + output_dir + " is not a folder: the run would stop before sending anything";
    }
    // The folder, or the nearest part of it that exists, must be writable.
    while (!fs::exists(fs::status(existing, error)) && existing.has_relative_path()) {
        existing = existing.parent_path();
    }
    if (!fs::is_directory(fs::status(existing, error))) {
        return "the output folder " + output_dir + " cannot be made: " + existing.string() + " is not a folder";
    }
    if (::access(existing.c_str(), W_OK | X_OK) != 0) {
        return "the output folder " + output_dir + " is not writable (" + existing.string() +
               "): the run would stop before sending anything";
    }
    return std::nullopt;
}

} // namespace

RunEstimate estimate_folder(const FolderRunArgs& args, const ModelInfo* model, int max_continuations) {
    std::error_code error;
    fs::path output_real = fs::canonical(args.output_dir, error);
    if (error) {
        output_real = fs::weakly_canonical(fs::absolute(args.output_dir, error), error); // not made yet
    }
    const PreparedState prepared = prepare_state(args, false);
    const RunPlan plan = plan_run(args, output_real);
    const SettingNames names = setting_names(args);
    RunEstimate estimate;
    if (plan.cancelled) {
        estimate.cancelled = true;
        return estimate;
    }
    estimate.warnings = prepared.warnings;
    if (auto problem = output_folder_problem(args.output_dir)) {
        estimate.warnings.push_back(*problem);
    }
    for (const std::string& failure : plan.walk_errors) {
        estimate.warnings.push_back("the run would fail here: " + failure);
    }
    estimate.warnings.insert(estimate.warnings.end(), plan.warnings.begin(), plan.warnings.end());
    const RunImports imports = plan_imports(args, plan);
    if (imports.cancelled) {
        estimate.cancelled = true;
        return estimate;
    }
    estimate.warnings.insert(estimate.warnings.end(), imports.graph.warnings().begin(), imports.graph.warnings().end());
    std::vector<ContextSnippet> context;
    std::map<std::string, std::vector<std::string>> counterparts; // output folder + counterpart -> files
    std::set<std::string> cached_prefixes;                        // what --prompt-cache would have written
    const std::int64_t min_prefix = model != nullptr ? model->min_cache_prefix : DEFAULT_MIN_CACHE_PREFIX;
    bool small_prefix_warned = false;
    for (std::size_t slot = 0; slot < plan.files.size(); ++slot) {
        const PlannedFile& file = plan.files[slot];
        if (args.cancel_check && args.cancel_check()) {
            estimate.cancelled = true;
            return estimate;
        }
        PlannedStep step;
        if (const auto node = imports.nodes[slot]) {
            step.imports = imports.graph.imported_paths(*node);
        }
        step.path = file.rel.string();
        step.role = role_name(file.role);
        step.output = file.output.string();
        if (file.role == FileRole::ecosystem) {
            counterparts[(file.rel.parent_path() / file.counterpart).string()].push_back(step.path);
        }
        try {
            FileCheck check = check_file(args, ResumeView{&prepared.state}, file);
            if (check.replaced > 0) {
                estimate.warnings.push_back(step.path + ": " + std::to_string(check.replaced) +
                                            " byte sequence(s) are not " + check.encoding +
                                            " and would be sent as U+FFFD; " + names.choose_encoding);
            }
            const std::string& text = check.text;
            if (check.verdict == FileCheck::Verdict::resumed) {
                step.status = "resumed";
                if (check.earlier_output) {
                    context.push_back({context_name(file), std::move(*check.earlier_output)});
                }
            } else if (check.verdict == FileCheck::Verdict::copy) {
                step.status = "copy"; // nothing sent: its bytes go across as they are
            } else if (check.verdict == FileCheck::Verdict::empty) {
                step.status = "skipped";
            } else if (check.verdict == FileCheck::Verdict::binary) {
                step.status = "skipped";
                step.message = "binary file (it holds NUL bytes): not sent";
                estimate.warnings.push_back(step.path + ": a binary file (it holds NUL bytes): not sent");
            } else {
                step.status = "send";
                std::string prompt;
                std::string_view system;
                std::size_t shared_head = 0;
                if (file.role == FileRole::ecosystem) {
                    system = ECOSYSTEM_SYSTEM_PROMPT;
                    prompt =
                        build_ecosystem_prompt(text, file.base, file.counterpart, args.source_lang, args.target_lang);
                } else {
                    static const std::vector<ContextSnippet> no_context;
                    system = SYSTEM_PROMPT;
                    const auto& with = file.role == FileRole::source ? context : no_context;
                    prompt = build_user_prompt(text, args.source_lang, args.target_lang, args.extra_instructions, with);
                    shared_head =
                        shared_prefix_length(args.extra_instructions, with, args.source_lang, args.target_lang);
                    if (file.role == FileRole::priority) {
                        context.push_back({context_name(file), text}); // its conversion, guessed at its own size
                    }
                }
                const std::int64_t source_tokens = estimate_tokens(text.size());
                step.input_tokens = estimate_tokens(system.size() + prompt.size());
                step.output_low = static_cast<std::int64_t>(static_cast<double>(source_tokens) * OUTPUT_RATIO_LOW);
                step.output_high = static_cast<std::int64_t>(static_cast<double>(source_tokens) * OUTPUT_RATIO_HIGH);
                // A long conversion takes several replies; each continuation re-sends the prompt and the text so far.
                const std::int64_t replies = replies_needed(step.output_high);
                // A file that needs more replies than allowed stops after the last one allowed.
                const std::int64_t sent = std::min<std::int64_t>(replies, max_continuations + 1);
                step.requests = static_cast<int>(sent);
                if (replies - 1 > max_continuations) {
                    estimate.warnings.push_back(
                        likely_cut_off_warning(step.path, step.output_high, max_continuations, args));
                }
                if (model != nullptr && step.input_tokens > model->context_window) {
                    estimate.warnings.push_back(step.path + ": its prompt (about " + std::to_string(step.input_tokens) +
                                                " tokens) exceeds the " + std::to_string(model->context_window) +
                                                "-token context window of " + model->id);
                }
                // With --prompt-cache: the system text and the shared head are written once, then read.
                const std::string prefix = std::string(system) + prompt.substr(0, shared_head);
                const std::int64_t prefix_tokens = estimate_tokens(prefix.size());
                if (prefix_tokens < min_prefix) {
                    estimate.cached_plain_input += step.input_tokens;
                    if (shared_head > 0 && !small_prefix_warned) {
                        small_prefix_warned = true;
                        estimate.warnings.push_back("the shared prompt head (about " + std::to_string(prefix_tokens) +
                                                    " tokens) is likely below the " + std::to_string(min_prefix) +
                                                    "-token minimum the model caches: " + names.prompt_cache +
                                                    " saves nothing");
                    }
                } else {
                    (cached_prefixes.insert(prefix).second ? estimate.cache_write_tokens
                                                           : estimate.cache_read_tokens) += prefix_tokens;
                    estimate.cached_plain_input += step.input_tokens - prefix_tokens;
                }
                std::int64_t continued = 0;
                for (std::int64_t k = 1; k < sent; ++k) {
                    continued += step.input_tokens + std::min(k * MAX_TOKENS, step.output_high);
                }
                const std::int64_t last_request =
                    step.input_tokens + std::min((sent - 1) * MAX_TOKENS, step.output_high);
                if (sent > 1 && model != nullptr && last_request > model->context_window &&
                    step.input_tokens <= model->context_window) {
                    estimate.warnings.push_back(
                        step.path + ": its last continuation (about " + std::to_string(last_request) +
                        " tokens with the text so far) exceeds the " + std::to_string(model->context_window) +
                        "-token context window of " + model->id);
                }
                step.input_tokens += continued;
                estimate.cached_plain_input += continued;
                estimate.requests += step.requests;
                estimate.input_tokens += step.input_tokens;
                estimate.output_low += step.output_low;
                estimate.output_high += step.output_high;
            }
        } catch (const std::exception& failure) {
            step.status = "error";
            step.message = failure.what();
        }
        estimate.files.push_back(std::move(step));
    }
    estimate.import_graph = std::make_shared<const ImportGraph>(imports.graph);
    for (const auto& [counterpart, files] : counterparts) {
        if (files.size() > 1) {
            std::string names;
            for (const std::string& name : files) {
                names += (names.empty() ? "" : ", ") + name;
            }
            estimate.warnings.push_back("several project files would write " + counterpart + " (" + names +
                                        "): the first keeps the name, each later one writes its own name before it");
        }
    }
    return estimate;
}

} // namespace quorvane
