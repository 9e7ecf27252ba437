#include "server/delivery/outbox.h"

#include "core/codec.h"
#include "server/base/metrics.h"
#include "server/delivery/wake_batch.h"

#include <algorithm>

namespace lunvik::server {

namespace {

// {"event":"changes","target":N, then the body: at most this many bytes ahead of it.
constexpr std::size_t kChangesEnvelopeBytes = 48;
// {"event":"push","token":"...", with its 64 characters of token.
constexpr std::size_t kPushEnvelopeBytes = 96;

} // namespace

std::size_t Outbox::sizeOf(const Queued& f) {
    return f.stream ? 0
                    : f.text->size() + (f.changesTarget ? kChangesEnvelopeBytes : 0) +
                          (f.pushToken.empty() ? 0 : kPushEnvelopeBytes);
}

void Outbox::appendTo(const Queued& f, std::string& message) {
    if (f.changesTarget) {
        core::codec::appendChangesFrame(message, *f.changesTarget, *f.text);
    } else if (!f.pushToken.empty()) {
        core::codec::appendPushFrame(message, f.pushToken, *f.text);
    } else {
        message += *f.text;
    }
}

Outbox::~Outbox() {
    metrics().outboxBytes.add(-static_cast<std::int64_t>(_bytes));
}

void Outbox::send(std::shared_ptr<const std::string> frame) {
    route(Queued{std::move(frame), std::nullopt, nullptr, {}, std::nullopt});
}

void Outbox::sendSnapshot(std::shared_ptr<SnapshotStream> stream) {
    route(Queued{nullptr, std::nullopt, std::move(stream), {}, std::nullopt});
}

void Outbox::sendChanges(std::int64_t target, std::shared_ptr<const std::string> body) {
    route(Queued{std::move(body), target, nullptr, {}, std::nullopt});
}

void Outbox::sendPush(const std::string& token, std::shared_ptr<const std::string> body) {
    route(Queued{std::move(body), std::nullopt, nullptr, token, std::nullopt});
}

// Every frame from another thread goes through the loop, not only those of a batch: one sent
// directly after a batch (the reply to a commit after its changes) would overtake it.
void Outbox::route(Queued frame) {
    if (_loop && !_loop->onThisThread()) {
        HandedFrame handed{this, _id, std::move(frame), nullptr};
        if (WakeBatch::open()) {
            WakeBatch::hold(*_loop, std::move(handed));
        } else {
            _loop->handOver(std::move(handed));
        }
        return;
    }
    enter(std::move(frame));
}

std::optional<Sink::FanPlace> Outbox::fanPlace(std::int64_t target) {
    if (!_loop) {
        return std::nullopt;
    }
    return FanPlace{_loop.get(), FanMember{this, _id, target}};
}

void Outbox::sendFan(FrameLoop& loop, std::shared_ptr<const Fan> fan, std::shared_ptr<const std::string> body) {
    HandedFrame handed;
    handed.frame.text = std::move(body);
    handed.fan = std::move(fan);
    if (WakeBatch::open()) {
        WakeBatch::hold(loop, std::move(handed));
    } else {
        loop.handOver(std::move(handed));
    }
}

void Outbox::dropTarget(std::int64_t target) {
    Queued word;
    word.dropTarget = target;
    route(std::move(word));
}

void Outbox::enter(Queued frame) {
    std::lock_guard lock(_mutex);
    if (frame.dropTarget) {
        drop(*frame.dropTarget);
        return;
    }
    push(std::move(frame), _bytes > _maxBytes);
}

void Outbox::drop(std::int64_t target) {
    const auto forTarget = [target](const Queued& f) {
        return (f.stream && f.stream->target() == target) || (f.changesTarget && *f.changesTarget == target);
    };
    std::size_t dropped = 0;
    const auto count = [&](const Queued& f) {
        if (forTarget(f)) {
            dropped += sizeOf(f);
            return true;
        }
        return false;
    };
    std::erase_if(_frames, count);
    // The taker's frames are its thread's: they are touched there only.
    if (_loop && _loop->onThisThread()) {
        _taking.erase(
            std::remove_if(_taking.begin() + static_cast<std::ptrdiff_t>(_next), _taking.end(), count),
            _taking.end());
    }
    _bytes -= dropped;
    metrics().outboxBytes.add(-static_cast<std::int64_t>(dropped));
}

void Outbox::attach(std::function<void()> wake, std::shared_ptr<FrameLoop> loop) {
    std::lock_guard lock(_mutex);
    _wake = std::move(wake);
    _loop = std::move(loop);
}

void Outbox::close() {
    std::lock_guard lock(_mutex);
    _closed = true;
    _wake = nullptr;
    _frames.clear();
    _taking.clear();
    _next = 0;
    metrics().outboxBytes.add(-static_cast<std::int64_t>(_bytes));
    _bytes = 0;
}

bool Outbox::overflowed() {
    std::lock_guard lock(_mutex);
    return _overflow;
}

Outbox::Next Outbox::take(std::string& message) {
    if (_next == _taking.size()) {
        _taking.clear();
        _next = 0;
        std::lock_guard lock(_mutex);
        if (_overflow) {
            return Next::Overflow;
        }
        if (_frames.empty()) {
            _wakePending = false;
            return Next::Wait;
        }
        std::swap(_frames, _taking);
    } else {
        std::lock_guard lock(_mutex);
        if (_overflow) {
            _taking.clear();
            _next = 0;
            return Next::Overflow;
        }
    }
    message.clear();
    if (std::shared_ptr<SnapshotStream> stream = _taking[_next].stream) {
        // What came after the result stays behind it until its last part is out.
        stream->next(message);
        if (stream->done()) {
            ++_next;
        }
        return Next::Write;
    }
    std::size_t taken = 0;
    while (_next < _taking.size() && !_taking[_next].stream &&
           (message.empty() || message.size() + 1 + sizeOf(_taking[_next]) <= kJoinedBytes)) {
        const Queued& f = _taking[_next];
        if (!message.empty()) {
            message += '\n';
        }
        appendTo(f, message);
        taken += sizeOf(f);
        _taking[_next] = Queued{}; // its body may go now, not when the queue is next swapped
        ++_next;
    }
    std::lock_guard lock(_mutex);
    if (!_overflow && !_closed) {
        _bytes -= taken;
        metrics().outboxBytes.add(-static_cast<std::int64_t>(taken));
    }
    return Next::Write;
}

void Outbox::push(Queued frame, bool overBound) {
    if (_closed || _overflow) {
        return;
    }
    // Past the bound something still waits (what was taken no longer counts): a single frame
    // larger than the bound goes out, one more behind it does not.
    if (overBound) {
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
    const std::size_t size = sizeOf(frame);
    _bytes += size;
    metrics().outboxBytes.add(static_cast<std::int64_t>(size));
    _frames.push_back(std::move(frame));
    if (!_wakePending && _wake) {
        _wakePending = true;
        _wake();
    }
}

} // namespace lunvik::server
