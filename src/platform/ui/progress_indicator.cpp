#include "platform/ui/progress_indicator.h"

#include "platform/ui/theme.h"

#include <QPainter>
#include <QShowEvent>
#include <cmath>

namespace lunvik::ui {

namespace {

constexpr double kStroke = 4.0;
// One grow-and-shrink of the arc, and one turn of the whole indicator.
constexpr double kCycleMs = 1333.0;
constexpr double kTurnMs = 2000.0;
constexpr double kMaxSweep = 270.0;

double easeInOut(double t) {
    return t < 0.5 ? 4 * t * t * t : 1 - std::pow(-2 * t + 2, 3) / 2;
}

} // namespace

ProgressIndicator::ProgressIndicator(QWidget* parent) : QWidget(parent) {
    _timer.setInterval(16);
    connect(&_timer, &QTimer::timeout, this, qOverload<>(&QWidget::update));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void ProgressIndicator::setDiameter(int diameter) {
    _diameter = std::max(8, diameter);
    updateGeometry();
    update();
}

QSize ProgressIndicator::sizeHint() const {
    return {_diameter + 8, _diameter + 8};
}

QSize ProgressIndicator::minimumSizeHint() const {
    return {_diameter, _diameter};
}

void ProgressIndicator::showEvent(QShowEvent* event) {
    if (!_clock.isValid()) {
        _clock.start();
    }
    _timer.start();
    QWidget::showEvent(event);
}

void ProgressIndicator::hideEvent(QHideEvent* event) {
    _timer.stop();
    QWidget::hideEvent(event);
}

void ProgressIndicator::paintEvent(QPaintEvent*) {
    const double ms = _clock.isValid() ? static_cast<double>(_clock.elapsed()) : 0.0;
    // The head runs ahead in the first half of a cycle, the tail catches up in the second; each
    // cycle starts where the last one's tail stopped, and the whole turns slowly besides.
    const double cycle = ms / kCycleMs;
    const double whole = std::floor(cycle);
    const double f = cycle - whole;
    const double head = easeInOut(std::min(1.0, f * 2.0)) * kMaxSweep;
    const double tail = easeInOut(std::max(0.0, f * 2.0 - 1.0)) * kMaxSweep;
    const double start = std::fmod(ms / kTurnMs * 360.0 + whole * kMaxSweep + tail, 360.0);
    const double sweep = std::max(10.0, head - tail);

    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(Theme::scheme().primary, kStroke);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    const double d = std::min<double>(_diameter, std::min(width(), height())) - kStroke;
    const QRectF circle(QRectF(rect()).center() - QPointF(d / 2, d / 2), QSizeF(d, d));
    // Qt's angles run counter-clockwise from three o'clock in 1/16 degree; Material's run clockwise
    // from twelve.
    p.drawArc(circle, static_cast<int>((90.0 - start) * 16), static_cast<int>(-sweep * 16));
}

} // namespace lunvik::ui
