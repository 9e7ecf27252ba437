#include "platform/services/database_client.h"

#include "core/error.h"
#include "core/random_id.h"
#include "platform/services/local_pending_writes.h"
#include "platform/services/local_view.h"
#include "platform/services/reply_awaiter.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QPointer>
#include <QTimer>
#include <coroutine>
#include <map>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace lunvik::services {

Q_LOGGING_CATEGORY(lcDatabase, "lunvik.cloud.database")

namespace {

// A full result this large leaves the heap full of the holes of its decoding (the frame, the JSON
// tree), interleaved with the documents kept; glibc keeps those pages unless asked.
constexpr std::size_t kTrimAfterDocuments = 10000;

void releaseFreedMemory() {
#if defined(__GLIBC__)
    (void)malloc_trim(0);
#endif
}

cloud::CloudException databaseError(const core::Error& e) {
    return cloud::CloudException(QString::fromLatin1(cloud::kDatabaseTag), QString::fromStdString(e.code()),
                                 QString::fromUtf8(e.what()));
}

} // namespace

struct DatabaseClient::Impl {
    struct Target {
        Target(std::int64_t n, core::Query query, LocalView::Elsewhere elsewhere)
            : number(n), view(std::move(query), n, std::move(elsewhere)) {}

        std::int64_t number;
        LocalView view;
        QPointer<QObject> context;
        bool hasContext = false;
        std::function<void(const cloud::QuerySnapshot&)> onSnapshot;
        QMetaObject::Connection contextGone;
        // A listen is out whose full result has not come yet.
        bool awaitingSnapshot = false;
        // The parts of a full result that came so far.
        std::vector<core::Document> partial;
        // The open (of the connection) the last listen went out on; 0: none yet.
        std::uint64_t listenedOn = 0;
        bool delivered = false; // the first result reached the callback
        bool dirty = false;     // something to deliver
        bool deliveryQueued = false;
        std::vector<core::Change> undelivered;
        std::optional<cloud::CloudException> failure;
        bool stopped = false;
        // A window of the query: the server sends its newest page, and older ones when asked.
        bool windowed = false;
        bool older = false;     // the server holds older documents than the window
        std::size_t wanted = 0; // server documents the window held: a reconnect loads them again
        bool restoring = false; // loading them again; the callback waits to see the whole window
        int loadingOlder = 0;   // pages asked for and not yet answered
    };

    Impl(DatabaseClient* owner, CloudConnection* conn) : q(owner), connection(conn) {}

    // ---- writes ----
    std::shared_ptr<ReplySlot> startCommit(std::vector<core::Write> writes);
    void onCommitReply(PendingWrites::BatchNo batch, const core::wire::Reply& reply,
                       const std::shared_ptr<ReplySlot>& slot);
    void refreshBatch(PendingWrites::BatchNo batch);

    // ---- live queries ----
    cloud::Subscription listen(core::Query query, QObject* context,
                               std::function<void(const cloud::QuerySnapshot&)> onSnapshot,
                               bool windowed = false);
    QCoro::Task<bool> loadOlder(std::int64_t number);
    bool dropOlder(std::int64_t number);
    // After a reconnect: the next page, until the window holds what it held before.
    void restoreWindow(Target& target);
    void sendListen(Target& target);
    void onListenReply(std::int64_t number, std::uint64_t open, const core::wire::Reply& reply);
    void onOpen();
    // Takes the documents of a full result out of the frame.
    void onEvent(core::wire::ServerFrame& frame);
    void fail(std::int64_t number, cloud::CloudException error);
    void stop(std::int64_t number);
    [[nodiscard]] std::optional<ServerDocument> knownElsewhere(const core::Path& collection,
                                                               const std::string& id) const;

    // ---- delivery ----
    void changed(Target& target, std::vector<core::Change>& out, bool force);
    void queueDelivery(Target& target);
    void deliver(std::int64_t number);
    // Results must not change under a callback that is reading them (it may write, and so change
    // them, while it iterates): such work waits until the callback returns.
    void runOrDefer(std::function<void()> work);
    void runDeferred();

    DatabaseClient* q;
    QPointer<CloudConnection> connection;
    PendingWrites pending;
    std::map<PendingWrites::BatchNo, std::shared_ptr<ReplySlot>> commits;
    std::map<std::int64_t, std::shared_ptr<Target>> targets;
    std::int64_t nextTarget = 1;
    std::uint64_t opens = 0;
    int delivering = 0;
    std::vector<std::function<void()>> deferred;
};

// ---- writes ----

std::shared_ptr<ReplySlot> DatabaseClient::Impl::startCommit(std::vector<core::Write> writes) {
    auto slot = std::make_shared<ReplySlot>();
    if (writes.empty()) {
        slot->reply = core::wire::Reply{0, core::wire::ResultBody(core::wire::EmptyResult{})};
        return slot;
    }
    if (writes.size() > core::kMaxBatchWrites) {
        throw cloud::CloudException(QString::fromLatin1(cloud::kDatabaseTag),
                                    QStringLiteral("invalid-argument"),
                                    QStringLiteral("A batch holds at most %1 writes, not %2.")
                                        .arg(core::kMaxBatchWrites)
                                        .arg(writes.size()));
    }
    try {
        for (const core::Write& write : writes) {
            core::validateWrite(write);
        }
    } catch (const core::Error& e) {
        throw databaseError(e);
    }
    if (!connection) {
        throw cloud::databaseFailure({"unavailable", "The database client has no connection.", std::nullopt});
    }

    const PendingWrites::BatchNo batch = pending.add(writes);
    commits.emplace(batch, slot);
    runOrDefer([this, batch] { refreshBatch(batch); });

    auto ticket = std::make_shared<ReplyTicket>(slot);
    QPointer<DatabaseClient> self(q);
    CloudConnection::ReplyHandler onReply = [self, batch, ticket](const core::wire::Reply& reply) {
        if (self) {
            self->_impl->onCommitReply(batch, reply, ticket->slot());
        }
    };
    // A batch id of the client's choosing: the server applies it once, however often it is resent.
    connection->send(core::wire::Commit{core::randomHex(16), std::move(writes)}, Retry::OnReconnect,
                     std::move(onReply));
    return slot;
}

void DatabaseClient::Impl::onCommitReply(PendingWrites::BatchNo batch, const core::wire::Reply& reply,
                                         const std::shared_ptr<ReplySlot>& slot) {
    commits.erase(batch);
    std::optional<core::wire::Failure> failure;
    if (const auto* f = std::get_if<core::wire::Failure>(&reply.outcome)) {
        failure = *f;
    }
    // The reply must end the caller even when the results cannot change right now.
    auto apply = [this, batch, failure] {
        if (!pending.contains(batch)) {
            return;
        }
        // Ids first: the batch is gone afterwards.
        std::vector<std::pair<std::int64_t, std::vector<std::string>>> touched;
        std::vector<PendingWrites::Target> holders;
        for (const auto& [number, target] : targets) {
            touched.emplace_back(number, pending.idsIn(batch, target->view.query().collection));
            // The server published the commit before it answered, so every query that has its
            // result from this connection shows the server's version already. One still waiting
            // for its full result keeps the batch until it comes (and includes it).
            if (!failure && target->awaitingSnapshot) {
                holders.push_back(number);
            }
        }
        if (failure) {
            pending.erase(batch);
        } else {
            pending.acknowledge(batch, std::move(holders));
        }
        for (auto& [number, ids] : touched) {
            auto it = targets.find(number);
            if (ids.empty() || it == targets.end()) {
                continue;
            }
            std::vector<core::Change> out;
            it->second->view.refresh(ids, pending, out);
            changed(*it->second, out, false);
        }
    };
    runOrDefer(std::move(apply));
    if (failure) {
        qCInfo(lcDatabase).noquote() << "commit refused:" << QString::fromStdString(failure->code)
                                     << QString::fromStdString(failure->message);
    }
    fill(slot, reply);
}

void DatabaseClient::Impl::refreshBatch(PendingWrites::BatchNo batch) {
    if (!pending.contains(batch)) {
        return;
    }
    for (auto& [number, target] : targets) {
        std::vector<std::string> ids = pending.idsIn(batch, target->view.query().collection);
        if (ids.empty()) {
            continue;
        }
        std::vector<core::Change> out;
        target->view.refresh(ids, pending, out);
        changed(*target, out, false);
    }
}

// ---- live queries ----

cloud::Subscription DatabaseClient::Impl::listen(core::Query query, QObject* context,
                                                 std::function<void(const cloud::QuerySnapshot&)> onSnapshot,
                                                 bool windowed) {
    const std::int64_t number = nextTarget++;
    const core::Path collection = query.collection;
    LocalView::Elsewhere elsewhere = [this, collection](const std::string& id) {
        return knownElsewhere(collection, id);
    };
    auto target = std::make_shared<Target>(number, query, std::move(elsewhere));
    target->windowed = windowed && !query.limit;
    target->context = context;
    target->hasContext = context != nullptr;
    target->onSnapshot = std::move(onSnapshot);
    targets.emplace(number, target);

    QPointer<DatabaseClient> self(q);
    if (context) {
        target->contextGone = QObject::connect(context, &QObject::destroyed, q, [self, number] {
            if (self) {
                self->_impl->stop(number);
            }
        });
    }
    try {
        core::validateQuery(query);
    } catch (const core::Error& e) {
        fail(number, databaseError(e));
        return cloud::Subscription([self, number] {
            if (self) {
                self->_impl->stop(number);
            }
        });
    }
    // While closed, the open hook sends it (with every other live query).
    if (connection && connection->isOpen()) {
        sendListen(*target);
    }
    return cloud::Subscription([self, number] {
        if (self) {
            self->_impl->stop(number);
        }
    });
}

void DatabaseClient::Impl::sendListen(Target& target) {
    target.awaitingSnapshot = true;
    target.partial = {}; // parts sent on an earlier connection
    target.listenedOn = opens;
    QPointer<DatabaseClient> self(q);
    const std::int64_t number = target.number;
    const std::uint64_t open = opens;
    CloudConnection::ReplyHandler onReply = [self, number, open](const core::wire::Reply& reply) {
        if (self) {
            self->_impl->onListenReply(number, open, reply);
        }
    };
    connection->send(core::wire::Listen{number, target.view.query(), target.windowed}, Retry::Never,
                     std::move(onReply));
}

QCoro::Task<bool> DatabaseClient::Impl::loadOlder(std::int64_t number) {
    auto it = targets.find(number);
    if (it == targets.end() || it->second->failure || !it->second->windowed || !it->second->older) {
        co_return false;
    }
    if (!connection) {
        throw cloud::databaseFailure({"unavailable", "The database client has no connection.", std::nullopt});
    }
    QPointer<DatabaseClient> self(q);
    const std::uint64_t open = opens;
    // The page's documents came before the reply: the window is known to hold them now.
    CloudConnection::ReplyHandler onArrival = [self, number, open](const core::wire::Reply& reply) {
        const auto* body = std::get_if<core::wire::ResultBody>(&reply.outcome);
        const auto* window = body ? std::get_if<core::wire::WindowResult>(body) : nullptr;
        if (!self || !window || open != self->_impl->opens) {
            return;
        }
        if (auto found = self->_impl->targets.find(number); found != self->_impl->targets.end()) {
            found->second->older = window->older;
            found->second->wanted = found->second->view.serverSize();
        }
    };
    ReplyAwaiter awaiter = request(connection, core::wire::LoadOlder{number}, std::move(onArrival));
    // Counted while on its way, however the wait ends: the window keeps its pages until then.
    struct Asking {
        std::shared_ptr<Target> target;
        explicit Asking(std::shared_ptr<Target> t) : target(std::move(t)) { ++target->loadingOlder; }
        ~Asking() { --target->loadingOlder; }
        Asking(const Asking&) = delete;
        Asking& operator=(const Asking&) = delete;
    };
    const Asking asking(it->second);
    const core::wire::Reply reply = co_await awaiter;
    if (const auto* failure = std::get_if<core::wire::Failure>(&reply.outcome)) {
        throw cloud::databaseFailure(*failure);
    }
    if (!self) {
        co_return false;
    }
    auto after = targets.find(number);
    co_return after != targets.end() && after->second->older;
}

bool DatabaseClient::Impl::dropOlder(std::int64_t number) {
    auto it = targets.find(number);
    if (it == targets.end() || !connection || !connection->isOpen()) {
        return false;
    }
    Target& target = *it->second;
    if (!target.windowed || target.failure || target.stopped || target.awaitingSnapshot || target.restoring ||
        target.loadingOlder > 0 || target.listenedOn != opens) {
        return false;
    }
    // Listened again under its number: the server's window starts over at the newest page, and the
    // full result that follows replaces the one held, as after a reconnect.
    target.wanted = 0;
    connection->send(core::wire::Unlisten{number}, Retry::Never, {});
    sendListen(target);
    return true;
}

void DatabaseClient::Impl::restoreWindow(Target& target) {
    if (!target.restoring) {
        return;
    }
    if (!target.older || target.view.serverSize() >= target.wanted || !connection || !connection->isOpen()) {
        target.restoring = false;
        if (target.dirty) {
            queueDelivery(target);
        }
        return;
    }
    QPointer<DatabaseClient> self(q);
    const std::int64_t number = target.number;
    const std::uint64_t open = opens;
    CloudConnection::ReplyHandler onReply = [self, number, open](const core::wire::Reply& reply) {
        if (!self || open != self->_impl->opens) {
            return; // the next open starts again
        }
        auto it = self->_impl->targets.find(number);
        if (it == self->_impl->targets.end()) {
            return;
        }
        Target& t = *it->second;
        const auto* body = std::get_if<core::wire::ResultBody>(&reply.outcome);
        const auto* window = body ? std::get_if<core::wire::WindowResult>(body) : nullptr;
        t.older = window && window->older;
        if (!window) {
            t.restoring = false; // shown as far as it came; the person can load more
            if (t.dirty) {
                self->_impl->queueDelivery(t);
            }
            return;
        }
        self->_impl->restoreWindow(t);
    };
    connection->send(core::wire::LoadOlder{number}, Retry::Never, std::move(onReply));
}

void DatabaseClient::Impl::onListenReply(std::int64_t number, std::uint64_t open,
                                         const core::wire::Reply& reply) {
    const auto* failure = std::get_if<core::wire::Failure>(&reply.outcome);
    if (!failure) {
        const auto* window =
            std::get_if<core::wire::WindowResult>(&std::get<core::wire::ResultBody>(reply.outcome));
        auto it = targets.find(number);
        if (window && it != targets.end() && it->second->listenedOn == open) {
            it->second->older = window->older;
        }
        return; // the full result follows
    }
    auto it = targets.find(number);
    if (it == targets.end() || it->second->listenedOn != open) {
        return;
    }
    // A listen lost with its socket is sent again by the open hook.
    if (failure->code == "unavailable" && (!connection || !connection->isOpen() || open != opens)) {
        return;
    }
    fail(number, cloud::databaseFailure(*failure));
}

void DatabaseClient::Impl::onOpen() {
    ++opens;
    // The same target numbers: each full result that follows replaces what the server sent before.
    for (auto& [number, target] : targets) {
        if (!target->failure && !target->stopped) {
            if (target->windowed) {
                target->wanted = std::max(target->wanted, target->view.serverSize());
            }
            sendListen(*target);
        }
    }
}

void DatabaseClient::Impl::onEvent(core::wire::ServerFrame& frame) {
    if (delivering > 0) {
        runOrDefer([this, frame = std::move(frame)]() mutable { onEvent(frame); });
        return;
    }
    if (auto* snapshot = std::get_if<core::wire::SnapshotEvent>(&frame)) {
        auto it = targets.find(snapshot->target);
        if (it == targets.end() || it->second->failure) {
            return;
        }
        Target& target = *it->second;
        // The parts of a long result are moved, not copied, into one list.
        std::vector<core::Document>& part = snapshot->documents;
        if (snapshot->more || !target.partial.empty()) {
            if (target.partial.empty()) {
                target.partial = std::move(part);
            } else {
                target.partial.insert(target.partial.end(), std::make_move_iterator(part.begin()),
                                      std::make_move_iterator(part.end()));
            }
            if (snapshot->more) {
                return; // the result is complete with its last part
            }
        }
        std::vector<core::Document> documents =
            target.partial.empty() ? std::move(part) : std::move(target.partial);
        target.partial = {};
        const std::size_t size = documents.size();
        std::vector<core::Change> out;
        target.view.resetServer(std::move(documents), pending, out);
        target.awaitingSnapshot = false;
        // A window after a reconnect holds its first page again: the pages it held come back
        // before the callback sees it, so that what the person reads does not go and return.
        target.restoring = target.windowed && target.older && target.view.serverSize() < target.wanted;
        changed(target, out, !target.delivered);
        restoreWindow(target);
        if (size >= kTrimAfterDocuments) {
            // Queued after the delivery, when the frame and the first changes are gone.
            QTimer::singleShot(0, q, [] { releaseFreedMemory(); });
        }
    } else if (const auto* changes = std::get_if<core::wire::ChangesEvent>(&frame)) {
        auto it = targets.find(changes->target);
        if (it == targets.end() || it->second->failure) {
            return;
        }
        Target& target = *it->second;
        std::vector<core::Change> out;
        target.view.applyServerChanges(changes->changes, pending, out);
        changed(target, out, false);
    } else if (const auto* error = std::get_if<core::wire::TargetErrorEvent>(&frame)) {
        if (targets.contains(error->target)) {
            fail(error->target, cloud::databaseFailure(error->failure));
        }
    }
}

void DatabaseClient::Impl::fail(std::int64_t number, cloud::CloudException error) {
    auto it = targets.find(number);
    if (it == targets.end() || it->second->failure) {
        return;
    }
    Target& target = *it->second;
    qCInfo(lcDatabase).noquote() << "live query on"
                                 << QString::fromStdString(target.view.query().collection.str())
                                 << "failed:" << error.text();
    target.failure = std::move(error);
    target.awaitingSnapshot = false;
    target.undelivered.clear();
    pending.release(number);
    queueDelivery(target);
}

void DatabaseClient::Impl::stop(std::int64_t number) {
    auto it = targets.find(number);
    if (it == targets.end()) {
        return;
    }
    std::shared_ptr<Target> target = it->second; // a callback of this target may be running
    targets.erase(it);
    target->stopped = true;
    QObject::disconnect(target->contextGone);
    pending.release(number);
    if (target->view.serverSize() >= kTrimAfterDocuments) {
        QTimer::singleShot(0, q, [] { releaseFreedMemory(); });
    }
    // The server forgets a socket's live queries when it closes; one listened on this socket is ended.
    if (!target->failure && target->listenedOn != 0 && target->listenedOn == opens && connection &&
        connection->isOpen()) {
        connection->send(core::wire::Unlisten{number}, Retry::Never, {});
    }
}

std::optional<ServerDocument> DatabaseClient::Impl::knownElsewhere(const core::Path& collection,
                                                                   const std::string& id) const {
    for (const auto& [number, target] : targets) {
        if (target->view.query().collection == collection) {
            if (std::optional<ServerDocument> doc = target->view.serverDocument(id)) {
                return doc;
            }
        }
    }
    return std::nullopt;
}

// ---- delivery ----

void DatabaseClient::Impl::changed(Target& target, std::vector<core::Change>& out, bool force) {
    if (out.empty() && !force) {
        return;
    }
    if (target.undelivered.empty()) {
        target.undelivered = std::move(out);
    } else {
        target.undelivered.insert(target.undelivered.end(), std::make_move_iterator(out.begin()),
                                  std::make_move_iterator(out.end()));
    }
    target.dirty = true;
    if (!target.restoring) {
        queueDelivery(target);
    }
}

void DatabaseClient::Impl::queueDelivery(Target& target) {
    if (target.deliveryQueued) {
        return;
    }
    target.deliveryQueued = true;
    // Queued on the context, so that Qt drops the call with it.
    QObject* receiver = target.hasContext ? target.context.data() : q;
    if (!receiver) {
        return;
    }
    QPointer<DatabaseClient> self(q);
    const std::int64_t number = target.number;
    auto call = [self, number] {
        if (self) {
            self->_impl->deliver(number);
        }
    };
    QMetaObject::invokeMethod(receiver, call, Qt::QueuedConnection);
}

void DatabaseClient::Impl::deliver(std::int64_t number) {
    auto it = targets.find(number);
    if (it == targets.end()) {
        return;
    }
    std::shared_ptr<Target> target = it->second;
    target->deliveryQueued = false;
    if (target->hasContext && !target->context) {
        stop(number);
        return;
    }
    const core::Path collection = target->view.query().collection;
    QPointer<DatabaseClient> self(q);
    ++delivering;
    try {
        if (target->failure) {
            // The last delivery of a failed query.
            targets.erase(number);
            target->stopped = true;
            QObject::disconnect(target->contextGone);
            const cloud::QuerySnapshot snapshot(q, collection, nullptr, nullptr, target->failure);
            target->onSnapshot(snapshot);
        } else if (target->dirty) {
            target->dirty = false;
            target->delivered = true;
            const std::vector<core::Change> changes = std::move(target->undelivered);
            target->undelivered.clear();
            const cloud::QuerySnapshot snapshot(q, collection, &target->view.view(), &changes, std::nullopt);
            target->onSnapshot(snapshot);
        }
    } catch (...) {
        cloud::reportUncaught(std::current_exception());
    }
    if (!self) {
        return;
    }
    if (--delivering == 0) {
        runDeferred();
    }
}

void DatabaseClient::Impl::runOrDefer(std::function<void()> work) {
    if (delivering > 0) {
        deferred.push_back(std::move(work));
    } else {
        work();
    }
}

void DatabaseClient::Impl::runDeferred() {
    while (!deferred.empty() && delivering == 0) {
        std::vector<std::function<void()>> work = std::move(deferred);
        deferred.clear();
        for (auto& w : work) {
            w();
        }
    }
}

// ---- DatabaseClient ----

DatabaseClient::DatabaseClient(CloudConnection* connection, QObject* parent)
    : QObject(parent), _impl(std::make_unique<Impl>(this, connection)) {
    if (connection) {
        connection->addOpenHook(this, [this] { _impl->onOpen(); });
        connection->addEventHandler(this, [this](core::wire::ServerFrame& frame) { _impl->onEvent(frame); });
    }
}

DatabaseClient::~DatabaseClient() {
    std::vector<std::int64_t> numbers;
    for (const auto& [number, target] : _impl->targets) {
        numbers.push_back(number);
    }
    for (std::int64_t number : numbers) {
        _impl->stop(number);
    }
    for (auto& [batch, slot] : _impl->commits) {
        fill(slot,
             core::wire::Reply{
                 0, core::wire::Failure{"unavailable", "The database client was shut down.", std::nullopt}});
    }
}

QCoro::Task<void> DatabaseClient::commit(std::vector<core::Write> writes) {
    std::shared_ptr<ReplySlot> slot = _impl->startCommit(std::move(writes));
    ReplyAwaiter awaiter(slot);
    core::wire::Reply reply = co_await awaiter;
    if (const auto* failure = std::get_if<core::wire::Failure>(&reply.outcome)) {
        throw cloud::databaseFailure(*failure);
    }
}

cloud::Subscription DatabaseClient::listen(core::Query query, QObject* context,
                                           std::function<void(const cloud::QuerySnapshot&)> onSnapshot) {
    return _impl->listen(std::move(query), context, std::move(onSnapshot));
}

cloud::WindowedSubscription
DatabaseClient::listenWindowed(core::Query query, QObject* context,
                               std::function<void(const cloud::QuerySnapshot&)> onSnapshot) {
    const std::int64_t number = _impl->nextTarget;
    cloud::Subscription subscription = _impl->listen(std::move(query), context, std::move(onSnapshot), true);
    QPointer<DatabaseClient> self(this);
    auto loadOlder = [self, number]() -> QCoro::Task<bool> {
        if (!self) {
            co_return false;
        }
        const bool older = co_await self->_impl->loadOlder(number);
        co_return older;
    };
    auto hasOlder = [self, number] {
        if (!self) {
            return false;
        }
        auto it = self->_impl->targets.find(number);
        return it != self->_impl->targets.end() && it->second->older;
    };
    auto dropOlder = [self, number] { return self && self->_impl->dropOlder(number); };
    return cloud::WindowedSubscription(std::move(subscription), std::move(loadOlder), std::move(hasOlder),
                                       std::move(dropOlder));
}

} // namespace lunvik::services
