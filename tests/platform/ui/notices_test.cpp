/*
 * Tests the queue of short notices that a window shows in its snack bar. showNotice() either shows
 * a text at once or queues it behind the current one, and noticeShown and noticeFinished report
 * each step to the fixture, which records both in order. The tests compare those records with the
 * calls made and check that the bar stays above the screens of a Navigator in the same window.
 * Durations are in milliseconds and short where a test waits for the end.
 */
#include "message_capture.h"
#include "platform/ui/bottom_sheet.h"
#include "platform/ui/navigator.h"
#include "platform/ui/notices.h"
#include "platform/ui/snack_bar.h"

#include <QLabel>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace lunvik::ui {
namespace {

class NoticesTest : public ::testing::Test {
protected:
    void SetUp() override {
        _window.resize(400, 600);
        // Attached before the screens exist, as an application frame may do.
        _notices = new Notices(&_window);
        auto* layout = new QVBoxLayout(&_window);
        layout->setContentsMargins(0, 0, 0, 0);
        _nav = new Navigator(&_window);
        layout->addWidget(_nav);
        _nav->push(new QLabel(QStringLiteral("home")));
        // Checks on each notice that the previous one is over. The second notice makes _shown 2
        // long, so _finished must already hold 1; an overlap would leave it at 0 and fail.
        QObject::connect(_notices, &Notices::noticeShown, &_window, [this](const QString& text) {
            _shown.push_back(text);
            // One at a time: whatever was shown before has finished.
            EXPECT_EQ(_finished.size() + 1, _shown.size());
        });
        QObject::connect(_notices, &Notices::noticeFinished, &_window,
                         [this](const QString& text) { _finished.push_back(text); });
        _window.show();
    }

    // Nothing later in the window's stacking order covers the bar.
    bool barOnTop() const {
        // Qt paints later siblings above earlier ones, so only children after the bar can cover
        // it. If the bar were not a direct child, indexOf() would give -1 and the scan would start
        // from the first child.
        SnackBar* bar = _notices->snackBar();
        if (!bar->isVisible()) {
            return false;
        }
        const QObjectList siblings = _window.children();
        for (qsizetype i = siblings.indexOf(bar) + 1; i < siblings.size(); ++i) {
            // The children also include objects that are not widgets, such as the layout, for
            // which the cast gives null.
            auto* w = qobject_cast<QWidget*>(siblings[i]);
            if (w && w->isVisible() && w->geometry().intersects(bar->geometry())) {
                return false;
            }
        }
        return true;
    }

    QWidget _window;
    Navigator* _nav = nullptr;
    Notices* _notices = nullptr;
    QStringList _shown;
    QStringList _finished;
};

TEST_F(NoticesTest, NoticesArrivingTogetherShowOneAfterAnother) {
    _notices->showNotice(QStringLiteral("Ayşe: selam"), 60);
    _notices->showNotice(QStringLiteral("Yeni mesaj"), 60);
    _notices->showNotice(QStringLiteral("Mehmet: ✅"), 60);
    EXPECT_EQ(_notices->currentText(), QStringLiteral("Ayşe: selam"));
    // The notice on display is not counted as queued: three calls leave one showing and two
    // waiting.
    EXPECT_EQ(_notices->queuedCount(), 2);
    EXPECT_TRUE(_notices->snackBar()->isVisible());

    // Waits on the finished list, as the shown list is already full while the last notice is still
    // up.
    ASSERT_TRUE(QTest::qWaitFor([&] { return _finished.size() == 3; }, 5000));
    const QStringList expected{QStringLiteral("Ayşe: selam"), QStringLiteral("Yeni mesaj"),
                               QStringLiteral("Mehmet: ✅")};
    EXPECT_EQ(_shown, expected);
    EXPECT_EQ(_finished, expected);
    EXPECT_FALSE(_notices->isShowing());
    EXPECT_FALSE(_notices->snackBar()->isVisible());

    // The queue is empty again: the next notice shows at once.
    _notices->showNotice(QStringLiteral("sonra"), 60);
    EXPECT_EQ(_notices->currentText(), QStringLiteral("sonra"));
}

// The second notice's 50 ms must not run while it waits, nor cut the first one short. After 200 ms
// the first is still showing and the second is still queued.
TEST_F(NoticesTest, ANoticeStaysForItsDurationBeforeTheNextOne) {
    _notices->showNotice(QStringLiteral("uzun"), 60'000);
    _notices->showNotice(QStringLiteral("sıradaki"), 50);
    QTest::qWait(200);
    EXPECT_EQ(_notices->currentText(), QStringLiteral("uzun"));
    EXPECT_EQ(_shown, QStringList{QStringLiteral("uzun")});
    EXPECT_EQ(_notices->queuedCount(), 1);
}

TEST_F(NoticesTest, ShowsOverWhicheverScreenIsOnTop) {
    _nav->push(new QLabel(QStringLiteral("chat")));
    auto* lower = new QLabel(QStringLiteral("chat"));
    _nav->push(lower);
    _notices->showNotice(QStringLiteral("Ali: merhaba"), 5000);
    EXPECT_TRUE(barOnTop());
    // Found from inside the pushed screen, as screens do.
    EXPECT_EQ(Notices::of(lower), _notices);

    // At the bottom of the window, inside it, and following its size.
    QRect bar = _notices->snackBar()->geometry();
    EXPECT_TRUE(_window.rect().contains(bar));
    // The window is 600 high, so the bar has to start below 300.
    EXPECT_GT(bar.top(), _window.height() / 2);
    // The new geometry is read without waiting, so the bar has to move as part of the window's
    // resize.
    _window.resize(1200, 800);
    bar = _notices->snackBar()->geometry();
    EXPECT_TRUE(_window.rect().contains(bar));
    EXPECT_GT(bar.top(), 800 / 2);
    // The middle of a 1200 wide window is 600; the two pixels allow for whole-number rounding of
    // the centre.
    EXPECT_NEAR(bar.center().x(), 600, 2);

    // A screen pushed while it shows does not cover it.
    _nav->push(new QLabel(QStringLiteral("another")));
    // Pushing adds a visible widget after the bar was raised, so the order has to hold without
    // another showNotice().
    EXPECT_TRUE(barOnTop());
}

// The two bad inputs end differently: an empty text shows nothing, while a zero duration is warned
// about and the text is still shown.
TEST_F(NoticesTest, BadInputIsWarnedAboutAndNothingIsLost) {
    // Takes over the log before the calls, as it holds only what is written during its lifetime.
    test::MessageCapture capture;
    _notices->showNotice(QString(), 100);
    EXPECT_FALSE(_notices->isShowing());
    _notices->showNotice(QStringLiteral("süresiz"), 0);
    EXPECT_TRUE(capture.contains(QtWarningMsg, QStringLiteral("duration")));
    EXPECT_EQ(_notices->currentText(), QStringLiteral("süresiz"));
}

TEST_F(NoticesTest, WindowWithoutNoticesHasNone) {
    QWidget other;
    EXPECT_EQ(Notices::of(&other), nullptr);
    // Null is a valid argument and gives null back, so callers need not check their widget first.
    EXPECT_EQ(Notices::of(nullptr), nullptr);
}

} // namespace
} // namespace lunvik::ui
