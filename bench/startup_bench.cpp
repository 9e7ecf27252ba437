// Lunvik Chat's start-up: time from main() to the first painted frame of the splash screen, and the
// client's resident memory once the home screen shows (signed in against a local Lunvik Cloud).
// Prints figures; asserts nothing. Runs offscreen unless QT_QPA_PLATFORM says otherwise.
//
//   lunvik_startup_bench
#include "app/my_app.h"
#include "app/splash_gate.h"
#include "bench_loop.h"
#include "bench_util.h"
#include "core/random_id.h"
#include "platform/services/cloud_client.h"
#include "platform/ui/navigator.h"
#include "platform/ui/uncaught_errors.h"
#include "screens/home/home_page.h"
#include "support/server_process.h"

#include <QApplication>
#include <QCoro/QCoroTask>
#include <QDeadlineTimer>
#include <QEvent>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

using lunvik::bench::statusMiB;

// Notes the first paint of the splash screen.
class FirstSplashPaint : public QObject {
public:
    std::optional<Clock::time_point> at;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!at && event->type() == QEvent::Paint && qobject_cast<lunvik::app::SplashGate*>(watched)) {
            at = Clock::now();
        }
        return false;
    }
};

bool runUntil(const std::function<bool()>& done, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!done() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return done();
}

} // namespace

int main(int argc, char** argv) {
    lunvik::bench::offscreenUnlessSet();
    lunvik::test::ServerProcess server;
    const std::string url = "ws://" + server.host() + ":" + std::to_string(server.port()) + "/v1/ws";

    const Clock::time_point start = Clock::now();
    QApplication application(argc, argv);
    FirstSplashPaint firstPaint;
    application.installEventFilter(&firstPaint);

    lunvik::services::CloudClient cloud{QUrl(QString::fromStdString(url))};
    lunvik::app::MyApp window(application, cloud.auth(), cloud.database(), cloud.storage(),
                              cloud.messaging());
    window.show();
    if (!runUntil([&] { return firstPaint.at.has_value(); }, 10000)) {
        std::printf("the splash screen was never painted\n");
        return 1;
    }
    const double firstFrameMs = std::chrono::duration<double, std::milli>(*firstPaint.at - start).count();
    const double splashRss = statusMiB("VmRSS");

    // Sign up (which signs in); the gate then shows the home screen.
    const QString email = QString::fromStdString("bench." + lunvik::core::randomHex(4) + "@example.test");
    auto signUp = [&]() -> QCoro::Task<void> {
        (void)co_await cloud.auth().createUserWithEmailAndPassword(email, QStringLiteral("correct-horse-7"));
    };
    lunvik::ui::spawn(signUp());
    if (!runUntil([&] { return window.findChild<lunvik::screens::HomePage*>() != nullptr; }, 20000)) {
        std::printf("the home screen never showed\n");
        return 1;
    }
    runUntil([] { return false; }, 500); // let it paint and settle
    std::printf("start-up: first painted splash frame %.1f ms after main() (QApplication included)\n",
                firstFrameMs);
    std::printf("resident memory: %.1f MiB at the splash, %.1f MiB on the home screen (peak %.1f MiB)\n",
                splashRss, statusMiB("VmRSS"), statusMiB("VmHWM"));
    std::printf("platform: %s\n", qgetenv("QT_QPA_PLATFORM").constData());
    return 0;
}
