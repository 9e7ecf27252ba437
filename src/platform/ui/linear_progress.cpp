/*
 * Draws a thin bar of fixed height whose filled part is the widget's width times a value held
 * between 0 and 1.
 */
#include "platform/ui/linear_progress.h"

#include "platform/ui/theme.h"

#include <QPainter>
#include <algorithm>

namespace lunvik::ui {

namespace {
constexpr int kHeight = 4;
}

LinearProgress::LinearProgress(QWidget* parent) : QWidget(parent) {
    setFixedHeight(kHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void LinearProgress::setValue(double value) {
    value = std::clamp(value, 0.0, 1.0);
    // Compared after clamping, so setting 1.2 on a full bar repaints nothing.
    if (value != _value) {
        _value = value;
        update();
    }
}

QSize LinearProgress::sizeHint() const {
    return {240, kHeight};
}

void LinearProgress::paintEvent(QPaintEvent*) {
    const ColorScheme& s = Theme::scheme();
    QPainter p(this);
    p.fillRect(rect(), s.surfaceVariant);
    p.fillRect(QRectF(0, 0, width() * _value, height()), s.primary);
}

} // namespace lunvik::ui
