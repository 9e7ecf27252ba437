#include "server/accounts/session_bus.h"

#include "server/base/log.h"

#include <sodium.h>

namespace lunvik::server {
namespace {

constexpr std::size_t kHashBytes = 32;

} // namespace

SessionBus::SessionBus(std::shared_ptr<nats::Link> link) : _link(std::move(link)) {}

SessionBus::~SessionBus() {
    stop();
}

void SessionBus::listen(std::function<void(std::string tokenHash)> revoked) {
    _revoked = std::move(revoked);
    // This instance has ended its own connections of the session already.
    _subscription.emplace(_link, kSubject, &SessionBus::onMessage, this,
                          /*skipOwn=*/true);
}

void SessionBus::stop() {
    _subscription.reset();
}

void SessionBus::publish(std::string_view tokenHash) {
    char hex[kHashBytes * 2 + 1];
    if (tokenHash.size() != kHashBytes) {
        log::error("sessions bus: a token hash of " + std::to_string(tokenHash.size()) + " bytes; not sent");
        return;
    }
    sodium_bin2hex(hex, sizeof hex, reinterpret_cast<const unsigned char*>(tokenHash.data()),
                   tokenHash.size());
    const natsStatus status = _link->publishTagged(kSubject, std::string_view(hex, kHashBytes * 2));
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
    natsMsg_Destroy(msg);
    if (!ok) {
        if (bus->_malformed.fetch_add(1) == 0) {
            log::warn(std::string("sessions bus: a message on ") + kSubject +
                      " is not a token hash; ignored");
        }
        return;
    }
    bus->_revoked(std::move(hash));
}

} // namespace lunvik::server
