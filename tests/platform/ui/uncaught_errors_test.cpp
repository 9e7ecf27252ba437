/*
 * Checks that a failure nobody catches ends as a critical log message, both when it is passed to
 * reportUncaught directly and when it escapes a coroutine given to spawn. Small coroutines stand
 * for the ways a handler can end: a throw before any suspension, a throw after a timer, a throw of
 * something that is no std::exception, and success. MessageCapture collects what is logged, and
 * the spawned cases need the event loop to run before their messages appear.
 */
#include "message_capture.h"
#include "platform/ui/uncaught_errors.h"

#include <QCoro/QCoroTimer>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>
#include <stdexcept>

namespace lunvik::ui {
namespace {

using test::MessageCapture;

QCoro::Task<> failAfterATick(QString text) {
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(5);
    co_await timer;
    throw std::runtime_error(text.toStdString());
}

QCoro::Task<> failAtOnce() {
    // The co_return after this throw is never reached, but it makes the function a coroutine, so
    // the exception ends up in the task instead of leaving the call.
    throw std::logic_error("failed before its first suspension");
    co_return;
}

QCoro::Task<> throwAnInt() {
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(1);
    co_await timer;
    throw 42;
}

QCoro::Task<> succeed(bool* done) {
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(1);
    co_await timer;
    *done = true;
}

TEST(UncaughtErrorsTest, LogsTheFailuresText) {
    MessageCapture capture;
    reportUncaught(
        std::runtime_error("[lunvik_database/permission-denied] Missing or insufficient permissions."));
    EXPECT_TRUE(
        capture.contains(QtCriticalMsg, QStringLiteral("[lunvik_database/permission-denied] Missing")));

    reportUncaught(std::make_exception_ptr(7));
    EXPECT_TRUE(capture.contains(QtCriticalMsg, QStringLiteral("unknown type")));

    reportUncaught(std::make_exception_ptr(std::invalid_argument("Ş ve ❌ kalır")));
    EXPECT_TRUE(capture.contains(QtCriticalMsg, QStringLiteral("Ş ve ❌ kalır")));

    const size_t before = capture.messages().size();
    // A null exception_ptr holds no failure, so the message count must stay as it was.
    reportUncaught(std::exception_ptr());
    EXPECT_EQ(capture.messages().size(), before);
}

TEST(UncaughtErrorsTest, SpawnedHandlersHandTheirFailuresOver) {
    MessageCapture capture;
    spawn(failAfterATick(QStringLiteral("after a tick")));
    spawn(failAtOnce());
    spawn(throwAnInt());
    bool done = false;
    spawn(succeed(&done));

    // No waiting here: this coroutine never suspends, so its failure is logged before spawn
    // returns.
    EXPECT_TRUE(capture.contains(QtCriticalMsg, QStringLiteral("failed before its first suspension")));
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return capture.contains(QtCriticalMsg, QStringLiteral("after a tick")); }));
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return capture.contains(QtCriticalMsg, QStringLiteral("unknown type")); }));
    // succeed writes through a pointer to this local, so the test must not return before the flag
    // is set.
    EXPECT_TRUE(QTest::qWaitFor([&] { return done; }));
    int criticals = 0;
    for (const auto& [type, text] : capture.messages()) {
        criticals += type == QtCriticalMsg ? 1 : 0;
    }
    EXPECT_EQ(criticals, 3);
}

} // namespace
} // namespace lunvik::ui
