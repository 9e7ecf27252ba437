/*
 * Answers screen-reader queries about a ListView from the view's present state. The factory makes
 * a ListViewAccessible for the view, which creates a RowAccessible the first time a position is
 * asked for, registers it with Qt and finds it again through _rows. Rows are addressed by position
 * from the top, and RowAccessible::index and ListViewAccessible::positionOf convert between that
 * and the list's own row index. Text, geometry and state are read from the view on each call, so a
 * row object needs no update when rows come and go.
 */
#include "platform/ui/list_view_accessible.h"

#include "platform/ui/list_view.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QHash>
#include <QPointer>
#include <QWindow>

namespace lunvik::ui {

namespace {

class ListViewAccessible;

// One row, by its place in reading order: whichever row is there now is the one read.
class RowAccessible : public QAccessibleInterface {
public:
    RowAccessible(ListView* view, int position) : _view(view), _position(position) {}

    // False once the view is destroyed or the list has shrunk to _position rows or fewer; text,
    // rect and state test this before they call index(), which uses the view unchecked.
    [[nodiscard]] bool isValid() const override { return _view && _position < _view->count(); }
    [[nodiscard]] QObject* object() const override { return nullptr; }
    [[nodiscard]] QWindow* window() const override {
        return _view && _view->window() ? _view->window()->windowHandle() : nullptr;
    }
    [[nodiscard]] QList<std::pair<QAccessibleInterface*, QAccessible::Relation>>
    relations(QAccessible::Relation) const override {
        return {};
    }
    [[nodiscard]] QAccessibleInterface* focusChild() const override { return nullptr; }
    [[nodiscard]] QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    [[nodiscard]] QAccessibleInterface* parent() const override {
        return _view ? QAccessible::queryAccessibleInterface(_view.data()) : nullptr;
    }
    [[nodiscard]] QAccessibleInterface* child(int) const override { return nullptr; }
    [[nodiscard]] int childCount() const override { return 0; }
    [[nodiscard]] int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    [[nodiscard]] QString text(QAccessible::Text t) const override {
        if (!isValid() || (t != QAccessible::Name && t != QAccessible::Description)) {
            return {};
        }
        return t == QAccessible::Name ? _view->rowAccessibleText(index()) : QString();
    }
    void setText(QAccessible::Text, const QString&) override {}
    [[nodiscard]] QRect rect() const override {
        if (!isValid()) {
            return {};
        }
        // rowRect is in viewport coordinates and null for a row out of view, while accessibility
        // clients expect screen coordinates; the null case is kept apart so that it isn't mapped
        // to a real place on the screen.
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
    ~ListViewAccessible() override {
        // Row interfaces have no QObject whose destruction would release them, so they are deleted
        // here by their registered ids.
        for (const QAccessible::Id id : std::as_const(_rows)) {
            QAccessible::deleteAccessibleInterface(id);
        }
    }

    [[nodiscard]] int childCount() const override { return view() ? view()->count() : 0; }
    [[nodiscard]] QAccessibleInterface* child(int position) const override {
        if (position < 0 || position >= childCount()) {
            return nullptr;
        }
        // The same position gives the same object each time, so long as it is registered. Rows
        // nobody asks about cost nothing, however long the list is.
        if (auto it = _rows.constFind(position); it != _rows.constEnd()) {
            return QAccessible::accessibleInterface(*it);
        }
        auto* row = new RowAccessible(view(), position);
        _rows.insert(position, QAccessible::registerAccessibleInterface(row));
        return row;
    }
    [[nodiscard]] int indexOfChild(const QAccessibleInterface* child) const override {
        // Searches just the rows handed out so far, so the cost grows with their number and not
        // with the list's count.
        for (auto it = _rows.constBegin(); it != _rows.constEnd(); ++it) {
            if (QAccessible::accessibleInterface(it.value()) == child) {
                return it.key();
            }
        }
        return -1;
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

    // Position to interface id, mutable because child() fills it while const. Entries past the end
    // of a shrunken list stay, hidden by the range check in child(), and serve again if it grows
    // back.
    mutable QHash<int, QAccessible::Id> _rows;
};

QAccessibleInterface* listViewFactory(const QString& key, QObject* object) {
    // Qt asks with class names, from the object's own class up through its bases, so the name
    // match is what makes the static_cast valid. For other classes nullptr lets Qt look further.
    if (key == QLatin1String("lunvik::ui::ListView") && object && object->isWidgetType()) {
        return new ListViewAccessible(static_cast<ListView*>(object));
    }
    return nullptr;
}

} // namespace

void installListViewAccessibility() {
    // The initializer of a function-local static runs once, so lists constructed later don't add
    // the factory again.
    static const bool installed = [] {
        QAccessible::installFactory(listViewFactory);
        return true;
    }();
    (void)installed;
}

} // namespace lunvik::ui
