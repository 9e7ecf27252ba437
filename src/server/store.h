// Durable document storage: SQLite in WAL mode, one connection, used only by the engine thread.
#pragma once

#include "core/path.h"
#include "core/query.h"
#include "core/value.h"
#include "core/view.h"
#include "server/checkpointer.h"
#include "server/sqlite.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lunvik::server {

struct StoredDocument {
    core::MapPtr data;
    std::uint64_t seq = 0;
    std::string owner;       // the account that created it; empty for documents from before owners
    std::uint64_t bytes = 0; // of its stored JSON
};

struct BatchRecord {
    std::uint64_t seq = 0;
    core::Timestamp time;
};

class Store {
public:
    explicit Store(const std::filesystem::path& file);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // One write transaction holds a group of commits; each commit is a savepoint inside it, so a
    // refused batch is undone alone. commitGroup() returns once the group is in the log, which
    // SQLite no longer syncs itself: a group is durable once a syncLog() begun after its commit
    // returns. The next group can be written meanwhile.
    void beginGroup();
    void commitGroup();
    // Puts everything committed so far on disk. Safe on another thread while the writer goes on;
    // throws core::Error("unavailable") when the log cannot be synced.
    void syncLog();
    void rollbackGroup();
    void beginBatch();
    void releaseBatch();
    void rollbackBatch();

    [[nodiscard]] std::optional<StoredDocument> get(const core::Path& document);
    // Every document of a collection, by id.
    [[nodiscard]] std::vector<core::Document> collection(const core::Path& collection);
    // `data` is what `json` holds: the field index is kept from it in the same transaction.
    // A new document belongs to `owner` from then on; an update keeps the owner it has.
    //
    // `before` is the document as stored until now (nullptr: none) when the caller has it; without
    // it the ordered index reads it first.
    void put(const core::Path& document, const core::Map& data, const std::string& json, std::uint64_t seq,
             const std::string& owner = {}, std::optional<const core::Map*> before = std::nullopt);
    void erase(const core::Path& document, std::optional<const core::Map*> before = std::nullopt);

    // Where an ordered page ends: the index key of its last document's value (core::indexKey) and
    // that document's id.
    struct Cursor {
        std::string key;
        std::string id;
    };
    // Up to `count` documents of a collection by id, after `afterId` when given.
    [[nodiscard]] std::vector<core::Document>
    idPage(const core::Path& collection, const std::optional<std::string>& afterId, std::size_t count);
    // Whether the documents of `collection` are kept in the order of `field` (see kOrderedFields).
    [[nodiscard]] static bool ordered(const core::Path& collection, std::string_view field);
    // Up to `count` documents of an ordered field's collection in the order of (value, id), from
    // the largest when `descending`, starting after `after`. A document without the field sorts as
    // null, as in queries.
    [[nodiscard]] std::vector<core::Document> orderedPage(const core::Path& collection,
                                                          std::string_view field, bool descending,
                                                          const std::optional<Cursor>& after,
                                                          std::size_t count);

    // Whether the string values of this top-level field are indexed (see kIndexedFields).
    [[nodiscard]] static bool indexed(const core::Path& collection, std::string_view field);
    // For a query with a string filter on an indexed field: the documents whose field is a string
    // passing every string filter on it, read through the index (every match of the query is among
    // them). nullopt when no index applies.
    [[nodiscard]] std::optional<std::vector<core::Document>> rangeCandidates(const core::Query& query);
    // Whether rangeCandidates() reads through the index for this query.
    [[nodiscard]] static bool rangeApplies(const core::Query& query);
    // Whether rangeCandidates() would give more than `bound` documents (read no further than that).
    [[nodiscard]] bool rangeExceeds(const core::Query& query, std::size_t bound);
    // The documents whose indexed `field` holds a string s with lower <= s (and s < *upper), in
    // UTF-8 byte order, read through the index only. Documents without the field, or with a value
    // of another kind, are never in it.
    [[nodiscard]] std::vector<core::Document> stringRange(const core::Path& collection,
                                                          std::string_view field, std::string_view lower,
                                                          std::optional<std::string_view> upper);

    // Stored bytes of the documents an account owns.
    [[nodiscard]] std::int64_t usage(const std::string& uid);
    void addUsage(const std::string& uid, std::int64_t delta);

    [[nodiscard]] std::uint64_t lastSeq();
    void setLastSeq(std::uint64_t seq);

    [[nodiscard]] std::optional<BatchRecord> findBatch(const std::string& uid, const std::string& batchId);
    void recordBatch(const std::string& uid, const std::string& batchId, const BatchRecord& record);
    // Forgets batch ids recorded before `cutoffSeconds` (Unix time): a client resends within minutes.
    void pruneBatches(std::int64_t cutoffSeconds);

    [[nodiscard]] bool healthy();

private:
    void exec(const char* sql);
    // A statement without results; `what` names it in the failure.
    void run(const sqlite::Statement& statement, const char* what);
    // The rows of a query of two text columns.
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> textPairs(const char* sql);
    // A write statement of two texts (?1, ?2), and one of an ordered index row (?1 to ?4).
    void runTexts(const sqlite::Statement& statement, std::string_view first, std::string_view second);
    void orderRow(const sqlite::Statement& statement, std::string_view collection, std::string_view field,
                  std::string_view key, std::string_view id);
    [[nodiscard]] std::int64_t userVersion();
    [[nodiscard]] std::int64_t schemaVersion();
    void migrate();
    void migrateToFieldIndex();
    void moveDocumentsToRowids();
    void syncIndexedFields();
    void indexValue(std::string_view collection, std::string_view id, std::string_view field,
                    const core::Value* value);
    void syncOrderedFields();
    // Moves the ordered index rows of one document from `before` (read first when not given) to
    // `after`; either may be null. Nothing for a collection without ordered fields.
    void orderDocument(const core::Path& document, std::optional<const core::Map*> before,
                       const core::Map* after);
    void orderRows(const std::string& collection, std::string_view id, const core::Map* before,
                   const core::Map* after);
    // `share`: through the table of parsed copies (see parsed()).
    [[nodiscard]] std::vector<core::Document> readDocuments(sqlite::Use& s, const std::string& collection,
                                                            bool share = true);
    // The parsed data of a document version read at `column`, shared while anyone holds it.
    [[nodiscard]] core::MapPtr parsed(const std::string& collection, std::string_view id, std::uint64_t seq,
                                      sqlite::Use& s, int column);
    void sweepParsed();

    // Declared first: it must outlive the statements.
    sqlite::Database _db;
    sqlite::Statement _get, _collection, _put, _erase, _getSeq, _setSeq, _findBatch, _recordBatch,
        _pruneBatches, _indexPut, _indexErase, _rangeFrom, _rangeBetween, _usage, _addUsage, _orderPut,
        _orderErase, _orderFirstAsc, _orderFirstDesc, _orderAfterAsc, _orderAfterDesc, _idFirst, _idAfter,
        _rangeCountFrom, _rangeCountBetween;
    // A group's transaction and each batch's savepoint, prepared once: they run for every commit.
    sqlite::Statement _begin, _commit, _savepoint, _release, _rollbackTo;
    std::optional<Checkpointer> _checkpointer;
    // The write-ahead log as syncLog() opened it (-1: not yet); syncLog()'s own.
    struct Parsed {
        std::uint64_t seq = 0;
        std::weak_ptr<const core::Map> data;
    };
    std::unordered_map<std::string, Parsed> _parsed; // by collection/id; swept of what nobody holds
    std::size_t _parsedSweepAt = 1024;
    std::filesystem::path _logFile;
    int _logFd = -1;
};

} // namespace lunvik::server
