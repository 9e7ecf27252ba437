// Push messaging: the messages the server writes itself, and the module's parts (the hub, device
// tokens, the operators' route) for those who use it as a whole.
#pragma once

#include "core/protocol.h"
#include "core/value.h"
#include "server/push/admin_push.h"
#include "server/push/device_token.h"
#include "server/push/push_hub.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lunvik::server {

// A new message: a random id and the time now.
[[nodiscard]] core::wire::PushMessage newPushMessage(std::optional<core::wire::PushNotification> notification,
                                                     std::map<std::string, std::string> data = {});

// The text of a notice the server writes itself: at most `maxChars` characters (code points), else
// cut on a character boundary with an ellipsis as the last one.
inline constexpr std::size_t kNoticeTextChars = 100;
[[nodiscard]] std::string noticeText(std::string_view text, std::size_t maxChars = kNoticeTextChars);


} // namespace lunvik::server
