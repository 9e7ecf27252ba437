#include "platform/ui/bottom_navigation_bar_accessible.h"

#include "platform/ui/bottom_navigation_bar.h"
#include "platform/ui/painted_children.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QHash>
#include <QPointer>
#include <QWindow>

namespace lunvik::ui {

namespace {

class DestinationAccessible : public PaintedPart, public QAccessibleActionInterface {
public:
    DestinationAccessible(BottomNavigationBar* bar, int index) : PaintedPart(bar), _bar(bar), _index(index) {}

    [[nodiscard]] bool isValid() const override { return _bar && _index < _bar->count(); }
    [[nodiscard]] QString text(QAccessible::Text t) const override {
        return isValid() && t == QAccessible::Name ? _bar->label(_index) : QString();
    }
    [[nodiscard]] QRect rect() const override {
        if (!isValid()) {
            return {};
        }
        const QRect r = _bar->destinationRect(_index);
        return QRect(_bar->mapToGlobal(r.topLeft()), r.size());
    }
    [[nodiscard]] QAccessible::Role role() const override { return QAccessible::PageTab; }
    [[nodiscard]] QAccessible::State state() const override {
        QAccessible::State s;
        if (!isValid()) {
            s.invalid = true;
            return s;
        }
        s.focusable = true;
        s.selectable = true;
        s.selected = _bar->currentIndex() == _index;
        s.focused = s.selected && _bar->hasFocus();
        return s;
    }
    void* interface_cast(QAccessible::InterfaceType type) override {
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this)
                                                    : nullptr;
    }

    [[nodiscard]] QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& name) override {
        if (isValid() && name == pressAction()) {
            _bar->choose(_index);
        }
    }
    [[nodiscard]] QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    QPointer<BottomNavigationBar> _bar;
    int _index;
};

class BarAccessible : public QAccessibleWidget {
public:
    explicit BarAccessible(BottomNavigationBar* bar) : QAccessibleWidget(bar, QAccessible::PageTabList) {}

    [[nodiscard]] int childCount() const override { return bar() ? bar()->count() : 0; }
    [[nodiscard]] QAccessibleInterface* child(int index) const override {
        if (index < 0 || index >= childCount()) {
            return nullptr;
        }
        return _destinations.at(index, [this](int i) { return new DestinationAccessible(bar(), i); });
    }
    [[nodiscard]] int indexOfChild(const QAccessibleInterface* child) const override {
        return _destinations.positionOf(child);
    }
    [[nodiscard]] QAccessibleInterface* focusChild() const override {
        return bar() && bar()->hasFocus() ? child(bar()->currentIndex()) : nullptr;
    }
    [[nodiscard]] QAccessibleInterface* childAt(int x, int y) const override {
        for (int i = 0; i < childCount(); ++i) {
            if (child(i)->rect().contains(x, y)) {
                return child(i);
            }
        }
        return nullptr;
    }

private:
    [[nodiscard]] BottomNavigationBar* bar() const { return static_cast<BottomNavigationBar*>(widget()); }

    mutable PaintedChildren _destinations;
};

} // namespace

void installBottomNavigationBarAccessibility() {
    installAccessibleInterface<BottomNavigationBar, BarAccessible>();
}

} // namespace lunvik::ui
