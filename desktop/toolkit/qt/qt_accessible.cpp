/*
 * Gives marked combo boxes an accessible interface whose name falls back to the current text and
 * whose list can be opened and closed by an action. Marking a box sets a dynamic property on it
 * and, the first time, registers a factory with Qt. When Qt later needs an interface, the factory
 * checks that property and declines unmarked objects, which leaves them to Qt's other factories.
 * The interface reads the box at each query, so its answers follow the box without any
 * notification.
 */
#include "desktop/toolkit/qt/qt_accessible.hpp"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QComboBox>

namespace toolkit::qt {
namespace {

constexpr const char* PICKER_PROPERTY = "toolkitPicker";

// Qt's own combo box interface, as far as a read-only picker needs it, with the name it lacks.
class PickerAccessible final : public QAccessibleWidget {
  public:
    explicit PickerAccessible(QComboBox* box) : QAccessibleWidget(box, QAccessible::ComboBox) {}

    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Value) return box().currentText();
        const QString own = QAccessibleWidget::text(kind);
        if (kind == QAccessible::Name && own.isEmpty()) return box().currentText();
        return own;
    }

    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.expandable = true;
        state.expanded = box().view()->isVisible();
        return state;
    }

    // The drop-down list is the one child.
    int childCount() const override { return 1; }
    QAccessibleInterface* child(int index) const override {
        return index == 0 ? QAccessible::queryAccessibleInterface(box().view()) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        return child && child->object() == box().view() ? 0 : -1;
    }

    QStringList actionNames() const override { return {showMenuAction(), pressAction()}; }
    void doAction(const QString& name) override {
        if (name != showMenuAction() && name != pressAction()) return;
        if (box().view()->isVisible())
            box().hidePopup();
        else
            box().showPopup();
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

  private:
    QComboBox& box() const { return *static_cast<QComboBox*>(object()); }
};

QAccessibleInterface* picker_factory(const QString& class_name, QObject* object) {
    // Qt offers the class names of an object from the most derived to the base, so subclasses of
    // QComboBox get here under this name too.
    if (class_name != QLatin1String("QComboBox") || !object->property(PICKER_PROPERTY).toBool())
        return nullptr;
    return new PickerAccessible(static_cast<QComboBox*>(object));
}

}  // namespace

void mark_as_picker(QComboBox& box) {
    // The static initialiser runs once, so further boxes only get the property.
    static const bool installed = (QAccessible::installFactory(picker_factory), true);
    (void)installed;
    box.setProperty(PICKER_PROPERTY, true);
}

}  // namespace toolkit::qt
