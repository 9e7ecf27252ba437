#include "server/documents/store/postgres_store.h"

#include "core/codec.h"
#include "core/error.h"
#include "server/base/error_code.h"
#include "server/documents/store/index_layout.h"
#include "server/documents/store/postgres_params.h"
#include "server/documents/store/postgres_schema.h"
#include "server/documents/store/postgres_writes.h"

#include <algorithm>
#include <boost/json.hpp>
#include <limits>
#include <map>
#include <utility>

namespace lunvik::server {
namespace {

using postgresql::Param;
using Kind = postgresql::Param::Kind;
using postgres_params::count;
using postgres_params::keyColumns;
using postgres_params::textArray;

// A group whose documents' texts come to this much sends them ahead of its place in the sequence
// (see sendGroup); below it, moving them there would cost more than it spares.
constexpr std::size_t kDocumentsAheadBytes = 128 * 1024;

bool documentWrite(const postgresql::Queued& w) {
    return w.name == "put" || w.name == "insert" || w.name == "erase";
}

std::size_t documentBytes(const std::vector<postgresql::Queued>& writes) {
    std::size_t bytes = 0;
    for (const postgresql::Queued& w : writes) {
        if ((w.name == "put" || w.name == "insert") && w.params.size() > 2) {
            bytes += w.params[2].text.size();
        }
    }
    return bytes;
}

} // namespace

PostgresStore::PostgresStore(const std::string& conninfo)
    : _conninfo(conninfo), _first(conninfo), _second(conninfo) {
    postgres_schema::create(*_db);
    postgres_schema::prepare(_first);
    postgres_schema::prepare(_second);
}

postgresql::Connection& PostgresStore::syncSession() {
    if (!_syncDb) {
        try {
            _syncDb.emplace(_conninfo);
            postgres_schema::prepareSync(*_syncDb);
        } catch (...) {
            _syncDb.reset(); // made again, with all its statements, at the next use
            throw;
        }
    }
    return *_syncDb;
}

void PostgresStore::syncLog() {
    // A transaction of ours that writes and commits waits until the log is on disk up to its own
    // commit, which came after every group committed before this call.
    std::lock_guard lock(_syncMutex);
    postgresql::Connection& db = syncSession();
    std::set<std::string> committedIn;
    {
        std::lock_guard unsynced(_unsyncedMutex);
        committedIn.swap(_unsynced);
    }
    const std::string before = db.session();
    db.askedAgainIfLost([&db] { (void)db.run("flush", {}); });
    // A flush on a session that is younger than the commits proves them only if the sessions that
    // made them are still there: a crash in between would have ended them and lost the commits.
    if (db.session() != before && !committedIn.empty()) {
        const std::string array = textArray(committedIn);
        const postgresql::Rows alive = db.run("sessions_alive", {{Kind::TextArray, array, 0}});
        if (alive.size() != 1 || alive.integer(0, 0) != static_cast<std::int64_t>(committedIn.size())) {
            core::fail("unavailable", "PostgreSQL went away before the commits were on disk");
        }
    }
}

void PostgresStore::lostDuringCommit(const std::string& session) {
    if (_doubtful.empty()) {
        _doubtfulSince = std::chrono::steady_clock::now();
    }
    if (!session.empty()) {
        _doubtful.insert(session);
    }
    _inDoubt = true;
}

std::vector<std::optional<BatchRecord>>
PostgresStore::settleBatches(const std::vector<std::pair<std::string, std::string>>& batches) {
    // On the sync session: never inside a group, and a later flush there proves what it read.
    std::lock_guard lock(_syncMutex);
    postgresql::Connection& db = syncSession();
    if (!_doubtful.empty()) {
        const std::string array = textArray(_doubtful);
        const std::vector<Param> sessions{{Kind::TextArray, array, 0}};
        const postgresql::Rows alive =
            db.askedAgainIfLost([&] { return db.run("sessions_alive", sessions); });
        if (alive.size() == 1 && alive.integer(0, 0) > 0) {
            // Most often its COMMIT, answered to nobody: let it end by itself while the server
            // would let it run, then end it; either way its outcome is then fixed.
            const auto grace = postgresql::timeouts().statement + std::chrono::seconds(1);
            if (std::chrono::steady_clock::now() - _doubtfulSince < grace) {
                core::fail("unavailable", "a commit whose answer was lost is still running on PostgreSQL");
            }
            (void)db.run("end_sessions", sessions);
            core::fail("unavailable",
                       "a commit whose answer was lost was still running on PostgreSQL: ended");
        }
    }
    const auto [uids, ids] = keyColumns(batches);
    const postgresql::Rows rows = db.askedAgainIfLost([&] {
        return db.run("fetch_batches", {{Kind::TextArray, uids, 0}, {Kind::TextArray, ids, 0}});
    });
    std::map<std::pair<std::string, std::string>, BatchRecord> found;
    for (int r = 0; r < rows.size(); ++r) {
        BatchRecord record;
        record.seq = static_cast<std::uint64_t>(rows.integer(r, 2));
        record.time.seconds = rows.integer(r, 3);
        record.time.nanos = static_cast<std::int32_t>(rows.integer(r, 4));
        found[{std::string(rows.text(r, 0)), std::string(rows.text(r, 1))}] = record;
    }
    std::vector<std::optional<BatchRecord>> out;
    out.reserve(batches.size());
    for (const auto& key : batches) {
        const auto it = found.find(key);
        out.push_back(it == found.end() ? std::nullopt : std::optional<BatchRecord>(it->second));
    }
    _doubtful.clear();
    _inDoubt = false;
    return out;
}

postgresql::Rows PostgresStore::read(const char* statement, const std::vector<Param>& params) {
    started();
    if (_db->inTransaction()) {
        return _db->run(statement, params);
    }
    // Outside a transaction a read may be asked again: on a session idle since the server went
    // away, which it learns only now.
    return _db->askedAgainIfLost([&] { return _db->run(statement, params); });
}

void PostgresStore::started() {
    if (_beginPending) {
        _beginPending = false;
        _db->begin();
    }
}

void PostgresStore::write(const char* statement, const std::vector<Param>& params) {
    if (!_inGroup) {
        (void)_db->run(statement, params);
        return;
    }
    (_inBatch ? _batchWrites : _groupWrites).emplace_back(statement, params);
}

void PostgresStore::flush() {
    if (_groupWrites.empty() && _batchWrites.empty()) {
        return;
    }
    // Rows sent now are locked until this group's end: the group out might wait for them while
    // this one waits for its answer, a circle PostgreSQL cannot see.
    awaitOut();
    started();
    // What goes out now carries the group's own numbers, to be moved at the commit.
    sentNumbered(_groupWrites, _numbered, _sentBatches);
    sentNumbered(_batchWrites, _batchNumbered, _batchSentBatches);
    // The batch under way must stay undoable alone: a savepoint before its first write that goes out.
    const bool savepoint = _inBatch && !_batchSavepoint;
    _db->runAll(postgres_writes::combine(_groupWrites), savepoint ? "SAVEPOINT batch" : "");
    _batchSavepoint = _batchSavepoint || savepoint;
    if (!_batchWrites.empty()) {
        _db->runAll(postgres_writes::combine(_batchWrites), "");
    }
    _groupWrites.clear();
    _batchWrites.clear();
    _written.clear();
}

void PostgresStore::sentNumbered(const std::vector<postgresql::Queued>& writes, Keys& documents,
                                 Keys& batches) {
    for (const postgresql::Queued& w : writes) {
        if (w.params.size() < 2) {
            continue;
        }
        if (w.name == "put" || w.name == "insert") {
            documents.emplace(w.params[0].text, w.params[1].text);
        } else if (w.name == "record_batch") {
            batches.emplace(w.params[0].text, w.params[1].text);
        }
    }
}

void PostgresStore::flushIfWritten(const std::string& key) {
    if (_inGroup && _written.contains(key)) {
        flush();
    }
}

void PostgresStore::prefetch(const std::vector<core::Path>& documents,
                             const std::vector<std::pair<std::string, std::string>>& batches,
                             const std::vector<std::string>& uids) {
    std::vector<std::pair<std::string, std::string>> sortedDocs;
    for (const core::Path& path : documents) {
        if (_fetchedDocuments.try_emplace(path.str(), std::nullopt).second) {
            sortedDocs.emplace_back(path.parent().str(), path.last());
            _absent.insert(path.str());
            awaitOut(&path.str());
        }
    }
    std::sort(sortedDocs.begin(), sortedDocs.end());
    const auto [collections, ids] = keyColumns(sortedDocs);
    std::vector<std::pair<std::string, std::string>> batchKeys;
    for (const auto& [uid, batch] : batches) {
        if (_fetchedBatches.try_emplace(uid + "\n" + batch, std::nullopt).second) {
            batchKeys.emplace_back(uid, batch);
        }
    }
    const auto [batchUids, batchIds] = keyColumns(batchKeys);
    std::vector<std::string> sortedUids;
    for (const std::string& uid : uids) {
        if (_fetchedUsage.try_emplace(uid, 0).second) {
            sortedUids.push_back(uid);
        }
    }
    std::sort(sortedUids.begin(), sortedUids.end());
    const std::string uidArray = textArray(sortedUids);

    // The group's BEGIN and its reads, in one round trip.
    std::vector<postgresql::Queued> reads;
    if (_beginPending) {
        reads.emplace_back("begin", std::vector<Param>{});
    }
    const auto read = [&](const char* name, std::vector<Param> params) {
        reads.emplace_back(name, params);
        reads.back().keep = true;
    };
    const auto array = [](const std::string& bytes) { return Param{Kind::TextArray, bytes, 0}; };
    if (!sortedDocs.empty()) {
        read("fetch_documents", {array(collections), array(ids)});
    }
    if (!batchKeys.empty()) {
        read("fetch_batches", {array(batchUids), array(batchIds)});
    }
    // Never under a lock while a group is out: it may be about to change the same usage.
    const bool lockUsage = _lockUsage && !_out && (!sortedUids.empty() || !sortedDocs.empty());
    if (lockUsage) {
        read("fetch_usage_locked", {array(uidArray), array(collections), array(ids)});
    } else if (!sortedUids.empty()) {
        read("fetch_usage", {array(uidArray)});
    }
    if (reads.empty()) {
        return;
    }
    // A group's first statements may be asked again.
    const auto ask = [&] { return _db->runAll(reads, ""); };
    const std::vector<postgresql::Rows> answers =
        std::exchange(_beginPending, false) ? _db->askedAgainIfLost(ask) : ask();
    std::size_t next = 0;
    if (!sortedDocs.empty()) {
        const postgresql::Rows& rows = answers.at(next++);
        for (int r = 0; r < rows.size(); ++r) {
            const std::string collection(rows.text(r, 0));
            const std::string id(rows.text(r, 1));
            StoredDocument d;
            d.seq = static_cast<std::uint64_t>(rows.integer(r, 3));
            d.data = _parsed.get(collection, id, d.seq, rows.text(r, 2));
            d.owner = rows.null(r, 4) ? std::string() : std::string(rows.text(r, 4));
            d.bytes = static_cast<std::uint64_t>(rows.integer(r, 5));
            if (!d.owner.empty()) {
                _fetchedUsage.try_emplace(d.owner, rows.null(r, 6) ? 0 : rows.integer(r, 6));
            }
            _absent.erase(collection + "/" + id);
            _fetchedDocuments[collection + "/" + id] = std::move(d);
        }
    }
    if (!batchKeys.empty()) {
        const postgresql::Rows& rows = answers.at(next++);
        for (int r = 0; r < rows.size(); ++r) {
            BatchRecord record;
            record.seq = static_cast<std::uint64_t>(rows.integer(r, 2));
            record.time.seconds = rows.integer(r, 3);
            record.time.nanos = static_cast<std::int32_t>(rows.integer(r, 4));
            _fetchedBatches[std::string(rows.text(r, 0)) + "\n" + std::string(rows.text(r, 1))] = record;
        }
    }
    if (lockUsage || !sortedUids.empty()) {
        const postgresql::Rows& rows = answers.at(next++);
        for (int r = 0; r < rows.size(); ++r) {
            _fetchedUsage[std::string(rows.text(r, 0))] = rows.integer(r, 1);
        }
    }
}

void PostgresStore::forgetGroup() {
    _groupDocuments.clear();
    _fetchedDocuments.clear();
    _fetchedBatches.clear();
    _fetchedUsage.clear();
    _groupWrites.clear();
    _batchWrites.clear();
    _written.clear();
    _recorded.clear();
    _batchRecorded.clear();
    _absent.clear();
    _batchInserted.clear();
    _numbered.clear();
    _batchNumbered.clear();
    _sentBatches.clear();
    _batchSentBatches.clear();
    _groupLast = 0;
    _beginPending = false;
    _inBatch = false;
    _inGroup = false;
}

std::uint64_t PostgresStore::beginGroup() {
    forgetGroup();
    _inDoubt = false;
    _beginPending = true; // sent with the group's first reads
    _inGroup = true;
    return 0;
}

void PostgresStore::sendGroup() {
    started();
    _inBatch = false;
    std::vector<postgresql::Queued> all = std::move(_groupWrites);
    all.insert(all.end(), std::make_move_iterator(_batchWrites.begin()),
               std::make_move_iterator(_batchWrites.end()));
    std::vector<postgresql::Queued> statements;
    statements.emplace_back("commit_unsynced", std::vector<Param>{});
    // Large documents go ahead too, with the group's own numbers for its place to move, as writes a
    // read sent ahead: every instance's commits wait for the sequence's row, and the megabytes of a
    // few documents would hold it for as long as they take to arrive and be stored.
    if (documentBytes(all) >= kDocumentsAheadBytes) {
        const auto documentsEnd = std::stable_partition(all.begin(), all.end(), documentWrite);
        std::vector<postgresql::Queued> documents(std::make_move_iterator(all.begin()),
                                                  std::make_move_iterator(documentsEnd));
        all.erase(all.begin(), documentsEnd);
        sentNumbered(documents, _numbered, _sentBatches);
        std::vector<postgresql::Queued> combined = postgres_writes::combine(documents);
        statements.insert(statements.end(), std::make_move_iterator(combined.begin()),
                          std::make_move_iterator(combined.end()));
    }
    // The writes that carry no commit number go before the group takes its place in the sequence,
    // which it then holds only for the rest. Each table's writes keep their order.
    std::vector<postgresql::Queued> writes = postgres_writes::combine(all);
    Out out;
    out.documents = std::move(_groupDocuments);
    all.clear();
    const auto numberedTable = [](const postgresql::Queued& w) {
        return w.name.starts_with("put") || w.name.starts_with("insert") || w.name == "erase" ||
               w.name.starts_with("record_batch");
    };
    const auto split = std::stable_partition(writes.begin(), writes.end(),
                                             [&](const postgresql::Queued& w) { return !numberedTable(w); });
    statements.insert(statements.end(), std::make_move_iterator(writes.begin()),
                      std::make_move_iterator(split));
    // From its place in the sequence to its COMMIT the group holds the sequence's row: all of that
    // goes out at once, never waiting on this side in between.
    const std::size_t numberedFrom = statements.size();
    if (_groupLast > 0) {
        if (_numbered.empty() && _sentBatches.empty()) {
            statements.emplace_back("number_group",
                                    std::vector<Param>{Param::of(static_cast<std::int64_t>(_groupLast))});
        } else {
            const auto [collections, ids] = keyColumns(_numbered);
            const auto [uids, batches] = keyColumns(_sentBatches);
            statements.emplace_back("number_group_moving",
                                    std::vector<Param>{Param::of(static_cast<std::int64_t>(_groupLast)),
                                                       {Kind::TextArray, collections, 0},
                                                       {Kind::TextArray, ids, 0},
                                                       {Kind::TextArray, uids, 0},
                                                       {Kind::TextArray, batches, 0}});
        }
        statements.back().keep = true;
    }
    statements.insert(statements.end(), std::make_move_iterator(split),
                      std::make_move_iterator(writes.end()));
    out.numbered = _groupLast > 0;
    forgetGroup();
    _inDoubt = false;
    out.sessionId = _db->session();
    try {
        _db->send(statements, "COMMIT", statements.size() - numberedFrom);
    } catch (const core::Error&) {
        // Some of it, the COMMIT too, may have reached the server before the connection went.
        if (!_db->connected()) {
            lostDuringCommit(out.sessionId);
        }
        throw;
    }
    out.session = _db;
    _out = std::move(out);
    // The next group reads on the other session meanwhile.
    if (_db == &_first) {
        _db = &_second;
    } else {
        _db = &_first;
    }
}

std::uint64_t PostgresStore::commitGroup() {
    sendGroup();
    return awaitGroup();
}

void PostgresStore::awaitOut(const std::string* document) {
    if (!_out || _out->answered || (document != nullptr && !_out->documents.contains(*document))) {
        return;
    }
    _out->answered = true;
    try {
        _out->moved = commitFrom(*_out->session, _out->session->collect(), _out->numbered);
    } catch (...) {
        _out->failure = std::current_exception();
        if (!_out->session->connected()) {
            _out->inDoubt = true; // its COMMIT may have been done, unheard
        }
        // A failed statement leaves the transaction open on its session, its COMMIT skipped.
        try {
            if (_out->session->connected() && _out->session->inTransaction()) {
                _out->session->exec("ROLLBACK");
            }
        } catch (const core::Error&) {
            // gone with the connection
        }
    }
}

std::uint64_t PostgresStore::awaitGroup() {
    if (!_out) {
        core::fail("internal", "no group is out");
    }
    awaitOut();
    Out out = std::move(*_out);
    _out.reset();
    _inDoubt = false;
    if (out.inDoubt) {
        lostDuringCommit(out.sessionId);
    }
    if (out.failure) {
        try {
            std::rethrow_exception(out.failure);
        } catch (const core::Error& e) {
            // Tried again, the group reads what it may change under a lock, as in the first place.
            _lockUsage = _lockUsage || errorCode(e) == ErrorCode::Aborted;
            throw;
        }
    }
    _lockUsage = false;
    return out.moved;
}

std::uint64_t PostgresStore::commitFrom(postgresql::Connection& session, std::vector<postgresql::Rows> kept,
                                        bool numbered) {
    {
        std::lock_guard lock(_unsyncedMutex);
        _unsynced.insert(session.session());
    }
    if (!numbered) {
        return 0;
    }
    if (kept.size() != 1 || kept[0].size() != 1) {
        core::fail("internal", "PostgreSQL gave no place in the commit sequence");
    }
    return static_cast<std::uint64_t>(kept[0].integer(0, 0));
}

void PostgresStore::rollbackGroup() {
    forgetGroup();
    if (_db->connected() && _db->inTransaction()) {
        _db->exec("ROLLBACK");
    }
}

void PostgresStore::beginBatch() {
    _batchWrites.clear();
    _batchRecorded.clear();
    _batchNumbered.clear();
    _batchInserted.clear();
    _inBatch = true;
    _batchSavepoint = false;
}

void PostgresStore::releaseBatch() {
    _inBatch = false;
    _groupWrites.insert(_groupWrites.end(), std::make_move_iterator(_batchWrites.begin()),
                        std::make_move_iterator(_batchWrites.end()));
    _batchWrites.clear();
    _batchRecorded.clear();
    _numbered.insert(_batchNumbered.begin(), _batchNumbered.end());
    _batchNumbered.clear();
    _sentBatches.insert(_batchSentBatches.begin(), _batchSentBatches.end());
    _batchSentBatches.clear();
    _batchInserted.clear();
}

void PostgresStore::rollbackBatch() {
    for (const std::string& key : _batchRecorded) {
        _recorded.erase(key);
    }
    _batchRecorded.clear();
    _batchNumbered.clear();
    _batchSentBatches.clear();
    for (std::string& path : _batchInserted) {
        _absent.insert(std::move(path));
    }
    _batchInserted.clear();
    _batchWrites.clear();
    _inBatch = false;
    if (_batchSavepoint) {
        // Part of the batch went out ahead of a read: undone on the server.
        _db->exec("ROLLBACK TO SAVEPOINT batch");
    }
}

std::vector<core::Document> PostgresStore::documents(const postgresql::Rows& rows,
                                                     const std::string& collection) {
    std::vector<core::Document> out;
    out.reserve(static_cast<std::size_t>(rows.size()));
    for (int r = 0; r < rows.size(); ++r) {
        core::Document d;
        d.id = std::string(rows.text(r, 0));
        d.seq = static_cast<std::uint64_t>(rows.integer(r, 2));
        d.data = _parsed.get(collection, d.id, d.seq, rows.text(r, 1));
        out.push_back(std::move(d));
    }
    return out;
}

std::optional<StoredDocument> PostgresStore::get(const core::Path& document) {
    if (_inGroup) {
        if (auto it = _fetchedDocuments.find(document.str()); it != _fetchedDocuments.end()) {
            return it->second;
        }
    }
    flushIfWritten(document.str());
    awaitOut(&document.str());
    const std::string collection = document.parent().str();
    const postgresql::Rows rows = read("get", {Param::of(collection), Param::of(document.last())});
    if (rows.size() == 0) {
        return std::nullopt;
    }
    StoredDocument d;
    d.seq = static_cast<std::uint64_t>(rows.integer(0, 1));
    d.data = _parsed.get(collection, document.last(), d.seq, rows.text(0, 0));
    d.owner = rows.null(0, 2) ? std::string() : std::string(rows.text(0, 2));
    d.bytes = static_cast<std::uint64_t>(rows.integer(0, 3));
    return d;
}

std::vector<core::Document> PostgresStore::collection(const core::Path& collection) {
    if (_inGroup) {
        flush();
    }
    const std::string name = collection.str();
    awaitOut();
    // Shared with every other reader of the same versions (see SqliteStore::collection).
    return documents(read("collection", {Param::of(name)}), name);
}

void PostgresStore::orderDocument(const core::Path& document, std::optional<const core::Map*> before,
                                  const core::Map* after) {
    const std::string collection = document.parent().str();
    if (!hasOrderedFields(collection)) {
        return;
    }
    std::optional<StoredDocument> stored;
    if (!before) {
        stored = get(document);
        before = stored ? stored->data.get() : nullptr;
    }
    const std::string_view id = document.last();
    for (const OrderMove& move : orderMoves(collection, *before, after)) {
        if (move.erase) {
            write("order_erase",
                  {Param::of(collection), Param::of(move.field), Param::bytes(*move.erase), Param::of(id)});
        }
        if (move.put) {
            write("order_put",
                  {Param::of(collection), Param::of(move.field), Param::bytes(*move.put), Param::of(id)});
        }
    }
}

void PostgresStore::put(const core::Path& document, const core::Map& data, const std::string& json,
                        std::uint64_t seq, const std::string& owner, std::optional<const core::Map*> before) {
    const std::string collection = document.parent().str();
    orderDocument(document, before, &data);
    const bool absent = _inGroup && _absent.erase(document.str()) > 0;
    if (absent && _inBatch) {
        _batchInserted.push_back(document.str());
    }
    write(absent ? "insert" : "put", {Param::of(collection), Param::of(document.last()), Param::of(json),
                                      Param::of(static_cast<std::int64_t>(seq)), Param::of(owner)});
    _written.insert(document.str());
    _groupDocuments.insert(document.str());
    _fetchedDocuments.erase(document.str());
    for (const IndexedField& f : kIndexedFields) {
        if (f.collection != collection) {
            continue;
        }
        const core::Value* value = data.find(f.field);
        const std::string* text = value ? value->asString() : nullptr;
        if (text) {
            write("field_put", {Param::of(collection), Param::of(f.field), Param::of(document.last()),
                                Param::bytes(*text)});
        } else {
            write("field_erase", {Param::of(collection), Param::of(f.field), Param::of(document.last())});
        }
    }
}

void PostgresStore::erase(const core::Path& document, std::optional<const core::Map*> before) {
    const std::string collection = document.parent().str();
    orderDocument(document, before, nullptr);
    write("erase", {Param::of(collection), Param::of(document.last())});
    _written.insert(document.str());
    _groupDocuments.insert(document.str());
    _fetchedDocuments.erase(document.str());
    for (const IndexedField& f : kIndexedFields) {
        if (f.collection == collection) {
            write("field_erase", {Param::of(collection), Param::of(f.field), Param::of(document.last())});
        }
    }
}

std::vector<core::Document> PostgresStore::idPage(const core::Path& collection,
                                                  const std::optional<std::string>& afterId, std::size_t n) {
    if (_inGroup) {
        flush();
    }
    const std::string name = collection.str();
    awaitOut();
    return documents(afterId ? read("id_after", {Param::of(name), Param::of(*afterId), count(n)})
                             : read("id_first", {Param::of(name), count(n)}),
                     name);
}

std::vector<core::Document> PostgresStore::orderedPage(const core::Path& collection, std::string_view field,
                                                       bool descending, const std::optional<Cursor>& after,
                                                       std::size_t n) {
    const std::string name = collection.str();
    if (_inGroup) {
        flush();
    }
    awaitOut();
    if (after) {
        return documents(read(descending ? "order_after_desc" : "order_after_asc",
                              {Param::of(name), Param::of(field), Param::bytes(after->key),
                               Param::of(after->id), count(n)}),
                         name);
    }
    return documents(read(descending ? "order_first_desc" : "order_first_asc",
                          {Param::of(name), Param::of(field), count(n)}),
                     name);
}

std::vector<core::Document> PostgresStore::stringRange(const core::Path& collection, std::string_view field,
                                                       std::string_view lower,
                                                       std::optional<std::string_view> upper) {
    const std::string name = collection.str();
    if (_inGroup) {
        flush();
    }
    awaitOut();
    if (upper) {
        return documents(read("range_between",
                              {Param::of(name), Param::of(field), Param::bytes(lower), Param::bytes(*upper)}),
                         name);
    }
    return documents(read("range_from", {Param::of(name), Param::of(field), Param::bytes(lower)}), name);
}

bool PostgresStore::rangeExceeds(const core::Query& query, std::size_t bound) {
    if (_inGroup) {
        flush();
    }
    const std::optional<StringRange> range = stringRangeOf(query);
    if (!range || range->empty()) {
        return false;
    }
    const std::string name = query.collection.str();
    awaitOut();
    const postgresql::Rows rows =
        range->upper ? read("range_count_between",
                            {Param::of(name), Param::of(range->field), Param::bytes(range->lower),
                             Param::bytes(*range->upper), count(bound + 1)})
                     : read("range_count_from", {Param::of(name), Param::of(range->field),
                                                 Param::bytes(range->lower), count(bound + 1)});
    return rows.size() == 1 && static_cast<std::size_t>(rows.integer(0, 0)) > bound;
}

std::int64_t PostgresStore::usage(const std::string& uid) {
    if (_inGroup && !_written.contains("usage/" + uid)) {
        if (auto it = _fetchedUsage.find(uid); it != _fetchedUsage.end()) {
            return it->second;
        }
    }
    flushIfWritten("usage/" + uid);
    const postgresql::Rows rows = read("usage", {Param::of(uid)});
    return rows.size() == 1 ? rows.integer(0, 0) : 0;
}

void PostgresStore::addUsage(const std::string& uid, std::int64_t delta, bool limited) {
    if (limited && _usageLimit > 0) {
        write("add_usage", {Param::of(uid), Param::of(delta), Param::of(_usageLimit)});
    } else {
        write("add_usage", {Param::of(uid), Param::of(delta)});
    }
    _written.insert("usage/" + uid);
    _fetchedUsage.erase(uid);
}

std::uint64_t PostgresStore::lastSeq() {
    const postgresql::Rows rows = read("get_seq", {});
    return rows.size() == 1 ? static_cast<std::uint64_t>(rows.integer(0, 0)) : 0;
}

void PostgresStore::setLastSeq(std::uint64_t seq) {
    if (_inGroup) {
        _groupLast = seq; // numbered from 0: the group's size; its place comes at its commit
        return;
    }
    write("set_seq", {Param::of(static_cast<std::int64_t>(seq))});
}

std::optional<BatchRecord> PostgresStore::findBatch(const std::string& uid, const std::string& batchId) {
    if (auto it = _recorded.find(uid + "\n" + batchId); it != _recorded.end()) {
        BatchRecord record = it->second;
        record.inGroup = true;
        return record;
    }
    if (_inGroup) {
        if (auto it = _fetchedBatches.find(uid + "\n" + batchId); it != _fetchedBatches.end()) {
            return it->second;
        }
    }
    const postgresql::Rows rows = read("find_batch", {Param::of(uid), Param::of(batchId)});
    if (rows.size() == 0) {
        return std::nullopt;
    }
    BatchRecord r;
    r.seq = static_cast<std::uint64_t>(rows.integer(0, 0));
    r.time.seconds = rows.integer(0, 1);
    r.time.nanos = static_cast<std::int32_t>(rows.integer(0, 2));
    return r;
}

void PostgresStore::recordBatch(const std::string& uid, const std::string& batchId,
                                const BatchRecord& record) {
    write("record_batch",
          {Param::of(uid), Param::of(batchId), Param::of(static_cast<std::int64_t>(record.seq)),
           Param::of(record.time.seconds), Param::of(std::int64_t{record.time.nanos})});
    if (_inGroup) {
        const std::string key = uid + "\n" + batchId;
        _recorded[key] = record;
        _batchRecorded.push_back(key);
    }
}

void PostgresStore::pruneBatches(std::int64_t cutoffSeconds) {
    write("prune_batches", {Param::of(cutoffSeconds)});
}

bool PostgresStore::healthy() {
    if (_db->inTransaction()) {
        return _db->connected();
    }
    // A connection learns that its server went away only when it next asks something.
    try {
        _db->askedAgainIfLost([this] { (void)_db->exec("SELECT 1"); });
    } catch (const core::Error&) {
        return false;
    }
    return true;
}

} // namespace lunvik::server
