// Text from outside, on both readers of the codec: the fast one (value_tree.h) that snapshots and
// stored documents take, and the tree decoder that reads everything else. Both must read the same
// values and refuse the same texts. The cases come from fuzzing (fuzz/).
#include "core/codec.h"

#include <bit>
#include <charconv>
#include <cstring>
#include <gtest/gtest.h>
#include <random>

namespace lunvik::core {
namespace {

std::uint64_t bits(double d) {
    return std::bit_cast<std::uint64_t>(d);
}

double fieldD(const Map& map) {
    const Value* v = map.find("d");
    EXPECT_TRUE(v && v->asDouble());
    return v && v->asDouble() ? *v->asDouble() : 0;
}

// Every way a double travels: stored text, a commit, a snapshot (fast and tree), a change.
void expectRoundTrips(double d) {
    const std::string where = "double " + std::to_string(d) + " bits " + std::to_string(bits(d));
    const Map data{{"d", d}};
    EXPECT_EQ(bits(fieldD(codec::parseMap(codec::serializeMap(data)))), bits(d)) << where;

    wire::Commit commit{"b1", {Write{WriteKind::Set, Path::parse("c/x"), {{"d", Value(d)}}, true}}};
    std::int64_t id = -1;
    const wire::Request request =
        codec::decodeRequest(codec::encodeRequest(wire::Request{5, std::move(commit)}), id);
    const auto& field = std::get<wire::Commit>(request.body).writes.at(0).fields.at(0).second;
    EXPECT_EQ(bits(*std::get<Value>(field).asDouble()), bits(d)) << where;

    const Document doc{"x", std::make_shared<const Map>(data), 3};
    const std::string snapshot = codec::encodeSnapshot(wire::SnapshotEvent{1, 3, {doc}, false});
    for (const std::string& frame : {snapshot, " " + snapshot}) {
        const auto event = std::get<wire::SnapshotEvent>(codec::decodeServerFrame(frame));
        EXPECT_EQ(bits(fieldD(*event.documents.at(0).data)), bits(d)) << where << " in " << frame;
    }
    const std::string changes =
        codec::changesFrame(1, codec::encodeChangesBody(3, {Change{ChangeType::Added, doc, -1, 0}}));
    const auto event = std::get<wire::ChangesEvent>(codec::decodeServerFrame(changes));
    EXPECT_EQ(bits(fieldD(*event.changes.at(0).doc.data)), bits(d)) << where;
}

TEST(CodecInput, DoublesReadBackAsWritten) {
    // Doubles that the JSON library alone reads an ulp off.
    for (double d : {1.7000044444444399e22, 1.8088101387491814e-140, 6.689921856898562e-217,
                     -2.128409656321987e-239, 0.1, 5e-324, -0.0, 1.7976931348623157e308}) {
        expectRoundTrips(d);
    }
    std::mt19937_64 random(7);
    for (int i = 0; i < 2000; ++i) {
        const double d = std::bit_cast<double>(random());
        if (std::isfinite(d)) {
            expectRoundTrips(d);
        }
    }
}

// A number from outside is the double nearest to its text, on every reader.
TEST(CodecInput, NumbersReadAsTheNearestDouble) {
    const std::vector<std::pair<std::string, double>> cases = {
        {"17000044444444400044440", 1.7000044444444401e22},
        {"1.7000044444444399E22", 1.7000044444444399e22},
        {"-1.8088101387491814e-140", -1.8088101387491814e-140},
        {"0.30000000000000004", 0.30000000000000004},
        {"1e400", std::numeric_limits<double>::infinity()},
        {"-1e400", -std::numeric_limits<double>::infinity()},
        {"-1e-400", -0.0},
        {"2.4703282292062328e-324", 5e-324},
    };
    for (const auto& [text, expected] : cases) {
        const std::string map = "{\"d\":" + text + "}";
        EXPECT_EQ(bits(fieldD(codec::parseMap(map))), bits(expected)) << text;
        const std::string snapshot =
            "{\"event\":\"snapshot\",\"target\":1,\"seq\":2,\"docs\":[{\"id\":\"x\",\"data\":" + map +
            ",\"seq\":2}]}";
        for (const std::string& frame : {snapshot, " " + snapshot}) {
            const auto event = std::get<wire::SnapshotEvent>(codec::decodeServerFrame(frame));
            EXPECT_EQ(bits(fieldD(*event.documents.at(0).data)), bits(expected)) << frame;
        }
        std::int64_t id = -1;
        const wire::Request request =
            codec::decodeRequest("{\"id\":1,\"op\":\"listen\",\"target\":1,\"query\":{\"collection\":\"c\","
                                 "\"where\":[[\"d\",\">=\"," +
                                     text + "]]}}",
                                 id);
        EXPECT_EQ(bits(*std::get<wire::Listen>(request.body).query.filters.at(0).value.asDouble()),
                  bits(expected))
            << text;
    }
}

// What the tree decoder refuses, the fast reader must not accept.
TEST(CodecInput, FastReaderRefusesWhatTheTreeDecoderRefuses) {
    const std::vector<std::string> maps = {
        // Inside a "$map" payload only the payload's own names are plain; a "$map" field there
        // holds a value like any other.
        R"({"$map":{"$map":{"$a":1}}})",
        R"({"a":{"$map":{"$map":{"$ts":[1,2],"b":1}}}})",
    };
    for (const std::string& text : maps) {
        EXPECT_THROW((void)codec::parseMap(text), Error) << text;
    }
    const std::vector<std::string> frames = {
        // A document is an object of its own, never a wrapped map.
        R"({"event":"snapshot","target":1,"seq":2,"docs":[{"$map":{"id":"x","data":{},"seq":2}}]})",
        R"({"event":"snapshot","target":1,"seq":2,"docs":[{"id":"x","data":{"$map":{"$map":{"$a":1}}},"seq":2}]})",
    };
    for (const std::string& frame : frames) {
        for (const std::string& text : {frame, " " + frame}) {
            try {
                (void)codec::decodeServerFrame(text);
                ADD_FAILURE() << "accepted: " << text;
            } catch (const Error& e) {
                EXPECT_EQ(e.code(), "invalid-argument") << text;
            }
        }
    }
}

} // namespace
} // namespace lunvik::core
