// What a Sink sends when a connection's outbox does not take a frame's parts itself.
#include "core/codec.h"
#include "server/delivery/sink.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace lunvik::server {
namespace {

class Frames : public Sink {
public:
    void send(std::shared_ptr<const std::string> frame) override { frames.push_back(*frame); }
    std::vector<std::string> frames;
};

TEST(Sink, ChangesAndPushBodiesGetTheirEnvelopes) {
    Frames sink;
    const auto body = std::make_shared<const std::string>(core::codec::encodeChangesBody(3, {}));
    sink.sendChanges(12, body);
    const auto push = std::make_shared<const std::string>("{}");
    sink.sendPush("token", push);
    ASSERT_EQ(sink.frames.size(), 2u);
    EXPECT_EQ(sink.frames[0], core::codec::changesFrame(12, *body));
    std::string expected;
    core::codec::appendPushFrame(expected, "token", *push);
    EXPECT_EQ(sink.frames[1], expected);
}

TEST(Sink, AFullResultGoesOutInPartsUntilItIsDone) {
    std::vector<core::Document> documents;
    const std::string text(64 * 1024, 'x');
    for (int i = 0; i < 80; ++i) { // about 5 MiB: three parts
        core::Map data;
        data.set("text", core::Value(text));
        documents.push_back({"m" + std::to_string(i), std::make_shared<const core::Map>(std::move(data)), 1});
    }
    auto stream = std::make_shared<SnapshotStream>(5, 1, std::move(documents));
    Frames sink;
    sink.sendSnapshot(stream);
    EXPECT_TRUE(stream->done());
    EXPECT_GE(sink.frames.size(), 3u);
    for (const std::string& part : sink.frames) {
        EXPECT_LE(part.size(), SnapshotStream::kPartBytes + text.size() + 1024);
    }
}

} // namespace
} // namespace lunvik::server
