#include "gui/gui_view.hpp"

#include "core/languages.hpp"
#include "gui/gui_model.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStyleFactory>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QVBoxLayout>

#include <array>
#include <cmath>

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

constexpr std::array<const char*, 8> ENCODINGS = {"utf-8",   "shift_jis", "euc-jp", "cp932",
                                                  "latin-1", "cp1252",    "ascii",  "iso-8859-1"};

QColor tag_colour(const std::string& tag) {
    if (tag == "success") {
        return QColor("#27ae60");
    }
    if (tag == "error") {
        return QColor("#c0392b");
    }
    if (tag == "warning") {
        return QColor("#e67e22");
    }
    return QColor("#2c3e50");
}

QString text_of(const I18n& i18n, std::string_view key) {
    return QString::fromStdString(i18n.t(key));
}

// Sets a width of `chars` average characters of the widget's font, plus its frame.
void set_width_in_chars(QWidget* widget, int chars, int frame) {
    widget->setFixedWidth(QFontMetrics(widget->font()).averageCharWidth() * chars + frame);
}

void select_text(QComboBox* combo, const QString& value) {
    const int index = combo->findText(value, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (index >= 0) {
        combo->setCurrentIndex(index);
    }
}

} // namespace

MigratorView::MigratorView(QMainWindow& window, std::shared_ptr<const I18n> i18n)
    : window_(window), i18n_(std::move(i18n)) {
    window_.resize(900, 800);
    window_.setMinimumSize(750, 650);
    // The themed look: Fusion, with the window's own colours and fonts below.
    if (QStyle* fusion = QStyleFactory::create("Fusion")) {
        QApplication::setStyle(fusion);
    }
    window_.setFont(ui_font(9, false));
    build();
    connect_handlers();
}

QGroupBox* MigratorView::add_frame(const char* key, int inner_margin) {
    auto* frame = new QGroupBox;
    frame->setFont(ui_font(9, true)); // the caption; children get their own fonts below
    frame->setContentsMargins(0, 0, 0, 0);
    auto* grid = new QGridLayout(frame);
    grid->setContentsMargins(inner_margin, inner_margin, inner_margin, inner_margin);
    grid->setHorizontalSpacing(0);
    grid->setVerticalSpacing(0);
    widgets_[key] = frame;
    return frame;
}

QLabel* MigratorView::add_label(const char* key, bool header) {
    auto* label = new QLabel;
    label->setFont(header ? ui_font(10, true) : ui_font(9, false));
    label->setContentsMargins(0, 2, 0, 2);
    if (key != nullptr) {
        widgets_[key] = label;
    }
    return label;
}

void MigratorView::build() {
    auto* central = new QWidget;
    central->setObjectName("main_frame");
    auto* main = new QVBoxLayout(central);
    main->setContentsMargins(12, 12, 12, 12);
    main->setSpacing(0);
    window_.setCentralWidget(central);
    const QFont base = ui_font(9, false);

    // Entries and combo boxes get 2 pixels above and below, 8 left and right.
    auto field_cell = [](QWidget* field) {
        auto* cell = new QWidget;
        auto* box = new QHBoxLayout(cell);
        box->setContentsMargins(8, 2, 8, 2);
        box->addWidget(field);
        return cell;
    };
    auto combo = [&](const char* key, int chars, const QStringList& items) {
        auto* box = new QComboBox;
        box->setFont(base);
        box->setEditable(false);
        box->addItems(items);
        set_width_in_chars(box, chars, 28);
        if (key != nullptr) {
            widgets_[key] = box;
        }
        return box;
    };
    auto entry = [&](const char* key, int chars) {
        auto* line = new QLineEdit;
        line->setFont(base);
        set_width_in_chars(line, chars, 10);
        if (key != nullptr) {
            widgets_[key] = line;
        }
        return line;
    };
    auto button = [&](const char* key, int chars, const QFont& font) {
        auto* push = new QPushButton;
        push->setFont(font);
        set_width_in_chars(push, chars, 16);
        widgets_[key] = push;
        return push;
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
    auto* ui_lang_combo = combo("ui_lang_combo", 12, language_names);
    ui_lang_label->setBuddy(ui_lang_combo);
    top->addWidget(ui_lang_combo);
    main->addLayout(top);
    main->addSpacing(10);

    // 2. Language pair.
    QStringList language_choices{QString()};
    for (std::string_view name : LANGUAGE_NAMES) {
        language_choices << QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
    }
    QGroupBox* lang_frame = add_frame("lang_frame", 10);
    auto* lang_grid = static_cast<QGridLayout*>(lang_frame->layout());
    auto* source_label = add_label("source_lang_label", true);
    auto* source_combo = combo("source_lang_combo", 30, language_choices);
    auto* arrow = add_label("arrow_label", false);
    arrow->setText(QString::fromUtf8("\u2192"));
    arrow->setFont(ui_font(18, true));
    arrow->setStyleSheet("color: #2980b9;");
    arrow->setContentsMargins(12, 0, 12, 0);
    auto* target_label = add_label("target_lang_label", true);
    auto* target_combo = combo("target_lang_combo", 30, language_choices);
    auto* ext_info = add_label("ext_info", false);
    ext_info->setStyleSheet("color: #666666;");
    ext_info->setContentsMargins(0, 4, 0, 0);
    lang_grid->addWidget(source_label, 0, 0, Qt::AlignLeft);
    lang_grid->addWidget(field_cell(source_combo), 0, 1, Qt::AlignLeft);
    lang_grid->addWidget(arrow, 0, 2);
    lang_grid->addWidget(target_label, 0, 3, Qt::AlignLeft);
    lang_grid->addWidget(field_cell(target_combo), 0, 4, Qt::AlignLeft);
    lang_grid->addWidget(ext_info, 1, 0, 1, 5, Qt::AlignLeft);
    lang_grid->setColumnStretch(5, 1);
    source_label->setBuddy(source_combo);
    target_label->setBuddy(target_combo);
    main->addWidget(lang_frame);
    main->addSpacing(8);

    // 3. Folders.
    QGroupBox* folder_frame = add_frame("folder_frame", 10);
    auto* folder_grid = static_cast<QGridLayout*>(folder_frame->layout());
    auto* input_label = add_label("input_label", true);
    input_entry_ = entry(nullptr, 55);
    auto* input_browse = button("input_browse", 10, base);
    auto* output_label = add_label("output_label", true);
    output_entry_ = entry(nullptr, 55);
    auto* output_browse = button("output_browse", 10, base);
    folder_grid->addWidget(input_label, 0, 0, Qt::AlignLeft);
    folder_grid->addWidget(field_cell(input_entry_), 0, 1);
    folder_grid->addWidget(input_browse, 0, 2);
    folder_grid->addWidget(output_label, 1, 0, Qt::AlignLeft);
    folder_grid->addWidget(field_cell(output_entry_), 1, 1);
    folder_grid->addWidget(output_browse, 1, 2);
    folder_grid->setColumnStretch(3, 1);
    input_label->setBuddy(input_entry_);
    output_label->setBuddy(output_entry_);
    main->addWidget(folder_frame);
    main->addSpacing(8);

    // 4. API settings.
    QGroupBox* api_frame = add_frame("api_frame", 10);
    auto* api_grid = static_cast<QGridLayout*>(api_frame->layout());
    auto* api_key_label = add_label("api_key_label", true);
    auto* api_key_entry = entry("api_key_entry", 55);
    api_key_entry->setEchoMode(QLineEdit::Password);
    auto* model_label = add_label("model_label", true);
    QStringList model_labels;
    for (const ModelChoice& choice : MODEL_OPTIONS) {
        model_labels << QString::fromStdString(choice.label);
    }
    auto* model_combo = combo("model_combo", 35, model_labels);
    api_grid->addWidget(api_key_label, 0, 0, Qt::AlignLeft);
    api_grid->addWidget(field_cell(api_key_entry), 0, 1, Qt::AlignLeft);
    api_grid->addWidget(model_label, 1, 0, Qt::AlignLeft);
    api_grid->addWidget(field_cell(model_combo), 1, 1, Qt::AlignLeft);
    api_grid->setColumnStretch(2, 1);
    api_key_label->setBuddy(api_key_entry);
    model_label->setBuddy(model_combo);
    main->addWidget(api_frame);
    main->addSpacing(8);

    // 5. Options.
    QGroupBox* options_frame = add_frame("options_frame", 10);
    auto* options_grid = static_cast<QGridLayout*>(options_frame->layout());
    auto* encoding_label = add_label("encoding_label", true);
    QStringList encodings;
    for (const char* name : ENCODINGS) {
        encodings << name;
    }
    encoding_combo_ = combo(nullptr, 15, encodings);
    auto* extra_label = add_label("extra_label", true);
    extra_entry_ = entry(nullptr, 60);
    extra_entry_->setMinimumWidth(extra_entry_->width());
    extra_entry_->setMaximumWidth(QWIDGETSIZE_MAX);
    auto* checks = new QWidget;
    auto* checks_row = new QHBoxLayout(checks);
    checks_row->setContentsMargins(0, 6, 0, 0);
    checks_row->setSpacing(0);
    const std::array<const char*, 3> check_keys = {"resume_cb", "context_cb", "ecosystem_cb"};
    for (std::size_t i = 0; i < check_keys.size(); ++i) {
        auto* check = new QCheckBox;
        check->setFont(base);
        check->setChecked(true);
        widgets_[check_keys[i]] = check;
        checks_row->addWidget(check);
        if (i + 1 < check_keys.size()) {
            checks_row->addSpacing(16);
        }
    }
    checks_row->addStretch(1);
    options_grid->addWidget(encoding_label, 0, 0, Qt::AlignLeft);
    options_grid->addWidget(field_cell(encoding_combo_), 0, 1, Qt::AlignLeft);
    options_grid->addWidget(extra_label, 1, 0, Qt::AlignLeft);
    options_grid->addWidget(field_cell(extra_entry_), 1, 1, 1, 2);
    options_grid->addWidget(checks, 2, 0, 1, 3, Qt::AlignLeft);
    options_grid->setColumnStretch(3, 1);
    encoding_label->setBuddy(encoding_combo_);
    extra_label->setBuddy(extra_entry_);
    main->addWidget(options_frame);
    main->addSpacing(8);

    // 6. Buttons and status.
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(0);
    buttons->addWidget(button("run_btn", 18, ui_font(10, true)));
    buttons->addSpacing(8);
    auto* cancel = button("cancel_btn", 12, base);
    cancel->setEnabled(false);
    buttons->addWidget(cancel);
    buttons->addSpacing(8);
    buttons->addWidget(button("clear_btn", 12, base));
    buttons->addStretch(1);
    auto* status = add_label("status_label", false);
    status->setContentsMargins(0, 0, 0, 0);
    buttons->addWidget(status);
    main->addLayout(buttons);
    main->addSpacing(8);

    // 7. Progress.
    auto* progress = new QProgressBar;
    progress->setRange(0, 100);
    progress->setValue(0);
    progress->setTextVisible(false);
    widgets_["progress"] = progress;
    main->addWidget(progress);
    main->addSpacing(8);

    // 8. Log.
    QGroupBox* log_frame = add_frame("log_frame", 8);
    auto* log_text = new QPlainTextEdit;
    log_text->setReadOnly(true);
    log_text->setFont(log_font());
    log_text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    log_text->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    log_text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    log_text->setMinimumHeight(QFontMetrics(log_text->font()).lineSpacing() * 12 + 8);
    widgets_["log_text"] = log_text;
    log_frame->layout()->addWidget(log_text);
    main->addWidget(log_frame, 1);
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
    on_click("cancel_btn", &MigratorView::cancel_);
    on_click("clear_btn", &MigratorView::clear_);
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
void MigratorView::set_progress_var(double value) {
    progress_ = value;
    static_cast<QProgressBar*>(widget("progress"))->setValue(static_cast<int>(std::floor(value)));
}
QString MigratorView::status_var() const {
    return static_cast<QLabel*>(widget("status_label"))->text();
}
void MigratorView::set_status_var(const QString& value) {
    static_cast<QLabel*>(widget("status_label"))->setText(value);
    widget("progress")->setAccessibleName(value); // read with the bar: "Running..., 40%"
}
QString MigratorView::model_label() const {
    return static_cast<QComboBox*>(widget("model_combo"))->currentText();
}
void MigratorView::set_model_label(const QString& label) {
    select_text(static_cast<QComboBox*>(widget("model_combo")), label);
}

// ---- operations ----

void MigratorView::label_field(QLabel* label, QWidget* field, const QString& text) {
    label->setText(text);
    field->setAccessibleName(text); // what a screen reader says for the field
}

void MigratorView::apply_language() {
    const I18n& i18n = *i18n_;
    window_.setWindowTitle(text_of(i18n, "title"));
    static_cast<QLabel*>(widget("title"))->setText(text_of(i18n, "title"));
    label_field(static_cast<QLabel*>(widget("ui_lang_label")), widget("ui_lang_combo"), text_of(i18n, "ui_lang"));
    for (const auto& [frame, key] : {std::pair{"lang_frame", "lang_frame"}, std::pair{"folder_frame", "folder_frame"},
                                     std::pair{"api_frame", "api_frame"}, std::pair{"options_frame", "options_frame"},
                                     std::pair{"log_frame", "log_frame"}}) {
        static_cast<QGroupBox*>(widget(frame))->setTitle(text_of(i18n, key));
    }
    label_field(static_cast<QLabel*>(widget("source_lang_label")), widget("source_lang_combo"),
                text_of(i18n, "source_lang"));
    label_field(static_cast<QLabel*>(widget("target_lang_label")), widget("target_lang_combo"),
                text_of(i18n, "target_lang"));
    label_field(static_cast<QLabel*>(widget("input_label")), input_entry_, text_of(i18n, "input_folder"));
    label_field(static_cast<QLabel*>(widget("output_label")), output_entry_, text_of(i18n, "output_folder"));
    for (const auto& [key, folder] : {std::pair{"input_browse", "input_folder"}, {"output_browse", "output_folder"}}) {
        auto* browse = static_cast<QPushButton*>(widget(key));
        browse->setText(text_of(i18n, "browse"));
        browse->setAccessibleName(text_of(i18n, "browse"));
        browse->setAccessibleDescription(text_of(i18n, folder)); // tells the two Browse buttons apart
    }
    label_field(static_cast<QLabel*>(widget("api_key_label")), widget("api_key_entry"), text_of(i18n, "api_key"));
    label_field(static_cast<QLabel*>(widget("model_label")), widget("model_combo"), text_of(i18n, "model"));
    label_field(static_cast<QLabel*>(widget("encoding_label")), encoding_combo_, text_of(i18n, "encoding"));
    label_field(static_cast<QLabel*>(widget("extra_label")), extra_entry_, text_of(i18n, "extra_instructions"));
    for (const auto& [key, text] :
         {std::pair{"resume_cb", "resume"}, {"context_cb", "context"}, {"ecosystem_cb", "ecosystem"}}) {
        auto* check = static_cast<QCheckBox*>(widget(key));
        check->setText(text_of(i18n, text));
        check->setAccessibleName(text_of(i18n, text));
    }
    for (const auto& [key, text] :
         {std::pair{"run_btn", "run"}, {"cancel_btn", "cancel"}, {"clear_btn", "clear_log"}}) {
        static_cast<QPushButton*>(widget(key))->setText(text_of(i18n, text));
    }
    widget("log_text")->setAccessibleName(text_of(i18n, "log_frame"));
    if (status_var().isEmpty()) {
        set_status_var(text_of(i18n, "status_ready"));
    }
}

std::string MigratorView::get_selected_model_code() const {
    const QString shown = model_label();
    for (const ModelChoice& choice : MODEL_OPTIONS) {
        if (shown == QString::fromStdString(choice.label)) {
            return choice.id;
        }
    }
    return MODEL_OPTIONS[0].id;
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
        parts << "Source: " + extensions.join(", ");
    }
    if (!target.empty()) {
        const auto extensions = get_extensions(target);
        parts << "Target ext: " + (extensions.empty() ? QString("?") : QString::fromStdString(extensions.front()));
    }
    static_cast<QLabel*>(widget("ext_info"))->setText(parts.join("  |  "));
}

void MigratorView::set_running_state(bool running) {
    widget("run_btn")->setEnabled(!running);
    widget("cancel_btn")->setEnabled(running);
    if (running) {
        set_status_var(text_of(*i18n_, "status_running"));
    }
}

void MigratorView::log(const QString& message, const std::string& tag) {
    auto* pane = static_cast<QPlainTextEdit*>(widget("log_text"));
    QTextCharFormat format;
    format.setForeground(tag_colour(tag));
    QTextCursor cursor(pane->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(message + '\n', format);
    pane->verticalScrollBar()->setValue(pane->verticalScrollBar()->maximum());
}

void MigratorView::clear_log() {
    static_cast<QPlainTextEdit*>(widget("log_text"))->clear();
}

} // namespace quorvane
