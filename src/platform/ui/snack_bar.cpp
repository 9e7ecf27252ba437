/*
 * Draws a strip of text as a child of a window and fades it with one animation whose value becomes
 * the paint opacity. Each fade starts from the current opacity, so one can take over from another
 * halfway. The position is worked out from the window and its navigation bars at the moment
 * place() runs, which setText() and fadeIn() both do.
 */
#include "platform/ui/snack_bar.h"

#include "platform/ui/bottom_navigation_bar.h"
#include "platform/ui/theme.h"

#include <QPainter>
#include <QPainterPath>

namespace lunvik::ui {

namespace {
constexpr int kMargin = 12;
constexpr int kMaxWidth = 600;
constexpr int kPadding = 16;
constexpr int kMinHeight = 48;
} // namespace

SnackBar::SnackBar(QWidget* window) : QWidget(window) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFont(Theme::font(TextStyle::BodyMedium));
    hide();
    _fade.setDuration(150);
    connect(&_fade, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        _opacity = value.toDouble();
        update();
    });
    // Stopping the animation early emits no finished(), so this runs when a fade reaches its end.
    // Opacity 0 there means a fade-out, and only then is the widget hidden.
    connect(&_fade, &QVariantAnimation::finished, this, [this] {
        if (_opacity <= 0.0) {
            hide();
            emit fadedOut();
        }
    });
}

void SnackBar::setText(const QString& text) {
    _text = text;
    place();
    update();
}

void SnackBar::fadeIn() {
    place();
    raise();
    show();
    _fade.stop();
    // Starting from _opacity avoids a jump: a fade-out interrupted at 0.4 turns back from 0.4.
    _fade.setStartValue(_opacity);
    _fade.setEndValue(1.0);
    _fade.start();
}

void SnackBar::fadeOut() {
    _fade.stop();
    _fade.setStartValue(_opacity);
    _fade.setEndValue(0.0);
    _fade.start();
}

QSize SnackBar::sizeHint() const {
    const int available = parentWidget() ? parentWidget()->width() - 2 * kMargin : kMaxWidth;
    const int width = std::max(0, std::min(available, kMaxWidth));
    const QRect text = fontMetrics().boundingRect(QRect(0, 0, std::max(1, width - 2 * kPadding), 10000),
                                                  Qt::TextWordWrap, _text);
    return {width, std::max(kMinHeight, text.height() + 28)};
}

void SnackBar::place() {
    if (!parentWidget()) {
        return;
    }
    QWidget* window = parentWidget();
    // Above a navigation bar at the bottom of the shown screen, as Material places it, rather than
    // over its destinations.
    int inset = 0;
    for (const BottomNavigationBar* bar : window->findChildren<BottomNavigationBar*>()) {
        if (bar->isVisibleTo(window)) {
            const QRect r(bar->mapTo(window, QPoint(0, 0)), bar->size());
            // In a window 800 high the last pixel row is 799. A navigation bar 80 high at y 720
            // ends there, so a strip 48 high goes to 800 - 80 - 48 - 12 = 660.
            if (r.bottom() >= window->height() - 1) {
                inset = std::max(inset, r.height());
            }
        }
    }
    const QSize size = sizeHint();
    setGeometry((window->width() - size.width()) / 2, window->height() - inset - size.height() - kMargin,
                size.width(), size.height());
}

void SnackBar::paintEvent(QPaintEvent*) {
    const ColorScheme& s = Theme::scheme();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(_opacity);
    // Elevation 3 under the bar, then the bar.
    p.setPen(Qt::NoPen);
    p.setBrush(Theme::withOpacity(s.shadow, 0.18));
    // The shadow reaches 2 pixels lower than the bar; the bar and its text leave those rows free.
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 2, -1, 0), 4, 4);
    p.setBrush(s.inverseSurface);
    p.drawRoundedRect(QRectF(rect()).adjusted(0, 0, 0, -2), 4, 4);
    p.setPen(s.inverseOnSurface);
    p.drawText(rect().adjusted(kPadding, 0, -kPadding, -2),
               Qt::AlignVCenter | Qt::AlignLeft | Qt::TextWordWrap, _text);
}

} // namespace lunvik::ui
