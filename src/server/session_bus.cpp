#include "server/session_bus.h"

#include "core/error.h"
#include "server/log.h"

#include <sodium.h>

namespace lunvik::server {
namespace {

constexpr std::size_t kHashBytes = 32;

void check(natsStatus status, const std::string& what) {
    if (status != NATS_OK) {
        core::fail("unavailable", "NATS, " + what + ": " + natsStatus_GetText(status));
    }
}

} // namespace

SessionBus::SessionBus(const std::string& url, std::function<void(std::string tokenHash)> revoked)
    : _revoked(std::move(revoked)) {
    const std::string where = log::withoutCredentials(url);
    try {
        check(natsOptions_Create(&_options), "options");
        check(natsOptions_SetURL(_options, url.c_str()), "address " + where);
        check(natsOptions_SetName(_options, "lunvik-cloud sessions"), "options");
        // This instance has ended its own connections of the session already.
        check(natsOptions_SetNoEcho(_options, true), "options");
        check(natsOptions_SetMaxReconnect(_options, -1), "options");
        check(natsOptions_SetReconnectWait(_options, 250), "options");
        check(natsOptions_SetReconnectBufSize(_options, 1 << 20), "options");
        check(natsConnection_Connect(&_connection, _options), "connect to " + where);
        check(natsConnection_Subscribe(&_subscription, _connection, kSubject, &SessionBus::onMessage, this),
              std::string("subscribe to ") + kSubject);
        // The subscription is live on the server before anything is published.
        check(natsConnection_Flush(_connection), "flush");
    } catch (...) {
        close();
        throw;
    }
}

SessionBus::~SessionBus() {
    close();
}

void SessionBus::close() {
    if (_subscription != nullptr) {
        // Waits for a message being handled, so that none arrives after this.
        if (natsSubscription_Drain(_subscription) == NATS_OK) {
            (void)natsSubscription_WaitForDrainCompletion(_subscription, 2000);
        } else {
            (void)natsSubscription_Unsubscribe(_subscription);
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

void SessionBus::publish(std::string_view tokenHash) {
    char hex[kHashBytes * 2 + 1];
    if (tokenHash.size() != kHashBytes) {
        log::error("sessions bus: a token hash of " + std::to_string(tokenHash.size()) + " bytes; not sent");
        return;
    }
    sodium_bin2hex(hex, sizeof hex, reinterpret_cast<const unsigned char*>(tokenHash.data()), tokenHash.size());
    const natsStatus status = natsConnection_Publish(_connection, kSubject, hex, static_cast<int>(kHashBytes * 2));
    if (status != NATS_OK && _failedSends.fetch_add(1) % 1000 == 0) {
        log::warn(std::string("sessions bus: cannot send a sign-out: ") + natsStatus_GetText(status));
    }
}

void SessionBus::onMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* self) {
    auto* bus = static_cast<SessionBus*>(self);
    const std::string_view data(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
    std::string hash(kHashBytes, '\0');
    std::size_t length = 0;
    const bool ok = data.size() == kHashBytes * 2 &&
                    sodium_hex2bin(reinterpret_cast<unsigned char*>(hash.data()), hash.size(), data.data(),
                                   data.size(), nullptr, &length, nullptr) == 0 &&
                    length == kHashBytes;
    // `data` points into the message, so it can be released only after the decoding.
    natsMsg_Destroy(msg);
    if (!ok) {
        if (bus->_malformed.fetch_add(1) == 0) {
            log::warn(std::string("sessions bus: a message on ") + kSubject + " is not a token hash; ignored");
        }
        return;
    }
    bus->_revoked(std::move(hash));
}

} // namespace lunvik::server
