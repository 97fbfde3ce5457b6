/*
 * Runs the verify command over the outputs of a folder run and has failing files repaired.
 * verify_folder_run wires the ports: a repair builds its prompt with run_repair_prompt, adds
 * interfaces and imported conversions, and goes out through the migrator. verify_run_outputs then
 * picks the files to check, hands them to verify_and_repair and copies the verdicts back into the
 * results. Files are known by their slot, the index shared by plan.files and results.files, while
 * verify_and_repair counts only its own targets, so the ports translate between the two.
 */
#include "core/run/verify_step.hpp"

#include "core/base/errors.hpp"
#include "core/run/file_check.hpp"
#include "core/service/messages.hpp"
#include "core/service/models.hpp"
#include "core/text/unicode_text.hpp"
#include "core/tree/file_io.hpp"

#include <algorithm>
#include <optional>

namespace quorvane {

// Context and instructions follow the role: an ecosystem file gets neither, a priority file gets
// the extra instructions only, and a source file gets both. The interfaces and imported snippets
// are not set here; verify_folder_run adds them afterwards.
RepairPrompt run_repair_prompt(const FolderRunArgs& args, const PlannedFile& file,
                               const std::filesystem::path& output_real, const std::vector<ContextSnippet>& context,
                               const std::string& diagnostics) {
    RepairPrompt prompt;
    prompt.source_lang = args.source_lang;
    prompt.target_lang = args.target_lang;
    if (file.role != FileRole::ecosystem) {
        prompt.extra_instructions = args.extra_instructions;
    }
    if (file.role == FileRole::source) {
        prompt.context_snippets = context;
    }
    // The text exactly as its conversion read it (encoding, byte-order mark).
    prompt.original = check_file(args, ResumeView{}, file).text;
    prompt.output_path = file.output_rel.generic_string();
    // What the build left there is read only if it is still a plain file inside the output folder.
    if (auto refusal = ensure_folder_inside(args.output_dir, output_real, file.rel.parent_path(), false)) {
        throw FileError(*refusal);
    }
    prompt.converted = to_valid_utf8(read_plain_file_bytes(file.output));
    prompt.diagnostics = diagnostics;
    return prompt;
}

void verify_run_outputs(const FolderRunArgs& args, const RunPlan& plan, int jobs, const VerifyPorts& ports,
                        MigrationResults& results) {
    // Both lists grow together, so slots[t] is the plan index of targets[t]. With outcomes ok,
    // error and resumed at slots 0, 1 and 2, slots becomes {0, 2} and target 1 stands for slot 2.
    std::vector<VerifyTarget> targets;
    std::vector<std::size_t> slots; // each target's place in the plan
    for (std::size_t slot = 0; slot < plan.files.size(); ++slot) {
        const FileOutcome& outcome = results.files[slot];
        // A copied file is the user's own, as it was: never sent for repair.
        if ((outcome.status == "ok" || outcome.status == "resumed") && plan.files[slot].role != FileRole::copy) {
            targets.push_back({plan.files[slot].output_rel.generic_string(), outcome.path});
            slots.push_back(slot);
        }
    }
    // The copy keeps the ports that take no index, such as on_log and cancel_check; those set
    // below become wrappers that turn a target number into a slot. The wrappers hold slots by
    // reference, so it must not change while verify_and_repair may still call them.
    VerifyPorts by_target = ports;
    by_target.repair = [&](std::size_t target, const std::string& diagnostics, const RequestHooks& hooks) {
        return ports.repair(slots[target], diagnostics, hooks);
    };
    by_target.write = [&](std::size_t target, const std::string& code) { ports.write(slots[target], code); };
    // An optional port is wrapped only when set: a wrapper around an empty std::function would
    // look set to verify_and_repair and throw std::bad_function_call once called.
    if (ports.is_unchanged) {
        by_target.is_unchanged = [&](std::size_t target, const std::string& code) {
            return ports.is_unchanged(slots[target], code);
        };
    }
    if (ports.warms_cache) {
        by_target.warms_cache = [&](std::size_t target) { return ports.warms_cache(slots[target]); };
    }
    const auto failed = std::count_if(results.files.begin(), results.files.end(),
                                      [](const FileOutcome& file) { return file.status == "error"; });
    if (failed > 0 && ports.on_log) {
        ports.on_log("Verify: " + std::to_string(failed) +
                         " file(s) did not convert; the command checks the tree without them, and a repair may "
                         "work around what they would have defined",
                     "warning");
    }
    VerifyOutcome outcome = verify_and_repair(args.verify, args.output_dir, targets, jobs, by_target);
    for (std::size_t target = 0; target < targets.size(); ++target) {
        FileOutcome& file = results.files[slots[target]];
        TargetVerdict& verdict = outcome.targets[target];
        file.verify = std::move(verdict.verify);
        file.repair_requests = verdict.repair_requests;
        file.usage += verdict.usage;
        file.first_diagnostic = std::move(verdict.first_diagnostic);
    }
    results.verify = std::move(outcome.summary);
}

std::vector<ContextSnippet> imported_context(const FolderRunArgs& args, const RunPlan& plan, const RunImports& imports,
                                             const MigrationResults& results, const std::filesystem::path& output_real,
                                             std::size_t slot, std::int64_t budget_tokens,
                                             const std::vector<ContextSnippet>& context) {
    std::vector<ContextSnippet> snippets;
    if (!args.enable_context) {
        return snippets;
    }
    for (std::size_t imported : imports.imported_slots(slot)) {
        const PlannedFile& file = plan.files[imported];
        const std::string& status = results.files[imported].status;
        const std::string name = context_name(file);
        const bool sent_already = std::any_of(context.begin(), context.end(),
                                              [&](const ContextSnippet& snippet) { return snippet.file_name == name; });
        if ((status != "ok" && status != "resumed") || sent_already) {
            continue;
        }
        if (ensure_folder_inside(args.output_dir, output_real, file.rel.parent_path(), false)) {
            continue;
        }
        try {
            snippets.push_back({name, to_valid_utf8(read_plain_file_bytes(file.output))});
        } catch (const std::exception&) {
            // Gone or no longer a plain file: the repair goes without it.
        }
    }
    // Within the budget, the smaller files go first: more of the imports fit.
    std::vector<std::size_t> by_size(snippets.size());
    for (std::size_t i = 0; i < by_size.size(); ++i) {
        by_size[i] = i;
    }
    std::stable_sort(by_size.begin(), by_size.end(),
                     [&](std::size_t a, std::size_t b) { return snippets[a].text.size() < snippets[b].text.size(); });
    std::vector<bool> kept(snippets.size(), false);
    std::int64_t used = 0;
    // Snippets are tried from the smallest text up, so the first that exceeds the budget ends the
    // loop: those after it have at least as much text. With a budget of 100 and estimates of 50,
    // 60 and 30 in import order, 30 and 50 are kept (80 used), and 60 would make 140.
    for (std::size_t i : by_size) {
        const std::int64_t tokens = estimate_tokens(snippets[i].file_name.size() + snippets[i].text.size() + 16);
        if (used + tokens > budget_tokens) {
            break;
        }
        used += tokens;
        kept[i] = true;
    }
    // Built from the flags and not from by_size, so the result keeps the order of the imports: in
    // that example, the 50 comes before the 30.
    std::vector<ContextSnippet> fitting;
    for (std::size_t i = 0; i < snippets.size(); ++i) {
        if (kept[i]) {
            fitting.push_back(std::move(snippets[i]));
        }
    }
    return fitting;
}

namespace {

// What a repair may give the files its file imports: the model's window less
// the reply and the rest of the prompt, and never more than the limit.
std::int64_t imported_budget(const Migrator& migrator, const RepairPrompt& prompt) {
    constexpr std::int64_t unknown_window = 200000;
    const ModelInfo* model = builtin_models().find(migrator.model());
    const std::int64_t window = model != nullptr && model->context_window > 0 ? model->context_window : unknown_window;
    const std::int64_t rest = estimate_tokens(SYSTEM_PROMPT.size() + build_repair_prompt(prompt).size()) +
                              static_cast<std::int64_t>(MAX_TOKENS);
    // With a window of 200000, replies of 16384 tokens and a prompt of 50000, 133616 remain and
    // the limit cuts them to 100000. A prompt of 150000 leaves 33616. One of 190000 would go below
    // zero, so the clamp gives 0.
    return std::clamp<std::int64_t>(window - rest, 0, IMPORTED_CONTEXT_LIMIT);
}

} // namespace

bool verify_folder_run(const Migrator& migrator, const FolderRunArgs& args, const RunPlan& plan,
                       const RunImports& imports, const std::filesystem::path& output_real,
                       const std::vector<ContextSnippet>& context, int jobs, const RunVerifyPorts& run_ports,
                       MigrationResults& results) {
    // Each file's output as its last repair saw it: written on the worker that
    // asks for the repair, read on this thread once its reply is handed back.
    std::vector<std::optional<std::string>> asked_with(plan.files.size());
    VerifyPorts ports;
    ports.repair = [&](std::size_t slot, const std::string& diagnostics, const RequestHooks& hooks) {
        const PlannedFile& file = plan.files[slot];
        RepairPrompt prompt = run_repair_prompt(args, file, output_real, context, diagnostics);
        // The interfaces must be in the prompt before imported_budget measures it; set later, they
        // would not be counted, and the imports could push the request past the model's window.
        if (run_ports.interfaces) {
            prompt.interfaces = run_ports.interfaces(slot);
        }
        if (file.role != FileRole::ecosystem) {
            prompt.imported_snippets = imported_context(args, plan, imports, results, output_real, slot,
                                                        imported_budget(migrator, prompt), prompt.context_snippets);
        }
        // Stored before the request goes out, so is_unchanged finds it when the reply is handed
        // back. The vector has one element per planned file from the start, so a write on one
        // worker does not move the elements of the others.
        asked_with[slot] = prompt.converted;
        return migrator.repair_file(prompt, file.role == FileRole::ecosystem, hooks);
    };
    ports.write = run_ports.write;
    // A slot with no stored text counts as changed. The comparison is with the output as the
    // prompt carried it, after to_valid_utf8, not with the bytes on disk.
    ports.is_unchanged = [&](std::size_t slot, const std::string& code) {
        return asked_with[slot] && *asked_with[slot] == code;
    };
    // A source file's repair carries the context, the prefix the cache keeps.
    ports.warms_cache = [&](std::size_t slot) {
        if (!migrator.prompt_cache() || plan.files[slot].role != FileRole::source) {
            return false;
        }
        if (!context.empty()) {
            return true;
        }
        const InterfacePieces pieces = run_ports.interfaces ? run_ports.interfaces(slot) : InterfacePieces{};
        return pieces.shared && !pieces.project.empty();
    };
    ports.on_log = args.on_log;
    ports.cancel_check = args.cancel_check;
    ports.retry_limit = migrator.max_retries();
    ports.ends_repairs = run_ports.ends_repairs;
    verify_run_outputs(args, plan, jobs, ports, results);
    return results.verify->cancelled;
}

} // namespace quorvane
