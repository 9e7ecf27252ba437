#include "server/app/push_command.h"

#include "server/net/http_client.h"
#include "server/push/admin_push.h"

#include <filesystem>
#include <iostream>
#include <variant>

namespace lunvik::server {

int runPushCommand(const PushCommand& command, const std::string& dataDir) {
    AdminPush push;
    if (!command.uid.empty()) {
        push.uid = command.uid;
    }
    push.tokens = command.tokens;
    if (command.title || command.body) {
        push.notification = lunvik::core::wire::PushNotification{command.title, command.body};
    }
    for (const std::string& pair : command.data) {
        const auto eq = pair.find('=');
        if (eq == std::string::npos || eq == 0) {
            std::cerr << "--data wants KEY=VALUE, got " << pair << "\n";
            return 2;
        }
        push.data[pair.substr(0, eq)] = pair.substr(eq + 1);
    }
    // The same checks as the server's, so that a mistake is named before anything is sent.
    const std::string body = encodeAdminPush(push);
    const auto checked = parseAdminPush(body);
    if (const auto* error = std::get_if<std::string>(&checked)) {
        std::cerr << "cannot send: " << *error << "\n";
        return 2;
    }
    try {
        const std::filesystem::path keyFile = command.keyFile.empty()
                                                  ? std::filesystem::path(dataDir) / "admin.key"
                                                  : std::filesystem::path(command.keyFile);
        if (!std::filesystem::exists(keyFile)) {
            std::cerr << "no admin key at " << keyFile.string()
                      << " (the server makes it at its first start)\n";
            return 1;
        }
        std::string server = command.server;
        while (!server.empty() && server.back() == '/') {
            server.pop_back();
        }
        const HttpAnswer answer = postJson(server + "/v1/admin/push", loadOrCreateAdminKey(keyFile), body);
        (answer.status == 200 ? std::cout : std::cerr) << answer.body;
        if (!answer.body.empty() && answer.body.back() != '\n') {
            (answer.status == 200 ? std::cout : std::cerr) << "\n";
        }
        return answer.status == 200 ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "cannot send: " << e.what() << "\n";
        return 1;
    }
}

} // namespace lunvik::server
