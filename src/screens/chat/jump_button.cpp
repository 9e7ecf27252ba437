#include "screens/chat/jump_button.h"

#include "platform/ui/icons.h"
#include "platform/ui/theme.h"

#include <QPainter>
#include <QPainterPath>
#include <QPen>

namespace lunvik::screens {

namespace {

constexpr int kDiameter = 44;
constexpr int kBadgeHeight = 20;
constexpr int kRoom = 8;   // above and to the right of the circle, for the badge
constexpr int kShadow = 6; // beside and below the circle, for its shadow

} // namespace

JumpButton::JumpButton(QWidget* parent) : KeyboardFocus(parent) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus); // a click leaves the keyboard where it was
    setShortcut(QKeySequence(Qt::CTRL | Qt::Key_End));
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

QSize JumpButton::sizeHint() const {
    return {kShadow + kDiameter + kRoom, kDiameter + kRoom + kShadow + 3};
}

void JumpButton::paintEvent(QPaintEvent*) {
    const ui::ColorScheme& s = ui::Theme::scheme();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF circle(kShadow, kRoom, kDiameter, kDiameter);
    // A shadow of elevation 3 (stacked rings, a little lower than the circle), then the circle in
    // the colours of a floating action button, which stand out from both bubble colours.
    p.setPen(Qt::NoPen);
    p.setBrush(ui::Theme::withOpacity(s.shadow, 0.04));
    for (int grow = kShadow; grow >= 1; --grow) {
        p.drawEllipse(circle.adjusted(-grow, -grow + 3, grow, grow + 3));
    }
    p.setBrush(s.primaryContainer);
    p.drawEllipse(circle);
    if (underMouse() || isDown() || showsFocus()) {
        p.setBrush(ui::Theme::withOpacity(s.onPrimaryContainer, isDown() ? 0.12 : 0.08));
        p.drawEllipse(circle);
    }
    if (showsFocus()) {
        p.setPen(QPen(s.secondary, 2));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(circle.adjusted(-3, -3, 3, 3));
        p.setPen(Qt::NoPen);
    }
    ui::paintIcon(p, circle, u"arrow_downward", s.onPrimaryContainer, 24);
    if (_count > 0) {
        QFont font = ui::Theme::font(ui::TextStyle::LabelSmall);
        font.setPixelSize(11);
        font.setBold(true);
        const QString text = badgeText();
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
