#pragma once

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

// The window's logic: validates the fields, counts the matching files, and runs
// the engine on one worker thread per run. The worker reaches the window only
// through calls queued on the window's thread, in the order it posts them.
class MigrationController {
public:
    // Makes the engine of one run; tests pass one over a scripted client.
    using EngineFactory = std::function<std::unique_ptr<Migrator>(const ConversionConfig&)>;
    // Shows a warning; by default a modal QMessageBox with an empty title.
    using WarningSink = std::function<void(const QString& message)>;
    // Asks for a folder; an empty result means the user cancelled.
    using FolderChooser = std::function<QString(const QString& title)>;

    MigrationController(MigratorView& view, std::shared_ptr<I18n> i18n, EngineFactory engine = {});
    ~MigrationController();
    MigrationController(const MigrationController&) = delete;
    MigrationController& operator=(const MigrationController&) = delete;

    void set_warning_sink(WarningSink sink) { warn_ = std::move(sink); }
    void set_folder_chooser(FolderChooser chooser) { choose_folder_ = std::move(chooser); }

    [[nodiscard]] bool is_running() const;
    [[nodiscard]] const ConversionState& state() const;

private:
    struct Shared;

    void browse_input();
    void browse_output();
    void start_migration();
    void cancel_migration();
    void on_language_change(const std::string& code);
    void on_lang_pair_change();
    std::optional<ConversionConfig> validate();
    void warn(const char* key);
    static void run_migration(const std::shared_ptr<Shared>& shared, const ConversionConfig& config);

    MigratorView& view_;
    std::shared_ptr<I18n> i18n_;
    std::shared_ptr<Shared> shared_;
    WarningSink warn_;
    FolderChooser choose_folder_;
};

// The desktop start: builds the window and runs its event loop until it is
// closed (status 0). When no window can be opened it prints `cannot_open`
// (how to run without a window, and the usage) to `err` and returns 1.
int run_gui(int& argc, char** argv, const std::string& cannot_open, std::ostream& err);

} // namespace quorvane
