#include "gui/gui_accessibility.hpp"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>

namespace quorvane {
namespace {

// The object names that make a label a notification.
bool is_notification(const QObject* object) {
    return object->objectName() == "status_label" || object->objectName() == "announcer";
}

class LabelledCombo : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit LabelledCombo(QComboBox* box) : QAccessibleWidget(box, QAccessible::ComboBox) {}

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
    QAccessibleInterface* child(int index) const override {
        const QList<QObject*> children = parts();
        return index >= 0 && index < children.size() ? QAccessible::queryAccessibleInterface(children[index]) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        return child == nullptr ? -1 : static_cast<int>(parts().indexOf(child->object()));
    }
    QStringList actionNames() const override { return {showMenuAction(), pressAction()}; }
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
    QString text(int start, int end) const override { return box()->currentText().mid(start, end - start); }
    int characterCount() const override { return static_cast<int>(box()->currentText().size()); }
    QRect characterRect(int) const override { return {}; }
    int offsetAtPoint(const QPoint&) const override { return -1; }
    void scrollToSubstring(int, int) override {}
    QString attributes(int offset, int* start, int* end) const override {
        *start = *end = offset;
        return {};
    }

private:
    [[nodiscard]] QComboBox* box() const { return static_cast<QComboBox*>(widget()); }
    [[nodiscard]] QList<QObject*> parts() const {
        QList<QObject*> children;
        if (box()->isEditable() && box()->lineEdit() != nullptr) {
            children << box()->lineEdit();
        }
        children << box()->view();
        return children;
    }
};

// Named by what it says; a reader speaks it each time it is shown anew.
class Notice : public QAccessibleWidget {
public:
    explicit Notice(QLabel* label) : QAccessibleWidget(label, QAccessible::Notification) {}
    QString text(QAccessible::Text kind) const override {
        return kind == QAccessible::Name ? static_cast<QLabel*>(widget())->text() : QAccessibleWidget::text(kind);
    }
};

QAccessibleInterface* accessible_for(const QString&, QObject* object) {
    if (auto* box = qobject_cast<QComboBox*>(object)) {
        return new LabelledCombo(box);
    }
    if (auto* label = qobject_cast<QLabel*>(object); label != nullptr && is_notification(label)) {
        return new Notice(label);
    }
    return nullptr;
}

} // namespace

void install_accessibility() {
    static const bool installed = (QAccessible::installFactory(accessible_for), true);
    (void)installed;
}

void announce(QLabel* label) {
    QAccessibleEvent shown(label, QAccessible::ObjectShow);
    QAccessible::updateAccessibility(&shown);
}

} // namespace quorvane
