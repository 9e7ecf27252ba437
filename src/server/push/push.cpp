#include "server/push/push.h"

#include "core/codec.h"
#include "core/random_id.h"
#include "server/base/log.h"
#include "server/push/push_nats.h"
#include "server/push/push_postgres.h"

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sodium.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace lunvik::server {
namespace {

namespace json = boost::json;

constexpr std::size_t kMaxTokensPerSend = 1000;
// {"event":"push","token":"<64 hex>", ahead of a shared body.
constexpr std::size_t kPushEnvelopeBytes = 26 + core::wire::kPushTokenChars + 2;
constexpr std::size_t kAdminKeyBytes = 32;
constexpr std::size_t kMinAdminKeyChars = 32;

void initSodium() {
    static const bool ready = sodium_init() >= 0;
    if (!ready) {
        throw std::runtime_error("push: libsodium cannot start");
    }
}

std::optional<std::string> optionalString(const json::object& o, std::string_view name, std::string& error) {
    const json::value* v = o.if_contains(name);
    if (!v || v->is_null()) {
        return std::nullopt;
    }
    if (!v->is_string()) {
        error = "\"" + std::string(name) + "\" must be a string";
        return std::nullopt;
    }
    return std::string(v->get_string());
}

} // namespace

std::string deviceToken(std::string_view installation) {
    initSodium();
    // The key only keeps these hashes apart from any other use of the same secret.
    static constexpr unsigned char kContext[] = "lunvik-cloud device token, v1";
    unsigned char out[32];
    crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(installation.data()),
                       installation.size(), kContext, sizeof kContext - 1);
    std::string hex(sizeof out * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), out, sizeof out);
    hex.pop_back();
    return hex;
}

bool isDeviceToken(std::string_view text) {
    return core::wire::isPushToken(text);
}

core::wire::PushMessage newPushMessage(std::optional<core::wire::PushNotification> notification,
                                       std::map<std::string, std::string> data) {
    core::wire::PushMessage m;
    m.messageId = core::randomHex(16);
    m.sentTime = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    m.notification = std::move(notification);
    m.data = std::move(data);
    return m;
}

std::string noticeText(std::string_view text, std::size_t maxChars) {
    if (maxChars == 0) {
        return {};
    }
    std::size_t chars = 0;
    std::size_t cut = text.size(); // where the last character that stays with the ellipsis ends
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) {
            continue; // inside a character
        }
        if (chars == maxChars - 1) {
            cut = i;
        }
        if (++chars > maxChars) {
            return std::string(text.substr(0, cut)) + "\u2026";
        }
    }
    return std::string(text);
}

// ---- the hub ----

namespace {

PushOptions clustered(PushOptions o) {
    if (!o.postgres.empty() && o.devices.postgres.empty()) {
        o.devices.postgres = o.postgres;
    }
    return o;
}

} // namespace

PushHub::PushHub(PushOptions options) : _options(clustered(std::move(options))), _registry(_options.devices) {
    _options.maxQueuedPerDevice = std::max<std::size_t>(1, _options.maxQueuedPerDevice);
    _options.maxQueuedInAll = std::max<std::size_t>(1, _options.maxQueuedInAll);
    if (_options.postgres.empty()) {
        return;
    }
    initSodium();
    // New at every start, so that rows an earlier run left never name this one.
    _instance = 1 + static_cast<std::int64_t>(randombytes_uniform(0x7FFFFFFE));
    _cluster = std::make_unique<PushDatabase>(_options.postgres, _instance);
    if (!_options.natsUrl.empty()) {
        _relay = std::make_unique<PushRelay>(_options.natsUrl, _instance,
                                             [this](std::vector<std::string> tokens) { deliverWaiting(tokens); });
    }
}

PushHub::~PushHub() = default;

std::uint64_t PushHub::waiting() const {
    if (_cluster) {
        return _cluster->lastSeenTotal();
    }
    std::lock_guard lock(_mutex);
    return _queued;
}

void PushHub::deliverWaiting(const std::vector<std::string>& tokens) {
    std::lock_guard lock(_mutex);
    for (const std::string& token : tokens) {
        auto it = _devices.find(token);
        if (it == _devices.end() || it->second.sinks.empty()) {
            continue; // gone meanwhile: they wait for its next connection
        }
        try {
            for (std::string& body : _cluster->drain(token)) {
                const auto shared = std::make_shared<const std::string>(std::move(body));
                for (const auto& sink : it->second.sinks) {
                    sink->sendPush(token, shared);
                }
            }
        } catch (const core::Error& e) {
            log::error(std::string("push: cannot take the messages that wait for a device: ") + e.what());
        }
    }
}

PushOutcome PushHub::sendInCluster(const std::vector<std::string>& tokens, const core::wire::PushMessage& message) {
    PushOutcome outcome;
    const std::string body = core::codec::encodePushBody(message);
    const auto shared = std::make_shared<const std::string>(body);
    const std::size_t bytes = body.size() + kPushEnvelopeBytes;
    std::set<std::string_view> seen;
    std::vector<std::string> away;
    std::vector<std::string> here;
    {
        std::lock_guard lock(_mutex);
        for (const std::string& token : tokens) {
            if (!seen.insert(token).second) {
                continue;
            }
            if (!isDeviceToken(token)) {
                ++outcome.dropped;
                continue;
            }
            auto it = _devices.find(token);
            if (it != _devices.end() && !it->second.sinks.empty()) {
                for (const auto& sink : it->second.sinks) {
                    sink->sendPush(token, shared);
                }
                ++outcome.delivered;
                here.push_back(token);
                continue;
            }
            if (bytes > _options.maxQueuedBytesPerDevice || bytes > _options.maxQueuedBytesInAll) {
                ++outcome.dropped;
                continue;
            }
            away.push_back(token);
        }
    }
    if (!here.empty()) {
        alsoElsewhere(here, body, bytes);
    }
    if (away.empty()) {
        return outcome;
    }
    // Queued first, then the holders looked up: a device that connects meanwhile either finds the
    // message waiting or is found here, so it is never missed.
    std::vector<std::pair<std::string, std::int64_t>> holders;
    try {
        const auto queued = _cluster->enqueue(
            away, body, bytes,
            {_options.maxQueuedPerDevice, _options.maxQueuedBytesPerDevice, _options.maxQueuedInAll,
             _options.maxQueuedBytesInAll, _options.timeToLive});
        outcome.queued += queued.queued;
        outcome.evicted += queued.evicted;
        holders = _cluster->holders(away);
    } catch (const core::Error& e) {
        log::error(std::string("push: cannot queue a message: ") + e.what());
        if (outcome.queued == 0) {
            outcome.dropped += away.size();
            return outcome;
        }
    }
    std::set<std::string> reached;
    for (std::size_t i = 0; i < holders.size();) {
        const std::int64_t instance = holders[i].second;
        std::vector<std::string> theirs;
        for (; i < holders.size() && holders[i].second == instance; ++i) {
            theirs.push_back(holders[i].first);
            reached.insert(holders[i].first);
        }
        if (instance == _instance) {
            deliverWaiting(theirs);
        } else if (_relay) {
            _relay->wake(instance, theirs);
        }
    }
    outcome.delivered += reached.size();
    outcome.queued -= std::min(outcome.queued, reached.size());
    return outcome;
}

// One installation may hold connections on two instances for a while (a reconnect that went to
// another one): those elsewhere get the message through the queue, woken as any that waits.
void PushHub::alsoElsewhere(const std::vector<std::string>& tokens, const std::string& body, std::size_t bytes) {
    if (bytes > _options.maxQueuedBytesPerDevice || bytes > _options.maxQueuedBytesInAll) {
        return;
    }
    try {
        std::vector<std::pair<std::string, std::int64_t>> holders = _cluster->holders(tokens);
        std::erase_if(holders, [&](const auto& h) { return h.second == _instance; });
        if (holders.empty()) {
            return;
        }
        std::vector<std::string> elsewhere;
        for (const auto& [token, instance] : holders) {
            if (std::find(elsewhere.begin(), elsewhere.end(), token) == elsewhere.end()) {
                elsewhere.push_back(token);
            }
        }
        (void)_cluster->enqueue(elsewhere, body, bytes,
                                {_options.maxQueuedPerDevice, _options.maxQueuedBytesPerDevice,
                                 _options.maxQueuedInAll, _options.maxQueuedBytesInAll, _options.timeToLive});
        for (std::size_t i = 0; i < holders.size();) {
            const std::int64_t instance = holders[i].second;
            std::vector<std::string> theirs;
            for (; i < holders.size() && holders[i].second == instance; ++i) {
                theirs.push_back(holders[i].first);
            }
            if (_relay) {
                _relay->wake(instance, theirs);
            }
        }
    } catch (const core::Error& e) {
        log::error(std::string("push: cannot reach a device's connections on other instances: ") + e.what());
    }
}

void PushHub::attach(const std::string& token, const std::shared_ptr<Sink>& sink) {
    std::lock_guard lock(_mutex);
    Entry& entry = *_devices.try_emplace(token).first;
    Device& device = entry.second;
    const bool first = device.sinks.empty();
    if (std::find(device.sinks.begin(), device.sinks.end(), sink) == device.sinks.end()) {
        device.sinks.push_back(sink);
    }
    if (_cluster) {
        // Present first, then what waits taken: see sendInCluster.
        try {
            if (first) {
                _cluster->present(token);
            }
            for (std::string& body : _cluster->drain(token)) {
                sink->sendPush(token, std::make_shared<const std::string>(std::move(body)));
            }
        } catch (const core::Error& e) {
            log::error(std::string("push: cannot take the messages that wait for a device: ") + e.what());
        }
        return;
    }
    dropExpired(Clock::now(), &entry);
    // Under the lock, so that a message sent meanwhile cannot overtake the ones that waited.
    for (Waiting& w : device.waiting) {
        sink->sendPush(token, std::move(w.body));
        _byOrder.erase(w.order);
    }
    _queued -= device.waiting.size();
    _queuedBytes -= device.bytes;
    device.bytes = 0;
    device.waiting.clear();
}

void PushHub::detach(const std::string& token, const Sink* sink) {
    std::lock_guard lock(_mutex);
    auto it = _devices.find(token);
    if (it == _devices.end()) {
        return;
    }
    const bool had = !it->second.sinks.empty();
    std::erase_if(it->second.sinks, [sink](const std::shared_ptr<Sink>& s) { return s.get() == sink; });
    if (_cluster && had && it->second.sinks.empty()) {
        try {
            _cluster->absent(token);
        } catch (const core::Error& e) {
            // Harmless but for a word sent here in vain: the messages still wait in the queue.
            log::warn(std::string("push: cannot note that a device left: ") + e.what());
        }
    }
    forgetIfIdle(*it, nullptr);
}

PushOutcome PushHub::send(const std::vector<std::string>& tokens, const core::wire::PushMessage& message) {
    if (_cluster) {
        return sendInCluster(tokens, message);
    }
    PushOutcome outcome;
    // One body for every device; each frame names its token only as it is written.
    const auto body = std::make_shared<const std::string>(core::codec::encodePushBody(message));
    const std::size_t bytes = body->size() + kPushEnvelopeBytes;
    std::set<std::string_view> seen;
    const Clock::time_point now = Clock::now();
    std::lock_guard lock(_mutex);
    for (const std::string& token : tokens) {
        if (!seen.insert(token).second) {
            continue;
        }
        if (!isDeviceToken(token)) {
            ++outcome.dropped;
            continue;
        }
        auto it = _devices.find(token);
        if (it != _devices.end() && !it->second.sinks.empty()) {
            for (const auto& sink : it->second.sinks) {
                sink->sendPush(token, body);
            }
            ++outcome.delivered;
            continue;
        }
        if (bytes > _options.maxQueuedBytesPerDevice || bytes > _options.maxQueuedBytesInAll) {
            ++outcome.dropped;
            continue;
        }
        queue(it != _devices.end() ? *it : *_devices.try_emplace(token).first, body, bytes, now, outcome);
    }
    return outcome;
}

PushOutcome PushHub::sendToUser(const std::string& uid, const core::wire::PushMessage& message) {
    return send(_registry.devicesOf(uid), message);
}

void PushHub::queue(Entry& entry, const std::shared_ptr<const std::string>& body, std::size_t bytes,
                    Clock::time_point now, PushOutcome& outcome) {
    Device& device = entry.second;
    dropExpired(now, &entry);
    while (!device.waiting.empty() && (device.waiting.size() >= _options.maxQueuedPerDevice ||
                                       device.bytes + bytes > _options.maxQueuedBytesPerDevice)) {
        dropFront(entry);
        ++outcome.evicted;
    }
    while ((_queued >= _options.maxQueuedInAll || _queuedBytes + bytes > _options.maxQueuedBytesInAll) &&
           dropOldest(&entry)) {
        ++outcome.evicted;
    }
    const std::uint64_t order = _nextOrder++;
    device.waiting.push_back({body, bytes, order, now + _options.timeToLive});
    device.bytes += bytes;
    _byOrder.emplace(order, &entry);
    ++_queued;
    _queuedBytes += bytes;
    ++outcome.queued;
}

void PushHub::dropFront(Entry& entry) {
    Device& device = entry.second;
    const Waiting& w = device.waiting.front();
    _byOrder.erase(w.order);
    device.bytes -= w.bytes;
    _queuedBytes -= w.bytes;
    --_queued;
    device.waiting.pop_front();
}

void PushHub::dropExpired(Clock::time_point now, const Entry* keep) {
    while (!_byOrder.empty()) {
        const Device& device = _byOrder.begin()->second->second;
        if (device.waiting.front().expires > now) {
            return;
        }
        dropOldest(keep);
    }
}

bool PushHub::dropOldest(const Entry* keep) {
    if (_byOrder.empty()) {
        return false;
    }
    // The oldest of all is the first of its device.
    Entry& entry = *_byOrder.begin()->second;
    dropFront(entry);
    forgetIfIdle(entry, keep);
    return true;
}

void PushHub::forgetIfIdle(Entry& entry, const Entry* keep) {
    if (&entry != keep && entry.second.sinks.empty() && entry.second.waiting.empty()) {
        _devices.erase(_devices.find(entry.first));
    }
}

// ---- the admin route ----

std::variant<AdminPush, std::string> parseAdminPush(std::string_view body) {
    boost::system::error_code ec;
    json::value root = json::parse(body, ec);
    if (ec) {
        return "the body is not JSON: " + ec.message();
    }
    if (!root.is_object()) {
        return std::string("the body must be a JSON object");
    }
    const json::object& o = root.get_object();
    for (const auto& [key, value] : o) {
        if (key != "uid" && key != "tokens" && key != "notification" && key != "data") {
            return "unknown field \"" + std::string(key) + "\"";
        }
    }
    AdminPush push;
    std::string error;
    if (o.contains("uid") == o.contains("tokens")) {
        return std::string("give either \"uid\" or \"tokens\"");
    }
    if (const json::value* uid = o.if_contains("uid")) {
        if (!uid->is_string() || uid->get_string().empty()) {
            return std::string("\"uid\" must be a non-empty string");
        }
        push.uid = std::string(uid->get_string());
    } else {
        const json::value& tokens = o.at("tokens");
        if (!tokens.is_array() || tokens.get_array().empty() ||
            tokens.get_array().size() > kMaxTokensPerSend) {
            return "\"tokens\" must be an array of 1 to " + std::to_string(kMaxTokensPerSend) +
                   " device tokens";
        }
        for (const json::value& t : tokens.get_array()) {
            if (!t.is_string() || !isDeviceToken(t.get_string())) {
                return "\"tokens\" must hold device tokens (" + std::to_string(core::wire::kPushTokenChars) +
                       " lowercase hex characters)";
            }
            push.tokens.emplace_back(t.get_string());
        }
    }
    if (const json::value* n = o.if_contains("notification"); n && !n->is_null()) {
        if (!n->is_object()) {
            return std::string("\"notification\" must be an object");
        }
        for (const auto& [key, value] : n->get_object()) {
            if (key != "title" && key != "body") {
                return "unknown field \"notification." + std::string(key) + "\"";
            }
        }
        core::wire::PushNotification notification;
        notification.title = optionalString(n->get_object(), "title", error);
        notification.body = optionalString(n->get_object(), "body", error);
        if (!error.empty()) {
            return "notification: " + error;
        }
        push.notification = std::move(notification);
    }
    if (const json::value* d = o.if_contains("data"); d && !d->is_null()) {
        if (!d->is_object()) {
            return std::string("\"data\" must be an object of strings");
        }
        for (const auto& [key, value] : d->get_object()) {
            if (!value.is_string()) {
                return "\"data." + std::string(key) + "\" must be a string";
            }
            push.data.emplace(std::string(key), std::string(value.get_string()));
        }
    }
    return push;
}

std::string encodeAdminPush(const AdminPush& push) {
    json::object o;
    if (push.uid) {
        o.emplace("uid", *push.uid);
    } else {
        json::array tokens;
        for (const auto& t : push.tokens) {
            tokens.emplace_back(t);
        }
        o.emplace("tokens", std::move(tokens));
    }
    if (push.notification) {
        json::object n;
        if (push.notification->title) {
            n.emplace("title", *push.notification->title);
        }
        if (push.notification->body) {
            n.emplace("body", *push.notification->body);
        }
        o.emplace("notification", std::move(n));
    }
    if (!push.data.empty()) {
        json::object d;
        for (const auto& [k, v] : push.data) {
            d.emplace(k, v);
        }
        o.emplace("data", std::move(d));
    }
    return json::serialize(o);
}

std::string encodePushOutcome(const PushOutcome& outcome) {
    return json::serialize(json::object{{"delivered", outcome.delivered},
                                        {"queued", outcome.queued},
                                        {"dropped", outcome.dropped},
                                        {"evicted", outcome.evicted}});
}

std::vector<std::string> stringArray(const core::Map* document, std::string_view field) {
    std::vector<std::string> out;
    const core::Value* v = document ? document->find(field) : nullptr;
    if (const core::Array* items = v ? v->asArray() : nullptr) {
        for (const core::Value& item : *items) {
            if (const std::string* s = item.asString()) {
                out.push_back(*s);
            }
        }
    }
    return out;
}

// ---- the admin key ----

std::string loadOrCreateAdminKey(const std::filesystem::path& file) {
    initSodium();
    const std::string where = file.string();
    int fd = ::open(where.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        unsigned char raw[kAdminKeyBytes];
        randombytes_buf(raw, sizeof raw);
        std::string key(sizeof raw * 2 + 1, '\0');
        sodium_bin2hex(key.data(), key.size(), raw, sizeof raw);
        sodium_memzero(raw, sizeof raw);
        key.back() = '\n';
        const bool written =
            ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
        ::close(fd);
        if (!written) {
            std::filesystem::remove(file);
            throw std::runtime_error("cannot write the admin key file " + where);
        }
        key.pop_back();
        return key;
    }
    if (errno != EEXIST) {
        throw std::runtime_error("cannot create the admin key file " + where + ": " + std::strerror(errno));
    }
    std::ifstream in(file);
    std::string key;
    if (!in || !std::getline(in, key)) {
        throw std::runtime_error("cannot read the admin key file " + where);
    }
    while (!key.empty() && (key.back() == '\r' || key.back() == ' ' || key.back() == '\t')) {
        key.pop_back();
    }
    if (key.size() < kMinAdminKeyChars) {
        throw std::runtime_error("the admin key in " + where + " is shorter than " +
                                 std::to_string(kMinAdminKeyChars) + " characters");
    }
    return key;
}

bool adminKeyMatches(std::string_view key, std::string_view offered) {
    initSodium();
    // Hashes of equal length, so that neither the length nor a prefix shows in the time taken.
    unsigned char a[crypto_generichash_BYTES];
    unsigned char b[crypto_generichash_BYTES];
    crypto_generichash(a, sizeof a, reinterpret_cast<const unsigned char*>(key.data()), key.size(), nullptr,
                       0);
    crypto_generichash(b, sizeof b, reinterpret_cast<const unsigned char*>(offered.data()), offered.size(),
                       nullptr, 0);
    return !key.empty() && sodium_memcmp(a, b, sizeof a) == 0;
}

} // namespace lunvik::server
