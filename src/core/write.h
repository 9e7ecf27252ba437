// Writes and field transforms, and how each changes a document.
#pragma once

#include "core/path.h"
#include "core/value.h"

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace lunvik::core {

struct ServerTimestampTransform {
    bool operator==(const ServerTimestampTransform&) const = default;
};
struct ArrayUnionTransform {
    Array elements;
};
struct ArrayRemoveTransform {
    Array elements;
};

// What a write gives one top-level field: a plain value or a transform of the present value.
using FieldValue = std::variant<Value, ServerTimestampTransform, ArrayUnionTransform, ArrayRemoveTransform>;
using FieldWrites = std::vector<std::pair<std::string, FieldValue>>;

enum class WriteKind {
    Set,    // merge: creates if missing; named fields replaced, others kept. Without merge: replaces all.
    Update, // changes named fields of an existing document; "not-found" when missing
    Delete, // removes the document (no failure when missing)
};

struct Write {
    WriteKind kind = WriteKind::Set;
    Path path; // a document path
    FieldWrites fields;
    bool merge = true; // Set only; an add is a Set without merge on a new id
};

// What a server timestamp becomes: the commit time on the server, PendingTimestamp in a local view.
using ServerTimeValue = Value;

// The document after the write, or nullopt when it is deleted. Throws Error("not-found") for an
// update of a missing document, Error("invalid-argument") for a malformed write (a non-document path,
// duplicate or invalid field names).
[[nodiscard]] std::optional<Map> applyWrite(const std::optional<Map>& before, const Write& write,
                                            const ServerTimeValue& serverTime);

// The value a transform gives a field that holds `current` (nullptr when absent).
[[nodiscard]] Value applyTransform(const Value* current, const FieldValue& field,
                                   const ServerTimeValue& serverTime);

// Validates a write's shape: document path, field names non-empty, unique, at most 1500 bytes,
// without "." or "/" so that they are plain top-level names. Throws Error("invalid-argument").
void validateWrite(const Write& write);

inline constexpr std::size_t kMaxBatchWrites = 500;
inline constexpr std::size_t kMaxDocumentBytes = 1 << 20;
inline constexpr int kMaxDepth = 20;

} // namespace lunvik::core
