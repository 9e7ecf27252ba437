// Lunvik Chat: services, push hooks, then the window.
#include "app/my_app.h"
#include "app/push_client.h"
#include "platform/services/cloud_client.h"
#include "platform/ui/uncaught_errors.h"

#include <QApplication>
#include <QCoro/QCoroTask>
#include <QTimer>

namespace {

QCoro::Task<void> _backgroundMessageHandler(lunvik::app::PushMessage message) {
    (void)message;
    (void)lunvik::services::CloudClient::instance();
    co_return;
}

} // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    lunvik::services::CloudClient& cloud = lunvik::services::CloudClient::instance();
    lunvik::app::PushClient& push = lunvik::app::PushClient::instance();

    std::unique_ptr<lunvik::app::MyApp> window;
    auto startUp = [&]() -> QCoro::Task<void> {
        (void)co_await push.requestPermission();
        push.onBackgroundMessage(&_backgroundMessageHandler);
        window = std::make_unique<lunvik::app::MyApp>(application, cloud.auth(), cloud.database(),
                                                      cloud.storage());
        window->show();
    };
    lunvik::ui::spawn(startUp());
    const int code = QApplication::exec();
    window.reset();
    return code;
}
