#pragma once

#include "core/convert/reply_continuation.hpp"
#include "core/interfaces/interface_choice.hpp"
#include "core/run/run_records.hpp"
#include "core/service/models.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvane {

// One file of a planned run.
struct PlannedStep {
    std::string path;   // relative to the input folder
    std::string role;   // "ecosystem", "priority" or "source"
    std::string output; // where it would be written
    std::string status; // "send", "resumed", "copy", "skipped" (empty) or "error" (would fail without a request)
    std::string message;
    int requests = 0;              // the first reply and its likely continuations
    std::int64_t input_tokens = 0; // of the requests it would send
    std::int64_t output_low = 0;
    std::int64_t output_high = 0;
    std::vector<std::string> imports; // a source file: the source files it imports, in byte order
    // Interfaces first: the requests that would write its interface (their
    // tokens are in the figures above, as a run's report counts them), and the
    // estimated tokens of the interfaces its conversion carries.
    int interface_requests = 0;
    std::int64_t interface_tokens = 0;
};

// An interface's reply is guessed at 0.15 to 0.5 times the tokens of its
// source: declarations without bodies, in the target language.
inline constexpr double INTERFACE_RATIO_LOW = 0.15;
inline constexpr double INTERFACE_RATIO_HIGH = 0.5;

// The interface pass of a planned run, and what the conversions carry.
struct InterfacesEstimate {
    InterfaceMode mode = InterfaceMode::all;
    int budget = 0;
    std::int64_t block_tokens = 0; // as InterfaceChoice counts it
    int files = 0;                 // interfaces that would be written
    int kept = 0;                  // interfaces an earlier run kept, used as they are
    int requests = 0;              // continuations included
    std::int64_t input_tokens = 0;
    std::int64_t output_low = 0;
    std::int64_t output_high = 0;
    // Conversions planned as sent that an earlier run converted from the very
    // same text: the run resumes them if the interfaces they carry come back
    // unchanged, which the plan cannot know.
    int may_resume = 0;
};

struct RunEstimate {
    std::vector<PlannedStep> files; // processing order
    std::vector<std::string> warnings;
    int requests = 0;
    std::int64_t input_tokens = 0;
    std::int64_t output_low = 0;
    std::int64_t output_high = 0;
    // The same requests with --prompt-cache: input split into plain, written and
    // read tokens (shared prefixes below the model's minimum are not cached).
    std::int64_t cached_plain_input = 0;
    std::int64_t cache_write_tokens = 0;
    std::int64_t cache_read_tokens = 0;
    // `args.cancel_check` said stop: the figures cover only the files before.
    bool cancelled = false;
    std::shared_ptr<const ImportGraph> import_graph; // null when cancelled
    // With `args.interfaces`: the interface pass, whose figures are also in the
    // totals above.
    std::optional<InterfacesEstimate> interfaces;
};

// Plans a run exactly as migrate_folder would (walk, order, resume decisions,
// outputs with every rename, the same prompts), but sends nothing and writes
// nothing, the output folder included. `model` (or null when unknown) gives
// the context window for its warning.
// `max_continuations` as the run would use it (Migrator::max_continuations).
// `args.cancel_check` is asked before each file (twice with interfaces first).
// With interfaces first, an interface not kept is planned at the high end of
// its guess, and the conversions carry interfaces of that size: a conversion
// counts as resumed only when every interface it would carry is known.
[[nodiscard]] RunEstimate estimate_folder(const FolderRunArgs& args, const ModelInfo* model,
                                          int max_continuations = DEFAULT_MAX_CONTINUATIONS);

} // namespace quorvane
