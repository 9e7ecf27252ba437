#include "server/store.h"

#include "core/codec.h"
#include "core/error.h"

#include <sqlite3.h>

namespace lunvik::server {
namespace {

[[noreturn]] void storageFailure(sqlite3* db, const std::string& what) {
    core::fail("unavailable", what + ": " + (db ? sqlite3_errmsg(db) : "no database"));
}

// Resets a cached statement however the step ends.
class Use {
public:
    explicit Use(sqlite3_stmt* s) : _s(s) {}
    ~Use() {
        sqlite3_reset(_s);
        sqlite3_clear_bindings(_s);
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    sqlite3_stmt* operator*() const { return _s; }

private:
    sqlite3_stmt* _s;
};

void bindText(sqlite3_stmt* s, int index, std::string_view text) {
    sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

std::string columnText(sqlite3_stmt* s, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
    return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(s, column)))
                : std::string();
}

} // namespace

Store::Store(const std::filesystem::path& file) {
    if (sqlite3_open_v2(file.c_str(), &_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        std::string message = _db ? sqlite3_errmsg(_db) : "out of memory";
        sqlite3_close(_db);
        _db = nullptr;
        core::fail("unavailable", "cannot open " + file.string() + ": " + message);
    }
    sqlite3_busy_timeout(_db, 5000);
    exec("PRAGMA journal_mode=WAL");
    // FULL: a commit is on disk before it is acknowledged.
    exec("PRAGMA synchronous=FULL");
    exec("PRAGMA foreign_keys=OFF");
    exec("CREATE TABLE IF NOT EXISTS documents ("
         " collection TEXT NOT NULL, id TEXT NOT NULL, data TEXT NOT NULL, seq INTEGER NOT NULL,"
         " PRIMARY KEY (collection, id)) WITHOUT ROWID");
    exec("CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID");
    exec("CREATE TABLE IF NOT EXISTS batches ("
         " uid TEXT NOT NULL, batch TEXT NOT NULL, seq INTEGER NOT NULL, seconds INTEGER NOT NULL,"
         " nanos INTEGER NOT NULL, PRIMARY KEY (uid, batch)) WITHOUT ROWID");
    exec("CREATE INDEX IF NOT EXISTS batches_by_time ON batches (seconds)");
    exec("PRAGMA user_version=1");

    _get = prepare("SELECT data, seq FROM documents WHERE collection = ?1 AND id = ?2");
    _collection = prepare("SELECT id, data, seq FROM documents WHERE collection = ?1 ORDER BY id");
    _put = prepare("INSERT INTO documents (collection, id, data, seq) VALUES (?1, ?2, ?3, ?4)"
                   " ON CONFLICT (collection, id) DO UPDATE SET data = excluded.data, seq = excluded.seq");
    _erase = prepare("DELETE FROM documents WHERE collection = ?1 AND id = ?2");
    _getSeq = prepare("SELECT value FROM meta WHERE key = 'seq'");
    _setSeq = prepare("INSERT INTO meta (key, value) VALUES ('seq', ?1)"
                      " ON CONFLICT (key) DO UPDATE SET value = excluded.value");
    _findBatch = prepare("SELECT seq, seconds, nanos FROM batches WHERE uid = ?1 AND batch = ?2");
    _recordBatch =
        prepare("INSERT INTO batches (uid, batch, seq, seconds, nanos) VALUES (?1, ?2, ?3, ?4, ?5)");
    _pruneBatches = prepare("DELETE FROM batches WHERE seconds < ?1");
}

Store::~Store() {
    for (sqlite3_stmt* s : _statements) {
        sqlite3_finalize(s);
    }
    sqlite3_close(_db);
}

void Store::exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(_db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        std::string text = message ? message : "unknown error";
        sqlite3_free(message);
        core::fail("unavailable", std::string("storage: ") + text);
    }
}

sqlite3_stmt* Store::prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
        storageFailure(_db, "prepare");
    }
    _statements.push_back(s);
    return s;
}

void Store::beginGroup() {
    exec("BEGIN IMMEDIATE");
}
void Store::commitGroup() {
    exec("COMMIT");
}
void Store::rollbackGroup() {
    if (!sqlite3_get_autocommit(_db)) {
        exec("ROLLBACK");
    }
}
void Store::beginBatch() {
    exec("SAVEPOINT batch");
}
void Store::releaseBatch() {
    exec("RELEASE batch");
}
void Store::rollbackBatch() {
    exec("ROLLBACK TO batch; RELEASE batch");
}

std::optional<StoredDocument> Store::get(const core::Path& document) {
    Use s(_get);
    bindText(*s, 1, document.parent().str());
    bindText(*s, 2, document.last());
    int rc = sqlite3_step(*s);
    if (rc == SQLITE_DONE) {
        return std::nullopt;
    }
    if (rc != SQLITE_ROW) {
        storageFailure(_db, "read");
    }
    StoredDocument d;
    d.data = std::make_shared<const core::Map>(core::codec::parseMap(columnText(*s, 0)));
    d.seq = static_cast<std::uint64_t>(sqlite3_column_int64(*s, 1));
    return d;
}

std::vector<core::Document> Store::collection(const core::Path& collection) {
    Use s(_collection);
    bindText(*s, 1, collection.str());
    std::vector<core::Document> out;
    int rc;
    while ((rc = sqlite3_step(*s)) == SQLITE_ROW) {
        core::Document d;
        d.id = columnText(*s, 0);
        d.data = std::make_shared<const core::Map>(core::codec::parseMap(columnText(*s, 1)));
        d.seq = static_cast<std::uint64_t>(sqlite3_column_int64(*s, 2));
        out.push_back(std::move(d));
    }
    if (rc != SQLITE_DONE) {
        storageFailure(_db, "read");
    }
    return out;
}

void Store::put(const core::Path& document, const std::string& json, std::uint64_t seq) {
    Use s(_put);
    bindText(*s, 1, document.parent().str());
    bindText(*s, 2, document.last());
    bindText(*s, 3, json);
    sqlite3_bind_int64(*s, 4, static_cast<sqlite3_int64>(seq));
    if (sqlite3_step(*s) != SQLITE_DONE) {
        storageFailure(_db, "write");
    }
}

void Store::erase(const core::Path& document) {
    Use s(_erase);
    bindText(*s, 1, document.parent().str());
    bindText(*s, 2, document.last());
    if (sqlite3_step(*s) != SQLITE_DONE) {
        storageFailure(_db, "delete");
    }
}

std::uint64_t Store::lastSeq() {
    Use s(_getSeq);
    int rc = sqlite3_step(*s);
    if (rc == SQLITE_DONE) {
        return 0;
    }
    if (rc != SQLITE_ROW) {
        storageFailure(_db, "read");
    }
    return static_cast<std::uint64_t>(sqlite3_column_int64(*s, 0));
}

void Store::setLastSeq(std::uint64_t seq) {
    Use s(_setSeq);
    sqlite3_bind_int64(*s, 1, static_cast<sqlite3_int64>(seq));
    if (sqlite3_step(*s) != SQLITE_DONE) {
        storageFailure(_db, "write");
    }
}

std::optional<BatchRecord> Store::findBatch(const std::string& uid, const std::string& batchId) {
    Use s(_findBatch);
    bindText(*s, 1, uid);
    bindText(*s, 2, batchId);
    int rc = sqlite3_step(*s);
    if (rc == SQLITE_DONE) {
        return std::nullopt;
    }
    if (rc != SQLITE_ROW) {
        storageFailure(_db, "read");
    }
    BatchRecord r;
    r.seq = static_cast<std::uint64_t>(sqlite3_column_int64(*s, 0));
    r.time.seconds = sqlite3_column_int64(*s, 1);
    r.time.nanos = sqlite3_column_int(*s, 2);
    return r;
}

void Store::recordBatch(const std::string& uid, const std::string& batchId, const BatchRecord& record) {
    Use s(_recordBatch);
    bindText(*s, 1, uid);
    bindText(*s, 2, batchId);
    sqlite3_bind_int64(*s, 3, static_cast<sqlite3_int64>(record.seq));
    sqlite3_bind_int64(*s, 4, record.time.seconds);
    sqlite3_bind_int(*s, 5, record.time.nanos);
    if (sqlite3_step(*s) != SQLITE_DONE) {
        storageFailure(_db, "write");
    }
}

void Store::pruneBatches(std::int64_t cutoffSeconds) {
    Use s(_pruneBatches);
    sqlite3_bind_int64(*s, 1, cutoffSeconds);
    if (sqlite3_step(*s) != SQLITE_DONE) {
        storageFailure(_db, "write");
    }
}

bool Store::healthy() {
    return _db != nullptr;
}

} // namespace lunvik::server
