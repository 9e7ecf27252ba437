// The commit notices' bytes on the bus: a group's notices in one message, and a notice alone as
// instances sent it before.
#include "core/codec.h"
#include "server/documents/bus/bus.h"

#include <gtest/gtest.h>

namespace lunvik::server {
namespace {

CommitNotice notice(std::uint64_t seq, const std::string& path, const std::string& json) {
    CommitNotice n;
    n.seq = seq;
    n.updates.emplace_back(core::Path::parse(path), json.empty() ? nullptr
                                                                 : std::make_shared<const core::Map>(
                                                                       core::codec::parseMap(json)));
    n.texts.push_back(json);
    return n;
}

TEST(BusNotices, AGroupsNoticesComeBackInOrderWithTheirDocumentsAndDeletes) {
    std::string message;
    appendNotice(message, encodeNotice(notice(7, "rooms/Genel/messages/a", R"({"text":"1\n2 G\n"})")));
    appendNotice(message, encodeNotice(notice(8, "rooms/Genel/messages/a", "")));
    appendNotice(message, encodeNotice(notice(9, "users/u", R"({"email":"u@x.test"})")));
    const auto back = decodeNotices(message);
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(back->size(), 3u);
    EXPECT_EQ((*back)[0].seq, 7u);
    EXPECT_EQ((*back)[0].texts[0], R"({"text":"1\n2 G\n"})");
    EXPECT_EQ((*back)[1].seq, 8u);
    EXPECT_EQ((*back)[1].updates[0].second, nullptr) << "a delete";
    EXPECT_EQ((*back)[2].updates[0].first.str(), "users/u");

    const auto alone = decodeNotices(encodeNotice(notice(3, "users/v", R"({"email":"v"})")));
    ASSERT_TRUE(alone.has_value());
    ASSERT_EQ(alone->size(), 1u);
    EXPECT_EQ((*alone)[0].seq, 3u);
}

TEST(BusNotices, AnythingElseIsNoNotice) {
    std::string message;
    appendNotice(message, encodeNotice(notice(7, "users/u", R"({"email":"u"})")));
    for (const std::string& bad : {std::string(), std::string("G\n"), message.substr(0, message.size() - 3),
                                   message + "5\nxx", std::string("G\n999\n7\n"), std::string("hello")}) {
        EXPECT_FALSE(decodeNotices(bad).has_value()) << bad;
    }
}

} // namespace
} // namespace lunvik::server
