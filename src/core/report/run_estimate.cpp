#include "core/report/run_estimate.hpp"

#include "core/base/errors.hpp"
#include "core/catalogue/prompts.hpp"
#include "core/run/file_check.hpp"
#include "core/run/interface_step.hpp"
#include "core/run/run_imports.hpp"
#include "core/run/run_plan.hpp"
#include "core/run/run_state.hpp"
#include "core/run/setting_names.hpp"
#include "core/text/unicode_text.hpp"
#include "core/tree/file_io.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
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

// One request as planned: the first reply and its likely continuations.
struct RequestFigures {
    int requests = 0;
    std::int64_t input_tokens = 0; // continuations included
    std::int64_t output_low = 0;
    std::int64_t output_high = 0;
};

// Adds planned requests to the totals, with the prompt cache's share of them.
class RequestTotals {
public:
    RequestTotals(const FolderRunArgs& args, const ModelInfo* model, int max_continuations, RunEstimate& estimate)
        : args_(args), model_(model), max_continuations_(max_continuations), estimate_(estimate),
          min_prefix_(model != nullptr ? model->min_cache_prefix : DEFAULT_MIN_CACHE_PREFIX) {}

    // A request of `system` and `prompt`, whose first `shared_head` bytes every
    // file shares, and whose reply is guessed at the ratios times `source_tokens`.
    // `warn_as` names the file in the warnings; null: it warns of nothing (an
    // interface, whose conversion is larger and warns for both).
    RequestFigures add(std::string_view system, const std::string& prompt, std::size_t shared_head,
                       std::int64_t source_tokens, double low_ratio, double high_ratio, const std::string* warn_as) {
        RequestFigures figures;
        figures.input_tokens = estimate_tokens(system.size() + prompt.size());
        figures.output_low = static_cast<std::int64_t>(static_cast<double>(source_tokens) * low_ratio);
        figures.output_high = static_cast<std::int64_t>(static_cast<double>(source_tokens) * high_ratio);
        // A long reply takes several; each continuation re-sends the prompt and the text so far.
        const std::int64_t replies = replies_needed(figures.output_high);
        // A file that needs more replies than allowed stops after the last one allowed.
        const std::int64_t sent = std::min<std::int64_t>(replies, max_continuations_ + 1);
        figures.requests = static_cast<int>(sent);
        if (warn_as != nullptr && replies - 1 > max_continuations_) {
            estimate_.warnings.push_back(
                likely_cut_off_warning(*warn_as, figures.output_high, max_continuations_, args_));
        }
        if (warn_as != nullptr && model_ != nullptr && figures.input_tokens > model_->context_window) {
            estimate_.warnings.push_back(*warn_as + ": its prompt (about " + std::to_string(figures.input_tokens) +
                                         " tokens) exceeds the " + std::to_string(model_->context_window) +
                                         "-token context window of " + model_->id);
        }
        // With --prompt-cache: the system text and the shared head are written once, then read.
        const std::string prefix = std::string(system) + prompt.substr(0, shared_head);
        const std::int64_t prefix_tokens = estimate_tokens(prefix.size());
        if (prefix_tokens < min_prefix_) {
            estimate_.cached_plain_input += figures.input_tokens;
            if (shared_head > 0 && !small_prefix_warned_) {
                small_prefix_warned_ = true;
                estimate_.warnings.push_back("the shared prompt head (about " + std::to_string(prefix_tokens) +
                                             " tokens) is likely below the " + std::to_string(min_prefix_) +
                                             "-token minimum the model caches: " + setting_names(args_).prompt_cache +
                                             " saves nothing");
            }
        } else {
            (cached_prefixes_.insert(prefix).second ? estimate_.cache_write_tokens : estimate_.cache_read_tokens) +=
                prefix_tokens;
            estimate_.cached_plain_input += figures.input_tokens - prefix_tokens;
        }
        std::int64_t continued = 0;
        for (std::int64_t k = 1; k < sent; ++k) {
            continued += figures.input_tokens + std::min(k * MAX_TOKENS, figures.output_high);
        }
        const std::int64_t last_request = figures.input_tokens + std::min((sent - 1) * MAX_TOKENS, figures.output_high);
        if (warn_as != nullptr && sent > 1 && model_ != nullptr && last_request > model_->context_window &&
            figures.input_tokens <= model_->context_window) {
            estimate_.warnings.push_back(*warn_as + ": its last continuation (about " + std::to_string(last_request) +
                                         " tokens with the text so far) exceeds the " +
                                         std::to_string(model_->context_window) + "-token context window of " +
                                         model_->id);
        }
        figures.input_tokens += continued;
        estimate_.cached_plain_input += continued;
        estimate_.requests += figures.requests;
        estimate_.input_tokens += figures.input_tokens;
        estimate_.output_low += figures.output_low;
        estimate_.output_high += figures.output_high;
        return figures;
    }

private:
    const FolderRunArgs& args_;
    const ModelInfo* model_;
    int max_continuations_;
    RunEstimate& estimate_;
    std::int64_t min_prefix_;
    std::set<std::string> cached_prefixes_; // what --prompt-cache would have written
    bool small_prefix_warned_ = false;
};

// The interface pass of a planned run: each source file's interface, kept by
// an earlier run or asked for, then which of them each conversion carries.
class InterfacePass {
public:
    InterfacePass(const FolderRunArgs& args, const RunPlan& plan, const RunImports& imports)
        : args_(args), plan_(plan), imports_(imports), interfaces_(args, plan, imports), sent_(plan.files.size()),
          kept_(plan.files.size(), false), resumable_(plan.files.size(), false) {}

    // Plans every interface; false when the cancel check stopped it.
    bool plan(const MigrationState& state, const fs::path& output_real, RequestTotals& totals) {
        const ResumeView kept_from{&state};
        for (std::size_t slot = 0; slot < plan_.files.size(); ++slot) {
            const PlannedFile& file = plan_.files[slot];
            if (!takes_interface(args_, file)) {
                continue;
            }
            if (args_.cancel_check && args_.cancel_check()) {
                return false;
            }
            FileCheck check;
            try {
                check = check_file(args_, ResumeView{}, file);
            } catch (const std::exception&) {
                continue; // it fails before its interface, and its conversion's step says why
            }
            if (check.verdict != FileCheck::Verdict::send) {
                continue;
            }
            if (std::optional<std::string> kept = kept_interface(kept_from, args_, output_real, file, check.hash)) {
                kept_text_bytes_ += kept->size();
                interfaces_.set(slot, std::move(*kept));
                kept_[slot] = true;
                ++summary_.kept;
                continue;
            }
            const std::int64_t source_tokens = estimate_tokens(check.text.size());
            const std::string prompt =
                build_interface_prompt(check.text, args_.source_lang, args_.target_lang, args_.extra_instructions,
                                       to_valid_utf8(file.rel.generic_string()), context_name(file));
            const RequestFigures figures = totals.add(INTERFACE_SYSTEM_PROMPT, prompt, 0, source_tokens,
                                                      INTERFACE_RATIO_LOW, INTERFACE_RATIO_HIGH, nullptr);
            sent_[slot] = figures;
            summary_.requests += figures.requests;
            summary_.input_tokens += figures.input_tokens;
            summary_.output_low += figures.output_low;
            summary_.output_high += figures.output_high;
            // Its stand-in: as many bytes as the high guess, so that no conversion's input is understated.
            interfaces_.set(
                slot,
                std::string(static_cast<std::size_t>(static_cast<double>(figures.output_high) * BYTES_PER_TOKEN), 'x'));
        }
        interfaces_.choose();
        const InterfaceChoice& choice = *interfaces_.choice();
        summary_.mode = choice.mode;
        summary_.budget = choice.budget;
        summary_.block_tokens = choice.block_tokens;
        mark_resumable();
        return true;
    }

    [[nodiscard]] const InterfacesEstimate& summary() const { return summary_; }
    [[nodiscard]] const RequestFigures& sent(std::size_t slot) const { return sent_[slot]; }
    [[nodiscard]] bool has(std::size_t slot) const { return interfaces_.has(slot); }
    [[nodiscard]] InterfacePieces pieces_for(std::size_t slot) const { return interfaces_.pieces_for(slot); }

    // Where the file's conversion may look for its resume entry: nowhere when
    // what it would carry is not known yet (then it is planned as sent).
    [[nodiscard]] ResumeView resume_view(const MigrationState& state, std::size_t slot) const {
        if (!resumable_[slot]) {
            return ResumeView{};
        }
        return ResumeView{&state, [this](const PlannedFile& file) { return interfaces_.context_sha256_of(file); }};
    }

private:
    // A conversion resumes only with the very interfaces its entry was converted
    // against, so it may count as resumed only when its own interface is kept
    // and those it would carry cannot change: every interface of the run is
    // kept, or the kept ones alone are beyond the budget (the mode stays
    // "imports" whatever the new ones hold) and no file it reaches through its
    // imports has its interface written anew.
    void mark_resumable() {
        std::size_t kept_bytes = interface_block_frame_bytes();
        bool any_sent = false;
        for (std::size_t slot = 0; slot < plan_.files.size(); ++slot) {
            if (kept_[slot]) {
                kept_bytes += interface_item_bytes(
                    {to_valid_utf8(plan_.files[slot].output_rel.generic_string()), std::string(), {}});
            }
            any_sent = any_sent || sent_[slot].requests > 0;
        }
        if (!any_sent) {
            resumable_ = kept_;
            return;
        }
        kept_bytes += kept_text_bytes_;
        if (estimate_tokens(kept_bytes) <= summary_.budget) {
            return; // the new interfaces may make them all fit: every conversion may carry them
        }
        // The files that reach a new interface through their imports: backwards from each.
        std::vector<std::vector<std::size_t>> importers(plan_.files.size());
        for (std::size_t slot = 0; slot < plan_.files.size(); ++slot) {
            if (slot < imports_.nodes.size() && imports_.nodes[slot]) {
                for (std::size_t imported : imports_.imported_slots(slot)) {
                    importers[imported].push_back(slot);
                }
            }
        }
        std::vector<bool> reaches_new(plan_.files.size(), false);
        std::deque<std::size_t> queue;
        for (std::size_t slot = 0; slot < plan_.files.size(); ++slot) {
            if (sent_[slot].requests > 0) {
                reaches_new[slot] = true;
                queue.push_back(slot);
            }
        }
        while (!queue.empty()) {
            const std::size_t slot = queue.front();
            queue.pop_front();
            for (std::size_t importer : importers[slot]) {
                if (!reaches_new[importer]) {
                    reaches_new[importer] = true;
                    queue.push_back(importer);
                }
            }
        }
        for (std::size_t slot = 0; slot < plan_.files.size(); ++slot) {
            resumable_[slot] = kept_[slot] && !reaches_new[slot];
        }
    }

    const FolderRunArgs& args_;
    const RunPlan& plan_;
    const RunImports& imports_;
    RunInterfaces interfaces_;
    std::vector<RequestFigures> sent_; // by slot: its interface's requests, when it is asked for
    std::vector<bool> kept_;           // by slot: its interface is kept from an earlier run
    std::vector<bool> resumable_;      // by slot: what its conversion carries is known
    std::size_t kept_text_bytes_ = 0;
    InterfacesEstimate summary_;
};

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
    RequestTotals totals(args, model, max_continuations, estimate);
    // Interfaces first: the whole interface pass comes before any conversion.
    std::optional<InterfacePass> interfaces;
    if (args.interfaces) {
        interfaces.emplace(args, plan, imports);
        if (!interfaces->plan(prepared.state, output_real, totals)) {
            estimate.cancelled = true;
            return estimate;
        }
        estimate.interfaces = interfaces->summary();
    }
    std::vector<ContextSnippet> context;
    std::map<std::string, std::vector<std::string>> counterparts; // output folder + counterpart -> files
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
        const bool with_interface = interfaces && takes_interface(args, file);
        if (with_interface) {
            // Paid for in the interface pass, whatever becomes of the conversion.
            const RequestFigures& sent = interfaces->sent(slot);
            step.interface_requests = sent.requests;
            step.input_tokens = sent.input_tokens;
            step.output_low = sent.output_low;
            step.output_high = sent.output_high;
        }
        try {
            const ResumeView resume =
                with_interface ? interfaces->resume_view(prepared.state, slot) : ResumeView{&prepared.state};
            FileCheck check = check_file(args, resume, file);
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
                if (with_interface && !interfaces->has(slot)) {
                    // Read otherwise than in the interface pass, as the run would find it.
                    throw FileError("it changed while the run went on; its interface no longer matches it");
                }
                step.status = "send";
                if (with_interface && prepared.state.is_done(state_key(file), check.hash)) {
                    ++estimate.interfaces->may_resume;
                }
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
                    const InterfacePieces pieces = with_interface ? interfaces->pieces_for(slot) : InterfacePieces{};
                    prompt = build_user_prompt(text, args.source_lang, args.target_lang, args.extra_instructions, with,
                                               pieces);
                    shared_head =
                        shared_prefix_length(args.extra_instructions, with, args.source_lang, args.target_lang, pieces);
                    if (!pieces.empty()) {
                        step.interface_tokens = estimate_tokens(interface_pieces_text(pieces).size());
                    }
                    if (file.role == FileRole::priority) {
                        context.push_back({context_name(file), text}); // its conversion, guessed at its own size
                    }
                }
                const RequestFigures sent = totals.add(system, prompt, shared_head, estimate_tokens(text.size()),
                                                       OUTPUT_RATIO_LOW, OUTPUT_RATIO_HIGH, &step.path);
                step.requests = sent.requests;
                step.input_tokens += sent.input_tokens;
                step.output_low += sent.output_low;
                step.output_high += sent.output_high;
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
