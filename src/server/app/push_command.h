// `lunvik-cloud push`: one message through a running server's admin route.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace lunvik::server {

struct PushCommand {
    std::string server = "http://127.0.0.1:8765";
    std::string keyFile;
    std::string uid;
    std::vector<std::string> tokens;
    std::optional<std::string> title;
    std::optional<std::string> body;
    std::vector<std::string> data; // KEY=VALUE
};

// The exit code: 0 sent, 1 refused or unreachable, 2 a mistake in the command.
[[nodiscard]] int runPushCommand(const PushCommand& command, const std::string& dataDir);

} // namespace lunvik::server
