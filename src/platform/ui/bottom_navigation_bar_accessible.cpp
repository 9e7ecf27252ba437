#include "platform/ui/bottom_navigation_bar_accessible.h"

#include "platform/ui/bottom_navigation_bar.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QHash>
#include <QPointer>
#include <QWindow>

namespace lunvik::ui {

namespace {

class DestinationAccessible : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    DestinationAccessible(BottomNavigationBar* bar, int index) : _bar(bar), _index(index) {}

    [[nodiscard]] bool isValid() const override { return _bar && _index < _bar->count(); }
    [[nodiscard]] QObject* object() const override { return nullptr; }
    [[nodiscard]] QWindow* window() const override {
        return _bar && _bar->window() ? _bar->window()->windowHandle() : nullptr;
    }
    [[nodiscard]] QList<std::pair<QAccessibleInterface*, QAccessible::Relation>>
    relations(QAccessible::Relation) const override {
        return {};
    }
    [[nodiscard]] QAccessibleInterface* focusChild() const override { return nullptr; }
    [[nodiscard]] QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    [[nodiscard]] QAccessibleInterface* parent() const override {
        return _bar ? QAccessible::queryAccessibleInterface(_bar.data()) : nullptr;
    }
    [[nodiscard]] QAccessibleInterface* child(int) const override { return nullptr; }
    [[nodiscard]] int childCount() const override { return 0; }
    [[nodiscard]] int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    [[nodiscard]] QString text(QAccessible::Text t) const override {
        return isValid() && t == QAccessible::Name ? _bar->label(_index) : QString();
    }
    void setText(QAccessible::Text, const QString&) override {}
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
    ~BarAccessible() override {
        for (const QAccessible::Id id : std::as_const(_destinations)) {
            QAccessible::deleteAccessibleInterface(id);
        }
    }

    [[nodiscard]] int childCount() const override { return bar() ? bar()->count() : 0; }
    [[nodiscard]] QAccessibleInterface* child(int index) const override {
        if (index < 0 || index >= childCount()) {
            return nullptr;
        }
        if (auto it = _destinations.constFind(index); it != _destinations.constEnd()) {
            return QAccessible::accessibleInterface(*it);
        }
        auto* destination = new DestinationAccessible(bar(), index);
        _destinations.insert(index, QAccessible::registerAccessibleInterface(destination));
        return destination;
    }
    [[nodiscard]] int indexOfChild(const QAccessibleInterface* child) const override {
        for (auto it = _destinations.constBegin(); it != _destinations.constEnd(); ++it) {
            if (QAccessible::accessibleInterface(it.value()) == child) {
                return it.key();
            }
        }
        return -1;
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

    mutable QHash<int, QAccessible::Id> _destinations;
};

QAccessibleInterface* barFactory(const QString& key, QObject* object) {
    if (key == QLatin1String("lunvik::ui::BottomNavigationBar") && object && object->isWidgetType()) {
        return new BarAccessible(static_cast<BottomNavigationBar*>(object));
    }
    return nullptr;
}

} // namespace

void installBottomNavigationBarAccessibility() {
    static const bool installed = [] {
        QAccessible::installFactory(barFactory);
        return true;
    }();
    (void)installed;
}

} // namespace lunvik::ui
