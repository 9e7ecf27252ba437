#include "platform/ui/bottom_navigation_bar.h"

#include "platform/ui/bottom_navigation_bar_accessible.h"
#include "platform/ui/icons.h"
#include "platform/ui/theme.h"

#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

namespace lunvik::ui {

namespace {
constexpr int kHeight = 80;
constexpr int kIndicatorWidth = 64;
constexpr int kIndicatorHeight = 32;
constexpr int kIndicatorTop = 12;
} // namespace

BottomNavigationBar::BottomNavigationBar(QWidget* parent) : KeyboardFocus(parent) {
    installBottomNavigationBarAccessibility();
    setFixedHeight(kHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setMouseTracking(true);
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
}

int BottomNavigationBar::addDestination(const QString& iconName, const QString& label) {
    _destinations.push_back({iconName, label});
    // The first destination is made current directly and not through select(), so currentChanged()
    // is not emitted for it.
    if (_current < 0) {
        _current = 0;
    }
    updateGeometry();
    update();
    return count() - 1;
}

QString BottomNavigationBar::label(int index) const {
    // The range check comes first because the cast would turn -1 into a huge index.
    return index >= 0 && index < count() ? _destinations[static_cast<size_t>(index)].label : QString();
}

void BottomNavigationBar::setCurrentIndex(int index) {
    select(index, false);
}

QRect BottomNavigationBar::destinationRect(int index) const {
    if (index < 0 || index >= count()) {
        return {};
    }
    // Destinations share the width; on wide windows they keep to a readable middle band.
    const int band = std::min(width(), std::max(count() * 120, 600));
    const int left = (width() - band) / 2;
    // Both edges use the same formula, so neighbours meet exactly even when the band does not
    // divide evenly. Width 500 with 3 destinations gives edges 0, 166, 333 and 500; width 1000
    // gives a 600 px band starting at 200.
    const int x0 = left + band * index / count();
    const int x1 = left + band * (index + 1) / count();
    return {x0, 0, x1 - x0, height()};
}

QSize BottomNavigationBar::sizeHint() const {
    return {std::max(1, count()) * 120, kHeight};
}

QSize BottomNavigationBar::minimumSizeHint() const {
    // Counting at least one destination keeps the width above zero while the bar is still empty.
    return {std::max(1, count()) * 64, kHeight};
}

int BottomNavigationBar::indexAt(const QPoint& pos) const {
    for (int i = 0; i < count(); ++i) {
        if (destinationRect(i).contains(pos)) {
            return i;
        }
    }
    // The margins beside the middle band on a wide window belong to no destination.
    return -1;
}

void BottomNavigationBar::select(int index, bool byUser) {
    if (index < 0 || index >= count()) {
        return;
    }
    // _current is updated before either signal, so a handler that asks for currentIndex() gets the
    // new one. Picking the current destination again skips currentChanged() but still emits
    // destinationSelected().
    const bool changed = index != _current;
    _current = index;
    update();
    if (changed) {
        emit currentChanged(index);
    }
    if (byUser) {
        emit destinationSelected(index);
    }
}

void BottomNavigationBar::paintEvent(QPaintEvent*) {
    const ColorScheme& s = Theme::scheme();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), s.surfaceContainer);

    const QFont labelFont = Theme::font(TextStyle::LabelMedium);
    for (int i = 0; i < count(); ++i) {
        const Destination& d = _destinations[static_cast<size_t>(i)];
        const QRect area = destinationRect(i);
        const bool selected = i == _current;
        // QRect::center() rounds down for even widths, hence the + 1: an area from 0 with width
        // 200 has center 99, and the pill starts at 99 + 1 - 32 = 68, leaving 68 px on both sides.
        const QRectF pill(area.center().x() + 1 - kIndicatorWidth / 2.0, kIndicatorTop, kIndicatorWidth,
                          kIndicatorHeight);
        if (selected) {
            p.setPen(Qt::NoPen);
            p.setBrush(s.secondaryContainer);
            p.drawRoundedRect(pill, kIndicatorHeight / 2.0, kIndicatorHeight / 2.0);
        }
        // Pressed wins over hovered, as the pointer is normally over the destination it presses.
        const double layer = i == _pressed ? 0.12 : i == _hovered ? 0.08 : 0.0;
        if (layer > 0) {
            p.setPen(Qt::NoPen);
            p.setBrush(Theme::withOpacity(s.onSurface, layer));
            p.drawRoundedRect(pill, kIndicatorHeight / 2.0, kIndicatorHeight / 2.0);
        }
        paintIcon(p, pill, d.icon, selected ? s.onSecondaryContainer : s.onSurfaceVariant, 24);

        // The font has to be set before p.fontMetrics() is read below, or the label would be
        // elided by the wrong widths.
        p.setFont(labelFont);
        p.setPen(selected ? s.onSurface : s.onSurfaceVariant);
        const QRectF text(area.left() + 4, pill.bottom() + 4, area.width() - 8, 16);
        p.drawText(text, Qt::AlignHCenter | Qt::AlignTop,
                   p.fontMetrics().elidedText(d.label, Qt::ElideRight, static_cast<int>(text.width())));
        // The ring goes on the selected destination because the arrow keys move the selection
        // itself. Its radius grows by the same 3 px as its outline, which keeps it parallel to the
        // pill.
        if (showsFocus() && selected) {
            p.setPen(QPen(s.secondary, 2));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(pill.adjusted(-3, -3, 3, 3), kIndicatorHeight / 2.0 + 3,
                              kIndicatorHeight / 2.0 + 3);
        }
    }
}

void BottomNavigationBar::mouseMoveEvent(QMouseEvent* event) {
    const int hovered = indexAt(event->position().toPoint());
    if (hovered != _hovered) {
        _hovered = hovered;
        update();
    }
}

void BottomNavigationBar::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        _pressed = indexAt(event->position().toPoint());
        update();
    }
}

void BottomNavigationBar::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        return;
    }
    const int released = indexAt(event->position().toPoint());
    // Copied before the reset, since the comparison below still needs it.
    const int pressed = _pressed;
    _pressed = -1;
    update();
    // A click counts only when press and release hit the same destination, so dragging off cancels
    // it. The >= 0 test rules out -1 matching -1, when both were outside.
    if (released >= 0 && released == pressed) {
        select(released, true);
    }
}

void BottomNavigationBar::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Left:
        // There is no wrap-around: at the first destination this passes -1, and at the last one
        // the right key passes count(), both of which select() ignores.
        select(_current - 1, true);
        break;
    case Qt::Key_Right:
        select(_current + 1, true);
        break;
    default:
        QWidget::keyPressEvent(event);
    }
}

void BottomNavigationBar::leaveEvent(QEvent* event) {
    // No move event reports the pointer outside the bar, so the hover has to be cleared here.
    _hovered = -1;
    update();
    QWidget::leaveEvent(event);
}

} // namespace lunvik::ui
