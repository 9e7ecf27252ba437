#include "server/accounts/session_bus.h"

#include "core/error.h"
#include "server/base/log.h"
#include "server/infra/nats_stream.h"

#include <boost/json.hpp>
#include <sodium.h>
#include <limits>
#include <utility>

namespace lunvik::server {
namespace {

constexpr std::size_t kHashBytes = 32;
constexpr std::int64_t kNanosPerMilli = 1'000'000;
// How long a send waits for the stream's acknowledgement, and for the next try after a refusal.
constexpr std::int64_t kStoreWaitMs = 2000;
constexpr auto kRetryWait = std::chrono::milliseconds(250);
// How often the stream is read for what the plain subscription missed.
constexpr auto kReadEvery = std::chrono::seconds(1);
constexpr std::int64_t kQuickWaitMs = 1000;

} // namespace

SessionBus::SessionBus(std::shared_ptr<nats::Link> link, int replicas) : _link(std::move(link)) {
    nats::check(natsConnection_JetStream(&_js, _link->get(), nullptr), "JetStream");
    try {
        jsOptions quick;
        jsOptions_Init(&quick);
        quick.Wait = kQuickWaitMs;
        nats::check(natsConnection_JetStream(&_jsQuick, _link->get(), &quick), "JetStream");
        (void)nats::ensureStream(_js, {.name = kStream,
                                       .subject = kSubject,
                                       .keep = kKeep,
                                       .maxBytes = std::int64_t{64} << 20,
                                       .replicas = replicas});
    } catch (...) {
        jsCtx_Destroy(_jsQuick);
        jsCtx_Destroy(_js);
        throw;
    }
    _sender = std::thread([this] { sendAll(); });
}

SessionBus::~SessionBus() {
    stop();
    jsCtx_Destroy(_jsQuick);
    jsCtx_Destroy(_js);
}

void SessionBus::listen(std::function<void(std::string tokenHash)> revoked) {
    _revoked = std::move(revoked);
    // What is signed out from now on: a session signed out before is gone from the store already.
    jsStreamInfo* info = nullptr;
    jsErrCode error = static_cast<jsErrCode>(0);
    nats::check(js_GetStreamInfo(&info, _js, kStream, nullptr, &error), std::string("stream ") + kStream);
    _read = info->State.LastSeq;
    jsStreamInfo_Destroy(info);
    // This instance has ended its own connections of the session already.
    _subscription.emplace(_link, kSubject, &SessionBus::onMessage, this, /*skipOwn=*/true);
    _reader = std::thread([this] { readStream(); });
}

void SessionBus::readStream() {
    std::unique_lock lock(_sendMutex);
    while (!_wake.wait_for(lock, kReadEvery, [this] { return _stopping; })) {
        lock.unlock();
        if (_link->connected()) {
            readStoredOnce();
        }
        lock.lock();
    }
}

// Most of it came on the subscription already: taken twice, which a sign-out does not mind.
void SessionBus::readStoredOnce() {
    jsStreamInfo* info = nullptr;
    jsErrCode error = static_cast<jsErrCode>(0);
    if (js_GetStreamInfo(&info, _jsQuick, kStream, nullptr, &error) != NATS_OK || info == nullptr) {
        return; // asked again in a second
    }
    const std::uint64_t first = info->State.FirstSeq;
    const std::uint64_t last = info->State.LastSeq;
    jsStreamInfo_Destroy(info);
    if (first > _read + 1 && last > _read) {
        // Gone from the stream before this instance read them: left to the re-check.
        log::warn("sessions bus: sign-outs " + std::to_string(_read + 1) + " to " + std::to_string(first - 1) +
                  " were no longer on the stream; their sessions end at the next re-check");
        _read = first - 1;
    }
    while (_read < last) {
        natsMsg* msg = nullptr;
        error = static_cast<jsErrCode>(0);
        const natsStatus status = js_GetMsg(&msg, _jsQuick, kStream, _read + 1, nullptr, &error);
        if (status != NATS_OK && error != JSNoMessageFoundErr) {
            return; // from there again in a second
        }
        ++_read;
        if (msg != nullptr) {
            if (_link->ownMessage(msg)) {
                natsMsg_Destroy(msg);
            } else {
                take(msg);
            }
        }
    }
}

void SessionBus::stop() {
    std::size_t dropped = 0;
    {
        std::lock_guard lock(_sendMutex);
        if (!std::exchange(_stopping, true)) {
            dropped = _unsent.size();
        }
    }
    _wake.notify_all();
    if (_reader.joinable()) {
        _reader.join();
    }
    _subscription.reset();
    _profiles.reset();
    if (_sender.joinable()) {
        _sender.join();
    }
    if (dropped > 0) {
        log::warn("sessions bus: " + std::to_string(dropped) +
                  " sign-outs were not stored on the bus; the other instances end those sessions at their "
                  "next re-check");
    }
}

void SessionBus::sendAll() {
    std::unique_lock lock(_sendMutex);
    bool failing = false;
    while (true) {
        _wake.wait(lock, [this] { return _stopping || !_unsent.empty(); });
        if (_stopping) {
            return;
        }
        const std::string hex = _unsent.front();
        lock.unlock();
        // Not while away from every nats-server: each try would wait in the link's buffer, and go
        // out with the others at the reconnection.
        const bool stored = _link->connected() && store(hex);
        lock.lock();
        if (stored) {
            if (!_unsent.empty() && _unsent.front() == hex) {
                _unsent.pop_front();
            }
            if (std::exchange(failing, false)) {
                log::info("sessions bus: sign-outs are stored on the bus again");
            }
            continue;
        }
        if (!std::exchange(failing, true)) {
            log::warn("sessions bus: a sign-out is not stored on the bus yet; trying again");
        }
        _wake.wait_for(lock, kRetryWait, [this] { return _stopping; });
    }
}

bool SessionBus::store(const std::string& hex) {
    natsMsg* msg = nullptr;
    natsStatus status = natsMsg_Create(&msg, kSubject, nullptr, hex.data(), static_cast<int>(hex.size()));
    if (status == NATS_OK) {
        // This instance has ended its own connections of the session already.
        status = _link->tag(msg);
    }
    jsPubAck* ack = nullptr;
    if (status == NATS_OK) {
        jsPubOptions options;
        jsPubOptions_Init(&options);
        options.MaxWait = kStoreWaitMs;
        options.MsgId = hex.c_str(); // a try whose acknowledgement was lost is stored once
        options.ExpectStream = kStream;
        jsErrCode error = static_cast<jsErrCode>(0);
        status = js_PublishMsg(&ack, _js, msg, &options, &error);
    }
    jsPubAck_Destroy(ack);
    natsMsg_Destroy(msg);
    if (status != NATS_OK) {
        _failedSends.fetch_add(1);
        return false;
    }
    return true;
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
    {
        std::lock_guard lock(_sendMutex);
        if (_stopping) {
            return;
        }
        if (_unsent.size() >= kMaxUnsent) {
            _unsent.pop_front();
            if (_failedSends.fetch_add(1) % 1000 == 0) {
                log::warn("sessions bus: too many sign-outs wait for the bus; the oldest is left to the "
                          "other instances' re-check");
            }
        }
        _unsent.emplace_back(hex, kHashBytes * 2);
    }
    _wake.notify_all(); // the watch waits on it too
}

void SessionBus::onMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* self) {
    static_cast<SessionBus*>(self)->take(msg);
}

void SessionBus::take(natsMsg* msg) {
    const std::string_view data(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
    std::string hash(kHashBytes, '\0');
    std::size_t length = 0;
    const bool ok = data.size() == kHashBytes * 2 &&
                    sodium_hex2bin(reinterpret_cast<unsigned char*>(hash.data()), hash.size(), data.data(),
                                   data.size(), nullptr, &length, nullptr) == 0 &&
                    length == kHashBytes;
    natsMsg_Destroy(msg);
    if (!ok) {
        noteMalformed(kSubject, "a token hash");
        return;
    }
    _revoked(std::move(hash));
}

} // namespace lunvik::server
