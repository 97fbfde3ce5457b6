#pragma once

#include "core/base/callbacks.hpp"
#include "core/base/token_usage.hpp"
#include "core/imports/import_graph.hpp"
#include "core/interfaces/interface_choice.hpp"
#include "core/text/encoding_detect.hpp"
#include "core/verify/verify_records.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvane {

// One file's outcome in the results record.
struct DetailTriple {
    std::string file_name; // base name; empty for "CANCELLED"
    std::string status;    // "OK", "ERROR" or "CANCELLED"
    std::string info;      // output path, failure message, or empty
};

// What became of one file of a run: the one record from which its counts,
// detail triple, state entry, report row and callback are derived.
struct FileOutcome {
    std::string path;                   // relative to the input folder
    std::string role;                   // "ecosystem", "priority", "source" or "copy"
    std::string status = "cancelled";   // "ok", "error", "resumed", "skipped" or "cancelled" (never started)
    std::optional<std::string> output;  // the written output
    std::optional<std::string> message; // the failure
    std::string encoding;               // what its text was decoded with
    std::size_t replaced = 0;           // byte sequences that did not decode and became U+FFFD
    std::string source_hash;            // of the converted text, for its state entry
    int requests = 0;                   // sent, retries included
    TokenUsage usage;                   // summed over its replies, repairs included
    double seconds = 0;
    // With a verify command, for a file with an output: "failing" (the last
    // run names it), "repaired" (a repair of it was written and the last run
    // does not name it), "passed" (the last run passed) or "unnamed" (it
    // failed without naming it); nothing without one, or when interrupted.
    std::optional<std::string> verify;
    int repair_requests = 0;             // sent to repair it, retries and continuations included
    std::optional<std::string> batch_id; // the batch that converted it; nothing when sent alone
    TokenUsage batch_usage;              // the part of `usage` billed at the batch price
    std::string first_diagnostic;        // "failing": the first line the command's output says of it
    // A source file: the source files of the run it imports (below the input
    // folder, in byte order).
    std::vector<std::string> imports;
    // Interfaces first: the requests that wrote its interface, retries and
    // continuations included (their tokens are in `usage`), and the SHA-256 of
    // the interfaces its conversion carried, for its state entry.
    int interface_requests = 0;
    std::string context_sha256;
};

struct MigrationResults {
    int success = 0;
    int errors = 0;
    int skipped = 0;
    int resumed = 0;
    int waiting_in_batch = 0;          // requests still in a batch the service runs (the next run collects them)
    std::vector<DetailTriple> details; // in processing order
    std::vector<FileOutcome> files;    // one per file of the run, in processing order
    TokenUsage usage;                  // the whole run's tokens
    // Set when a failure showed that every later file would fail the same way
    // (a refused key, a model not served); the run then ended as a cancelled one.
    std::string stop_reason;
    // Folders of the input that could not be read: each a failure of the run.
    std::vector<std::string> walk_errors;
    // What the user should know about the run as a whole (a damaged state file,
    // a vendored folder, an exclude pattern that matched nothing); also logged.
    std::vector<std::string> warnings;
    // Set when a verify command ran.
    std::optional<VerifySummary> verify;
    TokenUsage batch_usage; // the part of `usage` billed at the batch price
    // A batch still running on the service when the run was interrupted: the
    // next run with --batch collects it.
    std::string batch_left_running;
    // Which source file imports which; null when the run stopped before it was read.
    std::shared_ptr<const ImportGraph> import_graph;
    // Interfaces first: which interfaces went with the conversions.
    std::optional<InterfaceChoice> interfaces;
};

// A file's outcome is settled (0-based position in processing order); on the run's thread.
using FileDoneCallback = std::function<void(std::size_t index, const FileOutcome& outcome)>;

// Who reads what a run says: its hints name the settings as that front end
// shows them ("--exclude" on the command line, "Exclude" in the window).
enum class Audience { command_line, window };

// The window's labels of the settings a hint may name, as the window shows them.
struct WindowLabels {
    std::string api_key = "API Key";
    std::string model = "Model";
    std::string source_encoding = "Source Encoding";
    std::string exclude = "Exclude";
    std::string gitignore = "Honour .gitignore";
    std::string prompt_cache = "Prompt cache";
    std::string start = "Start Migration";
};

// The tokens of interfaces a conversion may carry: by default, at least, and
// at most the model's context window.
inline constexpr int DEFAULT_INTERFACES_BUDGET = 32000;
inline constexpr int MIN_INTERFACES_BUDGET = 1000;

// The arguments of one folder run (migrate_folder). The callbacks are
// optional and are called on the run's thread.
struct FolderRunArgs {
    std::string input_dir;
    std::string output_dir;
    std::string source_lang;
    std::string target_lang;
    std::vector<std::string> source_extensions;
    std::string target_extension;
    std::string extra_instructions;
    ProgressCallback on_progress;
    LogCallback on_log;
    CancelCheck cancel_check;
    FileDoneCallback on_file_done;
    std::string encoding = "utf-8"; // or AUTO_ENCODING: each file as UTF-8 when it is, else as detected
    bool enable_resume = true;
    bool enable_context = true;
    bool enable_ecosystem = true;
    // Requests in flight at most; 1 converts one file after another.
    int jobs = 1;
    // Files and folders left out, in .gitignore's rules (see ExcludeRules).
    std::vector<std::string> exclude;
    // Files of the tree that are no source and no project file but go into the
    // output tree as they are (a tsconfig.json, templates, data), in .gitignore's rules.
    std::vector<std::string> copy;
    // Honour the input tree's .gitignore files and .git/info/exclude.
    bool use_gitignore = true;
    VerifySettings verify;
    // Every file but the priority files goes into message batches: half the
    // price, hours instead of minutes.
    bool batch = false;
    double batch_poll_seconds = 30;
    // Cancel a batch recorded in the output folder, then run as usual.
    bool batch_cancel = false;
    // Interfaces first: every source file's interface in the target language
    // is written before any file is converted, and each conversion carries the
    // interfaces it needs (all of them when they fit `interfaces_budget`
    // tokens, else those of the files it imports, nearest first). No priority
    // files then.
    bool interfaces = false;
    int interfaces_budget = DEFAULT_INTERFACES_BUDGET;
    Audience audience = Audience::command_line;
    WindowLabels window_labels; // with Audience::window
};

// The counts, detail triples and token totals of `results`, derived from its
// files' outcomes (`base_names` in the same order), and with `cancelled` the
// closing "CANCELLED" triple: so no file counts twice.
void derive_totals(MigrationResults& results, const std::vector<std::string>& base_names, bool cancelled);

} // namespace quorvane
