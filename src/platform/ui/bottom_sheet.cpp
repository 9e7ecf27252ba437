#include "platform/ui/bottom_sheet.h"

#include "platform/ui/list_tile.h"
#include "platform/ui/theme.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <algorithm>

namespace lunvik::ui {

namespace {

constexpr int kMaxWidth = 640;
constexpr double kRadius = 28.0;

class Panel : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        const QRectF r(rect());
        // The shape reaches 28 px below the widget, and the clip cuts that part off, so only the
        // top corners look round.
        path.addRoundedRect(r.adjusted(0, 0, 0, kRadius), kRadius, kRadius);
        p.setClipRect(r);
        p.fillPath(path, Theme::scheme().surfaceContainerLow);
    }
};

} // namespace

BottomSheet::BottomSheet(QWidget* anchor) : QWidget(anchor->window()), _panel(new Panel(this)) {
    setFocusPolicy(Qt::StrongFocus);
    hide();
    _content = new QVBoxLayout(_panel);
    _content->setContentsMargins(0, 16, 0, 16);
    _content->setSpacing(0);

    parentWidget()->installEventFilter(this);
    // A sheet belongs to its screen: when that goes, so does the sheet.
    connect(anchor, &QObject::destroyed, this, [this] {
        _focusReturn.reset(); // its window may be going too: nothing there to give the keyboard to
        dismiss();
    });

    _slide.setDuration(250);
    _slide.setEasingCurve(QEasingCurve::OutCubic);
    connect(&_slide, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        _progress = value.toDouble();
        layoutPanel();
        update();
    });
    connect(&_slide, &QVariantAnimation::finished, this, [this] {
        if (_state == State::Opening) {
            _state = State::Open;
        } else if (_state == State::Closing) {
            _state = State::Closed;
            hide();
            emit closed();
            deleteLater();
        }
    });
}

ListTile* BottomSheet::addAction(const QString& iconName, const QString& title) {
    auto* tile = new ListTile(title, _panel);
    tile->setLeadingIcon(iconName);
    _content->addWidget(tile);
    _actions.push_back(tile);
    return tile;
}

void BottomSheet::open() {
    if (_state != State::Idle) {
        return;
    }
    _state = State::Opening;
    setGeometry(parentWidget()->rect());
    _progress = 0.0;
    layoutPanel();
    raise();
    _focusReturn.emplace(this);
    show();
    if (_actions.empty()) {
        setFocus(Qt::PopupFocusReason);
    } else {
        _actions.front()->setFocus(Qt::PopupFocusReason);
    }
    _slide.setStartValue(0.0);
    _slide.setEndValue(1.0);
    _slide.start();
}

void BottomSheet::dismiss() {
    if (_state == State::Closing || _state == State::Closed) {
        return;
    }
    if (_focusReturn) {
        _focusReturn->restore();
    }
    if (_state == State::Idle) {
        _state = State::Closed;
        emit closed();
        deleteLater();
        return;
    }
    _state = State::Closing;
    _slide.stop();
    _slide.setDuration(200);
    _slide.setEasingCurve(QEasingCurve::InCubic);
    _slide.setStartValue(_progress);
    _slide.setEndValue(0.0);
    _slide.start();
}

int BottomSheet::panelHeight() const {
    // As tall as the content, but never over the top 56 px of the window, so it reads as a sheet.
    const int wanted = _content->sizeHint().height();
    // In a window 800 px high, content of 900 px gets 744 px. The inner max() keeps the height
    // from going negative in windows lower than 56 px.
    return std::min(wanted, std::max(0, height() - 56));
}

QRect BottomSheet::panelGeometry() const {
    return _panel->geometry();
}

void BottomSheet::layoutPanel() {
    const int w = std::min(width(), kMaxWidth);
    const int h = panelHeight();
    // Only the position moves; the height stays full. With a sheet 800 px high and a panel of 300,
    // progress 0 puts the top at 800, just out of view, 0.5 at 650 and 1 at 500.
    const int y = height() - qRound(h * _progress);
    _panel->setGeometry((width() - w) / 2, y, w, h);
}

bool BottomSheet::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        setGeometry(parentWidget()->rect());
        // Uses the current _progress, so a resize during a slide does not disturb it.
        layoutPanel();
    }
    return QWidget::eventFilter(watched, event);
}

void BottomSheet::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Theme::withOpacity(Theme::scheme().scrim, 0.32 * _progress));
}

void BottomSheet::mousePressEvent(QMouseEvent* event) {
    // Clicks on the panel's own rows never get here; anything else is outside it.
    if (!_panel->geometry().contains(event->position().toPoint())) {
        dismiss();
    }
    // An ignored press would go on to the parent, the window under the sheet.
    event->accept();
}

void BottomSheet::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        dismiss();
        event->accept();
        return;
    }
    if ((event->key() == Qt::Key_Down || event->key() == Qt::Key_Up) && !_actions.empty()) {
        const auto at = std::find(_actions.begin(), _actions.end(), focusWidget());
        const int count = static_cast<int>(_actions.size());
        int index = at == _actions.end() ? -1 : static_cast<int>(at - _actions.begin());
        index = event->key() == Qt::Key_Down ? std::min(index + 1, count - 1) : std::max(index - 1, 0);
        _actions[static_cast<std::size_t>(index)]->setFocus(Qt::TabFocusReason);
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

} // namespace lunvik::ui
