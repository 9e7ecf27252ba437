/*
 * Tests the Navigator's stack of screens through its own calls and through the user's ways back:
 * the app bar's button, the Back key and the mouse's back button. screen() builds a named screen,
 * push() or replace() puts it on the stack, and the tests then read depth(), top() and visibility
 * without waiting. Deletion is checked separately with QPointer and gone(), because a screen may
 * be deleted later than it leaves the stack.
 */
#include "platform/ui/app_bar.h"
#include "platform/ui/icon_button.h"
#include "platform/ui/navigator.h"

#include <QLabel>
#include <QPointer>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace lunvik::ui {
namespace {

// A screen as the application builds them: an app bar over a body.
QWidget* screen(const QString& name) {
    auto* w = new QWidget;
    w->setObjectName(name);
    auto* layout = new QVBoxLayout(w);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new AppBar(name, w));
    layout->addWidget(new QLabel(name, w), 1);
    return w;
}

// Searches by type and yields null when the widget holds no app bar. Callers use the result
// unchecked, so pass only what screen() built.
AppBar* barOf(QWidget* screen) {
    return screen->findChild<AppBar*>();
}

// Runs the event loop until the pointer clears itself, for at most a second. A plain isNull()
// check would miss a deletion that is still queued.
bool gone(const QPointer<QWidget>& w) {
    return QTest::qWaitFor([&] { return w.isNull(); }, 1000);
}

// The window is shown because isVisible() is true only when every ancestor is visible too. The
// navigator is the window's child and is deleted with it.
class NavigatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        _window.resize(400, 600);
        _nav = new Navigator(&_window);
        auto* layout = new QVBoxLayout(&_window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(_nav);
        _window.show();
    }

    QWidget _window;
    Navigator* _nav = nullptr;
};

TEST_F(NavigatorTest, PushShowsTheNewTopAndPopReturnsToTheOneBelow) {
    QWidget* gate = screen("gate");
    _nav->push(gate);
    // Held in a QPointer because the test looks at it after the pop, when a raw pointer would
    // dangle.
    QPointer<QWidget> chat = screen("chat");
    _nav->push(chat);
    EXPECT_EQ(_nav->depth(), 2);
    EXPECT_EQ(_nav->top(), chat);
    EXPECT_TRUE(chat->isVisible());
    EXPECT_FALSE(gate->isVisible());

    EXPECT_TRUE(_nav->pop());
    EXPECT_EQ(_nav->top(), gate);
    EXPECT_TRUE(gate->isVisible());
    EXPECT_TRUE(gone(chat)) << "a popped screen is deleted";

    // The bottom screen stays: there is nothing to go back to.
    EXPECT_FALSE(_nav->pop());
    EXPECT_EQ(_nav->top(), gate);
}

TEST_F(NavigatorTest, BackNeverReturnsToAReplacedScreen) {
    // splash → (replace) gate → (push) chat: back from chat reaches the gate, and from the gate
    // nothing, whichever way back is asked for.
    QPointer<QWidget> splash = screen("splash");
    _nav->push(splash);
    QWidget* gate = screen("gate");
    _nav->replace(gate);
    EXPECT_EQ(_nav->depth(), 1);
    EXPECT_TRUE(gone(splash));

    QWidget* chat = screen("chat");
    _nav->push(chat);
    // Goes through the button instead of pop(), so the wiring between the app bar and the
    // navigator is tested too.
    QTest::mouseClick(barOf(chat)->backButton(), Qt::LeftButton);
    EXPECT_EQ(_nav->top(), gate);
    EXPECT_FALSE(_nav->pop());
    EXPECT_EQ(_nav->top(), gate);
}

TEST_F(NavigatorTest, ReplacingTheTopOfADeeperStackGoesBackToTheScreenUnderIt) {
    QWidget* home = screen("home");
    _nav->push(home);
    QPointer<QWidget> first = screen("first");
    _nav->push(first);
    QWidget* second = screen("second");
    _nav->replace(second);
    EXPECT_TRUE(gone(first));
    EXPECT_EQ(_nav->depth(), 2);
    // Positions count from the bottom, starting at zero: home is 0, and second takes over position
    // 1 from first.
    EXPECT_EQ(_nav->indexOf(second), 1);
    ASSERT_TRUE(_nav->pop());
    EXPECT_EQ(_nav->top(), home);
}

TEST_F(NavigatorTest, BackButtonShowsOnlyAboveTheBottomScreen) {
    QWidget* gate = screen("gate");
    _nav->push(gate);
    EXPECT_FALSE(barOf(gate)->backButton()->isVisible());

    QWidget* chat = screen("chat");
    _nav->push(chat);
    IconButton* back = barOf(chat)->backButton();
    EXPECT_TRUE(back->isVisible());
    EXPECT_EQ(back->toolTip(), QStringLiteral("Back"));

    // A screen replacing the only one is a root again.
    _nav->pop();
    QWidget* other = screen("other");
    _nav->replace(other);
    EXPECT_FALSE(barOf(other)->backButton()->isVisible());
}

// Three screens are stacked, so the depth goes from 3 to 2 by key and to 1 by mouse; the last key
// press finds only home and must change nothing.
TEST_F(NavigatorTest, TheDesktopsBackKeysAndMouseButtonPop) {
    QWidget* home = screen("home");
    _nav->push(home);
    _nav->push(screen("chat"));
    _nav->push(screen("details"));
    _window.activateWindow();
    // Key handling depends on the window being active, so a desktop that does not activate it ends
    // the test here instead of giving misleading failures below.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&_window));

    _nav->top()->setFocus();
    QTest::keySequence(_nav->top(), QKeySequence::Back);
    EXPECT_EQ(_nav->depth(), 2);
    QTest::mouseClick(_nav, Qt::BackButton);
    EXPECT_EQ(_nav->depth(), 1);
    home->setFocus();
    QTest::keySequence(home, QKeySequence::Back);
    EXPECT_EQ(_nav->top(), home);
}

TEST_F(NavigatorTest, FindsItselfFromAnyWidgetOfItsScreensOrWindow) {
    QWidget* home = screen("home");
    _nav->push(home);
    EXPECT_EQ(Navigator::of(barOf(home)), _nav);
    // Its parent is the window, not a screen, so of() has to find the navigator from the window
    // while screenOf() has no screen to name.
    auto* overlay = new QWidget(&_window); // as sheets are: on the window, above the screens
    EXPECT_EQ(Navigator::of(overlay), _nav);
    EXPECT_EQ(_nav->screenOf(barOf(home)), home);
    EXPECT_EQ(_nav->screenOf(overlay), nullptr);
}

TEST_F(NavigatorTest, AScreenDeletedFromOutsideLeavesTheStack) {
    _nav->push(screen("home"));
    QWidget* chat = screen("chat");
    _nav->push(chat);
    // Deleted directly, with no pop. The depth is read on the next line without running the event
    // loop, so the navigator must drop the screen during the destruction itself.
    delete chat;
    EXPECT_EQ(_nav->depth(), 1);
    EXPECT_EQ(_nav->top()->objectName(), QStringLiteral("home"));
}

TEST_F(NavigatorTest, PopToRootKeepsOnlyTheBottom) {
    QWidget* home = screen("home");
    _nav->push(home);
    // Both screens above the root are watched, as the lower one was already hidden when
    // popToRoot() ran and must be deleted as well.
    QPointer<QWidget> a = screen("a");
    QPointer<QWidget> b = screen("b");
    _nav->push(a);
    _nav->push(b);
    _nav->popToRoot();
    EXPECT_EQ(_nav->depth(), 1);
    EXPECT_EQ(_nav->top(), home);
    EXPECT_TRUE(gone(a));
    EXPECT_TRUE(gone(b));
}

} // namespace
} // namespace lunvik::ui
