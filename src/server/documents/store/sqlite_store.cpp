#include "server/documents/store/sqlite_store.h"

#include "core/codec.h"
#include "core/error.h"
#include "core/index_key.h"
#include "server/base/log.h"
#include "server/documents/store/index_layout.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace lunvik::server {
namespace {

[[noreturn]] void storageFailure(const sqlite::Database& db, const std::string& what) {
    core::fail("unavailable", what + ": " + db.errorMessage());
}

using sqlite::Use;

} // namespace

SqliteStore::SqliteStore(const std::filesystem::path& file) : _db(file), _logFile(file.string() + "-wal") {
    exec("PRAGMA journal_mode=WAL");
    // The log is synced by syncLog(), off the writer's path, before a commit is acknowledged.
    // NORMAL keeps every other sync (around checkpoints) and the log's consistency after a crash.
    exec("PRAGMA synchronous=NORMAL");
    exec("PRAGMA foreign_keys=OFF");
    // Inserts land on random leaves (ids are random): with SQLite's default 2 MiB cache nearly every
    // one rereads its page through the kernel. Reads of the file go through a mapping besides.
    exec("PRAGMA cache_size=-65536");
    exec("PRAGMA mmap_size=1073741824");
    // A rowid table: its b-tree holds the rows in their pages and keeps (collection, id) apart in an
    // index. A table keyed by its own columns carries whole rows in its inner pages and reads a large
    // document's overflow pages to compare keys on every search that passes it.
    exec("CREATE TABLE IF NOT EXISTS documents ("
         " collection TEXT NOT NULL, id TEXT NOT NULL, data TEXT NOT NULL, seq INTEGER NOT NULL)");
    exec("CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID");
    exec("CREATE TABLE IF NOT EXISTS batches ("
         " uid TEXT NOT NULL, batch TEXT NOT NULL, seq INTEGER NOT NULL, seconds INTEGER NOT NULL,"
         " nanos INTEGER NOT NULL, PRIMARY KEY (uid, batch)) WITHOUT ROWID");
    exec("CREATE INDEX IF NOT EXISTS batches_by_time ON batches (seconds)");
    // Written only when it differs: a start on a full disk must not need room in the log.
    if (userVersion() != 1) {
        exec("PRAGMA user_version=1");
    }
    migrate();
    exec("CREATE UNIQUE INDEX IF NOT EXISTS documents_by_path ON documents (collection, id)");

    _get = sqlite::Statement(_db, "SELECT data, seq, owner, length(CAST(data AS BLOB)) FROM documents WHERE "
                                  "collection = ?1 AND id = ?2");
    _collection =
        sqlite::Statement(_db, "SELECT id, data, seq FROM documents WHERE collection = ?1 ORDER BY id");
    _put = sqlite::Statement(
        _db,
        "INSERT INTO documents (collection, id, data, seq, owner) VALUES (?1, ?2, ?3, ?4, NULLIF(?5, ''))"
        " ON CONFLICT (collection, id) DO UPDATE SET data = excluded.data, seq = excluded.seq");
    _usage = sqlite::Statement(_db, "SELECT bytes FROM account_usage WHERE uid = ?1");
    _addUsage = sqlite::Statement(_db, "INSERT INTO account_usage (uid, bytes) VALUES (?1, MAX(?2, 0))"
                                       " ON CONFLICT (uid) DO UPDATE SET bytes = MAX(bytes + ?2, 0)");
    _erase = sqlite::Statement(_db, "DELETE FROM documents WHERE collection = ?1 AND id = ?2");
    _getSeq = sqlite::Statement(_db, "SELECT value FROM meta WHERE key = 'seq'");
    _setSeq = sqlite::Statement(_db, "INSERT INTO meta (key, value) VALUES ('seq', ?1)"
                                     " ON CONFLICT (key) DO UPDATE SET value = excluded.value");
    _findBatch =
        sqlite::Statement(_db, "SELECT seq, seconds, nanos FROM batches WHERE uid = ?1 AND batch = ?2");
    _recordBatch = sqlite::Statement(
        _db, "INSERT INTO batches (uid, batch, seq, seconds, nanos) VALUES (?1, ?2, ?3, ?4, ?5)");
    _pruneBatches = sqlite::Statement(_db, "DELETE FROM batches WHERE seconds < ?1");
    _indexPut = sqlite::Statement(
        _db, "INSERT INTO field_index (collection, field, id, value) VALUES (?1, ?2, ?3, ?4)"
             " ON CONFLICT (collection, field, id) DO UPDATE SET value = excluded.value");
    _indexErase =
        sqlite::Statement(_db, "DELETE FROM field_index WHERE collection = ?1 AND field = ?2 AND id = ?3");
    _rangeFrom = sqlite::Statement(
        _db, "SELECT d.id, d.data, d.seq FROM field_index AS i INDEXED BY field_index_by_value"
             " JOIN documents AS d ON d.collection = i.collection AND d.id = i.id"
             " WHERE i.collection = ?1 AND i.field = ?2 AND i.value >= ?3");
    _rangeBetween = sqlite::Statement(
        _db, "SELECT d.id, d.data, d.seq FROM field_index AS i INDEXED BY field_index_by_value"
             " JOIN documents AS d ON d.collection = i.collection AND d.id = i.id"
             " WHERE i.collection = ?1 AND i.field = ?2 AND i.value >= ?3 AND i.value < ?4");
    _orderPut = sqlite::Statement(
        _db, "INSERT OR REPLACE INTO order_index (collection, field, key, id) VALUES (?1, ?2, ?3, ?4)");
    _orderErase = sqlite::Statement(
        _db, "DELETE FROM order_index WHERE collection = ?1 AND field = ?2 AND key = ?3 AND id = ?4");
    const std::string page = "SELECT d.id, d.data, d.seq FROM order_index AS i"
                             " JOIN documents AS d ON d.collection = i.collection AND d.id = i.id"
                             " WHERE i.collection = ?1 AND i.field = ?2";
    _orderFirstAsc = sqlite::Statement(_db, (page + " ORDER BY i.key, i.id LIMIT ?5").c_str());
    _orderFirstDesc = sqlite::Statement(_db, (page + " ORDER BY i.key DESC, i.id DESC LIMIT ?5").c_str());
    _orderAfterAsc = sqlite::Statement(
        _db, (page + " AND (i.key, i.id) > (?3, ?4) ORDER BY i.key, i.id LIMIT ?5").c_str());
    _orderAfterDesc = sqlite::Statement(
        _db, (page + " AND (i.key, i.id) < (?3, ?4) ORDER BY i.key DESC, i.id DESC LIMIT ?5").c_str());
    _idFirst = sqlite::Statement(
        _db, "SELECT id, data, seq FROM documents WHERE collection = ?1 ORDER BY id LIMIT ?3");
    _idAfter = sqlite::Statement(
        _db, "SELECT id, data, seq FROM documents WHERE collection = ?1 AND id > ?2 ORDER BY id LIMIT ?3");
    _rangeCountFrom = sqlite::Statement(
        _db, "SELECT count(*) FROM (SELECT 1 FROM field_index INDEXED BY field_index_by_value"
             " WHERE collection = ?1 AND field = ?2 AND value >= ?3 LIMIT ?5)");
    _rangeCountBetween = sqlite::Statement(
        _db, "SELECT count(*) FROM (SELECT 1 FROM field_index INDEXED BY field_index_by_value"
             " WHERE collection = ?1 AND field = ?2 AND value >= ?3 AND value < ?4 LIMIT ?5)");
    syncIndexedFields();
    syncOrderedFields();

    _begin = sqlite::Statement(_db, "BEGIN IMMEDIATE");
    _commit = sqlite::Statement(_db, "COMMIT");
    _savepoint = sqlite::Statement(_db, "SAVEPOINT batch");
    _release = sqlite::Statement(_db, "RELEASE batch");
    _rollbackTo = sqlite::Statement(_db, "ROLLBACK TO batch");
    _checkpointer.emplace(_db, file);
}


void SqliteStore::orderDocument(const core::Path& document, std::optional<const core::Map*> before,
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
    orderRows(collection, document.last(), *before, after);
}

void SqliteStore::orderRows(const std::string& collection, std::string_view id, const core::Map* before,
                      const core::Map* after) {
    for (const OrderMove& move : orderMoves(collection, before, after)) {
        if (move.erase) {
            orderRow(_orderErase, collection, move.field, *move.erase, id);
        }
        if (move.put) {
            orderRow(_orderPut, collection, move.field, *move.put, id);
        }
    }
}

std::vector<core::Document> SqliteStore::idPage(const core::Path& collection,
                                          const std::optional<std::string>& afterId, std::size_t count) {
    Use s(afterId ? _idAfter : _idFirst);
    s.text(1, collection.str());
    if (afterId) {
        s.text(2, *afterId);
    }
    s.integer(
        3, static_cast<std::int64_t>(std::min<std::size_t>(count, std::numeric_limits<std::int64_t>::max())));
    return readDocuments(s, collection.str());
}

std::vector<core::Document> SqliteStore::orderedPage(const core::Path& collection, std::string_view field,
                                               bool descending, const std::optional<Cursor>& after,
                                               std::size_t count) {
    const sqlite::Statement& statement = after ? (descending ? _orderAfterDesc : _orderAfterAsc)
                                               : (descending ? _orderFirstDesc : _orderFirstAsc);
    Use s(statement);
    s.text(1, collection.str());
    s.text(2, field);
    if (after) {
        s.bytes(3, after->key);
        s.text(4, after->id);
    }
    s.integer(
        5, static_cast<std::int64_t>(std::min<std::size_t>(count, std::numeric_limits<std::int64_t>::max())));
    return readDocuments(s, collection.str());
}

void SqliteStore::indexValue(std::string_view collection, std::string_view id, std::string_view field,
                       const core::Value* value) {
    const std::string* text = value ? value->asString() : nullptr;
    Use s(text ? _indexPut : _indexErase);
    s.text(1, collection);
    s.text(2, field);
    s.text(3, id);
    if (text) {
        s.bytes(4, *text);
    }
    if (s.step() != sqlite::kDone) {
        storageFailure(_db, "write");
    }
}

SqliteStore::~SqliteStore() {
    if (_logFd >= 0) {
        ::close(_logFd);
    }
}

void SqliteStore::syncLog() {
    struct stat named {};
    if (::stat(_logFile.c_str(), &named) != 0) {
        core::fail("unavailable",
                   "cannot find the write-ahead log " + _logFile.string() + ": " + std::strerror(errno));
    }
    struct stat held {};
    // The log keeps its file while the store is open; opened anew should it ever be replaced.
    if (_logFd < 0 || ::fstat(_logFd, &held) != 0 || held.st_ino != named.st_ino ||
        held.st_dev != named.st_dev) {
        if (_logFd >= 0) {
            ::close(_logFd);
        }
        _logFd = ::open(_logFile.c_str(), O_RDWR | O_CLOEXEC);
        if (_logFd < 0) {
            core::fail("unavailable",
                       "cannot open the write-ahead log " + _logFile.string() + ": " + std::strerror(errno));
        }
        // SQLite makes the log anew at each start and syncs its folder only at a checkpoint: until
        // then a crash could lose the log's name, and with it every commit acknowledged from it.
        const int folder = ::open(_logFile.parent_path().empty() ? "." : _logFile.parent_path().c_str(),
                                  O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0 || ::fsync(folder) != 0) {
            const int error = errno;
            if (folder >= 0) {
                ::close(folder);
            }
            ::close(_logFd);
            _logFd = -1; // the next sync tries the folder again
            core::fail("unavailable",
                       "cannot sync the folder of the write-ahead log: " + std::string(std::strerror(error)));
        }
        ::close(folder);
    }
    if (::fdatasync(_logFd) != 0) {
        core::fail("unavailable", "cannot sync the write-ahead log: " + std::string(std::strerror(errno)));
    }
}

std::vector<std::pair<std::string, std::string>> SqliteStore::textPairs(const char* sql) {
    std::vector<std::pair<std::string, std::string>> out;
    sqlite::Statement statement(_db, sql);
    Use s(statement);
    int rc;
    while ((rc = s.step()) == sqlite::kRow) {
        out.emplace_back(s.columnText(0), s.columnText(1));
    }
    if (rc != sqlite::kDone) {
        storageFailure(_db, "read");
    }
    return out;
}

void SqliteStore::runTexts(const sqlite::Statement& statement, std::string_view first, std::string_view second) {
    Use s(statement);
    s.text(1, first);
    s.text(2, second);
    if (s.step() != sqlite::kDone) {
        storageFailure(_db, "write");
    }
}

void SqliteStore::orderRow(const sqlite::Statement& statement, std::string_view collection, std::string_view field,
                     std::string_view key, std::string_view id) {
    Use s(statement);
    s.text(1, collection);
    s.text(2, field);
    s.bytes(3, key);
    s.text(4, id);
    if (s.step() != sqlite::kDone) {
        storageFailure(_db, "write");
    }
}

void SqliteStore::exec(const char* sql) {
    _db.exec(sql);
}

void SqliteStore::run(const sqlite::Statement& statement, const char* what) {
    Use s(statement);
    if (s.step() != sqlite::kDone) {
        storageFailure(_db, what);
    }
}

std::uint64_t SqliteStore::beginGroup() {
    run(_begin, "begin");
    return lastSeq();
}
std::uint64_t SqliteStore::commitGroup() {
    run(_commit, "commit");
    return 0;
}
void SqliteStore::rollbackGroup() {
    if (_db.inTransaction()) {
        exec("ROLLBACK");
    }
}
void SqliteStore::beginBatch() {
    run(_savepoint, "savepoint");
}
void SqliteStore::releaseBatch() {
    run(_release, "release");
}
void SqliteStore::rollbackBatch() {
    run(_rollbackTo, "rollback");
    run(_release, "release");
}

std::optional<StoredDocument> SqliteStore::get(const core::Path& document) {
    Use s(_get);
    s.text(1, document.parent().str());
    s.text(2, document.last());
    int rc = s.step();
    if (rc == sqlite::kDone) {
        return std::nullopt;
    }
    if (rc != sqlite::kRow) {
        storageFailure(_db, "read");
    }
    StoredDocument d;
    d.seq = static_cast<std::uint64_t>(s.columnInt(1));
    d.data = _parsed.get(document.parent().str(), document.last(), d.seq, s.columnText(0));
    d.owner = s.columnOptionalText(2).value_or(std::string());
    d.bytes = static_cast<std::uint64_t>(s.columnInt(3));
    return d;
}

std::vector<core::Document> SqliteStore::collection(const core::Path& collection) {
    Use s(_collection);
    s.text(1, collection.str());
    // Shared with every other reader of the same versions: a view read again, or read while a
    // full result of the collection still waits to go out, holds no second copy.
    return readDocuments(s, collection.str());
}

std::vector<core::Document> SqliteStore::stringRange(const core::Path& collection, std::string_view field,
                                               std::string_view lower,
                                               std::optional<std::string_view> upper) {
    Use s(upper ? _rangeBetween : _rangeFrom);
    s.text(1, collection.str());
    s.text(2, field);
    s.bytes(3, lower);
    if (upper) {
        s.bytes(4, *upper);
    }
    return readDocuments(s, collection.str());
}

bool SqliteStore::rangeExceeds(const core::Query& query, std::size_t bound) {
    const std::optional<StringRange> range = stringRangeOf(query);
    if (!range || range->empty()) {
        return false;
    }
    // Counted in the index alone, no further than the bound.
    Use s(range->upper ? _rangeCountBetween : _rangeCountFrom);
    s.text(1, query.collection.str());
    s.text(2, range->field);
    s.bytes(3, range->lower);
    if (range->upper) {
        s.bytes(4, *range->upper);
    }
    s.integer(5, static_cast<std::int64_t>(bound) + 1);
    if (s.step() != sqlite::kRow) {
        storageFailure(_db, "read");
    }
    return static_cast<std::size_t>(s.columnInt(0)) > bound;
}

std::vector<core::Document> SqliteStore::readDocuments(Use& s, const std::string& collection) {
    std::vector<core::Document> out;
    int rc;
    while ((rc = s.step()) == sqlite::kRow) {
        core::Document d;
        d.id = s.columnText(0);
        d.seq = static_cast<std::uint64_t>(s.columnInt(2));
        d.data = _parsed.get(collection, d.id, d.seq, s.columnText(1));
        out.push_back(std::move(d));
    }
    if (rc != sqlite::kDone) {
        storageFailure(_db, "read");
    }
    return out;
}

void SqliteStore::put(const core::Path& document, const core::Map& data, const std::string& json, std::uint64_t seq,
                const std::string& owner, std::optional<const core::Map*> before) {
    const std::string collection = document.parent().str();
    orderDocument(document, before, &data);
    {
        Use s(_put);
        s.text(1, collection);
        s.text(2, document.last());
        s.keptText(3, json);
        s.integer(4, static_cast<std::int64_t>(seq));
        s.text(5, owner);
        if (s.step() != sqlite::kDone) {
            storageFailure(_db, "write");
        }
    }
    for (const IndexedField& f : kIndexedFields) {
        if (f.collection == collection) {
            indexValue(collection, document.last(), f.field, data.find(f.field));
        }
    }
}

void SqliteStore::erase(const core::Path& document, std::optional<const core::Map*> before) {
    const std::string collection = document.parent().str();
    orderDocument(document, before, nullptr);
    {
        Use s(_erase);
        s.text(1, collection);
        s.text(2, document.last());
        if (s.step() != sqlite::kDone) {
            storageFailure(_db, "delete");
        }
    }
    for (const IndexedField& f : kIndexedFields) {
        if (f.collection == collection) {
            indexValue(collection, document.last(), f.field, nullptr);
        }
    }
}

std::int64_t SqliteStore::usage(const std::string& uid) {
    Use s(_usage);
    s.text(1, uid);
    const int rc = s.step();
    if (rc == sqlite::kDone) {
        return 0;
    }
    if (rc != sqlite::kRow) {
        storageFailure(_db, "read");
    }
    return s.columnInt(0);
}

void SqliteStore::addUsage(const std::string& uid, std::int64_t delta, bool) {
    Use s(_addUsage);
    s.text(1, uid);
    s.integer(2, delta);
    if (s.step() != sqlite::kDone) {
        storageFailure(_db, "write");
    }
}

std::uint64_t SqliteStore::lastSeq() {
    Use s(_getSeq);
    int rc = s.step();
    if (rc == sqlite::kDone) {
        return 0;
    }
    if (rc != sqlite::kRow) {
        storageFailure(_db, "read");
    }
    return static_cast<std::uint64_t>(s.columnInt(0));
}

void SqliteStore::setLastSeq(std::uint64_t seq) {
    Use s(_setSeq);
    s.integer(1, static_cast<std::int64_t>(seq));
    if (s.step() != sqlite::kDone) {
        storageFailure(_db, "write");
    }
}

std::optional<BatchRecord> SqliteStore::findBatch(const std::string& uid, const std::string& batchId) {
    Use s(_findBatch);
    s.text(1, uid);
    s.text(2, batchId);
    int rc = s.step();
    if (rc == sqlite::kDone) {
        return std::nullopt;
    }
    if (rc != sqlite::kRow) {
        storageFailure(_db, "read");
    }
    BatchRecord r;
    r.seq = static_cast<std::uint64_t>(s.columnInt(0));
    r.time.seconds = s.columnInt(1);
    r.time.nanos = static_cast<std::int32_t>(s.columnInt(2));
    return r;
}

void SqliteStore::recordBatch(const std::string& uid, const std::string& batchId, const BatchRecord& record) {
    Use s(_recordBatch);
    s.text(1, uid);
    s.text(2, batchId);
    s.integer(3, static_cast<std::int64_t>(record.seq));
    s.integer(4, record.time.seconds);
    s.integer(5, record.time.nanos);
    if (s.step() != sqlite::kDone) {
        storageFailure(_db, "write");
    }
}

void SqliteStore::pruneBatches(std::int64_t cutoffSeconds) {
    Use s(_pruneBatches);
    s.integer(1, cutoffSeconds);
    if (s.step() != sqlite::kDone) {
        storageFailure(_db, "write");
    }
}

bool SqliteStore::healthy() {
    return static_cast<bool>(_db);
}

} // namespace lunvik::server
