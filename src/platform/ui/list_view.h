// A scrolling list that realizes only the rows in view, so a list of 100,000 entries costs what its
// visible rows cost. Rows are either widgets from a builder, or painted by a delegate (nothing per
// row is created or destroyed as rows scroll). A row's height is measured when it first comes into
// view (height for width) and kept until the width or the row changes. Positions come from prefix
// sums of the heights, so finding a row or a position costs O(log n), and rows added or removed at
// either end cost O(log n) amortized. Rows not measured yet count with the average height, for the
// scroll bar only: what is shown is laid out from a row in view, so estimates never move it.
//
// With reverse set the list is drawn from the bottom up: row 0 sits at the bottom edge, later rows
// above it, and the list rests scrolled to the bottom. Rows added at 0 while it rests there show at
// once; anywhere else, added and removed rows leave the rows in view where they are.
#pragma once

#include "platform/ui/row_heights.h"

#include <QAbstractScrollArea>
#include <QTimer>
#include <functional>
#include <map>
#include <utility>
#include <vector>

class QPainter;

namespace lunvik::ui {

// Draws the rows of a ListView in place of row widgets.
class ListDelegate {
public:
    virtual ~ListDelegate() = default;
    // The row's height at this width; kept by the list until the width changes or the row is
    // updated. Called while the list lays out, like rowShown.
    virtual int rowHeight(int index, int width) = 0;
    // Paints the row into rect (viewport coordinates); the painter is clipped to it.
    virtual void paintRow(QPainter& painter, int index, const QRect& rect) = 0;
    // The row came into view, or was updated while in view: the moment a widget row would be built.
    // Called while the list lays out: it must not change the list's rows from inside the call.
    virtual void rowShown(int index) { (void)index; }
    // The row went out of view (not called for rows taken out with removeRows or replaced by
    // setCount).
    virtual void rowHidden(int index) { (void)index; }
    // What a screen reader reads for the row, and what it may add (read after it).
    virtual QString accessibleText(int index) {
        (void)index;
        return {};
    }
    virtual QString accessibleDescription(int index) {
        (void)index;
        return {};
    }
    // Where the keyboard focus is drawn on the row, and what the menu key opens at (viewport
    // coordinates); the whole row unless the delegate knows better.
    virtual QRect focusRect(int index, const QRect& rowRect) {
        (void)index;
        return rowRect;
    }
};

class ListView : public QAbstractScrollArea {
    Q_OBJECT
public:
    // Makes the widget of one row; the list parents it, places it and deletes it once it is out of
    // view.
    using Builder = std::function<QWidget*(int index)>;

    explicit ListView(QWidget* parent = nullptr);
    ~ListView() override;

    // Widget rows; a builder (not an empty one) set while a delegate is set replaces the delegate.
    void setBuilder(Builder builder);
    // Painted rows instead of widgets (not owned; it must outlive the list or be unset first).
    // Unset, the rows are built by the builder again. Either way the rows in view are made anew.
    void setDelegate(ListDelegate* delegate);
    void setReverse(bool reverse);
    [[nodiscard]] bool isReverse() const { return _reverse; }
    // Space between rows, and before the first and after the last (start: the edge row 0 is at).
    void setSpacing(int spacing);
    void setPadding(int start, int end, int sides = 0);

    // The rows: all new (and the list back at its start), or changed in place.
    void setCount(int count);
    [[nodiscard]] int count() const { return static_cast<int>(_heights.size()); }
    void insertRows(int index, int count);
    void removeRows(int index, int count);
    void moveRow(int from, int to);
    // Built again and measured again.
    void updateRows(int index, int count);

    // Painted rows: paints these rows again, keeping their heights.
    void repaintRows(int index, int count);

    // The built widget of a row, or nullptr when it is out of view (or painted).
    [[nodiscard]] QWidget* rowWidget(int index) const;
    // The rows in view (built widgets, or painted rows laid out in the viewport).
    [[nodiscard]] int builtRowCount() const;
    // The first and last row in view (they are contiguous), or (-1, -1) when none is.
    [[nodiscard]] std::pair<int, int> realizedRange() const;
    // A row's place in the viewport while it is in view, else a null rect.
    [[nodiscard]] QRect rowRect(int index) const;
    // The row at a point of the viewport, or -1.
    [[nodiscard]] int rowAt(QPoint viewportPos) const;

    void scrollToStart();
    // Scrolls by pixels; positive reveals later rows. A move of more than a few screens goes by
    // the prefix sums, as the scroll bar does, so rows passed over are not measured.
    void scrollBy(int pixels);
    [[nodiscard]] bool isAtStart() const;
    // Scrolls the least that shows the whole row (or its start edge, when it is taller than the view).
    void ensureVisible(int index);
    // Keeps a strip of this height under the rows (for a button that must cover none of them); the
    // rows in view stay where they are on the screen unless the list is at its start.
    void setBottomInset(int pixels);
    [[nodiscard]] int bottomInset() const { return _bottomInset; }
    // Keeps the scroll bar's width free while it is hidden, so the rows' width (and what is aligned
    // to their right edge) does not change when it appears.
    void setScrollBarRoomKept(bool kept);

    // Painted rows: the row the keyboard is on (-1: none). Up and Down walk it while the list has
    // focus, the menu key or Shift+F10 asks for its menu; it follows its row as rows come and go.
    [[nodiscard]] int currentRow() const { return _current; }
    void setCurrentRow(int index);
    [[nodiscard]] QString rowAccessibleText(int index) const;
    [[nodiscard]] QString rowAccessibleDescription(int index) const;

signals:
    // Painted rows only (widget rows take their own input). rowPos is relative to the row's rect.
    // A left press and release on the same row that was not a long press:
    void rowClicked(int index, QPoint rowPos);
    // The left button held still on a row for the platform's long-press time:
    void rowLongPressed(int index, QPoint rowPos);
    // A right click, or the context-menu key (at the row under the mouse):
    void rowContextMenuRequested(int index, QPoint rowPos);
    void currentRowChanged(int index);
    // The rows in view or the scroll position may have changed (after each layout).
    void laidOut();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    // Of the viewport (QAbstractScrollArea passes them on).
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    // A row in view: its widget (none when painted) and where it was laid out.
    struct Row {
        QWidget* widget = nullptr;
        QRect rect;
    };
    using Rows = std::map<int, Row>;

    [[nodiscard]] int rowWidth() const;
    [[nodiscard]] int viewportLength() const;
    [[nodiscard]] int estimate() const;
    // The row's height, building the row if needed (widget rows).
    int measure(int index);
    Rows::iterator build(int index);
    // Returns the next row.
    Rows::iterator dropRow(Rows::iterator it);
    // Drops every row in view; painted ones are reported hidden when `hidden`.
    void dropAllRows(bool hidden);
    // Moves the rows in view at or after `from` by `by` indices.
    void shiftRows(int from, int by);
    void normalize();
    void relayout();
    void scheduleRelayout();
    void syncScrollBar();
    void onScrollBarMoved(int value);
    // Puts the viewport's start edge at this distance from the list's start edge.
    void jumpTo(long long target);
    [[nodiscard]] long long position() const;
    void cancelPress();
    void onLongPress();
    // The current row moved by `by` rows towards the top of the view.
    void stepCurrent(int by);
    void menuForCurrent();
    void notifyFocus();

    Builder _builder;
    ListDelegate* _delegate = nullptr;
    bool _reverse = false;
    int _spacing = 0;
    int _padStart = 0;
    int _padEnd = 0;
    int _padSides = 0;
    int _bottomInset = 0;
    bool _barRoomKept = false;
    void updateViewportMargins();
    // The current row's focus ring shows only while the keyboard is in use, not after a click.
    bool _ringShown = false;
    RowHeights _heights; // unknown: not measured at the current width
    int _measuredWidth = -1;
    Rows _rows;
    // The first row in view and where its start edge is, from the viewport's start edge (<= 0
    // unless it is row 0 and padding is shown).
    int _anchor = 0;
    int _anchorPos = 0;
    bool _relayoutQueued = false;
    bool _syncingBar = false;
    // Set while laying out and telling the delegate, and while painting: a new layout asked for
    // then waits for the event loop.
    bool _layingOut = false;
    bool _painting = false;
    // Painted rows that came into view and went out of it in one layout, told afterwards (kept to
    // reuse their storage).
    std::vector<int> _shown;
    std::vector<int> _hidden;

    // The left button held on a painted row: which, where, and the row's place at the time.
    int _pressRow = -1;
    QPoint _pressPos;
    QRect _pressRect;
    bool _longPressed = false;
    QTimer _longPress;
    // A right press already asked for the menu; the context-menu event Qt makes of it is not
    // passed on again.
    bool _menuFromPress = false;
    QPoint _menuPressGlobal;
    int _current = -1;
    // The menu key asked already; the context-menu event the platform may make of it is dropped.
    bool _menuFromKey = false;
};

} // namespace lunvik::ui
