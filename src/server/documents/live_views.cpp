#include "server/documents/live_views.h"

#include "core/codec.h"
#include "core/error.h"
#include "core/index_key.h"
#include "server/base/error_code.h"
#include "server/base/metrics.h"
#include "server/delivery/outbox.h"
#include "server/delivery/wake_batch.h"
#include "server/documents/reply_frames.h"
#include "server/documents/rules.h"

#include <algorithm>
#include <limits>

namespace lunvik::server {
namespace {

// Documents a window adds at a time, the first included: a screen or two of chat messages.
constexpr std::size_t kWindowPage = 100;
// A limited query under an e-mail range holds every match up to this many; past it, a page at a time.
constexpr std::size_t kRangeHeldWhole = 2000;
// Views kept after their last listener went, and for how long. A whole room read again for every
// listen of a reader that keeps dropping and opening it held the engine up for tens of
// milliseconds each time; an idle view costs the commits to its collection, not a read.
constexpr std::size_t kIdleViews = 64;
constexpr auto kIdleFor = std::chrono::seconds(10);

// In parts, so that the client reads the first while the next are encoded.
void sendSnapshot(Sink& sink, std::int64_t target, std::uint64_t seq, const core::View& view) {
    sink.sendSnapshot(std::make_shared<SnapshotStream>(target, seq, view.results()));
}

} // namespace

LiveViews::LiveViews(Store& store, std::size_t maxListensPerConnection)
    : _store(store), _maxListensPerConnection(maxListensPerConnection) {}

void LiveViews::refreshAll(std::uint64_t upTo) {
    // What every view missed, to each loop in one hand-over.
    const WakeBatch batch;
    // An idle view is let go rather than read again for nobody.
    while (!_idle.empty()) {
        SharedView* idle = _idle.front().second;
        _idle.pop_front();
        erase(idle);
    }
    for (auto& [key, view] : _views) {
        refresh(*view, upTo);
    }
}

// Brings a view to the store as of commit `upTo`: its documents read again, and each it holds
// that the read did not reach looked up, so that what changed or went is found.
void LiveViews::refresh(SharedView& shared, std::uint64_t upTo) {
    metrics().viewReads.add();
    core::View& view = shared.view;
    const core::Query& query = view.query();
    std::vector<core::Document> fresh;
    if (query.limit && pageable(query)) {
        fresh = readPage(query, std::nullopt, *query.limit + view.prefixSlack(), upTo).documents;
    } else if (!query.limit && view.boundary()) {
        // As far down as the window reaches, not as many as it holds: what came in at the top while
        // the commits were missed would otherwise push what started to match deeper out of the read.
        fresh = readWindow(view, upTo);
    } else {
        auto candidates = _store.rangeCandidates(query);
        fresh = candidates ? std::move(*candidates) : _store.collection(query.collection);
        std::erase_if(fresh, [&](const core::Document& d) { return d.seq > upTo; });
    }
    std::unordered_set<std::string> read;
    std::vector<core::DocumentUpdate> updates;
    for (core::Document& d : fresh) {
        read.insert(d.id);
        updates.push_back({std::move(d.id), std::move(d.data), d.seq});
    }
    for (const core::Document& held : view.results()) {
        if (read.contains(held.id)) {
            continue;
        }
        auto stored = _store.get(core::Path::parse(query.collection.str() + "/" + held.id));
        if (!stored) {
            updates.push_back({held.id, nullptr, upTo});
        } else if (stored->seq <= upTo && stored->seq != held.seq) {
            updates.push_back({held.id, std::move(stored->data), stored->seq});
        }
    }
    std::vector<core::Change> changes;
    view.apply(updates, changes);
    fillPrefix(view, upTo, changes);
    if (changes.empty() || shared.listeners.empty()) {
        return;
    }
    deliver(shared, textFrame(core::codec::encodeChangesBody(upTo, changes)));
}

void LiveViews::deliver(SharedView& shared, const std::shared_ptr<const std::string>& body) {
    metrics().deliveries.add(shared.listeners.size());
    if (!shared.fans) {
        SharedView::Fans fans;
        std::unordered_map<FrameLoop*, Fan> byLoop;
        for (const auto& [key, sink] : shared.listeners) {
            if (auto place = sink->fanPlace(key.second)) {
                byLoop[place->loop].push_back(place->member);
            } else {
                fans.direct.push_back(key);
            }
        }
        for (auto& [loop, fan] : byLoop) {
            fans.byLoop.emplace_back(loop, std::make_shared<const Fan>(std::move(fan)));
        }
        shared.fans = std::move(fans);
    }
    for (const auto& [loop, fan] : shared.fans->byLoop) {
        Outbox::sendFan(*loop, fan, body);
    }
    for (const TargetKey& key : shared.fans->direct) {
        shared.listeners.at(key)->sendChanges(key.second, body);
    }
}

void LiveViews::addListener(SharedView& shared, const TargetKey& key, std::shared_ptr<Sink> sink) {
    shared.listeners.emplace(key, std::move(sink));
    shared.fans.reset();
    if (shared.idle) {
        shared.idle = false;
        std::erase_if(_idle, [&](const auto& entry) { return entry.second == &shared; });
    }
}

// Not erased here, even past the count: a caller may still hold another idle view it is moving a
// reader to (loadOlder). The engine lets go of the surplus after each run of jobs.
void LiveViews::becomeIdle(SharedView* view) {
    view->idle = true;
    _idle.emplace_back(std::chrono::steady_clock::now(), view);
}

std::optional<std::chrono::milliseconds> LiveViews::untilIdleExpires(std::chrono::steady_clock::time_point now) const {
    if (_idle.empty()) {
        return std::nullopt;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(_idle.front().first + kIdleFor - now);
    return std::max(left, std::chrono::milliseconds(1));
}

void LiveViews::expireIdle(std::chrono::steady_clock::time_point now) {
    while (!_idle.empty() && (_idle.size() > kIdleViews || now - _idle.front().first >= kIdleFor)) {
        SharedView* oldest = _idle.front().second;
        _idle.pop_front();
        erase(oldest);
    }
}

std::vector<core::Document> LiveViews::readWindow(const core::View& view, std::uint64_t upTo) {
    const core::Query& query = view.query();
    const core::View::Position& boundary = *view.boundary();
    const bool descending = query.orderBy && query.orderBy->descending;
    // Whether `at` comes after the boundary in the query's order.
    const auto past = [&](const core::View::Position& at) {
        const auto order = core::compareKeys(at.key, at.id, boundary.key, boundary.id);
        return descending ? order < 0 : order > 0;
    };
    std::vector<core::Document> read;
    std::optional<core::View::Position> after;
    for (;;) {
        Page page = readPage(query, after, std::max(view.size(), kWindowPage), upTo);
        read.insert(read.end(), std::make_move_iterator(page.documents.begin()),
                    std::make_move_iterator(page.documents.end()));
        if (!page.end || past(*page.end)) {
            return read;
        }
        after = std::move(page.end);
    }
}

void LiveViews::publish(const std::vector<std::pair<core::Path, core::MapPtr>>& updates,
                        const std::vector<std::string>& texts, std::uint64_t commitSeq) {
    // A commit from the bus (or one alone) to each network loop in one hand-over.
    const WakeBatch batch;
    // Group the commit's documents by collection; only views on those collections are evaluated.
    std::map<std::string, std::vector<core::DocumentUpdate>> byCollection;
    core::codec::WrittenMaps written;
    for (std::size_t i = 0; i < updates.size(); ++i) {
        const auto& [path, data] = updates[i];
        byCollection[path.parent().str()].push_back({path.last(), data, commitSeq});
        if (data && i < texts.size()) {
            written.emplace(data.get(), texts[i]);
        }
    }
    std::vector<core::Change> changes;
    for (auto& [collection, docs] : byCollection) {
        auto it = _byCollection.find(collection);
        if (it == _byCollection.end()) {
            continue;
        }
        for (SharedView* view : it->second) {
            changes.clear();
            view->view.apply(docs, changes);
            fillPrefix(view->view, commitSeq, changes);
            if (changes.empty() || view->listeners.empty()) {
                continue;
            }
            deliver(*view, textFrame(core::codec::encodeChangesBody(commitSeq, changes, &written)));
        }
    }
}

// ---- limited views read through an index: they hold their result and a little more ----

// Whether a query can be read in its own order, a page at a time.
bool LiveViews::readableInOrder(const core::Query& query) {
    if (Store::rangeApplies(query)) {
        return false;
    }
    return !query.orderBy || Store::ordered(query.collection, query.orderBy->field);
}
// A limited query reads in its own order, a page at a time: always when an index serves that
// order alone, and also under an e-mail range too wide to hold whole (its matches are then
// dense enough in id order that a page finds its share).
bool LiveViews::pageable(const core::Query& query) {
    if (!query.limit) {
        return false;
    }
    if (readableInOrder(query)) {
        return true;
    }
    return !query.orderBy && Store::rangeApplies(query) && _store.rangeExceeds(query, kRangeHeldWhole);
}

// Windows of one query that end at the same place share a view; one that reaches the start of
// the order is the whole result, and shares the plain listen's view.
std::string LiveViews::windowKey(const std::string& queryKey,
                                 const std::optional<core::View::Position>& end) {
    if (!end) {
        return queryKey;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string key = queryKey + "\n#window ";
    for (const char c : core::indexKey(end->key)) {
        key += kHex[static_cast<unsigned char>(c) >> 4];
        key += kHex[static_cast<unsigned char>(c) & 0xf];
    }
    return key + " " + end->id;
}

LiveViews::SharedView& LiveViews::viewFor(const std::string& key, const core::Query& query,
                                          const std::function<void(core::View&)>& fill) {
    if (auto it = _views.find(key); it != _views.end()) {
        return *it->second;
    }
    auto created = std::make_unique<SharedView>(query);
    created->key = key;
    fill(created->view);
    SharedView& view = *created;
    _byCollection[query.collection.str()].insert(&view);
    _views.emplace(key, std::move(created));
    return view;
}

// Up to `count` stored documents after `after` in the query's order, leaving out what a commit
// after `publishedSeq` wrote (its change comes when it is published; until then nobody may
// see it). The page still ends at the last document read.
LiveViews::Page LiveViews::readPage(const core::Query& query,
                                    const std::optional<core::View::Position>& after, std::size_t count,
                                    std::uint64_t publishedSeq) {
    std::vector<core::Document> read;
    if (!query.orderBy) {
        read = _store.idPage(query.collection, after ? std::optional<std::string>(after->id) : std::nullopt,
                             count);
    } else {
        std::optional<Store::Cursor> cursor;
        if (after) {
            cursor = Store::Cursor{core::indexKey(after->key), after->id};
        }
        read = _store.orderedPage(query.collection, query.orderBy->field, query.orderBy->descending, cursor,
                                  count);
    }
    Page page;
    if (read.size() == count) {
        const core::Document& last = read.back();
        page.end = core::View::Position{core::sortKey(query, *last.data), last.id};
    }
    std::erase_if(read, [&](const core::Document& d) { return d.seq > publishedSeq; });
    page.documents = std::move(read);
    return page;
}

void LiveViews::fillPrefix(core::View& view, std::uint64_t publishedSeq, std::vector<core::Change>& out) {
    const std::size_t pageSize = *view.query().limit + view.prefixSlack();
    while (view.wantsMore()) {
        Page page = readPage(view.query(), view.boundary(), pageSize, publishedSeq);
        view.extend(std::move(page.documents), std::move(page.end), out);
    }
}

void LiveViews::listen(ListenJob& job, std::uint64_t applied) {
    auto key = std::make_pair(static_cast<const Sink*>(job.sink.get()), job.listen.target);
    if (_targets.contains(key)) {
        job.sink->send(failureReply(job.requestId,
                                    {"invalid-argument",
                                     "target " + std::to_string(job.listen.target) + " is already listening",
                                     {}}));
        return;
    }
    if (auto it = _listenCounts.find(key.first);
        it != _listenCounts.end() && it->second >= _maxListensPerConnection) {
        job.sink->send(
            failureReply(job.requestId, {"resource-exhausted",
                                         "A connection may listen to at most " +
                                             std::to_string(_maxListensPerConnection) + " queries at once.",
                                         {}}));
        return;
    }
    try {
        std::vector<core::MapPtr> keepAlive;
        DocumentLookup lookup = [this, &keepAlive](const core::Path& p) {
            auto stored = _store.get(p);
            keepAlive.push_back(stored ? stored->data : nullptr);
            return keepAlive.back().get();
        };
        Decision decision = checkQuery(job.reader, job.listen.query, lookup);
        if (!decision.allowed) {
            job.sink->send(failureReply(
                job.requestId,
                {"permission-denied",
                 decision.reason.empty() ? "Missing or insufficient permissions." : decision.reason,
                 {}}));
            return;
        }
        std::string viewKey = job.listen.query.canonicalKey();
        if (job.listen.window && !job.listen.query.limit && readableInOrder(job.listen.query)) {
            listenWindowed(job, key, viewKey, applied);
            return;
        }
        SharedView* view;
        if (auto it = _views.find(viewKey); it != _views.end()) {
            view = it->second.get();
        } else {
            metrics().viewReads.add();
            auto created = std::make_unique<SharedView>(job.listen.query);
            created->key = viewKey;
            if (pageable(job.listen.query)) {
                // The result and its slack, then more should too few of them match.
                Page first = readPage(job.listen.query, std::nullopt,
                                      *job.listen.query.limit + created->view.prefixSlack(), applied);
                created->view.resetPrefix(std::move(first.documents), std::move(first.end));
                std::vector<core::Change> none;
                fillPrefix(created->view, applied, none);
            } else {
                // Only the documents in range when an index applies; the view filters them as always.
                auto candidates = _store.rangeCandidates(job.listen.query);
                std::vector<core::Document> documents =
                    candidates ? std::move(*candidates) : _store.collection(job.listen.query.collection);
                // What another instance committed since comes as its change, after the result.
                std::erase_if(documents, [&](const core::Document& d) { return d.seq > applied; });
                created->view.reset(std::move(documents));
            }
            view = created.get();
            _byCollection[job.listen.query.collection.str()].insert(view);
            _views.emplace(viewKey, std::move(created));
        }
        addListener(*view, key, job.sink);
        _targets.emplace(key, view);
        ++_listenCounts[key.first];
        metrics().listens.set(static_cast<std::int64_t>(_targets.size()));
        job.sink->send(emptyReply(job.requestId));
        sendSnapshot(*job.sink, job.listen.target, applied, view->view);
    } catch (const core::Error& e) {
        if (errorCode(e) == ErrorCode::Unavailable) {
            metrics().storeErrors.add();
        }
        job.sink->send(failureReply(job.requestId, {e.code(), e.what(), {}}));
    }
}

// A window of the newest page; the reply says whether older documents remain.
void LiveViews::listenWindowed(ListenJob& job, const TargetKey& key, const std::string& queryKey,
                               std::uint64_t applied) {
    SharedView* found = nullptr;
    if (auto newest = _newestWindow.find(queryKey); newest != _newestWindow.end()) {
        // It has every commit up to `applied`; what came in at its top since it was read makes it
        // longer than a page, which a reader takes as well.
        found = held(newest->second);
    }
    if (found == nullptr) {
        metrics().viewReads.add();
        Page first = readPage(job.listen.query, std::nullopt, kWindowPage, applied);
        found = &viewFor(windowKey(queryKey, first.end), job.listen.query,
                         [&](core::View& v) { v.resetPrefix(std::move(first.documents), first.end); });
        _newestWindow[queryKey] = found->key;
    }
    SharedView& view = *found;
    const bool older = view.view.boundary().has_value();
    addListener(view, key, job.sink);
    _targets.emplace(key, &view);
    ++_listenCounts[key.first];
    metrics().listens.set(static_cast<std::int64_t>(_targets.size()));
    job.sink->send(textFrame(
        core::codec::encodeReply({job.requestId, core::wire::ResultBody(core::wire::WindowResult{older})})));
    sendSnapshot(*job.sink, job.listen.target, applied, view.view);
}

// Moves the target to the window one page longer: a view of its own unless another reader's
// window ends there too. Storage is what has been published (the run loop drained it first).
void LiveViews::loadOlder(LoadOlderJob& job, std::uint64_t applied) {
    const TargetKey key{job.sink.get(), job.target};
    auto it = _targets.find(key);
    auto reply = [&](bool older) {
        job.sink->send(textFrame(core::codec::encodeReply(
            {job.requestId, core::wire::ResultBody(core::wire::WindowResult{older})})));
    };
    if (it == _targets.end()) {
        job.sink->send(failureReply(
            job.requestId,
            {"invalid-argument", "target " + std::to_string(job.target) + " is not listening", {}}));
        return;
    }
    SharedView* from = it->second;
    const auto boundary = from->view.boundary();
    if (!boundary || from->view.query().limit) {
        reply(false); // the whole result, or a limited query's, which has no windows
        return;
    }
    const core::Query query = from->view.query();
    SharedView* longer = from->olderKey.empty() ? nullptr : held(from->olderKey);
    if (longer == nullptr) {
        metrics().viewReads.add();
        Page page = readPage(query, boundary, kWindowPage, applied);
        longer = &viewFor(windowKey(query.canonicalKey(), page.end), query, [&](core::View& v) {
            std::vector<core::Document> kept = from->view.results();
            kept.insert(kept.end(), std::make_move_iterator(page.documents.begin()),
                        std::make_move_iterator(page.documents.end()));
            v.resetPrefix(std::move(kept), page.end);
        });
        from->olderKey = longer->key;
    }
    SharedView& to = *longer;
    const bool older = to.view.boundary().has_value();
    const std::size_t had = from->view.size();
    std::vector<core::Change> added;
    for (std::size_t i = had; i < to.view.size(); ++i) {
        added.push_back({core::ChangeType::Added, to.view.at(i), -1, static_cast<int>(i)});
    }
    if (&to != from) {
        std::shared_ptr<Sink> sink = job.sink;
        removeTarget(key.first, key.second);
        addListener(to, key, sink);
        _targets.emplace(key, &to);
        ++_listenCounts[key.first];
        metrics().listens.set(static_cast<std::int64_t>(_targets.size()));
    }
    if (!added.empty()) {
        metrics().deliveries.add();
        job.sink->sendChanges(job.target, textFrame(core::codec::encodeChangesBody(applied, added)));
    }
    reply(older);
}

LiveViews::SharedView* LiveViews::held(const std::string& key) {
    auto it = _views.find(key);
    return it == _views.end() ? nullptr : it->second.get();
}

void LiveViews::removeTarget(const Sink* sink, std::int64_t target) {
    auto it = _targets.find({sink, target});
    if (it == _targets.end()) {
        return;
    }
    SharedView* view = it->second;
    _targets.erase(it);
    metrics().listens.set(static_cast<std::int64_t>(_targets.size()));
    view->listeners.erase({sink, target});
    view->fans.reset();
    if (auto count = _listenCounts.find(sink); count != _listenCounts.end() && --count->second == 0) {
        _listenCounts.erase(count);
    }
    if (view->listeners.empty()) {
        becomeIdle(view);
    }
}

void LiveViews::erase(SharedView* view) {
    const std::string collection = view->view.query().collection.str();
    auto list = _byCollection.find(collection);
    if (list != _byCollection.end()) {
        list->second.erase(view);
        if (list->second.empty()) {
            _byCollection.erase(list);
        }
    }
    if (auto newest = _newestWindow.find(view->view.query().canonicalKey());
        newest != _newestWindow.end() && newest->second == view->key) {
        _newestWindow.erase(newest);
    }
    _views.erase(view->key);
}

void LiveViews::unlisten(UnlistenJob& job) {
    if (_targets.contains({job.sink.get(), job.target})) {
        removeTarget(job.sink.get(), job.target);
        job.sink->dropTarget(job.target);
    }
    job.sink->send(emptyReply(job.requestId));
}

void LiveViews::drop(DropJob& job) {
    const WakeBatch batch;
    auto first = _targets.lower_bound({job.sink, std::numeric_limits<std::int64_t>::min()});
    std::vector<std::int64_t> list;
    std::shared_ptr<Sink> sink;
    for (auto it = first; it != _targets.end() && it->first.first == job.sink; ++it) {
        list.push_back(it->first.second);
        if (!sink) {
            sink = it->second->listeners.at(it->first);
        }
    }
    for (std::int64_t target : list) {
        removeTarget(job.sink, target);
        if (sink) {
            sink->dropTarget(target);
        }
        if (job.notify && sink) {
            sink->send(textFrame(core::codec::encodeTargetError({target, *job.notify})));
        }
    }
}
} // namespace lunvik::server
