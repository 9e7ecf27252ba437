// Lunvik Chat: services, push hooks, then the window.
#include "app/my_app.h"
#include "platform/services/cloud_client.h"
#include "platform/ui/network_image_loader.h"
#include "platform/ui/system_notifications.h"
#include "platform/ui/uncaught_errors.h"

#include <QApplication>
#include <QCoro/QCoroTask>
#include <QLoggingCategory>
#include <QTimer>

namespace {

Q_LOGGING_CATEGORY(lcStartUp, "lunvik.startup")

QCoro::Task<void> _backgroundMessageHandler(lunvik::cloud::RemoteMessage message) {
    (void)message;
    (void)lunvik::services::CloudClient::instance();
    co_return;
}

} // namespace

int main(int argc, char** argv) {
    // The program reads no arguments, and so offers Qt's own (-platform, -stylesheet, ...) none either.
    int qtArgc = 1;
    char programName[] = "lunvik";
    char* qtArgv[] = {argc > 0 ? argv[0] : programName, nullptr};
    QApplication application(qtArgc, qtArgv);
    lunvik::services::CloudClient& cloud = lunvik::services::CloudClient::instance();
    // Pictures come from this server, and avatars never from the reader's own network unless it is there.
    lunvik::ui::NetworkImageLoader::instance()->setServer(cloud.connection().url());
    lunvik::services::PushClient& push = cloud.messaging();
    // What the desktop does for an application that is not in front.
    push.setSystemNotifier([](const QString& title, const QString& body) {
        (void)lunvik::ui::showSystemNotification(title, body);
    });
    // Failures no caller can take (a live query's callback, the background handler) end up there too.
    lunvik::cloud::setUncaughtErrorHandler(
        [](std::exception_ptr error) { lunvik::ui::reportUncaught(error); });

    std::unique_ptr<lunvik::app::MyApp> window;
    auto startUp = [&]() -> QCoro::Task<void> {
        try {
            (void)co_await push.requestPermission();
            push.onBackgroundMessage(&_backgroundMessageHandler);
            window = std::make_unique<lunvik::app::MyApp>(application, cloud.auth(), cloud.database(),
                                                          cloud.storage(), cloud.messaging());
            window->watchConnection(cloud.connection());
            window->show();
        } catch (const std::exception& error) {
            // No window would ever come: say why and end, rather than run on invisibly.
            qCCritical(lcStartUp).noquote() << "Lunvik Chat cannot start:" << error.what();
            QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(1); });
        }
    };
    lunvik::ui::spawn(startUp());
    const int code = QApplication::exec();
    window.reset();
    return code;
}
