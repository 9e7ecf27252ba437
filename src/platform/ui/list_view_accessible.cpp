#include "platform/ui/list_view_accessible.h"

#include "platform/ui/list_view.h"
#include "platform/ui/painted_children.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QHash>
#include <QPointer>
#include <QWindow>

namespace lunvik::ui {

namespace {

class ListViewAccessible;

// One row, by its place in reading order: whichever row is there now is the one read.
class RowAccessible : public PaintedPart {
public:
    RowAccessible(ListView* view, int position) : PaintedPart(view), _view(view), _position(position) {}

    [[nodiscard]] bool isValid() const override { return _view && _position < _view->count(); }
    [[nodiscard]] QString text(QAccessible::Text t) const override {
        if (!isValid() || (t != QAccessible::Name && t != QAccessible::Description)) {
            return {};
        }
        return t == QAccessible::Name ? _view->rowAccessibleText(index())
                                      : _view->rowAccessibleDescription(index());
    }
    [[nodiscard]] QRect rect() const override {
        if (!isValid()) {
            return {};
        }
        const QRect r = _view->rowRect(index());
        return r.isNull() ? QRect() : QRect(_view->viewport()->mapToGlobal(r.topLeft()), r.size());
    }
    [[nodiscard]] QAccessible::Role role() const override { return QAccessible::ListItem; }
    [[nodiscard]] QAccessible::State state() const override {
        QAccessible::State s;
        if (!isValid()) {
            s.invalid = true;
            return s;
        }
        s.focusable = true;
        s.selectable = true;
        s.readOnly = true;
        const bool current = _view->currentRow() == index();
        s.selected = current;
        s.focused = current && _view->hasFocus();
        s.offscreen = _view->rowRect(index()).isNull();
        return s;
    }

    [[nodiscard]] int position() const { return _position; }

private:
    // In a reversed list of 5 rows, position 0 is row 4, the topmost. After a row is inserted at 0
    // the count is 6 and position 0 gives row 5, which is the same entry, moved up by one index.
    [[nodiscard]] int index() const {
        return _view->isReverse() ? _view->count() - 1 - _position : _position;
    }

    // Becomes null by itself when the view is destroyed, so a row object that outlives it turns
    // invalid instead of dangling.
    QPointer<ListView> _view;
    int _position;
};

class ListViewAccessible : public QAccessibleWidget {
public:
    explicit ListViewAccessible(ListView* view) : QAccessibleWidget(view, QAccessible::List) {}

    [[nodiscard]] int childCount() const override { return view() ? view()->count() : 0; }
    [[nodiscard]] QAccessibleInterface* child(int position) const override {
        if (position < 0 || position >= childCount()) {
            return nullptr;
        }
        return _rows.at(position, [this](int p) { return new RowAccessible(view(), p); });
    }
    [[nodiscard]] int indexOfChild(const QAccessibleInterface* child) const override {
        return _rows.positionOf(child);
    }
    [[nodiscard]] QAccessibleInterface* focusChild() const override {
        const ListView* v = view();
        if (!v || !v->hasFocus() || v->currentRow() < 0) {
            return nullptr;
        }
        // The list keeps the keyboard focus itself and tracks a current row, so that row is
        // reported as the focused child.
        return child(positionOf(v->currentRow()));
    }
    [[nodiscard]] QAccessibleInterface* childAt(int x, int y) const override {
        const ListView* v = view();
        if (!v) {
            return nullptr;
        }
        // x and y are screen coordinates, and rowAt wants viewport ones.
        const int row = v->rowAt(v->viewport()->mapFromGlobal(QPoint(x, y)));
        return row < 0 ? nullptr : child(positionOf(row));
    }
    [[nodiscard]] QString text(QAccessible::Text t) const override {
        QString s = QAccessibleWidget::text(t);
        if (s.isEmpty() && t == QAccessible::Name) {
            s = view() ? view()->accessibleName() : QString();
        }
        return s;
    }

private:
    [[nodiscard]] ListView* view() const { return static_cast<ListView*>(widget()); }
    // The inverse of RowAccessible::index, by the same formula. The view must exist; both callers
    // check that first.
    [[nodiscard]] int positionOf(int index) const {
        return view()->isReverse() ? view()->count() - 1 - index : index;
    }

    mutable PaintedChildren _rows;
};

} // namespace

void installListViewAccessibility() {
    installAccessibleInterface<ListView, ListViewAccessible>();
}

} // namespace lunvik::ui
