#include "server/nats_bus.h"

#include "core/error.h"
#include "server/log.h"
#include "server/metrics.h"

namespace lunvik::server {
namespace {

void check(natsStatus status, const std::string& what) {
    if (status != NATS_OK) {
        core::fail("unavailable", "NATS, " + what + ": " + natsStatus_GetText(status));
    }
}

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

} // namespace

NatsBus::NatsBus(NatsBusOptions options) : _options(std::move(options)) {
    try {
        check(natsOptions_Create(&_natsOptions), "options");
        check(natsOptions_SetURL(_natsOptions, _options.url.c_str()), "address " + log::withoutCredentials(_options.url));
        check(natsOptions_SetName(_natsOptions, "lunvik-cloud"), "options");
        // Away for any length of time, it is tried again; what is sent meanwhile waits in a buffer.
        check(natsOptions_SetMaxReconnect(_natsOptions, -1), "options");
        check(natsOptions_SetReconnectWait(_natsOptions, 250), "options");
        check(natsOptions_SetReconnectBufSize(_natsOptions, 8 << 20), "options");
        check(natsConnection_Connect(&_connection, _natsOptions), "connect to " + log::withoutCredentials(_options.url));

        jsOptions js;
        jsOptions_Init(&js);
        js.PublishAsync.MaxPending = _options.maxInFlight;
        js.PublishAsync.StallWait = _options.stallWait.count();
        js.PublishAsync.ErrHandler = &NatsBus::onSendFailed;
        js.PublishAsync.ErrHandlerClosure = this;
        check(natsConnection_JetStream(&_js, _connection, &js), "JetStream");

        jsStreamConfig stream;
        jsStreamConfig_Init(&stream);
        stream.Name = _options.stream.c_str();
        const char* subjects[] = {_options.subject.c_str()};
        stream.Subjects = subjects;
        stream.SubjectsLen = 1;
        stream.Storage = js_FileStorage;
        stream.MaxAge = _options.keep.count() * kNanosPerSecond;
        stream.MaxBytes = _options.maxBytes;
        // A notice resent within this time (its id is its sequence) is stored once.
        stream.Duplicates = std::min<std::int64_t>(120, _options.keep.count()) * kNanosPerSecond;
        jsStreamInfo* info = nullptr;
        jsErrCode error = static_cast<jsErrCode>(0);
        natsStatus status = js_AddStream(&info, _js, &stream, nullptr, &error);
        if (status != NATS_OK && error == JSStreamNameExistErr) {
            status = js_UpdateStream(&info, _js, &stream, nullptr, &error);
        }
        if (info != nullptr) {
            jsStreamInfo_Destroy(info);
        }
        check(status, "stream " + _options.stream);
    } catch (...) {
        close();
        throw;
    }
}

NatsBus::~NatsBus() {
    close();
}

void NatsBus::close() {
    if (_subscription != nullptr) {
        // Waits for a notice being handled, so that none arrives after this.
        if (natsSubscription_Drain(_subscription) == NATS_OK) {
            (void)natsSubscription_WaitForDrainCompletion(_subscription, 2000);
        } else {
            (void)natsSubscription_Unsubscribe(_subscription);
        }
        natsSubscription_Destroy(_subscription);
        _subscription = nullptr;
    }
    if (_js != nullptr) {
        jsCtx_Destroy(_js);
        _js = nullptr;
    }
    if (_connection != nullptr) {
        natsConnection_Destroy(_connection);
        _connection = nullptr;
    }
    if (_natsOptions != nullptr) {
        natsOptions_Destroy(_natsOptions);
        _natsOptions = nullptr;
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
    check(js_Subscribe(&_subscription, _js, _options.subject.c_str(), &NatsBus::onMessage, this, nullptr, &sub,
                       &error),
          "subscribe to " + _options.subject);
}

void NatsBus::onMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* self) {
    auto* bus = static_cast<NatsBus*>(self);
    std::optional<CommitNotice> notice = decodeNotice(
        std::string_view(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg))));
    natsMsg_Destroy(msg);
    if (!notice) {
        metrics().busErrors.add();
        if (bus->_malformed.fetch_add(1) == 0) {
            log::warn("bus: a message on the commit stream is not a commit notice; ignored");
        }
        return;
    }
    bus->_receive(std::move(*notice));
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
    const std::string id = std::to_string(notice.seq);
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
    return natsConnection_Status(_connection) == NATS_CONN_STATUS_CONNECTED;
}

} // namespace lunvik::server
