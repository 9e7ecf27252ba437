// Queries from outside, as the query of a listen request: refused with core::Error, or valid,
// encoding and decoding to itself with the same canonical key. A valid query then runs over
// documents made of its own filter values: the view's result must be exactly the matching
// documents in query order up to the limit, and the changes it reports must turn the old result
// into the new one.
#include "core/codec.h"
#include "core/view.h"
#include "fuzz_support.h"

#include <algorithm>

using namespace lunvik;

namespace {

std::optional<core::Query> decodeListen(std::string_view queryText) {
    const std::string frame =
        "{\"id\":7,\"op\":\"listen\",\"target\":3,\"query\":" + std::string(queryText) + "}";
    std::optional<core::wire::Request> decoded = fuzz::decodedRequest(frame);
    if (!decoded) {
        return std::nullopt;
    }
    const core::wire::Request& request = *decoded;
    const auto* listen = std::get_if<core::wire::Listen>(&request.body);
    if (!listen) {
        return std::nullopt; // the text ended the frame early and named another operation
    }
    const std::string encoded = core::codec::encodeRequest(request);
    std::int64_t againId = -1;
    const core::wire::Request again = core::codec::decodeRequest(encoded, againId);
    const auto* listenAgain = std::get_if<core::wire::Listen>(&again.body);
    LUNVIK_FUZZ_CHECK(listenAgain && fuzz::identical(listen->query, listenAgain->query));
    LUNVIK_FUZZ_CHECK(listen->query.canonicalKey() == listenAgain->query.canonicalKey());
    return listen->query;
}

std::vector<core::Value> valuePool(const core::Query& query) {
    std::vector<core::Value> pool = {core::Value(),
                                     core::Value(false),
                                     core::Value(true),
                                     core::Value(-1),
                                     core::Value(0),
                                     core::Value(2.5),
                                     core::Value(core::Timestamp{5, 7}),
                                     core::Value(core::PendingTimestamp{}),
                                     core::Value(""),
                                     core::Value("m"),
                                     core::Value(core::Array{}),
                                     core::Value(core::Map{{"a", 1}})};
    for (const core::Filter& f : query.filters) {
        pool.push_back(f.value);
    }
    return pool;
}

std::vector<std::string> fieldNames(const core::Query& query) {
    std::vector<std::string> names;
    for (const core::Filter& f : query.filters) {
        names.push_back(f.field);
    }
    if (query.orderBy) {
        names.push_back(query.orderBy->field);
    }
    names.push_back("other");
    return names;
}

core::MapPtr documentData(const std::vector<std::string>& names, const std::vector<core::Value>& pool,
                          std::size_t seed) {
    core::MapBuilder builder;
    for (std::size_t j = 0; j < names.size(); ++j) {
        // Some documents leave a field out, so that absence is tried too.
        if ((seed + j) % 5 != 4) {
            builder.add(names[j], pool[(seed * 7 + j * 3) % pool.size()]);
        }
    }
    return std::make_shared<const core::Map>(builder.build());
}

// What the view must show: the matching documents in query order, up to the limit.
std::vector<std::string> expectedIds(const core::Query& query, const std::vector<core::Document>& all) {
    std::vector<const core::Document*> matching;
    for (const core::Document& d : all) {
        if (core::matches(query, *d.data)) {
            matching.push_back(&d);
        }
    }
    const bool descending = query.orderBy && query.orderBy->descending;
    std::sort(matching.begin(), matching.end(), [&](const core::Document* a, const core::Document* b) {
        const auto c =
            core::compareKeys(core::sortKey(query, *a->data), a->id, core::sortKey(query, *b->data), b->id);
        return descending ? c > 0 : c < 0;
    });
    std::vector<std::string> ids;
    for (const core::Document* d : matching) {
        if (query.limit && ids.size() == *query.limit) {
            break;
        }
        ids.push_back(d->id);
    }
    return ids;
}

void checkView(const core::View& view, const std::vector<core::Document>& all) {
    const std::vector<core::Document> results = view.results();
    const std::vector<std::string> expected = expectedIds(view.query(), all);
    LUNVIK_FUZZ_CHECK(results.size() == expected.size() && view.size() == expected.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
        LUNVIK_FUZZ_CHECK(results[i].id == expected[i]);
        LUNVIK_FUZZ_CHECK(view.at(i).id == expected[i]);
        const core::Document* found = view.find(expected[i]);
        LUNVIK_FUZZ_CHECK(found && found->id == expected[i]);
    }
}

// Applies the changes to the old result as a client does.
std::vector<core::Document> replay(std::vector<core::Document> result,
                                   const std::vector<core::Change>& changes) {
    for (const core::Change& c : changes) {
        if (c.type == core::ChangeType::Removed || c.type == core::ChangeType::Modified) {
            LUNVIK_FUZZ_CHECK(c.oldIndex >= 0 && static_cast<std::size_t>(c.oldIndex) < result.size());
            LUNVIK_FUZZ_CHECK(result[static_cast<std::size_t>(c.oldIndex)].id == c.doc.id);
            result.erase(result.begin() + c.oldIndex);
        }
        if (c.type == core::ChangeType::Added || c.type == core::ChangeType::Modified) {
            LUNVIK_FUZZ_CHECK(c.newIndex >= 0 && static_cast<std::size_t>(c.newIndex) <= result.size());
            result.insert(result.begin() + c.newIndex, c.doc);
        }
    }
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::optional<core::Query> query = decodeListen(fuzz::text(data, size));
    if (!query) {
        return 0;
    }
    core::validateQuery(*query);

    const std::vector<core::Value> pool = valuePool(*query);
    const std::vector<std::string> names = fieldNames(*query);
    // Ids share a prefix and differ in the last bytes, so that equal keys are ordered by id.
    std::vector<core::Document> all;
    for (std::size_t i = 0; i < 2 * pool.size(); ++i) {
        all.push_back(core::Document{"d" + std::to_string(i % 10) + std::to_string(i),
                                     documentData(names, pool, i), 1});
    }

    // The order of keys is a strict weak order over these documents.
    for (std::size_t i = 0; i < std::min<std::size_t>(all.size(), 12); ++i) {
        const core::Value& a = core::sortKey(*query, *all[i].data);
        LUNVIK_FUZZ_CHECK(core::compareKeys(a, all[i].id, a, all[i].id) == 0);
        for (std::size_t j = 0; j < std::min<std::size_t>(all.size(), 12); ++j) {
            const core::Value& b = core::sortKey(*query, *all[j].data);
            const auto ab = core::compareKeys(a, all[i].id, b, all[j].id);
            const auto ba = core::compareKeys(b, all[j].id, a, all[i].id);
            LUNVIK_FUZZ_CHECK((ab < 0) == (ba > 0) && (ab == 0) == (ba == 0));
            LUNVIK_FUZZ_CHECK((ab == 0) == (i == j));
        }
    }

    core::View view(*query);
    const std::size_t half = all.size() / 2;
    std::vector<core::Document> present(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(half));
    view.reset(present);
    checkView(view, present);

    // One commit: the rest added, every third present one changed, every fourth deleted.
    std::vector<core::DocumentUpdate> updates;
    std::vector<core::Document> after;
    for (std::size_t i = 0; i < all.size(); ++i) {
        core::Document d = all[i];
        if (i < half && i % 4 == 1) {
            updates.push_back(core::DocumentUpdate{d.id, nullptr, 2});
            continue;
        }
        if (i >= half || i % 3 == 0) {
            d.data = documentData(names, pool, i + 11);
            d.seq = 2;
            updates.push_back(core::DocumentUpdate{d.id, d.data, 2});
        }
        after.push_back(std::move(d));
    }
    const std::vector<core::Document> before = view.results();
    std::vector<core::Change> changes;
    view.apply(updates, changes);
    checkView(view, after);
    const std::vector<core::Document> replayed = replay(before, changes);
    const std::vector<core::Document> now = view.results();
    LUNVIK_FUZZ_CHECK(replayed.size() == now.size());
    for (std::size_t i = 0; i < now.size(); ++i) {
        LUNVIK_FUZZ_CHECK(replayed[i].id == now[i].id && *replayed[i].data == *now[i].data);
    }
    return 0;
}
