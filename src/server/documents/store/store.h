// Durable document storage, as the engine sees it: one implementation per storage engine (SQLite
// files of one process, or PostgreSQL shared by several), chosen at start-up. Used only by the engine
// thread, except syncLog().
#pragma once

#include "core/error.h"
#include "core/path.h"
#include "core/query.h"
#include "core/value.h"
#include "core/view.h"

#include <cstdint>
#include <memory>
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
    bool inGroup = false; // recorded by the group under way: its seq moves with the group's (below)
};

class Store {
public:
    virtual ~Store() = default;

    // One write transaction holds a group of commits; each commit is a savepoint inside it, so a
    // refused batch is undone alone. The group numbers its commits from the one beginGroup() gives,
    // and commitGroup() says how far their numbers move: a store of one writer gives its last
    // commit's sequence and 0 (nobody else commits meanwhile); a store shared with others numbers
    // from 0 and learns where the group stands among the others' only at its commit, so that groups
    // of several writers run side by side. setLastSeq() gets the group's last number. A group is
    // durable once commitGroup() and then a syncLog() begun after it have returned.
    //
    // A shared store throws core::Error("aborted") when a group lost a race with another writer's
    // (both made one document, say): the group is rolled back and may be tried again.
    virtual std::uint64_t beginGroup() = 0;
    virtual std::uint64_t commitGroup() = 0;
    // A store across a network may send a group's commit and give its answer later, while the
    // next group is read and written: commitGroup() in two steps, one group out at a time. The
    // next group sees what the one out wrote (its reads wait for it where they must). Should the
    // one out fail as "aborted", the group under way is rolled back and both are tried again in
    // their order.
    [[nodiscard]] virtual bool sendsGroups() const { return false; }
    virtual void sendGroup() { core::fail("internal", "this store commits a group at once"); }
    virtual std::uint64_t awaitGroup() { return 0; }
    // After commitGroup(), sendGroup() or awaitGroup() threw: whether the group may have committed
    // all the same (its connection went while its commit was out). settleBatches() then tells.
    [[nodiscard]] virtual bool groupInDoubt() const { return false; }
    // The batches as the store has them, once nothing of a group in doubt can still commit (read
    // where every commit durable so far is, outside any group). Throws core::Error("unavailable")
    // while the store cannot say.
    [[nodiscard]] virtual std::vector<std::optional<BatchRecord>>
    settleBatches(const std::vector<std::pair<std::string, std::string>>& batches) {
        std::vector<std::optional<BatchRecord>> out;
        for (const auto& [uid, batchId] : batches) {
            out.push_back(findBatch(uid, batchId));
        }
        return out;
    }
    // Puts everything committed so far on disk. Safe on another thread while the writer goes on;
    // throws core::Error("unavailable") when it cannot.
    virtual void syncLog() = 0;
    // Whether a failed syncLog() may have lost what the group wrote, so that nothing after it can be
    // promised: a local file's. A server's store only cannot say whether the group made it (the
    // views read it again from the store should it have).
    [[nodiscard]] virtual bool syncFailureIsFatal() const { return true; }
    virtual void rollbackGroup() = 0;
    // What a group is about to read, asked for at once: a store across a network answers its
    // get(), findBatch() and usage() of these from one round trip each. Nothing for a local one.
    virtual void prefetch(const std::vector<core::Path>& documents,
                          const std::vector<std::pair<std::string, std::string>>& batches,
                          const std::vector<std::string>& uids) {
        (void)documents;
        (void)batches;
        (void)uids;
    }
    virtual void beginBatch() = 0;
    virtual void releaseBatch() = 0;
    virtual void rollbackBatch() = 0;

    [[nodiscard]] virtual std::optional<StoredDocument> get(const core::Path& document) = 0;
    // Every document of a collection, by id.
    [[nodiscard]] virtual std::vector<core::Document> collection(const core::Path& collection) = 0;
    // `data` is what `json` holds: the indexes are kept from it in the same transaction. A new
    // document belongs to `owner` from then on; an update keeps the owner it has.
    //
    // `before` is the document as stored until now (nullptr: none) when the caller has it; without
    // it the ordered index reads it first.
    virtual void put(const core::Path& document, const core::Map& data, const std::string& json,
                     std::uint64_t seq, const std::string& owner = {},
                     std::optional<const core::Map*> before = std::nullopt) = 0;
    virtual void erase(const core::Path& document, std::optional<const core::Map*> before = std::nullopt) = 0;

    // Where an ordered page ends: the index key of its last document's value (core::indexKey) and
    // that document's id.
    struct Cursor {
        std::string key;
        std::string id;
    };
    // Up to `count` documents of a collection by id, after `afterId` when given.
    [[nodiscard]] virtual std::vector<core::Document>
    idPage(const core::Path& collection, const std::optional<std::string>& afterId, std::size_t count) = 0;
    // Whether the documents of `collection` are kept in the order of `field` (see kOrderedFields).
    [[nodiscard]] static bool ordered(const core::Path& collection, std::string_view field);
    // Up to `count` documents of an ordered field's collection in the order of (value, id), from
    // the largest when `descending`, starting after `after`. A document without the field sorts as
    // null, as in queries.
    [[nodiscard]] virtual std::vector<core::Document> orderedPage(const core::Path& collection,
                                                                  std::string_view field, bool descending,
                                                                  const std::optional<Cursor>& after,
                                                                  std::size_t count) = 0;

    // Whether the string values of this top-level field are indexed (see kIndexedFields).
    [[nodiscard]] static bool indexed(const core::Path& collection, std::string_view field);
    // For a query with a string filter on an indexed field: the documents whose field is a string
    // passing every string filter on it, read through the index (every match of the query is among
    // them). nullopt when no index applies.
    [[nodiscard]] std::optional<std::vector<core::Document>> rangeCandidates(const core::Query& query);
    // Whether rangeCandidates() reads through the index for this query.
    [[nodiscard]] static bool rangeApplies(const core::Query& query);
    // Whether rangeCandidates() would give more than `bound` documents (read no further than that).
    [[nodiscard]] virtual bool rangeExceeds(const core::Query& query, std::size_t bound) = 0;
    // The documents whose indexed `field` holds a string s with lower <= s (and s < *upper), in
    // UTF-8 byte order, read through the index only. Documents without the field, or with a value
    // of another kind, are never in it.
    [[nodiscard]] virtual std::vector<core::Document> stringRange(const core::Path& collection,
                                                                  std::string_view field, std::string_view lower,
                                                                  std::optional<std::string_view> upper) = 0;

    // Stored bytes of the documents an account owns.
    [[nodiscard]] virtual std::int64_t usage(const std::string& uid) = 0;
    // `limited`: the delta was admitted against the limit given to limitUsage() (0: none), on the
    // usage this store gave for the group.
    virtual void addUsage(const std::string& uid, std::int64_t delta, bool limited = false) = 0;
    virtual void limitUsage(std::int64_t maxBytes) { (void)maxBytes; }

    [[nodiscard]] virtual std::uint64_t lastSeq() = 0;
    virtual void setLastSeq(std::uint64_t seq) = 0;

    [[nodiscard]] virtual std::optional<BatchRecord> findBatch(const std::string& uid,
                                                               const std::string& batchId) = 0;
    virtual void recordBatch(const std::string& uid, const std::string& batchId, const BatchRecord& record) = 0;
    // Forgets batch ids recorded before `cutoffSeconds` (Unix time): a client resends within minutes.
    virtual void pruneBatches(std::int64_t cutoffSeconds) = 0;

    [[nodiscard]] virtual bool healthy() = 0;
};

// Every reader of one version of a document shares one parsed copy: the views of queries that differ
// only in their limit, a listen and the commits that look the document up.
class ParsedCopies {
public:
    // The parsed `json` of a document version, shared while anyone holds it.
    [[nodiscard]] core::MapPtr get(const std::string& collection, std::string_view id, std::uint64_t seq,
                                   std::string_view json);

private:
    void sweep();

    struct Held {
        std::uint64_t seq = 0;
        std::weak_ptr<const core::Map> data;
    };
    std::unordered_map<std::string, Held> _held; // by collection/id; swept of what nobody holds
    std::size_t _sweepAt = 1024;
};

} // namespace lunvik::server
