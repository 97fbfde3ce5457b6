// Shows the real window in a given interface language, optionally after a
// finished run against a local stand-in for the Messages API, and prints
// "ready" once it is worth a picture. scripts/screenshots photographs it.
//
//   quorvane_window_tour LANG [WORK_FOLDER]
#include "gui/gui_controller.hpp"
#include "gui/gui_view.hpp"
#include "support/fake_api_server.hpp"
#include "support/temp_dir.hpp"

#include <QApplication>
#include <QComboBox>
#include <QMainWindow>
#include <QPushButton>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <iostream>

namespace {

using quorvane::testing::FakeApiServer;
using quorvane::testing::write_file;

// As a user picks an entry: the handler runs.
void pick(quorvane::MigratorView& view, const char* key, const QString& text) {
    auto* combo = qobject_cast<QComboBox*>(view.widget(key));
    combo->setCurrentIndex(combo->findText(text));
    emit combo->activated(combo->currentIndex());
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: quorvane_window_tour LANG [WORK_FOLDER]\n";
        return 2;
    }
    const std::string lang = argv[1];
    FakeApiServer server;
    server.set_fallback({200, FakeApiServer::message_body("package main\n\nfunc main() {}\n"), {}, {}});
    ::setenv("ANTHROPIC_BASE_URL", server.base_url().c_str(), 1);
    ::setenv("ANTHROPIC_API_KEY", "sk-local-tour", 1);

    QApplication app(argc, argv);
    QMainWindow window;
    auto i18n = std::make_shared<quorvane::I18n>("en");
    quorvane::MigratorView view(window, i18n);
    quorvane::MigrationController controller(view, i18n);
    window.move(0, 0);
    window.show();
    for (const quorvane::InterfaceLanguage& language : quorvane::LANGUAGES) {
        if (language.code == lang) {
            pick(view, "ui_lang_combo", QString::fromUtf8(language.name.data(), language.name.size()));
        }
    }

    if (argc < 3) {
        QTimer::singleShot(500, [] { std::cout << "ready" << std::endl; });
        return app.exec();
    }
    // A small Python project: two modules, a project file and one file the service refuses.
    const std::filesystem::path work = argv[2];
    write_file(work / "in/config.py", "DEBUG = False\n");
    write_file(work / "in/app.py", "from config import DEBUG\nprint(DEBUG)\n");
    write_file(work / "in/requirements.txt", "flask==3.0\n");
    write_file(work / "in/legacy.py", "exec(open('x').read())\n");
    server.push({200, FakeApiServer::message_body("module app\n\ngo 1.22\n"), {}, {}});
    server.push({200, FakeApiServer::message_body("package config\n\nconst Debug = false\n"), {}, {}});
    server.push({200, FakeApiServer::message_body("package main\n"), {}, {}});
    server.push(FakeApiServer::error(400, "invalid_request_error", "prompt is too long"));
    pick(view, "source_lang_combo", "Python");
    pick(view, "target_lang_combo", "Go");
    view.set_input_var(QString::fromStdString((work / "in").string()));
    view.set_output_var(QString::fromStdString((work / "out").string()));
    auto* run = qobject_cast<QPushButton*>(view.widget("run_btn"));
    QTimer::singleShot(100, run, [run] { run->click(); });
    auto* poll = new QTimer(&app);
    QObject::connect(poll, &QTimer::timeout, [&controller, poll, run] {
        if (!controller.is_running() && run->isEnabled()) {
            poll->stop();
            QTimer::singleShot(300, [] { std::cout << "ready" << std::endl; });
        }
    });
    poll->start(200);
    return app.exec();
}
