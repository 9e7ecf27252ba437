#include "server/push/push.h"

#include "core/codec.h"
#include "core/random_id.h"

namespace lunvik::server {

core::wire::PushMessage newPushMessage(std::optional<core::wire::PushNotification> notification,
                                       std::map<std::string, std::string> data) {
    core::wire::PushMessage m;
    m.messageId = core::randomHex(16);
    m.sentTime = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    m.notification = std::move(notification);
    m.data = std::move(data);
    return m;
}

std::string noticeText(std::string_view text, std::size_t maxChars) {
    if (maxChars == 0) {
        return {};
    }
    std::size_t chars = 0;
    std::size_t cut = text.size(); // where the last character that stays with the ellipsis ends
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) {
            continue; // inside a character
        }
        if (chars == maxChars - 1) {
            cut = i;
        }
        if (++chars > maxChars) {
            return std::string(text.substr(0, cut)) + "\u2026";
        }
    }
    return std::string(text);
}

} // namespace lunvik::server
