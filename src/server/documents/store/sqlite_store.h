// The document store of one process: SQLite in WAL mode, one connection.
#pragma once

#include "server/documents/store/store.h"
#include "server/infra/checkpointer.h"
#include "server/infra/sqlite.h"

#include <filesystem>

namespace lunvik::server {

class SqliteStore final : public Store {
public:
    explicit SqliteStore(const std::filesystem::path& file);
    ~SqliteStore() override;
    SqliteStore(const SqliteStore&) = delete;
    SqliteStore& operator=(const SqliteStore&) = delete;

    // commitGroup() returns once the group is in the log, which SQLite no longer syncs itself
    // (syncLog() does): the next group can be written meanwhile.
    std::uint64_t beginGroup() override;
    std::uint64_t commitGroup() override;
    void syncLog() override;
    void rollbackGroup() override;
    void beginBatch() override;
    void releaseBatch() override;
    void rollbackBatch() override;

    [[nodiscard]] std::optional<StoredDocument> get(const core::Path& document) override;
    [[nodiscard]] std::vector<core::Document> collection(const core::Path& collection) override;
    void put(const core::Path& document, const core::Map& data, const std::string& json, std::uint64_t seq,
             const std::string& owner = {}, std::optional<const core::Map*> before = std::nullopt) override;
    void erase(const core::Path& document, std::optional<const core::Map*> before = std::nullopt) override;
    [[nodiscard]] std::vector<core::Document>
    idPage(const core::Path& collection, const std::optional<std::string>& afterId, std::size_t count) override;
    [[nodiscard]] std::vector<core::Document> orderedPage(const core::Path& collection,
                                                          std::string_view field, bool descending,
                                                          const std::optional<Cursor>& after,
                                                          std::size_t count) override;
    [[nodiscard]] bool rangeExceeds(const core::Query& query, std::size_t bound) override;
    [[nodiscard]] std::vector<core::Document> stringRange(const core::Path& collection,
                                                          std::string_view field, std::string_view lower,
                                                          std::optional<std::string_view> upper) override;
    [[nodiscard]] std::int64_t usage(const std::string& uid) override;
    void addUsage(const std::string& uid, std::int64_t delta, bool limited = false) override;
    [[nodiscard]] std::uint64_t lastSeq() override;
    void setLastSeq(std::uint64_t seq) override;
    [[nodiscard]] std::optional<BatchRecord> findBatch(const std::string& uid,
                                                       const std::string& batchId) override;
    void recordBatch(const std::string& uid, const std::string& batchId, const BatchRecord& record) override;
    void pruneBatches(std::int64_t cutoffSeconds) override;
    [[nodiscard]] bool healthy() override;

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
    // `share`: through the table of parsed copies.
    [[nodiscard]] std::vector<core::Document> readDocuments(sqlite::Use& s, const std::string& collection);

    // Declared first: it must outlive the statements.
    sqlite::Database _db;
    sqlite::Statement _get, _collection, _put, _erase, _getSeq, _setSeq, _findBatch, _recordBatch,
        _pruneBatches, _indexPut, _indexErase, _rangeFrom, _rangeBetween, _usage, _addUsage, _orderPut,
        _orderErase, _orderFirstAsc, _orderFirstDesc, _orderAfterAsc, _orderAfterDesc, _idFirst, _idAfter,
        _rangeCountFrom, _rangeCountBetween;
    // A group's transaction and each batch's savepoint, prepared once: they run for every commit.
    sqlite::Statement _begin, _commit, _savepoint, _release, _rollbackTo;
    std::optional<Checkpointer> _checkpointer;
    ParsedCopies _parsed;
    // The write-ahead log as syncLog() opened it (-1: not yet); syncLog()'s own.
    std::filesystem::path _logFile;
    int _logFd = -1;
};

} // namespace lunvik::server
