/*
 * Paints a push button in one of four variants and leaves clicks, focus and the pressed state to
 * QPushButton. Painting first settles a container and a content colour from the variant and the
 * enabled state, then draws the container, a tint for interaction, and the icon and label as one
 * centred group. Both the size hint and the painting measure the label with the widget's font.
 */
#include "platform/ui/button.h"

#include "platform/ui/icons.h"
#include "platform/ui/theme.h"

#include <QEvent>
#include <QFocusEvent>
#include <QPainter>

namespace lunvik::ui {

namespace {
constexpr int kHeight = 40;
constexpr int kIconSize = 18;
} // namespace

Button::Button(Variant variant, const QString& text, QWidget* parent)
    : KeyboardFocus(text, parent), _variant(variant) {
    // QPushButton turns auto-default on by itself when its parent is a dialog.
    setAutoDefault(false);
    setDefault(false);
    setFont(Theme::font(TextStyle::LabelLarge));
    setCursor(Qt::PointingHandCursor);
    // Makes Qt send the HoverEnter and HoverLeave events that event() repaints on.
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
}

void Button::setIconName(const QString& name) {
    _iconName = name;
    // The size hint depends on whether there is an icon, so the layout has to ask again.
    updateGeometry();
    update();
}

QSize Button::sizeHint() const {
    const int padding = _variant == Variant::Text ? 12 : 24;
    int width = fontMetrics().horizontalAdvance(text()) + 2 * padding;
    if (!_iconName.isEmpty()) {
        // The icon adds its width and gap, less some padding. A 60 px label needs 108 px when
        // filled and 126 with an icon; as Text it needs 84 and 106.
        width += kIconSize + 8 - (_variant == Variant::Text ? 4 : 8);
    }
    return {std::max(width, 64), kHeight};
}

QSize Button::minimumSizeHint() const {
    // Narrower than most hints on purpose of layout: a squeezed button shortens its label in
    // paintEvent().
    return {64, kHeight};
}

bool Button::event(QEvent* event) {
    if (event->type() == QEvent::HoverEnter || event->type() == QEvent::HoverLeave) {
        update();
    }
    return QPushButton::event(event);
}

void Button::paintEvent(QPaintEvent*) {
    const ColorScheme& s = Theme::scheme();
    QColor container = Qt::transparent;
    // Outlined and Text keep these starting colours.
    QColor content = s.primary;
    switch (_variant) {
    case Variant::Filled:
        container = s.primary;
        content = s.onPrimary;
        break;
    case Variant::Tonal:
        container = s.secondaryContainer;
        content = s.onSecondaryContainer;
        break;
    case Variant::Outlined:
    case Variant::Text:
        break;
    }
    const bool enabled = isEnabled();
    if (!enabled) {
        content = Theme::withOpacity(s.onSurface, 0.38);
        // Variants without a container stay transparent when disabled.
        if (container.alpha() > 0) {
            container = Theme::withOpacity(s.onSurface, 0.12);
        }
    }

    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset centres the 1 px outline on whole pixels and keeps it inside the
    // widget.
    const QRectF shape = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const double radius = shape.height() / 2.0;
    p.setPen(_variant == Variant::Outlined
                 ? QPen(enabled ? s.outline : Theme::withOpacity(s.onSurface, 0.12), 1.0)
                 : QPen(Qt::NoPen));
    p.setBrush(container);
    p.drawRoundedRect(shape, radius, radius);

    // The first match wins, so a focused button under the pointer gets 0.10, and a disabled one
    // gets no tint.
    const double layer = !enabled                       ? 0.0
                         : isDown()                     ? 0.12
                         : showsFocus() ? 0.10
                         : underMouse()                 ? 0.08
                                                        : 0.0;
    if (layer > 0) {
        p.setPen(Qt::NoPen);
        p.setBrush(Theme::withOpacity(content, layer));
        p.drawRoundedRect(shape, radius, radius);
    }

    const QFontMetrics fm = fontMetrics();
    const int gap = 8;
    const int iconWidth = _iconName.isEmpty() ? 0 : kIconSize + gap;
    const int fullWidth = fm.horizontalAdvance(text());
    // At least 8 px stay free on each side. At width 100 with an icon, an 80 px label is cut to
    // 100 - 26 - 16 = 58 px and the group starts at 8.
    const int textWidth = std::min(fullWidth, width() - iconWidth - 16);
    const int left = (width() - iconWidth - textWidth) / 2;
    if (!_iconName.isEmpty()) {
        paintIcon(p, QRectF(left, (height() - kIconSize) / 2.0, kIconSize, kIconSize), _iconName, content,
                  kIconSize);
    }
    p.setPen(content);
    p.setFont(font());
    // elidedText() elides at exactly the text's own width, so only ask it when the text is wider.
    p.drawText(QRect(left + iconWidth, 0, fullWidth, height()), Qt::AlignVCenter | Qt::AlignLeft,
               fullWidth <= textWidth ? text() : fm.elidedText(text(), Qt::ElideRight, textWidth));
}

} // namespace lunvik::ui
