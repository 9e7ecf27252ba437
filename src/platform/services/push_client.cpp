/*
 * Registers this installation with the server to get the device's token, then hands the push
 * messages for that token to the application. The installation id comes first: it is sent in each
 * registration, and the token in the reply is kept in Impl, where onEvent compares incoming
 * messages with it. Until a token has been asked for, nothing is registered on a new socket and
 * pushed messages are ignored. A matching message goes through deliver, which picks foreground
 * subscribers or the background handler and ends with messageReceived. Handlers are application
 * code that may end subscriptions or destroy the client, so the state is looked up again after
 * each foreground handler.
 */
#include "platform/services/push_client.h"

#include "core/random_id.h"
#include "platform/services/reply_awaiter.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLockFile>
#include <QLoggingCategory>
#include <QPointer>
#include <QSaveFile>
#include <QStandardPaths>
#include <QWindow>
#include <map>
#include <vector>

namespace lunvik::services {

Q_LOGGING_CATEGORY(lcPush, "lunvik.cloud.push")

namespace {

// Programs running at once on one folder take the first free slot each.
constexpr int kInstallationSlots = 16;

// Wraps a wire failure as a messaging exception. An empty code becomes "unknown", so callers that
// branch on the code always have one to compare.
cloud::CloudException messagingFailure(const core::wire::Failure& failure) {
    return cloud::CloudException(QString::fromLatin1(cloud::kMessagingTag),
                                 QString::fromStdString(failure.code.empty() ? "unknown" : failure.code),
                                 QString::fromStdString(failure.message));
}

// Keeps an absent text apart from an empty one: nullopt stays nullopt, while "" becomes an empty
// QString.
std::optional<QString> toQString(const std::optional<std::string>& text) {
    return text ? std::optional<QString>(QString::fromStdString(*text)) : std::nullopt;
}

// The notification is set only when the server sent one, which lets deliver tell a data-only
// message from one to be shown.
cloud::RemoteMessage toRemoteMessage(const core::wire::PushMessage& m) {
    cloud::RemoteMessage message;
    message.messageId = QString::fromStdString(m.messageId);
    message.sentTime = m.sentTime;
    if (m.notification) {
        message.notification =
            cloud::RemoteNotification{toQString(m.notification->title), toQString(m.notification->body)};
    }
    for (const auto& [key, value] : m.data) {
        message.data.insert(QString::fromStdString(key), QString::fromStdString(value));
    }
    return message;
}

// Runs the background handler's task to its end and passes any exception it stored to onUncaught,
// since nobody awaits the result. Both parameters are taken by value: they must live in this
// coroutine's own frame, because deliver returns while the task may still be suspended.
QCoro::Task<> guarded(QCoro::Task<> task, std::function<void(std::exception_ptr)> onUncaught) {
    try {
        co_await task;
    } catch (...) {
        onUncaught(std::current_exception());
    }
}

} // namespace

struct PushClient::Impl {
    struct Subscriber {
        QPointer<QObject> context;
        // Tells a subscription made without a context, which lasts until it is ended, from one
        // whose context has been destroyed. The QPointer is null in both cases.
        bool hasContext = false;
        std::function<void(const cloud::RemoteMessage&)> handler;
    };

    Impl(PushClient* owner, CloudConnection* conn, QString where)
        : q(owner), connection(conn), folder(std::move(where)) {}

    const std::string& installation();
    void registered(const core::wire::Reply& reply);
    void registerAgain();
    void onEvent(const core::wire::ServerFrame& frame);
    void deliver(const cloud::RemoteMessage& message);

    PushClient* q;
    // Becomes null when the connection is destroyed first; registerAgain then does nothing, and
    // request answers "unavailable".
    QPointer<CloudConnection> connection;
    QString folder;
    // Held as long as this object lives, so that no other program takes the same slot. Releasing
    // it earlier would let two programs share one installation.
    std::unique_ptr<QLockFile> lock;
    std::optional<std::string> installationId;
    std::optional<QString> token; // once the server has answered a token request
    cloud::BackgroundMessageHandler background = nullptr;
    SystemNotifier notifier;
    std::function<void(std::exception_ptr)> onUncaught = [](std::exception_ptr error) {
        cloud::reportUncaught(std::move(error));
    };
    // Ordered by id, and ids only grow, so handlers run in the order they subscribed.
    std::map<std::uint64_t, Subscriber> subscribers;
    std::uint64_t nextSubscriber = 1;
};

// Finds or makes the id once and caches it, so each later registration sends the same one. For
// example, if another program holds slot 1, tryLock fails there and this run locks
// "installation-2.lock" and uses the id in "installation-2".
const std::string& PushClient::Impl::installation() {
    if (installationId) {
        return *installationId;
    }
    QString where = folder;
    if (where.isEmpty()) {
        where = QDir(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation))
                    .filePath(QStringLiteral("lunvik-cloud-push"));
    }
    if (!QDir().mkpath(where)) {
        qCWarning(lcPush).noquote() << "cannot make" << where << "- this run uses a new installation";
    } else {
        for (int slot = 1; slot <= kInstallationSlots && !installationId; ++slot) {
            const QString base = QDir(where).filePath(QStringLiteral("installation-%1").arg(slot));
            auto held = std::make_unique<QLockFile>(base + QStringLiteral(".lock"));
            // A zero wait: a taken slot is passed over at once instead of blocking the caller.
            if (!held->tryLock(0)) {
                continue; // another program runs on this one
            }
            QFile kept(base);
            if (kept.open(QIODevice::ReadOnly)) {
                const QByteArray text = kept.readAll().trimmed();
                // A damaged or cut-off file fails this check and is treated like a missing one: a
                // fresh id is written over it.
                if (core::wire::isPushInstallation(
                        std::string_view(text.constData(), std::size_t(text.size())))) {
                    installationId = text.toStdString();
                }
            }
            if (!installationId) {
                const std::string fresh = core::randomHex(core::wire::kPushInstallationChars / 2);
                // QSaveFile writes to a temporary file and renames it on commit, so a crash midway
                // does not leave half an id behind.
                QSaveFile out(base);
                if (out.open(QIODevice::WriteOnly) && out.write(QByteArray::fromStdString(fresh)) > 0 &&
                    out.commit()) {
                    // The id is what lets a device receive its messages: nobody else may read it.
                    QFile::setPermissions(base, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
                } else {
                    qCWarning(lcPush).noquote() << "cannot keep the installation in" << base
                                                << "- the device gets a new token next run";
                }
                // Set even when the file could not be written: the run goes on with this id, and
                // setting it also ends the loop.
                installationId = fresh;
            }
            lock = std::move(held);
        }
    }
    // Reached when the folder could not be made or no slot could be locked. The id then lives in
    // memory only, and no lock is held.
    if (!installationId) {
        qCWarning(lcPush) << "no installation slot is free; this run uses a new installation";
        installationId = core::randomHex(core::wire::kPushInstallationChars / 2);
    }
    return *installationId;
}

// Takes the token from a successful reply, for both getToken and registerAgain. A failure leaves
// an earlier token in place. "unavailable" is not logged, since it is also the code for a lost
// connection rather than a refusal.
void PushClient::Impl::registered(const core::wire::Reply& reply) {
    const auto* body = std::get_if<core::wire::ResultBody>(&reply.outcome);
    const auto* registration = body ? std::get_if<core::wire::PushRegistration>(body) : nullptr;
    if (registration) {
        token = QString::fromStdString(registration->token);
    } else if (const auto* failure = std::get_if<core::wire::Failure>(&reply.outcome);
               failure && failure->code != "unavailable") {
        qCWarning(lcPush).noquote() << "the server refused the device:"
                                    << QString::fromStdString(failure->code)
                                    << QString::fromStdString(failure->message);
    }
}

// On every new socket, once the device has a token: the server sends a device's messages only to
// connections that registered it, and keeps those that came meanwhile until then.
void PushClient::Impl::registerAgain() {
    if (!token || !connection) {
        return;
    }
    const QPointer<PushClient> self(q);
    CloudConnection::ReplyHandler onReply = [self](const core::wire::Reply& reply) {
        if (self) {
            self->_impl->registered(reply);
        }
    };
    // No retry is needed here, because the open hook calls this again on the next socket.
    connection->send(core::wire::PushRegister{installation()}, Retry::Never, std::move(onReply));
}

// Drops frames that are not push events, messages that come before the token is known, and
// messages addressed to a different token.
void PushClient::Impl::onEvent(const core::wire::ServerFrame& frame) {
    const auto* push = std::get_if<core::wire::PushEvent>(&frame);
    if (!push || !token || QString::fromStdString(push->token) != *token) {
        return;
    }
    deliver(toRemoteMessage(push->message));
}

void PushClient::Impl::deliver(const cloud::RemoteMessage& message) {
    const QPointer<PushClient> guard(q);
    const bool foreground = applicationInForeground();
    if (foreground) {
        // The ids are copied first because a handler may add or end subscriptions, which would
        // upset a loop over the map. A subscription ended meanwhile is skipped by the find below;
        // one added meanwhile first sees the next message.
        std::vector<std::uint64_t> ids;
        for (const auto& [id, s] : subscribers) {
            ids.push_back(id);
        }
        for (std::uint64_t id : ids) {
            auto it = subscribers.find(id);
            if (it == subscribers.end()) {
                continue;
            }
            // Subscribers whose context is gone are removed here, at the next foreground message,
            // not when the context dies.
            if (it->second.hasContext && !it->second.context) {
                subscribers.erase(it);
                continue;
            }
            const auto handler = it->second.handler; // a copy: the handler may end its subscription
            handler(message);
            // The handler may have destroyed the client and this Impl with it, so the map must not
            // be touched again.
            if (!guard) {
                return;
            }
        }
    } else {
        if (background) {
            QCoro::Task<> handled = guarded(background(message), onUncaught);
            (void)handled; // dropped on purpose: QCoro frees the coroutine when it finishes
        }
        // Data-only messages show nothing. A missing title or body is passed on as an empty
        // string.
        if (message.notification && notifier) {
            notifier(message.notification->title.value_or(QString()),
                     message.notification->body.value_or(QString()));
        }
    }
    // Emitted in both cases. For a background message the handler's coroutine may still be
    // suspended at this point.
    if (guard) {
        emit q->messageReceived(message, foreground);
    }
}

PushClient::PushClient(CloudConnection* connection, QString installationFolder, QObject* parent)
    : QObject(parent), _impl(std::make_unique<Impl>(this, connection, std::move(installationFolder))) {
    if (connection) {
        connection->addOpenHook(this, [this] { _impl->registerAgain(); });
        connect(connection, &CloudConnection::eventReceived, this,
                [this](const core::wire::ServerFrame& frame) { _impl->onEvent(frame); });
    }
}

// Defined here, where Impl is a complete type, as unique_ptr needs to delete it. It also releases
// the installation's lock.
PushClient::~PushClient() = default;

QCoro::Task<cloud::NotificationSettings> PushClient::requestPermission(bool alert, bool badge, bool sound,
                                                                       bool provisional, bool critical,
                                                                       bool announcement) {
    // The desktop asks nobody: notifications are allowed.
    (void)alert, (void)badge, (void)sound, (void)provisional, (void)critical, (void)announcement;
    co_return cloud::NotificationSettings{cloud::AuthorizationStatus::Authorized};
}

// There is one background handler: a later call replaces it, and null turns it off.
void PushClient::onBackgroundMessage(cloud::BackgroundMessageHandler handler) {
    _impl->background = handler;
}

cloud::BackgroundMessageHandler PushClient::backgroundHandler() const {
    return _impl->background;
}

void PushClient::setSystemNotifier(SystemNotifier notifier) {
    _impl->notifier = std::move(notifier);
}

void PushClient::setUncaughtErrorHandler(std::function<void(std::exception_ptr)> handler) {
    // An empty handler is ignored, so guarded always has something to call. Tasks already running
    // keep the copy they started with.
    if (handler) {
        _impl->onUncaught = std::move(handler);
    }
}

// Answers from the known token when there is one; otherwise it registers and waits. The arrival
// handler stores the token through registered before this coroutine resumes, which is why the
// result is read from _impl->token and not from the reply.
QCoro::Task<std::optional<QString>> PushClient::getToken() {
    // Copies: QCoro's co_return moves from any lvalue it is given, a member too.
    if (std::optional<QString> known = _impl->token) {
        co_return known;
    }
    const QPointer<PushClient> self(this);
    CloudConnection::ReplyHandler onArrival = [self](const core::wire::Reply& reply) {
        if (self) {
            self->_impl->registered(reply);
        }
    };
    // Sent again after a reconnect: registering twice is harmless.
    ReplyAwaiter pending = request(_impl->connection, core::wire::PushRegister{_impl->installation()},
                                   std::move(onArrival), Retry::OnReconnect);
    const core::wire::Reply reply = co_await pending;
    // The client may be destroyed while the coroutine is suspended; from then on _impl must not be
    // read.
    if (!self) {
        throw messagingFailure(lostFailure());
    }
    if (const auto* failure = std::get_if<core::wire::Failure>(&reply.outcome)) {
        throw messagingFailure(*failure);
    }
    std::optional<QString> token = _impl->token;
    co_return token;
}

cloud::Subscription PushClient::onMessage(QObject* context,
                                          std::function<void(const cloud::RemoteMessage&)> handler) {
    const std::uint64_t id = _impl->nextSubscriber++;
    _impl->subscribers.emplace(id, Impl::Subscriber{context, context != nullptr, std::move(handler)});
    const QPointer<PushClient> self(this);
    // Holds the client weakly and the subscriber by id, so ending the subscription after the
    // client is gone, or after deliver has removed the entry, does nothing.
    return cloud::Subscription([self, id] {
        if (self) {
            self->_impl->subscribers.erase(id);
        }
    });
}

bool PushClient::applicationInForeground() {
    // Without a GUI application there are no windows to ask about, so messages count as background
    // ones.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        return false;
    }
    const auto windows = QGuiApplication::topLevelWindows();
    return std::any_of(windows.begin(), windows.end(), [](const QWindow* w) {
        // Tooltips, popups and splash screens have other window types and do not count. A window
        // hidden behind others, or without focus, still does.
        const bool ordinary = w->type() == Qt::Window || w->type() == Qt::Dialog;
        return ordinary && w->isVisible() && !(w->windowStates() & Qt::WindowMinimized);
    });
}

} // namespace lunvik::services
