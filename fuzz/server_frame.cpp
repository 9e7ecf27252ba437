// A server's frame as the client reads it. Snapshots written the server's way take a fast reader
// (value_tree.h); the same JSON with one leading space takes the tree decoder instead, so the two
// are compared on every input: both refuse, or both give the same frame. A decoded frame encodes
// and decodes to itself.
#include "core/codec.h"
#include "fuzz_support.h"

#include <optional>

using namespace lunvik;

namespace {

std::optional<core::wire::ServerFrame> decode(std::string_view frame, std::string* error) {
    try {
        return core::codec::decodeServerFrame(frame);
    } catch (const core::Error& e) {
        LUNVIK_FUZZ_CHECK(!e.code().empty());
        *error = e.code();
        return std::nullopt;
    }
}

std::string encode(const core::wire::ServerFrame& frame) {
    using namespace core::wire;
    return std::visit(
        [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, Reply>) {
                return core::codec::encodeReply(x);
            } else if constexpr (std::is_same_v<T, SnapshotEvent>) {
                return core::codec::encodeSnapshot(x);
            } else if constexpr (std::is_same_v<T, ChangesEvent>) {
                return core::codec::changesFrame(x.target, core::codec::encodeChangesBody(x.seq, x.changes));
            } else if constexpr (std::is_same_v<T, TargetErrorEvent>) {
                return core::codec::encodeTargetError(x);
            } else {
                return core::codec::encodePushEvent(x);
            }
        },
        frame);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view frame = fuzz::text(data, size);
    std::string fastError;
    std::string treeError;
    const std::optional<core::wire::ServerFrame> fast = decode(frame, &fastError);
    const std::string spaced = " " + std::string(frame);
    const std::optional<core::wire::ServerFrame> tree = decode(spaced, &treeError);

    LUNVIK_FUZZ_CHECK(fast.has_value() == tree.has_value());
    if (!fast) {
        LUNVIK_FUZZ_CHECK(fastError == treeError);
        return 0;
    }
    LUNVIK_FUZZ_CHECK(fuzz::identical(*fast, *tree));

    const std::string encoded = encode(*fast);
    std::string againError;
    const std::optional<core::wire::ServerFrame> again = decode(encoded, &againError);
    if (!again) {
        std::fprintf(stderr, "re-encoded frame refused (%s): %s\n", againError.c_str(), encoded.c_str());
        __builtin_trap();
    }
    LUNVIK_FUZZ_CHECK(fuzz::identical(*fast, *again));
    // What the server writes must read the same on both paths too.
    const std::optional<core::wire::ServerFrame> againTree = decode(" " + encoded, &againError);
    LUNVIK_FUZZ_CHECK(againTree && fuzz::identical(*again, *againTree));
    return 0;
}
