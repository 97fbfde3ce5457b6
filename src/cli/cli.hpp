#pragma once

#include "core/run/run_records.hpp"
#include "core/service/models.hpp"

#include <functional>

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace quorvane {

// The command line as parsed; run options are absent when not given.
struct CliOptions {
    std::optional<std::string> input;
    std::optional<std::string> output;
    std::optional<std::string> source;
    std::optional<std::string> target;
    std::string api_key;
    std::string model = DEFAULT_MODEL;
    std::string encoding = "utf-8";
    std::string extra;
    bool no_resume = false;
    bool no_context = false;
    bool no_ecosystem = false;
    bool no_gitignore = false;
    bool list_languages = false;
    int jobs = 1;              // requests in flight at once
    int max_continuations = 8; // of a reply cut off at the output limit
    bool dry_run = false;
    std::string report;               // empty: no report
    std::string imports_graph;        // empty: no import graph file
    std::vector<std::string> exclude; // every --exclude, in order
    std::vector<std::string> copy;    // every --copy, in order
    bool quiet = false;               // no live status line
    bool prompt_cache = false;        // mark the shared head of prompts for the service's cache
    std::string verify;               // build command run in the output folder afterwards; empty: none
    int verify_rounds = 3;            // repair rounds at most
    int verify_timeout = 900;         // seconds for each run of the command
    bool batch = false;               // send through message batches at half price
    int batch_poll = 30;              // seconds between looks at a batch
    bool batch_cancel = false;        // cancel a batch recorded in the output folder
    bool interfaces = false;          // every file's interface first, then the conversions against them
    int interfaces_budget = DEFAULT_INTERFACES_BUDGET; // tokens of interfaces a conversion may carry
};

inline constexpr int MIN_JOBS = 1;
inline constexpr int MAX_JOBS = 64;

// Opens the desktop window and returns the exit status when it closes. When no
// window can be opened it prints `cannot_open` (how to run without one, and the
// usage) on standard error and returns 1.
using WindowLauncher = std::function<int(const std::string& cannot_open)>;

// The whole program behind main(): parses the command line and runs one mode.
// Without run options the window opens through `open_window`; a build without
// one passes none and gets a message and the usage. Returns the exit status;
// no exception escapes.
// Overwrites the key where the process's own arguments hold it.
using SecretHider = std::function<void(const std::string& secret)>;
int run_main(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
             const WindowLauncher& open_window = {}, const SecretHider& hide_secret = {});

// Overwrites every occurrence of `secret` in argv[1..argc-1] with 'x', so that
// another process reading this one's command line (ps, /proc) does not see it.
void hide_secret_in_arguments(int argc, char** argv, const std::string& secret);

// Prints the catalogue with each language's extensions.
void list_languages(std::ostream& out);

// One console migration: checks, configuration block, the folder run, summary.
// Returns 0, or 1 when a check or any file failed.
int run_cli(const CliOptions& options, std::ostream& out, std::ostream& err);

} // namespace quorvane
