#include "server/delivery/outbox.h"

#include "core/codec.h"
#include "server/base/metrics.h"

namespace lunvik::server {

namespace {

// {"event":"changes","target":N, then the body: at most this many bytes ahead of it.
constexpr std::size_t kChangesEnvelopeBytes = 48;
// {"event":"push","token":"...", with its 64 characters of token.
constexpr std::size_t kPushEnvelopeBytes = 96;

} // namespace

std::size_t Outbox::Queued::size() const {
    return stream ? 0
                  : text->size() + (changesTarget ? kChangesEnvelopeBytes : 0) +
                        (pushToken.empty() ? 0 : kPushEnvelopeBytes);
}

void Outbox::Queued::appendTo(std::string& message) const {
    if (changesTarget) {
        core::codec::appendChangesFrame(message, *changesTarget, *text);
    } else if (!pushToken.empty()) {
        core::codec::appendPushFrame(message, pushToken, *text);
    } else {
        message += *text;
    }
}

Outbox::~Outbox() {
    metrics().outboxBytes.add(-static_cast<std::int64_t>(_bytes));
}

void Outbox::send(std::shared_ptr<const std::string> frame) {
    std::lock_guard lock(_mutex);
    push(Queued{std::move(frame), std::nullopt, nullptr, {}}, _bytes > _maxBytes);
}

void Outbox::sendSnapshot(std::shared_ptr<SnapshotStream> stream) {
    std::lock_guard lock(_mutex);
    push(Queued{nullptr, std::nullopt, std::move(stream), {}}, _bytes > _maxBytes);
}

void Outbox::sendChanges(std::int64_t target, std::shared_ptr<const std::string> body) {
    std::lock_guard lock(_mutex);
    push(Queued{std::move(body), target, nullptr, {}}, _bytes > _maxBytes);
}

void Outbox::sendPush(const std::string& token, std::shared_ptr<const std::string> body) {
    std::lock_guard lock(_mutex);
    push(Queued{std::move(body), std::nullopt, nullptr, token}, _bytes > _maxBytes);
}

void Outbox::attach(std::function<void()> wake) {
    std::lock_guard lock(_mutex);
    _wake = std::move(wake);
}

void Outbox::close() {
    std::lock_guard lock(_mutex);
    _closed = true;
    _wake = nullptr;
    _frames.clear();
    metrics().outboxBytes.add(-static_cast<std::int64_t>(_bytes));
    _bytes = 0;
}

bool Outbox::overflowed() {
    std::lock_guard lock(_mutex);
    return _overflow;
}

Outbox::Next Outbox::take(std::string& message) {
    std::unique_lock lock(_mutex);
    if (_overflow) {
        return Next::Overflow;
    }
    if (_frames.empty()) {
        _wakePending = false;
        return Next::Wait;
    }
    message.clear();
    if (std::shared_ptr<SnapshotStream> stream = _frames.front().stream) {
        // Encoded outside the lock, so that the engine never waits for it; what came after the
        // result stays behind it until its last part is out.
        lock.unlock();
        stream->next(message);
        lock.lock();
        if (stream->done() && !_frames.empty() && _frames.front().stream == stream) {
            _frames.pop_front();
        }
        return Next::Write;
    }
    const std::size_t had = _bytes;
    while (!_frames.empty() && !_frames.front().stream &&
           (message.empty() || message.size() + 1 + _frames.front().size() <= kJoinedBytes)) {
        const Queued& f = _frames.front();
        if (!message.empty()) {
            message += '\n';
        }
        f.appendTo(message);
        _bytes -= f.size();
        _frames.pop_front();
    }
    metrics().outboxBytes.add(static_cast<std::int64_t>(_bytes) - static_cast<std::int64_t>(had));
    return Next::Write;
}

void Outbox::push(Queued frame, bool overBound) {
    if (_closed || _overflow) {
        return;
    }
    if (overBound && !_frames.empty()) {
        _overflow = true;
        _frames.clear();
        metrics().outboxBytes.add(-static_cast<std::int64_t>(_bytes));
        _bytes = 0;
        // Also when a write is stuck (and so a wake pending): the connection arms its cut-off.
        if (_wake) {
            _wake();
        }
        return;
    }
    _bytes += frame.size();
    metrics().outboxBytes.add(static_cast<std::int64_t>(frame.size()));
    _frames.push_back(std::move(frame));
    if (!_wakePending && _wake) {
        _wakePending = true;
        _wake();
    }
}

} // namespace lunvik::server
