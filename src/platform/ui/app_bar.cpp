#include "platform/ui/app_bar.h"

#include "platform/ui/icon_button.h"
#include "platform/ui/navigator.h"
#include "platform/ui/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>

namespace lunvik::ui {

AppBar::AppBar(const QString& title, QWidget* parent)
    : QWidget(parent), _back(new IconButton(QStringLiteral("arrow_back"), tr("Back"), this)),
      _title(new QLabel(title, this)), _layout(new QHBoxLayout(this)) {
    setFixedHeight(64);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    _back->setIconColor(Theme::scheme().onSurface);
    _back->hide();
    connect(_back, &QAbstractButton::clicked, this, &AppBar::goBack);

    _title->setFont(Theme::font(TextStyle::TitleLarge));
    QPalette palette = _title->palette();
    palette.setColor(QPalette::WindowText, Theme::scheme().onSurface);
    _title->setPalette(palette);
    _title->setTextFormat(Qt::PlainText);
    _title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);

    _layout->setContentsMargins(4, 0, 4, 0);
    _layout->setSpacing(0);
    _layout->addWidget(_back);
    _layout->addSpacing(12);
    _layout->addWidget(_title, 1);
    updateBack();
}

void AppBar::setTitle(const QString& title) {
    _title->setText(title);
}

QString AppBar::title() const {
    return _title->text();
}

IconButton* AppBar::addAction(const QString& iconName, const QString& toolTip) {
    auto* button = new IconButton(iconName, toolTip, this);
    _layout->addWidget(button);
    return button;
}

void AppBar::setBackMode(Back mode) {
    _mode = mode;
    updateBack();
}

void AppBar::showEvent(QShowEvent* event) {
    // The bar may be built before its screen is pushed; by the time it shows, it knows its place.
    Navigator* nav = Navigator::of(this);
    if (nav != _watched) {
        if (_watched) {
            disconnect(_watched, nullptr, this, nullptr);
        }
        _watched = nav;
        if (nav) {
            connect(nav, &Navigator::stackChanged, this, &AppBar::updateBack);
        }
    }
    updateBack();
    QWidget::showEvent(event);
}

void AppBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Theme::scheme().surface);
}

void AppBar::updateBack() {
    bool shown = _mode == Back::Shown;
    if (_mode == Back::Automatic && _watched) {
        shown = _watched->indexOf(_watched->screenOf(this)) > 0;
    }
    _back->setVisible(shown);
    // Without a leading button the title starts 16 px in, as Material has it.
    _layout->setContentsMargins(shown ? 4 : 16, 0, 4, 0);
    if (QLayoutItem* gap = _layout->itemAt(1); gap && gap->spacerItem()) {
        gap->spacerItem()->changeSize(shown ? 12 : 0, 0, QSizePolicy::Fixed, QSizePolicy::Minimum);
        _layout->invalidate();
    }
}

void AppBar::goBack() {
    emit backPressed();
    if (_watched) {
        QWidget* screen = _watched->screenOf(this);
        if (screen != nullptr && screen == _watched->top()) {
            _watched->pop();
        }
    }
}

} // namespace lunvik::ui
