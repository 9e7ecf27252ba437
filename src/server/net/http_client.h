// The command line's HTTP client: one POST to a running server.
#pragma once

#include <string>

namespace lunvik::server {

// One POST of a JSON body to an http:// or https:// URL (certificates checked), for the command
// line. Throws std::runtime_error when it cannot be sent or no answer comes.
struct HttpAnswer {
    int status = 0;
    std::string body;
};
[[nodiscard]] HttpAnswer postJson(const std::string& url, const std::string& bearerToken,
                                  const std::string& body);

} // namespace lunvik::server
