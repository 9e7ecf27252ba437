#include "server/accounts/session_bus.h"

#include "server/base/log.h"

#include <boost/json.hpp>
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
    _profiles.reset();
}

void SessionBus::listenProfiles(std::function<void(core::wire::SessionUser)> changed) {
    _profileChanged = std::move(changed);
    _profiles.emplace(_link, kProfilesSubject, &SessionBus::onProfile, this, /*skipOwn=*/true);
}

void SessionBus::publishProfile(const core::wire::SessionUser& user) {
    namespace json = boost::json;
    const auto field = [](const std::optional<std::string>& v) {
        return v ? json::value(*v) : json::value();
    };
    const std::string text = json::serialize(json::object{{"uid", user.uid},
                                                          {"email", field(user.email)},
                                                          {"displayName", field(user.displayName)},
                                                          {"photoURL", field(user.photoURL)}});
    const natsStatus status = _link->publishTagged(kProfilesSubject, text);
    if (status != NATS_OK && _failedSends.fetch_add(1) % 1000 == 0) {
        log::warn(std::string("sessions bus: cannot send a changed profile: ") + natsStatus_GetText(status));
    }
}

void SessionBus::onProfile(natsConnection*, natsSubscription*, natsMsg* msg, void* self) {
    namespace json = boost::json;
    auto* bus = static_cast<SessionBus*>(self);
    const std::string_view data(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
    boost::system::error_code ec;
    const json::value parsed = json::parse(data, ec);
    natsMsg_Destroy(msg);
    const json::object* object = ec ? nullptr : parsed.if_object();
    const auto text = [&](const char* name, std::optional<std::string>& out) {
        const json::value* v = object->if_contains(name);
        if (v == nullptr || (!v->is_null() && !v->is_string())) {
            return false;
        }
        if (v->is_string()) {
            out = std::string(v->get_string());
        }
        return true;
    };
    core::wire::SessionUser user;
    std::optional<std::string> uid;
    if (object == nullptr || !text("uid", uid) || !uid || uid->empty() || !text("email", user.email) ||
        !text("displayName", user.displayName) || !text("photoURL", user.photoURL)) {
        bus->noteMalformed(kProfilesSubject, "a profile");
        return;
    }
    user.uid = std::move(*uid);
    bus->_profileChanged(std::move(user));
}

void SessionBus::noteMalformed(const char* subject, const char* what) {
    if (_malformed.fetch_add(1) == 0) {
        log::warn(std::string("sessions bus: a message on ") + subject + " is not " + what + "; ignored");
    }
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
        bus->noteMalformed(kSubject, "a token hash");
        return;
    }
    bus->_revoked(std::move(hash));
}

} // namespace lunvik::server
