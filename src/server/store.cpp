#include "server/store.h"

#include "core/codec.h"
#include "core/error.h"
#include "server/log.h"
#include "server/sqlite_options.h"

#include <algorithm>
#include <array>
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

// A blob, so that SQLite compares index values byte by byte, as the core string order does. A
// zero-length blob needs its own call: a blob bound from a null pointer would be NULL.
void bindBytes(sqlite3_stmt* s, int index, std::string_view bytes) {
    if (bytes.empty()) {
        sqlite3_bind_zeroblob(s, index, 0);
    } else {
        sqlite3_bind_blob(s, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    }
}

// 2: the field index (field_index, indexed_fields).
constexpr std::int64_t kSchemaVersion = 2;

struct IndexedField {
    std::string_view collection;
    std::string_view field;
};

// The fields that range queries read through the index: the people search by e-mail prefix. A fixed
// list rather than every string field, so that chat messages (text, names) cost no index writes.
// Adding or removing an entry is enough: the next start builds or drops its rows.
constexpr std::array kIndexedFields = {
    IndexedField{"users", "email"},
};

// Compares the collection literally, with no `*`, unlike isOrdered().
bool isDeclared(std::string_view collection, std::string_view field) {
    return std::any_of(kIndexedFields.begin(), kIndexedFields.end(),
                       [&](const IndexedField& f) { return f.collection == collection && f.field == field; });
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
    sqlite3_busy_timeout(_db, kSqliteBusyTimeoutMs);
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
    migrate();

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
    _indexPut = prepare("INSERT INTO field_index (collection, field, id, value) VALUES (?1, ?2, ?3, ?4)"
                        " ON CONFLICT (collection, field, id) DO UPDATE SET value = excluded.value");
    _indexErase = prepare("DELETE FROM field_index WHERE collection = ?1 AND field = ?2 AND id = ?3");
    _rangeFrom = prepare("SELECT d.id, d.data, d.seq FROM field_index AS i INDEXED BY field_index_by_value"
                         " JOIN documents AS d ON d.collection = i.collection AND d.id = i.id"
                         " WHERE i.collection = ?1 AND i.field = ?2 AND i.value >= ?3");
    _rangeBetween = prepare("SELECT d.id, d.data, d.seq FROM field_index AS i INDEXED BY field_index_by_value"
                            " JOIN documents AS d ON d.collection = i.collection AND d.id = i.id"
                            " WHERE i.collection = ?1 AND i.field = ?2 AND i.value >= ?3 AND i.value < ?4");
    syncIndexedFields();
}

std::int64_t Store::schemaVersion() {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(_db, "SELECT value FROM meta WHERE key = 'schema'", -1, &s, nullptr) !=
        SQLITE_OK) {
        storageFailure(_db, "prepare");
    }
    const int rc = sqlite3_step(s);
    const std::int64_t version = rc == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 1;
    sqlite3_finalize(s);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        storageFailure(_db, "read");
    }
    return version;
}

// A data folder from before the field index (no 'schema' in meta) gets its tables here; their rows
// are built by syncIndexedFields().
void Store::migrate() {
    const std::int64_t version = schemaVersion();
    if (version > kSchemaVersion) {
        core::fail("unavailable", "documents.sqlite has schema " + std::to_string(version) +
                                      ", newer than this server knows (" + std::to_string(kSchemaVersion) +
                                      ")");
    }
    if (version == kSchemaVersion) {
        return;
    }
    exec("BEGIN IMMEDIATE");
    try {
        exec("CREATE TABLE IF NOT EXISTS field_index ("
             " collection TEXT NOT NULL, field TEXT NOT NULL, id TEXT NOT NULL, value BLOB NOT NULL,"
             " PRIMARY KEY (collection, field, id)) WITHOUT ROWID");
        exec("CREATE INDEX IF NOT EXISTS field_index_by_value ON field_index (collection, field, value)");
        exec(
            "CREATE TABLE IF NOT EXISTS indexed_fields ("
            " collection TEXT NOT NULL, field TEXT NOT NULL, PRIMARY KEY (collection, field)) WITHOUT ROWID");
        exec("INSERT INTO meta (key, value) VALUES ('schema', 2)"
             " ON CONFLICT (key) DO UPDATE SET value = excluded.value");
        exec("COMMIT");
    } catch (...) {
        rollbackGroup();
        throw;
    }
}

// Builds the rows of a newly declared field from the documents and drops those of a field no longer
// declared, in one transaction: the index is complete or absent, never half built.
void Store::syncIndexedFields() {
    std::vector<std::pair<std::string, std::string>> built;
    {
        Use s(prepare("SELECT collection, field FROM indexed_fields"));
        int rc;
        while ((rc = sqlite3_step(*s)) == SQLITE_ROW) {
            built.emplace_back(columnText(*s, 0), columnText(*s, 1));
        }
        if (rc != SQLITE_DONE) {
            storageFailure(_db, "read");
        }
    }
    auto isBuilt = [&](const IndexedField& f) {
        return std::any_of(built.begin(), built.end(),
                           [&](const auto& b) { return b.first == f.collection && b.second == f.field; });
    };
    const bool stale =
        std::any_of(built.begin(), built.end(), [](const auto& b) { return !isDeclared(b.first, b.second); });
    if (!stale && std::all_of(kIndexedFields.begin(), kIndexedFields.end(), isBuilt)) {
        return;
    }
    exec("BEGIN IMMEDIATE");
    try {
        sqlite3_stmt* dropRows = prepare("DELETE FROM field_index WHERE collection = ?1 AND field = ?2");
        sqlite3_stmt* dropField = prepare("DELETE FROM indexed_fields WHERE collection = ?1 AND field = ?2");
        for (const auto& [collection, field] : built) {
            if (isDeclared(collection, field)) {
                continue;
            }
            for (sqlite3_stmt* statement : {dropRows, dropField}) {
                Use s(statement);
                bindText(*s, 1, collection);
                bindText(*s, 2, field);
                if (sqlite3_step(*s) != SQLITE_DONE) {
                    storageFailure(_db, "write");
                }
            }
            log::info("dropped the field index of " + collection + "." + field);
        }
        sqlite3_stmt* addField = prepare("INSERT INTO indexed_fields (collection, field) VALUES (?1, ?2)");
        for (const IndexedField& f : kIndexedFields) {
            if (isBuilt(f)) {
                continue;
            }
            std::size_t documents = 0;
            for (const core::Document& d : collection(core::Path::parse(std::string(f.collection)))) {
                indexValue(f.collection, d.id, f.field, d.data->find(f.field));
                ++documents;
            }
            Use s(addField);
            bindText(*s, 1, f.collection);
            bindText(*s, 2, f.field);
            if (sqlite3_step(*s) != SQLITE_DONE) {
                storageFailure(_db, "write");
            }
            log::info("built the field index of " + std::string(f.collection) + "." + std::string(f.field) +
                      " over " + std::to_string(documents) + " documents");
        }
        exec("COMMIT");
    } catch (...) {
        rollbackGroup();
        throw;
    }
}

void Store::indexValue(std::string_view collection, std::string_view id, std::string_view field,
                       const core::Value* value) {
    const std::string* text = value ? value->asString() : nullptr;
    Use s(text ? _indexPut : _indexErase);
    bindText(*s, 1, collection);
    bindText(*s, 2, field);
    bindText(*s, 3, id);
    if (text) {
        bindBytes(*s, 4, *text);
    }
    if (sqlite3_step(*s) != SQLITE_DONE) {
        storageFailure(_db, "write");
    }
}

bool Store::indexed(const core::Path& collection, std::string_view field) {
    return isDeclared(collection.str(), field);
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
    return readDocuments(*s);
}

std::vector<core::Document> Store::stringRange(const core::Path& collection, std::string_view field,
                                               std::string_view lower,
                                               std::optional<std::string_view> upper) {
    Use s(upper ? _rangeBetween : _rangeFrom);
    bindText(*s, 1, collection.str());
    bindText(*s, 2, field);
    bindBytes(*s, 3, lower);
    if (upper) {
        bindBytes(*s, 4, *upper);
    }
    return readDocuments(*s);
}

std::optional<std::vector<core::Document>> Store::rangeCandidates(const core::Query& query) {
    for (const core::Filter& chosen : query.filters) {
        if (!chosen.value.isString() || !indexed(query.collection, chosen.field)) {
            continue;
        }
        // string_view compares as unsigned bytes, the core string order.
        std::string_view lower;
        std::optional<std::string_view> upper;
        for (const core::Filter& f : query.filters) {
            const std::string* bound = f.field == chosen.field ? f.value.asString() : nullptr;
            if (bound == nullptr) {
                continue;
            }
            if (f.op == core::FilterOp::GreaterOrEqual) {
                lower = std::max<std::string_view>(lower, *bound);
            } else if (!upper || std::string_view(*bound) < *upper) {
                upper = *bound;
            }
        }
        if (upper && *upper <= lower) {
            return std::vector<core::Document>{};
        }
        return stringRange(query.collection, chosen.field, lower, upper);
    }
    return std::nullopt;
}

std::vector<core::Document> Store::readDocuments(sqlite3_stmt* s) {
    std::vector<core::Document> out;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        core::Document d;
        d.id = columnText(s, 0);
        d.data = std::make_shared<const core::Map>(core::codec::parseMap(columnText(s, 1)));
        d.seq = static_cast<std::uint64_t>(sqlite3_column_int64(s, 2));
        out.push_back(std::move(d));
    }
    if (rc != SQLITE_DONE) {
        storageFailure(_db, "read");
    }
    return out;
}

void Store::put(const core::Path& document, const core::Map& data, const std::string& json,
                std::uint64_t seq) {
    const std::string collection = document.parent().str();
    {
        Use s(_put);
        bindText(*s, 1, collection);
        bindText(*s, 2, document.last());
        bindText(*s, 3, json);
        sqlite3_bind_int64(*s, 4, static_cast<sqlite3_int64>(seq));
        if (sqlite3_step(*s) != SQLITE_DONE) {
            storageFailure(_db, "write");
        }
    }
    for (const IndexedField& f : kIndexedFields) {
        if (f.collection == collection) {
            indexValue(collection, document.last(), f.field, data.find(f.field));
        }
    }
}

void Store::erase(const core::Path& document) {
    const std::string collection = document.parent().str();
    {
        Use s(_erase);
        bindText(*s, 1, collection);
        bindText(*s, 2, document.last());
        if (sqlite3_step(*s) != SQLITE_DONE) {
            storageFailure(_db, "delete");
        }
    }
    for (const IndexedField& f : kIndexedFields) {
        if (f.collection == collection) {
            indexValue(collection, document.last(), f.field, nullptr);
        }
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
