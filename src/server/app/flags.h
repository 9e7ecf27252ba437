// The command line of lunvik-cloud: every flag, its default and its checks.
#pragma once

#include "server/accounts/accounts.h"
#include "server/app/push_command.h"
#include "server/app/wiring.h"
#include "server/base/log.h"
#include "server/documents/engine.h"
#include "server/files/files.h"
#include "server/net/transport.h"
#include "server/push/push_hub.h"

#include <chrono>
#include <string>

namespace lunvik::server {

// What the flags ask of a server.
struct ServerFlags {
    std::string dataDir = "lunvik-data";
    std::string adminKeyFile; // empty: admin.key in dataDir
    log::Level logLevel = log::Level::Info;
    bool friendRequestPush = true;
    // With --store: how long start-up goes on trying while PostgreSQL or NATS cannot be used yet.
    std::chrono::seconds startWait{120};
    Backends backends;
    TransportOptions transport;
    EngineOptions engine;
    AccountsOptions accounts;
    FilesOptions files;
    PushOptions push;
};

struct CommandLine {
    enum class Run { Server, Push, Exit };
    Run run = Run::Exit;
    int exitCode = 0; // with Run::Exit: help was shown (0), or what was wrong was told (2)
    ServerFlags server;
    PushCommand push;
};

// Parses and checks; a mistake is told on stderr.
[[nodiscard]] CommandLine parseCommandLine(int argc, char** argv);

} // namespace lunvik::server
