/*
 * Draws a clickable icon over a round highlight whose opacity follows the button's state. The
 * setters store a value and request a repaint; paintEvent then works out colour and opacity afresh
 * from the current state and theme. A fixed size policy holds the button to its size hint, which
 * grows with the icon.
 */
#include "platform/ui/icon_button.h"

#include "platform/ui/icons.h"
#include "platform/ui/theme.h"

#include <QEvent>
#include <QFocusEvent>
#include <QPainter>

namespace lunvik::ui {

IconButton::IconButton(const QString& iconName, const QString& toolTip, QWidget* parent)
    : KeyboardFocus(parent), _iconName(iconName) {
    setToolTip(toolTip);
    // Without a tooltip, assistive tools still get the icon's name.
    setAccessibleName(toolTip.isEmpty() ? iconName : toolTip);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void IconButton::setIconName(const QString& name) {
    _iconName = name;
    update();
}

void IconButton::setIconColor(const QColor& color) {
    _color = color;
    update();
}

void IconButton::setIconSize(int size) {
    _iconSize = size;
    // The size hint depends on the icon size, so the layout has to ask for it again.
    updateGeometry();
    update();
}

QSize IconButton::sizeHint() const {
    // Icons up to 24 px keep the 48 px side; a 40 px icon gives 64.
    const int side = std::max(48, _iconSize + 24);
    return {side, side};
}

bool IconButton::event(QEvent* event) {
    if (event->type() == QEvent::HoverEnter || event->type() == QEvent::HoverLeave) {
        update();
    }
    return QAbstractButton::event(event);
}

void IconButton::paintEvent(QPaintEvent*) {
    const ColorScheme& s = Theme::scheme();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor content = !isEnabled()       ? Theme::withOpacity(s.onSurface, 0.38)
                           : _color.isValid() ? _color
                                              : s.onSurfaceVariant;
    // The first match wins: a pressed button that also has focus and hover gets 0.12, and a
    // disabled one gets no highlight.
    const double layer = !isEnabled()                   ? 0.0
                         : isDown()                     ? 0.12
                         : showsFocus() ? 0.10
                         : underMouse()                 ? 0.08
                                                        : 0.0;
    const QRectF circle(QPointF(0, 0), QSizeF(_iconSize + 16, _iconSize + 16));
    const QRectF centred = circle.translated(rect().center() - circle.center() + QPointF(0.5, 0.5));
    if (layer > 0) {
        p.setPen(Qt::NoPen);
        p.setBrush(Theme::withOpacity(content, layer));
        p.drawEllipse(centred);
    }
    paintIcon(p, centred, _iconName, content, _iconSize);
}

} // namespace lunvik::ui
