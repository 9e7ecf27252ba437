// The document store of a cluster: PostgreSQL, shared by every instance. The instances' groups run side
// by side: each locks the documents and usage it writes as it reads them (prefetch), numbers its
// commits from 1, and takes its place in the one commit sequence in its last statement, which moves
// those numbers there and holds the sequence's row only until its COMMIT. So the sequence has no
// gaps, and a document's versions are numbered in the order they were committed.
#pragma once

#include "server/documents/store/store.h"
#include "server/infra/postgresql.h"

#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace lunvik::server {

class PostgresStore final : public Store {
public:
    // Makes its tables when missing (several instances may start at once).
    explicit PostgresStore(const std::string& conninfo);

    std::uint64_t beginGroup() override;
    // A group commits without waiting for the disk, so that it holds the sequence's row only for as
    // long as its last statement runs; syncLog() then waits for the disk on a connection of its own,
    // where the instances' waits share PostgreSQL's flushes.
    std::uint64_t commitGroup() override;
    // The group's commit goes out on one session while the next group reads and writes on the
    // other. A read of the next group that could see what the group out wrote (a document it
    // wrote, or any query) waits for its answer first; usage is read without waiting, and a commit
    // whose limited usage turns out to have been read too low fails as "aborted" (see addUsage).
    [[nodiscard]] bool sendsGroups() const override { return true; }
    void sendGroup() override;
    std::uint64_t awaitGroup() override;
    // In doubt when the session of the group's commit was lost before its answer. Settling ends
    // such sessions first: one still there is let finish for the statement timeout (its COMMIT may
    // be what runs), then ended; what it committed is then in the batches read.
    [[nodiscard]] bool groupInDoubt() const override { return _inDoubt; }
    [[nodiscard]] std::vector<std::optional<BatchRecord>>
    settleBatches(const std::vector<std::pair<std::string, std::string>>& batches) override;
    void syncLog() override;
    [[nodiscard]] bool syncFailureIsFatal() const override { return false; }
    void rollbackGroup() override;
    void prefetch(const std::vector<core::Path>& documents,
                  const std::vector<std::pair<std::string, std::string>>& batches,
                  const std::vector<std::string>& uids) override;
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
    // A limited delta was admitted on the usage read for the group: its commit fails as "aborted"
    // should the account have held more than that admission allows (another group added to it
    // meanwhile), and the group tried again reads the usage under a lock.
    void addUsage(const std::string& uid, std::int64_t delta, bool limited = false) override;
    void limitUsage(std::int64_t maxBytes) override { _usageLimit = maxBytes; }
    [[nodiscard]] std::uint64_t lastSeq() override;
    void setLastSeq(std::uint64_t seq) override;
    [[nodiscard]] std::optional<BatchRecord> findBatch(const std::string& uid,
                                                       const std::string& batchId) override;
    void recordBatch(const std::string& uid, const std::string& batchId, const BatchRecord& record) override;
    void pruneBatches(std::int64_t cutoffSeconds) override;
    [[nodiscard]] bool healthy() override;

private:
    // A read on the session of the group under way, or outside groups, where the session is found
    // again should the server have gone away since it was last used.
    postgresql::Rows read(const char* statement, const std::vector<postgresql::Param>& params);
    // Sends the group's BEGIN, if its first reads did not take it along.
    void started();
    // Everything held for the group under way, gone.
    void forgetGroup();
    [[nodiscard]] std::vector<core::Document> documents(const postgresql::Rows& rows,
                                                        const std::string& collection);
    void orderDocument(const core::Path& document, std::optional<const core::Map*> before,
                       const core::Map* after);

    // A group's writes wait here and go to PostgreSQL at its commit, in one pipeline: a commit costs
    // the round trips of its reads, not of its writes. What a read may need of them is sent first.
    void write(const char* statement, const std::vector<postgresql::Param>& params);
    void flush();
    void flushIfWritten(const std::string& key);

    // Before a read that could see what the group out wrote: its answer is in first.
    void awaitOut(const std::string* document = nullptr);
    std::uint64_t commitFrom(postgresql::Connection& session, std::vector<postgresql::Rows> kept, bool numbered);
    // The sync session, made at its first use; under _syncMutex.
    postgresql::Connection& syncSession();
    // A group's commit whose answer went with its session ("pid|start"), until settled.
    void lostDuringCommit(const std::string& session);

    std::string _conninfo;
    // Two sessions, so that a group's commit runs while the next group is read; _db is the one of
    // the group under way (and of everything outside groups).
    postgresql::Connection _first;
    postgresql::Connection _second;
    postgresql::Connection* _db = &_first;
    // The group whose commit is out, until awaitGroup(): its session, whether it took a place in
    // the sequence, the documents it wrote; and once read early, its answer.
    struct Out {
        postgresql::Connection* session = nullptr;
        bool numbered = false;
        std::unordered_set<std::string> documents;
        std::string sessionId; // of `session` when the commit went out
        bool answered = false;
        std::uint64_t moved = 0;
        std::exception_ptr failure;
        bool inDoubt = false;
    };
    std::optional<Out> _out;
    std::int64_t _usageLimit = 0;
    bool _lockUsage = false; // after a lost race: the next group reads usage under a lock
    std::mutex _syncMutex;
    std::optional<postgresql::Connection> _syncDb; // syncLog()'s and settleBatches()', made at first use
    bool _inDoubt = false;           // of the last failed commitGroup(), sendGroup() or awaitGroup()
    std::set<std::string> _doubtful; // sessions lost during a commit, not yet known to be over
    std::chrono::steady_clock::time_point _doubtfulSince;
    // The sessions (postgresql::Connection::session) the groups since the last syncLog() committed in.
    std::mutex _unsyncedMutex; // not held for a flush, which takes milliseconds
    std::set<std::string> _unsynced;
    ParsedCopies _parsed;
    bool _inGroup = false;
    std::vector<postgresql::Queued> _groupWrites; // of the batches released so far
    std::vector<postgresql::Queued> _batchWrites; // of the batch under way
    std::unordered_set<std::string> _written;     // paths and "usage/uid" with writes waiting
    std::unordered_set<std::string> _groupDocuments; // every document the group wrote
    std::unordered_map<std::string, BatchRecord> _recorded; // by uid + "\n" + batch id, this group
    std::vector<std::string> _batchRecorded;
    // What prefetch() read for this group (nullopt: known to be absent); what the group wrote since
    // is read again.
    std::unordered_map<std::string, std::optional<StoredDocument>> _fetchedDocuments;
    std::unordered_map<std::string, std::optional<BatchRecord>> _fetchedBatches;
    std::unordered_map<std::string, std::int64_t> _fetchedUsage;
    // Found absent by prefetch(), so made with a plain INSERT: made by another meanwhile, the group
    // fails as "aborted" rather than overwriting it.
    std::unordered_set<std::string> _absent;
    std::vector<std::string> _batchInserted; // taken from _absent by the batch under way
    // What went out before the group's commit with the group's own numbers, for its commit to move:
    // documents as (collection, id) and batches as (uid, batch id); of the batches released so far,
    // and of the one under way.
    using Keys = std::set<std::pair<std::string, std::string>>;
    void sentNumbered(const std::vector<postgresql::Queued>& writes, Keys& documents, Keys& batches);
    Keys _numbered;
    Keys _batchNumbered;
    Keys _sentBatches;
    Keys _batchSentBatches;
    std::uint64_t _groupLast = 0; // setLastSeq() of the group under way
    bool _beginPending = false; // a group began, its BEGIN not yet sent
    bool _inBatch = false;
    bool _batchSavepoint = false; // the batch under way has a savepoint on the server
};

} // namespace lunvik::server
