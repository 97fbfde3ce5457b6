#include "cli/cli.hpp"

#include "cli/status_line.hpp"
#include "core/batch/batch_record.hpp"
#include "core/catalogue/languages.hpp"
#include "core/convert/migrator.hpp"
#include "core/convert/reply_continuation.hpp"
#include "core/imports/import_graph.hpp"
#include "core/report/run_report.hpp"
#include "core/report/run_summary.hpp"
#include "core/run/folder_run.hpp"
#include "core/service/message_batches.hpp"
#include "core/text/encoding_detect.hpp"
#include "core/text/unicode_text.hpp"
#include "core/verify/command_runner.hpp"
#include "core/verify/verify_repair.hpp"

#include <boost/program_options.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <initializer_list>
#include <iomanip>
#include <iostream>
#include <limits>
#include <optional>
#include <sstream>
#include <string_view>
#include <sys/ioctl.h>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <variant>
#include <vector>

namespace quorvane {
namespace {

namespace po = boost::program_options;

constexpr const char* PROGRAM = "quorvane";
constexpr const char* DESCRIPTION = "Quorvane - Convert code between any programming languages";

struct OptionRow {
    const char* long_name;
    char short_name;        // 0: none
    const char* value_name; // nullptr: a switch
    const char* help;
};

constexpr std::array<OptionRow, 32> OPTIONS = {{
    {"help", 'h', nullptr, "Show this help message and exit"},
    {"version", 0, nullptr, "Show the program's version and exit"},
    {"input", 'i', "INPUT", "Input folder (CLI mode)"},
    {"output", 'o', "OUTPUT", "Output folder (CLI mode)"},
    {"source", 's', "SOURCE", "Source language name (e.g. 'Python', 'Java'); case does not matter"},
    {"target", 't', "TARGET", "Target language name (e.g. 'Rust', 'Go'); case does not matter"},
    {"api-key", 'k', "API_KEY", "Anthropic API key (or set ANTHROPIC_API_KEY env); a run without one stops at once"},
    {"model", 'm', "MODEL",
     "Model to use (default: claude-sonnet-4-6). Model names change as the service retires them; "
     "name any model your endpoint serves"},
    {"encoding", 'e', "ENCODING",
     "Source file encoding (default: utf-8): any ICU name (latin1, shift_jis, windows-1252), or auto to detect it "
     "file by file"},
    {"extra", 0, "EXTRA", "Extra instructions for the migration"},
    {"no-resume", 0, nullptr, "Disable resume (re-convert all files)"},
    {"no-context", 0, nullptr, "Disable context injection from priority files"},
    {"no-ecosystem", 0, nullptr, "Disable ecosystem file conversion"},
    {"no-gitignore", 0, nullptr, "Do not honour the input tree's .gitignore files and .git/info/exclude"},
    {"jobs", 'j', "JOBS", "Requests in flight at once, 1 to 64 (default: 1); mind the account's rate limits"},
    {"max-continuations", 0, "N",
     "Ask up to N times for the rest of a reply cut off at the output limit, 0 to 64 (default: 8)"},
    {"exclude", 0, "PATTERN",
     "Leave out files and folders matching PATTERN, as in .gitignore (node_modules/, *_pb2.py, src/gen/*); "
     "repeatable"},
    {"copy", 0, "PATTERN",
     "Copy files matching PATTERN that are neither sources nor project files into the output tree as they are "
     "(tsconfig.json, templates/, *.csv), as in .gitignore; repeatable"},
    {"quiet", 'q', nullptr, "No live status line on a terminal"},
    {"prompt-cache", 0, nullptr, "Cache the instructions and context between requests (see the README)"},
    {"interfaces", 0, nullptr,
     "Write every file's interface in the target language first, then convert each file against the interfaces it "
     "uses (see the README)"},
    {"interfaces-budget", 0, "TOKENS",
     "Tokens of interfaces a conversion may carry, 1000 to the model's context window (default: 32000); all of "
     "them when they fit, else those of the files it imports; needs --interfaces"},
    {"verify", 0, "CMD",
     "After the conversion run CMD with /bin/sh in the output folder (go build ./..., cargo check) and repair "
     "the files its errors name; the command runs without ANTHROPIC_API_KEY"},
    {"verify-rounds", 0, "N", "Repair rounds at most, 0 to 10 (default: 3); 0 only checks"},
    {"verify-timeout", 0, "SECONDS",
     "End each run of the verify command with every process it started after SECONDS, 1 to 86400 "
     "(default: 900)"},
    {"batch", 0, nullptr,
     "Send every file but the priority files as message batches: half the price, hours instead of minutes; "
     "survives restarts"},
    {"batch-poll", 0, "SECONDS", "Look at a running batch every SECONDS, 1 to 3600 (default: 30)"},
    {"batch-cancel", 0, nullptr, "Cancel the batch recorded in the output folder, then convert as usual"},
    {"dry-run", 0, nullptr,
     "Plan the run and estimate its tokens and cost; send nothing and write nothing but --report and "
     "--imports-graph"},
    {"report", 0, "FILE", "Write a JSON report of the run to FILE; its folder must exist and be writable"},
    {"imports-graph", 0, "FILE",
     "Write which source file imports which to FILE as a Graphviz DOT graph (import cycles as clusters); "
     "its folder must exist and be writable"},
    {"list-languages", 0, nullptr, "List all supported languages"},
}};

std::string option_label(const OptionRow& row) {
    std::string label = row.short_name ? std::string("-") + row.short_name + ", " : std::string("    ");
    label += std::string("--") + row.long_name;
    if (row.value_name) {
        label += std::string(" ") + row.value_name;
    }
    return label;
}

std::string usage_line() {
    std::string usage = std::string("usage: ") + PROGRAM;
    for (const OptionRow& row : OPTIONS) {
        std::string item = row.short_name ? std::string("-") + row.short_name : std::string("--") + row.long_name;
        if (row.value_name) {
            item += std::string(" ") + row.value_name;
        }
        usage += " [" + item + "]";
    }
    return usage;
}

void print_help(std::ostream& out) {
    out << usage_line() << "\n\n" << DESCRIPTION << "\n\noptions:\n";
    for (const OptionRow& row : OPTIONS) {
        out << "  " << std::left << std::setw(24) << option_label(row) << " " << row.help << "\n";
    }
}

po::options_description parser_options() {
    po::options_description description;
    for (const OptionRow& row : OPTIONS) {
        std::string names = row.long_name;
        if (row.short_name) {
            names += std::string(",") + row.short_name;
        }
        if (row.value_name) {
            description.add_options()(names.c_str(), po::value<std::string>(), row.help);
        } else {
            description.add_options()(names.c_str(), row.help);
        }
    }
    return description;
}

class ParseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

int parse_whole_number(const std::string& value, const char* option, int low, int high) {
    int number = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (error != std::errc() || end != value.data() + value.size() || number < low || number > high) {
        throw ParseError(std::string("argument ") + option + ": expected a whole number from " + std::to_string(low) +
                         " to " + std::to_string(high) + ", got '" + value + "'");
    }
    return number;
}

int parse_jobs(const std::string& value) {
    return parse_whole_number(value, "-j/--jobs", MIN_JOBS, MAX_JOBS);
}

std::string parse_encoding(const std::string& value) {
    if (!is_known_encoding(value)) {
        throw ParseError("argument -e/--encoding: unknown encoding '" + value +
                         "'; give an ICU encoding name such as utf-8, latin1, shift_jis or windows-1252, or auto");
    }
    return value;
}

// The upper end of --interfaces-budget and why: the model's context window;
// for a model the table does not know (a gateway's), the largest window of a
// model it knows, since no budget beyond that is likely meant.
std::pair<int, std::string> interfaces_budget_limit(const std::string& model) {
    const ModelTable table = load_model_table();
    const auto as_budget = [](std::int64_t window) {
        return static_cast<int>(
            std::clamp<std::int64_t>(window, MIN_INTERFACES_BUDGET, std::numeric_limits<int>::max()));
    };
    if (const ModelInfo* known = table.find(model)) {
        return {as_budget(known->context_window), "the context window of " + model};
    }
    std::int64_t largest = 0;
    for (const ModelInfo& info : table.models) {
        largest = std::max(largest, info.context_window);
    }
    return {as_budget(largest),
            "the largest context window of a model in the price table, which does not know " + model};
}

int parse_interfaces_budget(const std::string& value, const std::string& model) {
    const auto [high, why] = interfaces_budget_limit(model);
    try {
        return parse_whole_number(value, "--interfaces-budget", MIN_INTERFACES_BUDGET, high);
    } catch (const ParseError& error) {
        throw ParseError(std::string(error.what()) + "; " + std::to_string(high) + " is " + why);
    }
}

struct Parsed {
    CliOptions options;
    bool help = false;
    bool version = false;
};

// The library parses (prefix guessing, "=" and joined values, unknown options,
// missing values); this layer refuses stray arguments and a separate value that
// starts with a dash, and makes the last of a repeated option win.
Parsed parse_command_line(int argc, const char* const* argv) {
    const po::options_description description = parser_options();
    po::parsed_options parsed(nullptr);
    try {
        parsed = po::command_line_parser(argc, argv).options(description).run();
    } catch (const po::error& error) {
        throw ParseError(error.what());
    }
    Parsed result;
    CliOptions& options = result.options;
    bool verify_given = false;
    const char* verify_setting = nullptr; // --verify-rounds or --verify-timeout, which need --verify
    std::optional<std::string> budget;    // checked once the model is known
    for (const po::option& option : parsed.options) {
        const std::string& key = option.string_key;
        if (key.empty() || option.position_key >= 0) {
            throw ParseError("unrecognised argument '" + (option.value.empty() ? key : option.value.front()) + "'");
        }
        const std::string value = option.value.empty() ? std::string() : option.value.front();
        if (option.original_tokens.size() > 1 && value.starts_with("-")) {
            // The value is not repeated: it may be a key typed in the wrong place.
            throw ParseError("the option '--" + key + "' needs a value; a value that starts with '-' must be joined " +
                             "to it with '=' (--" + key + "=VALUE)");
        }
        if (key == "help") {
            result.help = true;
        } else if (key == "version") {
            result.version = true;
        } else if (key == "input") {
            options.input = value;
        } else if (key == "output") {
            options.output = value;
        } else if (key == "source") {
            options.source = value;
        } else if (key == "target") {
            options.target = value;
        } else if (key == "api-key") {
            options.api_key = value;
        } else if (key == "model") {
            options.model = value;
        } else if (key == "encoding") {
            options.encoding = parse_encoding(value);
        } else if (key == "extra") {
            options.extra = value;
        } else if (key == "no-resume") {
            options.no_resume = true;
        } else if (key == "no-context") {
            options.no_context = true;
        } else if (key == "no-ecosystem") {
            options.no_ecosystem = true;
        } else if (key == "no-gitignore") {
            options.no_gitignore = true;
        } else if (key == "list-languages") {
            options.list_languages = true;
        } else if (key == "exclude") {
            options.exclude.push_back(value);
        } else if (key == "copy") {
            options.copy.push_back(value);
        } else if (key == "quiet") {
            options.quiet = true;
        } else if (key == "prompt-cache") {
            options.prompt_cache = true;
        } else if (key == "interfaces") {
            options.interfaces = true;
        } else if (key == "interfaces-budget") {
            budget = value;
        } else if (key == "dry-run") {
            options.dry_run = true;
        } else if (key == "report") {
            options.report = value;
        } else if (key == "imports-graph") {
            options.imports_graph = value;
        } else if (key == "jobs") {
            options.jobs = parse_jobs(value);
        } else if (key == "batch") {
            options.batch = true;
        } else if (key == "batch-cancel") {
            options.batch_cancel = true;
        } else if (key == "batch-poll") {
            options.batch_poll = parse_whole_number(value, "--batch-poll", 1, 3600);
        } else if (key == "verify") {
            if (trim_utf8(value).empty()) {
                throw ParseError("argument --verify: give the build command to run, such as 'go build ./...'");
            }
            options.verify = value;
            verify_given = true;
        } else if (key == "verify-rounds") {
            options.verify_rounds = parse_whole_number(value, "--verify-rounds", 0, MAX_VERIFY_ROUNDS);
            verify_setting = "--verify-rounds";
        } else if (key == "verify-timeout") {
            options.verify_timeout = parse_whole_number(value, "--verify-timeout", 1, MAX_VERIFY_TIMEOUT);
            verify_setting = "--verify-timeout";
        } else if (key == "max-continuations") {
            options.max_continuations = parse_whole_number(value, "--max-continuations", 0, MAX_CONTINUATIONS_LIMIT);
        }
    }
    if (verify_setting != nullptr && !verify_given) {
        throw ParseError(std::string("argument ") + verify_setting + ": only with --verify CMD");
    }
    if (budget) {
        if (!options.interfaces) {
            throw ParseError("argument --interfaces-budget: only with --interfaces");
        }
        options.interfaces_budget = parse_interfaces_budget(*budget, options.model);
    }
    return result;
}

bool has_value(const std::optional<std::string>& option) {
    return option && !option->empty();
}

template <typename Items> std::string join(const Items& items, const std::string& separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        out += (i ? separator : "");
        out += items[i];
    }
    return out;
}

const std::string RULE(60, '=');

int run_without_window(std::ostream& err) {
    err << "This build of " << PROGRAM
        << " has no desktop window. Give -i, -o, -s and -t to run a migration, or --list-languages.\n"
        << usage_line() << "\n";
    return 1;
}

std::string cannot_open_window_text() {
    return std::string("Cannot open the desktop window: no display. To run without a window, give -i INPUT -o ") +
           "OUTPUT -s SOURCE -t TARGET (see --help).\n" + usage_line() + "\n";
}

// The first SIGINT or SIGTERM of a run, 0 before one arrives.
std::atomic<int> interrupting_signal{0};

// What the interrupt notice needs, kept by the run's thread. The signal handler
// may only read lock-free atomics.
std::atomic<int> files_started{0};
std::atomic<int> files_settled{0};
std::atomic<bool> status_line_on{false};
std::atomic<bool> waiting_for_batch{false};  // a batch is submitted and not yet collected
std::atomic<bool> gathering_batch{false};    // files go into a batch that is not sent yet
std::atomic<bool> writing_interfaces{false}; // the interface pass of --interfaces is under way
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

// Appends to a fixed buffer without allocating: safe in a signal handler.
struct SignalSafeText {
    std::array<char, 200> bytes{};
    std::size_t size = 0;

    void append(const char* text) {
        for (; *text != '\0' && size < bytes.size(); ++text) {
            bytes[size++] = *text;
        }
    }
    void append(int number) {
        char digits[12];
        int count = 0;
        do {
            digits[count++] = static_cast<char>('0' + number % 10);
            number /= 10;
        } while (number > 0 && count < 12);
        while (count > 0 && size < bytes.size()) {
            bytes[size++] = digits[--count];
        }
    }
};

// Written from the handler itself: the run's thread may be waiting on a reply
// for a minute, and the user wants to know now that the signal arrived.
void write_stop_notice(int signal_number) {
    SignalSafeText notice;
    if (status_line_on.load()) {
        notice.append("\r\033[K");
    }
    const int in_progress = std::max(0, files_started.load() - files_settled.load());
    // Only a Ctrl-C came from the keyboard; a SIGTERM or SIGHUP came from whatever sent it.
    const char* again =
        signal_number == SIGINT ? "; press Ctrl-C again to stop now" : "; the same signal again stops now";
    if (running_command_group() != 0) {
        notice.append("Stopping the verify command");
        notice.append(again);
        notice.append(".\n");
    } else if (waiting_for_batch.load()) {
        notice.append("Stopping: the batch goes on running on the service, and the next run collects it.\n");
    } else if (gathering_batch.load()) {
        // The files gathered so far wait for the batch: nothing of theirs is on the wire.
        notice.append("Stopping before the batch is sent");
        notice.append(again);
        notice.append(".\n");
    } else if (writing_interfaces.load()) {
        // The pass ends once the interfaces on their way are kept; no conversion starts.
        notice.append("Stopping after the interfaces in progress");
        notice.append(again);
        notice.append(".\n");
    } else if (in_progress == 0) {
        notice.append("Stopping before the next file");
        notice.append(again);
        notice.append(".\n");
    } else {
        notice.append("Stopping after the ");
        notice.append(in_progress);
        notice.append(" file(s) in progress");
        notice.append(again);
        notice.append(" (their replies are lost).\n");
    }
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, notice.bytes.data(), notice.size);
}

std::atomic<long long> first_signal_ms{0};
static_assert(std::atomic<long long>::is_always_lock_free);

long long monotonic_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now); // safe in a signal handler
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// A second signal within this time is the same request arriving twice (timeout
// and a terminal signal the whole process group), not a user asking to stop now.
constexpr long long SECOND_SIGNAL_GRACE_MS = 1000;

void on_interrupt(int signal_number) {
    const int saved_errno = errno;
    int none = 0;
    if (!interrupting_signal.compare_exchange_strong(none, signal_number)) {
        if (monotonic_ms() - first_signal_ms.load() < SECOND_SIGNAL_GRACE_MS) {
            errno = saved_errno;
            return;
        }
        // The second: stop at once; the state file is replaced whole, so it is safe.
        if (const pid_t group = running_command_group(); group > 0) {
            ::kill(-group, SIGKILL); // the verify command must not outlive the run
        }
        static constexpr char notice[] =
            "\nStopped at once: every finished file is kept; no summary or report was written. "
            "Run the same command again to convert the rest.\n";
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, notice, sizeof notice - 1);
        ::_exit(128 + signal_number);
    }
    first_signal_ms = monotonic_ms();
    write_stop_notice(signal_number);
    errno = saved_errno;
}

// Counts the files in progress for the notice; on the run's thread. A file may
// settle twice (a conversion whose save failed): it is counted once.
class InProgressCount {
public:
    InProgressCount() {
        files_started = 0;
        files_settled = 0;
        writing_interfaces = false;
    }
    // With --interfaces the steps of the interface pass come first and count in
    // the index; they settle no file unless its interface fails, and such a
    // file is counted as started and settled, for its conversion never starts.
    void started(int index, bool interface_step) {
        if (interface_step) {
            ++interface_steps_;
            writing_interfaces = true;
            return;
        }
        if (writing_interfaces) {
            writing_interfaces = false;
            settled_before_ = files_settled;
        }
        files_started = index - interface_steps_ + settled_before_;
    }
    void settled(std::size_t index) {
        if (index >= settled_.size()) {
            settled_.resize(index + 1, false);
        }
        if (!settled_[index]) {
            settled_[index] = true;
            ++files_settled;
        }
    }

private:
    std::vector<bool> settled_;
    int interface_steps_ = 0;
    int settled_before_ = 0; // files settled by the interface pass
};

// The engine names the steps of the interface pass "PATH (interface)"; they all
// come before the first conversion, so a file of that name later is no such step.
class InterfaceSteps {
public:
    explicit InterfaceSteps(bool interfaces) : possible_(interfaces) {}
    bool is_interface_step(const std::string& step) {
        possible_ = possible_ && step.ends_with(INTERFACE_STEP_SUFFIX);
        return possible_;
    }

private:
    static constexpr std::string_view INTERFACE_STEP_SUFFIX = " (interface)";
    bool possible_;
};

// Catches SIGINT, SIGTERM and SIGHUP for the length of a console run.
class InterruptGuard {
public:
    InterruptGuard() {
        interrupting_signal = 0;
        struct sigaction action {};
        action.sa_handler = on_interrupt;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGINT, &action, &old_int_);
        sigaction(SIGTERM, &action, &old_term_);
        sigaction(SIGHUP, &action, &old_hup_); // a closed terminal: the verify command must end too
    }
    ~InterruptGuard() {
        sigaction(SIGINT, &old_int_, nullptr);
        sigaction(SIGTERM, &old_term_, nullptr);
        sigaction(SIGHUP, &old_hup_, nullptr);
    }
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;
    [[nodiscard]] int load() const { return interrupting_signal.load(); }

private:
    struct sigaction old_int_ {};
    struct sigaction old_term_ {};
    struct sigaction old_hup_ {};
};

void print_warnings(std::ostream& err, const MigrationResults& results, const FolderRunArgs& args) {
    for (const FileOutcome& file : results.files) {
        if (const std::optional<std::string> warning = decoding_warning(file, args)) {
            err << "[WARN] " << *warning << "\n";
        }
    }
    for (const std::string& warning : run_warnings(results, args)) {
        err << "[WARN] " << warning << "\n";
    }
}

const char* line_prefix(SummaryLine::Kind kind) {
    switch (kind) {
    case SummaryLine::Kind::warning:
        return "[WARN] ";
    case SummaryLine::Kind::error:
        return "[ERROR] ";
    case SummaryLine::Kind::verify:
        return "[VERIFY] ";
    case SummaryLine::Kind::info:
        break;
    }
    return "";
}

// The plan's files that would fail keep their plain numbered lines: only warnings are marked.
void print_plan(std::ostream& out, const std::vector<SummaryLine>& lines) {
    out << "Dry run: nothing is sent and nothing is written. Token counts are estimates.\n";
    for (const SummaryLine& line : lines) {
        out << (line.kind == SummaryLine::Kind::warning ? "[WARN] " : "") << line.text << "\n";
    }
}

int terminal_width() {
    struct winsize size {};
    return ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 80;
}

constexpr const char* NO_KEY_ERROR =
    "No API key: set the ANTHROPIC_API_KEY environment variable (export ANTHROPIC_API_KEY=...) or pass -k KEY.";

// The key a run sends: -k, else ANTHROPIC_API_KEY; empty when neither is set.
std::string effective_api_key(const CliOptions& options) {
    if (!options.api_key.empty()) {
        return options.api_key;
    }
    const char* from_environment = std::getenv("ANTHROPIC_API_KEY");
    return from_environment != nullptr ? from_environment : "";
}

struct LanguagePair {
    std::string source;
    std::string target;
};

// What the checks resolved, which every later step reads: the folders without
// their surrounding spaces, the languages as the catalogue names them, and the
// extensions the run reads and writes.
struct CheckedRun {
    std::string input;
    std::string output;
    LanguagePair languages;
    std::vector<std::string> source_extensions;
    std::string target_extension;
};

// The checks before anything is created or sent: the failure's lines, or what
// they resolved.
std::variant<std::string, CheckedRun> check_run(const CliOptions& options) {
    CheckedRun run;
    run.input = trim_utf8(options.input.value_or(""));
    run.output = trim_utf8(options.output.value_or(""));
    const std::string& input = run.input;
    std::error_code error;
    if (input.empty() || !std::filesystem::exists(input, error)) {
        return "Input directory does not exist: " + input;
    }
    if (!std::filesystem::is_directory(input, error)) {
        return "Input is not a folder: " + input;
    }
    LanguagePair& pair = run.languages;
    for (auto [typed, resolved, role] : {std::tuple{options.source.value_or(""), &pair.source, "source"},
                                         std::tuple{options.target.value_or(""), &pair.target, "target"}}) {
        const std::optional<std::string_view> name = catalogue_name(typed);
        if (!name) {
            return std::string("Unknown ") + role + " language: " + typed +
                   "\nAvailable: " + join(LANGUAGE_NAMES, ", ");
        }
        *resolved = *name;
    }
    if (pair.source == pair.target) {
        return std::string("Source and target languages must be different.");
    }
    const SideFilePlaces places{run.input, run.output, get_target_extension(pair.target)};
    for (const auto& [path, what, option] : {std::tuple{options.report, "report", "--report"},
                                             std::tuple{options.imports_graph, "import graph", "--imports-graph"}}) {
        if (!path.empty()) {
            if (std::optional<std::string> problem = report_path_problem(path, what, option)) {
                return *problem;
            }
            if (std::optional<std::string> problem = side_file_problem(path, places, what)) {
                return *problem;
            }
        }
    }
    if (!options.report.empty() && !options.imports_graph.empty()) {
        std::error_code ignored;
        const auto resolved = [&ignored](const std::string& path) {
            return std::filesystem::weakly_canonical(std::filesystem::absolute(path, ignored), ignored);
        };
        if (resolved(options.imports_graph) == resolved(options.report)) {
            return std::string("--report and --imports-graph name the same file; give each a file of its own.");
        }
    }
    if (!options.dry_run && effective_api_key(options).empty()) {
        return std::string(NO_KEY_ERROR);
    }
    run.source_extensions = get_extensions(pair.source);
    run.target_extension = get_target_extension(pair.target);
    return run;
}

// The settings the run goes by; flushed, so that they show before its first slow step.
void print_configuration(std::ostream& out, const CliOptions& options, const CheckedRun& run) {
    out << "Source:     " << run.languages.source << " (" << join(run.source_extensions, ", ") << ")\n"
        << "Target:     " << run.languages.target << " (" << run.target_extension << ")\n"
        << "Input:      " << run.input << "\n"
        << "Output:     " << run.output << "\n"
        << "Model:      " << options.model << "\n"
        << "Resume:     " << (options.no_resume ? "OFF" : "ON") << "\n"
        << "Context:    "
        << (options.interfaces   ? "OFF (interfaces first)"
            : options.no_context ? "OFF"
                                 : "ON")
        << "\n"
        << "Ecosystem:  " << (options.no_ecosystem ? "OFF" : "ON") << "\n";
    if (options.interfaces) {
        out << "Interfaces: ON (up to " << options.interfaces_budget << " tokens with each conversion)\n";
    }
    out.flush();
}

// The folder run as the engine takes it, with the prices and what the report
// says about it; a plan and a conversion alike start from it.
struct PreparedRun {
    FolderRunArgs args;
    RunInfo info;
    const ModelTable& models;
    const ModelInfo* price; // null: the model's price is unknown
};

// The run's clock starts here, once the checks have passed and the prices are read.
PreparedRun prepare_run(const CliOptions& options, const CheckedRun& checked, const ModelTable& models) {
    const ModelInfo* price = models.find(options.model);
    FolderRunArgs args;
    args.input_dir = checked.input;
    args.output_dir = checked.output;
    args.source_lang = checked.languages.source;
    args.target_lang = checked.languages.target;
    args.source_extensions = checked.source_extensions;
    args.target_extension = checked.target_extension;
    args.extra_instructions = options.extra;
    args.encoding = options.encoding;
    args.enable_resume = !options.no_resume;
    args.enable_context = !options.no_context;
    args.enable_ecosystem = !options.no_ecosystem;
    args.jobs = options.jobs;
    args.exclude = options.exclude;
    args.copy = options.copy;
    args.use_gitignore = !options.no_gitignore;
    args.verify = {options.verify, options.verify_rounds, options.verify_timeout};
    args.batch = options.batch;
    args.batch_poll_seconds = options.batch_poll;
    args.batch_cancel = options.batch_cancel;
    args.interfaces = options.interfaces;
    args.interfaces_budget = options.interfaces_budget;
    RunInfo info{options.model,
                 checked.languages.source,
                 checked.languages.target,
                 checked.input,
                 checked.output,
                 std::chrono::system_clock::now(),
                 {}};
    return PreparedRun{std::move(args), std::move(info), models, price};
}

// A dry run: the plan and its estimate on the console, and in the report when
// one is asked for. Returns the exit status.
int plan_run(const CliOptions& options, PreparedRun& run, std::ostream& out) {
    const RunEstimate estimate = estimate_folder(run.args, run.price, options.max_continuations);
    print_plan(
        out, plan_lines(estimate, run.args, options.model, run.price, run.models, !effective_api_key(options).empty()));
    if (!options.report.empty()) {
        run.info.finished = std::chrono::system_clock::now();
        write_report(options.report, build_plan_report(run.info, estimate, run.price));
    }
    if (!options.imports_graph.empty() && estimate.import_graph) {
        write_report(options.imports_graph, import_graph_dot(*estimate.import_graph));
    }
    return 0;
}

void configure_migrator(Migrator& migrator, const CliOptions& options) {
    if (!options.verify.empty()) {
        // The verify command may run code the model wrote: it must not read the
        // key or the endpoint's credentials from this process either, through
        // /proc/PID/environ (the start-up environment, in place) or ptrace.
        // The client holds its own copies by now.
        shield_process_for_commands(SERVICE_SECRETS);
    }
    migrator.set_prompt_cache(options.prompt_cache);
    migrator.set_max_continuations(options.max_continuations);
}

// The engine's progress on the console: numbered file lines and tagged log
// lines, written around the live line, and the counts the interrupt notice reads.
void show_progress(FolderRunArgs& args, std::ostream& out, std::optional<StatusLine>& status,
                   InProgressCount& in_progress) {
    args.on_file_done = [&status, &in_progress](std::size_t index, const FileOutcome& outcome) {
        in_progress.settled(index);
        if (status) {
            status->file_done(index, outcome);
        }
    };
    args.on_progress = [&out, &status, &in_progress, steps = InterfaceSteps(args.interfaces)](
                           const std::string& file, int index, int total) mutable {
        const bool interface_step = steps.is_interface_step(file);
        in_progress.started(index, interface_step);
        if (status) {
            status->clear();
        }
        out << "[" << index << "/" << total << "] " << file << std::endl;
        if (status) {
            status->file_started(index, total, interface_step);
        }
    };
    waiting_for_batch = false;
    gathering_batch = args.batch;
    args.on_log = [&out, &status](const std::string& message, const std::string& tag) {
        if (message.starts_with("Batch ")) {
            gathering_batch = false;
            waiting_for_batch =
                message.find(" submitted") != std::string::npos || message.find(": waiting for") != std::string::npos ||
                message.find(": in_progress") != std::string::npos || message.find(": canceling") != std::string::npos;
        }
        // A file's line carries its own tag ("  [WARN] a.py: ..."): one tag is enough.
        const bool tagged = message.starts_with("  [");
        const char* prefix = tagged             ? ""
                             : tag == "error"   ? "[ERROR] "
                             : tag == "warning" ? "[WARN] "
                             : tag == "success" ? "[OK] "
                                                : "";
        if (status) {
            status->clear();
        }
        out << prefix << message << std::endl;
        if (status) {
            status->redraw();
        }
    };
}

// Flushed: the counts stand before the failures on standard error.
void print_summary(std::ostream& out, const MigrationResults& results) {
    out << "\n"
        << RULE << (stopped_early(results) ? "\nMigration Stopped\n" : "\nMigration Complete\n") << RULE << "\n";
    out << "  Success:  " << results.success << " file(s)\n";
    if (results.errors > 0) {
        out << "  Errors:   " << results.errors << " file(s)\n";
    }
    // A stopped run's files that were never started are not skipped: the same command again converts them.
    const auto not_started =
        static_cast<int>(std::count_if(results.files.begin(), results.files.end(), [](const FileOutcome& file) {
            return file.status == "cancelled" && !file.batch_id;
        }));
    if (results.skipped - not_started > 0) {
        out << "  Skipped:  " << results.skipped - not_started << " file(s)\n";
    }
    if (not_started > 0) {
        out << "  Not started: " << not_started << " file(s)\n";
    }
    if (results.resumed > 0) {
        out << "  Resumed:  " << results.resumed << " file(s) (already converted)\n";
    }
    if (results.waiting_in_batch > 0) {
        out << "  In batch: " << results.waiting_in_batch << " file(s) (the next run collects them)\n";
    }
    if (results.verify) {
        out << "  " << verify_summary_line(*results.verify) << "\n";
    }
    out.flush();
}

// A cancelled verify is an interrupted run, not a failed check.
bool verify_failed(const MigrationResults& results) {
    return results.verify && !results.verify->passed && !results.verify->cancelled;
}

// The summary only counts failures; say which files failed and why, apart from it,
// by their paths below the input folder (two __init__.py are told apart).
void print_failures(std::ostream& err, const MigrationResults& results) {
    for (const FileOutcome& file : results.files) {
        if (file.status == "error") {
            err << "[ERROR] " << file.path << ": " << file.message.value_or("") << "\n";
        }
    }
    for (const std::string& failure : results.walk_errors) {
        err << "[ERROR] " << failure << "\n";
    }
    if (!results.stop_reason.empty()) {
        err << "[ERROR] " << results.stop_reason << "\n";
    }
    if (verify_failed(results)) {
        for (const SummaryLine& line : verify_failure_lines(results)) {
            err << line_prefix(line.kind) << line.text << "\n";
        }
    }
}

// A run left unfinished tells what is kept and that the same command goes on from there.
void print_how_to_resume(std::ostream& err, const MigrationResults& results, int signal_number) {
    if (!results.batch_left_running.empty()) {
        err << "Batch " << results.batch_left_running
            << " goes on running on the service; every finished file is kept. Run the same command again to "
               "collect its results.\n";
    } else if (signal_number != 0 && results.verify && results.verify->cancelled) {
        err << "Interrupted while verifying: every converted and repaired file is kept. Run the same command "
               "again to check the tree.\n";
    } else if (signal_number != 0) {
        err << "Interrupted: every finished file is kept. Run the same command again to convert the rest.\n";
    }
}

// After a signal, the status a shell gives a process that the signal ended.
int exit_status(const MigrationResults& results, int signal_number) {
    if (signal_number != 0) {
        return 128 + signal_number;
    }
    // A run that stopped on the service, or left files in a batch, did not convert the tree.
    const bool stopped =
        !results.stop_reason.empty() || !results.batch_left_running.empty() || results.waiting_in_batch > 0;
    return results.errors > 0 || !results.walk_errors.empty() || verify_failed(results) || stopped ? 1 : 0;
}

// The summary, what went wrong and how to go on, the warnings and the usage,
// then the report file. Returns the exit status.
int report_run(const CliOptions& options, const PreparedRun& run, const MigrationResults& results,
               const InterruptGuard& interrupted, std::ostream& out, std::ostream& err) {
    print_summary(out, results);
    print_failures(err, results);
    const int signal_number = interrupted.load();
    print_how_to_resume(err, results, signal_number);
    print_warnings(err, results, run.args);
    err << usage_line(results.usage, options.model, run.models, results.batch_usage) << "\n";
    if (!options.report.empty()) {
        write_report(options.report, build_report(run.info, results, run.price));
    }
    if (!options.imports_graph.empty() && results.import_graph) {
        write_report(options.imports_graph, import_graph_dot(*results.import_graph));
    }
    return exit_status(results, signal_number);
}

// Converts the folder, then reports while the signal handlers are still in
// place, so that a Ctrl-C during the summary is still a request to stop. Returns
// the exit status.
int convert_and_report(const CliOptions& options, PreparedRun& run, std::ostream& out, std::ostream& err) {
    Migrator migrator(options.api_key, options.model);
    configure_migrator(migrator, options);
    // The live line, on a terminal only: pipes and logs stay clean.
    std::optional<StatusLine> status;
    if (!options.quiet && &err == &std::cerr && ::isatty(STDERR_FILENO) != 0) {
        status.emplace(err, run.price, terminal_width(), options.jobs);
    }
    status_line_on = status.has_value();
    InProgressCount in_progress;
    show_progress(run.args, out, status, in_progress);
    // Ctrl-C or SIGTERM asks the run to stop after the files in progress; a second one ends it at once.
    const InterruptGuard interrupted;
    run.args.cancel_check = [&interrupted] { return interrupted.load() != 0; };
    const MigrationResults results = migrate_folder(migrator, run.args);
    run.info.finished = std::chrono::system_clock::now();
    status.reset(); // cleared before the summary
    status_line_on = false;
    return report_run(options, run, results, interrupted, out, err);
}

// The command line, or nothing once the usage and the error are on standard error.
std::optional<Parsed> parse_or_explain(int argc, const char* const* argv, std::ostream& err) {
    try {
        return parse_command_line(argc, argv);
    } catch (const ParseError& error) {
        err << usage_line() << "\n" << PROGRAM << ": error: " << error.what() << "\n";
        return std::nullopt;
    }
}

// The run options decide the mode: all four of -i, -o, -s and -t a console
// run, only some of them a mistake, none the window.
int run_chosen_mode(const CliOptions& options, std::ostream& out, std::ostream& err,
                    const WindowLauncher& open_window) {
    const bool all =
        has_value(options.input) && has_value(options.output) && has_value(options.source) && has_value(options.target);
    const bool some =
        has_value(options.input) || has_value(options.output) || has_value(options.source) || has_value(options.target);
    if (all) {
        return run_cli(options, out, err);
    }
    if (some) {
        out << "[ERROR] CLI mode requires all of: -i, -o, -s, -t\n"
            << "  Example: " << PROGRAM << " -i ./cobol_src -o ./java_out -s COBOL -t Java\n";
        return 1;
    }
    return open_window ? open_window(cannot_open_window_text()) : run_without_window(err);
}

} // namespace

void list_languages(std::ostream& out) {
    out << "Supported languages:\n" << std::string(40, '-') << "\n";
    for (const auto& name : LANGUAGE_NAMES) {
        out << "  " << std::left << std::setw(25) << name << " " << join(get_extensions(name), ", ") << "\n";
    }
    out << "\nTotal: " << LANGUAGE_NAMES.size() << " languages\n";
}

int run_cli(const CliOptions& options, std::ostream& out, std::ostream& err) {
    out << RULE << "\nQuorvane - CLI Mode\n" << RULE << "\n";
    const auto checked = check_run(options);
    if (const auto* failure = std::get_if<std::string>(&checked)) {
        out << "[ERROR] " << *failure << "\n";
        return 1;
    }
    print_configuration(out, options, std::get<CheckedRun>(checked));
    // A malformed price file is refused before anything is sent.
    const ModelTable models = load_model_table();
    PreparedRun run = prepare_run(options, std::get<CheckedRun>(checked), models);
    if (options.dry_run) {
        return plan_run(options, run, out);
    }
    return convert_and_report(options, run, out, err);
}

void hide_secret_in_arguments(int argc, char** argv, const std::string& secret) {
    if (secret.empty()) {
        return;
    }
    for (int i = 1; i < argc; ++i) {
        for (char* at = std::strstr(argv[i], secret.c_str()); at != nullptr; at = std::strstr(at, secret.c_str())) {
            std::memset(at, 'x', secret.size());
        }
    }
}

int run_main(int argc, const char* const* argv, std::ostream& out, std::ostream& err, const WindowLauncher& open_window,
             const SecretHider& hide_secret) {
    try {
        const std::optional<Parsed> parsed = parse_or_explain(argc, argv, err);
        if (!parsed) {
            return 2;
        }
        if (parsed->help) {
            print_help(out);
            return 0;
        }
        if (parsed->version) {
            out << PROGRAM << " " << QUORVANE_VERSION << "\n";
            return 0;
        }
        if (hide_secret) {
            hide_secret(parsed->options.api_key); // the process list shows arguments to every user
        }
        if (parsed->options.list_languages) {
            list_languages(out);
            return 0;
        }
        return run_chosen_mode(parsed->options, out, err, open_window);
    } catch (const std::exception& error) {
        out.flush();
        err << "Error: " << error.what() << "\n";
        return 1;
    } catch (...) {
        out.flush();
        err << "Error: an unexpected failure ended the run.\n";
        return 1;
    }
}

} // namespace quorvane
