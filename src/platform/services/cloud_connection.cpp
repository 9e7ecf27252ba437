#include "platform/services/cloud_connection.h"

#include "core/codec.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QNetworkRequest>
#include <QPointer>
#include <QRandomGenerator>
#include <QTimer>
#include <QWebSocket>
#include <algorithm>
#include <chrono>
#include <map>
#include <string_view>
#include <vector>

namespace lunvik::services {

Q_LOGGING_CATEGORY(lcConnection, "lunvik.cloud.connection")

namespace {

using namespace std::chrono_literals;

constexpr auto kFirstBackoff = 250ms;
constexpr auto kMaxBackoff = 10s;
// A connection that stayed up this long counts as healthy: the next drop starts the back-off afresh.
constexpr auto kHealthyAfter = 5s;
constexpr auto kPingInterval = 20s;
constexpr int kMaxMissedPongs = 2;
// A handshake that hangs (a black-holed network) is given up and retried.
constexpr auto kConnectTimeout = 15s;
constexpr const char* kDefaultUrl = "ws://127.0.0.1:8765/v1/ws";
using core::wire::kMaxRequestBytes;

bool usableUrl(const QUrl& url) {
    return url.isValid() && (url.scheme() == QLatin1String("ws") || url.scheme() == QLatin1String("wss")) &&
           !url.host().isEmpty();
}

// The `url` key of a small key=value file; comments (# or ;) and [sections] are skipped.
QString urlFromIni(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        return {};
    }
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')) || line.startsWith(QLatin1Char(';')) ||
            line.startsWith(QLatin1Char('['))) {
            continue;
        }
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq > 0 && line.left(eq).trimmed() == QLatin1String("url")) {
            return line.mid(eq + 1).trimmed();
        }
    }
    return {};
}

core::wire::Reply lostReply(std::int64_t id) {
    return {id, core::wire::Failure{"unavailable", "The connection to the server was lost.", std::nullopt}};
}

// A request given up at its deadline. The reason goes in brackets, with no ": " in it: readers of
// failures show only the text after the last one.
core::wire::Reply overdueReply(std::int64_t id, bool wasSent, QString lastFailure) {
    std::string message;
    if (wasSent) {
        message = "The server did not answer in time.";
    } else {
        lastFailure.replace(QStringLiteral(": "), QStringLiteral(" - "));
        if (lastFailure.endsWith(QLatin1Char('.'))) {
            lastFailure.chop(1);
        }
        message = "The server could not be reached (" +
                  (lastFailure.isEmpty() ? std::string("no answer") : lastFailure.toStdString()) + ").";
    }
    return {id, core::wire::Failure{"unavailable", std::move(message), std::nullopt}};
}

} // namespace

QUrl cloudUrl() {
    std::vector<std::pair<QString, QString>> candidates; // (where it came from, text)
    candidates.emplace_back(QStringLiteral("LUNVIK_CLOUD_URL"),
                            qEnvironmentVariable("LUNVIK_CLOUD_URL").trimmed());
    if (QCoreApplication::instance()) {
        const QString ini =
            QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("lunvik-services.ini"));
        candidates.emplace_back(ini, urlFromIni(ini));
    }
    candidates.emplace_back(QString(), QString::fromLatin1(kDefaultUrl));

    for (const auto& [source, text] : candidates) {
        if (text.isEmpty()) {
            continue;
        }
        QUrl url(text, QUrl::StrictMode);
        if (!usableUrl(url)) {
            qCWarning(lcConnection).noquote() << "ignoring the cloud URL from" << source << "(" << text
                                              << "): it is not a ws:// or wss:// URL with a host";
            continue;
        }
        if (url.path().isEmpty() || url.path() == QLatin1String("/")) {
            url.setPath(QStringLiteral("/v1/ws"));
        }
        return url;
    }
    return QUrl(QString::fromLatin1(kDefaultUrl));
}

struct CloudConnection::Impl {
    struct Pending {
        QString frame; // encoded once, so that a resend is the same request
        Retry retry = Retry::Never;
        ReplyHandler onReply;
        std::uint64_t sentOn = 0; // the socket generation it went out on; 0 while queued
    };
    struct Hook {
        QPointer<QObject> context;
        bool hasContext = false;
        std::function<void()> run;
    };
    struct Handler {
        QPointer<QObject> context;
        bool hasContext = false;
        EventHandler run;
    };

    explicit Impl(CloudConnection* owner, QUrl address) : q(owner), url(std::move(address)) {}

    void connectNow();
    void onConnected(QWebSocket* s);
    void onDropped(QWebSocket* s, const QString& why);
    void onMessage(QWebSocket* s, const QByteArray& utf8);
    void dispatch(std::string_view frame, const QPointer<CloudConnection>& guard);
    void transmit(Pending& pending);
    void scheduleReconnect();
    void ping();
    void expire(std::int64_t id);
    void setDown(bool value, const QPointer<CloudConnection>& guard);

    CloudConnection* q;
    QUrl url;
    QWebSocket* socket = nullptr; // the present attempt or open socket
    bool started = false;
    bool connected = false;
    std::uint64_t generation = 0; // counts sockets that opened
    std::int64_t nextId = 1;
    std::map<std::int64_t, Pending> pending; // by id, which is the order of send()
    std::vector<Hook> hooks;
    std::vector<Handler> handlers;
    QTimer reconnectTimer;
    QTimer connectTimer;
    QTimer pingTimer;
    std::chrono::milliseconds backoff = kFirstBackoff;
    QElapsedTimer upSince;
    int missedPongs = 0;
    bool down = false;
    QString lastFailure; // why the last attempt failed or the last connection ended
};

void CloudConnection::Impl::connectNow() {
    if (socket) {
        return;
    }
    // No parent: a socket is let go with deleteLater(), which is safe even from inside its own signals.
    auto* s = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, nullptr);
    socket = s;
    QObject::connect(s, &QWebSocket::connected, q, [this, s] { onConnected(s); });
    QObject::connect(s, &QWebSocket::disconnected, q, [this, s] {
        QString why;
        if (!s->closeReason().isEmpty()) {
            why = QStringLiteral("closed by the server (code %1, %2)")
                      .arg(int(s->closeCode()))
                      .arg(s->closeReason());
        } else if (s->error() != QAbstractSocket::UnknownSocketError) {
            why = s->errorString();
        } else {
            why = QStringLiteral("closed (code %1)").arg(int(s->closeCode()));
        }
        onDropped(s, why);
    });
    QObject::connect(s, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), q,
                     [this, s](QAbstractSocket::SocketError) {
                         if (s->state() == QAbstractSocket::UnconnectedState) {
                             onDropped(s, s->errorString());
                         }
                     });
    // The server sends binary messages of UTF-8 JSON (no conversion to UTF-16 and back); text ones
    // are read as well.
    QObject::connect(s, &QWebSocket::binaryMessageReceived, q,
                     [this, s](const QByteArray& message) { onMessage(s, message); });
    QObject::connect(s, &QWebSocket::textMessageReceived, q,
                     [this, s](const QString& message) { onMessage(s, message.toUtf8()); });
    QObject::connect(s, &QWebSocket::pong, q, [this, s] {
        if (s == socket) {
            missedPongs = 0;
        }
    });
    connectTimer.start(kConnectTimeout);
    // Snapshots of large results can be tens of MiB in one message.
    s->setMaxAllowedIncomingMessageSize(QWebSocket::maxIncomingMessageSize());
    s->setMaxAllowedIncomingFrameSize(QWebSocket::maxIncomingFrameSize());
    s->open(QNetworkRequest(url));
}

void CloudConnection::Impl::onConnected(QWebSocket* s) {
    if (s != socket) {
        return;
    }
    connectTimer.stop();
    connected = true;
    const std::uint64_t thisOpen = ++generation;
    upSince.start();
    missedPongs = 0;
    pingTimer.start(kPingInterval);
    qCInfo(lcConnection).noquote() << "connected to" << url.toDisplayString();

    // The hooks first (they may send; that goes out at once), then what waited for this socket.
    const QPointer<CloudConnection> guard(q);
    std::erase_if(hooks, [](const Hook& h) { return h.hasContext && !h.context; });
    const std::vector<Hook> toRun = hooks;
    for (const Hook& hook : toRun) {
        if (hook.hasContext && !hook.context) {
            continue;
        }
        hook.run();
        if (!guard || socket != s || !connected) {
            return;
        }
    }
    // Resent ones keep their place before the queued ones: they were asked for earlier.
    std::vector<std::int64_t> order;
    for (const auto& [id, p] : pending) {
        if (p.sentOn != 0 && p.sentOn != thisOpen) {
            order.push_back(id);
        }
    }
    for (const auto& [id, p] : pending) {
        if (p.sentOn == 0) {
            order.push_back(id);
        }
    }
    for (std::int64_t id : order) {
        if (socket != s || !connected) {
            return;
        }
        if (auto it = pending.find(id); it != pending.end()) {
            transmit(it->second);
        }
    }
    setDown(false, guard);
    if (!guard) {
        return;
    }
    emit q->opened();
}

void CloudConnection::Impl::setDown(bool value, const QPointer<CloudConnection>& guard) {
    if (down == value || !guard) {
        return;
    }
    down = value;
    emit q->downChanged(value);
}

void CloudConnection::Impl::expire(std::int64_t id) {
    auto it = pending.find(id);
    if (it == pending.end()) {
        return;
    }
    ReplyHandler handler = std::move(it->second.onReply);
    const bool wasSent = it->second.sentOn != 0;
    pending.erase(it);
    qCInfo(lcConnection) << "request" << id
                         << (wasSent ? "got no answer in time" : "could not be sent in time");
    if (handler) {
        handler(overdueReply(id, wasSent, lastFailure));
    }
}

void CloudConnection::Impl::onDropped(QWebSocket* s, const QString& why) {
    if (s != socket) {
        return;
    }
    const bool wasOpen = connected;
    connected = false;
    socket = nullptr;
    QObject::disconnect(s, nullptr, q, nullptr);
    s->abort();
    s->deleteLater();
    connectTimer.stop();
    pingTimer.stop();
    if (wasOpen && upSince.isValid() && std::chrono::milliseconds(upSince.elapsed()) >= kHealthyAfter) {
        backoff = kFirstBackoff;
    }
    lastFailure = why;
    if (wasOpen) {
        qCInfo(lcConnection).noquote()
            << QStringLiteral("connection to %1 lost: %2").arg(url.toDisplayString(), why);
    } else {
        qCDebug(lcConnection).noquote()
            << QStringLiteral("could not connect to %1: %2").arg(url.toDisplayString(), why);
    }

    // Requests that may not be resent fail now; the reply they wait for can no longer come.
    std::vector<std::pair<std::int64_t, ReplyHandler>> failed;
    for (auto it = pending.begin(); it != pending.end();) {
        if (it->second.sentOn != 0 && it->second.retry == Retry::Never) {
            failed.emplace_back(it->first, std::move(it->second.onReply));
            it = pending.erase(it);
        } else {
            ++it;
        }
    }
    scheduleReconnect();

    const QPointer<CloudConnection> guard(q);
    if (wasOpen) {
        emit q->closed();
        if (!guard) {
            return;
        }
    }
    setDown(true, guard);
    if (!guard) {
        return;
    }
    for (auto& [id, handler] : failed) {
        if (handler) {
            handler(lostReply(id));
            if (!guard) {
                return;
            }
        }
    }
}

void CloudConnection::Impl::scheduleReconnect() {
    if (!started) {
        return;
    }
    // Jitter keeps many clients from knocking at the same moment after a server restart.
    const auto jitter =
        std::chrono::milliseconds(QRandomGenerator::global()->bounded(int(backoff.count() / 5) + 1));
    reconnectTimer.start(backoff + jitter);
    backoff = std::min<std::chrono::milliseconds>(backoff * 2, kMaxBackoff);
}

void CloudConnection::Impl::ping() {
    if (!socket || !connected) {
        return;
    }
    if (missedPongs >= kMaxMissedPongs) {
        onDropped(socket, QStringLiteral("the server stopped answering pings"));
        return;
    }
    ++missedPongs;
    socket->ping();
}

void CloudConnection::Impl::onMessage(QWebSocket* s, const QByteArray& utf8) {
    if (s != socket) {
        return;
    }
    missedPongs = 0; // anything from the server shows the line is alive
    const std::string_view all(utf8.constData(), std::size_t(utf8.size()));
    const QPointer<CloudConnection> guard(q);
    std::size_t start = 0;
    while (start <= all.size()) {
        std::size_t end = all.find('\n', start);
        if (end == std::string_view::npos) {
            end = all.size();
        }
        if (end > start) {
            dispatch(all.substr(start, end - start), guard);
            if (!guard || socket != s) {
                return;
            }
        }
        start = end + 1;
    }
}

void CloudConnection::Impl::dispatch(std::string_view text, const QPointer<CloudConnection>& guard) {
    core::wire::ServerFrame frame;
    try {
        frame = core::codec::decodeServerFrame(text);
    } catch (const std::exception& e) {
        // The frame itself is not logged: it may carry a session token.
        qCWarning(lcConnection).noquote()
            << "skipping a server frame of" << text.size() << "bytes that does not decode:" << e.what();
        return;
    }
    if (auto* reply = std::get_if<core::wire::Reply>(&frame)) {
        auto it = pending.find(reply->id);
        if (it == pending.end()) {
            qCDebug(lcConnection) << "reply to no waiting request, id" << reply->id;
            return;
        }
        ReplyHandler handler = std::move(it->second.onReply);
        pending.erase(it);
        if (handler) {
            handler(*reply);
        }
        return;
    }
    if (!guard) {
        return;
    }
    emit q->eventReceived(frame);
    if (!guard) {
        return;
    }
    std::erase_if(handlers, [](const Handler& h) { return h.hasContext && !h.context; });
    // By index: a handler may add another (which then sees this event too).
    for (std::size_t i = 0; guard && i < handlers.size(); ++i) {
        if (!handlers[i].hasContext || handlers[i].context) {
            const EventHandler run = handlers[i].run;
            run(frame);
        }
    }
}

void CloudConnection::Impl::transmit(Pending& p) {
    p.sentOn = generation;
    socket->sendTextMessage(p.frame);
}

CloudConnection::CloudConnection(QUrl url, QObject* parent)
    : QObject(parent), _impl(std::make_unique<Impl>(this, std::move(url))) {
    _impl->reconnectTimer.setSingleShot(true);
    _impl->connectTimer.setSingleShot(true);
    connect(&_impl->reconnectTimer, &QTimer::timeout, this, [this] { _impl->connectNow(); });
    connect(&_impl->connectTimer, &QTimer::timeout, this, [this] {
        if (_impl->socket && !_impl->connected) {
            _impl->onDropped(_impl->socket, QStringLiteral("the handshake timed out"));
        }
    });
    connect(&_impl->pingTimer, &QTimer::timeout, this, [this] { _impl->ping(); });
}

CloudConnection::~CloudConnection() {
    _impl->started = false;
    _impl->reconnectTimer.stop();
    if (QWebSocket* s = std::exchange(_impl->socket, nullptr)) {
        QObject::disconnect(s, nullptr, this, nullptr);
        // Closed now, so that the server sees the client go even before the event loop deletes it.
        s->abort();
        s->deleteLater();
    }
    // Waiting handlers are dropped unanswered: none runs after this object is gone.
}

void CloudConnection::open() {
    _impl->started = true;
    if (!_impl->socket && !_impl->reconnectTimer.isActive()) {
        _impl->connectNow();
    }
}

bool CloudConnection::isOpen() const {
    return _impl->connected;
}

const QUrl& CloudConnection::url() const {
    return _impl->url;
}

bool CloudConnection::isDown() const {
    return _impl->down;
}

cloud::Subscription CloudConnection::downChanges(QObject* context, std::function<void(bool down)> onChange) {
    QObject* receiver = context ? context : this;
    const QMetaObject::Connection connection =
        connect(this, &CloudConnection::downChanged, receiver,
                [onChange = std::move(onChange)](bool down) { onChange(down); });
    const QPointer<CloudConnection> self(this);
    return cloud::Subscription([self, connection] {
        if (self) {
            QObject::disconnect(connection);
        }
    });
}

void CloudConnection::send(core::wire::RequestBody body, Retry retry, ReplyHandler onReply,
                           std::chrono::milliseconds deadline) {
    const std::int64_t id = _impl->nextId++;
    std::optional<core::wire::Failure> refusal;
    std::string encoded;
    try {
        encoded = core::codec::encodeRequest(core::wire::Request{id, std::move(body)});
    } catch (const core::Error& e) {
        refusal = core::wire::Failure{e.code(), e.what(), std::nullopt};
    }
    // The server closes the socket on a larger message; resent after every reconnect, it would
    // never get through, so it is refused here.
    if (!refusal && encoded.size() > kMaxRequestBytes) {
        refusal = core::wire::Failure{
            "resource-exhausted",
            "The request is larger than " + std::to_string(kMaxRequestBytes >> 20) + " MiB.", std::nullopt};
    }
    if (refusal) {
        // Answered later, like any reply, so that the caller never sees its handler run inside send().
        core::wire::Reply refused{id, std::move(*refusal)};
        QMetaObject::invokeMethod(
            this,
            [handler = std::move(onReply), refused] {
                if (handler) {
                    handler(refused);
                }
            },
            Qt::QueuedConnection);
        return;
    }
    QString frame = QString::fromStdString(encoded);
    auto [it, inserted] =
        _impl->pending.emplace(id, Impl::Pending{std::move(frame), retry, std::move(onReply), 0});
    (void)inserted;
    if (deadline > std::chrono::milliseconds::zero()) {
        QTimer::singleShot(deadline, this, [this, id] { _impl->expire(id); });
    }
    if (_impl->connected) {
        _impl->transmit(it->second);
    }
}

void CloudConnection::addOpenHook(QObject* context, std::function<void()> hook) {
    _impl->hooks.push_back(Impl::Hook{context, context != nullptr, std::move(hook)});
}

void CloudConnection::addEventHandler(QObject* context, EventHandler handler) {
    _impl->handlers.push_back(Impl::Handler{context, context != nullptr, std::move(handler)});
}

void CloudConnection::dropForTest() {
    if (_impl->socket) {
        _impl->onDropped(_impl->socket, QStringLiteral("dropped on purpose"));
    }
}

} // namespace lunvik::services
