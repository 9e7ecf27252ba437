#include "server/delivery/sink.h"

#include "core/codec.h"

namespace lunvik::server {
namespace {

std::shared_ptr<const std::string> frame(std::string text) {
    return std::make_shared<const std::string>(std::move(text));
}

} // namespace

void SnapshotStream::next(std::string& out) {
    if (!_done) {
        out += core::codec::encodeSnapshotPart(_target, _seq, _documents, _next, kPartBytes);
        _done = _next >= _documents.size();
        if (_done) {
            _documents = {};
        }
    }
}

void Sink::sendSnapshot(std::shared_ptr<SnapshotStream> stream) {
    while (!stream->done()) {
        std::string part;
        stream->next(part);
        send(frame(std::move(part)));
    }
}

void Sink::sendChanges(std::int64_t target, std::shared_ptr<const std::string> body) {
    send(frame(core::codec::changesFrame(target, *body)));
}

void Sink::sendPush(const std::string& token, std::shared_ptr<const std::string> body) {
    std::string text;
    core::codec::appendPushFrame(text, token, *body);
    send(frame(std::move(text)));
}

} // namespace lunvik::server
