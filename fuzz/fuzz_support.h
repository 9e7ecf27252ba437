// What the fuzz targets share: a check that libFuzzer reports, and equality strict enough for round
// trips (Value's own equality takes 1 for 1.0, which a round trip must not do).
#pragma once

#include "core/codec.h"
#include "core/error.h"
#include "core/protocol.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>

namespace lunvik::fuzz {

// Prints the failed condition with its place, then traps, which kills the process so that
// libFuzzer records the input as a crash. Unlike assert it does not depend on NDEBUG. The do/while
// wrapper makes it a single statement, so it can stand in an if without braces and takes a
// semicolon like a call.
#define LUNVIK_FUZZ_CHECK(condition)                                                                         \
    do {                                                                                                     \
        if (!(condition)) {                                                                                  \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);               \
            __builtin_trap();                                                                                \
        }                                                                                                    \
    } while (false)

// A view of the fuzzer's own bytes, not a copy: it is good only as long as data is, and it has no
// terminating zero to rely on.
inline std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A request frame decoded, or nullopt when it is refused (always with a code).
inline std::optional<core::wire::Request> decodedRequest(std::string_view frame) {
    std::int64_t id = -1;
    // Only core::Error counts as a refusal. Any other exception leaves this function, and if the
    // target does not catch it either, the run ends as a crash.
    try {
        return core::codec::decodeRequest(frame, id);
    } catch (const core::Error& e) {
        LUNVIK_FUZZ_CHECK(!e.code().empty());
        return std::nullopt;
    }
}

// Declared ahead because the comparisons are mutually recursive: the map and array overloads below
// call this one for their elements, and it calls them for nested containers.
bool identical(const core::Value& a, const core::Value& b);

// Walks both maps in step, so keys must match in iteration order as well as in value. The size
// check comes first because the loop tests only a's end; with fewer entries in b, y would run past
// its end.
inline bool identical(const core::Map& a, const core::Map& b) {
    if (a.size() != b.size()) {
        return false;
    }
    auto x = a.begin();
    auto y = b.begin();
    for (; x != a.end(); ++x, ++y) {
        if (x->first != y->first || !identical(x->second, y->second)) {
            return false;
        }
    }
    return true;
}

// Order counts: [1, 2] and [2, 1] differ. Equal sizes are what keep b[i] in range.
inline bool identical(const core::Array& a, const core::Array& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!identical(a[i], b[i])) {
            return false;
        }
    }
    return true;
}

// The strict comparison the other overloads rest on. Testing the type first tells integer 1 from
// double 1.0, and it also lets the code below dereference b's accessors without a null check,
// since b then holds the same kind as a.
inline bool identical(const core::Value& a, const core::Value& b) {
    if (a.type() != b.type()) {
        return false;
    }
    // Doubles are compared by their bits, so 0.0 and -0.0 differ although == calls them equal. NaN
    // needs a branch of its own because it is never equal to itself.
    if (const double* d = a.asDouble()) {
        const double e = *b.asDouble();
        // NaN travels as "NaN": its payload and sign are not kept.
        return std::isnan(*d) ? std::isnan(e)
                              : std::bit_cast<std::uint64_t>(*d) == std::bit_cast<std::uint64_t>(e);
    }
    // Containers recurse here and do not fall through to Value's own equality, which would accept
    // [1] for [1.0] deep inside a document.
    if (const core::Array* x = a.asArray()) {
        return identical(*x, *b.asArray());
    }
    if (const core::Map* x = a.asMap()) {
        return identical(*x, *b.asMap());
    }
    return a == b;
}

// Two nulls are identical and a null differs from any map, even an empty one. Past this test both
// pointers can be dereferenced.
inline bool identical(const core::MapPtr& a, const core::MapPtr& b) {
    if (!a || !b) {
        return !a && !b;
    }
    return identical(*a, *b);
}

// Compares which alternative is held before its content, so the std::get calls on b cannot throw.
inline bool identical(const core::FieldValue& a, const core::FieldValue& b) {
    if (a.index() != b.index()) {
        return false;
    }
    if (const auto* v = std::get_if<core::Value>(&a)) {
        return identical(*v, std::get<core::Value>(b));
    }
    if (const auto* u = std::get_if<core::ArrayUnionTransform>(&a)) {
        return identical(u->elements, std::get<core::ArrayUnionTransform>(b).elements);
    }
    if (const auto* r = std::get_if<core::ArrayRemoveTransform>(&a)) {
        return identical(r->elements, std::get<core::ArrayRemoveTransform>(b).elements);
    }
    // The remaining alternatives are told apart by their index alone.
    return true;
}

// Fields are compared pairwise in their order, so the same fields listed in another order make a
// different write.
inline bool identical(const core::Write& a, const core::Write& b) {
    if (a.kind != b.kind || a.path != b.path || a.fields.size() != b.fields.size()) {
        return false;
    }
    // The merge flag is compared for Set only; two writes of another kind may differ in it and
    // still be identical.
    if (a.kind == core::WriteKind::Set && a.merge != b.merge) {
        return false;
    }
    for (std::size_t i = 0; i < a.fields.size(); ++i) {
        if (a.fields[i].first != b.fields[i].first || !identical(a.fields[i].second, b.fields[i].second)) {
            return false;
        }
    }
    return true;
}

inline bool identical(const core::Query& a, const core::Query& b) {
    if (a.collection != b.collection || a.filters.size() != b.filters.size() || a.limit != b.limit ||
        a.orderBy.has_value() != b.orderBy.has_value()) {
        return false;
    }
    // Both queries have an orderBy or neither has, as checked above, so testing a's is enough
    // before reading b's.
    if (a.orderBy &&
        (a.orderBy->field != b.orderBy->field || a.orderBy->descending != b.orderBy->descending)) {
        return false;
    }
    // Filters are matched by position, and their values go through the strict comparison: a filter
    // on 1 is not one on 1.0.
    for (std::size_t i = 0; i < a.filters.size(); ++i) {
        const core::Filter& x = a.filters[i];
        const core::Filter& y = b.filters[i];
        if (x.field != y.field || x.op != y.op || !identical(x.value, y.value)) {
            return false;
        }
    }
    return true;
}

inline bool identical(const core::wire::Request& a, const core::wire::Request& b) {
    using namespace core::wire;
    // Equal indexes mean that b holds the type the visitor finds in a, so std::get<T> below cannot
    // throw.
    if (a.id != b.id || a.body.index() != b.body.index()) {
        return false;
    }
    return std::visit(
        [&](const auto& x) -> bool {
            using T = std::decay_t<decltype(x)>;
            const T& y = std::get<T>(b.body);
            if constexpr (std::is_same_v<T, SignUp> || std::is_same_v<T, SignIn>) {
                return x.email == y.email && x.password == y.password;
            } else if constexpr (std::is_same_v<T, Resume>) {
                return x.token == y.token;
            } else if constexpr (std::is_same_v<T, UpdateProfile>) {
                return x.displayName == y.displayName && x.photoURL == y.photoURL;
            } else if constexpr (std::is_same_v<T, SignOut>) {
                // Two sign-outs with the same id have nothing further to compare.
                return true;
            } else if constexpr (std::is_same_v<T, Commit>) {
                if (x.batchId != y.batchId || x.writes.size() != y.writes.size()) {
                    return false;
                }
                for (std::size_t i = 0; i < x.writes.size(); ++i) {
                    if (!identical(x.writes[i], y.writes[i])) {
                        return false;
                    }
                }
                return true;
            } else if constexpr (std::is_same_v<T, Listen>) {
                return x.target == y.target && x.window == y.window && identical(x.query, y.query);
            } else if constexpr (std::is_same_v<T, Unlisten> || std::is_same_v<T, LoadOlder>) {
                return x.target == y.target;
            } else {
                // Makes the last branch exact: a request type added to the variant without a
                // branch here stops the build, where a plain else might compare it wrongly.
                static_assert(std::is_same_v<T, PushRegister>);
                return x.installation == y.installation;
            }
        },
        a.body);
}

inline bool identical(const core::Document& a, const core::Document& b) {
    return a.id == b.id && a.seq == b.seq && identical(a.data, b.data);
}

inline bool identical(const core::wire::Failure& a, const core::wire::Failure& b) {
    return a.code == b.code && a.message == b.message && a.details == b.details;
}

// Compares a frame from the outside in. A reply nests three variants (frame, outcome, result
// body), and each index is checked before the std::get that relies on it.
inline bool identical(const core::wire::ServerFrame& a, const core::wire::ServerFrame& b) {
    using namespace core::wire;
    if (a.index() != b.index()) {
        return false;
    }
    return std::visit(
        [&](const auto& x) -> bool {
            using T = std::decay_t<decltype(x)>;
            const T& y = std::get<T>(b);
            if constexpr (std::is_same_v<T, Reply>) {
                if (x.id != y.id || x.outcome.index() != y.outcome.index()) {
                    return false;
                }
                if (const auto* f = std::get_if<Failure>(&x.outcome)) {
                    return identical(*f, std::get<Failure>(y.outcome));
                }
                const ResultBody& r = std::get<ResultBody>(x.outcome);
                const ResultBody& s = std::get<ResultBody>(y.outcome);
                if (r.index() != s.index()) {
                    return false;
                }
                if (const auto* auth = std::get_if<AuthResult>(&r)) {
                    const auto& other = std::get<AuthResult>(s);
                    return auth->user == other.user && auth->token == other.token;
                }
                if (const auto* commit = std::get_if<CommitResult>(&r)) {
                    const auto& other = std::get<CommitResult>(s);
                    return commit->seq == other.seq && commit->commitTime == other.commitTime;
                }
                if (const auto* push = std::get_if<PushRegistration>(&r)) {
                    return push->token == std::get<PushRegistration>(s).token;
                }
                if (const auto* window = std::get_if<WindowResult>(&r)) {
                    return window->older == std::get<WindowResult>(s).older;
                }
                // A result of any alternative not handled above is identical once the indexes
                // agree.
                return true;
            } else if constexpr (std::is_same_v<T, SnapshotEvent>) {
                // The more flag counts too: a part that announces further parts is not the same as
                // a last one with equal documents.
                if (x.target != y.target || x.seq != y.seq || x.more != y.more ||
                    x.documents.size() != y.documents.size()) {
                    return false;
                }
                for (std::size_t i = 0; i < x.documents.size(); ++i) {
                    if (!identical(x.documents[i], y.documents[i])) {
                        return false;
                    }
                }
                return true;
            } else if constexpr (std::is_same_v<T, ChangesEvent>) {
                if (x.target != y.target || x.seq != y.seq || x.changes.size() != y.changes.size()) {
                    return false;
                }
                // Changes are matched by position, with both indexes compared, since the same
                // document moved from 3 to 0 is another change than one moved from 3 to 1.
                for (std::size_t i = 0; i < x.changes.size(); ++i) {
                    const core::Change& c = x.changes[i];
                    const core::Change& d = y.changes[i];
                    if (c.type != d.type || c.oldIndex != d.oldIndex || c.newIndex != d.newIndex ||
                        !identical(c.doc, d.doc)) {
                        return false;
                    }
                }
                return true;
            } else if constexpr (std::is_same_v<T, TargetErrorEvent>) {
                return x.target == y.target && identical(x.failure, y.failure);
            } else {
                // As with requests, a new kind of server frame must get its own branch before this
                // compiles.
                static_assert(std::is_same_v<T, PushEvent>);
                return x.token == y.token && x.message == y.message;
            }
        },
        a);
}

} // namespace lunvik::fuzz
