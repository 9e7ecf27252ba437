#include "platform/ui/list_view.h"

#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QScrollBar>
#include <QWheelEvent>
#include <algorithm>
#include <limits>

namespace lunvik::ui {

namespace {

constexpr int kDefaultEstimate = 48;
constexpr int kLineStep = 20;

int rowHeight(const QWidget* w, int width) {
    const int h = w->hasHeightForWidth() ? w->heightForWidth(width) : w->sizeHint().height();
    return std::max({h, w->minimumHeight(), 0});
}

} // namespace

ListView::ListView(QWidget* parent) : QAbstractScrollArea(parent) {
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setFocusPolicy(Qt::TabFocus);
    viewport()->installEventFilter(this);
    verticalScrollBar()->setSingleStep(kLineStep);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this,
            [this](int value) { onScrollBarMoved(value); });
}

ListView::~ListView() = default;

void ListView::setBuilder(Builder builder) {
    _builder = std::move(builder);
    setCount(count());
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
    while (!_rows.empty()) {
        dropRow(_rows.begin());
    }
    _heights.assign(static_cast<std::size_t>(std::max(0, count)), -1);
    _knownSum = 0;
    _knownCount = 0;
    _anchor = 0;
    _anchorPos = _padStart;
    relayout();
}

void ListView::insertRows(int index, int count) {
    if (count <= 0) {
        return;
    }
    index = std::clamp(index, 0, this->count());
    const bool resting = isAtStart();
    _heights.insert(_heights.begin() + index, static_cast<std::size_t>(count), -1);
    std::map<int, QWidget*> shifted;
    for (const auto& [i, w] : _rows) {
        shifted.emplace(i >= index ? i + count : i, w);
    }
    _rows.swap(shifted);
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
    const bool resting = isAtStart();
    for (auto it = _rows.lower_bound(index); it != _rows.end() && it->first < index + count;) {
        auto next = std::next(it);
        dropRow(it);
        it = next;
    }
    for (int i = index; i < index + count; ++i) {
        forget(i);
    }
    _heights.erase(_heights.begin() + index, _heights.begin() + index + count);
    std::map<int, QWidget*> shifted;
    for (const auto& [i, w] : _rows) {
        shifted.emplace(i >= index + count ? i - count : i, w);
    }
    _rows.swap(shifted);
    if (resting) {
        _anchor = 0;
        _anchorPos = _padStart;
    } else if (_anchor >= index + count) {
        _anchor -= count;
    } else if (_anchor >= index) {
        _anchor = index; // the row after the removed ones takes the place of the first
    }
    relayout();
}

void ListView::moveRow(int from, int to) {
    const int n = count();
    if (from < 0 || from >= n || to < 0 || to >= n) {
        return;
    }
    if (from == to) {
        updateRows(from, 1);
        return;
    }
    const int height = _heights[static_cast<std::size_t>(from)];
    removeRows(from, 1);
    insertRows(to, 1);
    if (height >= 0 && !_rows.contains(to)) {
        remember(to, height);
        relayout();
    }
}

void ListView::updateRows(int index, int count) {
    index = std::clamp(index, 0, this->count());
    count = std::min(count, this->count() - index);
    for (int i = index; i < index + count; ++i) {
        if (auto it = _rows.find(i); it != _rows.end()) {
            dropRow(it);
        }
        forget(i);
    }
    relayout();
}

QWidget* ListView::rowWidget(int index) const {
    auto it = _rows.find(index);
    return it == _rows.end() ? nullptr : it->second;
}

int ListView::rowAt(QPoint viewportPos) const {
    for (const auto& [i, w] : _rows) {
        if (w->isVisible() && w->geometry().contains(viewportPos)) {
            return i;
        }
    }
    return -1;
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

void ListView::scrollBy(int pixels) {
    _anchorPos -= pixels;
    relayout();
}

void ListView::wheelEvent(QWheelEvent* event) {
    int dy = event->pixelDelta().y();
    if (dy == 0) {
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
        scrollBy(up * kLineStep);
        break;
    case Qt::Key_Down:
        scrollBy(-up * kLineStep);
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

// The bar is driven by onScrollBarMoved(); the base class's own scrolling of the viewport is not
// wanted.
void ListView::scrollContentsBy(int, int) {}

void ListView::onScrollBarMoved(int value) {
    if (_syncingBar || count() == 0) {
        return;
    }
    const QScrollBar* bar = verticalScrollBar();
    const long long target = _reverse ? bar->maximum() - value : value;
    if (target <= _padStart) {
        _anchor = 0;
        _anchorPos = static_cast<int>(_padStart - target);
    } else {
        long long start = _padStart;
        int i = 0;
        const int n = count();
        while (i < n - 1 && start + knownOrEstimated(i) + _spacing <= target) {
            start += knownOrEstimated(i) + _spacing;
            ++i;
        }
        _anchor = i;
        _anchorPos = static_cast<int>(start - target);
    }
    relayout();
}

long long ListView::position() const {
    long long before = _padStart;
    for (int i = 0; i < _anchor; ++i) {
        before += knownOrEstimated(i) + _spacing;
    }
    return before - _anchorPos;
}

void ListView::syncScrollBar() {
    const long long n = count();
    const long long total =
        _padStart + _padEnd + _knownSum + (n - _knownCount) * estimate() + (n > 0 ? (n - 1) * _spacing : 0);
    const long long length = viewportLength();
    const long long maximum = std::clamp<long long>(total - length, 0, std::numeric_limits<int>::max());
    const long long pos = std::clamp<long long>(position(), 0, maximum);
    QScrollBar* bar = verticalScrollBar();
    _syncingBar = true;
    bar->setRange(0, static_cast<int>(maximum));
    bar->setPageStep(static_cast<int>(std::max<long long>(1, length)));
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
    return _knownCount > 0 ? static_cast<int>(_knownSum / _knownCount) : kDefaultEstimate;
}

int ListView::knownOrEstimated(int index) const {
    const int h = _heights[static_cast<std::size_t>(index)];
    return h >= 0 ? h : estimate();
}

void ListView::forget(int index) {
    int& h = _heights[static_cast<std::size_t>(index)];
    if (h >= 0) {
        _knownSum -= h;
        --_knownCount;
        h = -1;
    }
}

void ListView::remember(int index, int height) {
    forget(index);
    _heights[static_cast<std::size_t>(index)] = height;
    _knownSum += height;
    ++_knownCount;
}

QWidget* ListView::build(int index) {
    QWidget* w = _builder ? _builder(index) : nullptr;
    if (!w) {
        w = new QWidget;
    }
    w->setParent(viewport());
    w->installEventFilter(this);
    _rows[index] = w;
    return w;
}

void ListView::dropRow(std::map<int, QWidget*>::iterator it) {
    QWidget* w = it->second;
    _rows.erase(it);
    w->removeEventFilter(this);
    w->hide();
    // Later: the row may be the sender of what made it go.
    w->deleteLater();
}

int ListView::measure(int index) {
    int& known = _heights[static_cast<std::size_t>(index)];
    if (known >= 0) {
        return known;
    }
    auto it = _rows.find(index);
    QWidget* w = it != _rows.end() ? it->second : build(index);
    const int h = rowHeight(w, rowWidth());
    remember(index, h);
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
        while (_anchor > 0 && _anchorPos > 0) {
            --_anchor;
            _anchorPos -= measure(_anchor) + _spacing;
        }
        if (_anchor == 0 && _anchorPos > _padStart) {
            _anchorPos = _padStart;
        }
    };
    pullStart();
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
    if (i == n && end + _padEnd < length) {
        _anchorPos += static_cast<int>(length - (end + _padEnd));
        pullStart();
    }
}

void ListView::relayout() {
    if (_layingOut) {
        return;
    }
    _layingOut = true;
    if (rowWidth() != _measuredWidth) {
        _measuredWidth = rowWidth();
        std::fill(_heights.begin(), _heights.end(), -1);
        _knownSum = 0;
        _knownCount = 0;
    }
    normalize();
    const int n = count();
    const int length = viewportLength();
    const int width = rowWidth();
    long long start = _anchorPos;
    int last = _anchor - 1;
    for (int i = _anchor; i < n && start < length; ++i) {
        const int h = measure(i);
        auto it = _rows.find(i);
        QWidget* w = it != _rows.end() ? it->second : build(i);
        const long long top = _reverse ? length - (start + h) : start;
        w->setGeometry(_padSides, static_cast<int>(top), width, h);
        if (!w->isVisible()) {
            w->show();
        }
        start += h + _spacing;
        last = i;
    }
    for (auto it = _rows.begin(); it != _rows.end();) {
        auto next = std::next(it);
        if (it->first < _anchor || it->first > last) {
            dropRow(it);
        }
        it = next;
    }
    syncScrollBar();
    _layingOut = false;
}

void ListView::scheduleRelayout() {
    if (_relayoutQueued) {
        return;
    }
    _relayoutQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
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
    if (event->type() == QEvent::LayoutRequest) {
        const int width = rowWidth();
        bool changed = false;
        for (const auto& [i, w] : _rows) {
            if (watched != viewport() && watched != w) {
                continue;
            }
            const int h = rowHeight(w, width);
            if (h != _heights[static_cast<std::size_t>(i)]) {
                remember(i, h);
                changed = true;
            }
        }
        if (changed) {
            scheduleRelayout();
        }
    }
    return QAbstractScrollArea::eventFilter(watched, event);
}

} // namespace lunvik::ui
