// Writes from outside, as the writes of a commit: refused with core::Error, or decoded writes that
// encode to themselves and apply one after another to a document (with a real and with a pending
// server time) as write.h says: what a set, an update and a delete keep, what each transform gives.
#include "core/codec.h"
#include "fuzz_support.h"

using namespace lunvik;

namespace {

std::optional<core::wire::Commit> decodeCommit(std::string_view writesText) {
    const std::string frame =
        "{\"id\":1,\"op\":\"commit\",\"batch\":\"b\",\"writes\":[" + std::string(writesText) + "]}";
    std::optional<core::wire::Request> decoded = fuzz::decodedRequest(frame);
    if (!decoded) {
        return std::nullopt;
    }
    const core::wire::Request& request = *decoded;
    auto* commit = std::get_if<core::wire::Commit>(&request.body);
    if (!commit) {
        return std::nullopt;
    }
    std::int64_t againId = -1;
    const core::wire::Request again =
        core::codec::decodeRequest(core::codec::encodeRequest(request), againId);
    LUNVIK_FUZZ_CHECK(fuzz::identical(request, again));
    return std::move(*commit);
}

bool contains(const core::Array& array, const core::Value& value) {
    for (const core::Value& e : array) {
        if (e == value) {
            return true;
        }
    }
    return false;
}

void checkField(const core::Value* present, const core::FieldValue& field, const core::Value& serverTime,
                const core::Value& result) {
    if (const core::Value* plain = std::get_if<core::Value>(&field)) {
        LUNVIK_FUZZ_CHECK(fuzz::identical(*plain, result));
        return;
    }
    if (std::holds_alternative<core::ServerTimestampTransform>(field)) {
        LUNVIK_FUZZ_CHECK(fuzz::identical(serverTime, result));
        return;
    }
    LUNVIK_FUZZ_CHECK(result.isArray());
    const core::Array& out = *result.asArray();
    const core::Array* before = present ? present->asArray() : nullptr;
    if (const auto* u = std::get_if<core::ArrayUnionTransform>(&field)) {
        // The present array stays as it is, in front; each element is then there, added once.
        const std::size_t kept = before ? before->size() : 0;
        LUNVIK_FUZZ_CHECK(out.size() >= kept && out.size() <= kept + u->elements.size());
        for (std::size_t i = 0; i < kept; ++i) {
            LUNVIK_FUZZ_CHECK(fuzz::identical(out[i], (*before)[i]));
        }
        for (const core::Value& e : u->elements) {
            LUNVIK_FUZZ_CHECK(contains(out, e));
        }
        for (std::size_t i = kept; i < out.size(); ++i) {
            for (std::size_t j = 0; j < i; ++j) {
                LUNVIK_FUZZ_CHECK(out[i] != out[j]);
            }
        }
        return;
    }
    // A removal keeps the present elements that equal none removed, in order.
    const auto& removed = std::get<core::ArrayRemoveTransform>(field).elements;
    std::size_t next = 0;
    if (before) {
        for (const core::Value& e : *before) {
            if (!contains(removed, e)) {
                LUNVIK_FUZZ_CHECK(next < out.size() && fuzz::identical(out[next], e));
                ++next;
            }
        }
    }
    LUNVIK_FUZZ_CHECK(next == out.size());
}

void checkWrite(const std::optional<core::Map>& before, const core::Write& write,
                const core::Value& serverTime, const std::optional<core::Map>& after) {
    if (write.kind == core::WriteKind::Delete) {
        LUNVIK_FUZZ_CHECK(!after);
        return;
    }
    LUNVIK_FUZZ_CHECK(after.has_value());
    const bool keep = write.kind == core::WriteKind::Update || write.merge;
    std::size_t expectedSize = write.fields.size();
    if (keep && before) {
        for (const auto& [name, value] : *before) {
            bool written = false;
            for (const auto& field : write.fields) {
                written = written || field.first == name;
            }
            if (!written) {
                const core::Value* kept = after->find(name);
                LUNVIK_FUZZ_CHECK(kept && fuzz::identical(*kept, value));
                ++expectedSize;
            }
        }
    }
    LUNVIK_FUZZ_CHECK(after->size() == expectedSize);
    for (const auto& [name, field] : write.fields) {
        const core::Value* result = after->find(name);
        LUNVIK_FUZZ_CHECK(result != nullptr);
        checkField(keep && before ? before->find(name) : nullptr, field, serverTime, *result);
        LUNVIK_FUZZ_CHECK(1 + result->depth() <= core::kMaxDepth);
    }
}

void run(const std::vector<core::Write>& writes, const core::Value& serverTime, bool startPresent) {
    std::optional<core::Map> document;
    if (startPresent) {
        document = core::Map{{"tags", core::Array{1, "a", 2.5}}, {"n", 1}, {"$x", true}};
    }
    for (const core::Write& write : writes) {
        std::optional<core::Map> after;
        try {
            after = core::applyWrite(document, write, serverTime);
        } catch (const core::Error& e) {
            // A decoded write is well formed: only an update of nothing, or a transform that nests
            // too deep, can fail.
            LUNVIK_FUZZ_CHECK(e.code() == "not-found" || e.code() == "invalid-argument");
            LUNVIK_FUZZ_CHECK(e.code() != "not-found" ||
                              (write.kind == core::WriteKind::Update && !document));
            continue;
        }
        checkWrite(document, write, serverTime, after);
        document = std::move(after);
        // What a write gives is stored; a real server time reads back as it was written.
        if (document && serverTime.type() != core::ValueType::PendingTimestamp) {
            LUNVIK_FUZZ_CHECK(
                fuzz::identical(core::codec::parseMap(core::codec::serializeMap(*document)), *document));
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::optional<core::wire::Commit> commit = decodeCommit(fuzz::text(data, size));
    if (!commit) {
        return 0;
    }
    for (const core::Write& write : commit->writes) {
        core::validateWrite(write);
    }
    run(commit->writes, core::Value(core::Timestamp{1700000000, 5}), false);
    run(commit->writes, core::Value(core::Timestamp{1700000000, 5}), true);
    run(commit->writes, core::Value(core::PendingTimestamp{}), true);
    return 0;
}
