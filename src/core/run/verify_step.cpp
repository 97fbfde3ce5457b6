#include "core/run/verify_step.hpp"

#include "core/base/errors.hpp"
#include "core/run/file_check.hpp"
#include "core/text/unicode_text.hpp"
#include "core/tree/file_io.hpp"

#include <algorithm>
#include <optional>

namespace quorvane {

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
    VerifyPorts by_target = ports;
    by_target.repair = [&](std::size_t target, const std::string& diagnostics, const RequestHooks& hooks) {
        return ports.repair(slots[target], diagnostics, hooks);
    };
    by_target.write = [&](std::size_t target, const std::string& code) { ports.write(slots[target], code); };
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

bool verify_folder_run(const Migrator& migrator, const FolderRunArgs& args, const RunPlan& plan,
                       const std::filesystem::path& output_real, const std::vector<ContextSnippet>& context, int jobs,
                       const RunVerifyPorts& run_ports, MigrationResults& results) {
    // Each file's output as its last repair saw it: written on the worker that
    // asks for the repair, read on this thread once its reply is handed back.
    std::vector<std::optional<std::string>> asked_with(plan.files.size());
    VerifyPorts ports;
    ports.repair = [&](std::size_t slot, const std::string& diagnostics, const RequestHooks& hooks) {
        const PlannedFile& file = plan.files[slot];
        RepairPrompt prompt = run_repair_prompt(args, file, output_real, context, diagnostics);
        asked_with[slot] = prompt.converted;
        return migrator.repair_file(prompt, file.role == FileRole::ecosystem, hooks);
    };
    ports.write = run_ports.write;
    ports.is_unchanged = [&](std::size_t slot, const std::string& code) {
        return asked_with[slot] && *asked_with[slot] == code;
    };
    // A source file's repair carries the context, the prefix the cache keeps.
    ports.warms_cache = [&](std::size_t slot) {
        return migrator.prompt_cache() && !context.empty() && plan.files[slot].role == FileRole::source;
    };
    ports.on_log = args.on_log;
    ports.cancel_check = args.cancel_check;
    ports.retry_limit = migrator.max_retries();
    ports.ends_repairs = run_ports.ends_repairs;
    verify_run_outputs(args, plan, jobs, ports, results);
    return results.verify->cancelled;
}

} // namespace quorvane
