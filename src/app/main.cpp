// Lunvik Chat: services, push hooks, then the window.
#include "app/my_app.h"
#include "platform/services/cloud_client.h"
#include "platform/ui/system_notifications.h"
#include "platform/ui/uncaught_errors.h"

#include <QApplication>
#include <QCoro/QCoroTask>

namespace {

QCoro::Task<void> _backgroundMessageHandler(lunvik::cloud::RemoteMessage message) {
    (void)message;
    (void)lunvik::services::CloudClient::instance();
    co_return;
}

} // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    lunvik::services::CloudClient& cloud = lunvik::services::CloudClient::instance();
    lunvik::services::PushClient& push = cloud.messaging();
    // What the desktop does for an application that is not in front.
    push.setSystemNotifier([](const QString& title, const QString& body) {
        (void)lunvik::ui::showSystemNotification(title, body);
    });
    push.setUncaughtErrorHandler([](std::exception_ptr error) { lunvik::ui::reportUncaught(error); });

    std::unique_ptr<lunvik::app::MyApp> window;
    auto startUp = [&]() -> QCoro::Task<void> {
        (void)co_await push.requestPermission();
        push.onBackgroundMessage(&_backgroundMessageHandler);
        window = std::make_unique<lunvik::app::MyApp>(application, cloud.auth(), cloud.database(),
                                                      cloud.storage(), cloud.messaging());
        window->show();
    };
    lunvik::ui::spawn(startUp());
    const int code = QApplication::exec();
    window.reset();
    return code;
}
