// Stored documents and values: the fast reader (parseMap, readValueTree) and the tree decoder
// (parseJson + decodeValue / decodeMap) accept the same texts and read the same values;
// whatever is read writes back (serializeMap, encodeValue) as text that reads back identically.
#include "core/codec.h"
#include "core/value_tree.h"
#include "fuzz_support.h"

#include <boost/json.hpp>
#include <optional>

using namespace lunvik;

namespace {

std::optional<core::Value> treeValue(std::string_view text) {
    boost::json::error_code ec;
    const boost::json::value json = core::codec::parseJson(text, {}, core::codec::kMaxJsonDepth, ec);
    // The same texts as Boost's own parser, which differs in doubles only.
    boost::json::parse_options options;
    options.max_depth = core::codec::kMaxJsonDepth;
    boost::json::error_code boostEc;
    (void)boost::json::parse(text, boostEc, {}, options);
    LUNVIK_FUZZ_CHECK(!ec == !boostEc);
    if (ec) {
        return std::nullopt;
    }
    try {
        return core::codec::decodeValue(json);
    } catch (const core::Error& e) {
        LUNVIK_FUZZ_CHECK(e.code() == "invalid-argument");
        return std::nullopt;
    }
}

void checkRoundTrip(const core::Value& value) {
    const std::string viaTree = boost::json::serialize(core::codec::encodeValue(value));
    const std::optional<core::Value> back = treeValue(viaTree);
    LUNVIK_FUZZ_CHECK(back && fuzz::identical(value, *back));
    const std::optional<core::Value> fastBack = core::codec::readValueTree(viaTree);
    LUNVIK_FUZZ_CHECK(fastBack && fuzz::identical(value, *fastBack));

    if (const core::Map* map = value.asMap()) {
        const std::string stored = core::codec::serializeMap(*map);
        const core::Map parsed = core::codec::parseMap(stored);
        LUNVIK_FUZZ_CHECK(fuzz::identical(*map, parsed));
        const std::optional<core::Value> storedTree = treeValue(stored);
        LUNVIK_FUZZ_CHECK(storedTree && storedTree->isMap() && fuzz::identical(*map, *storedTree->asMap()));
        const boost::json::object object = core::codec::encodeMap(*map);
        LUNVIK_FUZZ_CHECK(fuzz::identical(core::codec::decodeMap(object), *map));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::text(data, size);
    const std::optional<core::Value> fast = core::codec::readValueTree(text);
    const std::optional<core::Value> tree = treeValue(text);
    // The fast reader may give up on what the tree decoder takes (a name given twice, the first
    // time with a bad value), never the other way round.
    if (fast) {
        LUNVIK_FUZZ_CHECK(tree && fuzz::identical(*fast, *tree));
    }
    if (tree) {
        checkRoundTrip(*tree);
    }

    // parseMap is the stored documents' reader: a map, or core::Error.
    std::optional<core::Map> map;
    try {
        map = core::codec::parseMap(text);
    } catch (const core::Error& e) {
        LUNVIK_FUZZ_CHECK(e.code() == "invalid-argument" || e.code() == "internal");
    }
    LUNVIK_FUZZ_CHECK(map.has_value() == (tree && tree->isMap()));
    if (map) {
        LUNVIK_FUZZ_CHECK(fuzz::identical(*map, *tree->asMap()));
    }

    // Read as a frame (special values and the depth limit only within "data" fields), a text reads
    // as the same value when it reads at all.
    const std::optional<core::Value> checked = core::codec::readValueTree(text, "data");
    if (fast && checked) {
        LUNVIK_FUZZ_CHECK(fuzz::identical(*fast, *checked));
    }
    return 0;
}
