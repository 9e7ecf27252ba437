#include "server/push/push_nats.h"

#include "server/base/log.h"
#include "server/push/device_token.h"

namespace lunvik::server {
namespace {

std::string subjectOf(std::int64_t instance) {
    return "lunvik.push." + std::to_string(instance);
}

} // namespace

NatsPushRelay::NatsPushRelay(std::shared_ptr<nats::Link> link, std::int64_t instance)
    : _link(std::move(link)), _instance(instance) {}

NatsPushRelay::~NatsPushRelay() {
    stop();
}

void NatsPushRelay::listen(std::function<void(std::vector<std::string>)> wake) {
    _wake = std::move(wake);
    // Subscribed on the server before any other instance may look for this one.
    _subscription.emplace(_link, subjectOf(_instance), &NatsPushRelay::onMessage, this);
}

void NatsPushRelay::stop() {
    _subscription.reset();
}

void NatsPushRelay::wake(std::int64_t instance, const std::vector<std::string>& tokens) {
    std::string body;
    for (const auto& t : tokens) {
        body += t;
        body += '\n';
    }
    const natsStatus status = _link->publish(subjectOf(instance), body);
    if (status != NATS_OK) {
        log::warn(std::string("push: cannot tell another instance that messages wait (they wait for the "
                              "device's next connection): ") +
                  natsStatus_GetText(status));
    }
}

void NatsPushRelay::onMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* self) {
    auto* relay = static_cast<NatsPushRelay*>(self);
    const std::string_view data(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
    std::vector<std::string> tokens;
    std::size_t start = 0;
    while (start < data.size()) {
        std::size_t end = data.find('\n', start);
        if (end == std::string_view::npos) {
            end = data.size();
        }
        const std::string_view token = data.substr(start, end - start);
        // Only well-formed tokens: anyone on the bus could write here.
        if (isDeviceToken(token)) {
            tokens.emplace_back(token);
        }
        start = end + 1;
    }
    natsMsg_Destroy(msg);
    if (!tokens.empty()) {
        try {
            relay->_wake(std::move(tokens));
        } catch (const std::exception& e) {
            log::error(std::string("push: ") + e.what());
        }
    }
}

} // namespace lunvik::server
