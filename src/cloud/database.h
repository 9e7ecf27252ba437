// The document database as the screens use it: references, writes, batches, queries, live queries.
// Values are core's (core/value.h): strings are UTF-8 std::string.
#pragma once

#include "cloud/errors.h"
#include "cloud/subscription.h"
#include "core/query.h"
#include "core/view.h"
#include "core/write.h"

#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

namespace lunvik::cloud {

using core::Array;
using core::Map;
using core::MapPtr;
using core::Value;
// Field names with plain values or transforms, in the order given.
using Fields = core::FieldWrites;

// A server timestamp that the server has not set yet (in this client's unconfirmed writes) is a
// PendingTimestamp in the data: it sorts after every real timestamp, so a just-sent message is the
// newest, and readers treat it as null.
[[nodiscard]] inline bool isNullOrPending(const Value* value) {
    return value == nullptr || value->isNull() || value->type() == core::ValueType::PendingTimestamp;
}

namespace FieldValue {
[[nodiscard]] inline core::FieldValue serverTimestamp() {
    return core::ServerTimestampTransform{};
}
[[nodiscard]] inline core::FieldValue arrayUnion(Array elements) {
    return core::ArrayUnionTransform{std::move(elements)};
}
[[nodiscard]] inline core::FieldValue arrayRemove(Array elements) {
    return core::ArrayRemoveTransform{std::move(elements)};
}
} // namespace FieldValue

struct SetOptions {
    bool merge = false;
};

class DatabaseService;
class CollectionReference;
class QuerySnapshot;

// A live query whose result holds a window of the query: the newest page first, older ones as
// loadOlder() brings them (they come to the callback as documents added at the end). Ends when
// dropped, as a Subscription.
class WindowedSubscription {
public:
    WindowedSubscription() = default;
    WindowedSubscription(Subscription subscription, std::function<QCoro::Task<bool>()> loadOlder,
                         std::function<bool()> hasOlder, std::function<bool()> dropOlder = {})
        : _subscription(std::move(subscription)), _loadOlder(std::move(loadOlder)),
          _hasOlder(std::move(hasOlder)), _dropOlder(std::move(dropOlder)) {}

    // The next page; true when yet older documents remain. Throws CloudException when the server
    // cannot be reached.
    [[nodiscard]] QCoro::Task<bool> loadOlder() const;
    // Whether older documents remain than the result holds (false before the first result).
    [[nodiscard]] bool hasOlder() const { return _hasOlder && _hasOlder(); }
    // Lets go of the older pages: the result becomes the newest page again, read fresh (to the
    // callback, the rest leave as removed documents), and loadOlder() brings them again, as they are
    // then. False, changing nothing, while a page or a result is still on its way or when offline.
    bool dropOlder() const { return _dropOlder && _dropOlder(); }
    void cancel() { _subscription.cancel(); }
    [[nodiscard]] bool active() const { return _subscription.active(); }

private:
    Subscription _subscription;
    std::function<QCoro::Task<bool>()> _loadOlder;
    std::function<bool()> _hasOlder;
    std::function<bool()> _dropOlder;
};

class DocumentReference {
public:
    DocumentReference(DatabaseService* db, core::Path path);

    [[nodiscard]] QString id() const;
    [[nodiscard]] const core::Path& path() const { return _path; }
    [[nodiscard]] CollectionReference collection(const QString& name) const;

    // Each completes once the server has acknowledged the write (it shows in this client's live
    // queries at once); throws CloudException (tag kDatabaseTag) when the server refuses it.
    QCoro::Task<void> set(Fields fields, SetOptions options = {}) const;
    QCoro::Task<void> update(Fields fields) const; // "not-found" when missing
    QCoro::Task<void> remove() const;

    bool operator==(const DocumentReference& other) const { return _path == other._path; }

private:
    DatabaseService* _db;
    core::Path _path;
};

class Query {
public:
    Query(DatabaseService* db, core::Query query);

    [[nodiscard]] Query whereGreaterOrEqual(const QString& field, Value value) const;
    [[nodiscard]] Query whereLess(const QString& field, Value value) const;
    [[nodiscard]] Query orderBy(const QString& field, bool descending = false) const;
    [[nodiscard]] Query limit(std::uint32_t count) const;
    [[nodiscard]] const core::Query& query() const { return _query; }

    // A live query: complete results in query order, the first describing the present state, each
    // later one following a change (this client's unconfirmed writes included). Runs on the UI
    // thread, never inside this call and never after `context` is destroyed or the subscription
    // dropped. A failed query delivers a snapshot whose error() is set.
    [[nodiscard]] Subscription snapshots(QObject* context,
                                         std::function<void(const QuerySnapshot&)> onSnapshot) const;
    // The same live query held a window at a time (for a query without a limit).
    [[nodiscard]] WindowedSubscription
    windowedSnapshots(QObject* context, std::function<void(const QuerySnapshot&)> onSnapshot) const;

protected:
    DatabaseService* _db;
    core::Query _query;
};

class CollectionReference : public Query {
public:
    CollectionReference(DatabaseService* db, core::Path path);

    [[nodiscard]] QString id() const;
    [[nodiscard]] const core::Path& path() const { return _query.collection; }
    // A new document under a fresh 20-character id (nothing is written).
    [[nodiscard]] DocumentReference doc() const;
    [[nodiscard]] DocumentReference doc(const QString& id) const;
    // Writes a new document in full under a fresh id.
    QCoro::Task<DocumentReference> add(Fields fields) const;
};

// One document of a result.
class DocumentSnapshot {
public:
    DocumentSnapshot(DatabaseService* db, core::Path collection, core::Document document);

    [[nodiscard]] QString id() const;
    [[nodiscard]] const std::string& idUtf8() const { return _doc.id; }
    [[nodiscard]] const Map& data() const { return *_doc.data; }
    [[nodiscard]] const MapPtr& dataPtr() const { return _doc.data; }
    // nullptr when the field is absent. A server timestamp not yet set reads as null.
    [[nodiscard]] const Value* get(std::string_view field) const { return _doc.data->find(field); }
    [[nodiscard]] DocumentReference reference() const;
    // Seq of the commit that last wrote it; 0 while only this client's unconfirmed write made it.
    [[nodiscard]] std::uint64_t seq() const { return _doc.seq; }

private:
    DatabaseService* _db;
    core::Path _collection;
    core::Document _doc;
};

struct DocumentChange {
    core::ChangeType type;
    int oldIndex; // -1 for Added
    int newIndex; // -1 for Removed
    DocumentSnapshot document;
};

// One result of a live query. Valid during the callback that receives it; keep the documents
// (they are cheap copies sharing their data), not the snapshot.
class QuerySnapshot {
public:
    QuerySnapshot(DatabaseService* db, core::Path collection, const core::View* documents,
                  const std::vector<core::Change>* changes, std::optional<CloudException> error);

    [[nodiscard]] std::size_t size() const { return _documents ? _documents->size() : 0; }
    [[nodiscard]] bool empty() const { return size() == 0; }
    [[nodiscard]] DocumentSnapshot at(std::size_t index) const;
    [[nodiscard]] std::vector<DocumentSnapshot> docs() const;
    // What changed since the previous result of the same query (for the first: every document
    // added in order). Replaying the changes in order on the previous list gives this one.
    [[nodiscard]] std::vector<DocumentChange> changes() const;
    [[nodiscard]] const core::Document& rawAt(std::size_t index) const;
    // A copy of the result (cheap per document: the data is shared).
    [[nodiscard]] std::vector<core::Document> rawDocuments() const;
    [[nodiscard]] const std::vector<core::Change>& rawChanges() const;
    [[nodiscard]] const std::optional<CloudException>& error() const { return _error; }

private:
    DatabaseService* _db;
    core::Path _collection;
    const core::View* _documents;
    const std::vector<core::Change>* _changes;
    std::optional<CloudException> _error;
};

class WriteBatch {
public:
    explicit WriteBatch(DatabaseService* db) : _db(db) {}
    WriteBatch& set(const DocumentReference& ref, Fields fields, SetOptions options = {});
    WriteBatch& update(const DocumentReference& ref, Fields fields);
    WriteBatch& remove(const DocumentReference& ref);
    // All writes take effect together or none does.
    QCoro::Task<void> commit();

private:
    DatabaseService* _db;
    std::vector<core::Write> _writes;
};

class DatabaseService {
public:
    virtual ~DatabaseService() = default;

    [[nodiscard]] CollectionReference collection(const QString& path);
    [[nodiscard]] DocumentReference doc(const QString& path);
    [[nodiscard]] WriteBatch batch() { return WriteBatch(this); }

    // The primitives the references use.
    virtual QCoro::Task<void> commit(std::vector<core::Write> writes) = 0;
    [[nodiscard]] virtual Subscription listen(core::Query query, QObject* context,
                                              std::function<void(const QuerySnapshot&)> onSnapshot) = 0;
    [[nodiscard]] virtual WindowedSubscription
    listenWindowed(core::Query query, QObject* context,
                   std::function<void(const QuerySnapshot&)> onSnapshot) = 0;
};

} // namespace lunvik::cloud
