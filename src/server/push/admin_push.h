// The operators' route, POST /v1/admin/push: its body, its answer, and the key it wants.
#pragma once

#include "core/protocol.h"
#include "server/push/push_queue.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lunvik::server {

struct AdminPush {
    std::optional<std::string> uid;  // to the devices bound to this user
    std::vector<std::string> tokens; // else to these
    std::optional<core::wire::PushNotification> notification;
    std::map<std::string, std::string> data;
};

// The body, or what is wrong with it.
[[nodiscard]] std::variant<AdminPush, std::string> parseAdminPush(std::string_view body);
[[nodiscard]] std::string encodeAdminPush(const AdminPush& push);
[[nodiscard]] std::string encodePushOutcome(const PushOutcome& outcome);

// The key of the admin route: read from `file`, or made (256 random bits as hex, owner-only) when
// the file does not exist. Throws std::runtime_error when it cannot be read or made, or is too short.
[[nodiscard]] std::string loadOrCreateAdminKey(const std::filesystem::path& file);
// In constant time, whatever the offered length.
[[nodiscard]] bool adminKeyMatches(std::string_view key, std::string_view offered);

} // namespace lunvik::server
