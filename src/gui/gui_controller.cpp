/*
 * Turns the window's presses into plans and conversions on a worker thread, brings the worker's
 * words back to the window, and holds the start-up of the desktop program. A press goes through
 * validate(), which gives a config or a warning, and then to a detached thread that holds copies
 * of the config and of the pointer to Shared. From there the worker reaches the view only through
 * Shared's queue, which drain() empties on the window's thread in the order it was filled.
 * is_running goes up before the thread starts and comes down in finish(), and no second run starts
 * in between. run_gui() builds the window, the view and the controller in that order, so they are
 * destroyed in the reverse one.
 */
#include "gui/gui_controller.hpp"

#include "gui/gui_settings.hpp"

#include "core/catalogue/languages.hpp"
#include "core/convert/migrator.hpp"
#include "core/report/run_estimate.hpp"
#include "core/report/run_report.hpp"
#include "core/report/run_summary.hpp"
#include "core/run/folder_run.hpp"
#include "core/run/run_plan.hpp"
#include "core/text/unicode_text.hpp"
#include "core/verify/command_runner.hpp"
#include "core/verify/verify_repair.hpp"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QIcon>
#include <QMainWindow>
#include <QMessageBox>
#include <QMetaObject>
#include <QPushButton>
#include <QSocketNotifier>
#include <QUrl>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <iostream>
#include <mutex>
#include <optional>
#include <sys/socket.h>
#include <thread>
#include <typeinfo>
#include <unistd.h>

namespace quorvane {

// What a run's worker shares with the window. The worker may outlive the
// controller (the window closes during a run); posting then does nothing.
struct MigrationController::Shared {
    // Used from both threads: the window raises is_running and cancel_flag, the worker lowers
    // is_running in finish().
    ConversionState state;
    std::shared_ptr<I18n> i18n;
    EngineFactory engine;
    // This and the runner are called on the worker's thread. They default to the folder functions;
    // set_planner() and set_runner() replace them.
    Planner planner = [](const FolderRunArgs& args, const ModelInfo* price) { return estimate_folder(args, price); };
    Runner runner = [](const Migrator& migrator, const FolderRunArgs& args) { return migrate_folder(migrator, args); };
    // Not owned. Queued calls use it on the window's thread while the receiver lives, so the view
    // has to outlive the controller.
    MigratorView* view = nullptr;
    MigrationController* owner = nullptr; // reached only from calls posted while it lives

    // Guards receiver. It is held across both the null test and the posting, so the destructor
    // cannot delete the receiver between the two.
    std::mutex post_mutex;
    QObject* receiver = nullptr; // lives on the window's thread; null once the controller is gone

    // Everything the worker tells the window goes through one queue, in its
    // order: log lines, statuses, the progress, the end. The window takes at
    // most BATCH items a turn, each run of lines as one insertion, so a run
    // that logs 100,000 lines posts a few hundred calls and the window keeps
    // answering between them.
    static constexpr std::size_t BATCH = 2000;
    // Holds either a log line or a call. With a line set, the call stays empty and drain() does
    // not run it.
    struct Item {
        std::optional<MigratorView::LogLine> line;
        std::function<void()> call;
    };
    // Guards queue and drain_posted. It is released before post_mutex is taken, so the two are not
    // held together and cannot deadlock.
    std::mutex queue_mutex;
    std::deque<Item> queue;
    // True from the moment a drain is posted until a turn leaves the queue empty. While it is
    // true, new items are just appended.
    bool drain_posted = false;
    bool draining = false; // window's thread only

    // Called from either thread. The exchange under the lock lets only the first item after an
    // empty queue post a drain: if 500 lines arrive before the window gets its turn, one call is
    // posted, not 500.
    void enqueue(Item item) {
        bool post_drain = false;
        {
            std::lock_guard lock(queue_mutex);
            queue.push_back(std::move(item));
            post_drain = !std::exchange(drain_posted, true);
        }
        if (post_drain) {
            // A bare `this` is enough: the call runs only while the receiver lives, and the
            // controller keeps its reference to Shared until after it has deleted the receiver.
            post_to_window([this] { drain(); });
        }
    }
    // The queued connection makes the call wait for the event loop even when the poster is the
    // window's own thread, as it is for the line that cancel_migration() logs.
    void post_to_window(std::function<void()> call) {
        std::lock_guard lock(post_mutex);
        if (receiver != nullptr) {
            QMetaObject::invokeMethod(receiver, std::move(call), Qt::QueuedConnection);
        }
    }
    // On the window's thread. A call may open a dialog, whose event loop may
    // bring the next turn early: that turn waits for this one.
    void drain() {
        // Taking items now would show them ahead of what the outer turn still has in hand, so this
        // turn takes nothing and posts itself again.
        if (draining) {
            post_to_window([this] { drain(); });
            return;
        }
        draining = true;
        // The items are moved out under the lock and handled after its release. The worker can go
        // on queueing while the view inserts text, and a call that queues something itself does
        // not lock the mutex twice.
        std::vector<Item> taken;
        bool more = false;
        {
            std::lock_guard lock(queue_mutex);
            // With 4,500 items waiting, three turns take 2,000, 2,000 and 500; the first two find
            // more and post the next.
            const std::size_t count = std::min(queue.size(), BATCH);
            taken.assign(std::make_move_iterator(queue.begin()),
                         std::make_move_iterator(queue.begin() + static_cast<std::ptrdiff_t>(count)));
            queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(count));
            more = !queue.empty();
            // Stays true while items are left, because this turn posts the next drain itself; a
            // false here would let enqueue() post a second one alongside it.
            drain_posted = more;
        }
        std::vector<MigratorView::LogLine> lines;
        for (Item& item : taken) {
            if (item.line) {
                lines.push_back(std::move(*item.line));
                continue;
            }
            // The lines gathered so far go out before the call, or a status would overtake them.
            // Two lines, a status and a line become an insertion of two, the call, and an
            // insertion of one.
            if (!lines.empty()) {
                view->log_lines(lines);
                lines.clear();
            }
            item.call();
        }
        if (!lines.empty()) {
            view->log_lines(lines);
        }
        draining = false;
        if (more) {
            post_to_window([this] { drain(); });
        }
    }

    // Runs `call` on the window's thread after everything queued before it;
    // nothing runs once the controller is gone.
    void post(std::function<void()> call) { enqueue({std::nullopt, std::move(call)}); }
    void log_safe(const std::string& message, const std::string& tag = "info") {
        enqueue({MigratorView::LogLine{QString::fromStdString(message), tag}, {}});
    }
    void update_progress(double value) {
        MigratorView* target = view;
        post([target, value] { target->set_progress_var(value); });
    }
    // A status by its key, so that it follows a change of language.
    void set_status(const std::string& key, int count = 0) {
        MigratorView* target = view;
        post([target, key, count] { target->show_status(key, count); });
    }
    // The worker's last word: the buttons back, after every line it posted.
    void finish(bool planning) {
        // Lowered at once, not in the posted call: when the window has closed, that call no longer
        // runs, and run_gui() reads this flag to learn whether a worker is still busy.
        state.is_running = false;
        MigratorView* target = view;
        post([target, planning] { target->set_running_state(false, planning); });
    }
    // A plan or run the user stopped before the engine had anything to say.
    void end_cancelled(bool planning) {
        log_safe(i18n->t("status_cancelled"), "warning");
        set_status("status_cancelled");
        finish(planning);
    }
    // Cancel as the engine asks for it, on the worker.
    CancelCheck cancel_check() {
        // Holds a bare `this`, so the check must not be kept past the run. During the run the
        // worker's own shared pointer keeps Shared alive.
        return [this] { return state.cancel_flag.load(); };
    }
};

namespace {

// What counts as blank is decided by the core's trim_utf8(), not by QString::trimmed(), hence the
// way through UTF-8.
QString trimmed(const QString& text) {
    return QString::fromStdString(trim_utf8(text.toStdString()));
}

// The engine falls back to ANTHROPIC_API_KEY; with neither, every file would fail alike.
bool has_api_key(const std::string& typed) {
    // A variable that is set but empty counts as no key. `typed` has to be trimmed already, as it
    // is in both callers, or a few spaces would pass for a key.
    const char* from_environment = std::getenv("ANTHROPIC_API_KEY");
    return !typed.empty() || (from_environment != nullptr && *from_environment != '\0');
}

// Taken when the constructor gets an empty factory. A factory runs on the worker's thread, once a
// run and after the files are counted; the prompt cache is not its concern, as run_migration()
// sets that on whichever engine comes back.
std::unique_ptr<Migrator> default_engine(const ConversionConfig& config) {
    return std::make_unique<Migrator>(config.api_key, config.model);
}

// The folder a chooser opens in: the one the field names, else its nearest
// existing parent, else the home folder.
QString starting_folder(const QString& typed) {
    QDir folder(typed.isEmpty() ? QDir::homePath() : typed);
    for (int depth = 0; depth < 64 && !folder.exists(); ++depth) {
        if (!folder.cdUp()) {
            return QDir::homePath();
        }
    }
    return folder.exists() ? folder.absolutePath() : QDir::homePath();
}

// Plan and run both build their arguments here, so an estimate is made with the same folders,
// filters and options as the run. The callbacks and the cancel check are left for the caller to
// set; the key, the model and the prompt cache are not passed on here.
FolderRunArgs run_args(const ConversionConfig& config, const I18n& i18n) {
    FolderRunArgs args;
    args.audience = Audience::window;
    args.window_labels = window_labels(i18n);
    args.input_dir = config.input_dir;
    args.output_dir = config.output_dir;
    args.source_lang = config.source_lang;
    args.target_lang = config.target_lang;
    args.source_extensions = get_extensions(config.source_lang);
    args.target_extension = get_target_extension(config.target_lang);
    args.extra_instructions = config.extra_instructions;
    args.encoding = config.encoding;
    args.enable_resume = config.enable_resume;
    args.enable_context = config.enable_context;
    args.enable_ecosystem = config.enable_ecosystem;
    args.use_gitignore = config.use_gitignore;
    args.jobs = config.jobs;
    args.exclude = config.exclude;
    args.verify.command = config.verify_command;
    args.verify.rounds = config.repair_rounds;
    args.interfaces = config.interfaces;
    args.interfaces_budget = config.interfaces_budget;
    return args;
}

std::string tag_of(SummaryLine::Kind kind) {
    // There is no default label, so a compiler can warn when a new kind is not handled. Info
    // leaves the switch for the last return, which also answers a value outside the enum.
    switch (kind) {
    case SummaryLine::Kind::warning:
        return "warning";
    case SummaryLine::Kind::error:
    case SummaryLine::Kind::verify:
        return "error";
    case SummaryLine::Kind::info:
        break;
    }
    return "info";
}

} // namespace

// Has to run on the window's thread. The bound callbacks capture `this`, so the controller must
// live as long as the view can still deliver events.
MigrationController::MigrationController(MigratorView& view, std::shared_ptr<I18n> i18n, EngineFactory engine)
    : view_(view), i18n_(std::move(i18n)), shared_(std::make_shared<Shared>()) {
    shared_->i18n = i18n_;
    shared_->engine = engine ? std::move(engine) : EngineFactory(default_engine);
    shared_->view = &view_;
    shared_->owner = this;
    // A QObject belongs to the thread that creates it, and that decides where the queued calls
    // run. It has no parent; the destructor deletes it.
    shared_->receiver = new QObject;
    warn_ = [this](const QString& message) {
        QMessageBox::warning(&view_.window(), QString::fromStdString(i18n_->t("warning_title")), message);
    };
    choose_folder_ = [this](const QString& title, const QString& start_folder) {
        return QFileDialog::getExistingDirectory(&view_.window(), title, start_folder);
    };
    open_folder_ = [](const QString& folder) { return QDesktopServices::openUrl(QUrl::fromLocalFile(folder)); };

    view_.bind_browse_input([this] { browse(true); });
    view_.bind_browse_output([this] { browse(false); });
    view_.bind_run([this] { start_migration(); });
    view_.bind_plan([this] { start_plan(); });
    view_.bind_cancel([this] { cancel_migration(); });
    view_.bind_clear_log([this] { view_.clear_log(); });
    view_.bind_open_output([this] { open_output(); });
    view_.bind_language_change([this](const std::string& code) { on_language_change(code); });
    view_.bind_source_lang_change([this] { on_lang_pair_change(); });
    view_.bind_target_lang_change([this] { on_lang_pair_change(); });
    view_.apply_language();
    view_.update_open_output();
}

MigrationController::~MigrationController() {
    QObject* receiver = nullptr;
    {
        // Taking the lock waits for a post in progress; once the pointer is null, later posts from
        // a worker that runs on do nothing.
        std::lock_guard lock(shared_->post_mutex);
        receiver = std::exchange(shared_->receiver, nullptr);
    }
    delete receiver; // drops the calls still queued for it
}

bool MigrationController::is_running() const {
    return shared_->state.is_running;
}

const ConversionState& MigrationController::state() const {
    return shared_->state;
}

void MigrationController::browse(bool input) {
    const QString current = trimmed(input ? view_.input_var() : view_.output_var());
    const QString title = QString::fromStdString(i18n_->t(input ? "browse_input_title" : "browse_output_title"));
    const QString folder = choose_folder_(title, starting_folder(current));
    // Empty means the chooser was cancelled: the field keeps what it had.
    if (!folder.isEmpty()) {
        if (input) {
            view_.set_input_var(QDir::toNativeSeparators(folder));
        } else {
            view_.set_output_var(QDir::toNativeSeparators(folder));
        }
    }
    // The dialog may leave no control focused (Return in its completion list):
    // the focus goes back to the field the folder is for.
    if (!view_.window().isActiveWindow()) {
        view_.window().activateWindow();
    }
    view_.widget(input ? "input_entry" : "output_entry")->setFocus(Qt::TabFocusReason);
}

void MigrationController::on_language_change(const std::string& code) {
    // The language has to change before the view is told to apply it, or the old one would be
    // applied again.
    i18n_->set_lang(code);
    view_.apply_language();
}

void MigrationController::on_lang_pair_change() {
    view_.update_ext_info();
}

// The standard message box blocks in an event loop of its own, so nothing after warn_() happens
// until the user has answered. With a null field the focus stays where it is.
void MigrationController::warn(const QString& message, QWidget* field) {
    warn_(message);
    if (!view_.window().isActiveWindow()) {
        view_.window().activateWindow();
    }
    if (field != nullptr) {
        // A Qt line edit that gets the focus for this reason selects its whole text, as when the
        // user tabs into it, so typing replaces the refused entry.
        field->setFocus(Qt::TabFocusReason);
    }
}

// Gives a config, or nothing after the user has been warned, so a caller simply returns. A plan is
// checked like a run except for the key. The output folder need not exist yet; it must only be
// named.
std::optional<ConversionConfig> MigrationController::validate(bool for_plan) {
    const QString source = view_.source_lang_var();
    const QString target = view_.target_lang_var();
    const QString input = trimmed(view_.input_var());
    const QString output = trimmed(view_.output_var());
    const QString api_key = trimmed(view_.api_key_var());
    const std::string model = view_.get_selected_model_code();
    // A folder needs the read permission to be listed and the execute permission to be entered.
    // For an empty field the answer is not used, since the chain below stops earlier.
    const bool input_readable = QFileInfo(input).isReadable() && QFileInfo(input).isExecutable();
    // The first failure wins, and its second name is the control that gets the focus. The order
    // matters: with both languages empty the user hears that the source is missing, not that the
    // two are the same. The last pair spells out its types because nullptr alone would deduce a
    // different pair.
    const std::pair<const char*, const char*> failure =
        source.isEmpty()                                   ? std::pair{"err_no_source", "source_lang_combo"}
        : target.isEmpty()                                 ? std::pair{"err_no_target", "target_lang_combo"}
        : source == target                                 ? std::pair{"err_same_lang", "target_lang_combo"}
        : input.isEmpty()                                  ? std::pair{"err_no_input", "input_entry"}
        : !QFileInfo(input).isDir()                        ? std::pair{"err_input_missing", "input_entry"}
        : !input_readable                                  ? std::pair{"err_input_unreadable", "input_entry"}
        : output.isEmpty()                                 ? std::pair{"err_no_output", "output_entry"}
        : model.empty()                                    ? std::pair{"err_no_model", "model_combo"}
        : !plausible_model_id(model)                       ? std::pair{"err_bad_model", "model_combo"}
        : !for_plan && !has_api_key(api_key.toStdString()) ? std::pair{"err_no_key", "api_key_entry"}
                                                           : std::pair<const char*, const char*>{nullptr, nullptr};
    if (failure.first != nullptr) {
        warn(QString::fromStdString(i18n_->t(failure.first)), view_.widget(failure.second));
        return std::nullopt;
    }
    // Every field is read here, on the window's thread, into plain values; the worker then needs
    // no widget, and edits made during the run do not reach it.
    ConversionConfig config;
    config.input_dir = input.toStdString();
    config.output_dir = output.toStdString();
    config.source_lang = source.toStdString();
    config.target_lang = target.toStdString();
    config.api_key = api_key.toStdString();
    config.model = model;
    config.encoding = view_.encoding_var().toStdString();
    config.extra_instructions = trimmed(view_.extra_instructions_var()).toStdString();
    config.enable_resume = view_.resume_var();
    config.enable_context = view_.context_var();
    config.enable_ecosystem = view_.ecosystem_var();
    config.use_gitignore = view_.gitignore_var();
    config.prompt_cache = view_.prompt_cache_var();
    config.jobs = view_.jobs_var();
    config.exclude = split_patterns(view_.exclude_var().toStdString());
    config.verify_command = trimmed(view_.verify_var()).toStdString();
    config.repair_rounds = view_.rounds_var();
    config.interfaces = view_.interfaces_var();
    config.interfaces_budget = view_.interfaces_budget_var();
    return config;
}

void MigrationController::start_migration() {
    if (shared_->state.is_running) {
        return; // the Run button is disabled meanwhile; a queued press changes nothing
    }
    const std::optional<ConversionConfig> config = validate(false);
    if (!config) {
        return;
    }
    // Saving at the start too means that a program ended during the run keeps the settings the run
    // began with.
    if (save_settings_) {
        save_settings_();
    }
    // A local static is initialised once, so the shield goes up at the first run with a verify
    // command and later runs pass it by. It comes before the thread starts, hence before any
    // command of this run.
    if (!config->verify_command.empty()) {
        // The command may run code the model wrote: it must not read the key
        // from this process (its start-up environment, its memory).
        static const bool shielded = (shield_process_for_commands(SERVICE_SECRETS), true);
        (void)shielded;
    }
    // The reset comes before is_running is raised, as that flag is part of the same state. All of
    // this is done before the thread starts, so the worker's own statuses come later and are not
    // overwritten.
    ConversionState& state = shared_->state;
    state.reset();
    state.is_running = true;
    view_.set_running_state(true);
    view_.set_progress_var(0);
    view_.show_status("status_counting");
    // Closing the window ends the program without waiting for this thread.
    std::thread(run_migration, shared_, *config).detach();
}

// To be called while nothing runs: the worker reads the planner without a lock. The same holds for
// set_runner().
void MigrationController::set_planner(Planner planner) {
    shared_->planner = std::move(planner);
}

void MigrationController::set_runner(Runner runner) {
    shared_->runner = std::move(runner);
}

// Follows start_migration(), but lets a missing key pass and leaves the progress bar and the
// status as they are. The second true marks the running state as a plan, and finish(true) ends it
// as one.
void MigrationController::start_plan() {
    if (shared_->state.is_running) {
        return;
    }
    const std::optional<ConversionConfig> config = validate(true);
    if (!config) {
        return;
    }
    if (save_settings_) {
        save_settings_();
    }
    ConversionState& state = shared_->state;
    state.reset();
    state.is_running = true;
    view_.set_running_state(true, true);
    std::thread(run_plan, shared_, *config).detach();
}

void MigrationController::cancel_migration() {
    // Queued before the flag is set: the worker's "Cancelled" comes after it.
    shared_->log_safe(i18n_->t("log_cancel_request"), "warning"); // after the lines already on their way
    // Only a request: the worker notices when cancel_check() is next asked, and the buttons come
    // back once it reaches finish().
    shared_->state.cancel_flag = true;
}

void MigrationController::open_output() {
    const QString folder = trimmed(view_.output_var());
    // Tested from left to right, so the desktop is asked to open only a folder that exists; its
    // refusal gets the same warning as a missing folder.
    if (folder.isEmpty() || !QFileInfo(folder).isDir() || !open_folder_(folder)) {
        warn(QString::fromStdString(i18n_->t("err_open_output", {{"path", folder.toStdString()}})),
             view_.widget("output_entry"));
        view_.update_open_output();
    }
}

// Runs on the worker's thread. Each path ends in one finish(true): a cancelled estimate gets it
// from end_cancelled() and returns, success and failure both fall through to the last line.
void MigrationController::run_plan(const std::shared_ptr<Shared>& shared, const ConversionConfig& config) {
    const I18n& i18n = *shared->i18n;
    try {
        shared->log_safe(i18n.t("log_plan_start", {{"src", config.source_lang}, {"tgt", config.target_lang}}));
        const ModelTable models = load_model_table();
        const ModelInfo* price = models.find(config.model);
        FolderRunArgs args = run_args(config, i18n);
        args.cancel_check = shared->cancel_check();
        const RunEstimate estimate = shared->planner(args, price);
        if (estimate.cancelled) {
            shared->end_cancelled(true);
            return;
        }
        // validate(true) let a missing key pass, so the plan's lines are told whether there is
        // one.
        for (const SummaryLine& line :
             plan_lines(estimate, args, config.model, price, models, has_api_key(config.api_key))) {
            shared->log_safe(line.text, tag_of(line.kind));
        }
        shared->set_status("status_done");
    } catch (const std::exception& failure) {
        shared->log_safe(i18n.t("log_fatal", {{"err", failure.what()}}), "error");
        shared->set_status("status_failed");
    }
    shared->finish(true);
}

// Runs on the worker's thread: counts the files, builds the engine, runs it, then reports. Each
// path calls finish(false) once: a cancelled count through end_cancelled(), an empty folder
// directly, all the others, exceptions included, at the end.
void MigrationController::run_migration(const std::shared_ptr<Shared>& shared, const ConversionConfig& config) {
    const I18n& i18n = *shared->i18n;
    try {
        // Counted here, off the window's thread: a tree of many files must not freeze it.
        const std::size_t count = count_source_files(config.input_dir, get_extensions(config.source_lang),
                                                     config.exclude, config.use_gitignore, shared->cancel_check());
        // Asked before the count is looked at: a count cut short by Cancel could be 0 and would
        // bring up the warning that there are no files.
        if (shared->state.cancel_flag) {
            shared->end_cancelled(false);
            return;
        }
        if (count == 0) {
            // The warning is a dialog, so it must run on the window's thread. finish() is queued
            // behind it, and drain() lets no later item pass, so the buttons come back after the
            // user has closed it.
            shared->post([shared] {
                shared->view->show_status("status_ready");
                shared->owner->warn(QString::fromStdString(shared->i18n->t("err_no_files")),
                                    shared->view->widget("input_entry"));
            });
            shared->finish(false);
            return;
        }
        shared->set_status("status_running");
        shared->log_safe(i18n.t("log_start", {{"src", config.source_lang}, {"tgt", config.target_lang}}));
        if (config.enable_resume) {
            shared->log_safe(i18n.t("log_resume_enabled"));
        }
        if (config.interfaces) {
            shared->log_safe(i18n.t("log_interfaces_enabled", {{"n", config.interfaces_budget}}));
        } else if (config.enable_context) { // the interfaces take the priority files' place
            shared->log_safe(i18n.t("log_context_enabled"));
        }
        if (config.enable_ecosystem) {
            shared->log_safe(i18n.t("log_ecosystem_enabled"));
        }
        shared->log_safe(i18n.t("log_scanning"));
        const ModelTable models = load_model_table();
        const std::unique_ptr<Migrator> migrator = shared->engine(config);
        migrator->set_prompt_cache(config.prompt_cache);

        FolderRunArgs args = run_args(config, i18n);
        // The bar counts settled files, and moves only when its whole percent does.
        int total_files = 0;
        // These are plain integers that the callbacks hold by reference, without a lock: the
        // callbacks have to come one at a time, and none after the runner has returned.
        int settled = 0;
        int shown_percent = 0;
        args.on_progress = [&](const std::string& file, int index, int total) {
            total_files = total;
            shared->log_safe(i18n.t("log_processing", {{"i", index}, {"n", total}, {"file", file}}));
        };
        // Each file's line as it settles, named by its path below the input folder.
        args.on_file_done = [&](std::size_t, const FileOutcome& outcome) {
            ++settled;
            // Integer division keeps the calls few: of 300 files, the first two give 0 and post
            // nothing, the third gives 1 and moves the bar. Until on_progress has told the total,
            // the percent is 0, which also avoids a division by zero.
            if (const int percent = total_files > 0 ? settled * 100 / total_files : 0; percent != shown_percent) {
                shown_percent = percent;
                shared->update_progress(percent);
            }
            // An outcome with another status moves the bar but gets no success or error line here.
            if (outcome.status == "ok") {
                shared->log_safe(i18n.t("log_success", {{"out", outcome.output.value_or("")}}), "success");
            } else if (outcome.status == "error") {
                shared->log_safe(i18n.t("log_error", {{"err", outcome.path + ": " + outcome.message.value_or("")}}),
                                 "error");
            }
            if (const std::optional<std::string> warning = decoding_warning(outcome, args)) {
                shared->log_safe(*warning, "warning");
            }
        };
        args.on_log = [&](const std::string& message, const std::string& tag) { shared->log_safe(message, tag); };
        args.cancel_check = shared->cancel_check();
        const MigrationResults results = shared->runner(*migrator, args);

        // A stop reason outranks Cancel: if the run was stopped by a failure and the user pressed
        // Cancel as well, it is reported as stopped, with its counts.
        const bool cancelled_by_user = shared->state.cancel_flag && results.stop_reason.empty();
        if (cancelled_by_user) {
            shared->log_safe(i18n.t("status_cancelled"), "warning");
        } else {
            // A run a hopeless failure stopped is not complete, whatever its counts say.
            std::string summary = i18n.t(results.stop_reason.empty() ? "log_complete" : "log_stopped",
                                         {{"s", results.success}, {"e", results.errors}, {"k", results.skipped}});
            if (results.resumed > 0) {
                summary += " | " + i18n.t("log_resumed", {{"r", results.resumed}});
            }
            shared->log_safe(summary);
        }
        if (results.verify) {
            shared->log_safe(verify_summary_line(*results.verify), results.verify->passed ? "success" : "error");
        }
        for (const SummaryLine& line : verify_failure_lines(results)) {
            shared->log_safe(line.text, tag_of(line.kind));
        }
        for (const std::string& failure : results.walk_errors) {
            shared->log_safe(failure, "error");
        }
        if (!results.stop_reason.empty()) {
            shared->log_safe(results.stop_reason, "error");
        }
        for (const std::string& warning : run_warnings(results, args)) {
            shared->log_safe(warning, "warning");
        }
        shared->log_safe(usage_line(results.usage, config.model, models, results.batch_usage));
        // Folders that could not be walked count with the failed files: two errors and one walk
        // error give 3, the number shown with the status.
        const int failed = results.errors + static_cast<int>(results.walk_errors.size());
        // A verification that was cancelled did not pass either, but it is no failure of the code
        // and must not be shown as one.
        const bool verify_fails = results.verify && !results.verify->passed && !results.verify->cancelled;
        // The first match wins. With 3 failures and a failed verification the status tells of the
        // failures; the log lines above tell of both.
        shared->set_status(cancelled_by_user              ? "status_cancelled"
                           : !results.stop_reason.empty() ? "status_failed"
                           : failed > 0                   ? "status_done_errors"
                           : verify_fails                 ? "status_verify_failed"
                                                          : "status_done",
                           failed);
    } catch (const std::exception& failure) {
        // An exception that left this function would end the whole program through std::terminate.
        // Caught here, it becomes a log line and a status, and the finish() below still gives the
        // buttons back.
        shared->log_safe(i18n.t("log_fatal", {{"err", failure.what()}}), "error");
        shared->set_status("status_failed");
        std::cerr << "Fatal error in the migration run (" << typeid(failure).name() << "): " << failure.what()
                  << std::endl;
    } catch (...) {
        shared->log_safe(i18n.t("log_fatal", {{"err", "an unknown failure ended the run"}}), "error");
        shared->set_status("status_failed");
        std::cerr << "Fatal error in the migration run: an unknown failure" << std::endl;
    }
    shared->finish(false);
}

void stop_running_command() {
    // A negative id sends the signal to the whole process group, so what the command started dies
    // with it. The test for more than 0 matters: with 0, kill() would reach the program's own
    // group.
    if (const pid_t group = running_command_group(); group > 0) {
        ::kill(-group, SIGKILL);
    }
}

// ---- desktop start ----

namespace {

// Written by the Qt message handler when the platform cannot start, instead of
// letting Qt abort with a core dump.
std::string& cannot_open_text() {
    // Allocated and not freed, so the text outlives the destruction of statics and the handler can
    // read it at any time.
    static std::string& text = *new std::string;
    return text;
}

// Only a fatal message ends the program; others are printed and Qt goes on. Returning from a fatal
// one would let Qt abort. _Exit() runs no destructors and flushes nothing, hence the explicit
// flush before it.
void exit_on_fatal(QtMsgType type, const QMessageLogContext&, const QString& message) {
    const QByteArray local = message.toLocal8Bit();
    std::fprintf(stderr, "%s\n", local.constData());
    if (type == QtFatalMsg) {
        std::fputs(cannot_open_text().c_str(), stderr);
        std::fflush(nullptr);
        std::_Exit(1);
    }
}

// One variable that is not empty is enough, which proves only that a platform was named. If it
// then cannot be opened, exit_on_fatal() takes over.
bool has_display() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') {
            return true;
        }
    }
    return false;
}

// SIGTERM and SIGINT close the window as the user would: through a socket
// pair that the event loop watches (a signal handler may only write).
int signal_fds[2] = {-1, -1};

// write() is among the few calls allowed in a signal handler. The byte's value means nothing, its
// arrival does. A signal that comes before the event loop runs leaves its byte waiting in the
// socket.
void on_close_signal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signal_fds[0], &byte, 1);
}

void close_on_signals() {
    // Without a socket pair the handlers are not installed, and both signals keep their default
    // action. SOCK_CLOEXEC keeps the pair out of programs started later.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signal_fds) != 0) {
        return;
    }
    struct sigaction action {};
    action.sa_handler = on_close_signal;
    sigemptyset(&action.sa_mask);
    // System calls that the signal interrupts are resumed where the system allows it, instead of
    // failing with EINTR in code that does not expect it.
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

} // namespace

// QApplication keeps references to argc and argv, so the caller's variables have to live until
// this returns.
int run_gui(int& argc, char** argv, const std::string& cannot_open, std::ostream& err) {
    if (!has_display()) {
        err << cannot_open;
        return 1;
    }
    cannot_open_text() = cannot_open;
    close_on_signals();
    // In place only while QApplication is built, which is when a missing platform shows; the null
    // handler afterwards brings back Qt's own.
    qInstallMessageHandler(exit_on_fatal);
    QApplication app(argc, argv);
    qInstallMessageHandler(nullptr);
    QSocketNotifier close_request(signal_fds[1], QSocketNotifier::Read);
    QObject::connect(&close_request, &QSocketNotifier::activated, &app, [] {
        char byte = 0;
        // The byte has to be taken out, or the notifier would fire again for it. quit() makes
        // exec() return, so the settings are saved just as after closing the window.
        [[maybe_unused]] const ssize_t got = ::read(signal_fds[1], &byte, 1);
        QApplication::quit();
    });

    QMainWindow window;
    const QString icon_path = QCoreApplication::applicationDirPath() + "/icon.ico";
    if (QFileInfo::exists(icon_path)) {
        const QIcon icon(icon_path);
        if (!icon.availableSizes().isEmpty()) {
            window.setWindowIcon(icon); // a file that is no usable icon leaves the default
        }
    }
    auto i18n = std::make_shared<I18n>("en");
    MigratorView view(window, i18n);
    WindowSettings settings;
    // The view needs an I18n to be built, so it starts in English and the saved language follows.
    // It is set before the controller exists, whose constructor applies it, so the window first
    // appears in that language.
    const std::string language = settings.restore(view);
    i18n->set_lang(language);
    view.set_ui_language_var(language);
    MigrationController controller(view, i18n);
    // The saver holds settings, view and i18n by reference; all three are declared before the
    // controller and so outlive it.
    controller.set_settings_saver([&] {
        static bool told = false; // once: the log is no place for a warning at every start
        if (!settings.save(view, i18n->lang()) && !std::exchange(told, true)) {
            view.log(QString::fromStdString(
                         i18n->t("warn_settings_not_saved", {{"path", settings.file_path().toStdString()}})),
                     "warning");
        }
    });
    window.show();
    app.exec();
    // Saves what changed since the last start of a run. The window's log can no longer be read, so
    // a failure goes to the error stream.
    if (!settings.save(view, i18n->lang())) {
        err << "The window's settings could not be saved to " << settings.file_path().toStdString() << "\n";
    }
    if (controller.is_running()) {
        stop_running_command(); // a verify command must not outlive the program
        // The state file is replaced atomically after every file: nothing is lost
        // by ending now, and the worker is not waited for.
        std::cout.flush();
        // _Exit() flushes no stream, so both kinds are flushed by hand. A plain return would
        // destroy objects that the worker may still be using.
        std::fflush(nullptr);
        std::_Exit(0);
    }
    return 0;
}

} // namespace quorvane
