/*
 * Changes what screen readers get from this program's combo boxes, line edits and notification
 * labels. A factory gives Qt an accessible interface of its own for each of these widgets, and
 * those interfaces read the widget afresh on each query. Separately, an update handler sees
 * accessibility events on their way out and replaces the text of hidden fields with stars before
 * pass_on() delivers them. install_accessibility() sets up both; announce() relies on the
 * notification interface to have a label spoken.
 */
#include "gui/gui_accessibility.hpp"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QComboBox>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QValidator>

namespace quorvane {
namespace {

// The object names that make a label a notification.
bool is_notification(const QObject* object) {
    return object->objectName() == "status_label" || object->objectName() == "announcer";
}

// A box that is not editable offers its current entry as read-only text. An editable one does not,
// since its line edit is a child with a text interface of its own.
class LabelledCombo : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit LabelledCombo(QComboBox* box) : QAccessibleWidget(box, QAccessible::ComboBox) {}

    // The cast matters: the result is a void pointer, and the text interface is a second base
    // class at another address than the object's start.
    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::TextInterface && !box()->isEditable()) {
            return static_cast<QAccessibleTextInterface*>(this);
        }
        return QAccessibleWidget::interface_cast(type);
    }
    QString text(QAccessible::Text kind) const override {
        return kind == QAccessible::Value ? box()->currentText() : QAccessibleWidget::text(kind);
    }
    // The typed line (an editable box) and the list of entries.
    int childCount() const override { return static_cast<int>(parts().size()); }
    // An index out of range gives null. The children are built anew on each call, so an index
    // holds only while the box stays editable or not.
    QAccessibleInterface* child(int index) const override {
        const QList<QObject*> children = parts();
        return index >= 0 && index < children.size() ? QAccessible::queryAccessibleInterface(children[index]) : nullptr;
    }
    // Gives -1 for null and for an object that is not among the parts.
    int indexOfChild(const QAccessibleInterface* child) const override {
        return child == nullptr ? -1 : static_cast<int>(parts().indexOf(child->object()));
    }
    QStringList actionNames() const override { return {showMenuAction(), pressAction()}; }
    // The name is ignored, so both actions listed above open the list.
    void doAction(const QString&) override { box()->showPopup(); }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

    // The shown entry, read-only.
    void selection(int, int* start, int* end) const override { *start = *end = 0; }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override {}
    // The end is exclusive: for "Blue", 1 to 3 gives "lu".
    QString text(int start, int end) const override { return box()->currentText().mid(start, end - start); }
    int characterCount() const override { return static_cast<int>(box()->currentText().size()); }
    QRect characterRect(int) const override { return {}; }
    int offsetAtPoint(const QPoint&) const override { return -1; }
    void scrollToSubstring(int, int) override {}
    // One run without attributes over the whole text: an empty run at each
    // offset makes Orca read the entry without its last character.
    QString attributes(int, int* start, int* end) const override {
        *start = 0;
        *end = characterCount();
        return {};
    }

private:
    [[nodiscard]] QComboBox* box() const { return static_cast<QComboBox*>(widget()); }
    // The one source for childCount(), child() and indexOfChild(), which keeps them in agreement.
    // An editable box has its line at 0 and the list at 1; otherwise the list is at 0.
    [[nodiscard]] QList<QObject*> parts() const {
        QList<QObject*> children;
        if (box()->isEditable() && box()->lineEdit() != nullptr) {
            children << box()->lineEdit();
        }
        children << box()->view();
        return children;
    }
};

// A line edit as Qt 6.4 offers it, but for its text attributes: Qt's own
// reports an empty attribute run at each offset, and Orca, joining those runs,
// reads the field's line without its last character ("/data/in" said as
// "/data/i"). Here one run spans the whole text.
class LineEditText : public QAccessibleWidget,
                     public QAccessibleTextInterface,
                     public QAccessibleEditableTextInterface {
public:
    explicit LineEditText(QLineEdit* line) : QAccessibleWidget(line, QAccessible::EditableText) {}

    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::TextInterface) {
            return static_cast<QAccessibleTextInterface*>(this);
        }
        if (type == QAccessible::EditableTextInterface) {
            return static_cast<QAccessibleEditableTextInterface*>(this);
        }
        return QAccessibleWidget::interface_cast(type);
    }
    // A normal field gives its text as the value, and a password field gives one star per
    // character, so "abc" is told as "***". A field with no echo adds nothing. Whatever is still
    // empty falls back to Qt's answer, and an empty description then falls back to the
    // placeholder.
    QString text(QAccessible::Text kind) const override {
        QString said;
        if (kind == QAccessible::Value) {
            if (line()->echoMode() == QLineEdit::Normal) {
                said = line()->text();
            } else if (line()->echoMode() != QLineEdit::NoEcho) {
                said = QString(line()->text().size(), QChar('*'));
            }
        }
        if (said.isEmpty()) {
            said = QAccessibleWidget::text(kind);
        }
        if (said.isEmpty() && kind == QAccessible::Description) {
            said = line()->placeholderText();
        }
        return said;
    }
    void setText(QAccessible::Text kind, const QString& text) override {
        if (kind != QAccessible::Value) {
            QAccessibleWidget::setText(kind, text);
            return;
        }
        QString value = text;
        int position = 0;
        // Anything short of Acceptable is refused without a change, an intermediate value
        // included. The validator may rewrite value through its reference, and that rewritten form
        // is what gets set below.
        if (line()->validator() != nullptr &&
            line()->validator()->validate(value, position) != QValidator::Acceptable) {
            return;
        }
        line()->setText(value);
    }
    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.editable = !line()->isReadOnly();
        state.readOnly = line()->isReadOnly();
        state.passwordEdit = line()->echoMode() != QLineEdit::Normal;
        state.selectableText = true;
        return state;
    }

    // Text: what is typed; nothing of a hidden entry.
    QString text(int start, int end) const override {
        // The order test is needed because mid() takes a length of -1 as "up to the end": without
        // it, 4 to 3 would return the rest of the text.
        return start > end || hidden() ? QString() : line()->text().mid(start, end - start);
    }
    int characterCount() const override { return static_cast<int>(line()->text().size()); }
    QString attributes(int, int* start, int* end) const override {
        *start = 0;
        *end = characterCount();
        return {};
    }
    int cursorPosition() const override { return line()->cursorPosition(); }
    void setCursorPosition(int position) override { line()->setCursorPosition(position); }
    int selectionCount() const override { return line()->hasSelectedText() ? 1 : 0; }
    // A line edit has at most one selection, so index 0 is the only one that can be filled; other
    // indexes report 0 to 0.
    void selection(int index, int* start, int* end) const override {
        *start = *end = 0;
        if (index == 0 && line()->hasSelectedText()) {
            *start = line()->selectionStart();
            *end = line()->selectionEnd();
        }
    }
    // Replaces the present selection, as the field cannot hold a second one.
    void addSelection(int start, int end) override { setSelection(0, start, end); }
    void removeSelection(int index) override {
        if (index == 0) {
            line()->deselect();
        }
    }
    void setSelection(int index, int start, int end) override {
        if (index == 0) {
            // The caller gives an end, while Qt takes a length: 2 to 5 becomes a length of 3.
            line()->setSelection(start, end - start);
        }
    }
    // Measured from the caret's place, as the text is drawn.
    QRect characterRect(int offset) const override {
        // The displayed text is measured, so a password field is measured by its mask characters.
        // With no echo nothing is displayed, and each offset gives an empty rectangle.
        const QString shown = line()->displayText();
        if (offset < 0 || offset >= shown.size()) {
            return {};
        }
        const QFontMetrics metrics(line()->font());
        const QRect caret = line()->inputMethodQuery(Qt::ImCursorRectangle).toRect();
        // The caret's place already includes any scrolling of the field, so only the distance from
        // the caret is added. With the caret at x 100 before character 3 and characters 8 wide,
        // offset 5 gives 100 + 40 - 24 = 116.
        const int x = caret.x() + metrics.horizontalAdvance(shown.left(offset)) -
                      metrics.horizontalAdvance(shown.left(line()->cursorPosition()));
        QRect rect(x, caret.y(), metrics.horizontalAdvance(shown.at(offset)), metrics.height());
        // The caret's rectangle is in the field's own coordinates, while accessibility works in
        // screen coordinates.
        rect.moveTo(line()->mapToGlobal(rect.topLeft()));
        return rect;
    }
    int offsetAtPoint(const QPoint& point) const override {
        // The point arrives in screen coordinates and must be mapped into the field first.
        return line()->cursorPositionAt(line()->mapFromGlobal(point));
    }
    void scrollToSubstring(int start, int end) override {
        // The field scrolls to follow its caret, so visiting the end and then the start brings the
        // start into view, with as much after it as fits. The caret is left at the start.
        line()->setCursorPosition(end);
        line()->setCursorPosition(start);
    }
    // For a hidden field this and the two methods below report no text and -1 for both ends, so
    // that no word or character of it can be asked for.
    QString textBeforeOffset(int offset, QAccessible::TextBoundaryType boundary, int* start, int* end) const override {
        if (hidden()) {
            *start = *end = -1;
            return {};
        }
        return QAccessibleTextInterface::textBeforeOffset(offset, boundary, start, end);
    }
    QString textAfterOffset(int offset, QAccessible::TextBoundaryType boundary, int* start, int* end) const override {
        if (hidden()) {
            *start = *end = -1;
            return {};
        }
        return QAccessibleTextInterface::textAfterOffset(offset, boundary, start, end);
    }
    QString textAtOffset(int offset, QAccessible::TextBoundaryType boundary, int* start, int* end) const override {
        if (hidden()) {
            *start = *end = -1;
            return {};
        }
        return QAccessibleTextInterface::textAtOffset(offset, boundary, start, end);
    }

    // Editable text.
    void deleteText(int start, int end) override { line()->setText(line()->text().remove(start, end - start)); }
    void insertText(int offset, const QString& text) override { line()->setText(line()->text().insert(offset, text)); }
    // This and the two edits above change a copy of the text and set it whole, which also puts the
    // caret at the end and clears the undo history. In "/data/in", replacing 1 to 5 with "src"
    // gives "/src/in".
    void replaceText(int start, int end, const QString& text) override {
        line()->setText(line()->text().replace(start, end - start, text));
    }

private:
    [[nodiscard]] QLineEdit* line() const { return static_cast<QLineEdit*>(widget()); }
    // Each echo mode other than Normal counts as hidden, including the one that shows characters
    // while they are being typed.
    [[nodiscard]] bool hidden() const { return line()->echoMode() != QLineEdit::Normal; }
};

// Named by what it says; a reader speaks it each time it is shown anew.
class Notice : public QAccessibleWidget {
public:
    explicit Notice(QLabel* label) : QAccessibleWidget(label, QAccessible::Notification) {}
    QString text(QAccessible::Text kind) const override {
        return kind == QAccessible::Name ? static_cast<QLabel*>(widget())->text() : QAccessibleWidget::text(kind);
    }
};

// Qt 6.4 sends a hidden field's typed characters with its text events, and
// Orca reads them out: the API key, letter by letter. Every accessibility
// event passes here first; a hidden field's text goes on as stars.
QAccessible::UpdateHandler earlier_handler = nullptr;
void hide_secret_text(QAccessibleEvent* event);

// Delivers an event to the handler that was installed before ours, or to Qt itself when there was
// none.
void pass_on(QAccessibleEvent* event) {
    if (earlier_handler != nullptr) {
        earlier_handler(event);
        return;
    }
    // Qt's own path: the bus, reached with no handler installed. Qt has applied a
    // table's model change already, and the bus ignores it: it is not sent twice.
    if (event->type() == QAccessible::TableModelChanged) {
        return;
    }
    // Whatever handler is installed (ours, or one installed later that passed
    // the event on to ours) is put back as it was.
    const QAccessible::UpdateHandler installed = QAccessible::installUpdateHandler(nullptr);
    QAccessible::updateAccessibility(event);
    QAccessible::installUpdateHandler(installed);
}

// Events of other objects and of fields with normal echo go on untouched. For a hidden field, the
// three text events are rebuilt with masked text.
void hide_secret_text(QAccessibleEvent* event) {
    const auto* line = qobject_cast<const QLineEdit*>(event->object());
    if (line == nullptr || line->echoMode() == QLineEdit::Normal) {
        pass_on(event);
        return;
    }
    // The mask keeps the length, so "key" becomes "***" and offsets and character counts still fit
    // the field.
    const auto stars = [](const QString& text) { return QString(text.size(), QChar('*')); };
    switch (event->type()) {
    case QAccessible::TextInserted: {
        // The event's type tells which class it is, and this cast depends on it. The masked copy
        // lives on the stack, which is enough because it is delivered before this function
        // returns.
        const auto* typed = static_cast<const QAccessibleTextInsertEvent*>(event);
        QAccessibleTextInsertEvent hidden(event->object(), typed->changePosition(), stars(typed->textInserted()));
        pass_on(&hidden);
        return;
    }
    case QAccessible::TextRemoved: {
        const auto* removed = static_cast<const QAccessibleTextRemoveEvent*>(event);
        QAccessibleTextRemoveEvent hidden(event->object(), removed->changePosition(), stars(removed->textRemoved()));
        pass_on(&hidden);
        return;
    }
    case QAccessible::TextUpdated: {
        const auto* updated = static_cast<const QAccessibleTextUpdateEvent*>(event);
        QAccessibleTextUpdateEvent hidden(event->object(), updated->changePosition(), stars(updated->textRemoved()),
                                          stars(updated->textInserted()));
        pass_on(&hidden);
        return;
    }
    default:
        // Other kinds of event, such as focus changes, are not rebuilt.
        pass_on(event);
    }
}

// The class name is ignored, since the casts also accept subclasses, and Qt takes over the
// returned object. The line inside an editable combo box gets a LineEditText as well.
QAccessibleInterface* accessible_for(const QString&, QObject* object) {
    if (auto* box = qobject_cast<QComboBox*>(object)) {
        return new LabelledCombo(box);
    }
    // A spin box's line is read through the spin box, as Qt does.
    if (auto* line = qobject_cast<QLineEdit*>(object); line != nullptr && line->objectName() != "qt_spinbox_lineedit") {
        return new LineEditText(line);
    }
    if (auto* label = qobject_cast<QLabel*>(object); label != nullptr && is_notification(label)) {
        return new Notice(label);
    }
    // Null leaves the object to Qt's other factories and its built-in interfaces.
    return nullptr;
}

} // namespace

void install_accessibility() {
    // The static makes repeated calls harmless. A second installation would return
    // hide_secret_text as the earlier handler, and pass_on() would then call it forever.
    static const bool installed = [] {
        QAccessible::installFactory(accessible_for);
        earlier_handler = QAccessible::installUpdateHandler(hide_secret_text);
        return true;
    }();
    (void)installed;
}

// Sets each caret to the position it already has, so the position itself does not move. The search
// covers nested children but not root itself.
void settle_carets(const QWidget& root) {
    for (QLineEdit* line : root.findChildren<QLineEdit*>()) {
        line->setCursorPosition(line->cursorPosition());
    }
}

// The label's text must be set before this call, because a reader asks for the name when the event
// arrives. The label also needs one of the object names known to is_notification(), or it is not
// presented as a notification.
void announce(QLabel* label) {
    QAccessibleEvent shown(label, QAccessible::ObjectShow);
    QAccessible::updateAccessibility(&shown);
}

} // namespace quorvane
