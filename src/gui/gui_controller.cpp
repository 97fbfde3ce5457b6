#include "gui/gui_controller.hpp"

#include "core/languages.hpp"
#include "core/migrator.hpp"
#include "core/run_plan.hpp"
#include "core/unicode_text.hpp"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QIcon>
#include <QMainWindow>
#include <QMessageBox>
#include <QMetaObject>
#include <QPushButton>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <typeinfo>
#include <unistd.h>

namespace quorvane {

// What a run's worker shares with the window. The worker may outlive the
// controller (the window closes during a run); posting then does nothing.
struct MigrationController::Shared {
    ConversionState state;
    std::shared_ptr<I18n> i18n;
    EngineFactory engine;
    MigratorView* view = nullptr;

    std::mutex post_mutex;
    QObject* receiver = nullptr; // lives on the window's thread; null once the controller is gone

    // Queues `call` on the window's thread; calls run in posting order.
    void post(std::function<void()> call) {
        std::lock_guard lock(post_mutex);
        if (receiver != nullptr) {
            QMetaObject::invokeMethod(receiver, std::move(call), Qt::QueuedConnection);
        }
    }
    void log_safe(const std::string& message, const std::string& tag = "info") {
        MigratorView* target = view;
        post([target, text = QString::fromStdString(message), tag] { target->log(text, tag); });
    }
    void update_progress(double value) {
        MigratorView* target = view;
        post([target, value] { target->set_progress_var(value); });
    }
    void set_status(const std::string& text) {
        MigratorView* target = view;
        post([target, status = QString::fromStdString(text)] { target->set_status_var(status); });
    }
};

namespace {

QString trimmed(const QString& text) {
    return QString::fromStdString(trim_utf8(text.toStdString()));
}

// The engine falls back to ANTHROPIC_API_KEY; with neither, every file would fail alike.
bool has_api_key(const QString& typed) {
    const char* from_environment = std::getenv("ANTHROPIC_API_KEY");
    return !typed.isEmpty() || (from_environment != nullptr && *from_environment != '\0');
}

std::unique_ptr<Migrator> default_engine(const ConversionConfig& config) {
    return std::make_unique<Migrator>(config.api_key, config.model);
}

} // namespace

MigrationController::MigrationController(MigratorView& view, std::shared_ptr<I18n> i18n, EngineFactory engine)
    : view_(view), i18n_(std::move(i18n)), shared_(std::make_shared<Shared>()) {
    shared_->i18n = i18n_;
    shared_->engine = engine ? std::move(engine) : EngineFactory(default_engine);
    shared_->view = &view_;
    shared_->receiver = new QObject;
    warn_ = [this](const QString& message) { QMessageBox::warning(&view_.window(), QString(), message); };
    choose_folder_ = [this](const QString& title) { return QFileDialog::getExistingDirectory(&view_.window(), title); };

    view_.bind_browse_input([this] { browse_input(); });
    view_.bind_browse_output([this] { browse_output(); });
    view_.bind_run([this] { start_migration(); });
    view_.bind_cancel([this] { cancel_migration(); });
    view_.bind_clear_log([this] { view_.clear_log(); });
    view_.bind_language_change([this](const std::string& code) { on_language_change(code); });
    view_.bind_source_lang_change([this] { on_lang_pair_change(); });
    view_.bind_target_lang_change([this] { on_lang_pair_change(); });
    view_.apply_language();
}

MigrationController::~MigrationController() {
    QObject* receiver = nullptr;
    {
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

void MigrationController::browse_input() {
    const QString folder = choose_folder_(QString::fromStdString(i18n_->t("browse_input_title")));
    if (!folder.isEmpty()) {
        view_.set_input_var(folder);
    }
}

void MigrationController::browse_output() {
    const QString folder = choose_folder_(QString::fromStdString(i18n_->t("browse_output_title")));
    if (!folder.isEmpty()) {
        view_.set_output_var(folder);
    }
}

void MigrationController::on_language_change(const std::string& code) {
    i18n_->set_lang(code);
    view_.apply_language();
}

void MigrationController::on_lang_pair_change() {
    view_.update_ext_info();
}

void MigrationController::warn(const char* key) {
    warn_(QString::fromStdString(i18n_->t(key)));
}

std::optional<ConversionConfig> MigrationController::validate() {
    const QString source = view_.source_lang_var();
    const QString target = view_.target_lang_var();
    const QString input = trimmed(view_.input_var());
    const QString output = trimmed(view_.output_var());
    const QString api_key = trimmed(view_.api_key_var());
    const char* failure = source.isEmpty()        ? "err_no_source"
                          : target.isEmpty()      ? "err_no_target"
                          : source == target      ? "err_same_lang"
                          : input.isEmpty()       ? "err_no_input"
                          : output.isEmpty()      ? "err_no_output"
                          : !has_api_key(api_key) ? "err_no_key"
                                                  : nullptr;
    if (failure != nullptr) {
        warn(failure);
        return std::nullopt;
    }
    ConversionConfig config;
    config.input_dir = input.toStdString();
    config.output_dir = output.toStdString();
    config.source_lang = source.toStdString();
    config.target_lang = target.toStdString();
    config.api_key = api_key.toStdString();
    config.model = view_.get_selected_model_code();
    config.encoding = view_.encoding_var().toStdString();
    config.extra_instructions = trimmed(view_.extra_instructions_var()).toStdString();
    config.enable_resume = view_.resume_var();
    config.enable_context = view_.context_var();
    config.enable_ecosystem = view_.ecosystem_var();
    return config;
}

void MigrationController::start_migration() {
    if (shared_->state.is_running) {
        return; // the Run button is disabled meanwhile; a queued press changes nothing
    }
    const std::optional<ConversionConfig> config = validate();
    if (!config) {
        return;
    }
    const std::size_t count = count_source_files(config->input_dir, get_extensions(config->source_lang));
    if (count == 0) {
        warn("err_no_files");
        return;
    }
    ConversionState& state = shared_->state;
    state.reset();
    state.is_running = true;
    state.total_files = static_cast<int>(count);
    view_.set_running_state(true);
    view_.set_progress_var(0);
    // Closing the window ends the program without waiting for this thread.
    std::thread(run_migration, shared_, *config).detach();
}

void MigrationController::cancel_migration() {
    shared_->state.cancel_flag = true;
    view_.log(QString::fromStdString(i18n_->t("log_cancel_request")), "warning");
}

void MigrationController::run_migration(const std::shared_ptr<Shared>& shared, const ConversionConfig& config) {
    const I18n& i18n = *shared->i18n;
    try {
        shared->log_safe(i18n.t("log_start", {{"src", config.source_lang}, {"tgt", config.target_lang}}));
        if (config.enable_resume) {
            shared->log_safe(i18n.t("log_resume_enabled"));
        }
        if (config.enable_context) {
            shared->log_safe(i18n.t("log_context_enabled"));
        }
        if (config.enable_ecosystem) {
            shared->log_safe(i18n.t("log_ecosystem_enabled"));
        }
        shared->log_safe(i18n.t("log_scanning"));
        const std::unique_ptr<Migrator> migrator = shared->engine(config);

        FolderRunArgs args;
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
        args.on_progress = [&](const std::string& file, int index, int total) {
            shared->log_safe(i18n.t("log_processing", {{"i", index}, {"n", total}, {"file", file}}));
            shared->update_progress(static_cast<double>(index) / total * 100.0);
        };
        args.on_log = [&](const std::string& message, const std::string& tag) { shared->log_safe(message, tag); };
        args.cancel_check = [&] { return shared->state.cancel_flag.load(); };
        const MigrationResults results = migrator->migrate_folder(args);

        for (const DetailTriple& detail : results.details) {
            if (detail.status == "OK") {
                shared->log_safe(i18n.t("log_success", {{"out", detail.info}}), "success");
            } else if (detail.status == "ERROR") {
                shared->log_safe(i18n.t("log_error", {{"err", detail.info}}), "error");
            }
        }
        if (shared->state.cancel_flag) {
            shared->log_safe(i18n.t("status_cancelled"), "warning");
            shared->set_status(i18n.t("status_cancelled"));
        } else {
            std::string summary =
                i18n.t("log_complete", {{"s", results.success}, {"e", results.errors}, {"k", results.skipped}});
            if (results.resumed > 0) {
                summary += " | Resumed: " + std::to_string(results.resumed);
            }
            shared->log_safe(summary);
            shared->set_status(i18n.t("status_done"));
        }
    } catch (const std::exception& failure) {
        shared->log_safe(std::string("Fatal error: ") + failure.what(), "error");
        std::cerr << "Fatal error in the migration run (" << typeid(failure).name() << "): " << failure.what()
                  << std::endl;
    } catch (...) {
        shared->log_safe("Fatal error: an unknown failure ended the run", "error");
        std::cerr << "Fatal error in the migration run: an unknown failure" << std::endl;
    }
    shared->state.is_running = false;
    MigratorView* view = shared->view;
    shared->post([view] { view->set_running_state(false); });
}

// ---- desktop start ----

namespace {

// Written by the Qt message handler when the platform cannot start, instead of
// letting Qt abort with a core dump.
std::string& cannot_open_text() {
    static std::string& text = *new std::string;
    return text;
}

void exit_on_fatal(QtMsgType type, const QMessageLogContext&, const QString& message) {
    const QByteArray local = message.toLocal8Bit();
    std::fprintf(stderr, "%s\n", local.constData());
    if (type == QtFatalMsg) {
        std::fputs(cannot_open_text().c_str(), stderr);
        std::fflush(nullptr);
        std::_Exit(1);
    }
}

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

void on_close_signal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signal_fds[0], &byte, 1);
}

void close_on_signals() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signal_fds) != 0) {
        return;
    }
    struct sigaction action {};
    action.sa_handler = on_close_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

} // namespace

int run_gui(int& argc, char** argv, const std::string& cannot_open, std::ostream& err) {
    if (!has_display()) {
        err << cannot_open;
        return 1;
    }
    cannot_open_text() = cannot_open;
    close_on_signals();
    qInstallMessageHandler(exit_on_fatal);
    QApplication app(argc, argv);
    qInstallMessageHandler(nullptr);
    QSocketNotifier close_request(signal_fds[1], QSocketNotifier::Read);
    QObject::connect(&close_request, &QSocketNotifier::activated, &app, [] {
        char byte = 0;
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
    MigrationController controller(view, i18n);
    window.show();
    app.exec();
    if (controller.is_running()) {
        // The state file is replaced atomically after every file: nothing is lost
        // by ending now, and the worker is not waited for.
        std::cout.flush();
        std::fflush(nullptr);
        std::_Exit(0);
    }
    return 0;
}

} // namespace quorvane
