#pragma once

#include <QString>

#include <memory>
#include <string>

class QSettings;

namespace quorvane {

class MigratorView;

// The window's settings between starts, in an INI file in the user's
// configuration folder ($XDG_CONFIG_HOME/Quorvane/Quorvane.ini, by default
// ~/.config/Quorvane/Quorvane.ini): the languages, folders, model, encoding,
// instructions, switches, parallel requests, excludes, verify command and
// rounds, interfaces' budget, interface language, and the window's size and
// place. Never the API key. A missing or damaged file, or a value out of its
// range, gives the default.
class WindowSettings {
public:
    WindowSettings();                             // the user's file
    explicit WindowSettings(const QString& path); // another file (tests)
    ~WindowSettings();
    WindowSettings(const WindowSettings&) = delete;
    WindowSettings& operator=(const WindowSettings&) = delete;

    // Fills the view from the file; returns the interface language: the saved
    // one, else (a first start) the one the system's locale names.
    [[nodiscard]] std::string restore(MigratorView& view);
    // False when the file could not be written (a read-only folder, a folder in its place).
    [[nodiscard]] bool save(const MigratorView& view, const std::string& interface_language);
    [[nodiscard]] QString file_path() const;

private:
    std::unique_ptr<QSettings> settings_;
};

} // namespace quorvane
