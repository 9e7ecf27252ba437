#include "core/error.h"
#include "platform/services/local_pending_writes.h"
#include "platform/services/local_view.h"

#include <gtest/gtest.h>
#include <map>
#include <random>

namespace lunvik::services {
namespace {

using core::Change;
using core::ChangeType;
using core::Document;
using core::Map;
using core::Path;
using core::Value;
using core::Write;
using core::WriteKind;

const Path kMessages = Path::parse("rooms/Genel/messages");

// The map becomes immutable once wrapped, so copies of a Document can share it, and a write has to
// build a new map rather than edit this one.
core::MapPtr data(Map m) {
    return std::make_shared<const Map>(std::move(m));
}

// The true asks for descending order: documents with times 20 and 10 come out as b, a.
core::Query newestFirst() {
    core::Query q;
    q.collection = kMessages;
    q.orderBy = core::OrderBy{"timestamp", true};
    return q;
}

core::Timestamp at(std::int64_t seconds) {
    return core::Timestamp{seconds, 0};
}

Document message(std::string id, std::int64_t seconds, std::string text, std::uint64_t seq) {
    return Document{std::move(id),
                    data(Map{{"text", Value(std::move(text))}, {"timestamp", Value(at(seconds))}}), seq};
}

// The timestamp is a transform rather than a value, so the document has no real time until a
// server applies the write. Until then it carries a pending timestamp.
Write setMessage(const std::string& id, std::string text) {
    return Write{WriteKind::Set,
                 kMessages.child(id),
                 {{"text", Value(std::move(text))}, {"timestamp", core::ServerTimestampTransform{}}},
                 false};
}

// Names only the text. The timestamp stays as it was, so in the newest-first query the edit does
// not move the document.
Write updateText(const std::string& id, std::string text) {
    return Write{WriteKind::Update, kMessages.child(id), {{"text", Value(std::move(text))}}, true};
}

std::vector<std::string> ids(const std::vector<Document>& docs) {
    std::vector<std::string> out;
    for (const Document& d : docs) {
        out.push_back(d.id);
    }
    return out;
}

// Replays changes on the previous result as a screen does, checking that each names what it touches.
std::vector<Document> replay(std::vector<Document> list, const std::vector<Change>& changes) {
    // The changes are sequential: each index refers to the list as the changes before it left it.
    // With [m, b, a], a Modified from 0 to 1 first removes m, giving [b, a], and then inserts it
    // at 1, giving [b, m, a].
    for (const Change& c : changes) {
        const int size = static_cast<int>(list.size());
        if (c.type != ChangeType::Added) {
            // ADD_FAILURE records the failure but does not stop, so the early return is what keeps
            // the erase below from going out of range. An ASSERT macro cannot be used here because
            // the function returns a value.
            if (c.oldIndex < 0 || c.oldIndex >= size) {
                ADD_FAILURE() << "old index " << c.oldIndex << " outside a result of " << size;
                return list;
            }
            EXPECT_EQ(list[c.oldIndex].id, c.doc.id) << "a change names another document than its index";
            list.erase(list.begin() + c.oldIndex);
        }
        if (c.type != ChangeType::Removed) {
            // The list size is read again because a Modified has just removed its old entry. An
            // index equal to the size is valid and appends.
            if (c.newIndex < 0 || c.newIndex > static_cast<int>(list.size())) {
                ADD_FAILURE() << "new index " << c.newIndex << " outside a result of " << list.size();
                return list;
            }
            // Inserts the document carried by the change, so a Modified brings in the new data as
            // well as the new position.
            list.insert(list.begin() + c.newIndex, c.doc);
        }
    }
    return list;
}

// Compares order, ids and field data but not seq, which fromScratch sets to 0 on documents with
// pending writes.
void expectSame(const std::vector<Document>& actual, const std::vector<Document>& expected) {
    // Stops here when the ids differ, since the loop indexes both lists with one counter. It
    // leaves only this helper; the calling test goes on.
    ASSERT_EQ(ids(actual), ids(expected));
    for (std::size_t i = 0; i < actual.size(); ++i) {
        EXPECT_EQ(*actual[i].data, *expected[i].data) << "document " << actual[i].id;
    }
}

// The callers dereference the result without a check, so ask only for fields the test knows to be
// present.
const Value* field(const Document& doc, std::string_view name) {
    return doc.data->find(name);
}

// The pending writes exist before the view has any server data, so the first full result must
// already contain their effect instead of showing the server's state first and correcting it
// afterwards.
TEST(LocalView, FirstResultShowsPendingWritesOnTopOfTheServersAsAllAdded) {
    PendingWrites pending;
    (void)pending.add({setMessage("new", "hello"), Write{WriteKind::Delete, kMessages.child("b"), {}, true}});
    (void)pending.add({updateText("a", "edited")});
    LocalView view(newestFirst(), 1);
    std::vector<Change> out;
    view.refresh({"new"}, pending, out);
    EXPECT_TRUE(out.empty()) << "nothing is shown before the server's first result";

    view.resetServer({message("c", 30, "c", 3), message("b", 20, "b", 2), message("a", 10, "a", 1)}, pending,
                     out);

    // The server sends c, b, a. The pending set puts new on top, the pending delete hides b, and
    // the edit of a leaves it in place.
    ASSERT_EQ(ids(view.results()), (std::vector<std::string>{"new", "c", "a"}));
    EXPECT_EQ(field(view.results()[0], "timestamp")->type(), core::ValueType::PendingTimestamp);
    // No server version of this document exists yet, so there is no seq to carry over.
    EXPECT_EQ(view.results()[0].seq, 0u);
    EXPECT_EQ(*field(view.results()[2], "text"), Value("edited"));
    EXPECT_EQ(view.results()[2].seq, 1u) << "a pending change keeps the server's seq of what it changes";
    ASSERT_EQ(out.size(), 3u);
    // Each position is reported in ascending order, so replaying on an empty list only ever
    // appends.
    for (std::size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].type, ChangeType::Added);
        EXPECT_EQ(out[i].newIndex, static_cast<int>(i));
    }
}

TEST(LocalView, SentMessageIsNewestUntilConfirmedThenTakesTheServersTimeWithoutBookkeepingEvents) {
    PendingWrites pending;
    LocalView view(newestFirst(), 1);
    std::vector<Change> out;
    view.resetServer({message("b", 20, "b", 2), message("a", 10, "a", 1)}, pending, out);
    // Cleared so that the checks below see only the changes caused by sending the message.
    out.clear();

    // A clock far ahead of the server's still sorts below a pending timestamp.
    const PendingWrites::BatchNo batch = pending.add({setMessage("m", "hi")});
    view.refresh(pending.idsIn(batch, kMessages), pending, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].type, ChangeType::Added);
    EXPECT_EQ(out[0].newIndex, 0);
    out.clear();

    // The server publishes the commit before it answers: same fields, only the time is real now,
    // which the pending write still covers.
    view.applyServerChanges({Change{ChangeType::Added, message("m", 15, "hi", 3), -1, 1}}, pending, out);
    EXPECT_TRUE(out.empty()) << "the pending write hides the server's version until the reply";

    // The empty list means that no query has to keep the batch. The refresh that follows is what
    // uncovers the server's version: the pending time gives way to 15, which sorts between 20 and
    // 10.
    pending.acknowledge(batch, {});
    view.refresh({"m"}, pending, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].type, ChangeType::Modified);
    EXPECT_EQ(out[0].oldIndex, 0);
    EXPECT_EQ(out[0].newIndex, 1) << "the server's time puts it between the others";
    EXPECT_EQ(ids(view.results()), (std::vector<std::string>{"b", "m", "a"}));
    EXPECT_EQ(*field(view.results()[1], "timestamp"), Value(at(15)));
    EXPECT_EQ(view.results()[1].seq, 3u);
    out.clear();

    // The same data again (a bookkeeping-only update) changes nothing visible.
    view.applyServerChanges({Change{ChangeType::Modified, message("m", 15, "hi", 4), 1, 1}}, pending, out);
    EXPECT_TRUE(out.empty());
}

// One batch holds an update, a new document and a delete, so undoing it has to restore old text,
// remove a document and bring one back.
TEST(LocalView, RefusedBatchIsRolledBack) {
    PendingWrites pending;
    LocalView view(newestFirst(), 1);
    std::vector<Change> out;
    view.resetServer({message("b", 20, "b", 2), message("a", 10, "a", 1)}, pending, out);
    // A copy, because it has to survive the changes made to the view below.
    const std::vector<Document> before = view.results();
    out.clear();

    const auto batch = pending.add({updateText("a", "edited"), setMessage("new", "x"),
                                    Write{WriteKind::Delete, kMessages.child("b"), {}, true}});
    // Taken while the batch still exists. The refresh after the erase needs the same ids, and by
    // then the batch can no longer be asked for them.
    const std::vector<std::string> touched = pending.idsIn(batch, kMessages);
    view.refresh(touched, pending, out);
    EXPECT_EQ(ids(view.results()), (std::vector<std::string>{"new", "a"}));
    // Carried over to the rollback, so the second list of changes is replayed on what the first
    // one produced: [b, a] becomes [new, a] and then [b, a] again.
    std::vector<Document> shown = replay(before, out);
    out.clear();

    pending.erase(batch);
    view.refresh(touched, pending, out);
    expectSame(view.results(), before);
    expectSame(replay(shown, out), before);
}

// The second constructor argument is the number by which PendingWrites tells queries apart. Here
// waiting is 1 and current is 2, and the confirmation has to take effect for each at a different
// moment.
TEST(LocalView, ConfirmedBatchStaysForAQueryWaitingForItsFullResult) {
    PendingWrites pending;
    LocalView waiting(newestFirst(), 1);
    core::Query byId;
    byId.collection = kMessages;
    LocalView current(byId, 2);
    std::vector<Change> out;
    waiting.resetServer({message("a", 10, "a", 1)}, pending, out);
    current.resetServer({message("a", 10, "a", 1)}, pending, out);
    out.clear();

    const auto batch = pending.add({setMessage("m", "hi")});
    waiting.refresh({"m"}, pending, out);
    current.refresh({"m"}, pending, out);
    out.clear();

    // Query 1 lost its connection's events; the reply of a resent batch overtakes its new result.
    current.applyServerChanges({Change{ChangeType::Added, message("m", 15, "hi", 2), -1, 1}}, pending, out);
    // Query 1 is named as still needing the batch. Its server documents hold only a, so dropping
    // the write now would make m vanish until the new full result arrives.
    pending.acknowledge(batch, {1});
    EXPECT_TRUE(pending.appliesTo(batch, 1));
    EXPECT_FALSE(pending.appliesTo(batch, 2));
    waiting.refresh({"m"}, pending, out);
    current.refresh({"m"}, pending, out);
    ASSERT_EQ(out.size(), 1u) << "only the query that already has the server's version changes";
    EXPECT_EQ(*field(current.results()[1], "timestamp"), Value(at(15)));
    EXPECT_EQ(field(waiting.results()[0], "timestamp")->type(), core::ValueType::PendingTimestamp);
    out.clear();

    // The full result contains m itself, so resetServer also gives up query 1's hold on the batch.
    // The switch shows as a single Modified, not as a removal and an addition.
    waiting.resetServer({message("m", 15, "hi", 2), message("a", 10, "a", 1)}, pending, out);
    EXPECT_FALSE(pending.contains(batch)) << "released by the only query that kept it";
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].type, ChangeType::Modified);
    EXPECT_EQ(*field(waiting.results()[0], "timestamp"), Value(at(15)));
}

TEST(LocalView, UpdateOfADocumentThisQueryLacksUsesAnotherQuerysCopyOrWaits) {
    PendingWrites pending;
    const ServerDocument known{data(Map{{"text", Value("x")}, {"timestamp", Value(at(5))}}), 7};
    // The optional third argument looks up a document that this query lacks. The lambda captures
    // known by reference, so known must be declared before the view and outlive it.
    LocalView withElsewhere(newestFirst(), 1, [&](const std::string& id) -> std::optional<ServerDocument> {
        if (id == "k") {
            return known;
        }
        return std::nullopt;
    });
    LocalView alone(newestFirst(), 2);
    std::vector<Change> out;
    // Both views need a first result, even an empty one, because nothing is shown before it.
    withElsewhere.resetServer({}, pending, out);
    alone.resetServer({}, pending, out);

    (void)pending.add({updateText("k", "edited")});
    withElsewhere.refresh({"k"}, pending, out);
    alone.refresh({"k"}, pending, out);

    ASSERT_EQ(withElsewhere.results().size(), 1u);
    EXPECT_EQ(*field(withElsewhere.results()[0], "text"), Value("edited"));
    // The seq comes from the copy that the lookup returned, as this query has no server version of
    // its own.
    EXPECT_EQ(withElsewhere.results()[0].seq, 7u);
    EXPECT_TRUE(alone.results().empty()) << "an update of an unknown document is left to the server";
}

// ---- random sequences against a result computed from scratch ----

// A server with one collection and the core views of its listeners, as lunvik-cloud keeps them.
struct FakeServer {
    // Maps are replaced, never edited in place, so a document already handed to a view keeps its
    // old contents.
    std::map<std::string, core::MapPtr> store;
    std::uint64_t seq = 0;
    std::int64_t clock = 100;

    // Applies a batch (skipping writes that fail, as the check is not the point here) and returns
    // the documents it changed.
    std::vector<core::DocumentUpdate> commit(const std::vector<Write>& writes) {
        // The whole batch shares one seq and one commit time. Both advance even if every write in
        // it fails.
        ++seq;
        const Value now(at(++clock));
        std::vector<core::DocumentUpdate> updates;
        for (const Write& w : writes) {
            std::optional<Map> before;
            // Reads the store afresh for each write, so a later write in a batch sees the result
            // of an earlier one to the same document.
            if (auto it = store.find(w.path.last()); it != store.end()) {
                before = *it->second;
            }
            std::optional<Map> after;
            try {
                after = core::applyWrite(before, w, now);
            } catch (const core::Error&) {
                // Skips only the failing write. Those before it in the batch stay applied.
                continue;
            }
            // A null pointer stands for a deleted document, both in the branch below and in the
            // update passed to the views.
            core::MapPtr ptr = after ? data(std::move(*after)) : nullptr;
            if (ptr) {
                store[w.path.last()] = ptr;
            } else {
                store.erase(w.path.last());
            }
            updates.push_back({w.path.last(), ptr, seq});
        }
        return updates;
    }
};

// Pairs the server's view of a query with the LocalView under test. While connected is false,
// server keeps advancing and local receives none of it, which imitates lost events.
struct Listener {
    core::View server;
    LocalView local;
    std::vector<Document> shown; // what the screen built from the changes
    bool connected = true;
};

// Eight ids and few values make writes collide often. Each random draw is its own statement, so a
// seed gives the same history on every run.
Write randomWrite(std::mt19937& rng) {
    static const std::vector<std::string> kIds = {"a", "b", "c", "d", "e", "f", "g", "h"};
    const std::string& id = kIds[rng() % kIds.size()];
    const Path path = kMessages.child(id);
    // n runs from 0 to 5, and the limited query keeps only 2 and above, so writes move documents
    // in and out of it.
    const auto n = Value(static_cast<std::int64_t>(rng() % 6));
    switch (rng() % 5) {
    case 0:
        return Write{
            WriteKind::Set, path, {{"n", n}, {"timestamp", core::ServerTimestampTransform{}}}, false};
    case 1:
        return Write{WriteKind::Set, path, {{"n", n}}, true};
    case 2:
        // Neither query sorts or filters by tags, so this alters a document's data without giving
        // it a reason to move.
        return Write{WriteKind::Update, path, {{"tags", core::ArrayUnionTransform{{n}}}}, true};
    case 3:
        return Write{WriteKind::Update, path, {{"timestamp", core::ServerTimestampTransform{}}}, true};
    default:
        return Write{WriteKind::Delete, path, {}, true};
    }
}

// The local result from scratch: the server's documents of the query with the pending writes that
// the query shows, ordered by a fresh view.
std::vector<Document> fromScratch(const core::View& server, const core::Query& query,
                                  const PendingWrites& pending, PendingWrites::Target target) {
    std::map<std::string, Document> docs;
    for (const Document& d : server.results()) {
        docs[d.id] = d;
    }
    std::vector<std::string> touched = pending.idsIn(kMessages, target);
    for (const std::string& id : touched) {
        std::optional<Map> state;
        if (auto it = docs.find(id); it != docs.end()) {
            state = *it->second.data;
        }
        for (const PendingWrites::Pending& w : pending.writesTo(kMessages, id, target)) {
            try {
                state = core::applyWrite(state, *w.write, Value(core::PendingTimestamp{w.batch}));
            } catch (const core::Error&) {
            }
        }
        if (state) {
            docs[id] = Document{id, data(std::move(*state)), 0};
        } else {
            docs.erase(id);
        }
    }
    core::View view(query);
    std::vector<Document> all;
    for (auto& [id, d] : docs) {
        all.push_back(d);
    }
    view.reset(std::move(all));
    return view.results();
}

// Two queries share one server and one set of pending writes: one sorted by time, and one with a
// filter, an order and a limit, where a single write can move several documents across the edge.
TEST(LocalView, RandomHistoriesMatchAResultComputedFromScratchAndReplayExactly) {
    core::Query limited;
    limited.collection = kMessages;
    limited.filters.push_back({"n", core::FilterOp::GreaterOrEqual, Value(2)});
    limited.orderBy = core::OrderBy{"n", false};
    limited.limit = 3;
    // The position in this vector doubles as the query's number in PendingWrites, both for the
    // views and for the holders of a batch.
    const std::vector<core::Query> queries = {newestFirst(), limited};

    for (unsigned seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        FakeServer server;
        PendingWrites pending;
        std::vector<std::unique_ptr<Listener>> listeners;
        for (std::size_t i = 0; i < queries.size(); ++i) {
            // No lookup is passed, so an update of a document the query lacks is left to the
            // server, which matches fromScratch.
            listeners.push_back(std::make_unique<Listener>(Listener{
                core::View(queries[i]), LocalView(queries[i], static_cast<PendingWrites::Target>(i)), {}}));
        }
        std::vector<PendingWrites::BatchNo> unsent; // in commit order
        std::vector<Change> out;

        auto publish = [&](const std::vector<core::DocumentUpdate>& updates) {
            for (auto& l : listeners) {
                std::vector<Change> serverChanges;
                // Applied even when the listener is disconnected. Only the delivery below is
                // skipped, and the next full result makes up for it.
                l->server.apply(updates, serverChanges);
                if (l->connected && !serverChanges.empty()) {
                    out.clear();
                    l->local.applyServerChanges(serverChanges, pending, out);
                    l->shown = replay(l->shown, out);
                }
            }
        };
        // Includes disconnected listeners, since a user's own writes show up without a connection.
        auto refreshAll = [&](const std::vector<std::string>& touched) {
            for (auto& l : listeners) {
                out.clear();
                l->local.refresh(touched, pending, out);
                l->shown = replay(l->shown, out);
            }
        };
        for (auto& l : listeners) {
            out.clear();
            l->local.resetServer(l->server.results(), pending, out);
            l->shown = replay({}, out);
        }

        for (int step = 0; step < 150; ++step) {
            // Of ten values, three commit from another client, three add a pending batch, two
            // confirm, one refuses and one toggles a connection. With nothing unsent, 6 to 8 also
            // fall through to the toggle.
            const unsigned op = rng() % 10;
            if (op < 3) {
                // Another client commits.
                publish(server.commit({randomWrite(rng)}));
            } else if (op < 6) {
                std::vector<Write> writes;
                for (unsigned i = 0, n = 1 + rng() % 2; i < n; ++i) {
                    writes.push_back(randomWrite(rng));
                }
                std::vector<std::string> touched;
                // The ids are collected first because the writes are moved into the pending set
                // just below.
                for (const Write& w : writes) {
                    touched.push_back(w.path.last());
                }
                unsent.push_back(pending.add(std::move(writes)));
                refreshAll(touched);
            } else if (op < 8 && !unsent.empty()) {
                // The oldest batch is confirmed: published first, then the reply.
                const auto batch = unsent.front();
                unsent.erase(unsent.begin());
                // The ids and a copy of the writes are taken before the acknowledgement, which may
                // drop the batch.
                const std::vector<std::string> touched = pending.idsIn(batch, kMessages);
                const std::vector<Write> writes = *pending.writes(batch);
                std::vector<PendingWrites::Target> holders;
                // A disconnected listener will miss the commit published below, so it has to keep
                // the batch. If only the second is disconnected, the holders are {1}.
                for (std::size_t i = 0; i < listeners.size(); ++i) {
                    if (!listeners[i]->connected) {
                        holders.push_back(static_cast<PendingWrites::Target>(i));
                    }
                }
                // This order matters. Publishing first puts the server's version under the pending
                // write; acknowledging before that would uncover the old state for a moment.
                publish(server.commit(writes));
                pending.acknowledge(batch, holders);
                refreshAll(touched);
            } else if (op < 9 && !unsent.empty()) {
                // A batch is refused.
                const std::size_t i = rng() % unsent.size();
                // Any unsent batch can be refused, not just the oldest, so later batches must
                // survive the removal of one they were stacked on.
                const auto batch = unsent[i];
                unsent.erase(unsent.begin() + static_cast<std::ptrdiff_t>(i));
                const std::vector<std::string> touched = pending.idsIn(batch, kMessages);
                pending.erase(batch);
                refreshAll(touched);
            } else {
                // A listener loses its connection, or gets its full result again.
                Listener& l = *listeners[rng() % listeners.size()];
                if (l.connected) {
                    l.connected = false;
                } else {
                    l.connected = true;
                    out.clear();
                    // Reports the difference from what is on screen now, so it is replayed on the
                    // shown list, unlike the very first result, which starts from an empty one. It
                    // also releases batches held for this query.
                    l.local.resetServer(l.server.results(), pending, out);
                    l.shown = replay(l.shown, out);
                }
            }
            for (std::size_t i = 0; i < listeners.size(); ++i) {
                Listener& l = *listeners[i];
                SCOPED_TRACE("step " + std::to_string(step) + " query " + std::to_string(i));
                // Holds for disconnected listeners too: whatever the view contains, its reported
                // changes must have built the same list.
                expectSame(l.shown, l.local.results());
                // While disconnected, the server's view may be ahead of the local one, so
                // comparing them would report differences that are expected.
                if (l.connected) {
                    expectSame(l.local.results(), fromScratch(l.server, queries[i], pending,
                                                              static_cast<PendingWrites::Target>(i)));
                    // The server's versions, kept beside the local ones, are exactly the server's.
                    EXPECT_EQ(l.local.serverSize(), l.server.size());
                    for (const Document& d : l.server.results()) {
                        const std::optional<ServerDocument> kept = l.local.serverDocument(d.id);
                        ASSERT_TRUE(kept) << d.id;
                        EXPECT_EQ(*kept->data, *d.data) << d.id;
                    }
                }
                // A failed ASSERT inside expectSame leaves only that helper. Returning here ends
                // the test at the first bad step, before later steps bury it in follow-on
                // failures.
                if (HasFailure()) {
                    return;
                }
            }
        }
    }
}

} // namespace
} // namespace lunvik::services
