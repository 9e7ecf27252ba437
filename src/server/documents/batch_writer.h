// One batch of a commit group, applied inside the group's open transaction: its writes with their
// transforms, the access rules, the sizes and the account's quota, and its batch id.
//
// Invariants:
// - The group cache holds every document the open group read or wrote, as the group's batches so
//   far left it; a refused batch leaves it (and the store, through its savepoint) as it found them.
// - The usage cache holds each account's stored bytes as committed plus the group's applied
//   batches; both caches live for one try of one group (beginAttempt() clears them).
// - seq() is the number of the last commit this instance made or saw in the store, and batch times
//   only grow: a batch gets seq() + 1 and a time after the last one's. A group that does not reach
//   the log gives its numbers back (rewind()).
// - A batch id is applied once: a batch found in the store is answered with its first commit.
#pragma once

#include "core/protocol.h"
#include "server/documents/commit_observer.h"
#include "server/documents/jobs.h"
#include "server/documents/store/store.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lunvik::server {

// What applying one batch came to.
struct Outcome {
    std::optional<core::wire::Failure> failure;
    core::wire::CommitResult result;
    std::vector<std::pair<core::Path, core::MapPtr>> updates; // empty for a resent batch
    std::vector<std::string> texts;                           // as stored, one per update ("" for a delete)
    std::vector<Announcement> announcements;                  // the observers', once durable and answered
    bool resent = false;  // the batch was applied before: `result` is that commit's
    bool renumber = true; // `result.seq` is one of this group's numbers (see Store::commitGroup)
};

struct BatchLimits {
    std::size_t maxWritesPerBatch = 0;
    std::size_t maxBatchBytes = 0;
    std::uint64_t maxAccountBytes = 0; // 0: no bound
};

class BatchWriter {
public:
    BatchWriter(Store& store, BatchLimits limits);

    void subscribe(std::shared_ptr<CommitObserver> observer);

    // Where the numbering stands: kept before a group, and put back should it fail.
    struct Mark {
        std::uint64_t seq = 0;
        core::Timestamp time;
    };
    [[nodiscard]] Mark mark() const { return {_seq, _lastTime}; }
    // A try of a group begins from `from`, with nothing cached (others may have written meanwhile).
    void beginAttempt(Mark from);
    // The store's numbering of the group's commits starts after `seq` (Store::beginGroup).
    void numberFrom(std::uint64_t seq) { _seq = seq; }
    [[nodiscard]] std::uint64_t seq() const { return _seq; }
    // The store placed the group `by` further on (Store::commitGroup).
    void moved(std::uint64_t by) { _seq += by; }
    // The group is over: in the log, or not (then the usage it counted goes too).
    void endGroup(bool inLog);

    // Applies one batch inside the open group: a failure of the batch's own is in the outcome (and
    // the batch undone alone); one that is the group's ("aborted", or a lost savepoint) is thrown.
    [[nodiscard]] Outcome apply(const CommitJob& job);
    // Batch ids older than their retention go, at most once an hour, inside a group.
    void maybePrune();

private:
    // A document as this group sees it: data nullptr means it does not exist.
    struct Cached {
        core::MapPtr data;
        std::string owner;
        std::uint64_t bytes = 0;
    };
    // One document of a batch: as the batch found it, and as its last write left it.
    struct Touched {
        core::Path path;
        core::MapPtr before;
        std::string owner; // the account it belongs to: its writer's when the batch creates it
        std::uint64_t bytesBefore = 0;
        bool existed = false;
        core::MapPtr after;
        std::string json; // of `after`
    };

    const Cached& cached(const core::Path& path);
    core::MapPtr read(const core::Path& path) { return cached(path).data; }
    void remember(const core::Path& path, Cached state);
    void undoBatch();
    // Stored bytes of an account's documents, as of the batches applied so far.
    std::int64_t usageOf(const std::string& uid);
    void announce(const CommitJob& job, const std::vector<Touched>& touched, const DocumentLookup& lookup,
                  Outcome& out);

    Store& _store;
    BatchLimits _limits;
    std::vector<std::shared_ptr<CommitObserver>> _observers;
    std::uint64_t _seq = 0;
    core::Timestamp _lastTime;
    std::int64_t _lastPrune = 0;
    std::unordered_map<std::string, Cached> _groupCache;
    std::vector<std::pair<std::string, std::optional<Cached>>> _batchUndo;
    // Of the storage as committed; dropped with a group that did not reach the log.
    std::unordered_map<std::string, std::int64_t> _usageCache;
};

} // namespace lunvik::server
