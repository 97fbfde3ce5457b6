#pragma once

#include "core/report/run_estimate.hpp"
#include "gui/gui_model.hpp"
#include "gui/gui_view.hpp"
#include "gui/i18n.hpp"

#include <QString>

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

namespace quorvane {

class Migrator;

// The window's logic: validates the fields, then counts the matching files and
// runs the engine (or plans a run) on one worker thread per run. The worker
// reaches the window only through calls queued on the window's thread, in the
// order it posts them.
class MigrationController {
public:
    // Makes the engine of one run; tests pass one over a scripted client.
    using EngineFactory = std::function<std::unique_ptr<Migrator>(const ConversionConfig&)>;
    // Shows a warning; by default a modal QMessageBox titled "Warning". The
    // focus then goes to the field that needs fixing.
    using WarningSink = std::function<void(const QString& message)>;
    // Asks for a folder, starting in `start_folder`; an empty result means the user cancelled.
    using FolderChooser = std::function<QString(const QString& title, const QString& start_folder)>;
    // Shows a folder in the desktop's file manager; false when it could not.
    using FolderOpener = std::function<bool(const QString& folder)>;
    // Makes a plan's estimate, on the worker; estimate_folder unless a test holds it.
    using Planner = std::function<RunEstimate(const FolderRunArgs& args, const ModelInfo* price)>;
    // Converts the folder, on the worker; migrate_folder unless a test holds it.
    using Runner = std::function<MigrationResults(const Migrator& migrator, const FolderRunArgs& args)>;

    MigrationController(MigratorView& view, std::shared_ptr<I18n> i18n, EngineFactory engine = {});
    ~MigrationController();
    MigrationController(const MigrationController&) = delete;
    MigrationController& operator=(const MigrationController&) = delete;

    void set_warning_sink(WarningSink sink) { warn_ = std::move(sink); }
    void set_folder_chooser(FolderChooser chooser) { choose_folder_ = std::move(chooser); }
    void set_folder_opener(FolderOpener opener) { open_folder_ = std::move(opener); }
    void set_planner(Planner planner);
    void set_runner(Runner runner);
    // Called when a run or a plan starts, so its settings outlive a crash.
    void set_settings_saver(std::function<void()> saver) { save_settings_ = std::move(saver); }

    [[nodiscard]] bool is_running() const;
    [[nodiscard]] const ConversionState& state() const;

private:
    struct Shared;

    void browse(bool input);
    void start_migration();
    void start_plan();
    void cancel_migration();
    void open_output();
    void on_language_change(const std::string& code);
    void on_lang_pair_change();
    // The run's settings from the fields; a warning (and the focus on the
    // field) for the first that is wrong. A plan needs no API key.
    std::optional<ConversionConfig> validate(bool for_plan);
    void warn(const QString& message, QWidget* field);
    static void run_migration(const std::shared_ptr<Shared>& shared, const ConversionConfig& config);
    static void run_plan(const std::shared_ptr<Shared>& shared, const ConversionConfig& config);

    MigratorView& view_;
    std::shared_ptr<I18n> i18n_;
    std::shared_ptr<Shared> shared_;
    WarningSink warn_;
    FolderChooser choose_folder_;
    FolderOpener open_folder_;
    std::function<void()> save_settings_;
};

// Ends a verify command in progress at once, with everything it started: the
// window is closing and the program ends without waiting for the run.
void stop_running_command();

// The desktop start: builds the window and runs its event loop until it is
// closed (status 0). When no window can be opened it prints `cannot_open`
// (how to run without a window, and the usage) to `err` and returns 1.
int run_gui(int& argc, char** argv, const std::string& cannot_open, std::ostream& err);

} // namespace quorvane
