#pragma once

#include "gui/i18n.hpp"

#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMainWindow;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QVBoxLayout;
class QWidget;

namespace quorvane {

// The desktop window: builds, styles and lays out every widget, holds the values
// the widgets edit, and shows texts in the current interface language. It
// decides nothing: the controller binds its handlers and calls its operations.
// Every operation runs on the window's thread.
class MigratorView {
public:
    MigratorView(QMainWindow& window, std::shared_ptr<const I18n> i18n);
    MigratorView(const MigratorView&) = delete;
    MigratorView& operator=(const MigratorView&) = delete;

    // The named widgets ("run_btn", "source_lang_combo", "log_text", ...); nullptr for an unknown key.
    [[nodiscard]] QWidget* widget(std::string_view key) const;
    [[nodiscard]] QMainWindow& window() const { return window_; }

    // Bound values: a setter shows the value in its widget and calls no handler.
    [[nodiscard]] QString input_var() const;
    void set_input_var(const QString& value);
    [[nodiscard]] QString output_var() const;
    void set_output_var(const QString& value);
    [[nodiscard]] QString source_lang_var() const;
    void set_source_lang_var(const QString& value);
    [[nodiscard]] QString target_lang_var() const;
    void set_target_lang_var(const QString& value);
    [[nodiscard]] QString api_key_var() const;
    void set_api_key_var(const QString& value);
    [[nodiscard]] QString encoding_var() const;
    void set_encoding_var(const QString& value);
    [[nodiscard]] QString extra_instructions_var() const;
    void set_extra_instructions_var(const QString& value);
    [[nodiscard]] bool resume_var() const;
    void set_resume_var(bool value);
    [[nodiscard]] bool context_var() const;
    void set_context_var(bool value);
    [[nodiscard]] bool ecosystem_var() const;
    void set_ecosystem_var(bool value);
    [[nodiscard]] bool gitignore_var() const;
    void set_gitignore_var(bool value);
    [[nodiscard]] bool prompt_cache_var() const;
    void set_prompt_cache_var(bool value);
    [[nodiscard]] bool interfaces_var() const;
    void set_interfaces_var(bool value);
    // Tokens; a value above the chosen model's context window is held to it.
    [[nodiscard]] int interfaces_budget_var() const;
    void set_interfaces_budget_var(int value);
    [[nodiscard]] int jobs_var() const;
    void set_jobs_var(int value);
    [[nodiscard]] QString exclude_var() const;
    void set_exclude_var(const QString& value);
    [[nodiscard]] QString verify_var() const;
    void set_verify_var(const QString& value);
    [[nodiscard]] int rounds_var() const;
    void set_rounds_var(int value);
    [[nodiscard]] double progress_var() const { return progress_; }
    void set_progress_var(double value);
    [[nodiscard]] QString status_var() const;
    // A text of its own; a change of language leaves it as it is.
    void set_status_var(const QString& value);
    // The catalogue text of `key` ({e} filled with `count`), shown again in the
    // new language when the language changes.
    void show_status(std::string key, int count = 0);
    // The text the model combo shows: one of its labels or a typed identifier.
    [[nodiscard]] QString model_label() const;
    void set_model_label(const QString& label);

    // Shows the interface language of `code` in its box (English for an unknown code); calls no handler.
    void set_ui_language_var(std::string_view code);
    // Every catalogue text in the current language, the status shown by its key included.
    void apply_language();
    // The identifier of the shown model label; a typed text is taken as an
    // identifier itself (trimmed; empty when nothing is typed).
    [[nodiscard]] std::string get_selected_model_code() const;
    // "Source: .kt, .kts  |  Target ext: .go" from the two language values.
    void update_ext_info();
    // Start, Plan and Cancel for a run (or a plan) in progress or none. The focus
    // is handed on, never lost: Start gives it to Cancel, and a run's end gives
    // it back to Start when it was on a control that turns disabled.
    void set_running_state(bool running, bool planning = false);
    // Open Output Folder is enabled while the output field names a folder.
    void update_open_output();
    // Appends a line in the tag's colour ("info", "success", "warning", "error");
    // the log follows its end unless the user has scrolled up.
    void log(const QString& message, const std::string& tag = "info");
    struct LogLine {
        QString text;
        std::string tag;
    };
    // Appends lines in one go (a run's worker sends them in batches). The log
    // keeps its last LOG_LINE_LIMIT lines.
    void log_lines(const std::vector<LogLine>& lines);
    static constexpr int LOG_LINE_LIMIT = 100'000;
    void clear_log();

    using Handler = std::function<void()>;
    void bind_browse_input(Handler handler) { browse_input_ = std::move(handler); }
    void bind_browse_output(Handler handler) { browse_output_ = std::move(handler); }
    void bind_run(Handler handler) { run_ = std::move(handler); }
    void bind_cancel(Handler handler) { cancel_ = std::move(handler); }
    void bind_clear_log(Handler handler) { clear_ = std::move(handler); }
    void bind_plan(Handler handler) { plan_ = std::move(handler); }
    void bind_open_output(Handler handler) { open_output_ = std::move(handler); }
    // Called with the picked language's code ("en" for an unknown name).
    void bind_language_change(std::function<void(const std::string&)> handler) {
        language_change_ = std::move(handler);
    }
    void bind_source_lang_change(Handler handler) { source_lang_change_ = std::move(handler); }
    void bind_target_lang_change(Handler handler) { target_lang_change_ = std::move(handler); }

private:
    void build();
    void build_options(QGroupBox* frame);
    void build_actions(QVBoxLayout* main);
    QGroupBox* add_frame(const char* key, int inner_margin);
    QLabel* add_label(const char* key, bool header);
    void connect_handlers();
    void label_field(const char* label_key, QWidget* field, const char* text_key);

    QMainWindow& window_;
    std::shared_ptr<const I18n> i18n_;
    std::map<std::string, QWidget*, std::less<>> widgets_;
    QLineEdit* input_entry_ = nullptr;
    QLineEdit* output_entry_ = nullptr;
    QLineEdit* extra_entry_ = nullptr;
    QComboBox* encoding_combo_ = nullptr;
    QLineEdit* exclude_entry_ = nullptr;
    QLineEdit* verify_entry_ = nullptr;
    QSpinBox* jobs_spin_ = nullptr;
    QSpinBox* rounds_spin_ = nullptr;
    QSpinBox* budget_spin_ = nullptr;
    double progress_ = 0.0;
    std::string status_key_; // empty: the status is a text of its own
    int status_count_ = 0;
    bool follow_log_ = true; // the log shows its end; false once the user scrolls up

    Handler browse_input_;
    Handler browse_output_;
    Handler run_;
    Handler cancel_;
    Handler clear_;
    Handler plan_;
    Handler open_output_;
    std::function<void(const std::string&)> language_change_;
    Handler source_lang_change_;
    Handler target_lang_change_;
};

} // namespace quorvane
