/*
 * Lays out a screen's top bar: back button, title and actions in one row, with a banner below it
 * while the connection is down. showEvent looks up the Navigator and ConnectionState the bar
 * belongs to and connects to their signals; updateBack and updateBanner then work out the visible
 * state afresh each time. Until the first show neither is known, so an automatic back button and
 * the banner stay hidden.
 */
#include "platform/ui/app_bar.h"

#include "platform/ui/connection_state.h"
#include "platform/ui/icon_button.h"
#include "platform/ui/navigator.h"
#include "platform/ui/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace lunvik::ui {

AppBar::AppBar(const QString& title, QWidget* parent)
    : QWidget(parent), _back(new IconButton(QStringLiteral("arrow_back"), tr("Back"), this)),
      _title(new QLabel(title, this)), _layout(new QHBoxLayout), _banner(new QLabel(this)) {
    setFixedHeight(kHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    _back->setIconColor(Theme::scheme().onSurface);
    _back->hide();
    connect(_back, &QAbstractButton::clicked, this, &AppBar::goBack);

    _title->setFont(Theme::font(TextStyle::TitleLarge));
    QPalette palette = _title->palette();
    palette.setColor(QPalette::WindowText, Theme::scheme().onSurface);
    _title->setPalette(palette);
    _title->setTextFormat(Qt::PlainText);
    // Ignored lets the title shrink below its text width, so a long title cannot widen the bar.
    // The stretch of 1 gives it the space that is left.
    _title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);

    _layout->setContentsMargins(4, 0, 4, 0);
    _layout->setSpacing(0);
    _layout->addWidget(_back);
    // Must stay the second item of the row: updateBack finds this gap with itemAt(1).
    _layout->addSpacing(12);
    _layout->addWidget(_title, 1);

    const ColorScheme& scheme = Theme::scheme();
    _banner->setText(ConnectionState::downText());
    _banner->setTextFormat(Qt::PlainText);
    _banner->setAlignment(Qt::AlignCenter);
    _banner->setFixedHeight(kBannerHeight);
    _banner->setFont(Theme::font(TextStyle::LabelMedium));
    _banner->setAutoFillBackground(true);
    QPalette bannerPalette = _banner->palette();
    bannerPalette.setColor(QPalette::Window, scheme.errorContainer);
    bannerPalette.setColor(QPalette::WindowText, scheme.onErrorContainer);
    _banner->setPalette(bannerPalette);
    _banner->setAccessibleName(ConnectionState::downText());
    _banner->hide();

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addLayout(_layout, 1);
    column->addWidget(_banner);
    updateBack();
}

void AppBar::setTitle(const QString& title) {
    _title->setText(title);
}

QString AppBar::title() const {
    return _title->text();
}

// Actions follow the title in the order they are added. The bar is the button's parent and deletes
// it.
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
    // Connects only when the navigator has changed. Otherwise each show would add one more
    // connection, and updateBack would run several times for one signal.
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
    ConnectionState* state = ConnectionState::of(this);
    // The same guard as for the navigator: one connection, moved when the bar finds a different
    // state object.
    if (state != _connection) {
        if (_connection) {
            disconnect(_connection, nullptr, this, nullptr);
        }
        _connection = state;
        if (state) {
            connect(state, &ConnectionState::downChanged, this, &AppBar::updateBanner);
        }
    }
    updateBanner();
    QWidget::showEvent(event);
}

void AppBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Theme::scheme().surface);
}

void AppBar::updateBack() {
    bool shown = _mode == Back::Shown;
    if (_mode == Back::Automatic && _watched) {
        // The first screen, at index 0, has nothing to go back to. In a stack of three, the
        // screens at 1 and 2 get the button.
        shown = _watched->indexOf(_watched->screenOf(this)) > 0;
    }
    _back->setVisible(shown);
    // Without a leading button the title starts 16 px in, as Material has it.
    _layout->setContentsMargins(shown ? 4 : 16, 0, 4, 0);
    // The gap closes with the button, leaving only the 16 px margin before the title. A spacer's
    // changed size takes effect only after the layout is invalidated.
    if (QLayoutItem* gap = _layout->itemAt(1); gap && gap->spacerItem()) {
        gap->spacerItem()->changeSize(shown ? 12 : 0, 0, QSizePolicy::Fixed, QSizePolicy::Minimum);
        _layout->invalidate();
    }
}

void AppBar::updateBanner() {
    const bool down = _connection && _connection->isDown();
    // isVisibleTo ignores whether the bar itself is on screen, so the comparison also holds while
    // the bar is hidden.
    if (down == _banner->isVisibleTo(this)) {
        return;
    }
    _banner->setVisible(down);
    // The bar grows by the banner's height, so the row above keeps its full kHeight.
    setFixedHeight(kHeight + (down ? kBannerHeight : 0));
}

void AppBar::goBack() {
    emit backPressed();
    // Checked after the signal: if a slot of backPressed has already left this screen, it is no
    // longer on top and no second screen is popped.
    if (_watched) {
        QWidget* screen = _watched->screenOf(this);
        if (screen != nullptr && screen == _watched->top()) {
            _watched->pop();
        }
    }
}

} // namespace lunvik::ui
