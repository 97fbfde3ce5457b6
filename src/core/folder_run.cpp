#include "core/folder_run.hpp"

#include "core/errors.hpp"
#include "core/file_io.hpp"
#include "core/migrator.hpp"
#include "core/resume_state.hpp"
#include "core/run_estimate.hpp"
#include "core/run_plan.hpp"
#include "core/text_decode.hpp"
#include "core/unicode_text.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// Whether an entry's recorded output names the file this run would write,
// however either path is spelled: the same file (device and inode, links not
// followed), or, for a name that is no UTF-8, its stored spelling.
bool names_planned_output(const std::string& recorded, const fs::path& planned) {
    if (recorded.empty() || !is_plain_regular_file(planned)) {
        return false;
    }
    const auto planned_id = identity_of(planned, false);
    const auto recorded_id = identity_of(recorded, false);
    if (planned_id && recorded_id && *planned_id == *recorded_id) {
        return true;
    }
    return recorded == to_valid_utf8(planned.string());
}

// A file whose request is ready to send: its decoded text and the text's hash.
struct Request {
    std::string text;
    std::string hash;
};

// Executes a plan. With one job every step runs on the caller's thread, one
// file after another. With more, the requests of project files and of ordinary
// sources go to a pool of workers, up to `jobs` at once (fewer after a rate
// limit), while this thread keeps every other step: it starts files in
// processing order, calls every callback, writes outputs and records and saves
// the state as results come in. Priority files still go one at a time, so each
// sees the context of those before it.
// Done means: recorded as converted from this very text, and the output this
// run would write for it is still there. Returns that planned file.
const PlannedFile* resumed_output(const RunPlan& plan, const MigrationState& state, const PlannedFile& file,
                                  const std::string& hash) {
    if (!state.is_done(file.rel.string(), hash)) {
        return nullptr;
    }
    const auto entry = state.get_entry(file.rel.string());
    const auto output = entry->find("output_path");
    if (output == entry->end() || !output->is_string()) {
        return nullptr;
    }
    for (const PlannedFile* planned : plan.planned_for(file.rel)) {
        if (planned->output_refusal.empty() &&
            names_planned_output(output->get_ref<const std::string&>(), planned->output)) {
            return planned;
        }
    }
    return nullptr;
}

// The earlier output of a resumed priority file, for the context: the file this
// run would write, checked to lie inside the output folder. Nothing when it
// cannot be read; a FileError when it is not UTF-8.
std::optional<std::string> earlier_output(const fs::path& output) {
    std::string bytes;
    try {
        bytes = read_file_bytes(output);
    } catch (const FileError&) {
        return std::nullopt;
    }
    if (!is_valid_utf8(bytes)) {
        throw FileError("The earlier output " + output.string() + " is not valid UTF-8.");
    }
    return decode_text(bytes, "utf-8");
}

// What a run does with a file before its request, shared by the real run and
// the dry run so that a plan never differs from the run that follows it.
struct FileCheck {
    enum class Verdict { send, resumed, empty };
    Verdict verdict = Verdict::send;
    Request request;                      // the decoded text and its hash
    const PlannedFile* earlier = nullptr; // resumed: the planned output holding the earlier conversion
};

// Throws the file's refusals and read failures. `converted_in_this_run` stands
// for an entry this run would already have recorded (a project file that is
// also a source), which a dry run cannot find in the state.
FileCheck check_file(const FolderRunArgs& args, const RunPlan& plan, const MigrationState& state,
                     const PlannedFile& file, std::size_t* replaced, bool converted_in_this_run = false) {
    if (!file.input_refusal.empty()) {
        throw FileError(file.input_refusal);
    }
    FileCheck check;
    check.request.text = read_text_file(file.path, args.encoding, replaced);
    check.request.hash = sha256_hex(check.request.text);
    if (args.enable_resume) {
        check.earlier = resumed_output(plan, state, file, check.request.hash);
        if (check.earlier != nullptr || converted_in_this_run) {
            check.verdict = FileCheck::Verdict::resumed;
            return check;
        }
    }
    if (trim_utf8(check.request.text).empty()) {
        check.verdict = FileCheck::Verdict::empty;
        return check;
    }
    if (!file.output_refusal.empty()) {
        throw FileError(file.output_refusal);
    }
    return check;
}

class FolderRun {
public:
    FolderRun(const Migrator& migrator, const FolderRunArgs& args, const fs::path& output_real, const RunPlan& plan,
              MigrationState& state)
        : migrator_(migrator), args_(args), output_real_(output_real), plan_(plan), state_(state),
          total_(static_cast<int>(plan.files.size())), jobs_(std::max(1, args.jobs)), limit_(jobs_),
          details_(plan.files.size()), pending_(plan.files.size()), tallies_(plan.files.size()),
          started_at_(plan.files.size()) {
        for (const PlannedFile& file : plan.files) {
            FileOutcome outcome;
            outcome.path = file.rel.string();
            outcome.role = role_name(file.role);
            results_.files.push_back(std::move(outcome));
        }
    }

    ~FolderRun() { stop_workers(); }

    MigrationResults run() {
        try {
            run_files();
            drain();
        } catch (...) {
            stop_workers(); // no request outlives the run
            throw;
        }
        stop_workers();
        if (args_.enable_resume) {
            save_state(args_.output_dir, state_);
        }
        for (auto& triples : details_) {
            for (auto& triple : triples) {
                results_.details.push_back(std::move(triple));
            }
        }
        if (cancelled_) {
            results_.details.push_back({"", "CANCELLED", ""});
        }
        for (const FileOutcome& outcome : results_.files) {
            results_.usage += outcome.usage;
        }
        return std::move(results_);
    }

private:
    void run_files() {
        const PlannedFile* previous = nullptr;
        for (std::size_t slot = 0; slot < plan_.files.size(); ++slot) {
            const PlannedFile& file = plan_.files[slot];
            const bool parallel = jobs_ > 1 && file.role != FileRole::priority;
            if (!parallel || (previous != nullptr && previous->role != file.role)) {
                drain(); // a new pass, or a file that needs every earlier result
            } else {
                wait_for_slot();
            }
            previous = &file;
            if (is_cancelled()) {
                return;
            }
            start_file(slot);
            bool wait_for_cache = false;
            guarded(slot, [&] {
                std::optional<Request> request = prepare(slot);
                if (!request) {
                    return;
                }
                if (parallel) {
                    dispatch(slot, std::move(*request));
                    if (file.role == FileRole::source && migrator_.prompt_cache() && !context_.empty() &&
                        !cache_written_) {
                        // The cache entry exists once this reply has begun: the first request
                        // with the whole context goes alone, the rest then read it.
                        cache_written_ = true;
                        wait_for_cache = true;
                    }
                    return;
                }
                const RetryHook on_retry = [this](int number, double wait, const ApiError& error) {
                    log(retry_log_line(number, migrator_.max_retries(), wait, error.what()), "warning");
                };
                RequestHooks hooks(on_retry);
                hooks.tally = &tallies_[slot];
                const std::string converted = convert(file, *request, hooks);
                finish(slot, *request, converted);
                flush_state(); // a failed save counts as this file's failure
            });
            if (wait_for_cache) {
                drain();
            }
        }
    }

    // Everything before the request: refusals, reading, the resume decision, empty files.
    std::optional<Request> prepare(std::size_t slot) {
        const PlannedFile& file = plan_.files[slot];
        FileCheck check = check_file(args_, plan_, state_, file, &results_.files[slot].replaced);
        switch (check.verdict) {
        case FileCheck::Verdict::resumed:
            ++results_.resumed;
            settle(slot, "resumed");
            log("  [RESUME] " + file.base + " (already converted)", "info");
            if (file.role == FileRole::priority) {
                add_resumed_context(file, check.earlier->output);
            }
            return std::nullopt;
        case FileCheck::Verdict::empty:
            ++results_.skipped;
            settle(slot, "skipped");
            if (file.role != FileRole::ecosystem) {
                log("  [SKIP] " + file.base + " (empty file)", "warning");
            }
            return std::nullopt;
        case FileCheck::Verdict::send:
            break;
        }
        if (file.role == FileRole::ecosystem) {
            log("  Ecosystem: " + file.base + " \u2192 " + file.counterpart, "info");
        }
        return std::move(check.request);
    }

    // The request itself; safe on any thread (the context list does not change
    // while requests run in parallel).
    std::string convert(const PlannedFile& file, const Request& request, const RequestHooks& hooks) const {
        if (file.role == FileRole::ecosystem) {
            return migrator_.migrate_ecosystem_file(request.text, file.base, file.counterpart, args_.source_lang,
                                                    args_.target_lang, hooks);
        }
        static const std::vector<ContextSnippet> no_context;
        const auto& context = file.role == FileRole::source ? context_ : no_context;
        return migrator_.migrate_code(request.text, args_.source_lang, args_.target_lang, args_.extra_instructions,
                                      context, hooks);
    }

    // Everything after the request: the output, the context, the counts and the entry.
    void finish(std::size_t slot, const Request& request, const std::string& converted) {
        const PlannedFile& file = plan_.files[slot];
        write_output(file, converted);
        if (file.role == FileRole::priority) {
            context_.push_back({file.base, converted});
        }
        ++results_.success;
        details_[slot].push_back({file.base, "OK", file.output.string()});
        settle(slot, "ok").output = file.output.string();
        record(slot, {request.hash, "", file.output.string(), "ok", ""});
    }

    // ---- the worker pool ----

    struct Completion {
        std::size_t slot = 0;
        std::string converted;
        std::exception_ptr error;
    };
    // What workers hand back to this thread: a retry line to log, or a finished request.
    struct Event {
        std::optional<std::pair<std::string, std::string>> log_line;
        std::optional<Completion> completion;
    };

    void dispatch(std::size_t slot, Request request) {
        pending_[slot] = std::move(request);
        if (workers_.empty()) {
            for (int i = 0; i < jobs_; ++i) {
                workers_.emplace_back([this] { work(); });
            }
        }
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(slot);
            ++in_flight_;
        }
        work_ready_.notify_one();
    }

    void work() {
        for (;;) {
            std::size_t slot = 0;
            {
                std::unique_lock lock(mutex_);
                work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
                if (queue_.empty()) {
                    return;
                }
                slot = queue_.front();
                queue_.pop_front();
            }
            Completion completion{slot, {}, {}};
            std::size_t send_number = 0;
            RequestHooks hooks;
            hooks.tally = &tallies_[slot];
            // Every attempt, retries included, waits for one of the `limit_` places to send.
            hooks.before_send = [this, &send_number] {
                std::unique_lock lock(mutex_);
                send_allowed_.wait(lock, [this] { return stopping_ || sending_ < limit_; });
                if (stopping_) {
                    throw Error("The run ended before this request was sent.");
                }
                ++sending_;
                send_number = ++sends_;
            };
            hooks.after_send = [this] {
                {
                    std::lock_guard lock(mutex_);
                    --sending_;
                }
                send_allowed_.notify_one();
            };
            hooks.on_retry = [this, &send_number](int number, double wait, const ApiError& error) {
                std::lock_guard lock(mutex_);
                // The account says slow down: let half as many into flight. Requests sent
                // before the last cut tell of the old limit, so they cut nothing more.
                const bool throttled =
                    error.kind() == ApiErrorKind::rate_limit || error.kind() == ApiErrorKind::overloaded;
                if (throttled && send_number > last_cut_) {
                    limit_ = std::max(1, limit_ / 2);
                    last_cut_ = sends_;
                    successes_in_a_row_ = 0;
                }
                events_.push_back({std::pair{retry_log_line(number, migrator_.max_retries(), wait, error.what()),
                                             std::string("warning")},
                                   std::nullopt});
                event_ready_.notify_one();
            };
            try {
                completion.converted = convert(plan_.files[slot], *pending_[slot], hooks);
            } catch (...) {
                completion.error = std::current_exception();
            }
            {
                std::lock_guard lock(mutex_);
                events_.push_back({std::nullopt, std::move(completion)});
            }
            event_ready_.notify_one();
        }
    }

    // Handles what the workers sent until a worker is free for the next file.
    void wait_for_slot() {
        wait_until([this] { return in_flight_ < jobs_; });
    }

    // Handles what the workers sent until nothing is in flight.
    void drain() {
        wait_until([this] { return in_flight_ == 0; });
    }

    template <typename Done> void wait_until(Done done) {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!events_.empty()) {
                std::deque<Event> batch;
                batch.swap(events_);
                lock.unlock();
                handle(batch);
                lock.lock();
                continue;
            }
            if (done()) {
                return;
            }
            event_ready_.wait(lock, [this] { return !events_.empty(); });
        }
    }

    // Records a batch of results; the state is saved once for the whole batch.
    void handle(std::deque<Event>& batch) {
        std::vector<std::size_t> converted;
        for (Event& event : batch) {
            if (event.log_line) {
                log(event.log_line->first, event.log_line->second);
                continue;
            }
            Completion& completion = *event.completion;
            const std::size_t slot = completion.slot;
            const int errors_before = results_.errors;
            guarded(slot, [&] {
                if (completion.error) {
                    std::rethrow_exception(completion.error);
                }
                finish(slot, *pending_[slot], completion.converted);
            });
            pending_[slot].reset();
            const bool succeeded = results_.errors == errors_before;
            if (succeeded) {
                converted.push_back(slot);
            }
            std::lock_guard lock(mutex_);
            --in_flight_;
            if (succeeded && ++successes_in_a_row_ >= limit_ && limit_ < jobs_) {
                ++limit_; // a round of successes: one more may go
                successes_in_a_row_ = 0;
                send_allowed_.notify_one();
            }
        }
        if (!dirty_ || !args_.enable_resume) {
            return;
        }
        try {
            flush_state();
        } catch (const std::exception& error) {
            // As after one file: each conversion of the batch now counts as failed too.
            for (std::size_t slot : converted) {
                record_failure(slot, error.what());
            }
            flush_state(); // a second failure ends the run
        }
    }

    void stop_workers() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            queue_.clear();
        }
        work_ready_.notify_all();
        send_allowed_.notify_all();
        for (std::thread& worker : workers_) {
            worker.join();
        }
        workers_.clear();
    }

    // A refused key, a forbidden model or a model the endpoint does not serve
    // would fail every later file the same way: nothing more is started.
    void note_hopeless(const ApiError& error) {
        if (!results_.stop_reason.empty()) {
            return;
        }
        const std::string text = lower_ascii(error.what());
        const std::string model = migrator_.model();
        if (error.http_status() == 401) {
            results_.stop_reason = "The service refused the API key (HTTP 401), so no further file was started. "
                                   "Check the key (-k or ANTHROPIC_API_KEY), then run the same command again.";
        } else if (error.http_status() == 403) {
            results_.stop_reason = "The API key may not use this model or endpoint (HTTP 403), so no further file "
                                   "was started. Check the key's permissions, then run the same command again.";
        } else if (error.http_status() == 404 && text.find("model") != std::string::npos) {
            results_.stop_reason = "The endpoint does not serve the model " + model +
                                   " (HTTP 404), so no further file was started. Choose a model it serves with -m, "
                                   "then run the same command again.";
        }
    }

    bool is_cancelled() {
        const bool stopped = !results_.stop_reason.empty();
        if (!stopped && (!args_.cancel_check || !args_.cancel_check())) {
            return false;
        }
        results_.skipped += total_ - index_;
        cancelled_ = true;
        return true;
    }

    void start_file(std::size_t slot) {
        const PlannedFile& file = plan_.files[slot];
        started_at_[slot] = std::chrono::steady_clock::now();
        ++index_;
        if (args_.on_progress) {
            args_.on_progress(file.base, index_, total_);
        }
    }

    void log(const std::string& message, const std::string& tag) {
        if (args_.on_log) {
            args_.on_log(message, tag);
        }
    }

    void add_resumed_context(const PlannedFile& file, const fs::path& output) {
        if (args_.enable_context) {
            if (auto text = earlier_output(output)) {
                context_.push_back({file.base, std::move(*text)});
            }
        }
    }

    // Replaces the path whole (temporary file, then rename): never writes through
    // a link, never into a folder that resolves outside the output folder, never
    // over a file the run reads.
    void write_output(const PlannedFile& file, const std::string& text) {
        const fs::path& path = file.output;
        if (auto id = identity_of(path, false); id && plan_.input_identities.count(*id)) {
            throw FileError("output would overwrite an input file: " + path.string());
        }
        if (auto refusal = ensure_folder_inside(args_.output_dir, output_real_, file.rel.parent_path(), true)) {
            throw FileError(*refusal);
        }
        replace_file(path, path.parent_path() / ("." + path.filename().string() + ".quorvane-tmp"), text, false);
    }

    // Stores the entry; the state is written by the next flush_state.
    void record(std::size_t slot, FileEntry entry) {
        const PlannedFile& file = plan_.files[slot];
        entry.source_path = file.path.string();
        entry.timestamp = local_timestamp();
        state_.mark_done(file.rel.string(), entry);
        dirty_ = true;
    }

    void flush_state() {
        if (dirty_ && args_.enable_resume) {
            save_state(args_.output_dir, state_);
        }
        dirty_ = false;
    }

    // The file's outcome, with its time and what its requests cost so far.
    FileOutcome& settle(std::size_t slot, const char* status) {
        FileOutcome& outcome = results_.files[slot];
        outcome.status = status;
        outcome.requests = tallies_[slot].requests;
        outcome.usage = tallies_[slot].usage;
        outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_at_[slot]).count();
        if (args_.on_file_done) {
            args_.on_file_done(slot, outcome);
        }
        return outcome;
    }

    void record_failure(std::size_t slot, const std::string& message) {
        settle(slot, "error").message = message;
        results_.files[slot].output.reset();
        ++results_.errors;
        details_[slot].push_back({plan_.files[slot].base, "ERROR", message});
        record(slot, {"", "", "", "error", ""}); // a failure here ends the run
    }

    // A file's failure is counted, recorded and saved, and the run goes on; a
    // failure to record or save it ends the run.
    template <typename Work> void guarded(std::size_t slot, Work&& work) {
        std::string message;
        try {
            work();
            return;
        } catch (const ApiError& error) {
            message = error.what();
            note_hopeless(error);
        } catch (const std::exception& error) {
            message = error.what();
        } catch (...) {
            message = "unknown error";
        }
        record_failure(slot, message);
        flush_state();
    }

    const Migrator& migrator_;
    const FolderRunArgs& args_;
    const fs::path& output_real_;
    const RunPlan& plan_;
    MigrationState& state_;
    std::vector<ContextSnippet> context_;
    MigrationResults results_;
    int total_ = 0;
    int index_ = 0;
    bool cancelled_ = false;
    bool cache_written_ = false; // the first request with the whole context has been answered
    bool dirty_ = false;         // entries recorded since the last save
    const int jobs_;

    // Shared with the workers, under mutex_.
    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable event_ready_;
    std::deque<std::size_t> queue_;
    std::deque<Event> events_;
    int in_flight_ = 0;
    int limit_;
    int successes_in_a_row_ = 0;
    bool stopping_ = false;
    std::condition_variable send_allowed_;
    int sending_ = 0;          // attempts on the wire now; at most limit_
    std::size_t sends_ = 0;    // attempts sent so far
    std::size_t last_cut_ = 0; // the value of sends_ when the limit was last halved

    std::vector<std::vector<DetailTriple>> details_; // per file, in processing order
    std::vector<std::optional<Request>> pending_;    // requests in flight, by file
    std::vector<RequestTally> tallies_;              // requests and tokens, by file
    std::vector<std::chrono::steady_clock::time_point> started_at_;
    std::vector<std::thread> workers_;
};

} // namespace

std::int64_t estimate_tokens(std::size_t bytes) {
    return static_cast<std::int64_t>(std::ceil(static_cast<double>(bytes) / BYTES_PER_TOKEN));
}

RunEstimate estimate_folder(const FolderRunArgs& args, const ModelInfo* model) {
    std::error_code error;
    fs::path output_real = fs::canonical(args.output_dir, error);
    if (error) {
        output_real = fs::weakly_canonical(fs::absolute(args.output_dir, error), error); // not made yet
    }
    const MigrationState state = args.enable_resume ? load_state(args.output_dir) : MigrationState{};
    const RunPlan plan = plan_run(args, output_real);
    RunEstimate estimate;
    std::vector<ContextSnippet> context;
    std::map<std::string, std::vector<std::string>> counterparts; // output folder + counterpart -> files
    std::set<std::string> converted;                              // paths this run would record as converted
    std::set<std::string> cached_prefixes;                        // what --prompt-cache would have written
    const std::int64_t min_prefix = model != nullptr ? model->min_cache_prefix : DEFAULT_MIN_CACHE_PREFIX;
    bool small_prefix_warned = false;
    for (const PlannedFile& file : plan.files) {
        PlannedStep step;
        step.path = file.rel.string();
        step.role = role_name(file.role);
        step.output = file.output.string();
        if (file.role == FileRole::ecosystem) {
            counterparts[(file.rel.parent_path() / file.counterpart).string()].push_back(step.path);
        }
        try {
            std::size_t replaced = 0;
            FileCheck check = check_file(args, plan, state, file, &replaced, converted.count(step.path) > 0);
            if (replaced > 0) {
                estimate.warnings.push_back(step.path + ": " + std::to_string(replaced) + " byte sequence(s) are not " +
                                            args.encoding +
                                            " and would be sent as U+FFFD; choose the encoding with -e");
            }
            const std::string& text = check.request.text;
            if (check.verdict == FileCheck::Verdict::resumed) {
                step.status = "resumed";
                if (check.earlier != nullptr && file.role == FileRole::priority && args.enable_context) {
                    if (auto earlier = earlier_output(check.earlier->output)) {
                        context.push_back({file.base, std::move(*earlier)});
                    }
                }
            } else if (check.verdict == FileCheck::Verdict::empty) {
                step.status = "skipped";
            } else {
                step.status = "send";
                converted.insert(step.path);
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
                        context.push_back({file.base, text}); // its conversion, guessed at its own size
                    }
                }
                const std::int64_t source_tokens = estimate_tokens(text.size());
                step.input_tokens = estimate_tokens(system.size() + prompt.size());
                step.output_low = static_cast<std::int64_t>(static_cast<double>(source_tokens) * OUTPUT_RATIO_LOW);
                step.output_high = static_cast<std::int64_t>(static_cast<double>(source_tokens) * OUTPUT_RATIO_HIGH);
                if (source_tokens > MAX_TOKENS) {
                    estimate.warnings.push_back(step.path + ": likely truncated: its conversion is estimated at " +
                                                std::to_string(source_tokens) + " tokens, beyond the " +
                                                std::to_string(MAX_TOKENS) + "-token reply limit");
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
                                                    "-token minimum the model caches: --prompt-cache saves nothing");
                    }
                } else {
                    (cached_prefixes.insert(prefix).second ? estimate.cache_write_tokens
                                                           : estimate.cache_read_tokens) += prefix_tokens;
                    estimate.cached_plain_input += step.input_tokens - prefix_tokens;
                }
                ++estimate.requests;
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

std::string retry_log_line(int retry_number, int retry_limit, double wait_seconds, const std::string& error_text) {
    char wait[32];
    const auto end = std::to_chars(wait, wait + sizeof wait, wait_seconds, std::chars_format::fixed, 1).ptr;
    return "  Retry " + std::to_string(retry_number) + "/" + std::to_string(retry_limit) + " in " +
           std::string(wait, end) + "s: " + error_text;
}

MigrationResults Migrator::migrate_folder(const FolderRunArgs& args) const {
    // Before anything is sent: the output folder must be usable and ours alone.
    const OutputFolder output = prepare_output_folder(args.output_dir);
    MigrationState state;
    if (args.enable_resume) {
        state = load_state(args.output_dir);
    }
    state.source_lang = args.source_lang;
    state.target_lang = args.target_lang;
    const RunPlan plan = plan_run(args, output.real);
    return FolderRun(*this, args, output.real, plan, state).run();
}

} // namespace quorvane
