// The window and its controller on Qt's offscreen platform, with a scripted
// engine and real temporary folders.
#include "core/migrator.hpp"
#include "gui/gui_controller.hpp"
#include "gui/gui_view.hpp"
#include "support/fake_client.hpp"
#include "support/temp_dir.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QTextBlock>
#include <QtTest>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::FakeClient;
using testing::TempDir;
using testing::write_file;

// Holds the scripted engine's replies until the test opens it, so a test can
// act while a run is in flight.
struct Gate {
    // Guards `open`. The arrival count is atomic instead, so a test can poll it without taking the
    // lock.
    std::mutex mutex;
    std::condition_variable changed;
    // Open from the start, so tests that never touch the gate run straight through.
    bool open = true;
    std::atomic<int> arrived{0};

    void close() {
        std::lock_guard lock(mutex);
        open = false;
    }
    // The lock is dropped before the notification, so a woken waiter can take the mutex at once.
    // The gate then stays open for later requests until close() is called again.
    void release() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        changed.notify_all();
    }
    // Counts the request before waiting, so an arrival count of 1 tells the test that a request
    // has reached the engine, even while it is held. With the gate open the wait returns
    // immediately, and the predicate also sends a spurious wakeup back to sleep.
    void pass() {
        ++arrived;
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return open; });
    }
};

// One complete window per test, wired to a scripted client. Members are built in the order
// written, which matters because the view refers to `main` and the controller to `view`. They are
// destroyed in reverse, so the temporary folder goes first, after the destructor body has waited
// for the run to end.
struct Window {
    QMainWindow main;
    std::shared_ptr<I18n> i18n = std::make_shared<I18n>("en");
    // Shared with every FakeClient the factory builds. The migrator owns the client itself, so
    // this is how a test scripts the replies and reads the requests.
    std::shared_ptr<FakeClient::Shared> client = std::make_shared<FakeClient::Shared>();
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    MigratorView view{main, i18n};
    MigrationController controller{view, i18n, [client = client](const ConversionConfig& config) {
                                       auto migrator = std::make_unique<Migrator>(std::make_unique<FakeClient>(client),
                                                                                  config.model);
                                       // Replaces the migrator's sleep with one that returns at
                                       // once, so no wait slows the tests down.
                                       migrator->set_sleep([](double) {});
                                       return migrator;
                                   }};
    QStringList warnings;
    TempDir tmp;

    Window() {
        // The gate is captured as a shared pointer, so it outlives any request still waiting in
        // it. Every file gets the same reply, which means the tests can check the course of a run
        // but not the converted text.
        client->fallback = [gate = gate](const MessageRequest&) {
            gate->pass();
            return MessageReply{"package main\n", "end_turn", {}};
        };
        // Collects the warnings in a list, so a test can compare their exact texts and number.
        controller.set_warning_sink([this](const QString& message) { warnings << message; });
        view.set_api_key_var("sk-test"); // the scripted client needs none, the check before a run does
        main.show();
    }
    ~Window() {
        // Opens the gate first, because a test that failed with the gate closed would leave the
        // worker blocked and the wait below would run into its timeout.
        gate->release();
        // A test never leaves a run behind: the worker posts to this window.
        QTRY_VERIFY_WITH_TIMEOUT(!controller.is_running(), 10000);
    }

    // The type has to match the widget behind the key: qobject_cast gives a null pointer for a
    // widget of another class.
    template <typename T = QWidget> T* get(const char* key) const { return qobject_cast<T*>(view.widget(key)); }

    QStringList log_lines() const {
        // The text "a\nb\n" splits into "a", "b" and "", and the empty tail is dropped. An empty
        // log splits into a single "", so it comes out as an empty list.
        QStringList lines = get<QPlainTextEdit>("log_text")->toPlainText().split('\n');
        if (!lines.isEmpty() && lines.back().isEmpty()) {
            lines.removeLast(); // every line ends with a line feed
        }
        return lines;
    }

    // Takes the colour of the line's first fragment, which is enough while a line is written in
    // one colour. The index counts as in log_lines(), and the line needs some text to have a
    // fragment.
    QColor colour_of_line(int index) const {
        const QTextBlock block = get<QPlainTextEdit>("log_text")->document()->findBlockByNumber(index);
        return block.begin().fragment().charFormat().foreground().color();
    }

    // Picks an entry with the keyboard, as a user does.
    void pick(const char* key, const QString& text) const {
        auto* combo = get<QComboBox>(key);
        // Keys are used because the view's setter for a language calls no handler, whereas a key
        // press also triggers the controller's reaction, such as the new extension line.
        combo->setFocus();
        QTest::keyClick(combo, Qt::Key_Home);
        // Presses Down at most count() times, so a text that is not in the list ends in a failed
        // comparison instead of an endless loop.
        for (int i = 0; i < combo->count() && combo->currentText() != text; ++i) {
            QTest::keyClick(combo, Qt::Key_Down);
        }
        QCOMPARE(combo->currentText(), text);
    }

    // An empty language name leaves the current pick alone. To select the blank entry, call pick()
    // with an empty text.
    void fill(const QString& source, const QString& target, const fs::path& in, const fs::path& out) {
        if (!source.isEmpty()) {
            pick("source_lang_combo", source);
        }
        if (!target.isEmpty()) {
            pick("target_lang_combo", target);
        }
        view.set_input_var(QString::fromStdString(in.string()));
        view.set_output_var(QString::fromStdString(out.string()));
    }

    // Returns once the click has been handled, while the run itself goes on in the worker. Tests
    // therefore call wait_idle() before they look at results.
    void run() const { QTest::mouseClick(get<QPushButton>("run_btn"), Qt::LeftButton); }

    // Starts a Python-to-Go run of `files` whose first request waits at the gate.
    void start_held_run(const std::vector<std::string>& files) {
        for (const std::string& name : files) {
            write_file(tmp / "in" / name, "x = 1\n");
        }
        fill("Python", "Go", tmp / "in", tmp / "out");
        // The gate has to be closed before the click, or the first request could slip through
        // before the test gets to act.
        gate->close();
        run();
        QTRY_COMPARE(gate->arrived.load(), 1);
    }
    // The run button is enabled again when a run is over. Waiting this way also keeps the event
    // loop turning, which the worker's posted log lines and status changes need in order to
    // appear.
    void wait_idle() const { QTRY_VERIFY_WITH_TIMEOUT(get<QPushButton>("run_btn")->isEnabled(), 10000); }
};

// Whether the process has a handler for SIGTERM yet (its SigCgt mask).
bool catches_sigterm(qint64 pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("SigCgt:")) {
            // The field is a hexadecimal mask in which signal n has bit n - 1. SIGTERM is 15 on
            // Linux, so bit 14 is tested: a mask of 4000 means it is caught. stoull skips the tab
            // after the label.
            const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
            return (mask >> (SIGTERM - 1)) & 1u;
        }
    }
    // Also the answer when the process has no status file to read, so a caller that polls simply
    // asks again.
    return false;
}

// Strips what the test process inherited, so that the platform it runs on itself does not reach
// the program under test. Callers put back just the variables their case needs.
QProcessEnvironment environment_without_display() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        env.remove(name);
    }
    return env;
}

} // namespace

// Qt Test runs each private slot as a separate test. Most build their own Window, so no widget,
// folder or request list carries over; two start the built program as a separate process instead.
class WindowTest : public QObject {
    Q_OBJECT

private slots:
    void startsIdleInEnglish() {
        Window w;
        QCOMPARE(w.main.windowTitle(), QString("Quorvane"));
        QCOMPARE(w.main.size(), QSize(900, 800));
        QCOMPARE(w.main.minimumSize(), QSize(750, 650));
        // The three options start switched on. The whole-run test counts on this, since it expects
        // one log line for each of them.
        QVERIFY(w.view.resume_var() && w.view.context_var() && w.view.ecosystem_var());
        QCOMPARE(w.view.encoding_var(), QString("utf-8"));
        QCOMPARE(w.view.model_label(), QString("Claude Sonnet 4.6 (default)"));
        QCOMPARE(w.view.get_selected_model_code(), std::string("claude-sonnet-4-6"));
        QVERIFY(w.view.source_lang_var().isEmpty() && w.view.target_lang_var().isEmpty());
        QVERIFY(w.get<QLabel>("ext_info")->text().isEmpty());
        QCOMPARE(w.view.progress_var(), 0.0);
        QVERIFY(w.get<QPushButton>("run_btn")->isEnabled());
        QVERIFY(!w.get<QPushButton>("cancel_btn")->isEnabled());
        QCOMPARE(w.view.status_var(), QString("Ready"));
        QCOMPARE(w.get<QComboBox>("ui_lang_combo")->currentText(), QString("English"));
        // The count includes the empty entry checked next, which stands for "nothing picked", so
        // 66 others follow. A new language changes this number.
        QCOMPARE(w.get<QComboBox>("source_lang_combo")->count(), 67);
        QCOMPARE(w.get<QComboBox>("source_lang_combo")->itemText(0), QString());
        QCOMPARE(w.get<QLineEdit>("api_key_entry")->echoMode(), QLineEdit::Password);
        QCOMPARE(w.get<QGroupBox>("options_frame")->title(), QString("Options"));
        QCOMPARE(w.get<QLabel>("arrow_label")->text(), QString::fromUtf8("\u2192"));
    }

    void everyControlCarriesTheNameOfItsLabel() {
        Window w;
        // Pairs a widget key with the English label text that a screen reader should announce for
        // it.
        const std::vector<std::pair<const char*, QString>> fields = {
            {"source_lang_combo", "Source Language"},
            {"target_lang_combo", "Target Language"},
            {"api_key_entry", "API Key (or set ANTHROPIC_API_KEY env)"},
            {"model_combo", "Model"},
            {"ui_lang_combo", "UI Language"},
            {"resume_cb", "Resume (skip converted)"},
            {"log_text", "Log"},
        };
        for (const auto& [key, name] : fields) {
            QCOMPARE(w.view.widget(key)->accessibleName(), name);
        }
        // Labels lead to their fields, the unnamed ones included.
        QStringList named;
        // Searches the whole widget tree rather than known keys, so a field added later without a
        // name fails here too.
        for (auto* edit : w.main.findChildren<QLineEdit*>()) {
            QVERIFY2(!edit->accessibleName().isEmpty(), "an entry without an accessible name");
            named << edit->accessibleName();
        }
        QVERIFY(named.contains("Input Folder") && named.contains("Output Folder") &&
                named.contains("Extra Instructions (optional)"));
        for (auto* combo : w.main.findChildren<QComboBox*>()) {
            QVERIFY2(!combo->accessibleName().isEmpty(), "a combo box without an accessible name");
        }
        for (auto* label : w.main.findChildren<QLabel*>()) {
            // A label without a buddy belongs to no field and is skipped. For the others, the name
            // of the field has to equal the label's text exactly.
            if (label->buddy() != nullptr) {
                QCOMPARE(label->buddy()->accessibleName(), label->text());
            }
        }
        QVERIFY(!w.get<QProgressBar>("progress")->accessibleName().isEmpty());
    }

    // The line is put together from up to two parts, source extensions first. The separator
    // appears only when both languages are picked, so clearing the source leaves "Target ext: .go"
    // on its own.
    void extensionLineFollowsThePickedLanguages() {
        Window w;
        w.pick("source_lang_combo", "Kotlin");
        w.pick("target_lang_combo", "Go");
        QCOMPARE(w.get<QLabel>("ext_info")->text(), QString("Source: .kt, .kts  |  Target ext: .go"));
        w.pick("source_lang_combo", "");
        QCOMPARE(w.get<QLabel>("ext_info")->text(), QString("Target ext: .go"));
        w.pick("target_lang_combo", "");
        w.pick("source_lang_combo", "C++");
        QCOMPARE(w.get<QLabel>("ext_info")->text(), QString("Source: .cpp, .cxx, .cc, .hpp, .hxx, .h"));

        // A value set from code calls no handler.
        w.view.set_source_lang_var("Java");
        QCOMPARE(w.get<QLabel>("ext_info")->text(), QString("Source: .cpp, .cxx, .cc, .hpp, .hxx, .h"));
    }

    void switchingToGermanKeepsTheStatusAndTitle() {
        Window w;
        // A status other than the initial one shows that switching retranslates the fixed texts
        // but leaves the current status as it was written, here in English.
        w.view.set_status_var("Done");
        w.pick("ui_lang_combo", "Deutsch");
        QCOMPARE(w.i18n->lang(), std::string("de"));
        QCOMPARE(w.view.status_var(), QString("Done"));
        QCOMPARE(w.main.windowTitle(), QString("Quorvane"));
        QCOMPARE(w.get<QPushButton>("run_btn")->text(), QString("Migration &starten"));
        QCOMPARE(w.get<QPushButton>("input_browse")->text(), QString("&Durchsuchen..."));
        QCOMPARE(w.get<QGroupBox>("folder_frame")->title(), QString("Ordnerauswahl"));
        QCOMPARE(w.get<QLabel>("source_lang_label")->text(), QString("Quellsprache"));
        QCOMPARE(w.get<QCheckBox>("ecosystem_cb")->text(), QString::fromUtf8("\u00d6kosystem-Dateien"));
        // The accessible name has to follow the switch as well, or a screen reader would go on
        // announcing the old language.
        QCOMPARE(w.view.widget("source_lang_combo")->accessibleName(), QString("Quellsprache"));
    }

    // The label shown and the identifier are separate values. The last one ends in digits its
    // label does not show, so the identifier cannot be worked out from the label and has to be
    // looked up.
    void modelLabelsMapToIdentifiers() {
        Window w;
        w.pick("model_combo", "Claude Opus 4.8");
        QCOMPARE(w.view.get_selected_model_code(), std::string("claude-opus-4-8"));
        w.pick("model_combo", "Claude Haiku 4.5 (fast)");
        QCOMPARE(w.view.get_selected_model_code(), std::string("claude-haiku-4-5-20251001"));
    }

    void logLinesAreColouredReadOnlyAndClearable() {
        Window w;
        w.view.log("first");
        w.view.log("broken", "error");
        QCOMPARE(w.log_lines(), QStringList({"first", "broken"}));
        QCOMPARE(w.colour_of_line(0), QColor("#2c3e50"));
        QCOMPARE(w.colour_of_line(1), QColor("#c0392b"));
        auto* pane = w.get<QPlainTextEdit>("log_text");
        QVERIFY(pane->isReadOnly());
        pane->setFocus();
        // Typing into the focused pane has to leave the log as it was; only the program writes to
        // it.
        QTest::keyClicks(pane, "typed");
        QCOMPARE(w.log_lines(), QStringList({"first", "broken"}));
        QTest::mouseClick(w.get<QPushButton>("clear_btn"), Qt::LeftButton);
        QVERIFY(pane->toPlainText().isEmpty());
        // A line logged after clearing gets the colour of its own level, not one left over from
        // the error line before.
        w.view.log("again", "success");
        QCOMPARE(w.log_lines(), QStringList({"again"}));
        QCOMPARE(w.colour_of_line(0), QColor("#27ae60"));
    }

    void validationWarnsInItsOrder() {
        Window w;
        // Gives the input folder a matching file, so the last part of this test can fail for the
        // missing key and nothing else.
        write_file(w.tmp / "in/a.py", "a = 1\n");
        struct Case {
            QString source, target, input, output, warning;
        };
        const QString in = QString::fromStdString((w.tmp / "in").string());
        // Each row passes the checks before the one it is about and fails that one, which pins
        // their order: the fourth has two valid languages and stops at the input folder. Folders
        // made up of spaces or tabs count as empty.
        const std::vector<Case> cases = {
            {"", "", "", "", "Please select a source language."},
            {"Python", "", "", "", "Please select a target language."},
            {"Java", "Java", "", "", "Source and target languages must be different."},
            {"Python", "Go", "   ", "out", "Please select an input folder."},
            {"Python", "Go", in, " \t", "Please select an output folder."},
        };
        for (const Case& c : cases) {
            // Emptied for each row, so the comparison also proves that a click gives exactly one
            // warning and does not go on to the next check.
            w.warnings.clear();
            w.pick("source_lang_combo", c.source);
            w.pick("target_lang_combo", c.target);
            w.view.set_input_var(c.input);
            w.view.set_output_var(c.output);
            w.run();
            QCOMPARE(w.warnings, QStringList{c.warning});
            QVERIFY(!w.controller.is_running());
        }

        // Without a key in the field or the environment, every file would fail alike: no run starts.
        const char* environment_key = std::getenv("ANTHROPIC_API_KEY");
        // Copies the value, because the pointer from getenv may no longer be valid once the
        // variable is removed. The copy is put back below for the tests that follow.
        const std::optional<std::string> saved =
            environment_key != nullptr ? std::optional<std::string>(environment_key) : std::nullopt;
        ::unsetenv("ANTHROPIC_API_KEY");
        w.warnings.clear();
        w.view.set_api_key_var("  ");
        w.fill("Python", "Go", w.tmp / "in", w.tmp / "out");
        w.run();
        QCOMPARE(w.warnings,
                 QStringList{"Enter an API key, or set the ANTHROPIC_API_KEY environment variable and restart."});
        QVERIFY(!w.controller.is_running());
        // The key is checked before anything is written, so not even the output folder exists.
        QVERIFY(!fs::exists(w.tmp / "out"));
        if (saved) {
            ::setenv("ANTHROPIC_API_KEY", saved->c_str(), 1);
        }
        QVERIFY(w.client->requests.empty());
    }

    void noMatchingFilesStartsNoRun() {
        Window w;
        // A project file alone does not make a run: requirements.txt is no Python source, even
        // with the ecosystem option on. A folder that does not exist gives the same warning as one
        // without matches.
        write_file(w.tmp / "in/requirements.txt", "flask\n");
        for (const fs::path& input : {w.tmp / "in", w.tmp / "missing"}) {
            w.warnings.clear();
            w.fill("Python", "Go", input, w.tmp / "out");
            w.run();
            QCOMPARE(w.warnings, QStringList{"No matching files found in input folder."});
        }
        // The search for files comes before the first log line and before the output folder is
        // created, so a refused run leaves no trace.
        QVERIFY(w.log_lines().isEmpty());
        QVERIFY(!fs::exists(w.tmp / "out"));

        // Extensions are matched without case.
        w.warnings.clear();
        write_file(w.tmp / "in/MAIN.PY", "x = 1\n");
        w.fill("Python", "Go", w.tmp / "in", w.tmp / "out");
        w.run();
        QVERIFY(w.warnings.isEmpty());
        w.wait_idle();
    }

    void aWholeRunLogsEveryStepAndEndsDone() {
        Window w;
        write_file(w.tmp / "in/a.py", "a = 1\n");
        write_file(w.tmp / "in/b.py", "b = 1\n");
        w.fill("Python", "Go", w.tmp / "in", w.tmp / "out");
        w.run();
        // These checks follow the click with no event loop in between, so the buttons and the
        // status have to change within the click itself and not through a message from the worker.
        QVERIFY(!w.get<QPushButton>("run_btn")->isEnabled());
        QVERIFY(w.get<QPushButton>("cancel_btn")->isEnabled());
        QCOMPARE(w.view.status_var(), QString("Running..."));
        w.wait_idle();

        const QStringList lines = w.log_lines();
        // Five opening lines, two for progress, two for results and one summary. The result lines
        // come after all the progress lines, not in between.
        QCOMPARE(lines.size(), 10);
        QCOMPARE(lines[0], QString::fromUtf8("Starting migration: Python \u2192 Go"));
        QCOMPARE(lines[1], QString("Resume mode: will skip already-converted files."));
        QCOMPARE(lines[2], QString("Context mode: priority files (config/constants) converted first."));
        QCOMPARE(lines[3], QString("Ecosystem mode: project files will be converted."));
        QCOMPARE(lines[4], QString("Scanning for files..."));
        // Either file may come first, so the test only asks that the two progress lines name
        // different files.
        QVERIFY(lines[5] == "[1/2] Processing: a.py" || lines[5] == "[1/2] Processing: b.py");
        QVERIFY(lines[6].startsWith("[2/2] Processing: ") && lines[6] != lines[5]);
        QVERIFY(lines[7].startsWith(QString::fromUtf8("  \u2713 OK \u2192 ")));
        QVERIFY(lines[8].startsWith(QString::fromUtf8("  \u2713 OK \u2192 ")));
        QCOMPARE(lines[9], QString("Migration complete. Success: 2, Errors: 0, Skipped: 0"));
        QCOMPARE(w.colour_of_line(7), QColor("#27ae60"));
        QCOMPARE(w.view.status_var(), QString("Done"));
        QCOMPARE(w.view.progress_var(), 100.0);
        QVERIFY(!w.get<QPushButton>("cancel_btn")->isEnabled());
        QCOMPARE(w.client->requests.size(), std::size_t{2});
        QVERIFY(fs::exists(w.tmp / "out/a.go") && fs::exists(w.tmp / "out/b.go"));

        // A rerun resumes both and says so after the counts.
        w.run();
        // Both outputs exist by now, so nothing is converted again. Resumed files are counted
        // apart from skipped ones, and the first run's summary shows that the suffix is left out
        // when there are none.
        w.wait_idle();
        QCOMPARE(w.log_lines().back(), QString("Migration complete. Success: 0, Errors: 0, Skipped: 0 | Resumed: 2"));
    }

    void cancelFinishesTheFileInProgress() {
        Window w;
        w.start_held_run({"a.py", "b.py"});
        // Clicked while the first file's request is held at the gate, so the cancel is certain to
        // arrive in the middle of a file.
        QTest::mouseClick(w.get<QPushButton>("cancel_btn"), Qt::LeftButton);
        QCOMPARE(w.log_lines().back(), QString("Cancel requested..."));
        QCOMPARE(w.colour_of_line(w.log_lines().size() - 1), QColor("#e67e22"));
        w.gate->release();
        w.wait_idle();
        const QStringList lines = w.log_lines();
        // Cancelling takes effect between files: the held request is answered and its result
        // logged, while the second file never reaches the client.
        QCOMPARE(w.client->requests.size(), std::size_t{1});
        QVERIFY(lines[lines.size() - 2].startsWith(QString::fromUtf8("  \u2713 OK \u2192 ")));
        QCOMPARE(lines.back(), QString("Cancelled"));
        QCOMPARE(w.colour_of_line(lines.size() - 1), QColor("#e67e22"));
        QCOMPARE(w.view.status_var(), QString("Cancelled"));

        // The next run starts uncancelled.
        w.run();
        w.wait_idle();
        QCOMPARE(w.view.status_var(), QString("Done"));
    }

    void aFailureOutsideTheFilesIsFatalButTheWindowStaysUsable() {
        Window w;
        write_file(w.tmp / "in/a.py", "a = 1\n");
        // An ordinary file stands where the output folder should go, so creating the folder has to
        // fail.
        write_file(w.tmp / "a-file", "not a folder");
        w.fill("Python", "Go", w.tmp / "in", w.tmp / "a-file");
        w.run();
        // Returns only if the run button is enabled again, which is the part that keeps the window
        // usable after the error.
        w.wait_idle();
        const QStringList lines = w.log_lines();
        QVERIFY2(lines.back().startsWith("Fatal error: Could not create the output folder"), qPrintable(lines.back()));
        QCOMPARE(w.colour_of_line(lines.size() - 1), QColor("#c0392b"));
        QCOMPARE(w.view.status_var(), QString("Running..."));
        // The folder is created before the first file is sent, so the failure costs no request.
        QVERIFY(w.client->requests.empty());
    }

    void switchingLanguageDuringARunTranslatesLaterLines() {
        Window w;
        w.start_held_run({"a.py", "b.py"});
        // Possible in the middle of a run because the held request blocks the worker and not the
        // thread that serves the window.
        w.pick("ui_lang_combo", QString::fromUtf8("\u65e5\u672c\u8a9e"));
        QCOMPARE(w.get<QPushButton>("run_btn")->text(), QString::fromUtf8("\u79fb\u884c\u3092\u958b\u59cb(&S)"));
        w.gate->release();
        w.wait_idle();
        const QStringList lines = w.log_lines();
        // Lines already written keep their language. The first 18 characters are exactly "[1/2]
        // Processing: ", and the file name after them is left out because the order of the files
        // is not fixed.
        QCOMPARE(lines[5].left(18), QString("[1/2] Processing: "));
        // The second file is announced after the switch, so its line is already Japanese: a text
        // is looked up when it is needed, not when the run starts.
        QVERIFY(lines[6].startsWith(QString::fromUtf8("[2/2] \u51e6\u7406\u4e2d: ")));
        QCOMPARE(lines.back(), QString::fromUtf8("\u5909\u63db\u5b8c\u4e86\u3002\u6210\u529f: 2, "
                                                 "\u30a8\u30e9\u30fc: 0, \u30b9\u30ad\u30c3\u30d7: 0"));
        QCOMPARE(w.view.status_var(), QString::fromUtf8("\u5b8c\u4e86"));
    }

    void clearingTheLogDuringARunKeepsLaterLines() {
        Window w;
        w.start_held_run({"a.py"});
        // The arrival at the gate does not mean the lines are on screen, since the worker posts
        // them to the window. Without this wait a late one could land after the clearing and upset
        // the count below. Six are the five opening lines and the one for progress.
        QTRY_VERIFY(w.log_lines().size() >= 6); // the progress line is shown
        QTest::mouseClick(w.get<QPushButton>("clear_btn"), Qt::LeftButton);
        QVERIFY(w.log_lines().isEmpty());
        w.gate->release();
        w.wait_idle();
        // The result of the one file and the summary.
        QCOMPARE(w.log_lines().size(), 2);
        QCOMPARE(w.log_lines().back(), QString("Migration complete. Success: 1, Errors: 0, Skipped: 0"));
    }

    void theProgramOpensItsWindowAndClosesOnRequest() {
        QProcess program;
        QProcessEnvironment env = environment_without_display();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        program.setProcessEnvironment(env);
        program.start(QUORVANE_BINARY, {});
        QVERIFY(program.waitForStarted());
        // Until the program has installed its handler, SIGTERM would kill it outright, and the
        // exit status would then be a crash instead of a normal end.
        QTRY_VERIFY_WITH_TIMEOUT(catches_sigterm(program.processId()), 10000);
        ::kill(static_cast<pid_t>(program.processId()), SIGTERM); // as a desktop closes a window
        QVERIFY(program.waitForFinished(10000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
    }

    void withoutADisplayTheProgramSaysHowToRunWithoutAWindow() {
        // The empty string means that no display variable is set at all. The second case gets
        // further, to a failed connection; Qt by itself aborts the process when its platform
        // plugin cannot start, which would show here as a crash rather than exit code 1.
        for (const char* display : {"", ":199"}) {
            QProcess program;
            QProcessEnvironment env = environment_without_display();
            if (*display != '\0') {
                env.insert("DISPLAY", display); // a display nobody serves
                env.insert("QT_QPA_PLATFORM", "xcb");
            }
            program.setProcessEnvironment(env);
            program.start(QUORVANE_BINARY, {});
            QVERIFY(program.waitForFinished(20000));
            const QString err = QString::fromUtf8(program.readAllStandardError());
            QCOMPARE(program.exitStatus(), QProcess::NormalExit); // never an abort with a core dump
            QCOMPARE(program.exitCode(), 1);
            // The message has to help someone at a terminal: it names the problem, shows the
            // options for a run without a window and includes the usage text.
            QVERIFY2(err.contains("Cannot open the desktop window") &&
                         err.contains("-i INPUT -o OUTPUT -s SOURCE -t TARGET") && err.contains("usage: quorvane"),
                     qPrintable(err));
        }
    }

    void browseFillsTheFieldUnlessCancelled() {
        Window w;
        QStringList titles;
        QString answer = "/picked/in";
        // Takes the place of the folder dialog. `answer` is captured by reference, so the test can
        // change the reply between clicks.
        w.controller.set_folder_chooser([&](const QString& title) {
            titles << title;
            return answer;
        });
        QTest::mouseClick(w.get<QPushButton>("input_browse"), Qt::LeftButton);
        QCOMPARE(w.view.input_var(), QString("/picked/in"));
        // An empty answer stands for a cancelled dialog. The input field then keeps its earlier
        // path, and the output field stays empty.
        answer.clear();
        QTest::mouseClick(w.get<QPushButton>("input_browse"), Qt::LeftButton);
        QTest::mouseClick(w.get<QPushButton>("output_browse"), Qt::LeftButton);
        QCOMPARE(w.view.input_var(), QString("/picked/in"));
        QVERIFY(w.view.output_var().isEmpty());
        // One title per click, the cancelled ones included, and each names the folder its button
        // is for.
        QCOMPARE(titles, QStringList({"Select Input Folder", "Select Input Folder", "Select Output Folder"}));
    }
};

} // namespace quorvane

// Supplies main() with a QApplication and runs the slots above. The moc output is included after
// it because the Q_OBJECT class is defined in a source file, not in a header.
QTEST_MAIN(quorvane::WindowTest)
#include "window_test.moc"
