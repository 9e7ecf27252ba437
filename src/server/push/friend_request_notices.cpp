#include "server/push/friend_request_notices.h"

#include "server/documents/document_fields.h"
#include "server/push/push.h"

#include <algorithm>
#include <string>
#include <vector>

namespace lunvik::server {
namespace {

// A friend request: a commit added its writer's uid to another person's `pending`.
struct FriendRequest {
    std::string recipient;
    std::string requester;
    std::string requesterName; // display name, else e-mail, else uid
};

// Only the writer adding themselves counts, so that nobody can make a notice name somebody else as
// the one who asked.
bool isFriendRequest(const core::wire::SessionUser& writer, const DocumentWrite& write) {
    if (!write.after || write.path->parent().str() != "users" || write.path->last() == writer.uid) {
        return false;
    }
    const std::vector<std::string> had = stringsAt(write.before, "pending");
    const std::vector<std::string> has = stringsAt(write.after, "pending");
    return std::find(had.begin(), had.end(), writer.uid) == had.end() &&
           std::find(has.begin(), has.end(), writer.uid) != has.end();
}

// The requester's name as the batch sees their profile; the name is theirs to choose.
std::string requesterName(const AppliedBatch& batch) {
    const core::wire::SessionUser& writer = batch.writer;
    const core::Map* profile = batch.lookup(core::Path::parse("users/" + writer.uid));
    std::string name = stringAt(profile, "displayName");
    if (name.empty()) {
        name = stringAt(profile, "email");
    }
    if (name.empty()) {
        name = writer.displayName.value_or(writer.email.value_or(writer.uid));
    }
    return name;
}

} // namespace

Announcement FriendRequestNotices::applied(const AppliedBatch& batch) {
    std::vector<FriendRequest> requests;
    for (const DocumentWrite& write : batch.writes) {
        if (isFriendRequest(batch.writer, write)) {
            requests.push_back({std::string(write.path->last()), batch.writer.uid, requesterName(batch)});
        }
    }
    if (requests.empty()) {
        return {};
    }
    return [hub = &_hub, requests = std::move(requests)] {
        for (const FriendRequest& request : requests) {
            // To the devices that signed in as the recipient.
            hub->sendToUser(request.recipient,
                            newPushMessage(core::wire::PushNotification{"Yeni arkadaşlık isteği",
                                                                        noticeText(request.requesterName)},
                                           {{"kind", "friendRequest"}, {"from", request.requester}}));
        }
    };
}

} // namespace lunvik::server
