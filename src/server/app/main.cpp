// lunvik-cloud: accounts, documents with live queries, over HTTP and WebSocket on one port.
#include "server/app/flags.h"
#include "server/app/push_command.h"
#include "server/app/wiring.h"
#include "server/base/error_code.h"
#include "server/base/log.h"
#include "server/push/friend_request_notices.h"
#include "server/push/push.h"

#include <chrono>
#include <filesystem>
#include <iostream>
#include <sys/resource.h>
#include <thread>

namespace {

using namespace lunvik::server;

// Every connection holds a descriptor, and the default soft limit (often 1024) is far below what
// one server can carry.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        (void)setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace

int main(int argc, char** argv) {
    CommandLine line = parseCommandLine(argc, argv);
    if (line.run == CommandLine::Run::Exit) {
        return line.exitCode;
    }
    if (line.run == CommandLine::Run::Push) {
        return runPushCommand(line.push, line.server.dataDir);
    }
    ServerFlags& flags = line.server;
    raiseDescriptorLimit();
    log::setLevel(flags.logLevel);
    const std::string& dataDir = flags.dataDir;
    const bool cluster = !flags.backends.store.empty();

    const Wiring wiring(flags.backends);
    std::unique_ptr<PushHub> pushHub;
    std::unique_ptr<Engine> engine;
    std::unique_ptr<FileStore> fileStore;
    std::unique_ptr<Accounts> accounts;
    std::unique_ptr<Transport> transport;
    // A cluster's instance may start before PostgreSQL (or its primary) or NATS can be used: it
    // tries again, each pause twice the last up to a cap, for at most --start-wait.
    const auto startedAt = std::chrono::steady_clock::now();
    std::chrono::milliseconds pause{250};
    constexpr std::chrono::milliseconds kLongestPause{5000};
    for (int attempt = 1;; ++attempt) {
        try {
            std::filesystem::create_directories(dataDir);
            flags.transport.adminKey =
                loadOrCreateAdminKey(flags.adminKeyFile.empty() ? std::filesystem::path(dataDir) / "admin.key"
                                                                : std::filesystem::path(flags.adminKeyFile));
            flags.push.devices.file = std::filesystem::path(dataDir) / "push.sqlite";
            pushHub = wiring.push(std::move(flags.push));
            engine =
                wiring.engine(std::move(flags.engine), std::filesystem::path(dataDir) / "documents.sqlite");
            if (flags.friendRequestPush) {
                engine->subscribe(std::make_shared<FriendRequestNotices>(*pushHub));
            }
            flags.accounts.databaseFile = std::filesystem::path(dataDir) / "accounts.sqlite";
            accounts = wiring.accounts(std::move(flags.accounts));
            flags.files.dataDir = dataDir;
            fileStore = wiring.files(std::move(flags.files));
            flags.transport.rates.share = wiring.rateShare();
            transport = std::make_unique<Transport>(flags.transport, *engine, *accounts, fileStore.get(),
                                                    pushHub.get());
            break;
        } catch (const std::exception& e) {
            transport.reset();
            fileStore.reset();
            accounts.reset();
            engine.reset();
            pushHub.reset();
            const auto waited = std::chrono::steady_clock::now() - startedAt;
            // Away, read-only, or a race with another instance starting at once: worth another try.
            const ErrorCode code = errorCode(e);
            const bool worthWaiting = cluster && (code == ErrorCode::Unavailable || code == ErrorCode::Aborted);
            if (!worthWaiting || waited + pause > flags.startWait) {
                std::cerr << "lunvik-cloud cannot start: " << e.what();
                if (attempt > 1) {
                    std::cerr << " (tried " << attempt << " times in "
                              << std::chrono::duration_cast<std::chrono::seconds>(waited).count()
                              << " s, --start-wait " << flags.startWait.count() << " s)";
                }
                std::cerr << "\n";
                return 1;
            }
            log::warn("cannot start yet (try " + std::to_string(attempt) + "): " + e.what() +
                      "; trying again in " + std::to_string(pause.count()) + " ms");
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, kLongestPause);
            // The parts took their options over: the next try gets them afresh, as given.
            flags = parseCommandLine(argc, argv).server;
        }
    }

    const bool tls = flags.transport.tlsCertificate.has_value();
    std::cout << transport->boundAddress() << std::endl;
    log::info("listening on " + std::string(tls ? "wss://" : "ws://") + transport->boundAddress() +
              "/v1/ws, data in " + std::filesystem::absolute(dataDir).string() +
              (cluster ? ", documents, accounts, files and push in PostgreSQL, commits on " +
                             log::withoutCredentials(flags.backends.bus)
                       : std::string()));

    transport->run();

    // Every connection has ended: let the engine finish queued commits, then close accounts and the
    // file store, then the network loop (in that order, so no late callback reaches a destroyed
    // loop). Should a connection not have ended in time, its coroutine still refers to what it used,
    // so the loop is left to the exit rather than destroyed.
    const bool drained = transport->drained();
    engine.reset();
    fileStore.reset();
    accounts.reset();
    if (drained) {
        transport.reset();
    } else {
        (void)transport.release();
    }
    log::info("stopped");
    return 0;
}
