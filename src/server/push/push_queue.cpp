#include "server/push/push_queue.h"

#include "server/delivery/sink.h"
#include "server/push/device_token.h"

#include <set>
#include <string_view>

namespace lunvik::server {

std::vector<const std::string*> distinctDeviceTokens(const std::vector<std::string>& tokens,
                                                     PushOutcome& outcome) {
    std::vector<const std::string*> out;
    std::set<std::string_view> seen;
    for (const std::string& token : tokens) {
        if (!seen.insert(token).second) {
            continue;
        }
        if (!isDeviceToken(token)) {
            ++outcome.dropped;
            continue;
        }
        out.push_back(&token);
    }
    return out;
}

void sendToEach(const std::vector<std::shared_ptr<Sink>>& sinks, const std::string& token,
                const std::shared_ptr<const std::string>& body) {
    for (const auto& sink : sinks) {
        sink->sendPush(token, body);
    }
}

} // namespace lunvik::server
