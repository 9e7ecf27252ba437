#include "server/push/push_cluster.h"

#include "core/codec.h"
#include "core/error.h"
#include "server/base/log.h"
#include "server/delivery/sink.h"
#include "server/push/device_token.h"
#include "server/push/push_postgres.h"
#include "server/push/push_relay.h"

#include <algorithm>
#include <set>
#include <sodium.h>
#include <string_view>

namespace lunvik::server {

PushCluster::PushCluster(PushQueueLimits limits, std::int64_t instance,
                         std::unique_ptr<PushDatabase> database, std::unique_ptr<PushRelay> relay)
    : _limits(limits), _instance(instance), _database(std::move(database)), _relay(std::move(relay)) {
    _limits.perDevice = std::max<std::size_t>(1, _limits.perDevice);
    _limits.inAll = std::max<std::size_t>(1, _limits.inAll);
    _relay->listen([this](std::vector<std::string> tokens) { deliverWaiting(tokens); });
}

PushCluster::~PushCluster() {
    _relay->stop();
}

std::int64_t PushCluster::newInstance() {
    requireSodium();
    return 1 + static_cast<std::int64_t>(randombytes_uniform(0x7FFFFFFE));
}

std::uint64_t PushCluster::waiting() const {
    return _database->lastSeenTotal();
}

void PushCluster::deliverWaiting(const std::vector<std::string>& tokens) {
    std::lock_guard lock(_mutex);
    for (const std::string& token : tokens) {
        auto it = _devices.find(token);
        if (it == _devices.end() || it->second.empty()) {
            continue; // gone meanwhile: they wait for its next connection
        }
        try {
            for (std::string& body : _database->drain(token)) {
                const auto shared = std::make_shared<const std::string>(std::move(body));
                sendToEach(it->second, token, shared);
            }
        } catch (const core::Error& e) {
            log::error(std::string("push: cannot take the messages that wait for a device: ") + e.what());
        }
    }
}

PushOutcome PushCluster::send(const std::vector<std::string>& tokens,
                              const core::wire::PushMessage& message) {
    PushOutcome outcome;
    const std::string body = core::codec::encodePushBody(message);
    const auto shared = std::make_shared<const std::string>(body);
    const std::size_t bytes = body.size() + kPushEnvelopeBytes;
    std::vector<std::string> away;
    std::vector<std::string> here;
    {
        std::lock_guard lock(_mutex);
        for (const std::string* each : distinctDeviceTokens(tokens, outcome)) {
            const std::string& token = *each;
            auto it = _devices.find(token);
            if (it != _devices.end() && !it->second.empty()) {
                sendToEach(it->second, token, shared);
                ++outcome.delivered;
                here.push_back(token);
                continue;
            }
            if (!fitsWaiting(bytes, _limits)) {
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
        const auto queued = _database->enqueue(away, body, bytes, _limits);
        outcome.queued += queued.queued;
        outcome.evicted += queued.evicted;
        holders = _database->holders(away);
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
        } else {
            _relay->wake(instance, theirs);
        }
    }
    outcome.delivered += reached.size();
    outcome.queued -= std::min(outcome.queued, reached.size());
    return outcome;
}

// One installation may hold connections on two instances for a while (a reconnect that went to
// another one): those elsewhere get the message through the queue, woken as any that waits.
void PushCluster::alsoElsewhere(const std::vector<std::string>& tokens, const std::string& body,
                                std::size_t bytes) {
    if (!fitsWaiting(bytes, _limits)) {
        return;
    }
    try {
        std::vector<std::pair<std::string, std::int64_t>> holders = _database->holders(tokens);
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
        (void)_database->enqueue(elsewhere, body, bytes, _limits);
        for (std::size_t i = 0; i < holders.size();) {
            const std::int64_t instance = holders[i].second;
            std::vector<std::string> theirs;
            for (; i < holders.size() && holders[i].second == instance; ++i) {
                theirs.push_back(holders[i].first);
            }
            _relay->wake(instance, theirs);
        }
    } catch (const core::Error& e) {
        log::error(std::string("push: cannot reach a device's connections on other instances: ") + e.what());
    }
}

void PushCluster::attach(const std::string& token, const std::shared_ptr<Sink>& sink) {
    std::lock_guard lock(_mutex);
    auto& sinks = _devices[token];
    const bool first = sinks.empty();
    if (std::find(sinks.begin(), sinks.end(), sink) == sinks.end()) {
        sinks.push_back(sink);
    }
    // Present first, then what waits taken: see send().
    try {
        if (first) {
            _database->present(token);
        }
        for (std::string& body : _database->drain(token)) {
            sink->sendPush(token, std::make_shared<const std::string>(std::move(body)));
        }
    } catch (const core::Error& e) {
        log::error(std::string("push: cannot take the messages that wait for a device: ") + e.what());
    }
}

void PushCluster::detach(const std::string& token, const Sink* sink) {
    std::lock_guard lock(_mutex);
    auto it = _devices.find(token);
    if (it == _devices.end()) {
        return;
    }
    const bool had = !it->second.empty();
    std::erase_if(it->second, [sink](const std::shared_ptr<Sink>& s) { return s.get() == sink; });
    if (had && it->second.empty()) {
        try {
            _database->absent(token);
        } catch (const core::Error& e) {
            // Harmless but for a word sent here in vain: the messages still wait in the queue.
            log::warn(std::string("push: cannot note that a device left: ") + e.what());
        }
    }
    if (it->second.empty()) {
        _devices.erase(it);
    }
}

} // namespace lunvik::server
