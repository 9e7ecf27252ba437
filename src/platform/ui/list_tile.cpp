/*
 * Paints a clickable row with a title, an optional subtitle and optional icons. paintEvent()
 * narrows a left and a right bound as it places the icons and gives the text what remains.
 * Changing the subtitle also asks for new geometry, because its presence decides the row's height.
 * The title text, the pressed state and clicking come from QAbstractButton, and the focus test
 * from KeyboardFocus.
 */
#include "platform/ui/list_tile.h"

#include "platform/ui/icons.h"
#include "platform/ui/theme.h"

#include <QEvent>
#include <QFocusEvent>
#include <QPainter>

namespace lunvik::ui {

ListTile::ListTile(const QString& title, QWidget* parent) : KeyboardFocus(parent) {
    setText(title);
    setFont(Theme::font(TextStyle::BodyLarge));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    // Makes Qt send the hover events on which event() repaints.
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void ListTile::setSubtitle(const QString& subtitle) {
    _subtitle = subtitle;
    updateGeometry();
    update();
}

void ListTile::setLeadingIcon(const QString& iconName, int size) {
    _leading = iconName;
    _leadingSize = size;
    update();
}

void ListTile::setTrailingIcon(const QString& iconName, int size) {
    _trailing = iconName;
    _trailingSize = size;
    update();
}

QSize ListTile::sizeHint() const {
    return {320, _subtitle.isEmpty() ? 56 : 72};
}

QSize ListTile::minimumSizeHint() const {
    return {120, sizeHint().height()};
}

bool ListTile::event(QEvent* event) {
    if (event->type() == QEvent::HoverEnter || event->type() == QEvent::HoverLeave) {
        update();
    }
    return QAbstractButton::event(event);
}

void ListTile::paintEvent(QPaintEvent*) {
    const ColorScheme& s = Theme::scheme();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The first match wins and the layers do not add up: a pressed row under the pointer gets
    // 0.12, not 0.12 plus 0.08.
    const double layer = !isEnabled()                   ? 0.0
                         : isDown()                     ? 0.12
                         : showsFocus() ? 0.10
                         : underMouse()                 ? 0.08
                                                        : 0.0;
    if (layer > 0) {
        p.fillRect(rect(), Theme::withOpacity(s.onSurface, layer));
    }

    const QColor iconColor = isEnabled() ? s.onSurfaceVariant : Theme::withOpacity(s.onSurface, 0.38);
    int left = 16;
    int right = width() - 24;
    if (!_leading.isEmpty()) {
        paintIcon(p, QRectF(left, 0, _leadingSize, height()), _leading, iconColor, _leadingSize);
        left += _leadingSize + 16;
    }
    if (!_trailing.isEmpty()) {
        right -= _trailingSize;
        paintIcon(p, QRectF(right, 0, _trailingSize, height()), _trailing, iconColor, _trailingSize);
        right -= 16;
    }

    // With a width of 320 and 24 pixel icons on both sides, left is 56 and right is 256, which
    // leaves 200 for the text. The lower limit of 0 covers rows too narrow for their icons.
    const QRect textArea(left, 0, std::max(0, right - left), height());
    const QColor titleColor = isEnabled() ? s.onSurface : Theme::withOpacity(s.onSurface, 0.38);
    p.setFont(font());
    p.setPen(titleColor);
    const QFontMetrics fm = p.fontMetrics();
    if (_subtitle.isEmpty()) {
        p.drawText(textArea, Qt::AlignLeft | Qt::AlignVCenter,
                   fm.elidedText(text(), Qt::ElideRight, textArea.width()));
        return;
    }
    const QRect titleArea(textArea.left(), textArea.top() + 12, textArea.width(), 24);
    p.drawText(titleArea, Qt::AlignLeft | Qt::AlignVCenter,
               fm.elidedText(text(), Qt::ElideRight, textArea.width()));
    const QFont small = Theme::font(TextStyle::BodyMedium);
    p.setFont(small);
    p.setPen(s.onSurfaceVariant);
    // QRect::bottom() is the last row of pixels inside, here 35, so adding 1 starts the subtitle
    // at 36, directly under the title.
    const QRect subtitleArea(textArea.left(), titleArea.bottom() + 1, textArea.width(), 20);
    p.drawText(subtitleArea, Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetrics(small).elidedText(_subtitle, Qt::ElideRight, textArea.width()));
}

} // namespace lunvik::ui
