#include "server/outbox.h"

namespace lunvik::server {

void Outbox::send(std::shared_ptr<const std::string> frame) {
    std::lock_guard lock(_mutex);
    push(std::move(frame), _bytes - _resultBytes > _maxBytes, false);
}

void Outbox::sendPart(std::shared_ptr<const std::string> frame, bool first) {
    std::lock_guard lock(_mutex);
    push(std::move(frame), first && _bytes > _maxBytes, true);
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
}

bool Outbox::overflowed() {
    std::lock_guard lock(_mutex);
    return _overflow;
}

Outbox::Next Outbox::take(std::string& message) {
    std::lock_guard lock(_mutex);
    if (_overflow) {
        return Next::Overflow;
    }
    if (_frames.empty()) {
        _wakePending = false;
        return Next::Wait;
    }
    message.clear();
    while (!_frames.empty() &&
           (message.empty() || message.size() + 1 + _frames.front().text->size() <= kJoinedBytes)) {
        const Queued& f = _frames.front();
        if (!message.empty()) {
            message += '\n';
        }
        message += *f.text;
        _bytes -= f.text->size();
        _resultBytes -= f.resultPart ? f.text->size() : 0;
        _frames.pop_front();
    }
    return Next::Write;
}

void Outbox::push(std::shared_ptr<const std::string> frame, bool overBound, bool resultPart) {
    if (_closed || _overflow) {
        return;
    }
    if (overBound && !_frames.empty()) {
        _overflow = true;
        _frames.clear();
        _bytes = 0;
        _resultBytes = 0;
        // Also when a write is stuck (and so a wake pending): the connection arms its cut-off.
        if (_wake) {
            _wake();
        }
        return;
    }
    _bytes += frame->size();
    _resultBytes += resultPart ? frame->size() : 0;
    _frames.push_back(Queued{std::move(frame), resultPart});
    if (!_wakePending && _wake) {
        _wakePending = true;
        _wake();
    }
}

} // namespace lunvik::server
