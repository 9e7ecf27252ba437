/*
 * Keeps the matching documents of one query sorted by (sort key, id) in one vector and turns each
 * document update into the positional changes that carry the visible result from its old state to
 * the new. An update is looked up by id through a hash index whose slots hold a sort key instead
 * of a position, so inserting or rotating entries never invalidates it, and a binary search then
 * gives the entry. Storage is ascending whatever the query's direction; query positions are
 * mirrored for a descending one. Since lookups search the entries, index and entries must be
 * changed in a fixed order.
 */
#include "core/view.h"

#include "core/error.h"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <optional>
#include <sodium.h>

namespace lunvik::core {

namespace {

// The side of a change that has no position holds -1: an added document has no old index, a
// removed one no new index.
Change added(Document doc, std::size_t newIndex) {
    return Change{ChangeType::Added, std::move(doc), -1, static_cast<int>(newIndex)};
}

Change removed(Document doc, std::size_t oldIndex) {
    return Change{ChangeType::Removed, std::move(doc), static_cast<int>(oldIndex), -1};
}

Change modified(Document doc, std::size_t oldIndex, std::size_t newIndex) {
    return Change{ChangeType::Modified, std::move(doc), static_cast<int>(oldIndex),
                  static_cast<int>(newIndex)};
}

// Comparing the pointers first spares a deep comparison when both share one map. Two different
// pointers are both dereferenced, so neither may be null then; change() is reached only with
// update data present.
bool sameData(const MapPtr& a, const MapPtr& b) {
    return a == b || *a == *b;
}

// compareKeys with the common kinds of order field done inline: building and searching a large view
// spends most of its time here.
bool keyLess(const Value& keyA, const std::string& idA, const Value& keyB, std::string_view idB) {
    if (keyA.type() == keyB.type()) {
        std::weak_ordering c = std::weak_ordering::equivalent;
        switch (keyA.type()) {
        case ValueType::Null:
            break;
        case ValueType::Timestamp:
            c = *keyA.asTimestamp() <=> *keyB.asTimestamp();
            break;
        case ValueType::Integer:
            c = *keyA.asInteger() <=> *keyB.asInteger();
            break;
        default:
            return compareKeys(keyA, idA, keyB, idB) < 0;
        }
        // Equal order fields fall through to the id, ascending, so documents with the same key
        // still have one definite order. Two nulls always end there.
        if (c != 0) {
            return c < 0;
        }
        return std::string_view(idA) < idB;
    }
    return compareKeys(keyA, idA, keyB, idB) < 0;
}

} // namespace

View::View(Query query) : _query(std::move(query)) {}

// Without a limit this is the largest size_t, so tests such as `index < limit` need no special
// case. Adding to it would wrap, which is why prefixSlack() is 0 in that case.
std::size_t View::visibleLimit() const {
    return _query.limit ? *_query.limit : std::numeric_limits<std::size_t>::max();
}

std::size_t View::size() const {
    return std::min(_entries.size(), visibleLimit());
}

// The index is not checked: it must be below the number of held entries. Callers here also pass
// `limit - 1`, after making sure that many are held.
const Document& View::at(std::size_t index) const {
    return _entries[storageIndex(index)].doc;
}

std::vector<Document> View::results() const {
    std::vector<Document> out;
    const std::size_t n = size();
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(at(i));
    }
    return out;
}

const Document* View::find(std::string_view id) const {
    std::size_t storage = 0;
    return findSlot(id, hashId(id), storage) == kNoSlot ? nullptr : &_entries[storage].doc;
}

std::vector<std::string> View::matchingIds() const {
    std::vector<std::string> ids;
    ids.reserve(_entries.size());
    for (const Entry& e : _entries) {
        ids.push_back(e.doc.id);
    }
    return ids;
}

// Query order and storage order are the same or mirrored; both depend on the current count.
std::size_t View::storageIndex(std::size_t queryIndex) const {
    const bool descending = _query.orderBy && _query.orderBy->descending;
    // With 5 entries and a descending query, position 0 is storage 4 and position 4 is storage 0.
    // The result holds only until an entry is inserted or erased, so callers work out positions on
    // the right side of such a step.
    return descending ? _entries.size() - 1 - queryIndex : queryIndex;
}

// The mirroring is its own inverse: n - 1 - (n - 1 - i) is i, so one formula serves both
// directions.
std::size_t View::queryIndex(std::size_t storageIndex) const {
    return this->storageIndex(storageIndex);
}

// Gives the first storage position whose (key, id) is not less than the one asked for: the entry
// itself if held, otherwise the place to insert it. The entries must be sorted at the time of the
// call.
std::size_t View::lowerBound(const Value& key, std::string_view id) const {
    // New chat messages sort last: skip the search for them.
    if (_entries.empty() || keyLess(*_entries.back().key, _entries.back().doc.id, key, id)) {
        return _entries.size();
    }
    auto it = std::partition_point(_entries.begin(), _entries.end(),
                                   [&](const Entry& e) { return keyLess(*e.key, e.doc.id, key, id); });
    return static_cast<std::size_t>(it - _entries.begin());
}

void View::reset(std::vector<Document> documents) {
    _boundary.reset();
    _entries.clear();
    _entries.reserve(documents.size());
    for (Document& doc : documents) {
        if (doc.data && matches(_query, *doc.data)) {
            // The key is taken before the document is moved. Moving it hands over the pointer to
            // the map and leaves the map where it is, so the key stays valid inside the entry.
            const Value* key = &sortKey(_query, *doc.data);
            _entries.push_back(Entry{key, std::move(doc)});
        }
    }
    std::sort(_entries.begin(), _entries.end(),
              [](const Entry& a, const Entry& b) { return keyLess(*a.key, a.doc.id, *b.key, b.doc.id); });

    _slots.clear();
    _usedSlots = 0;
    // Sized so that the loop below never has to grow the table: 20 entries ask for 40 slots and
    // get 64. The power of two lets a mask replace the modulo.
    rehash(std::bit_ceil(std::max<std::size_t>(16, 2 * _entries.size())));
    // Ids are unique within a collection; should one repeat anyway, one of its states is kept. The
    // repeats go after the loop: the searches in it read every entry's key.
    std::vector<bool> repeated;
    for (std::size_t i = 0; i < _entries.size(); ++i) {
        if (!addSlot(hashId(_entries[i].doc.id), i)) {
            repeated.resize(_entries.size());
            repeated[i] = true;
        }
    }
    if (!repeated.empty()) {
        // Erasing shifts positions but leaves the index correct: a repeated entry never got a
        // slot, and the slots of the others hold keys, not positions.
        std::size_t i = 0;
        std::erase_if(_entries, [&](const Entry&) { return repeated[i++]; });
    }
}

void View::resetPrefix(std::vector<Document> documents, std::optional<Position> boundary) {
    // reset() clears the boundary, so the new one is set after it, and trimming comes last because
    // it may pull that boundary further back.
    reset(std::move(documents));
    _boundary = std::move(boundary);
    trimPrefix();
}

// A limit of 10 gives 16 spare matches and a limit of 100 gives 50. The spares refill the window
// after removals without another read.
std::size_t View::prefixSlack() const {
    return _query.limit ? std::max<std::size_t>(16, *_query.limit / 2) : 0;
}

// With no boundary all matches are held already, so a short result is simply complete.
bool View::wantsMore() const {
    return _boundary && _query.limit && _entries.size() < visibleLimit();
}

bool View::pastBoundary(const Value& key, std::string_view id) const {
    if (!_boundary) {
        return false;
    }
    const bool descending = _query.orderBy && _query.orderBy->descending;
    // Storage order is ascending; a descending query reads it from the end.
    const auto c = compareKeys(key, id, _boundary->key, _boundary->id);
    // A document exactly at the boundary is not past it; it belongs to the held prefix.
    return descending ? c < 0 : c > 0;
}

void View::trimPrefix() {
    const std::size_t keep = visibleLimit() + prefixSlack();
    if (!_query.limit || _entries.size() <= keep) {
        return;
    }
    const bool descending = _query.orderBy && _query.orderBy->descending;
    // The tail in query order: the front of storage for a descending query.
    const std::size_t drop = _entries.size() - keep;
    const std::size_t first = descending ? 0 : keep;
    // The slots go before the entries, because findSlot() locates a slot through its entry. With a
    // limit of 100 and 153 entries, 150 are kept and 3 dropped: storage 150 to 152 when ascending,
    // 0 to 2 when descending.
    for (std::size_t i = first; i < first + drop; ++i) {
        std::size_t storage = 0;
        const std::uint64_t hash = hashId(_entries[i].doc.id);
        if (const std::size_t slot = findSlot(_entries[i].doc.id, hash, storage); slot != kNoSlot) {
            eraseSlot(slot);
        }
    }
    const auto begin = _entries.begin() + static_cast<std::ptrdiff_t>(first);
    _entries.erase(begin, begin + static_cast<std::ptrdiff_t>(drop));
    // At least 16 entries remain here, as the slack is never smaller under a limit, so front() and
    // back() exist. The boundary gets its own copy of the key and id, since that entry may be
    // removed later.
    const Entry& last = descending ? _entries.front() : _entries.back();
    _boundary = Position{*last.key, last.doc.id};
}

void View::extend(std::vector<Document> documents, std::optional<Position> boundary,
                  std::vector<Change>& out) {
    // No boundary means that nothing lies beyond what is held, so there is nothing to take in.
    if (!_boundary) {
        return;
    }
    const std::size_t limit = visibleLimit();
    for (Document& doc : documents) {
        if (!doc.data || !matches(_query, *doc.data)) {
            continue;
        }
        const Value* key = &sortKey(_query, *doc.data);
        const std::uint64_t hash = hashId(doc.id);
        std::size_t storage = 0;
        if (findSlot(doc.id, hash, storage) != kNoSlot) {
            continue; // held already: what the view was told last is newer than a read
        }
        DocumentUpdate update{doc.id, doc.data, doc.seq};
        const std::size_t at = lowerBound(*key, doc.id);
        const bool descending = _query.orderBy && _query.orderBy->descending;
        const std::size_t index = descending ? _entries.size() - at : at;
        _entries.insert(_entries.begin() + static_cast<std::ptrdiff_t>(at), Entry{key, std::move(doc)});
        (void)addSlot(hash, at);
        if (index < limit) {
            out.push_back(added(_entries[at].doc, index));
        }
    }
    // The new boundary is stored before trimming, which replaces it when the documents read exceed
    // limit plus slack.
    _boundary = std::move(boundary);
    trimPrefix();
}

void View::apply(const std::vector<DocumentUpdate>& updates, std::vector<Change>& out) {
    for (const DocumentUpdate& update : updates) {
        applyOne(update, out);
    }
}

void View::applyOne(const DocumentUpdate& update, std::vector<Change>& out) {
    // A deleted document and one that no longer matches are handled alike: both leave the view if
    // held and are ignored otherwise.
    const bool wanted = update.data && matches(_query, *update.data);
    const std::uint64_t hash = hashId(update.id);
    std::size_t storage = 0;
    const std::size_t slot = findSlot(update.id, hash, storage);
    if (slot == kNoSlot) {
        if (wanted) {
            const Value* key = &sortKey(_query, *update.data);
            // Past the boundary unread documents may sort before it: it is read when its turn comes.
            if (!pastBoundary(*key, update.id)) {
                insert(update, hash, key, out);
                trimPrefix();
            }
        }
        return;
    }
    if (!wanted) {
        remove(slot, storage, out);
        return;
    }
    const Value* key = &sortKey(_query, *update.data);
    // A held document that moves past the boundary is dropped even though it still matches: unread
    // documents may now precede it, and its position would be a guess. A later extend() can bring
    // it back.
    if (pastBoundary(*key, update.id)) {
        remove(slot, storage, out);
        return;
    }
    change(slot, storage, update, key, out);
}

// Each of the three cases below keeps the visible window exact under sequential replay: when a
// document enters a full window, the last visible one leaves first; when one leaves, the next one
// beyond the window comes in at the end.

void View::insert(const DocumentUpdate& update, std::uint64_t hash, const Value* key,
                  std::vector<Change>& out) {
    const std::size_t limit = visibleLimit();
    const std::size_t storage = lowerBound(*key, update.id);
    const std::size_t before = _entries.size();
    const bool descending = _query.orderBy && _query.orderBy->descending;
    // For a descending query the position is counted from the end, with the new entry included:
    // storage 2 among 5 entries becomes position 3, the same as 6 - 1 - 2 after the insertion.
    const std::size_t newIndex = descending ? before - storage : storage;
    std::optional<Document> pushedOut;
    // Copied before the insertion, which shifts what at() finds at the window's last place. With
    // limit 3, 5 held and a new position of 1, the changes are removed at 2, then added at 1.
    if (newIndex < limit && before >= limit) {
        pushedOut = at(limit - 1);
    }
    // The entry shares the update's map, so `key`, which points into that map, stays valid for as
    // long as the entry holds it. The slot is added afterwards because addSlot() reads the entry
    // at this position.
    _entries.insert(_entries.begin() + static_cast<std::ptrdiff_t>(storage),
                    Entry{key, Document{update.id, update.data, update.seq}});
    (void)addSlot(hash, storage);
    if (newIndex < limit) {
        if (pushedOut) {
            out.push_back(removed(std::move(*pushedOut), limit - 1));
        }
        out.push_back(added(_entries[storage].doc, newIndex));
    }
}

void View::remove(std::size_t slot, std::size_t storage, std::vector<Change>& out) {
    const std::size_t limit = visibleLimit();
    // Must be computed before the erase, because mirrored positions depend on the entry count.
    const std::size_t oldIndex = queryIndex(storage);
    Document old = std::move(_entries[storage].doc);
    eraseSlot(slot);
    _entries.erase(_entries.begin() + static_cast<std::ptrdiff_t>(storage));
    if (oldIndex < limit) {
        out.push_back(removed(std::move(old), oldIndex));
        // The count is already reduced, so reaching the limit means that a hidden entry has moved
        // into the last visible place. With limit 3 and 4 held, removing position 0 reports
        // removed at 0, then added at 2.
        if (_entries.size() >= limit) {
            out.push_back(added(at(limit - 1), limit - 1));
        }
    }
}

void View::change(std::size_t slot, std::size_t storage, const DocumentUpdate& update, const Value* key,
                  std::vector<Change>& out) {
    Entry& entry = _entries[storage];
    if (sameData(entry.doc.data, update.data)) {
        // Nothing visible changes, but later snapshots carry the newest write. Equal data sorts
        // equal, so the position holds.
        entry.doc.data = update.data;
        entry.doc.seq = update.seq;
        // Both keys must move to the new map: assigning the data above may have freed the old one
        // they pointed into.
        _slots[slot].key = key;
        entry.key = key;
        return;
    }
    const std::size_t limit = visibleLimit();
    const std::size_t oldIndex = queryIndex(storage);
    // The search still sees the entry's old key; discount it when it lies before the new place.
    const std::size_t bound = lowerBound(*key, update.id);
    // Taking the entry out shifts later ones down by one. From storage 2 with a bound of 5 the
    // target is 4; a bound of 3 gives 2, so the entry stays in place.
    const std::size_t target = bound > storage ? bound - 1 : bound;
    const std::size_t newIndex = queryIndex(target);

    // The document leaving the window is copied while the entries are still in their old order and
    // hold their old data, since a Removed change carries the document as it was.
    std::optional<Document> leaving;
    if (oldIndex >= limit && newIndex < limit) {
        leaving = at(limit - 1);
    } else if (oldIndex < limit && newIndex >= limit) {
        leaving = entry.doc;
    }

    // Keys change only after the search above: a new key in the old place could break the sorted
    // order that lowerBound() relies on. No search may run until the rotation has restored it.
    _slots[slot].key = key;
    entry.key = key;
    entry.doc.data = update.data;
    entry.doc.seq = update.seq;
    const auto begin = _entries.begin();
    const auto s = static_cast<std::ptrdiff_t>(storage);
    const auto t = static_cast<std::ptrdiff_t>(target);
    // Rotating moves just the entries between the two places. From 2 to 4, [a b X c d] becomes [a
    // b c d X]. `entry` then refers to whatever sits at the old place, so the code below uses
    // `target`.
    if (target > storage) {
        std::rotate(begin + s, begin + s + 1, begin + t + 1);
    } else if (target < storage) {
        std::rotate(begin + t, begin + s, begin + s + 1);
    }

    if (oldIndex < limit && newIndex < limit) {
        out.push_back(modified(_entries[target].doc, oldIndex, newIndex));
    } else if (oldIndex < limit) {
        // The next hidden entry has already rotated into the last visible place. With limit 3 and
        // a move from 1 to 4, this reports removed at 1, then added at 2.
        out.push_back(removed(std::move(*leaving), oldIndex));
        out.push_back(added(at(limit - 1), limit - 1));
    } else if (newIndex < limit) {
        out.push_back(removed(std::move(*leaving), limit - 1));
        out.push_back(added(_entries[target].doc, newIndex));
    }
}

std::uint64_t View::hashId(std::string_view id) {
    // Keyed by a secret per process, so that nobody can choose ids that pile up in one run of slots.
    static const std::array<unsigned char, crypto_shorthash_KEYBYTES> key = [] {
        // sodium_init() returns a negative value only on failure; 1 means that it was initialised
        // before.
        if (sodium_init() < 0) {
            fail("internal", "libsodium could not be initialised");
        }
        std::array<unsigned char, crypto_shorthash_KEYBYTES> k{};
        crypto_shorthash_keygen(k.data());
        return k;
    }();
    std::array<unsigned char, crypto_shorthash_BYTES> out{};
    crypto_shorthash(out.data(), reinterpret_cast<const unsigned char*>(id.data()), id.size(), key.data());
    std::uint64_t hash = 0;
    for (unsigned char b : out) {
        hash = (hash << 8) | b;
    }
    // A hash of 0 marks an empty slot, so a real 0 becomes 1. The collision this may cause is
    // resolved like any other.
    return hash == 0 ? 1 : hash;
}

std::size_t View::findSlot(std::string_view id, std::uint64_t hash, std::size_t& storage) const {
    // A view has no table before its first reset() or insertion, and the mask below would be
    // meaningless.
    if (_slots.empty()) {
        return kNoSlot;
    }
    const std::size_t mask = _slots.size() - 1;
    // The probe ends at the first empty slot, and there is one because at most half of the table
    // is used.
    for (std::size_t i = hash & mask; _slots[i].hash != 0; i = (i + 1) & mask) {
        if (_slots[i].hash != hash) {
            continue;
        }
        const std::size_t s = lowerBound(*_slots[i].key, id);
        // The key must match as well as the id. A slot of another id with the same hash can make
        // the search land on this id's entry under a larger key; returning that slot would let the
        // caller erase or rekey the wrong one.
        if (s < _entries.size() && _entries[s].doc.id == id &&
            compare(*_entries[s].key, *_slots[i].key) == 0) {
            storage = s;
            return i;
        }
    }
    return kNoSlot;
}

bool View::addSlot(std::uint64_t hash, std::size_t storage) {
    // With 16 slots the ninth entry triggers growth to 32, since 2 * 9 exceeds 16. Growing comes
    // before the probe because it changes every slot's place.
    if (2 * (_usedSlots + 1) > _slots.size()) {
        rehash(std::max<std::size_t>(16, 2 * _slots.size()));
    }
    const Entry& entry = _entries[storage];
    const std::size_t mask = _slots.size() - 1;
    std::size_t i = hash & mask;
    for (; _slots[i].hash != 0; i = (i + 1) & mask) {
        if (_slots[i].hash == hash) {
            const std::size_t s = lowerBound(*_slots[i].key, entry.doc.id);
            // Finding `storage` itself is no repeat: another id with an equal hash and key leads
            // the search to the entry being added. Only an earlier entry counts.
            if (s < storage && _entries[s].doc.id == entry.doc.id &&
                compare(*_entries[s].key, *_slots[i].key) == 0) {
                return false;
            }
        }
    }
    _slots[i] = Slot{hash, entry.key};
    ++_usedSlots;
    return true;
}

// Linear probing without tombstones: later members of the run move back into the hole unless
// their home lies after it.
void View::eraseSlot(std::size_t slot) {
    const std::size_t mask = _slots.size() - 1;
    std::size_t hole = slot;
    for (std::size_t j = (slot + 1) & mask; _slots[j].hash != 0; j = (j + 1) & mask) {
        const std::size_t home = _slots[j].hash & mask;
        // A slot stays if its home lies cyclically after the hole and up to its own place, since
        // moving it ahead of its home would hide it from lookups. In 16 slots with the hole at 14
        // and a member at 1, a home of 15 stays while a home of 13 moves into the hole.
        const bool homeAfterHole = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
        if (!homeAfterHole) {
            _slots[hole] = std::move(_slots[j]);
            hole = j;
        }
    }
    _slots[hole] = Slot{};
    --_usedSlots;
}

void View::rehash(std::size_t capacity) {
    // Capacity must be a power of two and larger than the number of used slots, or the mask fails
    // or the probe below never ends. The stored hashes suffice to place the slots again, but slot
    // numbers found earlier no longer apply.
    std::vector<Slot> old = std::exchange(_slots, std::vector<Slot>(capacity));
    _usedSlots = 0;
    const std::size_t mask = capacity - 1;
    for (Slot& s : old) {
        if (s.hash == 0) {
            continue;
        }
        std::size_t i = s.hash & mask;
        while (_slots[i].hash != 0) {
            i = (i + 1) & mask;
        }
        _slots[i] = std::move(s);
        ++_usedSlots;
    }
}

} // namespace lunvik::core
