// A scrolling list that builds widgets only for the rows in view, so a list of 100,000 entries costs
// what its visible rows cost. Rows come from a builder; a row's height is measured when it is built
// (height for width) and kept until the width or the row changes. Rows not measured yet count with
// the average height, for the scroll bar only: what is shown is laid out from a row in view, so
// estimates never move it.
//
// With reverse set the list is drawn from the bottom up: row 0 sits at the bottom edge, later rows
// above it, and the list rests scrolled to the bottom. Rows added at 0 while it rests there show at
// once; anywhere else, added and removed rows leave the rows in view where they are.
#pragma once

#include <QAbstractScrollArea>
#include <functional>
#include <map>
#include <vector>

namespace lunvik::ui {

class ListView : public QAbstractScrollArea {
    Q_OBJECT
public:
    // Makes the widget of one row; the list parents it, places it and deletes it once it is out of
    // view.
    using Builder = std::function<QWidget*(int index)>;

    explicit ListView(QWidget* parent = nullptr);
    ~ListView() override;

    void setBuilder(Builder builder);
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

    // The built widget of a row, or nullptr when it is out of view.
    [[nodiscard]] QWidget* rowWidget(int index) const;
    [[nodiscard]] int builtRowCount() const { return static_cast<int>(_rows.size()); }
    // The row at a point of the viewport, or -1.
    [[nodiscard]] int rowAt(QPoint viewportPos) const;

    void scrollToStart();
    // Scrolls by pixels; positive reveals later rows.
    void scrollBy(int pixels);
    [[nodiscard]] bool isAtStart() const;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    [[nodiscard]] int rowWidth() const;
    [[nodiscard]] int viewportLength() const;
    [[nodiscard]] int estimate() const;
    [[nodiscard]] int knownOrEstimated(int index) const;
    // The row's height, building the row if needed.
    int measure(int index);
    QWidget* build(int index);
    void dropRow(std::map<int, QWidget*>::iterator it);
    void forget(int index);
    void remember(int index, int height);
    void normalize();
    void relayout();
    void scheduleRelayout();
    void syncScrollBar();
    void onScrollBarMoved(int value);
    [[nodiscard]] long long position() const;

    Builder _builder;
    bool _reverse = false;
    int _spacing = 0;
    int _padStart = 0;
    int _padEnd = 0;
    int _padSides = 0;
    std::vector<int> _heights; // -1: not measured at the current width
    long long _knownSum = 0;
    int _knownCount = 0;
    int _measuredWidth = -1;
    std::map<int, QWidget*> _rows;
    // The first row in view and where its start edge is, from the viewport's start edge (<= 0
    // unless it is row 0 and padding is shown).
    int _anchor = 0;
    int _anchorPos = 0;
    bool _relayoutQueued = false;
    bool _syncingBar = false;
    bool _layingOut = false;
};

} // namespace lunvik::ui
