/*
 * Copies the window's fields to and from an INI file through one QSettings object. restore and
 * save use the same key strings, so a key renamed in one must be renamed in the other. Reading
 * goes through text: switches and numbers are parsed and checked, and a bad one gives way to a
 * fallback instead of stopping the rest. restore sets fields in an order that matters, as the
 * model decides how large the interfaces' budget may be.
 */
#include "gui/gui_settings.hpp"

#include "gui/gui_model.hpp"
#include "gui/gui_view.hpp"
#include "gui/i18n.hpp"

#include <QMainWindow>
#include <QSettings>

#include <algorithm>
#include <cstdlib>

namespace quorvane {
namespace {

bool offered_language(const std::string& code) {
    return std::any_of(LANGUAGES.begin(), LANGUAGES.end(),
                       [&](const InterfaceLanguage& language) { return language.code == code; });
}

} // namespace

// For a key this file lacks, Qt also looks in the organisation-wide and system-wide files; the
// constructor that takes a path reads that file alone.
WindowSettings::WindowSettings()
    : settings_(std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, "Quorvane", "Quorvane")) {}

WindowSettings::WindowSettings(const QString& path)
    : settings_(std::make_unique<QSettings>(path, QSettings::IniFormat)) {}

// Defined here, where QSettings is a complete type: the header only declares it, and unique_ptr
// needs the full type to delete it. Destroying the object also writes changes still pending.
WindowSettings::~WindowSettings() = default;

QString WindowSettings::file_path() const {
    return settings_->fileName();
}

std::string WindowSettings::restore(MigratorView& view) {
    // Worked out first because both ways out of this method may need it; getenv gives null for an
    // unset variable, which the function passes over.
    const std::string from_locale =
        interface_language_from_locale(std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"), std::getenv("LANG"));
    QSettings& file = *settings_;
    if (file.status() != QSettings::NoError) {
        return from_locale; // damaged: every field keeps its default
    }
    auto text = [&](const char* key) { return file.value(key).toString(); };
    // Only the exact words "true" and "false" count. A missing key reads as empty text and so
    // keeps the fallback, which callers take from the view's present state.
    auto flag = [&](const char* key, bool fallback) {
        const QString value = text(key);
        return value == "true" ? true : value == "false" ? false : fallback;
    };
    // A number out of range is replaced, not clamped: 65 parallel requests give the fallback, not
    // 64. Empty text fails the conversion and ends the same way.
    auto number = [&](const char* key, int low, int high, int fallback) {
        bool ok = false;
        const int value = text(key).toInt(&ok);
        return ok && value >= low && value <= high ? value : fallback;
    };

    view.set_source_lang_var(text("source_language")); // unknown names leave the choice empty
    view.set_target_lang_var(text("target_language"));
    // Choosing an entry from code does not raise the combo boxes' activated signal, so the line of
    // extensions has to be refreshed here.
    view.update_ext_info();
    view.set_input_var(text("input_folder"));
    view.set_output_var(text("output_folder"));
    // Saved as its identifier: a choice shows its label again, another identifier itself.
    const QString model = text("model");
    const auto choice = std::find_if(MODEL_OPTIONS.begin(), MODEL_OPTIONS.end(), [&](const ModelChoice& known) {
        return model == QString::fromStdString(known.id) || model == QString::fromStdString(known.label);
    });
    // Text that is neither a known choice nor a plausible identifier, such as the empty text of a
    // first start, leaves the model box as it is.
    if (choice != MODEL_OPTIONS.end()) {
        view.set_model_label(QString::fromStdString(choice->label));
    } else if (plausible_model_id(model.toStdString())) {
        view.set_model_label(model);
    }
    view.set_encoding_var(text("encoding"));
    view.set_extra_instructions_var(text("extra_instructions"));
    view.set_resume_var(flag("resume", view.resume_var()));
    view.set_context_var(flag("context", view.context_var()));
    view.set_ecosystem_var(flag("ecosystem", view.ecosystem_var()));
    view.set_gitignore_var(flag("gitignore", view.gitignore_var()));
    view.set_prompt_cache_var(flag("prompt_cache", view.prompt_cache_var()));
    // These bounds, and those of the repair rounds below, match the ranges of the view's spin
    // boxes; change them together.
    view.set_jobs_var(number("parallel_requests", 1, 64, view.jobs_var()));
    view.set_exclude_var(text("exclude"));
    view.set_verify_var(text("verify_command"));
    view.set_rounds_var(number("repair_rounds", 0, 10, view.rounds_var()));
    view.set_interfaces_var(flag("interfaces_first", view.interfaces_var()));
    // After the model: its context window bounds the budget.
    view.set_interfaces_budget_var(number("interfaces_budget", MIN_INTERFACES_BUDGET,
                                          interfaces_budget_limit(view.get_selected_model_code()),
                                          DEFAULT_INTERFACES_BUDGET));
    // With no saved geometry the array is empty, and Qt leaves the window's size and place alone.
    view.window().restoreGeometry(file.value("window_geometry").toByteArray());

    const std::string saved = text("interface_language").toStdString();
    return offered_language(saved) ? saved : from_locale;
}

bool WindowSettings::save(const MigratorView& view, const std::string& interface_language) {
    QSettings& file = *settings_;
    file.setValue("interface_language", QString::fromStdString(interface_language));
    file.setValue("source_language", view.source_lang_var());
    file.setValue("target_language", view.target_lang_var());
    file.setValue("input_folder", view.input_var());
    file.setValue("output_folder", view.output_var());
    if (const std::string model = view.get_selected_model_code(); plausible_model_id(model)) {
        file.setValue("model", QString::fromStdString(model));
    } else {
        // Removed, not just skipped: otherwise the identifier from an earlier save would stay in
        // the file and return at the next start.
        file.remove("model"); // never a pasted key, never what a run would refuse
    }
    file.setValue("encoding", view.encoding_var());
    file.setValue("extra_instructions", view.extra_instructions_var());
    file.setValue("resume", view.resume_var());
    file.setValue("context", view.context_var());
    file.setValue("ecosystem", view.ecosystem_var());
    file.setValue("gitignore", view.gitignore_var());
    file.setValue("prompt_cache", view.prompt_cache_var());
    file.setValue("parallel_requests", view.jobs_var());
    file.setValue("exclude", view.exclude_var());
    file.setValue("verify_command", view.verify_var());
    file.setValue("repair_rounds", view.rounds_var());
    file.setValue("interfaces_first", view.interfaces_var());
    file.setValue("interfaces_budget", view.interfaces_budget_var());
    file.setValue("window_geometry", view.window().saveGeometry());
    // setValue may only change memory, so the write is forced here; without it the status below
    // could not tell whether the file was written.
    file.sync();
    return file.status() == QSettings::NoError;
}

} // namespace quorvane
