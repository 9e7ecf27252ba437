#include "platform/ui/text_field.h"

#include "platform/ui/icons.h"
#include "platform/ui/theme.h"

#include <QEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace lunvik::ui {

namespace {

constexpr int kTextPx = 16;
constexpr int kFloatingPx = 12;

double lerp(double a, double b, double t) {
    return a + (b - a) * t;
}

QRectF lerp(const QRectF& a, const QRectF& b, double t) {
    return {lerp(a.x(), b.x(), t), lerp(a.y(), b.y(), t), lerp(a.width(), b.width(), t),
            lerp(a.height(), b.height(), t)};
}

} // namespace

TextField::TextField(QWidget* parent) : TextField(QString(), parent) {}

TextField::TextField(const QString& label, QWidget* parent)
    : QWidget(parent), _edit(new QLineEdit(this)), _label(label) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFocusProxy(_edit);
    setCursor(Qt::IBeamCursor);
    setAttribute(Qt::WA_Hover);

    QFont font = Theme::font(TextStyle::BodyLarge);
    _edit->setFont(font);
    _edit->setFrame(false);
    _edit->setAttribute(Qt::WA_MacShowFocusRect, false);
    _edit->installEventFilter(this);
    updateEditStyle();

    connect(_edit, &QLineEdit::textChanged, this, [this](const QString& text) {
        updateState();
        emit textChanged(text);
    });
    connect(_edit, &QLineEdit::returnPressed, this, &TextField::submitted);

    _floatAnimation.setDuration(150);
    _floatAnimation.setEasingCurve(QEasingCurve::OutCubic);
    connect(&_floatAnimation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        _float = value.toDouble();
        update();
    });
    _float = shouldFloat() ? 1.0 : 0.0;
    nameForScreenReaders();
    updateState();
}

// The label is drawn, not a widget of its own: the field itself carries it.
void TextField::nameForScreenReaders() {
    _edit->setAccessibleName(_label.isEmpty() ? _hint : _label);
}

void TextField::setLabel(const QString& label) {
    _label = label;
    nameForScreenReaders();
    updateState();
    updateGeometry();
    placeEdit();
}

void TextField::setHint(const QString& hint) {
    _hint = hint;
    nameForScreenReaders();
    updateState();
}

void TextField::setText(const QString& text) {
    _edit->setText(text);
}

QString TextField::text() const {
    return _edit->text();
}

void TextField::setHiddenText(bool hidden) {
    _edit->setEchoMode(hidden ? QLineEdit::Password : QLineEdit::Normal);
}

bool TextField::hiddenText() const {
    // The echo mode of the line edit is the only record of this setting, so a change made through
    // lineEdit() shows here too.
    return _edit->echoMode() == QLineEdit::Password;
}

void TextField::setDecoration(Decoration decoration) {
    _decoration = decoration;
    updateGeometry();
    placeEdit();
    update();
}

void TextField::setDense(bool dense) {
    _dense = dense;
    updateGeometry();
    placeEdit();
    update();
}

QSize TextField::sizeHint() const {
    // An outlined field with a label comes to 64, or 56 when dense; the other combinations stay at
    // 56 and 48.
    int height = _dense ? 48 : 56;
    if (_decoration == Decoration::Outlined && !_label.isEmpty()) {
        height += 8; // room for the label where it crosses the top edge
    }
    return {280, height};
}

QSize TextField::minimumSizeHint() const {
    return {80, sizeHint().height()};
}

TextField::Geometry TextField::geometry() const {
    Geometry g;
    const QRectF all(rect());
    const double textHeight = 24;
    const QFontMetricsF small(Theme::font(TextStyle::BodySmall));
    switch (_decoration) {
    case Decoration::Outlined: {
        // The half pixels put a 1 pixel stroke exactly on a pixel row. With a label and a height
        // of 64, the container runs from 8.5 to 63.5, its centre is 36 and the text line starts at
        // 24. The floating label is centred on the top edge at 8.5.
        const double top = _label.isEmpty() ? 0.5 : 8.5;
        g.container = QRectF(0.5, top, all.width() - 1, all.height() - top - 0.5);
        const double textTop = g.container.center().y() - textHeight / 2;
        g.text = QRectF(16, textTop, all.width() - 32, textHeight);
        g.restingLabel = g.text;
        g.floatingLabel = QRectF(16, top - small.height() / 2, all.width() - 32, small.height());
        break;
    }
    case Decoration::Filled:
    case Decoration::Underline: {
        const double inset = _decoration == Decoration::Filled ? 16 : 0;
        g.container = all;
        const bool withLabel = !_label.isEmpty();
        // With a label the text sits low to leave room above it: at height 56 it starts at 56 - 24
        // - 8 = 24, and a dense field of 48 gives 20. Without one it is centred, at 16 for height
        // 56.
        const double textTop =
            withLabel ? all.height() - textHeight - (_dense ? 4 : 8) : (all.height() - textHeight) / 2;
        g.text = QRectF(inset, textTop, all.width() - 2 * inset, textHeight);
        g.restingLabel = g.text;
        g.floatingLabel = QRectF(inset, _dense ? 2 : 6, all.width() - 2 * inset, small.height());
        break;
    }
    }
    if (!_leadingIcon.isEmpty()) {
        // 12 before the icon, 12 after it; the text and the resting label move over.
        constexpr double kIcon = 24;
        const double textLeft = 12 + kIcon + 12;
        // The text has to start at 48. An outlined or filled field starts at 16 and shifts by 32,
        // an underlined one starts at 0 and shifts by 48. setLeft() keeps the right edge, so the
        // text gets narrower. The floating label is not shifted, so it slides left as it rises.
        const double shift = std::max(0.0, textLeft - g.text.left());
        g.leadingIcon = QRectF(12, g.text.center().y() - kIcon / 2, kIcon, kIcon);
        g.text.setLeft(g.text.left() + shift);
        g.restingLabel.setLeft(g.restingLabel.left() + shift);
    }
    return g;
}

void TextField::setLeadingIcon(const QString& iconName) {
    _leadingIcon = iconName;
    // The icon changes where the text starts but not sizeHint(), so no new layout is asked for.
    placeEdit();
    update();
}

bool TextField::shouldFloat() const {
    return _edit->hasFocus() || !_edit->text().isEmpty();
}

void TextField::updateState() {
    // The hint would sit under a resting label; it shows once the label has moved up.
    const bool showHint = _label.isEmpty() || _edit->hasFocus();
    _edit->setPlaceholderText(showHint ? _hint : QString());
    const double target = shouldFloat() ? 1.0 : 0.0;
    const bool running = _floatAnimation.state() == QAbstractAnimation::Running;
    // Typing during the animation calls this for each character. Restarting every time would keep
    // stretching the movement, so a run already heading for the same target is left alone; its
    // steps repaint the field themselves.
    if (running && _floatAnimation.endValue().toDouble() == target) {
        return;
    }
    if (_float != target) {
        _floatAnimation.stop();
        // A field that is not visible jumps to the target, so one filled before it is shown
        // appears with its label already up. A visible one starts from the present _float and can
        // reverse midway without a jump.
        if (isVisible()) {
            _floatAnimation.setStartValue(_float);
            _floatAnimation.setEndValue(target);
            _floatAnimation.start();
        } else {
            _float = target;
        }
    }
    update();
}

void TextField::updateEditStyle() {
    const ColorScheme& s = Theme::scheme();
    QPalette palette = _edit->palette();
    palette.setColor(QPalette::Text, s.onSurface);
    palette.setColor(QPalette::PlaceholderText, s.onSurfaceVariant);
    palette.setColor(QPalette::Highlight, Theme::withOpacity(s.primary, 0.3));
    palette.setColor(QPalette::HighlightedText, s.onSurface);
    _edit->setPalette(palette);
    // 8226 is "•": the platform's default mask character differs (often "●").
    _edit->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; border: none; padding: 0; "
                                        "lineedit-password-character: 8226; }"));
}

bool TextField::eventFilter(QObject* watched, QEvent* event) {
    // Focus goes to the line edit, not to this widget, so the filter is how the field learns of
    // it. hasFocus() already gives the new state when these events arrive.
    if (watched == _edit && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
        updateState();
    }
    return QWidget::eventFilter(watched, event);
}

void TextField::resizeEvent(QResizeEvent*) {
    placeEdit();
}

void TextField::placeEdit() {
    // Rounds outwards so the line edit covers the whole text rectangle: an unlabelled outlined
    // field 57 high has its text from 16.5 to 40.5, and the line edit gets 16 to 41.
    _edit->setGeometry(geometry().text.toAlignedRect());
}

void TextField::mousePressEvent(QMouseEvent* event) {
    _edit->setFocus(Qt::MouseFocusReason);
    QWidget::mousePressEvent(event);
}

void TextField::changeEvent(QEvent* event) {
    // The colours in paintEvent() depend on isEnabled().
    if (event->type() == QEvent::EnabledChange) {
        update();
    }
    QWidget::changeEvent(event);
}

void TextField::paintEvent(QPaintEvent*) {
    const ColorScheme& s = Theme::scheme();
    const Geometry g = geometry();
    const bool focused = _edit->hasFocus();
    const bool enabled = isEnabled();
    const bool hovered = underMouse();

    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);

    // The order sets the priority: disabled wins over focus, and focus over hover.
    const QColor lineColor = !enabled  ? Theme::withOpacity(s.onSurface, 0.38)
                             : focused ? s.primary
                             : hovered
                                 ? s.onSurface
                                 : (_decoration == Decoration::Outlined ? s.outline : s.onSurfaceVariant);
    const double lineWidth = focused ? 2.0 : 1.0;

    // Label: size and place between resting (in the text line) and floating (above it).
    QRectF labelRect;
    QFont labelFont = Theme::font(TextStyle::BodyLarge);
    if (!_label.isEmpty()) {
        labelRect = lerp(g.restingLabel, g.floatingLabel, _float);
        // Halfway up, the label is drawn at 14 pixels. Sizes are rounded to whole pixels, while
        // its position moves in fractions.
        labelFont.setPixelSize(qRound(lerp(kTextPx, kFloatingPx, _float)));
    }

    switch (_decoration) {
    case Decoration::Outlined: {
        p.save();
        if (!_label.isEmpty() && _float > 0.0) {
            // Cut the top edge where the floating label crosses it.
            QFontMetricsF fm(labelFont);
            // The gap opens along with the label: for a label 40 wide it is 48 when fully up and
            // 24 at a _float of 0.5. It starts 4 pixels left of the text and reaches 2 below the
            // edge, enough for the thicker focused stroke.
            const double gapWidth = (fm.horizontalAdvance(_label) + 8) * _float;
            QRegion clip(rect());
            clip -= QRect(QPoint(qRound(labelRect.left() - 4), 0),
                          QSize(qRound(gapWidth), qRound(g.container.top() + 2)));
            p.setClipRegion(clip);
        }
        p.setPen(QPen(lineColor, lineWidth));
        p.setBrush(Qt::NoBrush);
        // The container already lies half a pixel in. A 1 pixel line needs no more, and a 2 pixel
        // line goes in by another 0.5, so the outer edge stays put and the stroke thickens
        // inwards.
        const double inset = lineWidth / 2.0 - 0.5;
        p.drawRoundedRect(g.container.adjusted(inset, inset, -inset, -inset), 4, 4);
        // Drops the clip with the gap in it, which would otherwise cut away the label drawn below.
        p.restore();
        break;
    }
    case Decoration::Filled: {
        QPainterPath path;
        // The shape extends 4 pixels past the bottom and is clipped to the container, so only the
        // top corners look rounded. The clip is gone again before the line is drawn in the next
        // case.
        path.addRoundedRect(g.container.adjusted(0, 0, 0, 4), 4, 4);
        p.save();
        p.setClipRect(g.container);
        p.fillPath(path, enabled ? s.surfaceContainerHighest : Theme::withOpacity(s.onSurface, 0.04));
        if (hovered && enabled) {
            p.fillPath(path, Theme::withOpacity(s.onSurface, 0.08));
        }
        p.restore();
        [[fallthrough]];
    }
    case Decoration::Underline: {
        // Half the line width up from the bottom, so a focused line fills the last two pixel rows
        // instead of losing half its width.
        const double y = height() - lineWidth / 2.0;
        p.setPen(QPen(lineColor, lineWidth));
        p.drawLine(QPointF(0, y), QPointF(width(), y));
        break;
    }
    }

    if (!_label.isEmpty()) {
        const QColor labelColor = !enabled  ? Theme::withOpacity(s.onSurface, 0.38)
                                  : focused ? s.primary
                                            : s.onSurfaceVariant;
        p.setFont(labelFont);
        p.setPen(labelColor);
        // A label too long for the field is shortened with an ellipsis, measured with the blended
        // font so that it fits at every step of the animation.
        p.drawText(labelRect, Qt::AlignLeft | Qt::AlignVCenter,
                   QFontMetricsF(labelFont).elidedText(_label, Qt::ElideRight, labelRect.width()));
    }
    if (!g.leadingIcon.isEmpty()) {
        paintIcon(p, g.leadingIcon, _leadingIcon,
                  enabled ? s.onSurfaceVariant : Theme::withOpacity(s.onSurface, 0.38));
    }
}

} // namespace lunvik::ui
