// The friend-request notice as a commit observer: only a writer adding themselves to another
// person's `pending` makes one, and it goes to the devices that signed in as that person.
#include "core/value.h"
#include "server/delivery/sink.h"
#include "server/push/friend_request_notices.h"
#include "server/push/local_push_queue.h"
#include "server/push/push_postgres.h"
#include "server/push/push.h"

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

core::MapPtr profile(std::vector<std::string> pending, std::string displayName = {}) {
    core::Array items;
    for (std::string& uid : pending) {
        items.push_back(core::Value(std::move(uid)));
    }
    core::Map data;
    data.set("pending", core::Value(std::move(items)));
    if (!displayName.empty()) {
        data.set("displayName", core::Value(std::move(displayName)));
    }
    return std::make_shared<const core::Map>(std::move(data));
}

struct Case {
    const char* name;
    std::string path;
    core::MapPtr before;
    core::MapPtr after;
    bool notice;
};

TEST(FriendRequestNotices, OnlyTheWriterAddingThemselvesToAnotherPersonsPendingIsARequest) {
    PushHub hub(std::make_unique<DeviceRegistry>(DeviceRegistryOptions{}),
                std::make_unique<LocalPushQueue>(PushOptions{}.limits()));
    FriendRequestNotices notices(hub);
    const core::wire::SessionUser writer{"ali", std::string("ali@example.com"), std::nullopt, std::nullopt};
    const core::MapPtr writersProfile = profile({}, "Ali Veli");
    const DocumentLookup lookup = [&](const core::Path& p) -> const core::Map* {
        return p.str() == "users/ali" ? writersProfile.get() : nullptr;
    };
    const std::vector<Case> cases = {
        {"a request", "users/zeynep", profile({}), profile({"ali"}), true},
        {"already asked", "users/zeynep", profile({"ali"}), profile({"ali"}), false},
        {"somebody else named", "users/zeynep", profile({}), profile({"mehmet"}), false},
        {"the writer's own profile", "users/ali", profile({}), profile({"ali"}), false},
        {"not a profile", "rooms/zeynep", profile({}), profile({"ali"}), false},
        {"a delete", "users/zeynep", profile({}), nullptr, false},
    };
    for (const Case& c : cases) {
        const core::Path path = core::Path::parse(c.path);
        const std::vector<DocumentWrite> writes{{&path, c.before.get(), c.after.get()}};
        const Announcement announcement = notices.applied({writer, writes, lookup});
        EXPECT_EQ(static_cast<bool>(announcement), c.notice) << c.name;
    }
}

TEST(FriendRequestNotices, TheNoticeNamesTheRequesterToTheRecipientsDevices) {
    PushHub hub(std::make_unique<DeviceRegistry>(DeviceRegistryOptions{}),
                std::make_unique<LocalPushQueue>(PushOptions{}.limits()));
    FriendRequestNotices notices(hub);
    const std::string token = deviceToken("installation-of-zeynep");
    auto device = std::make_shared<Frames>();
    hub.bind(token, "zeynep");
    hub.attach(token, device);
    const core::wire::SessionUser writer{"ali", std::string("ali@example.com"), std::nullopt, std::nullopt};
    const core::MapPtr writersProfile = profile({}, "Ali Veli");
    const DocumentLookup lookup = [&](const core::Path& p) -> const core::Map* {
        return p.str() == "users/ali" ? writersProfile.get() : nullptr;
    };
    const core::Path path = core::Path::parse("users/zeynep");
    const core::MapPtr before = profile({});
    const core::MapPtr after = profile({"ali"});
    const std::vector<DocumentWrite> writes{{&path, before.get(), after.get()}};
    const Announcement announcement = notices.applied({writer, writes, lookup});
    ASSERT_TRUE(announcement);
    EXPECT_TRUE(device->frames.empty()) << "nothing before the commit is durable";
    announcement();
    ASSERT_EQ(device->frames.size(), 1u);
    const std::string& frame = device->frames[0];
    EXPECT_NE(frame.find("Yeni arkadaşlık isteği"), std::string::npos) << frame;
    EXPECT_NE(frame.find("Ali Veli"), std::string::npos) << frame;
    EXPECT_NE(frame.find("friendRequest"), std::string::npos) << frame;
}

} // namespace
} // namespace lunvik::server
