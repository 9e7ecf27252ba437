#include "server/infra/nats_link.h"

#include "core/error.h"
#include "core/random_id.h"
#include "server/base/log.h"

#include <algorithm>
#include <vector>

namespace lunvik::server::nats {

namespace {

constexpr const char* kOriginHeader = "Lunvik-Origin";

} // namespace

std::vector<std::string> serverList(std::string_view urls) {
    std::vector<std::string> out;
    for (std::size_t from = 0; from <= urls.size();) {
        const std::size_t comma = std::min(urls.find(',', from), urls.size());
        out.emplace_back(urls.substr(from, comma - from));
        from = comma + 1;
    }
    return out;
}

void drainAndDestroy(natsSubscription* subscription) {
    if (natsSubscription_Drain(subscription) == NATS_OK) {
        (void)natsSubscription_WaitForDrainCompletion(subscription, 2000);
    } else {
        (void)natsSubscription_Unsubscribe(subscription);
    }
    natsSubscription_Destroy(subscription);
}

void check(natsStatus status, const std::string& what) {
    if (status != NATS_OK) {
        core::fail("unavailable", "NATS, " + what + ": " + natsStatus_GetText(status));
    }
}

Link::Link(const std::string& url, const LinkOptions& options) : _origin(core::randomHex(16)) {
    const std::string where = log::withoutCredentials(url);
    try {
        check(natsOptions_Create(&_options), "options");
        // Several servers of one cluster, comma-separated: any of them will do, and the others
        // are where it goes should that one be lost.
        std::vector<std::string> servers = serverList(url);
        std::erase_if(servers, [](const std::string& server) { return server.empty(); });
        std::vector<const char*> names;
        for (const std::string& server : servers) {
            names.push_back(server.c_str());
        }
        check(natsOptions_SetServers(_options, names.data(), static_cast<int>(names.size())),
              "address " + where);
        check(natsOptions_SetName(_options, options.name), "options");
        check(natsOptions_SetNoEcho(_options, options.noEcho), "options");
        // Away for any length of time, it is tried again.
        check(natsOptions_SetMaxReconnect(_options, -1), "options");
        check(natsOptions_SetReconnectWait(_options, 250), "options");
        check(natsOptions_SetReconnectBufSize(_options, options.reconnectBufferBytes), "options");
        check(natsOptions_SetPingInterval(_options, options.pingIntervalMs), "options");
        check(natsOptions_SetMaxPingsOut(_options, options.maxPingsOut), "options");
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
        drainAndDestroy(subscription);
    }
    _subscriptions.clear();
}

natsStatus Link::publish(const std::string& subject, std::string_view bytes) {
    return natsConnection_Publish(_connection, subject.c_str(), bytes.data(), static_cast<int>(bytes.size()));
}

natsStatus Link::publishTagged(const std::string& subject, std::string_view bytes) {
    natsMsg* msg = nullptr;
    natsStatus status =
        natsMsg_Create(&msg, subject.c_str(), nullptr, bytes.data(), static_cast<int>(bytes.size()));
    if (status == NATS_OK) {
        status = tag(msg);
    }
    if (status == NATS_OK) {
        status = natsConnection_PublishMsg(_connection, msg);
    }
    natsMsg_Destroy(msg);
    return status;
}

natsStatus Link::tag(natsMsg* msg) const {
    return natsMsgHeader_Set(msg, kOriginHeader, _origin.c_str());
}

bool Link::ownMessage(natsMsg* msg) const {
    const char* origin = nullptr;
    return natsMsgHeader_Get(msg, kOriginHeader, &origin) == NATS_OK && origin != nullptr &&
           _origin == origin;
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

Subscription::Subscription(std::shared_ptr<Link> link, const std::string& subject, natsMsgHandler handler,
                           void* closure, bool skipOwn)
    : _link(std::move(link)), _handler(handler), _closure(closure), _skipOwn(skipOwn) {
    check(
        natsConnection_Subscribe(&_subscription, _link->get(), subject.c_str(), &Subscription::deliver, this),
        "subscribe to " + subject);
    try {
        check(natsConnection_Flush(_link->get()), "flush");
    } catch (...) {
        end();
        throw;
    }
}

void Subscription::deliver(natsConnection* nc, natsSubscription* sub, natsMsg* msg, void* self) {
    auto* subscription = static_cast<Subscription*>(self);
    if (subscription->_skipOwn && subscription->_link->ownMessage(msg)) {
        natsMsg_Destroy(msg);
        return;
    }
    subscription->_handler(nc, sub, msg, subscription->_closure);
}

void Subscription::end() {
    if (_subscription != nullptr) {
        drainAndDestroy(_subscription);
        _subscription = nullptr;
    }
}

} // namespace lunvik::server::nats
