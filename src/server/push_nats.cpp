#include "server/push_nats.h"

#include "core/error.h"
#include "server/log.h"
#include "server/push.h"

namespace lunvik::server {
namespace {

void check(natsStatus status, const std::string& what) {
    if (status != NATS_OK) {
        core::fail("unavailable", "NATS, " + what + ": " + natsStatus_GetText(status));
    }
}

std::string subjectOf(std::int64_t instance) {
    return "lunvik.push." + std::to_string(instance);
}

} // namespace

PushRelay::PushRelay(const std::string& url, std::int64_t instance,
                     std::function<void(std::vector<std::string>)> wake)
    : _wake(std::move(wake)) {
    try {
        check(natsOptions_Create(&_options), "options");
        check(natsOptions_SetURL(_options, url.c_str()), "address");
        check(natsOptions_SetName(_options, "lunvik-cloud push"), "options");
        check(natsOptions_SetMaxReconnect(_options, -1), "options");
        check(natsOptions_SetReconnectWait(_options, 250), "options");
        check(natsConnection_Connect(&_connection, _options), "connect");
        check(natsConnection_Subscribe(&_subscription, _connection, subjectOf(instance).c_str(), &PushRelay::onMessage,
                                       this),
              "subscribe");
        // Subscribed on the server before any other instance may look for this one.
        check(natsConnection_Flush(_connection), "flush");
    } catch (...) {
        close();
        throw;
    }
}

PushRelay::~PushRelay() {
    close();
}

void PushRelay::close() {
    if (_subscription != nullptr) {
        // Waits for a word being handled, so that none arrives after this.
        if (natsSubscription_Unsubscribe(_subscription) == NATS_OK) {
            (void)natsSubscription_WaitForDrainCompletion(_subscription, 2000);
        }
        natsSubscription_Destroy(_subscription);
        _subscription = nullptr;
    }
    if (_connection != nullptr) {
        natsConnection_Destroy(_connection);
        _connection = nullptr;
    }
    if (_options != nullptr) {
        natsOptions_Destroy(_options);
        _options = nullptr;
    }
}

void PushRelay::wake(std::int64_t instance, const std::vector<std::string>& tokens) {
    std::string body;
    for (const auto& t : tokens) {
        body += t;
        body += '\n';
    }
    const natsStatus status =
        natsConnection_Publish(_connection, subjectOf(instance).c_str(), body.data(), static_cast<int>(body.size()));
    if (status != NATS_OK) {
        log::warn(std::string("push: cannot tell another instance that messages wait (they wait for the "
                              "device's next connection): ") +
                  natsStatus_GetText(status));
    }
}

void PushRelay::onMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* self) {
    auto* relay = static_cast<PushRelay*>(self);
    const std::string_view data(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
    std::vector<std::string> tokens;
    std::size_t start = 0;
    while (start < data.size()) {
        std::size_t end = data.find('\n', start);
        if (end == std::string_view::npos) {
            // A last token without a newline still counts.
            end = data.size();
        }
        const std::string_view token = data.substr(start, end - start);
        // Only well-formed tokens: anyone on the bus could write here.
        if (isDeviceToken(token)) {
            tokens.emplace_back(token);
        }
        start = end + 1;
    }
    // The tokens were copied out above; the view into the message's data ends here.
    natsMsg_Destroy(msg);
    if (!tokens.empty()) {
        // The caller is libnats, C code that a C++ exception must not unwind through.
        try {
            relay->_wake(std::move(tokens));
        } catch (const std::exception& e) {
            log::error(std::string("push: ") + e.what());
        }
    }
}

} // namespace lunvik::server
