#include "server/documents/batch_writer.h"

#include "core/codec.h"
#include "core/error.h"
#include "core/write.h"
#include "server/base/error_code.h"
#include "server/base/metrics.h"
#include "server/documents/rules.h"

#include <chrono>

namespace lunvik::server {
namespace {

using core::wire::Failure;

core::Timestamp now() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return core::Timestamp{ns / 1'000'000'000, static_cast<std::int32_t>(ns % 1'000'000'000)};
}

core::Timestamp nextAfter(core::Timestamp t) {
    if (++t.nanos == 1'000'000'000) {
        t.nanos = 0;
        ++t.seconds;
    }
    return t;
}

constexpr std::int64_t kSecondsPerHour = 3600;
constexpr std::int64_t kBatchIdRetentionSeconds = 7 * 24 * kSecondsPerHour;
// Old batch ids are pruned at most this often, inside a commit group.
constexpr std::int64_t kPruneEverySeconds = kSecondsPerHour;

} // namespace

BatchWriter::BatchWriter(Store& store, BatchLimits limits)
    : _store(store), _limits(limits), _seq(store.lastSeq()), _lastTime(now()) {}

void BatchWriter::subscribe(std::shared_ptr<CommitObserver> observer) {
    _observers.push_back(std::move(observer));
}

void BatchWriter::beginAttempt(Mark from) {
    _usageCache.clear();
    _groupCache.clear();
    _seq = from.seq;
    _lastTime = from.time;
}

void BatchWriter::endGroup(bool inLog) {
    _groupCache.clear();
    if (!inLog) {
        _usageCache.clear();
    }
}

const BatchWriter::Cached& BatchWriter::cached(const core::Path& path) {
    if (auto it = _groupCache.find(path.str()); it != _groupCache.end()) {
        return it->second;
    }
    Cached c;
    if (auto stored = _store.get(path)) {
        c = {std::move(stored->data), std::move(stored->owner), stored->bytes};
    }
    return _groupCache.emplace(path.str(), std::move(c)).first->second;
}

void BatchWriter::remember(const core::Path& path, Cached state) {
    auto it = _groupCache.find(path.str());
    if (it == _groupCache.end()) {
        _batchUndo.emplace_back(path.str(), std::nullopt);
        _groupCache.emplace(path.str(), std::move(state));
    } else {
        _batchUndo.emplace_back(path.str(), it->second);
        it->second = std::move(state);
    }
}

void BatchWriter::undoBatch() {
    for (auto it = _batchUndo.rbegin(); it != _batchUndo.rend(); ++it) {
        if (it->second) {
            _groupCache[it->first] = *it->second;
        } else {
            _groupCache.erase(it->first);
        }
    }
    _batchUndo.clear();
}

std::int64_t BatchWriter::usageOf(const std::string& uid) {
    if (auto it = _usageCache.find(uid); it != _usageCache.end()) {
        return it->second;
    }
    return _usageCache.emplace(uid, _store.usage(uid)).first->second;
}

void BatchWriter::announce(const CommitJob& job, const std::vector<Touched>& touched,
                           const DocumentLookup& lookup, Outcome& out) {
    std::vector<DocumentWrite> writes;
    writes.reserve(touched.size());
    for (const Touched& t : touched) {
        writes.push_back({&t.path, t.before.get(), t.after.get()});
    }
    const AppliedBatch batch{job.writer, writes, lookup};
    for (const auto& observer : _observers) {
        if (Announcement announcement = observer->applied(batch)) {
            out.announcements.push_back(std::move(announcement));
        }
    }
}

Outcome BatchWriter::apply(const CommitJob& job) {
    Outcome out;
    if (auto previous = _store.findBatch(job.writer.uid, job.commit.batchId)) {
        out.result = {previous->seq, previous->time};
        out.resent = true;
        out.renumber = previous->inGroup;
        return out;
    }
    if (job.commit.writes.size() > _limits.maxWritesPerBatch) {
        out.failure = Failure{
            "resource-exhausted",
            "A batch holds at most " + std::to_string(_limits.maxWritesPerBatch) + " writes.", std::nullopt};
        return out;
    }
    std::uint64_t batchSeq = _seq + 1;
    core::Timestamp time = now();
    if (time <= _lastTime) {
        time = nextAfter(_lastTime);
    }
    core::Value serverTime(time);
    DocumentLookup lookup = [this](const core::Path& p) { return read(p).get(); };

    _store.beginBatch();
    _batchUndo.clear();
    std::vector<Touched> touched;
    std::unordered_map<std::string, std::size_t> touchedAt;
    std::unordered_map<std::string, std::int64_t> usageDelta;
    try {
        std::size_t batchBytes = 0;
        for (const core::Write& write : job.commit.writes) {
            const Cached& current = cached(write.path);
            core::MapPtr before = current.data;
            auto [slot, fresh] = touchedAt.try_emplace(write.path.str(), touched.size());
            if (fresh) {
                // A new document belongs to its writer: settled once, at its first write.
                touched.push_back({write.path,
                                   before,
                                   before ? current.owner : job.writer.uid,
                                   current.bytes,
                                   before != nullptr,
                                   {},
                                   {}});
            }
            std::optional<core::Map> beforeCopy;
            if (before) {
                beforeCopy = *before;
            }
            std::optional<core::Map> after = core::applyWrite(beforeCopy, write, serverTime);
            core::MapPtr afterPtr = after ? std::make_shared<const core::Map>(std::move(*after)) : nullptr;
            Decision decision =
                checkWrite(job.writer, write, before.get(), afterPtr.get(), lookup, job.fileHosts);
            if (!decision.allowed) {
                core::fail("permission-denied", decision.reason.empty()
                                                    ? "Missing or insufficient permissions."
                                                    : decision.reason);
            }
            Touched& t = touched[slot->second];
            t.json.clear();
            if (afterPtr) {
                t.json = core::codec::serializeMap(*afterPtr);
                if (t.json.size() > core::kMaxDocumentBytes) {
                    core::fail("resource-exhausted", "document " + write.path.str() + " is larger than " +
                                                         std::to_string(core::kMaxDocumentBytes >> 20) +
                                                         " MiB");
                }
                // Each write copies and transforms its document: the bound is on that work, so
                // that many writes to one large document cannot stall everyone else.
                batchBytes += t.json.size();
                if (batchBytes > _limits.maxBatchBytes) {
                    core::fail("resource-exhausted", "A batch writes at most " +
                                                         std::to_string(_limits.maxBatchBytes) +
                                                         " bytes of documents.");
                }
            }
            t.after = afterPtr;
            // The owner and size are settled below, once per document.
            remember(write.path, Cached{afterPtr, t.owner, static_cast<std::uint64_t>(t.json.size())});
        }
        // One stored version and one change per document, however many writes it took.
        for (Touched& t : touched) {
            const std::string& owner = t.owner;
            if (t.after) {
                _store.put(t.path, *t.after, t.json, batchSeq, owner, t.before.get());
            } else if (t.existed) {
                _store.erase(t.path, t.before.get());
            }
            if (!owner.empty()) {
                const auto bytesAfter = static_cast<std::int64_t>(t.after ? t.json.size() : 0);
                usageDelta[owner] += bytesAfter - static_cast<std::int64_t>(t.existed ? t.bytesBefore : 0);
            }
            if (t.existed || t.after) {
                out.updates.emplace_back(t.path, t.after);
                out.texts.push_back(std::move(t.json));
            }
        }
        if (!_observers.empty()) {
            announce(job, touched, lookup, out);
        }
        // Only what the writer adds to their own documents counts against them: others' small
        // steps on them (a read receipt) never refuse the owner's next message.
        if (_limits.maxAccountBytes != 0) {
            if (auto it = usageDelta.find(job.writer.uid);
                it != usageDelta.end() && it->second > 0 &&
                usageOf(job.writer.uid) + it->second > static_cast<std::int64_t>(_limits.maxAccountBytes)) {
                core::fail("resource-exhausted", "The account's documents would pass their " +
                                                     std::to_string(_limits.maxAccountBytes) + " bytes.");
            }
        }
        for (const auto& [uid, delta] : usageDelta) {
            if (delta != 0) {
                (void)usageOf(uid); // as it was before this batch
                // What the check above admitted the writer's own growth on.
                const bool limited = uid == job.writer.uid && delta > 0 && _limits.maxAccountBytes != 0;
                _store.addUsage(uid, delta, limited);
            }
        }
        _store.recordBatch(job.writer.uid, job.commit.batchId, {batchSeq, time});
        _store.releaseBatch();
    } catch (const core::Error& e) {
        const ErrorCode code = errorCode(e);
        if (code == ErrorCode::Aborted) {
            throw; // the whole group's, to be tried again
        }
        // On a full disk or an I/O error SQLite may roll the whole transaction back itself: the
        // savepoint is gone, and the group fails with this batch's cause rather than with that.
        try {
            _store.rollbackBatch();
        } catch (const core::Error&) {
            throw e;
        }
        if (code == ErrorCode::Unavailable) {
            metrics().storeErrors.add();
        }
        undoBatch();
        out.updates.clear();
        out.texts.clear();
        out.announcements.clear();
        out.failure = Failure{e.code(), e.what(), std::nullopt};
        return out;
    }
    _batchUndo.clear();
    for (const auto& [uid, delta] : usageDelta) {
        if (delta != 0) {
            _usageCache[uid] += delta;
        }
    }
    _seq = batchSeq;
    _lastTime = time;
    out.result = {batchSeq, time};
    return out;
}

void BatchWriter::maybePrune() {
    auto t = now();
    if (t.seconds - _lastPrune < kPruneEverySeconds) {
        return;
    }
    _lastPrune = t.seconds;
    _store.pruneBatches(t.seconds - kBatchIdRetentionSeconds);
}

} // namespace lunvik::server
