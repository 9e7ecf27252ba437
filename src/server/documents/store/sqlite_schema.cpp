// SqliteStore's tables as they change between versions: the migrations of an older data folder and
// the builds of the field and ordered indexes, in one transaction each. The rest of the class is in
// sqlite_store.cpp.
#include "core/codec.h"
#include "core/error.h"
#include "core/index_key.h"
#include "server/base/log.h"
#include "server/documents/store/index_layout.h"
#include "server/documents/store/sqlite_store.h"

#include <algorithm>
#include <string>

namespace lunvik::server {
namespace {

[[noreturn]] void storageFailure(const sqlite::Database& db, const std::string& what) {
    core::fail("unavailable", what + ": " + db.errorMessage());
}

using sqlite::Use;

// 2: the field index (field_index, indexed_fields). 3: owners of documents and their usage.
// 4: the ordered index (order_index, ordered_fields). 5: the documents in a rowid table.
constexpr std::int64_t kSchemaVersion = 5;

} // namespace

std::int64_t SqliteStore::userVersion() {
    sqlite::Statement statement(_db, "PRAGMA user_version");
    Use s(statement);
    if (s.step() != sqlite::kRow) {
        storageFailure(_db, "read");
    }
    return s.columnInt(0);
}

std::int64_t SqliteStore::schemaVersion() {
    sqlite::Statement statement(_db, "SELECT value FROM meta WHERE key = 'schema'");
    Use s(statement);
    const int rc = s.step();
    if (rc != sqlite::kRow && rc != sqlite::kDone) {
        storageFailure(_db, "read");
    }
    return rc == sqlite::kRow ? s.columnInt(0) : 1;
}

// A data folder from before the field index (no 'schema' in meta) gets its tables here; their rows
// are built by syncIndexedFields().
void SqliteStore::migrate() {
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
        if (version < 2) {
            migrateToFieldIndex();
        }
        exec("CREATE TABLE IF NOT EXISTS order_index ("
             " collection TEXT NOT NULL, field TEXT NOT NULL, key BLOB NOT NULL, id TEXT NOT NULL,"
             " PRIMARY KEY (collection, field, key, id)) WITHOUT ROWID");
        exec("CREATE TABLE IF NOT EXISTS ordered_fields ("
             " pattern TEXT NOT NULL, field TEXT NOT NULL, PRIMARY KEY (pattern, field)) WITHOUT ROWID");
        if (version < 3) {
            // Owners from the layout: a profile is its user's, a message its sender's. Documents of
            // other kinds count for nobody until they are written anew.
            exec("ALTER TABLE documents ADD COLUMN owner TEXT");
            exec("UPDATE documents SET owner = id WHERE collection = 'users'");
            exec("UPDATE documents SET owner = json_extract(data, '$.uid')"
                 " WHERE collection LIKE 'rooms/%/messages' AND json_valid(data)"
                 " AND json_type(data, '$.uid') = 'text'");
            exec("CREATE TABLE IF NOT EXISTS account_usage (uid TEXT PRIMARY KEY, bytes INTEGER NOT NULL) "
                 "WITHOUT ROWID");
            exec("INSERT INTO account_usage (uid, bytes) SELECT owner, SUM(length(CAST(data AS BLOB)))"
                 " FROM documents WHERE owner IS NOT NULL GROUP BY owner");
        }
        if (textPairs("SELECT name, sql FROM sqlite_schema WHERE name = 'documents'"
                      " AND sql LIKE '%WITHOUT ROWID%'")
                .size() == 1) {
            moveDocumentsToRowids();
        }
        exec("INSERT INTO meta (key, value) VALUES ('schema', 5)"
             " ON CONFLICT (key) DO UPDATE SET value = excluded.value");
        exec("COMMIT");
    } catch (...) {
        rollbackGroup();
        throw;
    }
}

// Older folders keyed the documents table by (collection, id) WITHOUT ROWID: copied once into the
// rowid table of today, in the migration's transaction.
void SqliteStore::moveDocumentsToRowids() {
    exec(
        "CREATE TABLE documents_rows ("
        " collection TEXT NOT NULL, id TEXT NOT NULL, data TEXT NOT NULL, seq INTEGER NOT NULL, owner TEXT)");
    exec("INSERT INTO documents_rows (collection, id, data, seq, owner)"
         " SELECT collection, id, data, seq, owner FROM documents");
    exec("DROP TABLE documents");
    exec("ALTER TABLE documents_rows RENAME TO documents");
    exec("CREATE UNIQUE INDEX documents_by_path ON documents (collection, id)");
}

void SqliteStore::migrateToFieldIndex() {
    {
        exec("CREATE TABLE IF NOT EXISTS field_index ("
             " collection TEXT NOT NULL, field TEXT NOT NULL, id TEXT NOT NULL, value BLOB NOT NULL,"
             " PRIMARY KEY (collection, field, id)) WITHOUT ROWID");
        exec("CREATE INDEX IF NOT EXISTS field_index_by_value ON field_index (collection, field, value)");
        exec(
            "CREATE TABLE IF NOT EXISTS indexed_fields ("
            " collection TEXT NOT NULL, field TEXT NOT NULL, PRIMARY KEY (collection, field)) WITHOUT ROWID");
    }
}

// Builds the rows of a newly declared field from the documents and drops those of a field no longer
// declared, in one transaction: the index is complete or absent, never half built.
void SqliteStore::syncIndexedFields() {
    const auto built = textPairs("SELECT collection, field FROM indexed_fields");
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
        const sqlite::Statement dropRows(_db, "DELETE FROM field_index WHERE collection = ?1 AND field = ?2");
        const sqlite::Statement dropField(_db,
                                          "DELETE FROM indexed_fields WHERE collection = ?1 AND field = ?2");
        for (const auto& [collection, field] : built) {
            if (isDeclared(collection, field)) {
                continue;
            }
            runTexts(dropRows, collection, field);
            runTexts(dropField, collection, field);
            log::info("dropped the field index of " + collection + "." + field);
        }
        const sqlite::Statement addField(_db,
                                         "INSERT INTO indexed_fields (collection, field) VALUES (?1, ?2)");
        for (const IndexedField& f : kIndexedFields) {
            if (isBuilt(f)) {
                continue;
            }
            std::size_t documents = 0;
            for (const core::Document& d : collection(core::Path::parse(std::string(f.collection)))) {
                indexValue(f.collection, d.id, f.field, d.data->find(f.field));
                ++documents;
            }
            runTexts(addField, f.collection, f.field);
            log::info("built the field index of " + std::string(f.collection) + "." + std::string(f.field) +
                      " over " + std::to_string(documents) + " documents");
        }
        exec("COMMIT");
    } catch (...) {
        rollbackGroup();
        throw;
    }
}

// As syncIndexedFields(), for the ordered index: built whole or not at all, in one transaction.
void SqliteStore::syncOrderedFields() {
    const auto built = textPairs("SELECT pattern, field FROM ordered_fields");
    auto listed = [](const std::string& pattern, const std::string& field) {
        return std::any_of(kOrderedFields.begin(), kOrderedFields.end(), [&](const IndexedField& f) {
            return f.collection == pattern && f.field == field;
        });
    };
    auto isBuilt = [&](const IndexedField& f) {
        return std::any_of(built.begin(), built.end(),
                           [&](const auto& b) { return b.first == f.collection && b.second == f.field; });
    };
    const bool stale =
        std::any_of(built.begin(), built.end(), [&](const auto& b) { return !listed(b.first, b.second); });
    if (!stale && std::all_of(kOrderedFields.begin(), kOrderedFields.end(), isBuilt)) {
        return;
    }
    exec("BEGIN IMMEDIATE");
    try {
        for (const auto& [pattern, field] : built) {
            if (listed(pattern, field)) {
                continue;
            }
            std::vector<std::string> collections;
            {
                sqlite::Statement statement(_db,
                                            "SELECT DISTINCT collection FROM order_index WHERE field = ?1");
                Use s(statement);
                s.text(1, field);
                while (s.step() == sqlite::kRow) {
                    collections.push_back(s.columnText(0));
                }
            }
            const sqlite::Statement dropRows(_db,
                                             "DELETE FROM order_index WHERE collection = ?1 AND field = ?2");
            for (const std::string& collection : collections) {
                if (matchesPattern(pattern, collection)) {
                    runTexts(dropRows, collection, field);
                }
            }
            const sqlite::Statement dropField(_db,
                                              "DELETE FROM ordered_fields WHERE pattern = ?1 AND field = ?2");
            runTexts(dropField, pattern, field);
            log::info("dropped the ordered index of " + pattern + "." + field);
        }
        const sqlite::Statement all(_db, "SELECT collection, id, data FROM documents");
        const sqlite::Statement addField(_db, "INSERT INTO ordered_fields (pattern, field) VALUES (?1, ?2)");
        for (const IndexedField& f : kOrderedFields) {
            if (isBuilt(f)) {
                continue;
            }
            std::size_t documents = 0;
            {
                Use s(all);
                int rc;
                while ((rc = s.step()) == sqlite::kRow) {
                    const std::string collection = s.columnText(0);
                    if (!matchesPattern(f.collection, collection)) {
                        continue;
                    }
                    const core::Map data = core::codec::parseMap(s.columnText(2));
                    orderRow(_orderPut, collection, f.field, orderKeyOf(&data, f.field), s.columnText(1));
                    ++documents;
                }
                if (rc != sqlite::kDone) {
                    storageFailure(_db, "read");
                }
            }
            runTexts(addField, f.collection, f.field);
            log::info("built the ordered index of " + std::string(f.collection) + "." + std::string(f.field) +
                      " over " + std::to_string(documents) + " documents");
        }
        exec("COMMIT");
    } catch (...) {
        rollbackGroup();
        throw;
    }
}

} // namespace lunvik::server
