/*
 * Holds the session of one client, a token and a user, and turns account calls into requests on
 * the shared connection. Each reply is used twice: a handler applies its Effect to the session,
 * and the waiting coroutine reads the same reply only to return or throw. Sign-in and sign-out
 * change sessionSerial, bring the store into line and then call the subscribers. Subscribers get
 * their first event only once the store has been read. The connection's open hook sends a resume
 * on each new socket while a token is held.
 */
#include "platform/services/auth_client.h"

#include "platform/services/reply_awaiter.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <map>
#include <vector>

namespace lunvik::services {

Q_LOGGING_CATEGORY(lcAuth, "lunvik.cloud.auth")

namespace {

// An absent text stays absent and an empty one stays empty, so callers can tell the two apart.
std::optional<QString> toQString(const std::optional<std::string>& text) {
    if (!text) {
        return std::nullopt;
    }
    return QString::fromStdString(*text);
}

cloud::SessionUser toSessionUser(const core::wire::SessionUser& user) {
    return {QString::fromStdString(user.uid), toQString(user.email), toQString(user.displayName),
            toQString(user.photoURL)};
}

// Thrown by a coroutine whose client was destroyed while it waited. It touches no member, so it
// can be used when `this` is gone.
cloud::CloudException lost() {
    return cloud::authFailure(lostFailure());
}

// Account requests are never resent: a sign-in lost with its socket is the caller's to retry.

bool signedOutByReply(const core::wire::Reply& reply) {
    // apply() and signOut() both ask this function, so the local state and the outcome the caller
    // sees agree. A failure with a code other than these two leaves the session in place.
    const auto* failure = std::get_if<core::wire::Failure>(&reply.outcome);
    // A connection that the server does not count as signed in is signed out already; and one that
    // cannot reach the server signs out here all the same (its token is forgotten with the session).
    return !failure || failure->code == "ERROR_REQUIRES_RECENT_LOGIN" || failure->code == "unavailable";
}

// The account in a reply; the reply's failure, read as the sign-in screen shows it, is thrown.
core::wire::AuthResult authResultOf(const core::wire::Reply& reply) {
    if (const auto* failure = std::get_if<core::wire::Failure>(&reply.outcome)) {
        throw cloud::authFailure(*failure);
    }
    const auto& body = std::get<core::wire::ResultBody>(reply.outcome);
    if (const auto* auth = std::get_if<core::wire::AuthResult>(&body)) {
        return *auth;
    }
    // apply() ignores such a reply too, so the caller gets a failure and the session has not
    // changed.
    throw cloud::authFailure(
        {"internal", "The server answered an account request without the account.", std::nullopt});
}

} // namespace

struct AuthClient::Impl {
    // The context is the receiver given by the caller, or the client itself. Once it reads null,
    // publish() and deliverFirst() drop the entry instead of calling it.
    struct Subscriber {
        QPointer<QObject> context;
        bool started = false; // the first event (the present state) has been delivered
        std::function<void(std::optional<cloud::SessionUser>)> onEvent;
        std::function<void(const cloud::CloudException&)> onError;
        // Set only when the context is not the client. unsubscribe() cuts it, so an ended
        // subscription leaves no connection behind on a longer-lived context.
        QMetaObject::Connection contextGone;
    };

    Impl(AuthClient* owner, CloudConnection* conn, SessionStore* kept)
        : q(owner), connection(conn), store(kept) {}

    // Session replaces token and user, Profile changes only the user of the same account, and
    // SignOut acts on some failures as well as on success.
    enum class Effect { Session, Profile, SignOut };
    [[nodiscard]] ReplyAwaiter request(core::wire::RequestBody body, Effect effect);
    void apply(Effect effect, const core::wire::Reply& reply);
    void startSession(core::wire::AuthResult result);
    void endSession();
    void keep();
    void loaded(std::optional<StoredSession> kept);
    void profileUpdated(const core::wire::SessionUser& updated);
    void resume();
    void resumed(std::uint64_t serial, const core::wire::Reply& reply);
    void publish();
    void deliverFirst(std::uint64_t id);
    void unsubscribe(std::uint64_t id);

    AuthClient* q;
    // Becomes null if the connection is destroyed first, so it is checked before use.
    QPointer<CloudConnection> connection;
    // As a child it is deleted by the QObject base, which runs after the client's members are
    // gone, so it outlives this Impl.
    SessionStore* store; // a child of the client
    // What an earlier run kept has been read (the state stream starts after that).
    bool ready = false;
    // Can be empty while a user is signed in, when the server sent none; there is then nothing to
    // store or resume.
    std::optional<std::string> token;
    std::optional<cloud::SessionUser> user;
    // Changes with every sign-in and sign-out, so that a late resume answer about an older session
    // is recognised and ignored.
    std::uint64_t sessionSerial = 0;
    // Ordered by id, so callbacks run in the order of subscription. Ids are not reused, so a late
    // call with an old id finds nothing.
    std::map<std::uint64_t, Subscriber> subscribers;
    std::uint64_t nextSubscriber = 1;
};

ReplyAwaiter AuthClient::Impl::request(core::wire::RequestBody body, Effect effect) {
    const QPointer<AuthClient> self(q);
    // Holds a guarded pointer, because the reply can arrive after the client has been destroyed;
    // it then changes nothing.
    CloudConnection::ReplyHandler onArrival = [self, effect](const core::wire::Reply& reply) {
        if (self) {
            self->_impl->apply(effect, reply);
        }
    };
    // The qualifier is needed: a plain `request` would find this member function instead of the
    // free one.
    return services::request(connection, std::move(body), std::move(onArrival), Retry::Never,
                             kAccountDeadline);
}

void AuthClient::Impl::apply(Effect effect, const core::wire::Reply& reply) {
    // Handled before the search for a result, since a sign-out can take effect on a failure reply.
    if (effect == Effect::SignOut) {
        if (signedOutByReply(reply)) {
            endSession();
        }
        return;
    }
    const auto* body = std::get_if<core::wire::ResultBody>(&reply.outcome);
    const auto* result = body ? std::get_if<core::wire::AuthResult>(body) : nullptr;
    if (!result) {
        return; // the awaiting caller throws
    }
    if (effect == Effect::Session) {
        startSession(*result);
    } else {
        profileUpdated(result->user);
    }
}

// Replaces any earlier session directly, with no signed-out event in between. publish() must stay
// last here and in endSession(), because a callback may delete the client.
void AuthClient::Impl::startSession(core::wire::AuthResult result) {
    token = std::move(result.token);
    if (!token) {
        qCWarning(lcAuth) << "signed in without a session token; the session will not survive a reconnect";
    }
    // For example, a resume sent at serial 3 and answered after this step made it 4 is dropped by
    // resumed().
    ++sessionSerial;
    user = toSessionUser(result.user);
    keep();
    publish();
}

// Does not ask whether anyone is signed in, so signing out twice publishes the signed-out state
// twice.
void AuthClient::Impl::endSession() {
    token.reset();
    ++sessionSerial;
    user.reset();
    keep();
    publish();
}

// The store follows the session: the token with the account as last known, or nothing.
void AuthClient::Impl::keep() {
    // A user without a token clears the store as well, so that an older account's entry is not
    // resumed by the next run.
    if (token && user) {
        store->save(StoredSession{*token, *user});
    } else {
        store->clear();
    }
}

void AuthClient::Impl::profileUpdated(const core::wire::SessionUser& updated) {
    // A profile reply that arrives after a sign-out or a change of account must not overwrite the
    // present user.
    if (user && user->uid == QString::fromStdString(updated.uid)) {
        cloud::SessionUser now = toSessionUser(updated);
        // An unchanged profile costs no write to the store. A changed one is saved but not
        // published; currentUser() returns it.
        if (now != *user) {
            user = std::move(now);
            keep();
        }
    }
}

void AuthClient::Impl::loaded(std::optional<StoredSession> kept) {
    // Must be set before the deliveries below, since deliverFirst() does nothing while it is
    // false.
    ready = true;
    // A sign-in that came first wins over what an earlier run kept.
    if (kept && !user) {
        qCInfo(lcAuth) << "resuming the session kept from an earlier run";
        token = std::move(kept->token);
        user = std::move(kept->user);
        ++sessionSerial;
        // A socket that opened meanwhile ran the resume hook with nothing to resume.
        if (connection && connection->isOpen()) {
            resume();
        }
    }
    // Ids are collected first because a callback may add or end subscriptions, which would upset a
    // loop over the map itself.
    std::vector<std::uint64_t> waiting;
    for (const auto& [id, s] : subscribers) {
        if (!s.started) {
            waiting.push_back(id);
        }
    }
    const QPointer<AuthClient> guard(q);
    for (std::uint64_t id : waiting) {
        deliverFirst(id);
        if (!guard) {
            return;
        }
    }
}

void AuthClient::Impl::resume() {
    if (!token || !connection) {
        return;
    }
    const QPointer<AuthClient> self(q);
    // Taken when sending, so that the answer can be matched to the session it was asked for.
    const std::uint64_t serial = sessionSerial;
    CloudConnection::ReplyHandler onReply = [self, serial](const core::wire::Reply& reply) {
        if (self) {
            self->_impl->resumed(serial, reply);
        }
    };
    // The connection need not resend it, as the open hook sends a new one on the next socket. If
    // the socket drops first, the answer is an "unavailable" failure, which resumed() passes over.
    connection->send(core::wire::Resume{*token}, Retry::Never, std::move(onReply));
}

void AuthClient::Impl::resumed(std::uint64_t serial, const core::wire::Reply& reply) {
    if (serial != sessionSerial) {
        return;
    }
    if (const auto* failure = std::get_if<core::wire::Failure>(&reply.outcome)) {
        // The only code that ends the session here. Any other failure keeps token and user.
        if (failure->code == "ERROR_USER_TOKEN_EXPIRED") {
            qCInfo(lcAuth) << "the session is no longer valid; signed out";
            endSession();
        } else if (failure->code != "unavailable") {
            // Kept, and still signed in: the next reconnect tries again. The state stream reports
            // only the state, which has not changed.
            qCWarning(lcAuth).noquote()
                << "could not resume the session:" << QString::fromStdString(failure->code)
                << QString::fromStdString(failure->message);
        }
        return;
    }
    const auto& body = std::get<core::wire::ResultBody>(reply.outcome);
    // Only the user is taken from the answer; the token already held stays in use.
    if (const auto* result = std::get_if<core::wire::AuthResult>(&body)) {
        profileUpdated(result->user); // it may have changed from another device meanwhile
    }
}

void AuthClient::Impl::publish() {
    // A copy, so that each call in this round gets the same state even if a callback leads to
    // another change.
    const std::optional<cloud::SessionUser> state = user;
    const QPointer<AuthClient> guard(q);
    std::vector<std::uint64_t> ids;
    for (const auto& [id, s] : subscribers) {
        // The others have yet to get their first event, and deliverFirst() will give them the
        // state of that moment.
        if (s.started) {
            ids.push_back(id);
        }
    }
    for (std::uint64_t id : ids) {
        // Looked up anew each time, because an earlier callback may have ended this subscription.
        auto it = subscribers.find(id);
        if (it == subscribers.end()) {
            continue;
        }
        if (!it->second.context) {
            unsubscribe(id);
            continue;
        }
        // A copy: the callback may end its own subscription.
        const auto onEvent = it->second.onEvent;
        if (onEvent) {
            onEvent(state);
        }
        if (!guard) {
            return;
        }
    }
}

// Called both from the event loop after subscribing and from loaded(). Whichever comes first once
// the store has been read delivers; the other finds `started` set and returns.
void AuthClient::Impl::deliverFirst(std::uint64_t id) {
    auto it = subscribers.find(id);
    if (it == subscribers.end() || it->second.started || !ready) {
        return;
    }
    if (!it->second.context) {
        unsubscribe(id);
        return;
    }
    // Set before the callback, which may erase this entry and leave the iterator invalid. The
    // function is copied for the same reason.
    it->second.started = true;
    const auto onEvent = it->second.onEvent;
    if (onEvent) {
        onEvent(user);
    }
}

// Can be called repeatedly for one id: the subscription handle, the context's destruction and the
// delivery loops can all end up here.
void AuthClient::Impl::unsubscribe(std::uint64_t id) {
    auto it = subscribers.find(id);
    if (it == subscribers.end()) {
        return;
    }
    QObject::disconnect(it->second.contextGone);
    subscribers.erase(it);
}

AuthClient::AuthClient(CloudConnection* connection, QObject* parent)
    : AuthClient(connection, std::make_unique<MemorySessionStore>(), parent) {}

AuthClient::AuthClient(CloudConnection* connection, std::unique_ptr<SessionStore> store, QObject* parent)
    : QObject(parent) {
    if (!store) {
        store = std::make_unique<MemorySessionStore>();
    }
    // Parented before release() below, so the store has an owner when the unique_ptr lets go of
    // it.
    store->setParent(this);
    _impl = std::make_unique<Impl>(this, connection, store.release());
    if (connection) {
        // The session must be resumed before anything else goes out on a new socket.
        connection->addOpenHook(this, [this] { _impl->resume(); });
    }
    const QPointer<AuthClient> self(this);
    // The Impl is already in place, so the callback can use it whenever it comes; the guard covers
    // a read that ends after the client is gone.
    _impl->store->load([self](std::optional<StoredSession> kept) {
        if (self) {
            self->_impl->loaded(std::move(kept));
        }
    });
}

// Defined here because the unique_ptr needs the complete Impl to delete it.
AuthClient::~AuthClient() = default;

cloud::Subscription
AuthClient::authStateChanges(QObject* context, std::function<void(std::optional<cloud::SessionUser>)> onEvent,
                             std::function<void(const cloud::CloudException&)> onError) {
    QObject* owner = context ? context : this;
    const std::uint64_t id = _impl->nextSubscriber++;
    const QPointer<AuthClient> self(this);
    Impl::Subscriber subscriber{owner, false, std::move(onEvent), std::move(onError), {}};
    // With the client as context no watch is needed, as the subscribers go with it.
    if (owner != this) {
        subscriber.contextGone = connect(owner, &QObject::destroyed, this, [self, id] {
            if (self) {
                self->_impl->unsubscribe(id);
            }
        });
    }
    _impl->subscribers.emplace(id, std::move(subscriber));

    // The present state comes from the event loop, so that the caller has its subscription first.
    QMetaObject::invokeMethod(
        owner,
        [self, id] {
            if (self) {
                self->_impl->deliverFirst(id);
            }
        },
        Qt::QueuedConnection);

    return cloud::Subscription([self, id] {
        if (self) {
            self->_impl->unsubscribe(id);
        }
    });
}

// After a start with a kept session this gives the stored user at once, before the server has
// answered the resume.
std::optional<cloud::SessionUser> AuthClient::currentUser() const {
    return _impl->user;
}

std::optional<std::string> AuthClient::sessionToken() const {
    return _impl->user ? _impl->token : std::nullopt;
}

QCoro::Task<void> AuthClient::signInWithEmailAndPassword(QString email, QString password) {
    // Taken before the wait, since `this` may be destroyed during it; no member is touched
    // afterwards without this check.
    const QPointer<AuthClient> self(this);
    ReplyAwaiter pending = _impl->request(core::wire::SignIn{email.toStdString(), password.toStdString()},
                                          Impl::Effect::Session);
    const core::wire::Reply reply = co_await pending;
    if (!self) {
        throw lost();
    }
    (void)authResultOf(reply);
}

QCoro::Task<cloud::UserCredential> AuthClient::createUserWithEmailAndPassword(QString email,
                                                                              QString password) {
    const QPointer<AuthClient> self(this);
    ReplyAwaiter pending = _impl->request(core::wire::SignUp{email.toStdString(), password.toStdString()},
                                          Impl::Effect::Session);
    const core::wire::Reply reply = co_await pending;
    if (!self) {
        throw lost();
    }
    // Built from the reply rather than from currentUser(), which may already belong to another
    // session.
    cloud::UserCredential credential{toSessionUser(authResultOf(reply).user)};
    co_return credential;
}

QCoro::Task<void> AuthClient::updateDisplayName(QString displayName) {
    const QPointer<AuthClient> self(this);
    core::wire::UpdateProfile update;
    // Only this field is set in the update. An empty name is sent as an empty text, not left out.
    update.displayName = std::optional<std::string>(displayName.toStdString());
    ReplyAwaiter pending = _impl->request(std::move(update), Impl::Effect::Profile);
    const core::wire::Reply reply = co_await pending;
    if (!self) {
        throw lost();
    }
    (void)authResultOf(reply);
}

QCoro::Task<void> AuthClient::updatePhotoURL(QString photoURL) {
    const QPointer<AuthClient> self(this);
    core::wire::UpdateProfile update;
    update.photoURL = std::optional<std::string>(photoURL.toStdString());
    ReplyAwaiter pending = _impl->request(std::move(update), Impl::Effect::Profile);
    const core::wire::Reply reply = co_await pending;
    if (!self) {
        throw lost();
    }
    (void)authResultOf(reply);
}

QCoro::Task<void> AuthClient::signOut() {
    const QPointer<AuthClient> self(this);
    ReplyAwaiter pending = _impl->request(core::wire::SignOut{}, Impl::Effect::SignOut);
    const core::wire::Reply reply = co_await pending;
    if (!self) {
        throw lost();
    }
    if (!signedOutByReply(reply)) {
        // The get cannot fail: signedOutByReply() returns false only for a reply that holds a
        // Failure.
        throw cloud::authFailure(std::get<core::wire::Failure>(reply.outcome));
    }
    // With no answer within kAccountDeadline the code is "unavailable": the local session has
    // ended, so the call succeeds and only logs.
    if (const auto* failure = std::get_if<core::wire::Failure>(&reply.outcome);
        failure && failure->code == "unavailable") {
        qCWarning(lcAuth)
            << "signed out without reaching the server; the session stays valid there until it expires";
    }
}

} // namespace lunvik::services
