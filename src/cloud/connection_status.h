// Whether the client reaches the service right now, as the application frame shows it.
#pragma once

#include "cloud/subscription.h"

#include <QObject>
#include <functional>

namespace lunvik::cloud {

class ConnectionStatus {
public:
    virtual ~ConnectionStatus() = default;

    // True from a failed attempt or a lost connection until a connection opens again; false while the
    // first attempt is still under way, so a start that connects shows nothing.
    [[nodiscard]] virtual bool isDown() const = 0;
    // onChange(down) on every change, on the UI thread; never after `context` is destroyed or the
    // subscription dropped.
    [[nodiscard]] virtual Subscription downChanges(QObject* context,
                                                   std::function<void(bool down)> onChange) = 0;
};

} // namespace lunvik::cloud
