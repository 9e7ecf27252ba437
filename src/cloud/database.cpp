/*
 * Turns references, queries and batches into core writes and queries for the DatabaseService
 * primitives, and wraps the core documents that come back in snapshots. Paths are checked as a
 * reference is made, so a malformed one throws "invalid-argument" before the service sees it.
 * Queries are values: a refinement copies the core query and leaves the original alone. A
 * QuerySnapshot borrows its view and change list, while a DocumentSnapshot holds its own document.
 */
#include "cloud/database.h"

#include "core/error.h"
#include "core/random_id.h"

#include <algorithm>
#include <stdexcept>

namespace lunvik::cloud {

namespace {

std::string utf8(const QString& text) {
    return text.toStdString();
}

// The length is passed along, so an embedded NUL does not cut the text short.
QString fromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

[[noreturn]] void invalid(const QString& message) {
    throw CloudException(QString::fromLatin1(kDatabaseTag), QStringLiteral("invalid-argument"), message);
}

// Core's path checks, as the database client's failure.
template <typename F> core::Path checkedPath(F&& make) {
    // Only core::Error is translated; other exceptions pass through unchanged. The handler needs
    // no return value because invalid() always throws.
    try {
        return make();
    } catch (const core::Error& e) {
        invalid(QString::fromUtf8(e.what()));
    }
}

// A path of one or three segments passes here and one of two is refused; documentPath() decides
// the other way round.
core::Path collectionPath(const std::string& text) {
    core::Path path = checkedPath([&] { return core::Path::parse(text); });
    if (!path.isCollection()) {
        invalid(QStringLiteral("\"%1\" is not a collection path (it needs an odd number of segments).")
                    .arg(fromUtf8(text)));
    }
    return path;
}

core::Path documentPath(const std::string& text) {
    core::Path path = checkedPath([&] { return core::Path::parse(text); });
    if (!path.isDocument()) {
        invalid(QStringLiteral("\"%1\" is not a document path (it needs an even number of segments).")
                    .arg(fromUtf8(text)));
    }
    return path;
}

// Gives rawChanges() something to refer to when a snapshot has no change list; being static, it
// outlives the snapshot.
const std::vector<core::Change>& noChanges() {
    static const std::vector<core::Change> empty;
    return empty;
}

} // namespace

// ---- DocumentReference ----

DocumentReference::DocumentReference(DatabaseService* db, core::Path path) : _db(db), _path(std::move(path)) {
    // The check reads the member, since the parameter has already been moved from.
    if (!_path.isDocument()) {
        invalid(QStringLiteral("\"%1\" is not a document path.").arg(fromUtf8(_path.str())));
    }
}

QString DocumentReference::id() const {
    return fromUtf8(_path.last());
}

CollectionReference DocumentReference::collection(const QString& name) const {
    const std::string segment = utf8(name);
    return CollectionReference(_db, checkedPath([&] { return _path.child(segment); }));
}

// The coroutines copy what they need before their first suspension: the reference they were called
// on may be a temporary that is gone by the time the server answers.

QCoro::Task<void> DocumentReference::set(Fields fields, SetOptions options) const {
    DatabaseService* db = _db;
    std::vector<core::Write> writes;
    // A single write goes out as a list of one through the same primitive a WriteBatch uses. Only
    // a set takes its merge flag from the caller; updates and removals pass true.
    writes.push_back(core::Write{core::WriteKind::Set, _path, std::move(fields), options.merge});
    co_await db->commit(std::move(writes));
}

QCoro::Task<void> DocumentReference::update(Fields fields) const {
    DatabaseService* db = _db;
    std::vector<core::Write> writes;
    writes.push_back(core::Write{core::WriteKind::Update, _path, std::move(fields), true});
    co_await db->commit(std::move(writes));
}

QCoro::Task<void> DocumentReference::remove() const {
    DatabaseService* db = _db;
    std::vector<core::Write> writes;
    writes.push_back(core::Write{core::WriteKind::Delete, _path, {}, true});
    co_await db->commit(std::move(writes));
}

// ---- Query ----

Query::Query(DatabaseService* db, core::Query query) : _db(db), _query(std::move(query)) {}

// Filters add up: a lower bound of 18 followed by whereLess() with 65 gives a query with both,
// while the one it started from keeps neither.
Query Query::whereGreaterOrEqual(const QString& field, Value value) const {
    core::Query q = _query;
    q.filters.push_back(core::Filter{utf8(field), core::FilterOp::GreaterOrEqual, std::move(value)});
    return Query(_db, std::move(q));
}

Query Query::whereLess(const QString& field, Value value) const {
    core::Query q = _query;
    q.filters.push_back(core::Filter{utf8(field), core::FilterOp::Less, std::move(value)});
    return Query(_db, std::move(q));
}

// Unlike filters, the ordering is a single slot: a second call replaces the first instead of
// adding a tie-breaker.
Query Query::orderBy(const QString& field, bool descending) const {
    core::Query q = _query;
    q.orderBy = core::OrderBy{utf8(field), descending};
    return Query(_db, std::move(q));
}

// The last call wins: limit(50) followed by limit(20) leaves 20.
Query Query::limit(std::uint32_t count) const {
    core::Query q = _query;
    q.limit = count;
    return Query(_db, std::move(q));
}

Subscription Query::snapshots(QObject* context, std::function<void(const QuerySnapshot&)> onSnapshot) const {
    // listen() takes the query by value, so this object may be a temporary at the end of a call
    // chain.
    return _db->listen(_query, context, std::move(onSnapshot));
}

WindowedSubscription Query::windowedSnapshots(QObject* context,
                                              std::function<void(const QuerySnapshot&)> onSnapshot) const {
    return _db->listenWindowed(_query, context, std::move(onSnapshot));
}

QCoro::Task<bool> WindowedSubscription::loadOlder() const {
    // A default-constructed subscription has no loader and answers that nothing older remains.
    if (!_loadOlder) {
        co_return false;
    }
    const bool older = co_await _loadOlder();
    co_return older;
}

// ---- CollectionReference ----

CollectionReference::CollectionReference(DatabaseService* db, core::Path path)
    : Query(db, core::Query{std::move(path), {}, std::nullopt, std::nullopt}) {
    if (!_query.collection.isCollection()) {
        invalid(QStringLiteral("\"%1\" is not a collection path.").arg(fromUtf8(_query.collection.str())));
    }
}

QString CollectionReference::id() const {
    return fromUtf8(_query.collection.last());
}

DocumentReference CollectionReference::doc() const {
    // The id is generated rather than given by a caller, so this overload does without
    // checkedPath().
    return DocumentReference(_db, _query.collection.child(core::newDocumentId()));
}

DocumentReference CollectionReference::doc(const QString& id) const {
    const std::string segment = utf8(id);
    return DocumentReference(_db, checkedPath([&] { return _query.collection.child(segment); }));
}

QCoro::Task<DocumentReference> CollectionReference::add(Fields fields) const {
    // The reference lives in the coroutine frame, so nothing after the await reads the collection,
    // which may be gone by then. If the write fails, the exception passes to the caller and no
    // reference is returned.
    DocumentReference ref = doc();
    co_await ref.set(std::move(fields), SetOptions{false});
    co_return ref;
}

// ---- snapshots ----

DocumentSnapshot::DocumentSnapshot(DatabaseService* db, core::Path collection, core::Document document)
    : _db(db), _collection(std::move(collection)), _doc(std::move(document)) {
    // data() and get() dereference the pointer unchecked, so a document without data gets an empty
    // map.
    if (!_doc.data) {
        _doc.data = std::make_shared<const Map>();
        return;
    }
    // A server timestamp this client has not had back yet reads as null; only the query's order
    // knows it is pending. Transforms stand at top-level fields only, so only those can hold one.
    const bool pending = std::any_of(_doc.data->begin(), _doc.data->end(), [](const auto& entry) {
        return entry.second.type() == core::ValueType::PendingTimestamp;
    });
    if (pending) {
        // The map is const and may be shared with the view, whose order needs the pending marks,
        // so the nulls go into a private copy. A text "hi" beside a pending time becomes "hi"
        // beside null. Documents with nothing pending skip this and keep sharing their map.
        Map copy = *_doc.data;
        for (const auto& entry : *_doc.data) {
            if (entry.second.type() == core::ValueType::PendingTimestamp) {
                *copy.findMutable(entry.first) = Value();
            }
        }
        _doc.data = std::make_shared<const Map>(std::move(copy));
    }
}

QString DocumentSnapshot::id() const {
    return fromUtf8(_doc.id);
}

DocumentReference DocumentSnapshot::reference() const {
    return DocumentReference(_db, checkedPath([&] { return _collection.child(_doc.id); }));
}

QuerySnapshot::QuerySnapshot(DatabaseService* db, core::Path collection, const core::View* documents,
                             const std::vector<core::Change>* changes, std::optional<CloudException> error)
    : _db(db), _collection(std::move(collection)), _documents(documents), _changes(changes),
      _error(std::move(error)) {}

DocumentSnapshot QuerySnapshot::at(std::size_t index) const {
    return DocumentSnapshot(_db, _collection, rawAt(index));
}

const core::Document& QuerySnapshot::rawAt(std::size_t index) const {
    // size() is 0 without a view, so this check also keeps a null _documents from being
    // dereferenced.
    if (index >= size()) {
        throw std::out_of_range("QuerySnapshot::at: index " + std::to_string(index) + " of " +
                                std::to_string(size()));
    }
    return _documents->at(index);
}

std::vector<DocumentSnapshot> QuerySnapshot::docs() const {
    std::vector<DocumentSnapshot> out;
    out.reserve(size());
    for (std::size_t i = 0; i < size(); ++i) {
        out.emplace_back(_db, _collection, _documents->at(i));
    }
    return out;
}

std::vector<DocumentChange> QuerySnapshot::changes() const {
    const std::vector<core::Change>& changes = rawChanges();
    std::vector<DocumentChange> out;
    out.reserve(changes.size());
    // The document comes from the change, not from the view, so a removed one still yields a
    // snapshot although the result no longer holds it.
    for (const core::Change& c : changes) {
        out.push_back(
            DocumentChange{c.type, c.oldIndex, c.newIndex, DocumentSnapshot(_db, _collection, c.doc)});
    }
    return out;
}

// These documents bypass DocumentSnapshot, so pending timestamps are not turned into null here;
// isNullOrPending() covers both forms.
std::vector<core::Document> QuerySnapshot::rawDocuments() const {
    return _documents ? _documents->results() : std::vector<core::Document>{};
}

const std::vector<core::Change>& QuerySnapshot::rawChanges() const {
    return _changes ? *_changes : noChanges();
}

// ---- WriteBatch ----

WriteBatch& WriteBatch::set(const DocumentReference& ref, Fields fields, SetOptions options) {
    // Writes queue in call order and nothing is sent before commit(). Only the path is taken from
    // the reference; the batch commits through its own service.
    _writes.push_back(core::Write{core::WriteKind::Set, ref.path(), std::move(fields), options.merge});
    return *this;
}

WriteBatch& WriteBatch::update(const DocumentReference& ref, Fields fields) {
    _writes.push_back(core::Write{core::WriteKind::Update, ref.path(), std::move(fields), true});
    return *this;
}

WriteBatch& WriteBatch::remove(const DocumentReference& ref) {
    _writes.push_back(core::Write{core::WriteKind::Delete, ref.path(), {}, true});
    return *this;
}

QCoro::Task<void> WriteBatch::commit() {
    // The service pointer and the writes move into the coroutine frame before the first
    // suspension, so the batch itself is not needed while the server answers. It is left empty and
    // can be filled again; after a failed commit the writes have to be added anew.
    DatabaseService* db = _db;
    std::vector<core::Write> writes = std::move(_writes);
    _writes.clear();
    co_await db->commit(std::move(writes));
}

// ---- DatabaseService ----

CollectionReference DatabaseService::collection(const QString& path) {
    // collectionPath() refuses a wrong path first, with the message that states the segment rule;
    // the constructor's own check covers references built straight from a core::Path.
    return CollectionReference(this, collectionPath(utf8(path)));
}

DocumentReference DatabaseService::doc(const QString& path) {
    return DocumentReference(this, documentPath(utf8(path)));
}

} // namespace lunvik::cloud
