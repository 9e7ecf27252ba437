// The ordered result of one query, kept up to date document by document, and the changes each
// update makes to it (added, modified, removed, with positions). The server keeps one per live query;
// a client keeps them for its local results.
#pragma once

#include "core/query.h"
#include "core/value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lunvik::core {

struct Document {
    std::string id;
    MapPtr data;           // never null inside a view
    std::uint64_t seq = 0; // sequence number of the commit that last wrote it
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

    // A place in the query's order: a document's sort key and id.
    struct Position {
        Value key;
        std::string id;
    };
    // A limited view may hold a prefix of its order rather than every match: the matches up to
    // `boundary` (nullopt: all of them, as reset()). Documents that sort after the boundary are
    // not held; once fewer than the limit are, wantsMore() asks for the next ones, which extend()
    // takes. Without a limit the prefix is a window: every match up to the boundary is visible,
    // and it grows only when its reader asks.
    void resetPrefix(std::vector<Document> documents, std::optional<Position> boundary);
    [[nodiscard]] const std::optional<Position>& boundary() const { return _boundary; }
    [[nodiscard]] bool wantsMore() const;
    // The documents that come after the boundary in query order, read up to `boundary` (nullopt:
    // to the end of the collection); those that do not match are left out, and those that enter
    // the visible result are appended to `out` as added.
    void extend(std::vector<Document> documents, std::optional<Position> boundary, std::vector<Change>& out);
    // How many matches a prefix holds beyond the limit before its tail is let go.
    [[nodiscard]] std::size_t prefixSlack() const;

    // Applies the new state of some documents of the collection (in order) and appends the changes to
    // the visible result to `out`. An update whose data equals what the view holds changes nothing.
    void apply(const std::vector<DocumentUpdate>& updates, std::vector<Change>& out);

    // The visible result in query order (limited to the query's limit).
    [[nodiscard]] std::size_t size() const;
    [[nodiscard]] const Document& at(std::size_t index) const;
    [[nodiscard]] std::vector<Document> results() const;
    // Every matching document, also those beyond the limit.
    [[nodiscard]] std::size_t matchingCount() const { return _entries.size(); }
    // The matching document of this id (also beyond the limit), or nullptr.
    [[nodiscard]] const Document* find(std::string_view id) const;
    // The ids of every matching document, in no particular order.
    [[nodiscard]] std::vector<std::string> matchingIds() const;

private:
    // The key points into the document's data, which is immutable and held by the entry.
    struct Entry {
        const Value* key;
        Document doc;
    };
    // One slot of the id index: the id's hash (0: empty) and the document's sort key, which is enough
    // to find its entry by binary search. Open addressing keeps a large view free of an allocation
    // per document. Should two ids share a hash, a lookup takes the slot whose key finds its entry;
    // slots of equal hash and key are interchangeable, so the index stays exact.
    struct Slot {
        std::uint64_t hash = 0;
        const Value* key = nullptr; // the entry's key
    };
    static constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);

    [[nodiscard]] std::size_t lowerBound(const Value& key, std::string_view id) const;
    [[nodiscard]] std::size_t storageIndex(std::size_t queryIndex) const;
    [[nodiscard]] std::size_t queryIndex(std::size_t storageIndex) const;
    [[nodiscard]] std::size_t visibleLimit() const;
    // Whether (key, id) comes after the boundary in query order (never when all matches are held).
    [[nodiscard]] bool pastBoundary(const Value& key, std::string_view id) const;
    // Lets go of the matches past limit + slack, moving the boundary back to the last one kept.
    void trimPrefix();
    void applyOne(const DocumentUpdate& update, std::vector<Change>& out);
    void insert(const DocumentUpdate& update, std::uint64_t hash, const Value* key, std::vector<Change>& out);
    void remove(std::size_t slot, std::size_t storage, std::vector<Change>& out);
    void change(std::size_t slot, std::size_t storage, const DocumentUpdate& update, const Value* key,
                std::vector<Change>& out);

    [[nodiscard]] static std::uint64_t hashId(std::string_view id);
    // The slot of `id` (its entry's position in `storage`), or kNoSlot.
    [[nodiscard]] std::size_t findSlot(std::string_view id, std::uint64_t hash, std::size_t& storage) const;
    // Adds the slot of the entry at `storage`; false, adding nothing, when an entry before it has the
    // same id.
    bool addSlot(std::uint64_t hash, std::size_t storage);
    void eraseSlot(std::size_t slot);
    void rehash(std::size_t capacity);

    Query _query;
    std::optional<Position> _boundary; // set while only a prefix of the matches is held
    std::vector<Entry> _entries;       // ascending (key, id)
    std::vector<Slot> _slots;          // a power of two in size, at most half used
    std::size_t _usedSlots = 0;
};

} // namespace lunvik::core
