// The live queries: views shared by every listener of one query (or of one window of it), the
// targets of each connection, and the fan-out of each commit's changes to them.
//
// Invariants:
// - One view per key (a query's canonical key, or that and where its window ends); a view exists
//   while it has a listener and for a while after its last one went (idle: at most kIdleViews of
//   them, none older than kIdleFor), and it is listed under its collection in `_byCollection`.
//   A reader that listens again, a screen opened again or a connection back, joins it unread.
// - `_targets` maps each (connection, target) to the one view it listens to, and that view's
//   listeners hold it; `_listenCounts` counts each connection's targets (never above the limit).
// - A view holds the result as of the last commit published to it, never a commit after it: what
//   it reads from the store leaves out documents newer than the sequence it is brought to.
// - Every change a view makes goes to all its listeners as one shared body, in commit order.
// - A windowed listen of a query whose newest window is held, and a page older of a window whose
//   longer window is held, join it without reading the store: a reader that listens again and
//   again costs no reads.
#pragma once

#include "core/view.h"
#include "server/delivery/sink.h"
#include "server/documents/jobs.h"
#include "server/documents/store/store.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace lunvik::server {

class LiveViews {
public:
    LiveViews(Store& store, std::size_t maxListensPerConnection);

    // `applied`: every commit up to it is in the views (and in what a new view reads).
    void listen(ListenJob& job, std::uint64_t applied);
    void unlisten(UnlistenJob& job);
    // The next page of a window, read from the store as published up to `applied`.
    void loadOlder(LoadOlderJob& job, std::uint64_t applied);
    void drop(DropJob& job);
    // Lets go of the idle views older than kIdleFor, and of the oldest past kIdleViews.
    void expireIdle(std::chrono::steady_clock::time_point now);
    // How long until the oldest idle view is let go; nullopt when none is idle.
    [[nodiscard]] std::optional<std::chrono::milliseconds> untilIdleExpires(
        std::chrono::steady_clock::time_point now) const;

    // One commit's documents (nullptr: deleted), with their stored texts, into every view they touch.
    void publish(const std::vector<std::pair<core::Path, core::MapPtr>>& updates,
                 const std::vector<std::string>& texts, std::uint64_t commitSeq);
    // Every view brought to the store as of commit `upTo`: what it missed becomes its changes.
    void refreshAll(std::uint64_t upTo);

private:
    using TargetKey = std::pair<const Sink*, std::int64_t>;
    struct SharedView {
        explicit SharedView(core::Query q) : view(std::move(q)) {}
        std::string key;
        core::View view;
        // By connection and target: a connection that goes takes its listeners out one by one, and
        // a scan of the vector for each made that quadratic in the listeners of one view.
        std::map<TargetKey, std::shared_ptr<Sink>> listeners;
        // The listeners by the loop that writes them, made at the first change after they changed.
        struct Fans {
            std::vector<std::pair<FrameLoop*, std::shared_ptr<const Fan>>> byLoop;
            std::vector<TargetKey> direct; // sinks that take their changes themselves
        };
        std::optional<Fans> fans;
        // The key of the window one page longer that a reader of this one moved to, while it lives:
        // the next reader asking for the same page finds it without reading.
        std::string olderKey;
        bool idle = false; // no listener; on the idle list
    };
    struct Page {
        std::vector<core::Document> documents;
        std::optional<core::View::Position> end; // nullopt: the read reached the collection's end
    };

    void refresh(SharedView& shared, std::uint64_t upTo);
    // One change body to every listener of a view: a hand-over item per loop, not per listener.
    static void deliver(SharedView& shared, const std::shared_ptr<const std::string>& body);
    void addListener(SharedView& shared, const TargetKey& key, std::shared_ptr<Sink> sink);
    static bool readableInOrder(const core::Query& query);
    bool pageable(const core::Query& query);
    static std::string windowKey(const std::string& queryKey, const std::optional<core::View::Position>& end);
    SharedView& viewFor(const std::string& key, const core::Query& query,
                        const std::function<void(core::View&)>& fill);
    Page readPage(const core::Query& query, const std::optional<core::View::Position>& after,
                  std::size_t count, std::uint64_t publishedSeq);
    void fillPrefix(core::View& view, std::uint64_t publishedSeq, std::vector<core::Change>& out);
    void listenWindowed(ListenJob& job, const TargetKey& key, const std::string& queryKey,
                        std::uint64_t applied);
    void removeTarget(const Sink* sink, std::int64_t target);
    void erase(SharedView* view);
    void becomeIdle(SharedView* view);
    // The view of `key`, nullptr when none is held.
    [[nodiscard]] SharedView* held(const std::string& key);
    // Up to the boundary of a window: every document from the start of its order (upTo as in readPage).
    [[nodiscard]] std::vector<core::Document> readWindow(const core::View& view, std::uint64_t upTo);

    Store& _store;
    std::size_t _maxListensPerConnection;
    std::unordered_map<std::string, std::unique_ptr<SharedView>> _views;
    std::unordered_map<std::string, std::unordered_set<SharedView*>> _byCollection;
    std::map<TargetKey, SharedView*> _targets;
    // By query key: the window of the newest page that the last windowed listen made or joined.
    std::unordered_map<std::string, std::string> _newestWindow;
    std::unordered_map<const Sink*, std::size_t> _listenCounts;
    // Views without listeners, the one idle longest first.
    std::deque<std::pair<std::chrono::steady_clock::time_point, SharedView*>> _idle;
};

} // namespace lunvik::server
