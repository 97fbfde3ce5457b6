// The window and its controller on Qt's offscreen platform, with a scripted
// engine and real temporary folders.
#include "core/convert/migrator.hpp"
#include "core/report/run_estimate.hpp"
#include "core/run/folder_run.hpp"
#include "core/verify/command_runner.hpp"
#include "gui/gui_controller.hpp"
#include "gui/gui_settings.hpp"
#include "gui/gui_view.hpp"
#include "support/fake_client.hpp"
#include "support/temp_dir.hpp"

#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMainWindow>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QTextBlock>
#include <QTextDocumentFragment>
#include <QToolTip>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <cmath>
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

struct Window {
    QMainWindow main;
    std::shared_ptr<I18n> i18n = std::make_shared<I18n>("en");
    std::shared_ptr<FakeClient::Shared> client = std::make_shared<FakeClient::Shared>();
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    MigratorView view{main, i18n};
    std::shared_ptr<std::vector<ConversionConfig>> configs = std::make_shared<std::vector<ConversionConfig>>();
    MigrationController controller{view, i18n, [client = client, configs = configs](const ConversionConfig& config) {
                                       configs->push_back(config); // on the worker, while the window waits
                                       auto migrator = std::make_unique<Migrator>(std::make_unique<FakeClient>(client),
                                                                                  config.model);
                                       migrator->set_sleep([](double) {});
                                       return migrator;
                                   }};
    QStringList warnings;
    TempDir tmp;

    Window() {
        client->fallback = [gate = gate](const MessageRequest&) {
            gate->pass();
            return MessageReply{"package main\n", "end_turn", {}};
        };
        controller.set_warning_sink([this](const QString& message) { warnings << message; });
        view.set_api_key_var("sk-test"); // the scripted client needs none, the check before a run does
        main.show();
        // Focus checks need the active window; the last test's window may still be leaving.
        (void)QTest::qWaitForWindowActive(&main);
    }
    ~Window() {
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

    // Lines reach the log through the worker's queue, so the log may still be empty.
    QString last_log_line() const {
        const QStringList lines = log_lines();
        return lines.isEmpty() ? QString() : lines.back();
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
        combo->setFocus();
        for (int i = 0; i < combo->count(); ++i) {
            QTest::keyClick(combo, Qt::Key_Up); // to the first entry; Home moves an editable box's caret
        }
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
        view.set_jobs_var(1); // one file in flight: the second waits its turn
        gate->close();
        run();
        QTRY_COMPARE(gate->arrived.load(), 1);
    }
    void wait_idle() const {
        QTRY_VERIFY_WITH_TIMEOUT(get<QPushButton>("run_btn")->isEnabled() && !controller.is_running(), 10000);
    }
    int line_starting(const QString& prefix) const {
        const QStringList lines = log_lines();
        for (int i = 0; i < lines.size(); ++i) {
            if (lines[i].startsWith(prefix)) {
                return i;
            }
        }
        return -1;
    }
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

class WindowTest : public QObject {
    Q_OBJECT

private slots:
    void startsIdleInEnglish() {
        Window w;
        QCOMPARE(w.main.windowTitle(), QString("Quorvane"));
        QVERIFY(w.view.resume_var() && w.view.context_var() && w.view.ecosystem_var() && w.view.gitignore_var());
        QVERIFY(!w.view.prompt_cache_var());
        QCOMPARE(w.view.jobs_var(), 4);
        QCOMPARE(w.view.rounds_var(), 3);
        QVERIFY(w.view.exclude_var().isEmpty() && w.view.verify_var().isEmpty());
        QCOMPARE(w.get<QSpinBox>("jobs_spin")->minimum(), 1);
        QCOMPARE(w.get<QSpinBox>("jobs_spin")->maximum(), 64);
        QCOMPARE(w.get<QSpinBox>("rounds_spin")->minimum(), 0);
        QCOMPARE(w.get<QSpinBox>("rounds_spin")->maximum(), 10);
        QVERIFY(!w.view.interfaces_var());
        QCOMPARE(w.view.interfaces_budget_var(), 32000);
        QCOMPARE(w.get<QSpinBox>("interfaces_budget_spin")->minimum(), 1000);
        QCOMPARE(w.view.encoding_var(), QString("utf-8"));
        QVERIFY(w.get<QComboBox>("encoding_combo")->findText("auto") >= 0);
        QCOMPARE(w.view.model_label(), QString("Claude Sonnet 4.6 (default)"));
        QCOMPARE(w.view.get_selected_model_code(), std::string("claude-sonnet-4-6"));
        QVERIFY(w.view.source_lang_var().isEmpty() && w.view.target_lang_var().isEmpty());
        QVERIFY(w.get<QLabel>("ext_info")->text().isEmpty());
        QCOMPARE(w.view.progress_var(), 0.0);
        QVERIFY(w.get<QPushButton>("run_btn")->isEnabled() && w.get<QPushButton>("plan_btn")->isEnabled());
        QVERIFY(!w.get<QPushButton>("cancel_btn")->isEnabled());
        QVERIFY(!w.get<QPushButton>("open_output_btn")->isEnabled());
        QCOMPARE(w.view.status_var(), QString("Ready"));
        QCOMPARE(w.get<QComboBox>("ui_lang_combo")->currentText(), QString("English"));
        QCOMPARE(w.get<QComboBox>("source_lang_combo")->count(), 67);
        QCOMPARE(w.get<QComboBox>("source_lang_combo")->itemText(0), QString());
        QCOMPARE(w.get<QLineEdit>("api_key_entry")->echoMode(), QLineEdit::Password);
        QCOMPARE(w.get<QGroupBox>("options_frame")->title(), QString("Options"));
        QCOMPARE(w.get<QLabel>("arrow_label")->text(), QString::fromUtf8("\u2192"));
        // A visible focus ring from the start: a control holds the focus, drawn as after a Tab.
        QTRY_COMPARE(QApplication::focusWidget(), w.view.widget("source_lang_combo"));
        QVERIFY(w.main.testAttribute(Qt::WA_KeyboardFocusChange));
    }

    void everyControlCarriesTheNameOfItsLabel() {
        Window w;
        const std::vector<std::pair<const char*, QString>> fields = {
            {"source_lang_combo", "Source Language"},
            {"target_lang_combo", "Target Language"},
            {"input_entry", "Input Folder"},
            {"output_entry", "Output Folder"},
            {"api_key_entry", "API Key (or set ANTHROPIC_API_KEY env)"},
            {"model_combo", "Model"},
            {"encoding_combo", "Source Encoding"},
            {"jobs_spin", "Parallel requests"},
            {"exclude_entry", "Exclude"},
            {"extra_entry", "Extra Instructions (optional)"},
            {"verify_entry", "Verify command"},
            {"rounds_spin", "Repair rounds"},
            {"ui_lang_combo", "UI Language"},
            {"resume_cb", "Resume (skip converted)"},
            {"gitignore_cb", "Honour .gitignore"},
            {"prompt_cache_cb", "Prompt cache"},
            {"interfaces_cb", "Interfaces first"},
            {"interfaces_budget_spin", "Interface budget (tokens)"},
            {"run_btn", "Start Migration"},
            {"plan_btn", "Plan"},
            {"open_output_btn", "Open Output Folder"},
            {"log_text", "Log"},
        };
        for (const auto& [key, name] : fields) {
            QCOMPARE(w.view.widget(key)->accessibleName(), name);
        }
        // Every label leads to its field, which sits beside it: the label is the field's sibling.
        int labelled = 0;
        for (auto* label : w.main.findChildren<QLabel*>()) {
            if (label->buddy() != nullptr) {
                ++labelled;
                QCOMPARE(label->buddy()->accessibleName(), label->text());
                QCOMPARE(label->buddy()->parentWidget(), label->parentWidget());
            }
        }
        QCOMPARE(labelled, 14);
        for (auto* edit : w.main.findChildren<QLineEdit*>()) {
            QVERIFY2(!edit->accessibleName().isEmpty(), "an entry without an accessible name");
        }
        QVERIFY(!w.get<QProgressBar>("progress")->accessibleName().isEmpty());
        // Combo boxes are named by their labels, not by the entry they show, which is their value.
        for (const char* key : {"ui_lang_combo", "model_combo", "encoding_combo", "source_lang_combo"}) {
            QAccessibleInterface* combo = QAccessible::queryAccessibleInterface(w.view.widget(key));
            QCOMPARE(combo->text(QAccessible::Name), w.view.widget(key)->accessibleName());
            QCOMPARE(combo->text(QAccessible::Value), w.get<QComboBox>(key)->currentText());
        }
        // A field's text is one attribute run from its start to its end: Orca joins the
        // runs to read the line, and runs of nothing at each offset lose the last character.
        w.view.set_output_var("/data/out");
        QAccessibleTextInterface* output =
            QAccessible::queryAccessibleInterface(w.view.widget("output_entry"))->textInterface();
        int start = -1;
        int end = -1;
        output->attributes(4, &start, &end);
        QCOMPARE(std::pair(start, end), std::pair(0, 9));
        QCOMPARE(output->text(0, output->characterCount()), QString("/data/out"));
        // The API key is read as nothing, never as its letters.
        w.view.set_api_key_var("sk-secret");
        QAccessibleInterface* key = QAccessible::queryAccessibleInterface(w.view.widget("api_key_entry"));
        QVERIFY(key->state().passwordEdit);
        QCOMPARE(key->textInterface()->text(0, 9), QString());
        QVERIFY(!key->text(QAccessible::Value).contains("secret"));
        // The empty extension line is hidden, so nothing announces it under the frame's name.
        QVERIFY(!w.get<QLabel>("ext_info")->isVisible());
        w.pick("source_lang_combo", "Python");
        QVERIFY(w.get<QLabel>("ext_info")->isVisible());
        QCOMPARE(w.get<QLabel>("ext_info")->accessibleName(), w.get<QLabel>("ext_info")->text());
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
        w.pick("ui_lang_combo", "Deutsch");
        QCOMPARE(w.view.status_var(), QString("Bereit")); // a status follows the language
        w.view.show_status("status_done_errors", 3);
        w.pick("ui_lang_combo", "English");
        QCOMPARE(w.view.status_var(), QString("Done: 3 file(s) failed"));
        w.pick("ui_lang_combo", "English");
        w.view.set_status_var("Done");
        w.pick("ui_lang_combo", "Deutsch");
        QCOMPARE(w.i18n->lang(), std::string("de"));
        QCOMPARE(w.view.status_var(), QString("Done"));
        QCOMPARE(w.main.windowTitle(), QString("Quorvane"));
        QCOMPARE(w.get<QPushButton>("run_btn")->text(), QString("Migration &starten"));
        QCOMPARE(w.get<QPushButton>("run_btn")->accessibleName(), QString("Migration starten"));
        QCOMPARE(w.get<QPushButton>("run_btn")->shortcut(), QKeySequence("Alt+S"));
        QCOMPARE(w.get<QPushButton>("input_browse")->text(), QString("&Durchsuchen..."));
        QCOMPARE(w.get<QGroupBox>("folder_frame")->title(), QString("Ordnerauswahl"));
        QCOMPARE(w.get<QLabel>("source_lang_label")->text(), QString("Quellsprache"));
        QCOMPARE(w.get<QCheckBox>("ecosystem_cb")->text(), QString::fromUtf8("\u00d6kosystem-Dateien"));
        QCOMPARE(w.view.widget("source_lang_combo")->accessibleName(), QString("Quellsprache"));
        QCOMPARE(w.get<QCheckBox>("interfaces_cb")->text(), QString("Schnittstellen zuerst"));
        QCOMPARE(w.get<QLabel>("interfaces_budget_label")->text(), QString("Schnittstellen-Budget (Tokens)"));
        QCOMPARE(w.view.widget("interfaces_budget_spin")->accessibleName(), QString("Schnittstellen-Budget (Tokens)"));
        QVERIFY(w.view.widget("interfaces_cb")
                    ->accessibleDescription()
                    .startsWith("Schreibt die Schnittstelle jeder Quelldatei"));
        QVERIFY(w.view.widget("interfaces_cb")->toolTip().contains("Schreibt die Schnittstelle jeder Quelldatei"));
        QVERIFY(w.view.widget("interfaces_budget_spin")
                    ->accessibleDescription()
                    .startsWith(QString::fromUtf8("H\u00f6chstens")));
        // The CJK tables put the mnemonic in parentheses; a screen reader hears the words only.
        w.pick("ui_lang_combo", QString::fromUtf8("\u65e5\u672c\u8a9e"));
        QCOMPARE(w.get<QPushButton>("run_btn")->accessibleName(), QString::fromUtf8("\u79fb\u884c\u3092\u958b\u59cb"));
    }

    // A hint is a paragraph, which Qt wraps: never one line wider than the
    // window. A screen reader gets the same words as plain text.
    void theHintsWrapAndAreReadAsPlainText() {
        Window w;
        for (const QString& language :
             {QString("English"), QString("Deutsch"), QString::fromUtf8("\u65e5\u672c\u8a9e")}) {
            w.pick("ui_lang_combo", language);
            for (const char* key : {"exclude_entry", "verify_entry", "interfaces_cb", "interfaces_budget_spin"}) {
                const QWidget* field = w.view.widget(key);
                const QString what = language + ": " + key;
                QVERIFY2(!field->accessibleDescription().isEmpty(), qPrintable(what));
                QVERIFY2(Qt::mightBeRichText(field->toolTip()), qPrintable(what));
                QCOMPARE(QTextDocumentFragment::fromHtml(field->toolTip()).toPlainText(),
                         field->accessibleDescription());
            }
        }
        // Shown, the longest hint keeps within the window.
        QWidget* check = w.view.widget("interfaces_cb");
        QToolTip::showText(check->mapToGlobal(QPoint(4, 4)), check->toolTip(), check);
        QWidget* tip = nullptr;
        QTRY_VERIFY((tip = [] {
                        for (QWidget* top : QApplication::topLevelWidgets()) {
                            if (top->objectName() == "qtooltip_label" && top->isVisible()) {
                                return top;
                            }
                        }
                        return static_cast<QWidget*>(nullptr);
                    }()) != nullptr);
        QVERIFY2(tip->width() < w.main.width() / 2, qPrintable(QString::number(tip->width())));
        QToolTip::hideText();
    }

    // At the minimum size every control is whole and the log, last line
    // included, lies inside the window; every button shows its whole text and
    // every number box its largest value, in every interface language.
    void atTheMinimumSizeEveryControlIsWholeInEveryLanguage() {
        Window w;
        for (std::size_t i = 0; i < LANGUAGES.size(); ++i) {
            const QString name = QString::fromUtf8(LANGUAGES[i].name.data(), LANGUAGES[i].name.size());
            w.pick("ui_lang_combo", name);
            // The new texts' minimum first, a wider table's raising it: their sizes
            // go up the nested layouts one level per event.
            for (int level = 0; level < 8; ++level) {
                QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            }
            w.main.layout()->activate();
            w.main.resize(1, 1); // the window stops at its minimum size
            QTRY_COMPARE(w.main.size(), w.main.minimumSizeHint());
            QVERIFY(w.main.width() < 900);
            const QRect window_rect = w.main.rect();
            for (QWidget* child : w.main.findChildren<QWidget*>()) {
                if (!child->isVisible() || child->parentWidget() == nullptr ||
                    qobject_cast<QMainWindow*>(child->window()) == nullptr || child->width() == 0) {
                    continue;
                }
                const QRect placed(child->mapTo(&w.main, QPoint(0, 0)), child->size());
                QVERIFY2(window_rect.contains(placed), qPrintable(name + ": " + child->metaObject()->className() + " " +
                                                                  child->objectName() + " lies outside the window"));
            }
            for (auto* button : w.main.findChildren<QPushButton*>()) {
                QVERIFY2(button->width() >= button->sizeHint().width(),
                         qPrintable(name + ": the button " + button->text() + " is cut"));
            }
            for (auto* check : w.main.findChildren<QCheckBox*>()) {
                QVERIFY2(check->width() >= check->sizeHint().width(), qPrintable(name + ": " + check->text()));
            }
            for (auto* spin : w.main.findChildren<QSpinBox*>()) {
                QVERIFY2(spin->width() >= spin->sizeHint().width(),
                         qPrintable(name + ": " + spin->accessibleName() + " " + QString::number(spin->width()) +
                                    " < " + QString::number(spin->sizeHint().width())));
            }
            for (auto* label : w.main.findChildren<QLabel*>()) {
                if (label->isVisible() && label->buddy() != nullptr) {
                    QVERIFY2(label->width() >= label->sizeHint().width(), qPrintable(name + ": " + label->text()));
                }
            }
        }
    }

    void modelLabelsMapToIdentifiersAndAnIdentifierMayBeTyped() {
        Window w;
        w.pick("model_combo", "Claude Opus 4.8");
        QCOMPARE(w.view.get_selected_model_code(), std::string("claude-opus-4-8"));
        w.pick("model_combo", "Claude Haiku 4.5 (fast)");
        QCOMPARE(w.view.get_selected_model_code(), std::string("claude-haiku-4-5-20251001"));
        auto* combo = w.get<QComboBox>("model_combo");
        QVERIFY(combo->isEditable());
        combo->lineEdit()->selectAll();
        QTest::keyClicks(combo->lineEdit(), " claude-next-5 ");
        QCOMPARE(w.view.get_selected_model_code(), std::string("claude-next-5"));
        QCOMPARE(combo->count(), 3); // typing adds no choice
        QCOMPARE(combo->lineEdit()->accessibleName(), QString("Model"));
    }

    void logLinesAreColouredReadableAndClearable() {
        Window w;
        w.view.log("first");
        w.view.log("broken", "error");
        QCOMPARE(w.log_lines(), QStringList({"first", "broken"}));
        w.view.log_lines({{"third", "info"}, {"fourth", "warning"}}); // one insertion, each line in its colour
        QCOMPARE(w.log_lines(), QStringList({"first", "broken", "third", "fourth"}));
        QCOMPARE(w.colour_of_line(3), QColor("#935300"));
        w.view.clear_log();
        w.view.log("first");
        w.view.log("broken", "error");
        auto* pane = w.get<QPlainTextEdit>("log_text");
        QVERIFY(pane->isReadOnly());
        QVERIFY(pane->textInteractionFlags() & Qt::TextSelectableByKeyboard); // a caret to read line by line
        pane->setFocus();
        QTest::keyClicks(pane, "typed");
        QCOMPARE(w.log_lines(), QStringList({"first", "broken"}));
        QTest::mouseClick(w.get<QPushButton>("clear_btn"), Qt::LeftButton);
        QVERIFY(pane->toPlainText().isEmpty());

        // Every colour reads at 4.5:1 or more against the log's background.
        const QStringList tags = {"info", "success", "warning", "error"};
        for (const QString& tag : tags) {
            w.view.log(tag, tag.toStdString());
        }
        const QColor paper = pane->palette().color(QPalette::Base);
        auto luminance = [](const QColor& colour) {
            auto channel = [](double value) {
                return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
            };
            return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) +
                   0.0722 * channel(colour.blueF());
        };
        for (int i = 0; i < tags.size(); ++i) {
            const double a = luminance(w.colour_of_line(i));
            const double b = luminance(paper);
            const double contrast = (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
            QVERIFY2(contrast >= 4.5, qPrintable(tags[i] + ": " + QString::number(contrast)));
        }
        QVERIFY(w.colour_of_line(1) != w.colour_of_line(2) && w.colour_of_line(2) != w.colour_of_line(3));
    }

    void theLogFollowsItsEndUnlessScrolledUp() {
        Window w;
        auto* bar = w.get<QPlainTextEdit>("log_text")->verticalScrollBar();
        for (int i = 0; i < 200; ++i) {
            w.view.log(QString("line %1").arg(i));
        }
        QVERIFY(bar->maximum() > 0);
        QCOMPARE(bar->value(), bar->maximum());
        bar->setValue(0); // the user reads from the top
        w.view.log("more");
        QCOMPARE(bar->value(), 0);
        bar->setValue(bar->maximum()); // and goes back to the end
        w.view.log("again");
        QCOMPARE(bar->value(), bar->maximum());
        // A shorter log (a longer translation, a smaller window) still shows its end.
        w.main.resize(w.main.width(), w.main.height() + 200);
        QCoreApplication::processEvents();
        w.main.resize(w.main.width(), w.main.height() - 200);
        QCoreApplication::processEvents();
        QCOMPARE(bar->value(), bar->maximum());

        // A flood arrives in batches, and the log keeps its last lines only.
        std::vector<MigratorView::LogLine> flood;
        for (int i = 0; i < MigratorView::LOG_LINE_LIMIT + 10; ++i) {
            flood.push_back({QString("flood %1").arg(i), i % 2 == 0 ? "info" : "success"});
        }
        w.view.log_lines(flood);
        QCOMPARE(w.log_lines().back(), QString("flood %1").arg(MigratorView::LOG_LINE_LIMIT + 9));
        QVERIFY(w.log_lines().size() <= MigratorView::LOG_LINE_LIMIT);
        QCOMPARE(w.colour_of_line(static_cast<int>(w.log_lines().size()) - 1), QColor("#1b7a3d"));
        QCOMPARE(bar->value(), bar->maximum());

        // At the limit, a reader in the middle keeps the line they are on as the top lines go.
        bar->setValue(bar->maximum() / 2);
        const int reading_at = bar->value();
        w.view.log("one more");
        QVERIFY(bar->value() < bar->maximum());
        QVERIFY2(std::abs(bar->value() - (reading_at - 1)) <= 1, qPrintable(QString::number(bar->value())));

        // Clearing the log while scrolled to its top: the next lines are followed again.
        bar->setValue(0);
        w.view.clear_log();
        for (int i = 0; i < 200; ++i) {
            w.view.log(QString("after %1").arg(i));
        }
        QCOMPARE(bar->value(), bar->maximum());
    }

    void validationWarnsInItsOrderAndFocusesTheField() {
        Window w;
        write_file(w.tmp / "in/a.py", "a = 1\n");
        struct Case {
            QString source, target, input, output, model, warning;
            const char* field;
        };
        const QString in = QString::fromStdString((w.tmp / "in").string());
        const QString missing = QString::fromStdString((w.tmp / "missing").string());
        const QString sonnet = "Claude Sonnet 4.6 (default)";
        const QString bad_model = "A model identifier is one word of letters, digits, dots, dashes and colons, such "
                                  "as claude-sonnet-4-6 (never an API key).";
        const std::vector<Case> cases = {
            {"", "", "", "", sonnet, "Please select a source language.", "source_lang_combo"},
            {"Python", "", "", "", sonnet, "Please select a target language.", "target_lang_combo"},
            {"Java", "Java", "", "", sonnet, "Source and target languages must be different.", "target_lang_combo"},
            {"Python", "Go", "   ", "out", sonnet, "Please select an input folder.", "input_entry"},
            {"Python", "Go", missing, "out", sonnet, "The input folder does not exist.", "input_entry"},
            {"Python", "Go", in, " \t", sonnet, "Please select an output folder.", "output_entry"},
            {"Python", "Go", in, "out", "  ", "Please choose a model or type a model identifier.", "model_combo"},
            {"Python", "Go", in, "out", "Claude Opus", bad_model, "model_combo"},
            {"Python", "Go", in, "out", "sk-ant-api03-pasted", bad_model, "model_combo"},
        };
        for (const Case& c : cases) {
            w.warnings.clear();
            w.pick("source_lang_combo", c.source);
            w.pick("target_lang_combo", c.target);
            w.view.set_input_var(c.input);
            w.view.set_output_var(c.output);
            w.view.set_model_label(c.model);
            w.get<QPushButton>("run_btn")->setFocus();
            w.run();
            QCOMPARE(w.warnings, QStringList{c.warning});
            QVERIFY(!w.controller.is_running());
            QTRY_COMPARE(QApplication::focusWidget(), w.view.widget(c.field));
        }

        // Without a key in the field or the environment, every file would fail alike: no run starts.
        const char* environment_key = std::getenv("ANTHROPIC_API_KEY");
        const std::optional<std::string> saved =
            environment_key != nullptr ? std::optional<std::string>(environment_key) : std::nullopt;
        ::unsetenv("ANTHROPIC_API_KEY");
        w.warnings.clear();
        w.view.set_api_key_var("  ");
        w.view.set_model_label(sonnet);
        w.fill("Python", "Go", w.tmp / "in", w.tmp / "out");
        w.run();
        QCOMPARE(w.warnings,
                 QStringList{"Enter an API key, or set the ANTHROPIC_API_KEY environment variable and restart."});
        QTRY_COMPARE(QApplication::focusWidget(), w.view.widget("api_key_entry"));
        QVERIFY(!w.controller.is_running());
        QVERIFY(!fs::exists(w.tmp / "out"));
        if (saved) {
            ::setenv("ANTHROPIC_API_KEY", saved->c_str(), 1);
        }
        QVERIFY(w.client->requests.empty());
    }

    // The files are counted on the worker: the click returns at once, with the status saying so.
    void noMatchingFilesStartsNoRunAndCountingLeavesTheWindowFree() {
        Window w;
        write_file(w.tmp / "in/requirements.txt", "flask\n");
        w.fill("Python", "Go", w.tmp / "in", w.tmp / "out");
        w.run();
        QCOMPARE(w.view.status_var(), QString("Counting files..."));
        QVERIFY(!w.get<QPushButton>("run_btn")->isEnabled());
        QTRY_COMPARE(w.warnings, QStringList{"No matching files found in input folder."});
        w.wait_idle();
        QCOMPARE(w.view.status_var(), QString("Ready"));
        QTRY_COMPARE(QApplication::focusWidget(), w.view.widget("input_entry"));
        QVERIFY(w.log_lines().isEmpty());
        QVERIFY(!fs::exists(w.tmp / "out"));

        // Extensions are matched without case.
        w.warnings.clear();
        write_file(w.tmp / "in/MAIN.PY", "x = 1\n");
        w.run();
        w.wait_idle();
        QVERIFY(w.warnings.isEmpty());
        QCOMPARE(w.client->requests.size(), std::size_t{2}); // MAIN.PY and requirements.txt
    }

    void aWholeRunLogsEveryStepAndEndsWithTheCost() {
        Window w;
        write_file(w.tmp / "in/a.py", "a = 1\n");
        write_file(w.tmp / "in/b.py", "b = 1\n");
        w.fill("Python", "Go", w.tmp / "in", w.tmp / "out");
        w.run();
        QVERIFY(!w.get<QPushButton>("run_btn")->isEnabled());
        QVERIFY(w.get<QPushButton>("cancel_btn")->isEnabled());
        w.wait_idle();

        const QStringList lines = w.log_lines();
        QCOMPARE(lines.size(), 11);
        QCOMPARE(lines[0], QString::fromUtf8("Starting migration: Python \u2192 Go"));
        QCOMPARE(lines[1], QString("Resume mode: will skip already-converted files."));
        QCOMPARE(lines[2], QString("Context mode: priority files (config/constants) converted first."));
        QCOMPARE(lines[3], QString("Ecosystem mode: project files will be converted."));
        QCOMPARE(lines[4], QString("Scanning for files..."));
        QCOMPARE(lines.filter("Processing: ").size(), 2);
        QCOMPARE(lines.filter(QString::fromUtf8("  \u2713 OK \u2192 ")).size(), 2);
        QCOMPARE(w.colour_of_line(w.line_starting(QString::fromUtf8("  \u2713 OK"))), QColor("#1b7a3d"));
        QCOMPARE(lines[9], QString("Migration complete. Success: 2, Errors: 0, Skipped: 0"));
        QVERIFY2(lines[10].startsWith("Tokens: input ") && lines[10].contains("cost $"), qPrintable(lines[10]));
        QCOMPARE(w.view.status_var(), QString("Done"));
        QCOMPARE(w.view.progress_var(), 100.0);
        QVERIFY(!w.get<QPushButton>("cancel_btn")->isEnabled());
        QVERIFY(w.get<QPushButton>("open_output_btn")->isEnabled()); // the output folder exists now
        QCOMPARE(w.client->requests.size(), std::size_t{2});
        QVERIFY(fs::exists(w.tmp / "out/a.go") && fs::exists(w.tmp / "out/b.go"));

        // A rerun resumes both and says so after the counts.
        w.run();
        w.wait_idle();
        QVERIFY(w.line_starting("Migration complete. Success: 0, Errors: 0, Skipped: 0 | Resumed: 2") >= 0);
    }

    // Each file's line appears when it settles; a failure names the file below the input folder.
    // Everything the worker says arrives in its order: when Start is back, the
    // last line is there too, even for a run of thousands of lines.
    void theButtonsComeBackAfterTheLastLine() {
        Window w;
        for (int i = 0; i < 1200; ++i) {
            write_file(w.tmp / "in" / ("m" + std::to_string(i) + ".py"), "x = 1\n");
        }
        w.fill("Python", "Go", w.tmp / "in", w.tmp / "out");
        w.view.set_jobs_var(1);
        w.run();
        QTRY_VERIFY_WITH_TIMEOUT(w.get<QPushButton>("run_btn")->isEnabled() && !w.controller.is_running(), 60000);
        const QStringList lines = w.log_lines();
        QVERIFY2(!lines.isEmpty() && lines.back().startsWith("Tokens: input "), qPrintable(lines.join(QChar(10))));
        QCOMPARE(lines.filter(QString::fromUtf8("  \u2713 OK")).size(), 1200);
        QCOMPARE(w.view.status_var(), QString("Done"));
    }

    void fileLinesAppearAsFilesSettleAndNameTheFile() {
        Window w;
        write_file(w.tmp / "in/pkg/a.py", "a = 1\n");
        write_file(w.tmp / "in/pkg/b.py", "b = 2\n");
        w.client->fallback = [gate = w.gate](const MessageRequest& request) -> MessageReply {
            if (request.user_prompt.find("b = 2") != std::string::npos) {
                gate->pass();
                throw ApiError(ApiErrorKind::other, 400, "prompt is too long");
            }
            return MessageReply{"package main\n", "end_turn", {}};
        };
        w.fill("Python", "Go", w.tmp / "in", w.tmp / "out");
        w.view.set_jobs_var(2);
        w.gate->close();
        w.run();
        QTRY_COMPARE(w.gate->arrived.load(), 1);
        // a.py settled while b.py is still in flight: its line is there already.
        QTRY_VERIFY(w.line_starting(QString::fromUtf8("  \u2713 OK \u2192 ")) >= 0);
        QVERIFY(w.controller.is_running());
        w.gate->release();
        w.wait_idle();
        const int error_line = w.line_starting(QString::fromUtf8("  \u2717 ERROR: "));
        QVERIFY(error_line >= 0);
        QCOMPARE(w.log_lines()[error_line], QString::fromUtf8("  \u2717 ERROR: pkg/b.py: prompt is too long"));
        QCOMPARE(w.colour_of_line(error_line), QColor("#b3261e"));
        QVERIFY(error_line < w.line_starting("Migration complete."));
        QCOMPARE(w.view.status_var(), QString("Done: 1 file(s) failed"));
        // The status is a notification named by what it says: a screen reader speaks it.
        QAccessibleInterface* status = QAccessible::queryAccessibleInterface(w.view.widget("status_label"));
        QCOMPARE(status->role(), QAccessible::Notification);
        QCOMPARE(status->text(QAccessible::Name), QString("Done: 1 file(s) failed"));
    }

    void theNewControlsReachTheEngine() {
        Window w;
        write_file(w.tmp / "in/keep.py", "k = 1\n");
        write_file(w.tmp / "in/gen/skip_pb2.py", "s = 1\n");
        write_file(w.tmp / "in/.venv/lib.py", "v = 1\n");
        write_file(w.tmp / "in/ignored.py", "i = 1\n");
        write_file(w.tmp / "in/.gitignore", "ignored.py\n");
        w.fill("Python", "Go", w.tmp / "in", w.tmp / "out");
        w.view.set_jobs_var(3);
        w.view.set_exclude_var(" .venv/  *_pb2.py ");
        w.view.set_gitignore_var(false);
        w.view.set_prompt_cache_var(true);
        w.view.set_verify_var("  true  ");
        w.view.set_rounds_var(2);
        w.view.set_encoding_var("auto");
        w.view.set_model_label("claude-custom-1");
        w.run();
        w.wait_idle();
        QCOMPARE(w.configs->size(), std::size_t{1});
        const ConversionConfig& config = w.configs->front();
        QCOMPARE(config.jobs, 3);
        QCOMPARE(config.exclude, (std::vector<std::string>{".venv/", "*_pb2.py"}));
        QVERIFY(!config.use_gitignore && config.prompt_cache);
        QCOMPARE(config.verify_command, std::string("true"));
        QCOMPARE(config.repair_rounds, 2);
        QCOMPARE(config.encoding, std::string("auto"));
        QCOMPARE(config.model, std::string("claude-custom-1"));
        // And they act: the excluded files are left out, the .gitignore is not honoured, the cache is asked for.
        QCOMPARE(w.client->requests.size(), std::size_t{2});
        for (const MessageRequest& request : w.client->requests) {
            QVERIFY(request.prompt_cache);
            QCOMPARE(request.model, std::string("claude-custom-1"));
        }
        QVERIFY(fs::exists(w.tmp / "out/keep.go") && fs::exists(w.tmp / "out/ignored.go"));
        QVERIFY(w.line_starting("Verify: passed") >= 0);
    }

    // The switch and the budget, set as a user does, reach the engine's
    // arguments for a run and for a plan alike.
    void interfacesFirstAndItsBudgetReachTheRunAndThePlan() {
        struct Case {
            bool plan;
            const char* budget; // typed into the box; null: the switch stays off
            int expected;
        };
        const std::vector<Case> cases = {
            {false, nullptr, 32000},
            {false, "48000", 48000},
            {true, nullptr, 32000},
            {true, "250000", 250000},
        };
        for (const Case& c : cases) {
            const QByteArray what = QByteArray(c.plan ? "plan" : "run") + " " + (c.budget ? c.budget : "off");
            Window w;
            write_file(w.tmp / "in/a.py", "a = 1\n");
            w.fill("Python", "Go", w.tmp / "in", w.tmp / "out");
            if (c.budget != nullptr) {
                QTest::mouseClick(w.get<QCheckBox>("interfaces_cb"), Qt::LeftButton);
                auto* budget = w.get<QSpinBox>("interfaces_budget_spin");
                QVERIFY2(budget->isEnabled(), what);
                budget->setFocus();
                QTest::keyClick(budget, Qt::Key_A, Qt::ControlModifier);
                QTest::keyClicks(budget, c.budget);
            }
            // Written on the worker; read once the window is idle again.
            auto seen = std::make_shared<std::optional<std::pair<bool, int>>>();
            w.controller.set_runner([seen](const Migrator& migrator, const FolderRunArgs& args) {
                *seen = std::pair(args.interfaces, args.interfaces_budget);
                return migrate_folder(migrator, args);
            });
            w.controller.set_planner([seen](const FolderRunArgs& args, const ModelInfo* price) {
                *seen = std::pair(args.interfaces, args.interfaces_budget);
                return estimate_folder(args, price);
            });
            QTest::mouseClick(w.get<QPushButton>(c.plan ? "plan_btn" : "run_btn"), Qt::LeftButton);
            w.wait_idle();
            QVERIFY2(seen->has_value(), what);
            QCOMPARE(**seen, std::pair(c.budget != nullptr, c.expected));
            if (!c.plan) {
                QCOMPARE(w.configs->size(), std::size_t{1});
                QCOMPARE(std::pair(w.configs->front().interfaces, w.configs->front().interfaces_budget), **seen);
                // The log says which mode runs: the interfaces take the priority files' place.
                QCOMPARE(w.line_starting("Interfaces first: ") >= 0, c.budget != nullptr);
                QCOMPARE(w.line_starting("Context mode: ") >= 0, c.budget == nullptr);
                QVERIFY2(c.budget == nullptr ||
                             w.log_lines().filter(QString("up to %1 tokens").arg(c.budget)).size() == 1,
                         qPrintable(w.log_lines().join('\n')));
            }
        }
    }

    // The budget counts only with its switch on, and never beyond what the
    // chosen model reads at once.
    void theInterfaceBudgetFollowsItsSwitchAndTheModel() {
        Window w;
        auto* check = w.get<QCheckBox>("interfaces_cb");
        auto* budget = w.get<QSpinBox>("interfaces_budget_spin");
        QVERIFY(!budget->isEnabled() && !w.view.widget("interfaces_budget_label")->isEnabled());
        // Tab goes from Prompt cache to the switch, then past the budget while it is off.
        w.get<QCheckBox>("prompt_cache_cb")->setFocus();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), check);
        QTest::keyClick(check, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), w.view.widget("run_btn"));
        check->setFocus();
        QTest::keyClick(check, Qt::Key_Space);
        QVERIFY(w.view.interfaces_var() && budget->isEnabled() &&
                w.view.widget("interfaces_budget_label")->isEnabled());
        QTest::keyClick(check, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), budget);
        QTest::keyClick(budget, Qt::Key_Up);
        QCOMPARE(w.view.interfaces_budget_var(), 33000);
        // On the accessibility bus the switch controls the budget, and nothing else.
        const auto controlled = QAccessible::queryAccessibleInterface(check)->relations(QAccessible::Controlled);
        QCOMPARE(controlled.size(), 1);
        QCOMPARE(controlled.front().first->object(), budget);

        struct Case {
            QString model; // a label offered, or an identifier typed
            int maximum;
        };
        const std::vector<Case> cases = {
            {"Claude Haiku 4.5 (fast)", 200000},
            {"Claude Sonnet 4.6 (default)", 1000000},
            {"claude-haiku-4-5", 200000}, // not offered, but the table knows it
            {"claude-next-9", 1000000},   // unknown: any model may be meant, so the largest window known
        };
        for (const Case& c : cases) {
            w.view.set_model_label(c.model);
            QCOMPARE(budget->maximum(), c.maximum);
            QCOMPARE(budget->minimum(), 1000);
        }
        // Picking a model that reads less holds a larger budget to its window.
        w.view.set_model_label("Claude Sonnet 4.6 (default)");
        w.view.set_interfaces_budget_var(500000);
        w.pick("model_combo", "Claude Haiku 4.5 (fast)");
        QCOMPARE(w.view.interfaces_budget_var(), 200000);
        auto* line = w.get<QComboBox>("model_combo")->lineEdit();
        line->selectAll();
        QTest::keyClicks(line, "claude-opus-4-8");
        QCOMPARE(budget->maximum(), 1000000);
    }

    // The count before a run walks as the run does: with the switch off, files
    // the tree's .gitignore leaves out count.
    void theCountHonoursTheGitignoreSwitchAndTheExcludes() {
        Window w;
        write_file(w.tmp / "in/.gitignore", "*.py\n");
        write_file(w.tmp / "in/a.py", "a = 1\n");
        w.fill("Python", "Go", w.tmp / "in", w.tmp / "out");
        w.run();
        QTRY_COMPARE(w.warnings, QStringList{"No matching files found in input folder."});
        w.wait_idle();
        w.warnings.clear();
        w.view.set_gitignore_var(false);
        w.view.set_exclude_var("a.py");
        w.run();
        QTRY_COMPARE(w.warnings, QStringList{"No matching files found in input folder."});
        w.wait_idle();
        w.warnings.clear();
        w.view.set_exclude_var("");
        w.run();
        w.wait_idle();
        QVERIFY(w.warnings.isEmpty());
        QVERIFY(fs::exists(w.tmp / "out/a.go"));
    }

    void aVerifyCommandThatStillFailsSaysSoInTheStatus() {
        Window w;
        write_file(w.tmp / "in/a.py", "a = 1\n");
        w.fill("Python", "Go", w.tmp / "in", w.tmp / "out");
        w.view.set_verify_var("echo 'a.go:1:1: error: broken' >&2; exit 2");
        w.view.set_rounds_var(0);
        w.run();
        w.wait_idle();
        QCOMPARE(w.view.status_var(), QString("Done: the verify command still fails"));
        const int named = w.line_starting("a.py: a.go:1:1: error: broken");
        QVERIFY2(named >= 0, qPrintable(w.log_lines().join('\n')));
        QCOMPARE(w.colour_of_line(named), QColor("#b3261e"));
        QVERIFY(w.line_starting("The verify command still fails (exit status 2)") > named);
    }

    // The window closing during a verify command ends the command with the program.
    void closingDuringAVerifyCommandEndsIt() {
        Window w;
        write_file(w.tmp / "in/a.py", "a = 1\n");
        w.fill("Python", "Go", w.tmp / "in", w.tmp / "out");
        w.view.set_verify_var("sleep 30; touch late");
        w.run();
        QTRY_VERIFY_WITH_TIMEOUT(running_command_group() > 0, 10000);
        const pid_t group = running_command_group();
        stop_running_command();
        w.wait_idle(); // the run goes on to its end at once
        QTRY_VERIFY(::kill(-group, 0) != 0);
        QVERIFY(!fs::exists(w.tmp / "out/late"));
    }

    void planSendsNothingWritesNothingAndLogsThePlan() {
        Window w;
        write_file(w.tmp / "in/a.py", "a = 1\n");
        write_file(w.tmp / "in/.venv/b.py", "b = 1\n");
        w.fill("Python", "Go", w.tmp / "in", w.tmp / "out");
        w.view.set_exclude_var(".venv/ nothing_matches/");
        w.view.set_api_key_var(""); // a plan needs no key
        w.get<QPushButton>("plan_btn")->setFocus();
        QTest::keyClick(w.get<QPushButton>("plan_btn"), Qt::Key_Space);
        QVERIFY(!w.get<QPushButton>("run_btn")->isEnabled());
        w.wait_idle();
        QVERIFY(w.client->requests.empty());
        QVERIFY(!fs::exists(w.tmp / "out"));
        QVERIFY(w.warnings.isEmpty());
        const QStringList lines = w.log_lines();
        QVERIFY2(lines.size() >= 3, qPrintable(lines.join('\n')));
        QCOMPARE(lines[0], QString::fromUtf8("Plan of Python \u2192 Go: nothing is sent and nothing is written."));
        const int step = w.line_starting(QString::fromUtf8("[1/1] a.py (source) \u2192 "));
        QVERIFY2(step == 1 && lines[step].contains("a.go: send, ~"), qPrintable(lines.join('\n')));
        QVERIFY(w.line_starting("Estimated cost: $") >= 0);
        // The hint names the window's field, never a command-line option.
        const QStringList unmatched = lines.filter("Exclude: nothing_matches/ matched nothing");
        QVERIFY2(unmatched.size() == 1 && lines.filter("--").isEmpty(), qPrintable(lines.join('\n')));
        QCOMPARE(w.colour_of_line(lines.indexOf(unmatched.front())), QColor("#935300"));
        QCOMPARE(w.view.status_var(), QString("Done"));
        QTRY_COMPARE(QApplication::focusWidget(), w.view.widget("log_text")); // where the plan is read
    }

    void aPlanCanBeCancelled() {
        Window w;
        for (const char* name : {"a.py", "b.py"}) {
            write_file(w.tmp / "in" / name, "x = 1\n");
        }
        w.fill("Python", "Go", w.tmp / "in", w.tmp / "out");
        // The plan waits at the gate until Cancel has been pressed.
        w.gate->close();
        w.controller.set_planner([gate = w.gate](const FolderRunArgs& args, const ModelInfo* price) {
            gate->pass();
            return estimate_folder(args, price);
        });
        QTest::mouseClick(w.get<QPushButton>("plan_btn"), Qt::LeftButton);
        QTRY_COMPARE(w.gate->arrived.load(), 1);
        QVERIFY(w.get<QPushButton>("cancel_btn")->isEnabled());
        QTest::mouseClick(w.get<QPushButton>("cancel_btn"), Qt::LeftButton);
        w.gate->release();
        w.wait_idle();
        QCOMPARE(w.view.status_var(), QString("Cancelled"));
        QVERIFY2(w.line_starting("Estimated cost") < 0 && w.line_starting("[1/") < 0,
                 qPrintable(w.log_lines().join('\n')));
        QVERIFY(!w.get<QPushButton>("cancel_btn")->isEnabled());
        QTRY_COMPARE(QApplication::focusWidget(), w.view.widget("plan_btn")); // back where the plan began
        QVERIFY(!fs::exists(w.tmp / "out"));
    }

    // Start hands the focus to Cancel (never to Clear Log), and the end hands it back to Start.
    void startAndCancelHandTheFocusOn() {
        Window w;
        for (const char* name : {"a.py", "b.py"}) {
            write_file(w.tmp / "in" / name, "x = 1\n");
        }
        w.fill("Python", "Go", w.tmp / "in", w.tmp / "out");
        w.view.set_jobs_var(1);
        w.gate->close();
        auto* run = w.get<QPushButton>("run_btn");
        run->setFocus();
        QTest::keyClick(run, Qt::Key_Return); // Enter presses the focused button
        QTRY_COMPARE(w.gate->arrived.load(), 1);
        QCOMPARE(QApplication::focusWidget(), w.view.widget("cancel_btn"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space); // a second press cancels, it wipes nothing
        QTRY_VERIFY(w.line_starting("Cancel requested...") > 0);     // cancelled; nothing wiped
        w.gate->release();
        w.wait_idle();
        QCOMPARE(w.view.status_var(), QString("Cancelled"));
        QCOMPARE(QApplication::focusWidget(), w.view.widget("run_btn"));

        // Enter presses every button: Browse too.
        int chosen = 0;
        w.controller.set_folder_chooser([&](const QString&, const QString&) {
            ++chosen;
            return QString();
        });
        w.get<QPushButton>("output_browse")->setFocus();
        QTest::keyClick(w.get<QPushButton>("output_browse"), Qt::Key_Return);
        QCOMPARE(chosen, 1);

        // Alt+S from a field starts a run and still hands the focus to Cancel.
        w.gate->close();
        w.get<QLineEdit>("extra_entry")->setFocus();
        w.get<QPushButton>("run_btn")->animateClick(); // as its mnemonic presses it
        QTRY_VERIFY(w.controller.is_running());
        QCOMPARE(QApplication::focusWidget(), w.view.widget("cancel_btn"));
        w.gate->release();
        w.wait_idle();

        // Enter on Clear Log clears; Alt with a letter never types into a field.
        w.get<QPushButton>("clear_btn")->setFocus();
        QTest::keyClick(w.get<QPushButton>("clear_btn"), Qt::Key_Enter);
        QVERIFY(w.log_lines().isEmpty());
        auto* exclude = w.get<QLineEdit>("exclude_entry");
        exclude->setFocus();
        QTest::keyClick(exclude, Qt::Key_Z, Qt::AltModifier);
        QTest::keyClick(exclude, Qt::Key_Q, Qt::AltModifier);
        QVERIFY(exclude->text().isEmpty());
    }

    void aFatalFailureSaysFailedAndTheWindowStaysUsable() {
        Window w;
        write_file(w.tmp / "in/a.py", "a = 1\n");
        write_file(w.tmp / "a-file", "not a folder");
        w.fill("Python", "Go", w.tmp / "in", w.tmp / "a-file");
        w.run();
        w.wait_idle();
        const int fatal = w.line_starting("Fatal error: Could not create the output folder");
        QVERIFY2(fatal >= 0, qPrintable(w.log_lines().join('\n')));
        QCOMPARE(w.colour_of_line(fatal), QColor("#b3261e"));
        QCOMPARE(w.view.status_var(), QString("Failed"));
        QVERIFY(w.client->requests.empty());
    }

    // A refused key stops the run: the summary says stopped, and the reason
    // tells a window user what to do, with the window's own labels.
    void aRefusedKeyStopsTheRunAndSaysWhatToDo() {
        Window w;
        for (const char* name : {"a.py", "b.py", "c.py"}) {
            write_file(w.tmp / "in" / name, "x = 1\n");
        }
        w.client->fallback = [](const MessageRequest&) -> MessageReply {
            throw ApiError(ApiErrorKind::other, 401, "HTTP 401 authentication_error: invalid x-api-key");
        };
        w.fill("Python", "Go", w.tmp / "in", w.tmp / "out");
        w.view.set_jobs_var(1);
        w.pick("ui_lang_combo", "Deutsch");
        w.run();
        w.wait_idle();
        const QStringList lines = w.log_lines();
        QVERIFY2(w.line_starting("Migration vorzeitig beendet. Erfolg: 0, Fehler: 1") >= 0,
                 qPrintable(lines.join('\n')));
        QVERIFY2(lines.filter("Migration abgeschlossen").isEmpty(), qPrintable(lines.join('\n')));
        const QStringList reason = lines.filter("HTTP 401");
        QVERIFY2(!reason.isEmpty() &&
                     reason.back().endsWith(QString::fromUtf8(
                         "(\"API-Schl\u00fcssel\" or ANTHROPIC_API_KEY), then press \"Migration starten\" again.")),
                 qPrintable(lines.join('\n')));
        QCOMPARE(w.client->requests.size(), std::size_t{1});
        QCOMPARE(w.view.status_var(), QString("Fehlgeschlagen"));
    }

    void cancelFinishesTheFileInProgress() {
        Window w;
        w.start_held_run({"a.py", "b.py"});
        QTest::mouseClick(w.get<QPushButton>("cancel_btn"), Qt::LeftButton);
        QTRY_COMPARE(w.last_log_line(), QString("Cancel requested..."));
        QCOMPARE(w.colour_of_line(w.log_lines().size() - 1), QColor("#935300"));
        w.gate->release();
        w.wait_idle();
        QCOMPARE(w.client->requests.size(), std::size_t{1});
        const int cancelled = w.line_starting("Cancelled");
        QVERIFY(cancelled > 0);
        QVERIFY(w.log_lines()[cancelled - 1].startsWith(QString::fromUtf8("  \u2713 OK \u2192 ")));
        QCOMPARE(w.view.status_var(), QString("Cancelled"));

        // The next run starts uncancelled.
        w.run();
        w.wait_idle();
        QCOMPARE(w.view.status_var(), QString("Done"));
    }

    void switchingLanguageDuringARunTranslatesLaterLines() {
        Window w;
        w.start_held_run({"a.py", "b.py"});
        w.pick("ui_lang_combo", QString::fromUtf8("\u65e5\u672c\u8a9e"));
        QCOMPARE(w.get<QPushButton>("run_btn")->text(), QString::fromUtf8("\u79fb\u884c\u3092\u958b\u59cb(&S)"));
        w.gate->release();
        w.wait_idle();
        const QStringList lines = w.log_lines();
        QVERIFY2(lines.size() >= 7, qPrintable(lines.join('\n')));
        QCOMPARE(lines[5].left(18), QString("[1/2] Processing: "));
        QVERIFY(lines.filter(QString::fromUtf8("[2/2] \u51e6\u7406\u4e2d: ")).size() == 1);
        QCOMPARE(lines[lines.size() - 2], QString::fromUtf8("\u5909\u63db\u5b8c\u4e86\u3002\u6210\u529f: 2, "
                                                            "\u30a8\u30e9\u30fc: 0, \u30b9\u30ad\u30c3\u30d7: 0"));
        QCOMPARE(w.view.status_var(), QString::fromUtf8("\u5b8c\u4e86"));
    }

    void clearingTheLogDuringARunKeepsLaterLines() {
        Window w;
        w.start_held_run({"a.py"});
        QTRY_VERIFY(w.log_lines().size() >= 6); // the progress line is shown
        QTest::mouseClick(w.get<QPushButton>("clear_btn"), Qt::LeftButton);
        QVERIFY(w.log_lines().isEmpty());
        w.gate->release();
        w.wait_idle();
        QCOMPARE(w.log_lines().size(), 3);
        QCOMPARE(w.log_lines()[1], QString("Migration complete. Success: 1, Errors: 0, Skipped: 0"));
    }

    void settingsSurviveARestartButNeverTheKey() {
        TempDir config;
        const QString file = QString::fromStdString((config / "Quorvane.ini").string());
        fs::path first_tmp;
        {
            Window w;
            first_tmp = w.tmp.path();
            w.fill("Kotlin", "Go", w.tmp / "in", w.tmp / "out");
            w.view.set_api_key_var("sk-ant-never-stored");
            w.view.set_model_label("claude-custom-1");
            w.view.set_encoding_var("auto");
            w.view.set_extra_instructions_var("Keep comments");
            w.view.set_context_var(false);
            w.view.set_gitignore_var(false);
            w.view.set_prompt_cache_var(true);
            w.view.set_jobs_var(12);
            w.view.set_exclude_var(".venv/ build/");
            w.view.set_verify_var("go build ./...");
            w.view.set_rounds_var(0);
            w.view.set_interfaces_var(true);
            w.view.set_interfaces_budget_var(64000);
            w.main.resize(1000, 900);
            QVERIFY(WindowSettings(file).save(w.view, "de"));
        }
        std::ifstream stored(file.toStdString());
        const std::string text((std::istreambuf_iterator<char>(stored)), std::istreambuf_iterator<char>());
        QVERIFY(!text.empty());
        QVERIFY2(text.find("sk-ant-never-stored") == std::string::npos, text.c_str());

        Window again;
        QCOMPARE(WindowSettings(file).restore(again.view), std::string("de"));
        QCOMPARE(again.view.source_lang_var(), QString("Kotlin"));
        QCOMPARE(again.view.target_lang_var(), QString("Go"));
        QCOMPARE(again.view.output_var(), QString::fromStdString((first_tmp / "out").string()));
        QCOMPARE(again.view.get_selected_model_code(), std::string("claude-custom-1"));
        QCOMPARE(again.view.encoding_var(), QString("auto"));
        QCOMPARE(again.view.extra_instructions_var(), QString("Keep comments"));
        QVERIFY(!again.view.context_var() && again.view.resume_var() && !again.view.gitignore_var());
        QVERIFY(again.view.prompt_cache_var());
        QCOMPARE(again.view.jobs_var(), 12);
        QCOMPARE(again.view.exclude_var(), QString(".venv/ build/"));
        QCOMPARE(again.view.verify_var(), QString("go build ./..."));
        QCOMPARE(again.view.rounds_var(), 0);
        QVERIFY(again.view.interfaces_var());
        QCOMPARE(again.view.interfaces_budget_var(), 64000);
        QCOMPARE(again.main.size(), QSize(1000, 900));
        QCOMPARE(again.view.api_key_var(), QString("sk-test")); // the key is the one typed this time
    }

    void aPickedModelIsRememberedAndAPastedKeyNeverStored() {
        TempDir config;
        const QString file = QString::fromStdString((config / "Quorvane.ini").string());
        {
            Window w;
            w.pick("model_combo", "Claude Opus 4.8");
            QVERIFY(WindowSettings(file).save(w.view, "en"));
        }
        {
            Window again;
            (void)WindowSettings(file).restore(again.view);
            QCOMPARE(again.view.model_label(), QString("Claude Opus 4.8"));
            QCOMPARE(again.view.get_selected_model_code(), std::string("claude-opus-4-8"));
            again.view.set_model_label("sk-ant-api03-pasted-by-mistake");
            QVERIFY(WindowSettings(file).save(again.view, "en"));
        }
        std::ifstream stored(file.toStdString());
        const std::string text((std::istreambuf_iterator<char>(stored)), std::istreambuf_iterator<char>());
        QVERIFY2(text.find("sk-ant") == std::string::npos, text.c_str());
        // A folder where the file should be: the save says it failed, nothing crashes.
        fs::create_directories(config / "taken.ini");
        Window w;
        QVERIFY(!WindowSettings(QString::fromStdString((config / "taken.ini").string())).save(w.view, "en"));
    }

    void aDamagedOrStrangeSettingsFileGivesTheDefaults() {
        TempDir config;
        struct Case {
            const char* name;
            std::string text;
        };
        const std::vector<Case> cases = {
            {"binary", std::string("\x00\xff\xfe[[[\x01\n=\n", 11)},
            {"out of range", "[General]\nparallel_requests=999\nrepair_rounds=-1\nresume=maybe\n"
                             "source_language=Klingon\nencoding=ebcdic\ninterface_language=xx\n"
                             "model=has space\nwindow_geometry=garbage\ninterfaces_first=maybe\ninterfaces_budget=0\n"},
        };
        ::setenv("LC_ALL", "fr_FR.UTF-8", 1);
        for (const Case& c : cases) {
            const fs::path path = config / (std::string(c.name) + ".ini");
            write_file(path, c.text);
            Window w;
            const std::string language = WindowSettings(QString::fromStdString(path.string())).restore(w.view);
            QVERIFY2(language == "fr", c.name); // not saved: the locale's
            QCOMPARE(w.view.jobs_var(), 4);
            QCOMPARE(w.view.rounds_var(), 3);
            QVERIFY(w.view.resume_var());
            QVERIFY(w.view.source_lang_var().isEmpty());
            QCOMPARE(w.view.encoding_var(), QString("utf-8"));
            QCOMPARE(w.view.get_selected_model_code(), std::string("claude-sonnet-4-6"));
            QVERIFY(!w.view.interfaces_var());
            QCOMPARE(w.view.interfaces_budget_var(), 32000);
        }
        ::unsetenv("LC_ALL");
    }

    // A saved budget counts within the saved model's window; outside it, the default.
    void aRestoredBudgetOutOfItsRangeGivesTheDefault() {
        TempDir config;
        struct Case {
            const char* model;
            const char* budget;
            int expected;
        };
        const std::vector<Case> cases = {
            {"claude-sonnet-4-6", "1000000", 1000000},
            {"claude-sonnet-4-6", "1000001", 32000},
            {"claude-haiku-4-5-20251001", "200000", 200000},
            {"claude-haiku-4-5-20251001", "500000", 32000},
            {"claude-sonnet-4-6", "1000", 1000},
            {"claude-sonnet-4-6", "999", 32000},
            {"claude-sonnet-4-6", "lots", 32000},
        };
        Window w;
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const Case& c = cases[i];
            // A file of its own: QSettings may take a file rewritten within the second for the one it read.
            const fs::path path = config / ("Quorvane" + std::to_string(i) + ".ini");
            write_file(path, std::string("[General]\nmodel=") + c.model +
                                 "\ninterfaces_first=true\ninterfaces_budget=" + c.budget + "\n");
            w.view.set_interfaces_var(false);
            w.view.set_interfaces_budget_var(77000); // neither the default nor a value saved
            (void)WindowSettings(QString::fromStdString(path.string())).restore(w.view);
            QVERIFY(w.view.interfaces_var());
            QCOMPARE(w.view.get_selected_model_code(), std::string(c.model));
            QVERIFY2(w.view.interfaces_budget_var() == c.expected, c.budget);
        }
    }

    void aFolderDroppedOnAFieldFillsIt() {
        Window w;
        write_file(w.tmp / "project/a.py", "a = 1\n");
        auto drop_on = [&](QLineEdit* field, const fs::path& dropped) {
            QMimeData data;
            data.setUrls({QUrl::fromLocalFile(QString::fromStdString(dropped.string()))});
            QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(field, &enter);
            const bool accepted = enter.isAccepted();
            QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(field, &drop);
            return accepted;
        };
        auto* input = w.get<QLineEdit>("input_entry");
        QVERIFY(drop_on(input, w.tmp / "project"));
        QCOMPARE(input->text(), QString::fromStdString((w.tmp / "project").string()));
        // A file is refused: the field keeps its folder and never holds a URL or the file's text.
        QVERIFY(!drop_on(input, w.tmp / "project/a.py"));
        QCOMPARE(input->text(), QString::fromStdString((w.tmp / "project").string()));
        QVERIFY(drop_on(w.get<QLineEdit>("output_entry"), w.tmp.path()));
        QCOMPARE(w.view.output_var(), QString::fromStdString(w.tmp.path().string()));
        QVERIFY(w.get<QPushButton>("open_output_btn")->isEnabled());
    }

    void openOutputFolderOpensTheFolderTheFieldNames() {
        Window w;
        QStringList opened;
        bool opens = true;
        w.controller.set_folder_opener([&](const QString& folder) {
            opened << folder;
            return opens;
        });
        auto* open = w.get<QPushButton>("open_output_btn");
        w.view.set_output_var(QString::fromStdString((w.tmp / "out").string()));
        QVERIFY(!open->isEnabled());
        fs::create_directories(w.tmp / "out");
        w.view.set_output_var(QString::fromStdString((w.tmp / "out").string()) + " ");
        QVERIFY(open->isEnabled());
        QTest::mouseClick(open, Qt::LeftButton);
        QCOMPARE(opened, QStringList{QString::fromStdString((w.tmp / "out").string())});
        opens = false; // no file manager
        QTest::mouseClick(open, Qt::LeftButton);
        QCOMPARE(w.warnings.size(), 1);
        QVERIFY(w.warnings.front().startsWith("The output folder could not be opened: "));
    }

    // The real program: it opens, closes on request, and keeps its settings in
    // the user's configuration folder; a first start speaks the locale's language.
    void theProgramOpensItsWindowClosesOnRequestAndRemembers() {
        TempDir config;
        const fs::path file = config / "Quorvane/Quorvane.ini";
        auto open_and_close = [&] {
            QProcess program;
            QProcessEnvironment env = environment_without_display();
            env.insert("QT_QPA_PLATFORM", "offscreen");
            env.insert("XDG_CONFIG_HOME", QString::fromStdString(config.path().string()));
            env.remove("LC_ALL");
            env.remove("LC_MESSAGES");
            env.insert("LANG", "ja_JP.UTF-8");
            env.insert("ANTHROPIC_API_KEY", "sk-ant-from-the-environment");
            program.setProcessEnvironment(env);
            program.start(QUORVANE_BINARY, {});
            QVERIFY(program.waitForStarted());
            QTRY_VERIFY_WITH_TIMEOUT(catches_sigterm(program.processId()), 10000);
            ::kill(static_cast<pid_t>(program.processId()), SIGTERM); // as a desktop closes a window
            QVERIFY(program.waitForFinished(10000));
            QCOMPARE(program.exitStatus(), QProcess::NormalExit);
            QCOMPARE(program.exitCode(), 0);
        };
        auto stored = [&] {
            std::ifstream in(file);
            return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        };
        open_and_close();
        QVERIFY2(stored().find("interface_language=ja") != std::string::npos, stored().c_str());
        QVERIFY(stored().find("sk-ant") == std::string::npos);
        // A saved choice wins over the locale and survives the next start.
        write_file(file, "[General]\ninterface_language=de\nsource_language=Go\nparallel_requests=9\n");
        open_and_close();
        QVERIFY2(stored().find("interface_language=de") != std::string::npos, stored().c_str());
        QVERIFY(stored().find("source_language=Go") != std::string::npos);
        QVERIFY(stored().find("parallel_requests=9") != std::string::npos);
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

    void browseFillsTheFieldOpensWhereItPointsAndKeepsTheFocus() {
        Window w;
        QStringList titles;
        QStringList starts;
        QString answer = "/picked/in";
        w.controller.set_folder_chooser([&](const QString& title, const QString& start) {
            titles << title;
            starts << start;
            QApplication::focusWidget() != nullptr ? QApplication::focusWidget()->clearFocus()
                                                   : void(); // as the dialog leaves it
            return answer;
        });
        fs::create_directories(w.tmp / "in/sub");
        w.view.set_input_var(QString::fromStdString((w.tmp / "in/sub/not-yet").string()));
        QTest::mouseClick(w.get<QPushButton>("input_browse"), Qt::LeftButton);
        QCOMPARE(w.view.input_var(), QString("/picked/in"));
        QCOMPARE(starts.size(), 1);
        QCOMPARE(starts.back(), QString::fromStdString((w.tmp / "in/sub").string()));
        QTRY_COMPARE(QApplication::focusWidget(), w.view.widget("input_entry"));
        answer.clear();
        QTest::mouseClick(w.get<QPushButton>("input_browse"), Qt::LeftButton);
        QTest::mouseClick(w.get<QPushButton>("output_browse"), Qt::LeftButton);
        QCOMPARE(w.view.input_var(), QString("/picked/in"));
        QVERIFY(w.view.output_var().isEmpty());
        QCOMPARE(starts.size(), 3);
        QCOMPARE(starts.back(), QDir::homePath());
        QTRY_COMPARE(QApplication::focusWidget(), w.view.widget("output_entry"));
        QCOMPARE(titles, QStringList({"Select Input Folder", "Select Input Folder", "Select Output Folder"}));
    }
};

} // namespace quorvane

// Supplies main() with a QApplication and runs the slots above. The moc output is included after
// it because the Q_OBJECT class is defined in a source file, not in a header.
QTEST_MAIN(quorvane::WindowTest)
#include "window_test.moc"
