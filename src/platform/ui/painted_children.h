// The accessible children of a widget that paints its parts (rows, destinations): made on first
// use, registered with QAccessible so they keep one id, and let go with the widget's interface.
#pragma once

#include <QAccessible>
#include <QHash>
#include <QPointer>
#include <QWidget>
#include <QWindow>
#include <utility>

namespace lunvik::ui {

// One painted part of `owner`, with no children of its own and no object: what every such part
// answers alike. A part names, places and describes itself.
class PaintedPart : public QAccessibleInterface {
public:
    explicit PaintedPart(QWidget* owner) : _owner(owner) {}

    [[nodiscard]] QObject* object() const override { return nullptr; }
    [[nodiscard]] QWindow* window() const override {
        return _owner && _owner->window() ? _owner->window()->windowHandle() : nullptr;
    }
    [[nodiscard]] QList<std::pair<QAccessibleInterface*, QAccessible::Relation>>
    relations(QAccessible::Relation) const override {
        return {};
    }
    [[nodiscard]] QAccessibleInterface* focusChild() const override { return nullptr; }
    [[nodiscard]] QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    [[nodiscard]] QAccessibleInterface* parent() const override {
        return _owner ? QAccessible::queryAccessibleInterface(_owner.data()) : nullptr;
    }
    [[nodiscard]] QAccessibleInterface* child(int) const override { return nullptr; }
    [[nodiscard]] int childCount() const override { return 0; }
    [[nodiscard]] int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    void setText(QAccessible::Text, const QString&) override {}

private:
    QPointer<QWidget> _owner;
};

class PaintedChildren {
public:
    PaintedChildren() = default;
    PaintedChildren(const PaintedChildren&) = delete;
    PaintedChildren& operator=(const PaintedChildren&) = delete;
    ~PaintedChildren() {
        for (const QAccessible::Id id : std::as_const(_ids)) {
            QAccessible::deleteAccessibleInterface(id);
        }
    }

    // The child at position, made by make(position) the first time it is asked for.
    template <class Make> QAccessibleInterface* at(int position, Make make) {
        if (auto it = _ids.constFind(position); it != _ids.constEnd()) {
            return QAccessible::accessibleInterface(*it);
        }
        QAccessibleInterface* child = make(position);
        _ids.insert(position, QAccessible::registerAccessibleInterface(child));
        return child;
    }
    // Its position, or -1 when it is not one of these.
    [[nodiscard]] int positionOf(const QAccessibleInterface* child) const {
        for (auto it = _ids.constBegin(); it != _ids.constEnd(); ++it) {
            if (QAccessible::accessibleInterface(it.value()) == child) {
                return it.key();
            }
        }
        return -1;
    }

private:
    QHash<int, QAccessible::Id> _ids;
};

// Makes Interface the screen readers' view of every Widget, once per run.
template <class Widget, class Interface> void installAccessibleInterface() {
    static const bool installed = [] {
        QAccessible::installFactory([](const QString& key, QObject* object) -> QAccessibleInterface* {
            if (object != nullptr && object->isWidgetType() &&
                key == QLatin1String(Widget::staticMetaObject.className())) {
                return new Interface(static_cast<Widget*>(object));
            }
            return nullptr;
        });
        return true;
    }();
    (void)installed;
}

} // namespace lunvik::ui
