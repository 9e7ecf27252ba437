#include "platform/services/local_pending_writes.h"

#include <algorithm>

namespace lunvik::services {

PendingWrites::BatchNo PendingWrites::add(std::vector<core::Write> writes) {
    // Numbers only grow, and the index relies on it: appending keeps each document's references
    // oldest first without sorting.
    const BatchNo number = _next++;
    Batch& batch = _batches[number];
    batch.writes = std::move(writes);
    for (std::size_t i = 0; i < batch.writes.size(); ++i) {
        const core::Path& path = batch.writes[i].path;
        if (!path.isDocument()) {
            continue; // refused by validation before it gets here; never shown
        }
        // A batch numbered 3 that writes one document at positions 0 and 2 leaves {3, 0} and {3,
        // 2} in that document's list.
        _index[path.parent().str()][path.last()].push_back({number, i});
    }
    return number;
}

void PendingWrites::acknowledge(BatchNo number, std::vector<Target> holders) {
    auto it = _batches.find(number);
    if (it == _batches.end()) {
        return;
    }
    if (holders.empty()) {
        unindex(number, it->second);
        _batches.erase(it);
        return;
    }
    // From here on appliesTo is true for the holders alone. The writes stay indexed until release
    // has removed the last holder.
    it->second.acknowledged = true;
    it->second.holders = std::move(holders);
}

void PendingWrites::erase(BatchNo number) {
    auto it = _batches.find(number);
    if (it == _batches.end()) {
        return;
    }
    unindex(number, it->second);
    _batches.erase(it);
}

void PendingWrites::release(Target target) {
    for (auto it = _batches.begin(); it != _batches.end();) {
        Batch& batch = it->second;
        // An unacknowledged batch has no holders yet, so without this check the empty list would
        // drop it while the server's answer is still due. With holders {4, 7}, release(4) leaves
        // {7} and release(7) removes the batch.
        if (batch.acknowledged) {
            std::erase(batch.holders, target);
            if (batch.holders.empty()) {
                // Must come before the erase, which destroys the batch that this reference points
                // to.
                unindex(it->first, batch);
                it = _batches.erase(it);
                continue;
            }
        }
        ++it;
    }
}

const std::vector<core::Write>* PendingWrites::writes(BatchNo number) const {
    auto it = _batches.find(number);
    // The pointer stays good while other batches come and go, since map nodes do not move, but not
    // after this batch is removed.
    return it == _batches.end() ? nullptr : &it->second.writes;
}

bool PendingWrites::appliesTo(BatchNo number, Target target) const {
    auto it = _batches.find(number);
    if (it == _batches.end()) {
        return false;
    }
    const Batch& batch = it->second;
    return !batch.acknowledged ||
           std::find(batch.holders.begin(), batch.holders.end(), target) != batch.holders.end();
}

std::vector<PendingWrites::Pending> PendingWrites::writesTo(const core::Path& collection,
                                                            const std::string& id, Target target) const {
    std::vector<Pending> out;
    auto c = _index.find(collection.str());
    if (c == _index.end()) {
        return out;
    }
    auto d = c->second.find(id);
    if (d == c->second.end()) {
        return out;
    }
    for (const WriteRef& ref : d->second) {
        if (appliesTo(ref.batch, target)) {
            out.push_back({ref.batch, &_batches.at(ref.batch).writes[ref.index]});
        }
    }
    return out;
}

std::vector<std::string> PendingWrites::idsIn(BatchNo number, const core::Path& collection) const {
    std::vector<std::string> out;
    auto it = _batches.find(number);
    if (it == _batches.end()) {
        return out;
    }
    // Ids come in the order of their first write: writes to a, b and a again give {a, b}.
    for (const core::Write& write : it->second.writes) {
        if (write.path.isDocument() && write.path.parent() == collection &&
            std::find(out.begin(), out.end(), write.path.last()) == out.end()) {
            out.push_back(write.path.last());
        }
    }
    return out;
}

std::vector<std::string> PendingWrites::idsIn(const core::Path& collection, Target target) const {
    std::vector<std::string> out;
    auto c = _index.find(collection.str());
    if (c == _index.end()) {
        return out;
    }
    // The order of the ids is that of the hash map, hence unspecified.
    for (const auto& [id, refs] : c->second) {
        if (std::any_of(refs.begin(), refs.end(),
                        [&](const WriteRef& r) { return appliesTo(r.batch, target); })) {
            out.push_back(id);
        }
    }
    return out;
}

void PendingWrites::unindex(BatchNo number, const Batch& batch) {
    // When a batch writes a document twice, the first pass removes both references, so the second
    // may find no entry. That is why each lookup here tolerates a miss.
    for (const core::Write& write : batch.writes) {
        if (!write.path.isDocument()) {
            continue;
        }
        auto c = _index.find(write.path.parent().str());
        if (c == _index.end()) {
            continue;
        }
        auto d = c->second.find(write.path.last());
        if (d != c->second.end()) {
            std::erase_if(d->second, [&](const WriteRef& r) { return r.batch == number; });
            // Emptied entries are removed at both levels, so the index does not grow with every
            // document ever written.
            if (d->second.empty()) {
                c->second.erase(d);
            }
        }
        if (c->second.empty()) {
            _index.erase(c);
        }
    }
}

} // namespace lunvik::services
