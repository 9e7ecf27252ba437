// The word between the instances of a cluster that messages wait in PostgreSQL for a device whose
// connection one of them holds: plain NATS (no JetStream), one subject per instance. A word lost
// loses no message: it waits until the device connects again.
#pragma once

#include "server/infra/nats_link.h"

#include <cstdint>
#include <functional>
#include <nats/nats.h>
#include <string>
#include <vector>

namespace lunvik::server {

class PushRelay {
public:
    // Connects and listens on lunvik.push.<instance>; `wake` gets the device tokens named to this
    // instance, on a thread of libnats. Throws core::Error("unavailable") when it cannot connect.
    PushRelay(const std::string& url, std::int64_t instance, std::function<void(std::vector<std::string>)> wake);
    ~PushRelay();
    PushRelay(const PushRelay&) = delete;
    PushRelay& operator=(const PushRelay&) = delete;

    // Tells `instance` that messages wait for `tokens`. Failures are logged.
    void wake(std::int64_t instance, const std::vector<std::string>& tokens);

private:
    static void onMessage(natsConnection* nc, natsSubscription* sub, natsMsg* msg, void* self);

    std::function<void(std::vector<std::string>)> _wake;
    nats::Link _link;
};

} // namespace lunvik::server
