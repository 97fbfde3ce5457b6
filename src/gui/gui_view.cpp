#include "gui/gui_view.hpp"

#include "core/catalogue/languages.hpp"
#include "core/text/encoding_detect.hpp"
#include "gui/gui_accessibility.hpp"
#include "gui/gui_model.hpp"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDropEvent>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSpinBox>
#include <QStyleFactory>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <cmath>
#include <tuple>

namespace quorvane {
namespace {

// The named fonts, with families that exist on Linux after them.
QFont ui_font(int points, bool bold) {
    QFont font;
    font.setFamilies({"Segoe UI", "DejaVu Sans", "Noto Sans CJK JP", "Noto Sans"});
    font.setPointSize(points);
    font.setBold(bold);
    return font;
}

QFont log_font() {
    QFont font;
    font.setFamilies({"Consolas", "DejaVu Sans Mono", "Noto Sans Mono CJK JP", "Monospace"});
    font.setStyleHint(QFont::Monospace);
    font.setPointSize(9);
    font.setBold(false); // set, so the frame's bold caption font does not reach it
    return font;
}

// "auto": each file as UTF-8 when it is, else as detected.
constexpr std::array<const char*, 9> ENCODINGS = {"utf-8",   AUTO_ENCODING, "shift_jis", "euc-jp",    "cp932",
                                                  "latin-1", "cp1252",      "ascii",     "iso-8859-1"};

// Each at least 4.5:1 against the log's white background (WCAG AA for text).
QColor tag_colour(const std::string& tag) {
    if (tag == "success") {
        return QColor("#1b7a3d");
    }
    if (tag == "error") {
        return QColor("#b3261e");
    }
    if (tag == "warning") {
        return QColor("#935300");
    }
    return QColor("#2c3e50");
}

QString text_of(const I18n& i18n, std::string_view key) {
    return QString::fromStdString(i18n.t(key));
}

// A button text as a screen reader should say it: no mnemonic marker, no
// "(&S)" suffix of the CJK tables, "&&" as one ampersand.
QString without_mnemonic(QString text) {
    static const QRegularExpression suffix(R"(\s*\(&[^)]\))");
    text.remove(suffix);
    QString plain;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == '&' && i + 1 < text.size()) {
            ++i;
        }
        plain += text[i];
    }
    return plain;
}

int average_char_width(const QWidget* widget) {
    return QFontMetrics(widget->font()).averageCharWidth();
}

// At least eight characters wide, and never narrower than its largest value
// with its separators: a minimum width set by hand, not the size hint, is
// what a layout keeps at the window's minimum size. It only grows, so the
// row does not move as the range changes.
void fit_spin(QSpinBox* box) {
    box->setMinimumWidth(std::max({box->minimumWidth(), average_char_width(box) * 8, box->sizeHint().width()}));
}

void select_text(QComboBox* combo, const QString& value) {
    const int index = combo->findText(value, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (index >= 0) {
        combo->setCurrentIndex(index);
    }
}

// Fills the field with a folder dropped on it from a file manager; a file or
// anything else is refused, so the field never holds a URL or a file's text.
class FolderDrop : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* field = qobject_cast<QLineEdit*>(watched);
        if (field == nullptr) {
            return false;
        }
        switch (event->type()) {
        case QEvent::DragEnter:
        case QEvent::DragMove: {
            auto* drag = static_cast<QDropEvent*>(event);
            if (dropped_folder(drag->mimeData()).isEmpty()) {
                drag->ignore();
            } else {
                drag->acceptProposedAction();
            }
            return true;
        }
        case QEvent::Drop: {
            auto* drop = static_cast<QDropEvent*>(event);
            const QString folder = dropped_folder(drop->mimeData());
            if (!folder.isEmpty()) {
                field->setText(folder);
                field->setFocus(Qt::TabFocusReason);
                drop->acceptProposedAction();
            }
            return true;
        }
        default:
            return false;
        }
    }

private:
    static QString dropped_folder(const QMimeData* data) {
        if (data == nullptr || !data->hasUrls() || data->urls().size() != 1) {
            return {};
        }
        const QUrl url = data->urls().front();
        if (!url.isLocalFile()) {
            return {};
        }
        const QString path = url.toLocalFile();
        return QFileInfo(path).isDir() ? QDir::cleanPath(path) : QString();
    }
};

// Alt with a letter is a mnemonic, never text: an unmatched one is swallowed
// instead of typing its letter into the field.
class NoAltTyping : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() != QEvent::KeyPress) {
            return false;
        }
        const auto* key = static_cast<QKeyEvent*>(event);
        const Qt::KeyboardModifiers held = key->modifiers();
        return (held & Qt::AltModifier) && !(held & Qt::ControlModifier) && !key->text().isEmpty() &&
               key->text().front().isPrint();
    }
};

} // namespace

MigratorView::MigratorView(QMainWindow& window, std::shared_ptr<const I18n> i18n)
    : window_(window), i18n_(std::move(i18n)) {
    window_.resize(900, 800);
    // The themed look: Fusion, with the window's own colours and fonts below.
    if (QStyle* fusion = QStyleFactory::create("Fusion")) {
        QApplication::setStyle(fusion);
        // Its light palette, under a dark desktop theme too: the window's own
        // colours are chosen, and their contrast measured, against it.
        QApplication::setPalette(fusion->standardPalette());
    }
    window_.setFont(ui_font(9, false));
    install_accessibility();
    // The focus ring is always drawn: from the start, and after a click or an
    // activation too (Qt draws it only after the keyboard moved the focus).
    window_.setAttribute(Qt::WA_KeyboardFocusChange);
    QObject::connect(qApp, &QApplication::focusChanged, &window_,
                     [this] { window_.setAttribute(Qt::WA_KeyboardFocusChange); });
    build();
    auto* no_alt_typing = new NoAltTyping(&window_);
    for (QLineEdit* line : window_.findChildren<QLineEdit*>()) {
        line->installEventFilter(no_alt_typing); // spin boxes' and the model box's lines too
    }
    connect_handlers();
    settle_carets(window_);
    widget("source_lang_combo")->setFocus(Qt::TabFocusReason);
}

QGroupBox* MigratorView::add_frame(const char* key, int inner_margin) {
    auto* frame = new QGroupBox;
    frame->setFont(ui_font(9, true)); // the caption; children get their own fonts below
    auto* grid = new QGridLayout(frame);
    grid->setContentsMargins(inner_margin, inner_margin, inner_margin, inner_margin);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(4);
    widgets_[key] = frame;
    return frame;
}

QLabel* MigratorView::add_label(const char* key, bool header) {
    auto* label = new QLabel;
    label->setFont(header ? ui_font(10, true) : ui_font(9, false));
    if (key != nullptr) {
        widgets_[key] = label;
    }
    return label;
}

// Every field sits in its frame's grid beside its label, so the label is the
// field's sibling: that is how the accessibility bus ties the two together.
void MigratorView::build() {
    auto* central = new QWidget;
    central->setObjectName("main_frame");
    auto* main = new QVBoxLayout(central);
    main->setContentsMargins(12, 12, 12, 12);
    main->setSpacing(6);
    window_.setCentralWidget(central);
    const QFont base = ui_font(9, false);

    auto combo = [&](const char* key, int chars, const QStringList& items) {
        auto* box = new QComboBox;
        box->setFont(base);
        box->addItems(items);
        box->setMinimumContentsLength(chars);
        box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        widgets_[key] = box;
        return box;
    };

    // 1. Title and interface language.
    auto* top = new QHBoxLayout;
    auto* title = add_label("title", false);
    title->setFont(ui_font(14, true));
    title->setStyleSheet("color: #1a5276;");
    top->addWidget(title);
    top->addStretch(1);
    auto* ui_lang_label = add_label("ui_lang_label", false);
    top->addWidget(ui_lang_label);
    top->addSpacing(4);
    QStringList language_names;
    for (const InterfaceLanguage& language : LANGUAGES) {
        language_names << QString::fromUtf8(language.name.data(), static_cast<qsizetype>(language.name.size()));
    }
    auto* ui_lang_combo = combo("ui_lang_combo", 10, language_names);
    ui_lang_label->setBuddy(ui_lang_combo);
    top->addWidget(ui_lang_combo);
    main->addLayout(top);

    // 2. Language pair.
    QStringList language_choices{QString()};
    for (std::string_view name : LANGUAGE_NAMES) {
        language_choices << QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
    }
    QGroupBox* lang_frame = add_frame("lang_frame", 8);
    auto* lang_grid = static_cast<QGridLayout*>(lang_frame->layout());
    auto* source_label = add_label("source_lang_label", true);
    auto* source_combo = combo("source_lang_combo", 16, language_choices);
    auto* arrow = add_label("arrow_label", false);
    arrow->setText(QString::fromUtf8("\u2192"));
    arrow->setFont(ui_font(18, true));
    arrow->setStyleSheet("color: #2980b9;");
    arrow->setAccessibleName(" "); // drawn only: nothing to read
    auto* target_label = add_label("target_lang_label", true);
    auto* target_combo = combo("target_lang_combo", 16, language_choices);
    auto* ext_info = add_label("ext_info", false);
    ext_info->setStyleSheet("color: #595959;");
    QSizePolicy keep_place = ext_info->sizePolicy();
    keep_place.setRetainSizeWhenHidden(true); // the frame keeps its height while the line is empty
    ext_info->setSizePolicy(keep_place);
    ext_info->setVisible(false);
    lang_grid->addWidget(source_label, 0, 0);
    lang_grid->addWidget(source_combo, 0, 1);
    lang_grid->addWidget(arrow, 0, 2);
    lang_grid->addWidget(target_label, 0, 3);
    lang_grid->addWidget(target_combo, 0, 4);
    lang_grid->addWidget(ext_info, 1, 0, 1, 5, Qt::AlignLeft);
    lang_grid->setColumnStretch(1, 1);
    lang_grid->setColumnStretch(4, 1);
    source_label->setBuddy(source_combo);
    target_label->setBuddy(target_combo);
    main->addWidget(lang_frame);

    // 3. Folders.
    QGroupBox* folder_frame = add_frame("folder_frame", 8);
    auto* folder_grid = static_cast<QGridLayout*>(folder_frame->layout());
    auto* drop = new FolderDrop(folder_frame);
    int row = 0;
    for (const auto& [label_key, entry_key, browse_key, field] :
         {std::tuple{"input_label", "input_entry", "input_browse", &input_entry_},
          {"output_label", "output_entry", "output_browse", &output_entry_}}) {
        auto* label = add_label(label_key, true);
        auto* entry = new QLineEdit;
        entry->setFont(base);
        entry->setMinimumWidth(average_char_width(entry) * 30);
        entry->installEventFilter(drop);
        *field = entry;
        widgets_[entry_key] = entry;
        auto* browse = new QPushButton;
        browse->setFont(base);
        browse->setAutoDefault(true); // Enter presses it, as Space does
        widgets_[browse_key] = browse;
        folder_grid->addWidget(label, row, 0);
        folder_grid->addWidget(entry, row, 1);
        folder_grid->addWidget(browse, row, 2);
        label->setBuddy(entry);
        ++row;
    }
    folder_grid->setColumnStretch(1, 1);
    main->addWidget(folder_frame);

    // 4. API settings.
    QGroupBox* api_frame = add_frame("api_frame", 8);
    auto* api_grid = static_cast<QGridLayout*>(api_frame->layout());
    auto* api_key_label = add_label("api_key_label", true);
    auto* api_key_entry = new QLineEdit;
    api_key_entry->setFont(base);
    api_key_entry->setEchoMode(QLineEdit::Password);
    widgets_["api_key_entry"] = api_key_entry;
    auto* model_label = add_label("model_label", true);
    QStringList model_labels;
    for (const ModelChoice& choice : MODEL_OPTIONS) {
        model_labels << QString::fromStdString(choice.label);
    }
    auto* model_combo = combo("model_combo", 28, model_labels);
    model_combo->setEditable(true); // any model identifier may be typed in
    model_combo->setInsertPolicy(QComboBox::NoInsert);
    api_grid->addWidget(api_key_label, 0, 0);
    api_grid->addWidget(api_key_entry, 0, 1);
    api_grid->addWidget(model_label, 1, 0);
    api_grid->addWidget(model_combo, 1, 1, Qt::AlignLeft);
    api_grid->setColumnStretch(1, 1);
    api_key_label->setBuddy(api_key_entry);
    model_label->setBuddy(model_combo);
    main->addWidget(api_frame);

    // 5. Options.
    QGroupBox* options_frame = add_frame("options_frame", 8);
    build_options(options_frame);
    main->addWidget(options_frame);

    // 6. Actions, status and progress.
    build_actions(main);

    // 7. Log: read-only, but the caret moves line by line for a screen reader.
    QGroupBox* log_frame = add_frame("log_frame", 6);
    auto* log_text = new QPlainTextEdit;
    log_text->setReadOnly(true);
    log_text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    log_text->setFocusPolicy(Qt::StrongFocus);
    log_text->setTabChangesFocus(true);
    log_text->setFont(log_font());
    QPalette paper = log_text->palette();
    paper.setColor(QPalette::Base, Qt::white); // the colours' contrast is measured against it
    paper.setColor(QPalette::Text, QColor("#2c3e50"));
    log_text->setPalette(paper);
    log_text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    log_text->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    log_text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    log_text->setMinimumHeight(QFontMetrics(log_text->font()).lineSpacing() * 4 + 8);
    log_text->setMaximumBlockCount(LOG_LINE_LIMIT);
    // Follows its end while lines arrive and while its height changes, until
    // the user scrolls up; scrolling back to the end follows again.
    QScrollBar* bar = log_text->verticalScrollBar();
    QObject::connect(bar, &QScrollBar::valueChanged, &window_,
                     [this, bar](int value) { follow_log_ = value >= bar->maximum(); });
    QObject::connect(bar, &QScrollBar::rangeChanged, &window_, [this, bar](int, int maximum) {
        if (follow_log_) {
            bar->setValue(maximum);
        }
    });
    widgets_["log_text"] = log_text;
    log_frame->layout()->addWidget(log_text);
    main->addWidget(log_frame, 1);
}

void MigratorView::build_options(QGroupBox* frame) {
    auto* grid = static_cast<QGridLayout*>(frame->layout());
    const QFont base = ui_font(9, false);
    auto spin = [&](const char* key, int low, int high, int value) {
        auto* box = new QSpinBox;
        box->setFont(base);
        box->setRange(low, high);
        box->setValue(value);
        fit_spin(box);
        box->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed); // a number, not a line of text
        widgets_[key] = box;
        return box;
    };
    auto entry = [&](const char* key, int chars) {
        auto* line = new QLineEdit;
        line->setFont(base);
        line->setMinimumWidth(average_char_width(line) * chars);
        widgets_[key] = line;
        return line;
    };
    auto labelled = [&](const char* label_key, QWidget* field, int row, int column, int span) {
        auto* label = add_label(label_key, true);
        label->setBuddy(field);
        grid->addWidget(label, row, column);
        grid->addWidget(field, row, column + 1, 1, span,
                        qobject_cast<QSpinBox*>(field) != nullptr ? Qt::AlignLeft : Qt::Alignment());
    };

    QStringList encodings;
    for (const char* name : ENCODINGS) {
        encodings << name;
    }
    encoding_combo_ = new QComboBox;
    encoding_combo_->setFont(base);
    encoding_combo_->addItems(encodings);
    widgets_["encoding_combo"] = encoding_combo_;
    jobs_spin_ = spin("jobs_spin", 1, 64, 4);
    labelled("encoding_label", encoding_combo_, 0, 0, 1);
    labelled("jobs_label", jobs_spin_, 0, 2, 1);

    exclude_entry_ = entry("exclude_entry", 30);
    labelled("exclude_label", exclude_entry_, 1, 0, 3);
    extra_entry_ = entry("extra_entry", 30);
    labelled("extra_label", extra_entry_, 2, 0, 3);
    verify_entry_ = entry("verify_entry", 20);
    rounds_spin_ = spin("rounds_spin", 0, 10, 3);
    labelled("verify_label", verify_entry_, 3, 0, 1);
    labelled("rounds_label", rounds_spin_, 3, 2, 1);

    // The switches in two rows, so long translations stay whole at the minimum
    // width: the four on by default, then the two modes asked for. The
    // interface budget sits beside its switch across two columns, so the
    // window gains no row.
    auto* checks = new QGridLayout;
    checks->setContentsMargins(0, 4, 0, 0);
    checks->setHorizontalSpacing(16);
    checks->setVerticalSpacing(4);
    const std::array<std::pair<const char*, bool>, 6> check_keys = {{{"resume_cb", true},
                                                                     {"context_cb", true},
                                                                     {"ecosystem_cb", true},
                                                                     {"gitignore_cb", true},
                                                                     {"prompt_cache_cb", false},
                                                                     {"interfaces_cb", false}}};
    for (std::size_t i = 0; i < check_keys.size(); ++i) {
        auto* check = new QCheckBox;
        check->setFont(base);
        check->setChecked(check_keys[i].second);
        widgets_[check_keys[i].first] = check;
        checks->addWidget(check, static_cast<int>(i / 4), static_cast<int>(i % 4), Qt::AlignLeft);
    }
    budget_spin_ = spin("interfaces_budget_spin", MIN_INTERFACES_BUDGET, interfaces_budget_limit(DEFAULT_MODEL),
                        DEFAULT_INTERFACES_BUDGET);
    budget_spin_->setSingleStep(1000);
    budget_spin_->setGroupSeparatorShown(true); // 1,000,000 reads at a glance, 1000000 does not
    fit_spin(budget_spin_);
    // In the switches' weight: it belongs to the switch before it.
    auto* budget_label = add_label("interfaces_budget_label", false);
    budget_label->setBuddy(budget_spin_);
    auto* budget = new QHBoxLayout;
    budget->setSpacing(8);
    budget->addWidget(budget_label);
    budget->addWidget(budget_spin_);
    checks->addLayout(budget, 1, 2, 1, 2, Qt::AlignLeft);
    checks->setColumnStretch(4, 1);
    grid->addLayout(checks, 4, 0, 1, 4);
    grid->setColumnStretch(1, 1);
}

void MigratorView::build_actions(QVBoxLayout* main) {
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    auto button = [&](const char* key, int min_chars, bool bold) {
        auto* push = new QPushButton;
        push->setFont(ui_font(bold ? 10 : 9, bold));
        push->setMinimumWidth(average_char_width(push) * min_chars);
        push->setAutoDefault(true); // Enter presses the focused button, as Space does
        widgets_[key] = push;
        buttons->addWidget(push);
        return push;
    };
    button("run_btn", 16, true);
    button("plan_btn", 8, false);
    button("cancel_btn", 10, false)->setEnabled(false);
    button("clear_btn", 10, false);
    buttons->addStretch(1);
    button("open_output_btn", 10, false)->setEnabled(false);
    main->addLayout(buttons);

    auto* progress_row = new QHBoxLayout;
    progress_row->setSpacing(8);
    auto* status = add_label("status_label", false);
    status->setObjectName("status_label");                    // a notification on the accessibility bus
    status->setMinimumWidth(average_char_width(status) * 28); // the bar keeps its place as the status changes
    progress_row->addWidget(status);
    // Speaks a combo box's new entry; one pixel, drawn in no colour.
    auto* announcer = add_label("announcer", false);
    announcer->setObjectName("announcer");
    announcer->setFixedSize(1, 1);
    announcer->setStyleSheet("color: transparent;");
    progress_row->addWidget(announcer);
    auto* progress = new QProgressBar;
    progress->setRange(0, 100);
    progress->setValue(0);
    progress->setTextVisible(false);
    widgets_["progress"] = progress;
    progress_row->addWidget(progress, 1);
    main->addLayout(progress_row);
}

void MigratorView::connect_handlers() {
    auto on_click = [this](const char* key, Handler MigratorView::*slot) {
        QObject::connect(static_cast<QPushButton*>(widget(key)), &QPushButton::clicked, &window_, [this, slot] {
            if (this->*slot) {
                (this->*slot)();
            }
        });
    };
    on_click("input_browse", &MigratorView::browse_input_);
    on_click("output_browse", &MigratorView::browse_output_);
    on_click("run_btn", &MigratorView::run_);
    on_click("plan_btn", &MigratorView::plan_);
    on_click("cancel_btn", &MigratorView::cancel_);
    on_click("clear_btn", &MigratorView::clear_);
    on_click("open_output_btn", &MigratorView::open_output_);
    // activated: only a pick by the user, never a value set from code.
    QObject::connect(static_cast<QComboBox*>(widget("ui_lang_combo")), &QComboBox::activated, &window_,
                     [this](int index) {
                         const std::string code = index >= 0 && static_cast<std::size_t>(index) < LANGUAGES.size()
                                                      ? std::string(LANGUAGES[static_cast<std::size_t>(index)].code)
                                                      : std::string("en");
                         if (language_change_) {
                             language_change_(code);
                         }
                     });
    QObject::connect(static_cast<QComboBox*>(widget("source_lang_combo")), &QComboBox::activated, &window_, [this] {
        if (source_lang_change_) {
            source_lang_change_();
        }
    });
    QObject::connect(static_cast<QComboBox*>(widget("target_lang_combo")), &QComboBox::activated, &window_, [this] {
        if (target_lang_change_) {
            target_lang_change_();
        }
    });
    QObject::connect(output_entry_, &QLineEdit::textChanged, &window_, [this] { update_open_output(); });
    // The budget means something only in that mode, and never more than the model reads at once.
    auto* interfaces = static_cast<QCheckBox*>(widget("interfaces_cb"));
    auto follow_interfaces = [this, interfaces] {
        budget_spin_->setEnabled(interfaces->isChecked());
        widget("interfaces_budget_label")->setEnabled(interfaces->isChecked());
    };
    // The budget is the receiver, so the switch is its controller on the accessibility bus, not the window's.
    QObject::connect(interfaces, &QCheckBox::toggled, budget_spin_, follow_interfaces);
    follow_interfaces();
    QObject::connect(static_cast<QComboBox*>(widget("model_combo")), &QComboBox::currentTextChanged, &window_, [this] {
        budget_spin_->setMaximum(interfaces_budget_limit(get_selected_model_code()));
        fit_spin(budget_spin_);
    });
    // A combo box changed with the arrow keys (its list closed) says its new entry.
    for (QComboBox* combo : window_.findChildren<QComboBox*>()) {
        if (combo->isEditable()) {
            continue; // its line speaks for itself
        }
        QObject::connect(combo, &QComboBox::currentIndexChanged, &window_, [this, combo] {
            if (combo->hasFocus() && !combo->view()->isVisible()) {
                // Said once the change's own handler has run: a new interface language
                // renames every control, and Orca drops a notice queued behind those
                // events (more than 50 waiting), so it must come after them.
                auto* announcer = static_cast<QLabel*>(widget("announcer"));
                const QString entry =
                    combo->currentText().isEmpty() ? text_of(*i18n_, "no_choice") : combo->currentText();
                QTimer::singleShot(0, announcer, [announcer, entry] {
                    announcer->setText(entry);
                    announce(announcer);
                });
            }
        });
    }
}

QWidget* MigratorView::widget(std::string_view key) const {
    const auto it = widgets_.find(key);
    return it == widgets_.end() ? nullptr : it->second;
}

// ---- bound values ----

QString MigratorView::input_var() const {
    return input_entry_->text();
}
void MigratorView::set_input_var(const QString& value) {
    input_entry_->setText(value);
}
QString MigratorView::output_var() const {
    return output_entry_->text();
}
void MigratorView::set_output_var(const QString& value) {
    output_entry_->setText(value);
}
QString MigratorView::source_lang_var() const {
    return static_cast<QComboBox*>(widget("source_lang_combo"))->currentText();
}
void MigratorView::set_source_lang_var(const QString& value) {
    select_text(static_cast<QComboBox*>(widget("source_lang_combo")), value);
}
QString MigratorView::target_lang_var() const {
    return static_cast<QComboBox*>(widget("target_lang_combo"))->currentText();
}
void MigratorView::set_target_lang_var(const QString& value) {
    select_text(static_cast<QComboBox*>(widget("target_lang_combo")), value);
}
QString MigratorView::api_key_var() const {
    return static_cast<QLineEdit*>(widget("api_key_entry"))->text();
}
void MigratorView::set_api_key_var(const QString& value) {
    static_cast<QLineEdit*>(widget("api_key_entry"))->setText(value);
}
QString MigratorView::encoding_var() const {
    return encoding_combo_->currentText();
}
void MigratorView::set_encoding_var(const QString& value) {
    select_text(encoding_combo_, value);
}
QString MigratorView::extra_instructions_var() const {
    return extra_entry_->text();
}
void MigratorView::set_extra_instructions_var(const QString& value) {
    extra_entry_->setText(value);
}
bool MigratorView::resume_var() const {
    return static_cast<QCheckBox*>(widget("resume_cb"))->isChecked();
}
void MigratorView::set_resume_var(bool value) {
    static_cast<QCheckBox*>(widget("resume_cb"))->setChecked(value);
}
bool MigratorView::context_var() const {
    return static_cast<QCheckBox*>(widget("context_cb"))->isChecked();
}
void MigratorView::set_context_var(bool value) {
    static_cast<QCheckBox*>(widget("context_cb"))->setChecked(value);
}
bool MigratorView::ecosystem_var() const {
    return static_cast<QCheckBox*>(widget("ecosystem_cb"))->isChecked();
}
void MigratorView::set_ecosystem_var(bool value) {
    static_cast<QCheckBox*>(widget("ecosystem_cb"))->setChecked(value);
}
bool MigratorView::gitignore_var() const {
    return static_cast<QCheckBox*>(widget("gitignore_cb"))->isChecked();
}
void MigratorView::set_gitignore_var(bool value) {
    static_cast<QCheckBox*>(widget("gitignore_cb"))->setChecked(value);
}
bool MigratorView::prompt_cache_var() const {
    return static_cast<QCheckBox*>(widget("prompt_cache_cb"))->isChecked();
}
void MigratorView::set_prompt_cache_var(bool value) {
    static_cast<QCheckBox*>(widget("prompt_cache_cb"))->setChecked(value);
}
bool MigratorView::interfaces_var() const {
    return static_cast<QCheckBox*>(widget("interfaces_cb"))->isChecked();
}
void MigratorView::set_interfaces_var(bool value) {
    static_cast<QCheckBox*>(widget("interfaces_cb"))->setChecked(value);
}
int MigratorView::interfaces_budget_var() const {
    return budget_spin_->value();
}
void MigratorView::set_interfaces_budget_var(int value) {
    budget_spin_->setValue(value);
}
int MigratorView::jobs_var() const {
    return jobs_spin_->value();
}
void MigratorView::set_jobs_var(int value) {
    jobs_spin_->setValue(value);
}
QString MigratorView::exclude_var() const {
    return exclude_entry_->text();
}
void MigratorView::set_exclude_var(const QString& value) {
    exclude_entry_->setText(value);
}
QString MigratorView::verify_var() const {
    return verify_entry_->text();
}
void MigratorView::set_verify_var(const QString& value) {
    verify_entry_->setText(value);
}
int MigratorView::rounds_var() const {
    return rounds_spin_->value();
}
void MigratorView::set_rounds_var(int value) {
    rounds_spin_->setValue(value);
}
void MigratorView::set_progress_var(double value) {
    progress_ = value;
    static_cast<QProgressBar*>(widget("progress"))->setValue(static_cast<int>(std::floor(value)));
}
QString MigratorView::status_var() const {
    return static_cast<QLabel*>(widget("status_label"))->text();
}
void MigratorView::show_status(std::string key, int count) { // by value: it may be status_key_ itself
    set_status_var(QString::fromStdString(i18n_->t(key, {{"e", count}})));
    status_key_ = std::move(key);
    status_count_ = count;
}
void MigratorView::set_status_var(const QString& value) {
    status_key_.clear();
    auto* status = static_cast<QLabel*>(widget("status_label"));
    if (status->text() == value) {
        return;
    }
    status->setText(value);
    announce(status);                             // spoken when a run starts, ends, is cancelled or fails
    widget("progress")->setAccessibleName(value); // read with the bar: "Running..., 40%"
}
QString MigratorView::model_label() const {
    return static_cast<QComboBox*>(widget("model_combo"))->currentText();
}
void MigratorView::set_model_label(const QString& label) {
    auto* combo = static_cast<QComboBox*>(widget("model_combo"));
    const int index = combo->findText(label, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (index >= 0) {
        combo->setCurrentIndex(index);
    } else {
        combo->setEditText(label);
    }
}

void MigratorView::set_ui_language_var(std::string_view code) {
    const auto found = std::find_if(LANGUAGES.begin(), LANGUAGES.end(),
                                    [&](const InterfaceLanguage& language) { return language.code == code; });
    static_cast<QComboBox*>(widget("ui_lang_combo"))
        ->setCurrentIndex(found == LANGUAGES.end() ? 0 : static_cast<int>(found - LANGUAGES.begin()));
}

// ---- operations ----

void MigratorView::label_field(const char* label_key, QWidget* field, const char* text_key) {
    const QString text = text_of(*i18n_, text_key);
    static_cast<QLabel*>(widget(label_key))->setText(text);
    field->setAccessibleName(without_mnemonic(text)); // what a screen reader says for the field
}

void MigratorView::apply_language() {
    const I18n& i18n = *i18n_;
    window_.setWindowTitle(text_of(i18n, "title"));
    static_cast<QLabel*>(widget("title"))->setText(text_of(i18n, "title"));
    for (const char* frame : {"lang_frame", "folder_frame", "api_frame", "options_frame", "log_frame"}) {
        static_cast<QGroupBox*>(widget(frame))->setTitle(text_of(i18n, frame));
    }
    const std::array<std::tuple<const char*, QWidget*, const char*>, 15> fields = {{
        {"ui_lang_label", widget("ui_lang_combo"), "ui_lang"},
        {"source_lang_label", widget("source_lang_combo"), "source_lang"},
        {"target_lang_label", widget("target_lang_combo"), "target_lang"},
        {"input_label", input_entry_, "input_folder"},
        {"output_label", output_entry_, "output_folder"},
        {"api_key_label", widget("api_key_entry"), "api_key"},
        {"model_label", widget("model_combo"), "model"},
        {"encoding_label", encoding_combo_, "encoding"},
        {"jobs_label", jobs_spin_, "jobs"},
        {"exclude_label", exclude_entry_, "exclude"},
        {"extra_label", extra_entry_, "extra_instructions"},
        {"verify_label", verify_entry_, "verify_command"},
        {"rounds_label", rounds_spin_, "repair_rounds"},
        {"interfaces_budget_label", budget_spin_, "interfaces_budget"},
        {"log_frame", widget("log_text"), "log_frame"},
    }};
    for (const auto& [label, field, key] : fields) {
        if (std::string_view(label) == "log_frame") {
            field->setAccessibleName(text_of(i18n, key));
        } else {
            label_field(label, field, key);
        }
    }
    // The lines inside the editable model box and the spin boxes are fields of their own on the bus.
    for (const auto& [key, text] : {std::pair{"model_combo", "model"},
                                    {"jobs_spin", "jobs"},
                                    {"rounds_spin", "repair_rounds"},
                                    {"interfaces_budget_spin", "interfaces_budget"}}) {
        for (QLineEdit* line : widget(key)->findChildren<QLineEdit*>()) {
            line->setAccessibleName(text_of(i18n, text));
        }
    }
    // A hint is a paragraph, which Qt wraps: as plain text a hint of two
    // hundred characters is one line wider than the window. The description
    // stays plain text, as a screen reader says it.
    for (const auto& [key, hint] : {std::pair{"exclude_entry", "exclude_hint"},
                                    {"verify_entry", "verify_hint"},
                                    {"interfaces_cb", "interfaces_first_hint"},
                                    {"interfaces_budget_spin", "interfaces_budget_hint"}}) {
        const QString text = text_of(i18n, hint);
        widget(key)->setToolTip("<p>" + text.toHtmlEscaped() + "</p>");
        widget(key)->setAccessibleDescription(text);
    }
    for (const auto& [key, folder] : {std::pair{"input_browse", "input_folder"}, {"output_browse", "output_folder"}}) {
        auto* browse = static_cast<QPushButton*>(widget(key));
        browse->setText(text_of(i18n, "browse"));
        browse->setAccessibleName(without_mnemonic(text_of(i18n, "browse")));
        browse->setAccessibleDescription(text_of(i18n, folder)); // tells the two Browse buttons apart
    }
    for (const auto& [key, text] : {std::pair{"resume_cb", "resume"},
                                    {"context_cb", "context"},
                                    {"ecosystem_cb", "ecosystem"},
                                    {"gitignore_cb", "gitignore"},
                                    {"prompt_cache_cb", "prompt_cache"},
                                    {"interfaces_cb", "interfaces_first"}}) {
        auto* check = static_cast<QCheckBox*>(widget(key));
        check->setText(text_of(i18n, text));
        check->setAccessibleName(without_mnemonic(text_of(i18n, text)));
    }
    for (const auto& [key, text] : {std::pair{"run_btn", "run"},
                                    {"plan_btn", "plan"},
                                    {"cancel_btn", "cancel"},
                                    {"clear_btn", "clear_log"},
                                    {"open_output_btn", "open_output"}}) {
        auto* button = static_cast<QPushButton*>(widget(key));
        button->setText(text_of(i18n, text));
        button->setAccessibleName(without_mnemonic(text_of(i18n, text)));
    }
    update_ext_info();
    if (status_var().isEmpty()) {
        show_status("status_ready");
    } else if (!status_key_.empty()) {
        // Shown, not said: after a change of language the user hears the language picked.
        const QString text = QString::fromStdString(i18n.t(status_key_, {{"e", status_count_}}));
        static_cast<QLabel*>(widget("status_label"))->setText(text);
        widget("progress")->setAccessibleName(text);
    }
}

std::string MigratorView::get_selected_model_code() const {
    const QString shown = model_label().trimmed();
    for (const ModelChoice& choice : MODEL_OPTIONS) {
        if (shown == QString::fromStdString(choice.label)) {
            return choice.id;
        }
    }
    return shown.toStdString();
}

void MigratorView::update_ext_info() {
    QStringList parts;
    const std::string source = source_lang_var().toStdString();
    const std::string target = target_lang_var().toStdString();
    if (!source.empty()) {
        QStringList extensions;
        for (const std::string& ext : get_extensions(source)) {
            extensions << QString::fromStdString(ext);
        }
        parts << QString::fromStdString(i18n_->t("ext_source", {{"ext", extensions.join(", ").toStdString()}}));
    }
    if (!target.empty()) {
        const auto extensions = get_extensions(target);
        parts << QString::fromStdString(
            i18n_->t("ext_target", {{"ext", extensions.empty() ? "?" : extensions.front()}}));
    }
    auto* info = static_cast<QLabel*>(widget("ext_info"));
    info->setText(parts.join("  |  "));
    // Hidden while empty, so the bus never offers an empty line under another name.
    info->setAccessibleName(info->text());
    info->setVisible(!parts.isEmpty());
}

void MigratorView::set_running_state(bool running, bool planning) {
    QWidget* run = widget("run_btn");
    QWidget* plan = widget("plan_btn");
    QWidget* cancel = widget("cancel_btn");
    QWidget* focused = QApplication::focusWidget();
    if (running) {
        // Cancel first, so the focus moves to it and never falls to Clear Log.
        cancel->setEnabled(true);
        // However it was pressed (a click, Space, Enter, Alt+S from a field).
        (planning ? widget("log_text") : cancel)->setFocus(Qt::TabFocusReason); // the plan appears in the log
        run->setEnabled(false);
        plan->setEnabled(false);
        show_status(planning ? "status_planning" : "status_running");
        return;
    }
    // Back to the button that started it, unless the user has moved on to
    // another control; a plan's focus stays in the log, where its lines are read.
    const bool hand_back = focused == nullptr || focused == cancel || !focused->isEnabled();
    run->setEnabled(true);
    plan->setEnabled(true);
    if (hand_back) {
        (planning ? plan : run)->setFocus(Qt::TabFocusReason);
    }
    cancel->setEnabled(false);
    update_open_output();
}

void MigratorView::update_open_output() {
    const QString folder = output_var().trimmed();
    widget("open_output_btn")->setEnabled(!folder.isEmpty() && QFileInfo(folder).isDir());
}

void MigratorView::log(const QString& message, const std::string& tag) {
    log_lines({{message, tag}});
}

void MigratorView::log_lines(const std::vector<LogLine>& lines) {
    auto* pane = static_cast<QPlainTextEdit*>(widget("log_text"));
    // At the line limit the top lines go as new ones come, and the view would
    // move with them: a reader keeps the line they are on.
    QScrollBar* bar = pane->verticalScrollBar();
    const bool reading = !follow_log_;
    const int reading_at = bar->value();
    const int blocks_before = pane->document()->blockCount();
    QTextCursor cursor(pane->document());
    cursor.beginEditBlock();
    cursor.movePosition(QTextCursor::End);
    // One insertion for each run of lines in one colour.
    for (std::size_t i = 0; i < lines.size();) {
        QString text;
        std::size_t j = i;
        for (; j < lines.size() && lines[j].tag == lines[i].tag; ++j) {
            text += lines[j].text + '\n';
        }
        QTextCharFormat format;
        format.setForeground(tag_colour(lines[i].tag));
        cursor.insertText(text, format);
        i = j;
    }
    cursor.endEditBlock();
    if (reading) {
        const int dropped = blocks_before + static_cast<int>(lines.size()) - pane->document()->blockCount();
        bar->setValue(std::max(0, reading_at - std::max(0, dropped)));
        follow_log_ = false; // still reading, wherever the bar ended
    }
}

void MigratorView::clear_log() {
    follow_log_ = true; // an empty log has nothing to read above its end
    static_cast<QPlainTextEdit*>(widget("log_text"))->clear();
}

} // namespace quorvane
