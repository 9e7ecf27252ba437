#include "platform/ui/list_view.h"

#include "platform/ui/list_view_accessible.h"
#include "platform/ui/theme.h"

#include <QAccessible>
#include <QApplication>
#include <QContextMenuEvent>
#include <QCursor>
#include <QEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyleHints>
#include <QWheelEvent>
#include <algorithm>
#include <limits>
#include <utility>

namespace lunvik::ui {

namespace {

constexpr int kDefaultEstimate = 48;
constexpr int kLineStep = 20;
// Scrolling further than this many screens jumps by the prefix sums instead of walking the rows.
constexpr long long kWalkScreens = 4;

int widgetHeight(const QWidget* w, int width) {
    const int h = w->hasHeightForWidth() ? w->heightForWidth(width) : w->sizeHint().height();
    // The lower limit of 0 matters because measure() takes a negative stored height as unknown.
    return std::max({h, w->minimumHeight(), 0});
}

void retire(QWidget* w, QObject* filter) {
    // The widget stays a child of the viewport until the event loop deletes it, so it must neither
    // be seen nor send layout requests here in the meantime.
    w->removeEventFilter(filter);
    w->hide();
    // Later: the row may be the sender of what made it go.
    w->deleteLater();
}

// Far from overflowing when a row's height is added to it.
int clampPos(long long pos) {
    // About 537 million. A jump far past the last row is stored as this limit, and normalize()
    // then brings the list back to its end.
    constexpr long long bound = std::numeric_limits<int>::max() / 4;
    return static_cast<int>(std::clamp(pos, -bound, bound));
}

} // namespace

ListView::ListView(QWidget* parent) : QAbstractScrollArea(parent) {
    installListViewAccessibility();
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setFocusPolicy(Qt::TabFocus);
    viewport()->installEventFilter(this);
    verticalScrollBar()->setSingleStep(kLineStep);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this,
            [this](int value) { onScrollBarMoved(value); });
    _longPress.setSingleShot(true);
    connect(&_longPress, &QTimer::timeout, this, [this] { onLongPress(); });
}

ListView::~ListView() = default;

// Setting a builder ends delegate mode, while a null builder leaves the delegate in place. Either
// way setCount() starts the list over: the rows are made anew, the current row is cleared and the
// view returns to the start.
void ListView::setBuilder(Builder builder) {
    _builder = std::move(builder);
    if (_builder && _delegate) {
        // Has to come before the delegate is cleared, since it is told of each painted row that
        // goes.
        dropAllRows(true);
        _delegate = nullptr;
    }
    setCount(count());
}

void ListView::setDelegate(ListDelegate* delegate) {
    if (delegate == _delegate) {
        return;
    }
    cancelPress();
    _menuFromPress = false;
    // _delegate is still the outgoing one here, so that is the one whose rowHidden() gets called.
    dropAllRows(true);
    _delegate = delegate;
    // Heights came from the other kind of rows.
    _heights.forgetAll();
    viewport()->update();
    relayout();
}

void ListView::setReverse(bool reverse) {
    if (_reverse != reverse) {
        _reverse = reverse;
        relayout();
    }
}

void ListView::setSpacing(int spacing) {
    _spacing = std::max(0, spacing);
    relayout();
}

void ListView::setPadding(int start, int end, int sides) {
    // Asked before _padStart changes, because isAtStart() compares against it. When the padding
    // grows from 0 to 16, a resting list at position 0 would otherwise count as scrolled by 16
    // pixels.
    const bool resting = isAtStart();
    _padStart = std::max(0, start);
    _padEnd = std::max(0, end);
    _padSides = std::max(0, sides);
    if (resting) {
        _anchor = 0;
        _anchorPos = _padStart;
    }
    relayout();
}

// ---- rows ----

void ListView::setCount(int count) {
    cancelPress();
    // With false the delegate gets no rowHidden() for the rows that go.
    dropAllRows(false);
    _heights.assign(std::max(0, count));
    _current = -1;
    _anchor = 0;
    _anchorPos = _padStart;
    relayout();
}

// Heights, realized rows, the current row and the anchor are all keyed by index and have to shift
// together. An insertion at or before the anchor moves the anchor along, so the rows on screen
// stay still: with anchor 5, two rows put in at 3 make it 7 at the same position. Only a list
// resting at its start stays at row 0 and so shows rows inserted there.
void ListView::insertRows(int index, int count) {
    if (count <= 0) {
        return;
    }
    index = std::clamp(index, 0, this->count());
    cancelPress();
    const bool resting = isAtStart();
    _heights.insert(index, count);
    shiftRows(index, count);
    if (_current >= index) {
        _current += count;
    }
    if (resting && index == 0) {
        _anchor = 0;
        _anchorPos = _padStart;
    } else if (index <= _anchor) {
        _anchor += count;
    }
    relayout();
}

void ListView::removeRows(int index, int count) {
    index = std::clamp(index, 0, this->count());
    count = std::min(count, this->count() - index);
    if (count <= 0) {
        return;
    }
    cancelPress();
    const bool resting = isAtStart();
    bool dropped = false;
    for (auto it = _rows.lower_bound(index); it != _rows.end() && it->first < index + count;) {
        it = dropRow(it);
        dropped = true;
    }
    _heights.remove(index, count);
    shiftRows(index + count, -count);
    // The current row follows its content, or passes to the row that takes the place of the
    // removed ones. Taking rows 3 to 5 out of 10 turns 8 into 5 and 4 into 3; taking out 8 and 9
    // turns 9 into 7, the new last row.
    if (_current >= index + count) {
        _current -= count;
    } else if (_current >= index) {
        _current = this->count() == 0 ? -1 : std::min(index, this->count() - 1);
    }
    // _anchorPos is kept unless the list was resting, and an anchor left past the last row is
    // clamped by normalize().
    if (resting) {
        _anchor = 0;
        _anchorPos = _padStart;
    } else if (_anchor >= index + count) {
        _anchor -= count;
    } else if (_anchor >= index) {
        _anchor = index; // the row after the removed ones takes the place of the first
    }
    if (dropped && _delegate) {
        viewport()->update();
    }
    relayout();
}

// `to` is the index the row has after the move, which is why it can be passed to insertRows() once
// the row has been taken out. Indexes out of range are ignored, and moving a row onto itself
// counts as an update of it.
void ListView::moveRow(int from, int to) {
    const int n = count();
    if (from < 0 || from >= n || to < 0 || to >= n) {
        return;
    }
    if (from == to) {
        updateRows(from, 1);
        return;
    }
    const int height = _heights.height(from);
    const bool wasCurrent = _current == from;
    removeRows(from, 1);
    insertRows(to, 1);
    // removeRows() has handed the current row to a neighbour, so it is given back here.
    if (wasCurrent) {
        _current = to;
    }
    // A row that landed out of view was not measured again, so its old height replaces the
    // estimate. A negative height means that it was never known.
    if (height >= 0 && !_rows.contains(to)) {
        _heights.set(to, height);
        relayout();
    }
}

// Forgets the heights and drops the entries, so relayout() measures the rows again and makes those
// in view anew. A painted row in view then counts as newly shown, and the delegate gets rowShown()
// for it once more.
void ListView::updateRows(int index, int count) {
    index = std::clamp(index, 0, this->count());
    count = std::min(count, this->count() - index);
    if (_pressRow >= index && _pressRow < index + count) {
        cancelPress();
    }
    for (auto it = _rows.lower_bound(index); it != _rows.end() && it->first < index + count;) {
        it = dropRow(it);
    }
    for (int i = index; i < index + count; ++i) {
        _heights.forget(i);
    }
    relayout();
}

void ListView::repaintRows(int index, int count) {
    // Summed as long long, so a count as large as INT_MAX can stand for all the rows from index
    // on.
    const long long end = static_cast<long long>(index) + count;
    for (auto it = _rows.lower_bound(index); it != _rows.end() && it->first < end; ++it) {
        if (it->second.widget) {
            it->second.widget->update();
        } else {
            viewport()->update(it->second.rect);
        }
    }
}

QWidget* ListView::rowWidget(int index) const {
    auto it = _rows.find(index);
    return it == _rows.end() ? nullptr : it->second.widget;
}

int ListView::builtRowCount() const {
    return static_cast<int>(_rows.size());
}

std::pair<int, int> ListView::realizedRange() const {
    if (_rows.empty()) {
        return {-1, -1};
    }
    return {_rows.begin()->first, _rows.rbegin()->first};
}

QRect ListView::rowRect(int index) const {
    auto it = _rows.find(index);
    return it == _rows.end() ? QRect() : it->second.rect;
}

// Knows only the rows laid out at the moment, and gives -1 for a point in the spacing or the
// padding.
int ListView::rowAt(QPoint viewportPos) const {
    for (const auto& [i, row] : _rows) {
        if (row.rect.contains(viewportPos)) {
            return i;
        }
    }
    return -1;
}

// Node handles move the entries without allocating; the far side goes first so that no key is
// taken twice.
void ListView::shiftRows(int from, int by) {
    // To move keys 5 and 6 up by one, 6 becomes 7 first and then 5 becomes 6. The other way round,
    // 5 would meet the 6 still in the map.
    if (by > 0) {
        for (auto it = _rows.end(); it != _rows.begin();) {
            --it;
            if (it->first < from) {
                break;
            }
            auto node = _rows.extract(it++);
            node.key() += by;
            it = _rows.insert(it, std::move(node));
        }
    } else if (by < 0) {
        // Going down, the lowest key moves first. removeRows() must have erased the removed keys
        // before, since insert() leaves a node outside the map when its key is taken.
        for (auto it = _rows.lower_bound(from); it != _rows.end();) {
            auto node = _rows.extract(it++);
            node.key() += by;
            _rows.insert(it, std::move(node));
        }
    }
}

// ---- scrolling ----

bool ListView::isAtStart() const {
    return count() == 0 || (_anchor == 0 && _anchorPos >= _padStart);
}

void ListView::scrollToStart() {
    _anchor = 0;
    _anchorPos = _padStart;
    relayout();
}

void ListView::setBottomInset(int pixels) {
    pixels = std::max(0, pixels);
    if (pixels == _bottomInset) {
        return;
    }
    // A reversed list is anchored at its bottom edge, which moves by the change.
    if (_reverse && !isAtStart()) {
        _anchorPos -= pixels - _bottomInset;
    }
    _bottomInset = pixels;
    updateViewportMargins();
    relayout();
}

void ListView::setScrollBarRoomKept(bool kept) {
    if (kept == _barRoomKept) {
        return;
    }
    _barRoomKept = kept;
    if (kept) {
        verticalScrollBar()->installEventFilter(this);
    } else {
        verticalScrollBar()->removeEventFilter(this);
    }
    updateViewportMargins();
}

void ListView::updateViewportMargins() {
    const QScrollBar* bar = verticalScrollBar();
    const int room = _barRoomKept && !bar->isVisibleTo(this) ? bar->sizeHint().width() : 0;
    setViewportMargins(0, 0, room, _bottomInset);
}

// Positive pixels lead towards later rows. A short step only shifts the anchor's position, and
// normalize() walks from there, measuring the rows it passes. With a view 600 high, anything over
// 2400 pixels jumps by sums instead, which may rest on estimated heights. The negation is done in
// long long because the lowest int has no positive counterpart.
void ListView::scrollBy(int pixels) {
    const long long far = kWalkScreens * std::max(1, viewportLength());
    if (pixels > far || -static_cast<long long>(pixels) > far) {
        jumpTo(position() + pixels);
    } else {
        _anchorPos -= pixels;
    }
    relayout();
}

void ListView::wheelEvent(QWheelEvent* event) {
    int dy = event->pixelDelta().y();
    if (dy == 0) {
        // With 3 lines per notch, a delta of 120 scrolls 60 pixels. Multiplying before dividing
        // keeps small deltas: 40 still gives 20.
        dy = event->angleDelta().y() * QApplication::wheelScrollLines() * kLineStep / 120;
    }
    if (dy == 0) {
        event->ignore();
        return;
    }
    // Turning the wheel away from oneself moves the view up: towards later rows when reversed.
    scrollBy(_reverse ? dy : -dy);
    event->accept();
}

void ListView::keyPressEvent(QKeyEvent* event) {
    // The keyboard is in use: the row it is on shows its ring.
    if (!_ringShown && hasFocus()) {
        _ringShown = true;
        viewport()->update(rowRect(_current));
    }
    const int page = std::max(kLineStep, viewportLength() * 9 / 10);
    const int up = _reverse ? 1 : -1; // the direction that moves the view up, in scrollBy() terms
    const int far = 1 << 30;
    switch (event->key()) {
    case Qt::Key_PageUp:
        scrollBy(up * page);
        break;
    case Qt::Key_PageDown:
        scrollBy(-up * page);
        break;
    case Qt::Key_Up:
        _delegate ? stepCurrent(1) : scrollBy(up * kLineStep);
        break;
    case Qt::Key_Down:
        _delegate ? stepCurrent(-1) : scrollBy(-up * kLineStep);
        break;
    case Qt::Key_Menu:
        menuForCurrent();
        break;
    case Qt::Key_F10:
        if (!(event->modifiers() & Qt::ShiftModifier)) {
            QAbstractScrollArea::keyPressEvent(event);
            return;
        }
        menuForCurrent();
        break;
    case Qt::Key_Home:
        _reverse ? scrollBy(far) : scrollToStart();
        break;
    case Qt::Key_End:
        _reverse ? scrollToStart() : scrollBy(far);
        break;
    default:
        QAbstractScrollArea::keyPressEvent(event);
        return;
    }
    event->accept();
}

// Scrolls no further than needed: a row cut at one edge is aligned with that edge, and one wholly
// out of view with the side it lies on, judged by the anchor. A row already in full view changes
// nothing.
void ListView::ensureVisible(int index) {
    if (index < 0 || index >= count()) {
        return;
    }
    const int length = viewportLength();
    const QRect r = rowRect(index);
    bool startSide = false;
    if (!r.isNull()) {
        const bool cutTop = r.top() < 0;
        const bool cutBottom = r.bottom() >= length;
        if (!cutTop && !cutBottom) {
            return;
        }
        startSide = _reverse ? cutBottom : cutTop;
    } else {
        startSide = index < _anchor;
    }
    _anchor = index;
    if (startSide || index == 0) {
        _anchorPos = index == 0 ? _padStart : 0;
    } else {
        // Puts the row's far edge at the end of the view: 80 pixels in a view of 600 start at 520,
        // and normalize() finds the rows before it. A row taller than the view starts at 0
        // instead.
        _anchorPos = std::max(0, length - measure(index));
    }
    relayout();
}

void ListView::setCurrentRow(int index) {
    // Without a delegate, or with an index out of range, the current row becomes -1.
    index = _delegate && index >= 0 && index < count() ? index : -1;
    if (index == _current) {
        return;
    }
    const QRect before = rowRect(_current);
    _current = index;
    viewport()->update(before);
    viewport()->update(rowRect(_current));
    emit currentRowChanged(_current);
    notifyFocus();
}

QString ListView::rowAccessibleText(int index) const {
    return _delegate && index >= 0 && index < count() ? _delegate->accessibleText(index) : QString();
}

QString ListView::rowAccessibleDescription(int index) const {
    return _delegate && index >= 0 && index < count() ? _delegate->accessibleDescription(index) : QString();
}

void ListView::stepCurrent(int by) {
    if (count() == 0) {
        return;
    }
    // Without a current row the walk starts at the row nearest the start edge that is in view.
    int next = _current;
    if (next < 0) {
        next = _rows.empty() ? 0 : _rows.begin()->first;
        // A first row that is partly cut off is passed over for the next one, if there is one.
        if (const QRect r = rowRect(next); !r.isNull() && (r.top() < 0 || r.bottom() >= viewportLength())) {
            next = std::min(count() - 1, next + 1);
        }
    } else {
        // Up reveals later rows when reversed, earlier ones otherwise.
        next = std::clamp(next + (_reverse ? by : -by), 0, count() - 1);
    }
    setCurrentRow(next);
    ensureVisible(next);
}

void ListView::menuForCurrent() {
    if (_current < 0 || _current >= count()) {
        return;
    }
    ensureVisible(_current);
    const QRect rect = rowRect(_current);
    if (rect.isNull()) {
        return;
    }
    // The same key press may also arrive as a context menu event. While this is set,
    // contextMenuEvent() accepts that event without asking again; the queued call clears it once
    // the event loop runs.
    _menuFromKey = true;
    QMetaObject::invokeMethod(
        this, [this] { _menuFromKey = false; }, Qt::QueuedConnection);
    const QRect at = _delegate ? _delegate->focusRect(_current, rect) : rect;
    emit rowContextMenuRequested(_current, at.center() - rect.topLeft());
}

void ListView::notifyFocus() {
    if (!QAccessible::isActive() || !hasFocus() || _current < 0) {
        return;
    }
    QAccessibleEvent event(this, QAccessible::Focus);
    // Children are numbered from the top of the screen down, so row 0 of a reversed list of 10 is
    // child 9.
    event.setChild(_reverse ? count() - 1 - _current : _current);
    QAccessible::updateAccessibility(&event);
}

void ListView::focusInEvent(QFocusEvent* event) {
    _ringShown = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
    QAbstractScrollArea::focusInEvent(event);
    viewport()->update(rowRect(_current));
    notifyFocus();
}

void ListView::focusOutEvent(QFocusEvent* event) {
    _ringShown = false;
    QAbstractScrollArea::focusOutEvent(event);
    viewport()->update(rowRect(_current));
}

// The bar is driven by onScrollBarMoved(); the base class's own scrolling of the viewport is not
// wanted.
void ListView::scrollContentsBy(int, int) {}

void ListView::onScrollBarMoved(int value) {
    // syncScrollBar() moves the bar too, and acting on that would turn a layout into another
    // scroll.
    if (_syncingBar || count() == 0) {
        return;
    }
    const QScrollBar* bar = verticalScrollBar();
    jumpTo(_reverse ? bar->maximum() - value : value);
    relayout();
}

// Sets the anchor only; the caller has to lay out afterwards. The target is the distance from the
// start of the content, padding included. With a start padding of 8 and rows of 50 spaced by 10,
// row 3 begins at 188, so a target of 200 anchored there gives a position of -12.
void ListView::jumpTo(long long target) {
    if (count() == 0 || target <= _padStart) {
        _anchor = 0;
        _anchorPos = clampPos(_padStart - target);
        return;
    }
    const int estimate = this->estimate();
    _anchor = std::min(count() - 1, _heights.countFitting(target - _padStart, estimate, _spacing));
    _anchorPos = clampPos(_padStart + _heights.offsetOf(_anchor, estimate, _spacing) - target);
}

// The reverse of jumpTo(). As it counts estimated heights, the result can change when rows get
// measured even though nothing moves on screen.
long long ListView::position() const {
    return _padStart + _heights.offsetOf(_anchor, estimate(), _spacing) - _anchorPos;
}

void ListView::syncScrollBar() {
    const int n = count();
    const long long total =
        _padStart + _padEnd + _heights.offsetOf(n, estimate(), _spacing) - (n > 0 ? _spacing : 0);
    const long long length = viewportLength();
    const long long maximum = std::clamp<long long>(total - length, 0, std::numeric_limits<int>::max());
    const long long pos = std::clamp<long long>(position(), 0, maximum);
    QScrollBar* bar = verticalScrollBar();
    _syncingBar = true;
    bar->setRange(0, static_cast<int>(maximum));
    bar->setPageStep(static_cast<int>(std::max<long long>(1, length)));
    // A reversed list rests with the bar at its maximum, and onScrollBarMoved() mirrors the value
    // back in the same way.
    bar->setValue(static_cast<int>(_reverse ? maximum - pos : pos));
    _syncingBar = false;
}

// ---- layout ----

int ListView::rowWidth() const {
    return std::max(0, viewport()->width() - 2 * _padSides);
}

int ListView::viewportLength() const {
    return viewport()->height();
}

int ListView::estimate() const {
    const int known = _heights.knownCount();
    // The average of the heights measured so far, or the default while there are none.
    return known > 0 ? static_cast<int>(_heights.knownSum() / known) : kDefaultEstimate;
}

ListView::Rows::iterator ListView::build(int index) {
    QWidget* w = _builder ? _builder(index) : nullptr;
    // A blank widget stands in when there is no builder or it returns null, because an entry
    // without a widget means a painted row.
    if (!w) {
        w = new QWidget;
    }
    w->setParent(viewport());
    w->installEventFilter(this);
    auto it = _rows.try_emplace(index).first;
    it->second = Row{w, QRect()};
    return it;
}

// Returns the following entry, so callers can erase while they iterate. It does not tell the
// delegate; relayout() collects the rows that scrolled out and does that itself.
ListView::Rows::iterator ListView::dropRow(Rows::iterator it) {
    QWidget* w = it->second.widget;
    auto next = _rows.erase(it);
    if (w) {
        retire(w, this);
    }
    return next;
}

void ListView::dropAllRows(bool hidden) {
    Rows rows;
    rows.swap(_rows); // a hook below may touch the list
    bool painted = false;
    for (const auto& [i, row] : rows) {
        if (row.widget) {
            retire(row.widget, this);
        } else {
            painted = true;
            if (hidden && _delegate) {
                _delegate->rowHidden(i);
            }
        }
    }
    if (painted) {
        viewport()->update();
    }
}

// A stored height is returned as it is. Otherwise a delegate is simply asked, while a builder's
// row must first exist as a widget. Walking over rows can therefore leave widgets outside the
// view, which relayout() drops at the end.
int ListView::measure(int index) {
    const int known = _heights.height(index);
    if (known >= 0) {
        return known;
    }
    int h = 0;
    if (_delegate) {
        h = std::max(0, _delegate->rowHeight(index, rowWidth()));
    } else {
        auto it = _rows.find(index);
        if (it == _rows.end() || !it->second.widget) {
            it = build(index);
        }
        h = widgetHeight(it->second.widget, rowWidth());
    }
    _heights.set(index, h);
    return h;
}

// Makes the anchor the first row in view and keeps the list within its ends: no space before row
// 0 beyond the start padding, none after the last row beyond the end padding (unless the rows are
// too few to fill the view, when they rest at the start).
void ListView::normalize() {
    const int n = count();
    if (n == 0) {
        _anchor = 0;
        _anchorPos = _padStart;
        return;
    }
    _anchor = std::clamp(_anchor, 0, n - 1);
    const auto pullStart = [this] {
        // Steps back while there is room before the anchor. At anchor 3 and position 30, with row
        // 2 being 50 high and the spacing 10, this ends at anchor 2 and position -30.
        while (_anchor > 0 && _anchorPos > 0) {
            --_anchor;
            _anchorPos -= measure(_anchor) + _spacing;
        }
        if (_anchor == 0 && _anchorPos > _padStart) {
            _anchorPos = _padStart;
        }
    };
    pullStart();
    // Steps forward past rows that lie wholly before the view together with their spacing.
    while (_anchor < n - 1 && _anchorPos + measure(_anchor) + _spacing <= 0) {
        _anchorPos += measure(_anchor) + _spacing;
        ++_anchor;
    }
    const int length = viewportLength();
    long long end = _anchorPos;
    int i = _anchor;
    for (; i < n && end < length; ++i) {
        end += measure(i) + (i + 1 < n ? _spacing : 0);
    }
    // The rows ran out before the view was full. If content and end padding reach 560 of 600,
    // everything moves 40 towards the end, and pullStart() fills the space with earlier rows or
    // stops at the start padding.
    if (i == n && end + _padEnd < length) {
        _anchorPos += static_cast<int>(length - (end + _padEnd));
        pullStart();
    }
}

void ListView::relayout() {
    // From inside a delegate's or builder's call: after it, with the list in order again.
    if (_layingOut || _painting) {
        scheduleRelayout();
        return;
    }
    _layingOut = true;
    const int width = rowWidth();
    // Heights may depend on the width, so none of them holds after it changes.
    if (width != _measuredWidth) {
        _measuredWidth = width;
        _heights.forgetAll();
    }
    normalize();
    const int n = count();
    const int length = viewportLength();
    bool repaint = false;
    long long start = _anchorPos;
    int last = _anchor - 1;
    for (int i = _anchor; i < n && start < length; ++i) {
        const int h = measure(i);
        // `start` runs from the start edge, and reversing mirrors it: in a view of 600, a row 50
        // high at 0 gets its top at 550.
        const long long top = _reverse ? length - (start + h) : start;
        const QRect rect(_padSides, static_cast<int>(top), width, h);
        auto it = _rows.find(i);
        if (it != _rows.end() && (it->second.widget != nullptr) == (_delegate != nullptr)) {
            dropRow(it); // of the other kind: the delegate was switched in a call above
            it = _rows.end();
        }
        if (_delegate) {
            if (it == _rows.end()) {
                it = _rows.try_emplace(i).first;
                _shown.push_back(i);
                repaint = true;
            }
            repaint = repaint || it->second.rect != rect;
        } else {
            if (it == _rows.end()) {
                it = build(i);
            }
            QWidget* w = it->second.widget;
            w->setGeometry(rect);
            if (!w->isVisible()) {
                w->show();
            }
        }
        it->second.rect = rect;
        start += h + _spacing;
        last = i;
    }
    for (auto it = _rows.begin(); it != _rows.end();) {
        if (it->first >= _anchor && it->first <= last) {
            // The rows from the anchor to `last` were all placed just now, so they are skipped in
            // one step. If nothing was placed, `last` is below the anchor and every entry goes.
            it = _rows.upper_bound(last);
            continue;
        }
        if (!it->second.widget) {
            _hidden.push_back(it->first);
            repaint = true;
        }
        it = dropRow(it);
    }
    if (repaint && _delegate) {
        viewport()->update();
    }
    syncScrollBar();
    if (_pressRow >= 0 && rowRect(_pressRow) != _pressRect) {
        cancelPress(); // scrolled, or the row moved or went
    }
    // Told once the rows are in order; what the hooks ask of the list waits for the event loop.
    ListDelegate* const delegate = _delegate;
    // The delegate is compared again before each call because a hook may switch it, and the
    // remaining indexes are of no concern to a new one. _layingOut is still set, which is what
    // makes a relayout() from a hook wait.
    for (std::size_t k = 0; k < _hidden.size() && delegate && delegate == _delegate; ++k) {
        delegate->rowHidden(_hidden[k]);
    }
    for (std::size_t k = 0; k < _shown.size() && delegate && delegate == _delegate; ++k) {
        delegate->rowShown(_shown[k]);
    }
    _hidden.clear();
    _shown.clear();
    // Cleared before the signal, so a slot that changes the list gets its layout at once, nested
    // in this call.
    _layingOut = false;
    emit laidOut();
}

void ListView::scheduleRelayout() {
    if (_relayoutQueued) {
        return;
    }
    _relayoutQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared first, so that a request made during this layout can queue another one.
            _relayoutQueued = false;
            relayout();
        },
        Qt::QueuedConnection);
}

void ListView::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    relayout();
}

// A row whose content changed size asks for a new layout (on itself, or on its parent when it has
// no layout): rows in view are measured again, and laid out again when one of them changed.
bool ListView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == verticalScrollBar()) {
        if (event->type() == QEvent::Show || event->type() == QEvent::Hide) {
            updateViewportMargins();
        }
        return false;
    }
    if (event->type() == QEvent::LayoutRequest) {
        const int width = rowWidth();
        bool changed = false;
        for (const auto& [i, row] : _rows) {
            if (!row.widget || (watched != viewport() && watched != row.widget)) {
                continue;
            }
            const int h = widgetHeight(row.widget, width);
            if (h != _heights.height(i)) {
                _heights.set(i, h);
                changed = true;
            }
        }
        if (changed) {
            scheduleRelayout();
        }
    }
    return QAbstractScrollArea::eventFilter(watched, event);
}

// ---- painted rows ----

void ListView::paintEvent(QPaintEvent* event) {
    if (!_delegate || _rows.empty()) {
        return;
    }
    QPainter painter(viewport());
    _painting = true;
    for (auto it = _rows.begin(); it != _rows.end();) {
        const int index = it->first;
        const QRect rect = it->second.rect;
        if (it->second.widget || !event->region().intersects(rect)) {
            ++it;
            continue;
        }
        painter.save();
        painter.setClipRect(rect);
        _delegate->paintRow(painter, index, rect);
        painter.restore();
        if (!_delegate) {
            break;
        }
        it = _rows.upper_bound(index); // the call may have dropped rows
    }
    if (_delegate && hasFocus() && _ringShown && _rows.contains(_current)) {
        const QRect rect = _delegate->focusRect(_current, _rows.at(_current).rect);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(Theme::scheme().primary, 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(rect).adjusted(-2, -2, 2, 2), 14, 14);
    }
    _painting = false;
}

void ListView::cancelPress() {
    _longPress.stop();
    _pressRow = -1;
    _longPressed = false;
}

void ListView::onLongPress() {
    if (_pressRow < 0 || _longPressed) {
        return;
    }
    // The press counts only while the row is still where it was pressed.
    if (rowRect(_pressRow) != _pressRect) {
        cancelPress();
        return;
    }
    _longPressed = true; // and no click when the button comes up
    emit rowLongPressed(_pressRow, _pressPos - _pressRect.topLeft());
}

void ListView::mousePressEvent(QMouseEvent* event) {
    if (std::exchange(_ringShown, false)) {
        viewport()->update(rowRect(_current));
    }
    if (!_delegate) {
        QAbstractScrollArea::mousePressEvent(event);
        return;
    }
    const QPoint pos = event->position().toPoint();
    const int row = rowAt(pos);
    switch (event->button()) {
    case Qt::LeftButton:
        cancelPress();
        _menuFromPress = false;
        if (row >= 0) {
            setCurrentRow(row);
            _pressRow = row;
            _pressPos = pos;
            _pressRect = rowRect(row);
            _longPress.start(QGuiApplication::styleHints()->mousePressAndHoldInterval());
        }
        break;
    case Qt::RightButton:
        cancelPress();
        _menuFromPress = row >= 0;
        if (row >= 0) {
            _menuPressGlobal = event->globalPosition().toPoint();
            emit rowContextMenuRequested(row, pos - rowRect(row).topLeft());
        }
        break;
    default:
        event->ignore();
        return;
    }
    event->accept();
}

void ListView::mouseMoveEvent(QMouseEvent* event) {
    if (!_delegate) {
        QAbstractScrollArea::mouseMoveEvent(event);
        return;
    }
    const QPoint moved = event->position().toPoint() - _pressPos;
    if (_pressRow >= 0 && moved.manhattanLength() > QApplication::startDragDistance()) {
        _longPress.stop(); // no longer held still; a release on the row still clicks it
    }
    event->accept();
}

void ListView::mouseReleaseEvent(QMouseEvent* event) {
    if (!_delegate) {
        QAbstractScrollArea::mouseReleaseEvent(event);
        return;
    }
    const QPoint pos = event->position().toPoint();
    switch (event->button()) {
    case Qt::LeftButton: {
        // Copied because cancelPress() resets both. Clearing the press before the signal lets a
        // slot change the list freely. A click needs the release on the pressed row and no long
        // press before it.
        const int pressed = _pressRow;
        const bool longPressed = _longPressed;
        cancelPress();
        if (pressed >= 0 && !longPressed && rowAt(pos) == pressed) {
            emit rowClicked(pressed, pos - rowRect(pressed).topLeft());
        }
        break;
    }
    case Qt::RightButton:
        // Where the platform makes the menu event of the release, it comes from here.
        if (_menuFromPress) {
            _menuPressGlobal = event->globalPosition().toPoint();
        }
        break;
    default:
        event->ignore();
        return;
    }
    event->accept();
}

// Asks for a menu at the row under the pointer, unless the key or the right press behind the event
// has been answered already. A keyboard event that keyPressEvent() did not handle goes to the
// current row if the list has the focus.
void ListView::contextMenuEvent(QContextMenuEvent* event) {
    if (!_delegate) {
        QAbstractScrollArea::contextMenuEvent(event);
        return;
    }
    const bool byMouse = event->reason() == QContextMenuEvent::Mouse;
    if (!byMouse && (_menuFromKey || (hasFocus() && _current >= 0))) {
        event->accept();
        if (!_menuFromKey) {
            menuForCurrent();
        }
        return;
    }
    if (byMouse && _menuFromPress && event->globalPos() == _menuPressGlobal) {
        _menuFromPress = false; // the right press asked already
        event->accept();
        return;
    }
    // The menu key: at the row under the mouse, as the event's own place is not one.
    const QPoint pos = viewport()->mapFromGlobal(byMouse ? event->globalPos() : QCursor::pos());
    const int row = rowAt(pos);
    if (row < 0) {
        event->ignore();
        return;
    }
    event->accept();
    emit rowContextMenuRequested(row, pos - rowRect(row).topLeft());
}

} // namespace lunvik::ui
