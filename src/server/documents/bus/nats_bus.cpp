#include "server/documents/bus/nats_bus.h"

#include "core/error.h"
#include "server/base/log.h"
#include "server/base/metrics.h"
#include "server/infra/nats_stream.h"

#include <algorithm>
#include <charconv>

namespace lunvik::server {
namespace {

using nats::check;

// Of a message's max_payload, what its headers (the message id) may take.
constexpr std::int64_t kHeaderRoom = 512;
// A part smaller than this would be mostly header: a server that takes less is not usable.
constexpr std::int64_t kSmallestPart = 4096;
// Messages under way in parts that a receiver puts together at once.
constexpr std::size_t kMaxHeldMessages = 64;

} // namespace

NatsBus::NatsBus(NatsBusOptions options)
    : _options(std::move(options)),
      _link(_options.link ? _options.link
                          : std::make_shared<nats::Link>(_options.url, nats::LinkOptions{.name = "lunvik-cloud commits"})),
      _parts(_options.maxHeldPartBytes, kMaxHeldMessages) {
    try {
        jsOptions js;
        jsOptions_Init(&js);
        js.PublishAsync.MaxPending = _options.maxInFlight;
        js.PublishAsync.StallWait = _options.stallWait.count();
        js.PublishAsync.ErrHandler = &NatsBus::onSendFailed;
        js.PublishAsync.ErrHandlerClosure = this;
        check(natsConnection_JetStream(&_js, _link->get(), &js), "JetStream");

        (void)nats::ensureStream(_js, {.name = _options.stream,
                                       .subject = _options.subject,
                                       .keep = _options.keep,
                                       .maxBytes = _options.maxBytes,
                                       .replicas = _options.replicas});
    } catch (...) {
        if (_js != nullptr) {
            jsCtx_Destroy(_js);
        }
        throw;
    }
}

NatsBus::~NatsBus() {
    for (natsSubscription* subscription : _subscriptions) {
        nats::drainAndDestroy(subscription);
    }
    if (_js != nullptr) {
        jsCtx_Destroy(_js);
    }
}

void NatsBus::start(std::function<void(CommitNotice)> receive) {
    _receive = std::move(receive);
    jsSubOptions sub;
    jsSubOptions_Init(&sub);
    sub.Stream = _options.stream.c_str();
    // Only what is committed from now on: the store holds the rest.
    sub.Ordered = true;
    sub.Config.DeliverPolicy = js_DeliverNew;
    jsErrCode error = static_cast<jsErrCode>(0);
    natsSubscription* subscription = nullptr;
    check(js_Subscribe(&subscription, _js, _options.subject.c_str(), &NatsBus::onMessage, this, nullptr, &sub,
                       &error),
          "subscribe to " + _options.subject);
    _subscriptions.push_back(subscription);
    // The same messages as nats-server receives them, before the stream has stored them: JetStream
    // delivers a millisecond or more later, and brings what this one misses.
    natsSubscription* live = nullptr;
    check(natsConnection_Subscribe(&live, _link->get(), _options.subject.c_str(), &NatsBus::onMessage, this),
          "subscribe to " + _options.subject);
    _subscriptions.push_back(live);
}

bool NatsBus::firstCopy(std::string_view message) {
    // A message's id, its first commit's sequence, leads it: "G\n<bytes>\n<seq>\n" or "<seq>\n".
    std::string_view rest = message;
    if (rest.starts_with("G\n")) {
        rest.remove_prefix(2);
        rest.remove_prefix(std::min(rest.size(), rest.find('\n') + 1));
    }
    std::uint64_t id = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
    if (ec != std::errc() || id == 0) {
        return true; // decoding says what it is
    }
    std::lock_guard lock(_seenMutex);
    if (!_seen.insert(id).second) {
        return false;
    }
    _seenOrder.push_back(id);
    if (_seenOrder.size() > kSeenIds) {
        _seen.erase(_seenOrder.front());
        _seenOrder.pop_front();
    }
    return true;
}

void NatsBus::onMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* self) {
    auto* bus = static_cast<NatsBus*>(self);
    const std::string_view bytes(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
    if (isPart(bytes)) {
        PartAssembler::Taken taken = bus->_parts.take(bytes);
        natsMsg_Destroy(msg);
        if (taken.outcome == PartAssembler::Outcome::Whole) {
            bus->take(taken.message);
        } else if (taken.outcome == PartAssembler::Outcome::Malformed) {
            bus->noteMalformed();
        }
        return;
    }
    if (!bus->firstCopy(bytes)) {
        natsMsg_Destroy(msg); // came the other way already
        return;
    }
    bus->take(bytes);
    natsMsg_Destroy(msg);
}

void NatsBus::take(std::string_view message) {
    std::optional<std::vector<CommitNotice>> notices = decodeNotices(message);
    if (!notices) {
        noteMalformed();
        return;
    }
    for (CommitNotice& notice : *notices) {
        _receive(std::move(notice));
    }
}

void NatsBus::noteMalformed() {
    metrics().busErrors.add();
    if (_malformed.fetch_add(1) == 0) {
        log::warn("bus: a message on the commit stream is not a commit notice; ignored");
    }
}

void NatsBus::onSendFailed(jsCtx*, jsPubAckErr* failure, void* self) {
    auto* bus = static_cast<NatsBus*>(self);
    bus->_failedSends.fetch_add(1);
    metrics().busErrors.add();
    log::warn(std::string("bus: a commit notice was not stored: ") +
              (failure->ErrText != nullptr ? failure->ErrText : natsStatus_GetText(failure->Err)));
}

void NatsBus::publish(const CommitNotice& notice) {
    const std::string bytes = encodeNotice(notice);
    // A notice past the bound goes alone, as big as it is.
    if (!_gathered.empty() && _gathered.size() + bytes.size() > _options.messageBytes) {
        flush();
    }
    if (_gathered.empty()) {
        _gatheredFrom = notice.seq;
    }
    appendNotice(_gathered, bytes);
}

void NatsBus::flush() {
    if (_gathered.empty()) {
        return;
    }
    // The id of a message is its first commit's sequence: each commit is in one message only.
    const std::string id = std::to_string(_gatheredFrom);
    // What the server takes, as it said when the connection was made (or made again).
    const std::int64_t limit = natsConnection_GetMaxPayload(_link->get()) - kHeaderRoom;
    if (limit >= kSmallestPart && _gathered.size() > static_cast<std::size_t>(limit)) {
        const std::vector<std::string> parts =
            splitMessage(_gatheredFrom, _gathered, static_cast<std::size_t>(limit));
        for (std::size_t i = 0; i < parts.size(); ++i) {
            send(id + "." + std::to_string(i), parts[i]);
        }
    } else {
        send(id, _gathered);
    }
    _gathered.clear();
}

void NatsBus::send(const std::string& id, std::string_view bytes) {
    jsPubOptions options;
    jsPubOptions_Init(&options);
    options.MsgId = id.c_str();
    const natsStatus status =
        js_PublishAsync(_js, _options.subject.c_str(), bytes.data(), static_cast<int>(bytes.size()), &options);
    if (status != NATS_OK) {
        metrics().busErrors.add();
        if (_failedSends.fetch_add(1) % 1000 == 0) {
            log::warn(std::string("bus: cannot send commit notices: ") + natsStatus_GetText(status));
        }
    }
}

bool NatsBus::healthy() const {
    return _link->connected();
}

} // namespace lunvik::server
