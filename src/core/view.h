// The ordered result of one query, kept up to date document by document, and the changes each
// update makes to it (added, modified, removed, with positions). The server keeps one per live query;
// a client keeps them for its local results.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/query.h"
#include "core/value.h"

namespace lunvik::core {

struct Document {
    std::string id;
    MapPtr data;             // never null inside a view
    std::uint64_t seq = 0;   // sequence number of the commit that last wrote it
};

enum class ChangeType { Added, Modified, Removed };

// Changes are applied one after another to the previous result: Removed takes out the entry at
// oldIndex; Added inserts at newIndex; Modified takes out the entry at oldIndex and inserts the new
// version at newIndex. Indexes are query positions at the moment the change is applied.
struct Change {
    ChangeType type = ChangeType::Added;
    Document doc; // for Removed: the document as it was
    int oldIndex = -1;
    int newIndex = -1;
};

struct DocumentUpdate {
    std::string id;
    MapPtr data; // null: the document is gone
    std::uint64_t seq = 0;
};

class View {
public:
    explicit View(Query query);

    [[nodiscard]] const Query& query() const { return _query; }

    // Replaces the content; documents that do not match the query are left out.
    void reset(std::vector<Document> documents);

    // Applies the new state of some documents of the collection (in order) and appends the changes to
    // the visible result to `out`. An update whose data equals what the view holds changes nothing.
    void apply(const std::vector<DocumentUpdate>& updates, std::vector<Change>& out);

    // The visible result in query order (limited to the query's limit).
    [[nodiscard]] std::size_t size() const;
    [[nodiscard]] const Document& at(std::size_t index) const;
    [[nodiscard]] std::vector<Document> results() const;
    // Every matching document, also those beyond the limit.
    [[nodiscard]] std::size_t matchingCount() const { return _entries.size(); }

private:
    struct Entry {
        Value key;
        Document doc;
    };
    [[nodiscard]] std::size_t lowerBound(const Value& key, std::string_view id) const;
    [[nodiscard]] std::size_t storageIndex(std::size_t queryIndex) const;
    [[nodiscard]] std::size_t queryIndex(std::size_t storageIndex) const;
    void applyUnlimited(const DocumentUpdate& update, std::vector<Change>& out);
    void applyStorage(const DocumentUpdate& update);

    Query _query;
    std::vector<Entry> _entries; // ascending (key, id)
};

} // namespace lunvik::core
