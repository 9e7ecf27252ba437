// The notice of a new friend request, as a commit observer: when a durable commit adds its writer's
// uid to another person's `pending`, that person's devices (those that signed in as them, never
// tokens a document names) get a push message naming the requester.
#pragma once

#include "server/documents/commit_observer.h"

namespace lunvik::server {

class PushHub;

class FriendRequestNotices final : public CommitObserver {
public:
    // `hub` outlives the engine this observer is subscribed to.
    explicit FriendRequestNotices(PushHub& hub) : _hub(hub) {}

    [[nodiscard]] Announcement applied(const AppliedBatch& batch) override;

private:
    PushHub& _hub;
};

} // namespace lunvik::server
