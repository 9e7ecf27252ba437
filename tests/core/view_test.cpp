/*
 * Checks an incrementally maintained query result against the same result computed from scratch.
 * The two randomized tests keep a map of the true documents, feed the same updates to the map and
 * to a View, and compare with the map both the view's result and the old result with the reported
 * changes replayed on it. The first hands the view the whole collection; the second hands it a
 * bounded prefix and answers its requests for more from a simulated ordered storage. The remaining
 * tests pin exact change lists and results for small cases, such as a full window, equal data, a
 * timeline and repeated ids.
 */
#include "core/view.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <random>

namespace lunvik::core {
namespace {

// The map moves into shared, constant storage, so the documents in the truth map and the updates
// built from it can point to one content. A rewrite that must be recognised by content needs its
// own call.
MapPtr data(Map m) {
    return std::make_shared<const Map>(std::move(m));
}

Query on(std::string collection) {
    Query q;
    q.collection = Path::parse(collection);
    return q;
}

std::vector<std::string> ids(const std::vector<Document>& docs) {
    std::vector<std::string> out;
    for (const Document& d : docs) {
        out.push_back(d.id);
    }
    return out;
}

// Replays changes on a result as a listener does, checking each change against what it refers to.
std::vector<Document> replay(std::vector<Document> list, const std::vector<Change>& changes) {
    // Indices refer to the list as the earlier changes left it, not to the original result, so the
    // order of changes matters. After a removal from 20 documents an addition at 19 is valid,
    // because 19 is then the size.
    for (const Change& c : changes) {
        switch (c.type) {
        case ChangeType::Removed:
            EXPECT_GE(c.oldIndex, 0);
            EXPECT_LT(c.oldIndex, static_cast<int>(list.size()));
            // EXPECT records a failure and carries on, so the range is tested again here. Without
            // the early return a bad index would reach the vector access and crash instead of
            // reporting.
            if (c.oldIndex < 0 || c.oldIndex >= static_cast<int>(list.size())) {
                return list;
            }
            EXPECT_EQ(list[c.oldIndex].id, c.doc.id) << "removed names another document";
            list.erase(list.begin() + c.oldIndex);
            break;
        case ChangeType::Added:
            EXPECT_GE(c.newIndex, 0);
            EXPECT_LE(c.newIndex, static_cast<int>(list.size()));
            if (c.newIndex < 0 || c.newIndex > static_cast<int>(list.size())) {
                return list;
            }
            list.insert(list.begin() + c.newIndex, c.doc);
            break;
        case ChangeType::Modified:
            EXPECT_GE(c.oldIndex, 0);
            EXPECT_LT(c.oldIndex, static_cast<int>(list.size()));
            if (c.oldIndex < 0 || c.oldIndex >= static_cast<int>(list.size())) {
                return list;
            }
            EXPECT_EQ(list[c.oldIndex].id, c.doc.id) << "modified names another document";
            // The two indices of a modification count differently: oldIndex with the document
            // still in the list, newIndex after it is taken out. Moving the first of three to the
            // end is therefore 0 to 2, where 2 equals the shortened size.
            list.erase(list.begin() + c.oldIndex);
            EXPECT_GE(c.newIndex, 0);
            EXPECT_LE(c.newIndex, static_cast<int>(list.size()));
            if (c.newIndex < 0 || c.newIndex > static_cast<int>(list.size())) {
                return list;
            }
            list.insert(list.begin() + c.newIndex, c.doc);
            break;
        }
    }
    return list;
}

void expectSameDocs(const std::vector<Document>& actual, const std::vector<Document>& expected) {
    // ASSERT leaves this function but not the calling test. It keeps the loop from indexing lists
    // of different lengths, and callers that must stop look at HasFailure themselves.
    ASSERT_EQ(ids(actual), ids(expected));
    for (std::size_t i = 0; i < actual.size(); ++i) {
        // Contents are compared, not pointers, so both documents need non-null data. The seq is
        // not looked at here.
        EXPECT_EQ(*actual[i].data, *expected[i].data) << "at " << i;
    }
}

// The result computed from scratch: every matching document, sorted, reversed, cut.
std::vector<Document> expectedResult(const Query& q, const std::map<std::string, Document>& docs) {
    std::vector<Document> out;
    for (const auto& [id, doc] : docs) {
        // The data is dereferenced unchecked: the map must hold no deleted documents, which the
        // tests ensure by erasing an id when its data is null.
        if (matches(q, *doc.data)) {
            out.push_back(doc);
        }
    }
    // The id is part of the comparison, so documents with equal keys still have one definite order
    // and the result can be compared position by position.
    std::stable_sort(out.begin(), out.end(), [&](const Document& a, const Document& b) {
        return compareKeys(sortKey(q, *a.data), a.id, sortKey(q, *b.data), b.id) < 0;
    });
    // Reversing the whole list also reverses the ids among equal keys: d1 and d2 with the same n
    // come out as d2, d1. The view has to break ties the same way in a descending query.
    if (q.orderBy && q.orderBy->descending) {
        std::reverse(out.begin(), out.end());
    }
    // The cut comes after the reversal, so a descending limit keeps the greatest keys, not the
    // smallest.
    if (q.limit && out.size() > *q.limit) {
        out.resize(*q.limit);
    }
    return out;
}

// One query variant to run the random steps on. An empty order leaves ordering by id, an empty
// limit means no window, and the name goes into the failure trace.
struct Shape {
    const char* name;
    std::optional<OrderBy> order;
    std::optional<std::uint32_t> limit;
    bool filtered;
};

// The query of a shape on "items"; a filtered one keeps low <= n < high.
Query queryOf(const Shape& shape, int low, int high) {
    Query q = on("items");
    q.orderBy = shape.order;
    q.limit = shape.limit;
    if (shape.filtered) {
        // Both conditions are on the field that the ordered shapes sort by. With 1 and 4, the
        // values 1, 2, 2.5 and 3 pass while 0, 4 and text do not.
        q.filters = {{"n", FilterOp::GreaterOrEqual, low}, {"n", FilterOp::Less, high}};
    }
    return q;
}

TEST(View, ReplayingChangesAlwaysGivesTheResult) {
    const std::vector<Shape> shapes = {
        {"by id", std::nullopt, std::nullopt, false},
        {"by id, limited", std::nullopt, 3, false},
        {"ascending", OrderBy{"n", false}, std::nullopt, false},
        {"descending", OrderBy{"n", true}, std::nullopt, false},
        {"ascending, limited", OrderBy{"n", false}, 4, false},
        {"descending, limited", OrderBy{"n", true}, 4, false},
        {"descending, filtered", OrderBy{"n", true}, std::nullopt, true},
        {"ascending, limited, filtered", OrderBy{"n", false}, 3, true},
        {"descending, limited to one, filtered", OrderBy{"n", true}, 1, true},
        {"by id, limited, filtered", std::nullopt, 2, true},
    };
    // The fixed seed makes a failing step repeatable with the same standard library. The
    // distribution's mapping is not fixed by the C++ standard, so another library may walk through
    // other steps.
    std::mt19937 rng(20240601);
    auto pick = [&rng](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    // Small spaces of ids, keys and contents, so that ties, equal rewrites, moves across the window
    // edge and documents entering and leaving the filter all happen often.
    auto randomData = [&]() -> MapPtr {
        // Null data stands for a deletion, about one draw in six, and may well name an id that
        // does not exist.
        if (pick(6) == 0) {
            return nullptr;
        }
        Map m;
        switch (pick(7)) {
        case 0:
            break; // no order field: sorts as null, fails the filter
        case 1:
            m.set("n", "text");
            break;
        case 2:
            m.set("n", 2.5);
            break;
        default:
            // Four draws in seven end here with n from 0 to 4, so with ten ids equal keys are
            // frequent and the tie order by id is really exercised.
            m.set("n", pick(5));
            break;
        }
        // This field is neither sorted nor filtered on. A write that differs in it alone must be
        // reported as a modification that stays in place.
        m.set("v", pick(2));
        return data(std::move(m));
    };

    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        const Query q = queryOf(shape, 1, 4);
        std::map<std::string, Document> truth;
        std::uint64_t seq = 1;
        std::vector<Document> initial;
        for (int i = 0; i < 5; ++i) {
            Document d{"d" + std::to_string(pick(10)), randomData(), seq++};
            // A repeated id is skipped in both places, so the map and the initial list hold the
            // same state for it.
            if (d.data && !truth.count(d.id)) {
                truth[d.id] = d;
                initial.push_back(d);
            }
        }
        View view(q);
        view.reset(initial);
        expectSameDocs(view.results(), expectedResult(q, truth));

        // The steps stop at the first failure, because the later ones would build on a view that
        // is already wrong and bury the cause.
        for (int step = 0; step < 400 && !testing::Test::HasFailure(); ++step) {
            std::vector<DocumentUpdate> updates;
            const int count = 1 + pick(3);
            // A batch may name the same id twice with one shared seq. The map ends with the last
            // state, so the view must apply the updates in the order given.
            for (int i = 0; i < count; ++i) {
                DocumentUpdate u{"d" + std::to_string(pick(10)), randomData(), seq};
                // Rewriting the same content is common in practice (a merge that changes nothing).
                if (pick(5) == 0 && truth.count(u.id)) {
                    // The content is copied into a new map, so the view cannot recognise the
                    // rewrite by its pointer. The count check comes first because operator[] would
                    // insert an empty document for an unknown id.
                    u.data = data(Map(*truth[u.id].data));
                }
                if (u.data) {
                    truth[u.id] = Document{u.id, u.data, seq};
                } else {
                    truth.erase(u.id);
                }
                updates.push_back(u);
            }
            ++seq;
            // The copy has to be taken before apply, since it is the list that the changes start
            // from.
            const std::vector<Document> before = view.results();
            std::vector<Change> changes;
            view.apply(updates, changes);
            SCOPED_TRACE("step " + std::to_string(step));
            const std::vector<Document> expected = expectedResult(q, truth);
            expectSameDocs(view.results(), expected);
            expectSameDocs(replay(before, changes), expected);
            ASSERT_EQ(view.size(), expected.size());
            for (std::size_t i = 0; i < expected.size(); ++i) {
                // Equal data emits no change, so neither comparison above would notice an outdated
                // seq. It has to be checked on its own.
                EXPECT_EQ(view.at(i).seq, expected[i].seq) << "the newest write's seq is kept";
            }
            Query all = q;
            // matchingCount includes the documents beyond the window, so it is held against the
            // same query without its limit.
            all.limit.reset();
            EXPECT_EQ(view.matchingCount(), expectedResult(all, truth).size());
        }
    }
}

// Every stored document in query order, matching or not: what a storage index walks.
std::vector<Document> storageOrder(const Query& q, const std::map<std::string, Document>& docs) {
    // The filter is left out on purpose: pages read from this order contain documents that do not
    // match, and the view has to drop them itself.
    std::vector<Document> out;
    for (const auto& [id, doc] : docs) {
        out.push_back(doc);
    }
    std::stable_sort(out.begin(), out.end(), [&](const Document& a, const Document& b) {
        return compareKeys(sortKey(q, *a.data), a.id, sortKey(q, *b.data), b.id) < 0;
    });
    if (q.orderBy && q.orderBy->descending) {
        std::reverse(out.begin(), out.end());
    }
    return out;
}

// Up to `count` stored documents after `after` in query order, and where the read ended (nullopt:
// at the end of the collection).
std::pair<std::vector<Document>, std::optional<View::Position>>
readAfter(const Query& q, const std::map<std::string, Document>& docs,
          const std::optional<View::Position>& after, std::size_t count) {
    const bool descending = q.orderBy && q.orderBy->descending;
    std::vector<Document> page;
    for (const Document& d : storageOrder(q, docs)) {
        if (after) {
            // A position is a key and an id, not an index, so reading can resume there even after
            // the document it came from was deleted or moved.
            const auto c = compareKeys(sortKey(q, *d.data), d.id, after->key, after->id);
            // Whatever lies at or before the position is skipped. Ascending after key 3 and id d4,
            // the document (3, d4) is left out and (3, d5) is read; descending, the comparison is
            // turned round.
            if (descending ? c >= 0 : c <= 0) {
                continue;
            }
        }
        page.push_back(d);
        // A page that fills up reports a position even if it took the very last document. The next
        // read then returns an empty page and nullopt, so callers must accept an empty page. The
        // count must be at least one.
        if (page.size() == count) {
            const Document& last = page.back();
            return {page, View::Position{sortKey(q, *last.data), last.id}};
        }
    }
    return {page, std::nullopt};
}

// The view knows the first part of the stored order and the position where that part ends. After
// each batch it may ask for more, and the changes from the batch and from the refill must together
// lead from the old window to the new one.
TEST(View, APrefixRefilledFromStorageReplaysLikeTheWholeCollection) {
    const std::vector<Shape> shapes = {
        {"by id, limited", std::nullopt, 3, false},
        {"ascending, limited", OrderBy{"n", false}, 4, false},
        {"descending, limited", OrderBy{"n", true}, 4, false},
        {"descending, limited to one, filtered", OrderBy{"n", true}, 1, true},
        {"ascending, limited, filtered", OrderBy{"n", false}, 3, true},
    };
    std::mt19937 rng(20261217);
    auto pick = [&rng](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    auto randomData = [&]() -> MapPtr {
        if (pick(5) == 0) {
            return nullptr;
        }
        Map m;
        if (pick(8) != 0) {
            // Keys from 0 to 11 over sixty ids spread the documents further than in the first test
            // but still produce ties. One draw in eight has no n.
            m.set("n", pick(12));
        }
        m.set("v", pick(2));
        return data(std::move(m));
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        const Query q = queryOf(shape, 2, 9);
        // More documents than a prefix holds, so that it is let go of and read again often.
        std::map<std::string, Document> truth;
        std::uint64_t seq = 1;
        for (int i = 0; i < 60; ++i) {
            Document d{"d" + std::to_string(pick(60)), randomData(), seq++};
            if (d.data) {
                // A repeated id simply overwrites here, because the view is filled from the
                // finished map. A null draw leaves an earlier document in place.
                truth[d.id] = d;
            }
        }
        View view(q);
        // The first read takes two documents more than the window holds. In a filtered shape fewer
        // of them may match than the limit asks for, hence the refill before the first comparison.
        auto [first, boundary] = readAfter(q, truth, std::nullopt, *q.limit + 2);
        view.resetPrefix(first, boundary);
        // Pages of two, so that one refill often takes several reads.
        auto refill = [&](std::vector<Change>& out) {
            for (int reads = 0; view.wantsMore(); ++reads) {
                // Sixty ids make at most 30 full pages of two and an empty one, so 100 reads mean
                // that the view makes no progress. The ASSERT leaves the lambda; HasFailure then
                // ends the step loop.
                ASSERT_LT(reads, 100) << "the prefix never fills";
                // Each read starts from the boundary that the previous extend left, so the
                // boundary has to move on or the same page would come again.
                auto [page, end] = readAfter(q, truth, view.boundary(), 2);
                view.extend(page, end, out);
            }
        };
        std::vector<Change> ignored;
        refill(ignored);
        expectSameDocs(view.results(), expectedResult(q, truth));

        for (int step = 0; step < 600 && !testing::Test::HasFailure(); ++step) {
            std::vector<DocumentUpdate> updates;
            for (int i = 0, n = 1 + pick(3); i < n; ++i) {
                DocumentUpdate u{"d" + std::to_string(pick(60)), randomData(), seq};
                if (u.data) {
                    truth[u.id] = Document{u.id, u.data, seq};
                } else {
                    truth.erase(u.id);
                }
                updates.push_back(u);
            }
            ++seq;
            SCOPED_TRACE("step " + std::to_string(step));
            const std::vector<Document> before = view.results();
            std::vector<Change> changes;
            view.apply(updates, changes);
            // Refilling writes into the same list that apply filled, so extend must append to it.
            // A document entering from storage continues the index sequence that the batch began.
            refill(changes);
            const std::vector<Document> expected = expectedResult(q, truth);
            expectSameDocs(view.results(), expected);
            expectSameDocs(replay(before, changes), expected);
            // The bound is checked after the refill, when the prefix is at its fullest, so a view
            // that quietly gathers the whole collection fails.
            EXPECT_LE(view.matchingCount(), *q.limit + view.prefixSlack())
                << "the prefix grows past its bound";
        }
    }
}

// A list of people by name, twenty at a time.
std::vector<Document> people(int count) {
    std::vector<Document> docs;
    for (int i = 0; i < count; ++i) {
        // The padding makes the text order follow the numbers: p02 sorts before p10, while p2
        // would come after it. This holds up to a count of 100.
        const std::string name = (i < 10 ? "p0" : "p") + std::to_string(i);
        docs.push_back(Document{"id-" + name, data(Map{{"name", name}}), 1});
    }
    return docs;
}

TEST(View, RemovingFromAFullWindowBringsTheNextOneIn) {
    Query q = on("users");
    q.orderBy = OrderBy{"name", false};
    q.limit = 20;
    View view(q);
    view.reset(people(25));
    ASSERT_EQ(view.size(), 20u);
    EXPECT_EQ(view.matchingCount(), 25u);

    std::vector<Change> changes;
    // The window holds p00 to p19. Taking out index 5 leaves 19 documents, so p20 enters at index
    // 19, the new end.
    view.apply({DocumentUpdate{"id-p05", nullptr, 2}}, changes);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].type, ChangeType::Removed);
    EXPECT_EQ(changes[0].oldIndex, 5);
    EXPECT_EQ(changes[0].doc.id, "id-p05");
    EXPECT_EQ(changes[1].type, ChangeType::Added);
    EXPECT_EQ(changes[1].newIndex, 19);
    EXPECT_EQ(changes[1].doc.id, "id-p20");
    EXPECT_EQ(view.at(19).id, "id-p20");

    // A new first name pushes the last one out of the window first.
    changes.clear();
    view.apply({DocumentUpdate{"id-new", data(Map{{"name", "a"}}), 3}}, changes);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].type, ChangeType::Removed);
    EXPECT_EQ(changes[0].oldIndex, 19);
    EXPECT_EQ(changes[0].doc.id, "id-p20");
    EXPECT_EQ(changes[1].type, ChangeType::Added);
    EXPECT_EQ(changes[1].newIndex, 0);

    // A change beyond the window is not visible.
    changes.clear();
    // With p05 gone and the new name in front, p23 lies outside the twenty visible ones. Its
    // rewrite replaces a document, so the matching count stays at 25.
    view.apply({DocumentUpdate{"id-p23", data(Map{{"name", "p23"}, {"photo", "x"}}), 4}}, changes);
    EXPECT_TRUE(changes.empty());
    EXPECT_EQ(view.matchingCount(), 25u);
}

TEST(View, EqualDataEmitsNothingButKeepsTheNewerSeq) {
    Query q = on("users");
    q.orderBy = OrderBy{"name", false};
    View view(q);
    view.reset(people(3));
    std::vector<Change> changes;
    view.apply({DocumentUpdate{"id-p01", data(Map{{"name", "p01"}}), 7}}, changes);
    EXPECT_TRUE(changes.empty());
    EXPECT_EQ(view.at(1).seq, 7u);

    // 1 and 1.0 are the same value: only the first of these changes anything.
    view.apply({DocumentUpdate{"id-p01", data(Map{{"name", "p01"}, {"age", 1}}), 8},
                DocumentUpdate{"id-p01", data(Map{{"name", "p01"}, {"age", 1.0}}), 9}},
               changes);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].type, ChangeType::Modified);
    EXPECT_EQ(changes[0].oldIndex, 1);
    EXPECT_EQ(changes[0].newIndex, 1);
    EXPECT_EQ(view.at(1).seq, 9u);
}

TEST(View, ChatTimelineNewestFirst) {
    Query q = on("rooms/Genel/messages");
    q.orderBy = OrderBy{"timestamp", true};
    View view(q);
    std::vector<Document> history;
    for (int i = 0; i < 1000; ++i) {
        history.push_back(Document{"m" + std::to_string(i), data(Map{{"timestamp", Timestamp{i, 0}}}), 1});
    }
    // Shuffling makes sure the order comes from the view's own sorting and not from the order of
    // the input.
    std::shuffle(history.begin(), history.end(), std::mt19937(7));
    view.reset(std::move(history));
    ASSERT_EQ(view.size(), 1000u);
    EXPECT_EQ(view.at(0).id, "m999");
    EXPECT_EQ(view.at(999).id, "m0");

    // Sent locally: the pending timestamp is newer than every real one.
    std::vector<Change> changes;
    view.apply({DocumentUpdate{"mine", data(Map{{"timestamp", PendingTimestamp{}}, {"text", "hi"}}), 0}},
               changes);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].type, ChangeType::Added);
    EXPECT_EQ(changes[0].newIndex, 0);

    // Confirmed with the commit time: still the newest, modified in place.
    changes.clear();
    view.apply({DocumentUpdate{"mine", data(Map{{"timestamp", Timestamp{5000, 0}}, {"text", "hi"}}), 2}},
               changes);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].type, ChangeType::Modified);
    EXPECT_EQ(changes[0].oldIndex, 0);
    EXPECT_EQ(changes[0].newIndex, 0);

    // An old message deleted near the end of the timeline.
    changes.clear();
    // With the new message at index 0, message i stands at 1000 - i, so m1 is at 999 and only m0
    // follows it.
    view.apply({DocumentUpdate{"m1", nullptr, 3}}, changes);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].type, ChangeType::Removed);
    EXPECT_EQ(changes[0].oldIndex, 999);
    EXPECT_EQ(view.size(), 1000u);
}

TEST(View, ResetLeavesOutWhatDoesNotMatch) {
    Query q = on("users");
    q.filters = {{"age", FilterOp::GreaterOrEqual, 18}};
    View view(q);
    // The five documents cover a match, a number too small, text that is not compared with a
    // number, missing data, and 18.0, which meets the inclusive bound of the integer 18.
    view.reset({Document{"a", data(Map{{"age", 30}}), 1}, Document{"b", data(Map{{"age", 12}}), 1},
                Document{"c", data(Map{{"age", "40"}}), 1}, Document{"d", nullptr, 1},
                Document{"e", data(Map{{"age", 18.0}}), 1}});
    EXPECT_EQ(ids(view.results()), (std::vector<std::string>{"a", "e"}));

    // Stopping to match is a removal; starting to match an addition.
    std::vector<Change> changes;
    // The batch goes from (a, e) over (e) to (b, e). That is why b is added at 0: the index counts
    // after a has gone.
    view.apply(
        {DocumentUpdate{"a", data(Map{{"age", 17}}), 2}, DocumentUpdate{"b", data(Map{{"age", 19}}), 2}},
        changes);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].type, ChangeType::Removed);
    EXPECT_EQ(changes[0].doc.id, "a");
    EXPECT_EQ(changes[1].type, ChangeType::Added);
    EXPECT_EQ(changes[1].newIndex, 0);
    EXPECT_EQ(ids(view.results()), (std::vector<std::string>{"b", "e"}));
}

TEST(View, ResetWithARepeatedIdKeepsOneState) {
    Query q = on("users");
    q.orderBy = OrderBy{"n", false};
    View view(q);
    view.reset({Document{"a", data(Map{{"n", 5}}), 1}, Document{"b", data(Map{{"n", 4}}), 1},
                Document{"a", data(Map{{"n", 3}}), 2}});
    // Which of the two states of a survives is left open; the rule tested is that one of them
    // does.
    const std::vector<std::string> kept = ids(view.results());
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(std::count(kept.begin(), kept.end(), "a"), 1);
    // The view stays whole: the id is found and leaves no copy behind.
    std::vector<Change> changes;
    view.apply({DocumentUpdate{"a", nullptr, 3}}, changes);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].type, ChangeType::Removed);
    EXPECT_EQ(ids(view.results()), (std::vector<std::string>{"b"}));
}

} // namespace
} // namespace lunvik::core
