// This client's write batches that the server has not confirmed yet, oldest first, indexed by the
// documents they write, so that a live query finds the writes to one document without a scan.
#pragma once

#include "core/path.h"
#include "core/write.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lunvik::services {

class PendingWrites {
public:
    using BatchNo = std::uint64_t;
    // A live query, by its target number.
    using Target = std::int64_t;

    // Adds a batch after all others; returns its number (increasing).
    BatchNo add(std::vector<core::Write> writes);

    // The server applied the batch. Queries in `holders` keep showing it until their next full result
    // (they have none from the present connection yet, and that one will include it); for all others
    // it is gone at once.
    void acknowledge(BatchNo batch, std::vector<Target> holders);
    // The server refused the batch: gone everywhere.
    void erase(BatchNo batch);
    // `target` got a full result: the confirmed batches it kept are dropped for it.
    void release(Target target);

    [[nodiscard]] bool contains(BatchNo batch) const { return _batches.contains(batch); }
    [[nodiscard]] std::size_t size() const { return _batches.size(); }
    // The batch's writes, or nullptr when it is gone.
    [[nodiscard]] const std::vector<core::Write>* writes(BatchNo batch) const;
    // Whether the query `target` shows the batch: while unconfirmed, or confirmed and held by it.
    [[nodiscard]] bool appliesTo(BatchNo batch, Target target) const;

    struct Pending {
        BatchNo batch;
        const core::Write* write;
    };
    // The writes to collection/id that `target` shows, oldest first.
    [[nodiscard]] std::vector<Pending> writesTo(const core::Path& collection, const std::string& id,
                                                Target target) const;
    // Ids in `collection` that the batch writes (each once).
    [[nodiscard]] std::vector<std::string> idsIn(BatchNo batch, const core::Path& collection) const;
    // Ids in `collection` written by a batch that `target` shows.
    [[nodiscard]] std::vector<std::string> idsIn(const core::Path& collection, Target target) const;

private:
    struct Batch {
        std::vector<core::Write> writes;
        bool acknowledged = false;
        std::vector<Target> holders;
    };
    struct WriteRef {
        BatchNo batch;
        std::size_t index;
    };
    using ById = std::unordered_map<std::string, std::vector<WriteRef>>;

    void unindex(BatchNo number, const Batch& batch);

    std::map<BatchNo, Batch> _batches;
    // collection path -> document id -> writes in batch order
    std::unordered_map<std::string, ById> _index;
    BatchNo _next = 1;
};

} // namespace lunvik::services
