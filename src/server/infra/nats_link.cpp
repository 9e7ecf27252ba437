#include "server/infra/nats_link.h"

#include "core/error.h"
#include "server/base/log.h"

namespace lunvik::server::nats {

void check(natsStatus status, const std::string& what) {
    if (status != NATS_OK) {
        core::fail("unavailable", "NATS, " + what + ": " + natsStatus_GetText(status));
    }
}

Link::Link(const std::string& url, const LinkOptions& options) {
    const std::string where = log::withoutCredentials(url);
    try {
        check(natsOptions_Create(&_options), "options");
        check(natsOptions_SetURL(_options, url.c_str()), "address " + where);
        check(natsOptions_SetName(_options, options.name), "options");
        check(natsOptions_SetNoEcho(_options, options.noEcho), "options");
        // Away for any length of time, it is tried again.
        check(natsOptions_SetMaxReconnect(_options, -1), "options");
        check(natsOptions_SetReconnectWait(_options, 250), "options");
        check(natsOptions_SetReconnectBufSize(_options, options.reconnectBufferBytes), "options");
        // Written to the socket by the call that publishes: the library's own flusher waits a
        // millisecond before each write to gather more, and a commit's notice waited for it.
        check(natsOptions_SetSendAsap(_options, true), "options");
        check(natsConnection_Connect(&_connection, _options), "connect to " + where);
    } catch (...) {
        close();
        throw;
    }
}

Link::~Link() {
    close();
}

void Link::subscribe(const std::string& subject, natsMsgHandler handler, void* closure) {
    natsSubscription* subscription = nullptr;
    check(natsConnection_Subscribe(&subscription, _connection, subject.c_str(), handler, closure),
          "subscribe to " + subject);
    _subscriptions.push_back(subscription);
    check(natsConnection_Flush(_connection), "flush");
}

void Link::unsubscribeAll() {
    for (natsSubscription* subscription : _subscriptions) {
        // Waits for a message being handled, so that none arrives after this.
        if (natsSubscription_Drain(subscription) == NATS_OK) {
            (void)natsSubscription_WaitForDrainCompletion(subscription, 2000);
        } else {
            (void)natsSubscription_Unsubscribe(subscription);
        }
        natsSubscription_Destroy(subscription);
    }
    _subscriptions.clear();
}

natsStatus Link::publish(const std::string& subject, std::string_view bytes) {
    return natsConnection_Publish(_connection, subject.c_str(), bytes.data(), static_cast<int>(bytes.size()));
}

bool Link::connected() const {
    return natsConnection_Status(_connection) == NATS_CONN_STATUS_CONNECTED;
}

void Link::close() {
    unsubscribeAll();
    if (_connection != nullptr) {
        natsConnection_Destroy(_connection);
        _connection = nullptr;
    }
    if (_options != nullptr) {
        natsOptions_Destroy(_options);
        _options = nullptr;
    }
}

} // namespace lunvik::server::nats
