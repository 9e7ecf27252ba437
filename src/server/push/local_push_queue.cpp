#include "server/push/local_push_queue.h"

#include "core/codec.h"
#include "server/delivery/sink.h"
#include "server/push/device_token.h"

#include <algorithm>
#include <set>
#include <string_view>

namespace lunvik::server {

LocalPushQueue::LocalPushQueue(PushQueueLimits limits) : _limits(limits) {
    _limits.perDevice = std::max<std::size_t>(1, _limits.perDevice);
    _limits.inAll = std::max<std::size_t>(1, _limits.inAll);
}

std::uint64_t LocalPushQueue::waiting() const {
    std::lock_guard lock(_mutex);
    return _queued;
}

void LocalPushQueue::attach(const std::string& token, const std::shared_ptr<Sink>& sink) {
    std::lock_guard lock(_mutex);
    Entry& entry = *_devices.try_emplace(token).first;
    Device& device = entry.second;
    if (std::find(device.sinks.begin(), device.sinks.end(), sink) == device.sinks.end()) {
        device.sinks.push_back(sink);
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

void LocalPushQueue::detach(const std::string& token, const Sink* sink) {
    std::lock_guard lock(_mutex);
    auto it = _devices.find(token);
    if (it == _devices.end()) {
        return;
    }
    std::erase_if(it->second.sinks, [sink](const std::shared_ptr<Sink>& s) { return s.get() == sink; });
    forgetIfIdle(*it, nullptr);
}

PushOutcome LocalPushQueue::send(const std::vector<std::string>& tokens,
                                 const core::wire::PushMessage& message) {
    PushOutcome outcome;
    // One body for every device; each frame names its token only as it is written.
    const auto body = std::make_shared<const std::string>(core::codec::encodePushBody(message));
    const std::size_t bytes = body->size() + kPushEnvelopeBytes;
    const Clock::time_point now = Clock::now();
    std::lock_guard lock(_mutex);
    for (const std::string* each : distinctDeviceTokens(tokens, outcome)) {
        const std::string& token = *each;
        auto it = _devices.find(token);
        if (it != _devices.end() && !it->second.sinks.empty()) {
            sendToEach(it->second.sinks, token, body);
            ++outcome.delivered;
            continue;
        }
        if (!fitsWaiting(bytes, _limits)) {
            ++outcome.dropped;
            continue;
        }
        queue(it != _devices.end() ? *it : *_devices.try_emplace(token).first, body, bytes, now, outcome);
    }
    return outcome;
}

void LocalPushQueue::queue(Entry& entry, const std::shared_ptr<const std::string>& body, std::size_t bytes,
                           Clock::time_point now, PushOutcome& outcome) {
    Device& device = entry.second;
    dropExpired(now, &entry);
    while (!device.waiting.empty() &&
           (device.waiting.size() >= _limits.perDevice || device.bytes + bytes > _limits.bytesPerDevice)) {
        dropFront(entry);
        ++outcome.evicted;
    }
    while ((_queued >= _limits.inAll || _queuedBytes + bytes > _limits.bytesInAll) && dropOldest(&entry)) {
        ++outcome.evicted;
    }
    const std::uint64_t order = _nextOrder++;
    device.waiting.push_back({body, bytes, order, now + _limits.timeToLive});
    device.bytes += bytes;
    _byOrder.emplace(order, &entry);
    ++_queued;
    _queuedBytes += bytes;
    ++outcome.queued;
}

void LocalPushQueue::dropFront(Entry& entry) {
    Device& device = entry.second;
    const Waiting& w = device.waiting.front();
    _byOrder.erase(w.order);
    device.bytes -= w.bytes;
    _queuedBytes -= w.bytes;
    --_queued;
    device.waiting.pop_front();
}

void LocalPushQueue::dropExpired(Clock::time_point now, const Entry* keep) {
    while (!_byOrder.empty()) {
        const Device& device = _byOrder.begin()->second->second;
        if (device.waiting.front().expires > now) {
            return;
        }
        dropOldest(keep);
    }
}

bool LocalPushQueue::dropOldest(const Entry* keep) {
    if (_byOrder.empty()) {
        return false;
    }
    // The oldest of all is the first of its device.
    Entry& entry = *_byOrder.begin()->second;
    dropFront(entry);
    forgetIfIdle(entry, keep);
    return true;
}

void LocalPushQueue::forgetIfIdle(Entry& entry, const Entry* keep) {
    if (&entry != keep && entry.second.sinks.empty() && entry.second.waiting.empty()) {
        _devices.erase(_devices.find(entry.first));
    }
}

} // namespace lunvik::server
