// The connection banner under every title bar of a window whose ConnectionState says the connection is
// down: shown on the screens there already and on those shown later, gone on every one when it is
// back, and never in a window without a state.
#include "platform/ui/app_bar.h"
#include "platform/ui/connection_state.h"
#include "platform/ui/navigator.h"

#include <QDir>
#include <QLabel>
#include <QMainWindow>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace lunvik::ui {
namespace {

// A screen: a title bar over a body.
QWidget* screen(const QString& title, AppBar** bar) {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    *bar = new AppBar(title);
    layout->addWidget(*bar);
    auto* body = new QLabel(QStringLiteral("İçerik"));
    body->setAlignment(Qt::AlignCenter);
    layout->addWidget(body, 1);
    return page;
}

bool showsBanner(const AppBar* bar) {
    return bar->connectionBanner()->isVisible() && bar->height() == AppBar::kHeight + AppBar::kBannerHeight;
}

TEST(ConnectionBannerTest, EveryTitleBarOfTheWindowFollowsTheState) {
    QMainWindow window;
    auto* state = new ConnectionState(&window);
    auto* navigator = new Navigator;
    window.setCentralWidget(navigator);
    window.resize(600, 400);
    AppBar* home = nullptr;
    navigator->push(screen(QStringLiteral("Lunvik"), &home));
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(ConnectionState::of(home), state);
    EXPECT_FALSE(home->connectionBanner()->isVisible());
    EXPECT_EQ(home->height(), AppBar::kHeight);

    state->setDown(true);
    EXPECT_TRUE(showsBanner(home));
    EXPECT_EQ(home->connectionBanner()->text(), QStringLiteral("Bağlantı yok, yeniden bağlanılıyor…"));
    // A screen that comes while it is down shows it from the start.
    AppBar* room = nullptr;
    navigator->push(screen(QStringLiteral("Oda: Genel"), &room));
    EXPECT_TRUE(showsBanner(room));
    QTest::qWait(30);
    EXPECT_TRUE(window.grab().save(
        QDir(QStringLiteral(LUNVIK_UI_SCREENSHOT_DIR)).filePath(QStringLiteral("connection_banner.png"))));

    state->setDown(false);
    EXPECT_FALSE(room->connectionBanner()->isVisible());
    EXPECT_EQ(room->height(), AppBar::kHeight);
    ASSERT_TRUE(navigator->pop());
    EXPECT_FALSE(home->connectionBanner()->isVisible()) << "the screen below followed while hidden";
    EXPECT_EQ(home->height(), AppBar::kHeight);
}

TEST(ConnectionBannerTest, AWindowWithoutAStateNeverShowsIt) {
    Navigator navigator;
    AppBar* bar = nullptr;
    navigator.push(screen(QStringLiteral("Lunvik"), &bar));
    navigator.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&navigator));
    EXPECT_EQ(ConnectionState::of(bar), nullptr);
    EXPECT_FALSE(bar->connectionBanner()->isVisible());
    // Another window's state is not this one's.
    QMainWindow other;
    auto* elsewhere = new ConnectionState(&other);
    elsewhere->setDown(true);
    EXPECT_FALSE(bar->connectionBanner()->isVisible());
}

} // namespace
} // namespace lunvik::ui
