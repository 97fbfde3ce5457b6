#pragma once

#include "core/convert/reply_continuation.hpp"
#include "core/run/run_records.hpp"
#include "core/service/models.hpp"

#include <cstdint>
#include <memory>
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
};

// Plans a run exactly as migrate_folder would (walk, order, resume decisions,
// outputs with every rename, the same prompts), but sends nothing and writes
// nothing, the output folder included. `model` (or null when unknown) gives
// the context window for its warning.
// `max_continuations` as the run would use it (Migrator::max_continuations).
// `args.cancel_check` is asked before each file.
[[nodiscard]] RunEstimate estimate_folder(const FolderRunArgs& args, const ModelInfo* model,
                                          int max_continuations = DEFAULT_MAX_CONTINUATIONS);

} // namespace quorvane
