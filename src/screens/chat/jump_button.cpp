/*
 * Draws the jump button by hand as a shadow, a circle, an arrow and, when the count is above zero,
 * a badge, all inside a square sized by the constants below.
 */
#include "screens/chat/jump_button.h"

#include "platform/ui/icons.h"
#include "platform/ui/theme.h"

#include <QPainter>
#include <QPainterPath>

namespace lunvik::screens {

namespace {

constexpr int kDiameter = 44;
constexpr int kBadgeHeight = 20;
constexpr int kRoom = 8; // above and to the right of the circle, for the badge

} // namespace

JumpButton::JumpButton(QWidget* parent) : QAbstractButton(parent) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus); // the list keeps the keyboard; End does the same
    setToolTip(QStringLiteral("En yeni mesajlar"));
    setAccessibleName(QStringLiteral("En yeni mesajlar"));
    resize(sizeHint());
}

// Negative counts become 0. An unchanged count returns early without a repaint; otherwise the
// badge and the description for screen readers change together.
void JumpButton::setCount(int count) {
    count = std::max(0, count);
    if (count == _count) {
        return;
    }
    _count = count;
    setAccessibleDescription(_count > 0 ? QStringLiteral("%1 yeni mesaj").arg(_count) : QString());
    update();
}

QString JumpButton::badgeText() const {
    return _count > 99 ? QStringLiteral("99+") : QString::number(_count);
}

// The widget is 44 + 8 = 52 pixels square with the circle in its lower left corner, so 8 pixels at
// the top and at the right stay free for the badge.
QSize JumpButton::sizeHint() const {
    return {kDiameter + kRoom, kDiameter + kRoom};
}

void JumpButton::paintEvent(QPaintEvent*) {
    const ui::ColorScheme& s = ui::Theme::scheme();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF circle(0, kRoom, kDiameter, kDiameter);
    // A soft shadow, then the circle.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 40));
    p.drawEllipse(circle.translated(0, 1.5).adjusted(-0.5, -0.5, 0.5, 0.5));
    p.setBrush(isDown() ? s.surfaceContainerHighest : s.surfaceContainerHigh);
    p.drawEllipse(circle);
    if (underMouse()) {
        p.setBrush(ui::Theme::withOpacity(s.onSurface, 0.08));
        p.drawEllipse(circle);
    }
    ui::paintIcon(p, circle, u"arrow_downward", s.onSurfaceVariant, 24);
    if (_count > 0) {
        QFont font = ui::Theme::font(ui::TextStyle::LabelSmall);
        font.setPixelSize(11);
        font.setBold(true);
        const QString text = badgeText();
        // At least as wide as high, so a narrow text sits in a full circle. A text 18 wide gives
        // 18 + 10 = 28, and the badge grows leftwards from the right edge.
        const double w = std::max<double>(kBadgeHeight, QFontMetricsF(font).horizontalAdvance(text) + 10);
        const QRectF badge(width() - w, 0, w, kBadgeHeight);
        p.setBrush(s.primary);
        p.drawRoundedRect(badge, kBadgeHeight / 2.0, kBadgeHeight / 2.0);
        p.setPen(s.onPrimary);
        p.setFont(font);
        p.drawText(badge, Qt::AlignCenter, text);
    }
}

} // namespace lunvik::screens
