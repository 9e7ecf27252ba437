// A private PostgreSQL 15 server for tests and benchmarks: initdb in a temporary folder, postgres on
// a free port of 127.0.0.1, stopped and started again on the same port and data.
#pragma once

#include "support/child_process.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace lunvik::test {

struct PostgresOptions {
    // `name=value` server settings, passed after (and so overriding) the defaults: listen on
    // 127.0.0.1 only, fsync, synchronous_commit and full_page_writes on, max_connections=100.
    std::vector<std::string> settings{};
    std::chrono::seconds startTimeout{60};
};

class PostgresServer {
public:
    static constexpr const char* kRole = "lunvik"; // the superuser initdb makes; trust authentication

    // Where the server's programs are (/usr/lib/postgresql/15/bin), and whether they are there.
    [[nodiscard]] static std::filesystem::path binaries();
    [[nodiscard]] static bool installed();

    // Runs initdb and starts the server; throws std::runtime_error (with the end of the server's log)
    // when either fails. As root, the server runs as the postgres account (or nobody).
    explicit PostgresServer(PostgresOptions options = {});
    ~PostgresServer(); // stops the server and removes its folder
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    // Starts it again after stop(): same port, same data. Returns once it accepts connections.
    void start();
    // Fast shutdown (SIGINT): sessions are ended, the last checkpoint written. Waits for the exit.
    void stop();
    [[nodiscard]] bool running() const { return _process.running(); }

    [[nodiscard]] std::uint16_t port() const { return _port; }
    [[nodiscard]] pid_t pid() const { return _process.pid(); }
    // libpq's key=value form: host, port, dbname=postgres, user=lunvik.
    [[nodiscard]] std::string conninfo() const;
    // postgresql://lunvik@127.0.0.1:PORT/postgres
    [[nodiscard]] std::string url() const;
    // A new empty database on this server (one per test, say), as a conninfo; throws when it
    // cannot be made.
    [[nodiscard]] std::string freshDatabase(const std::string& prefix = "test");
    [[nodiscard]] const std::filesystem::path& folder() const { return _folder->path(); }
    // The end of the server's log since its last start.
    [[nodiscard]] std::string logTail() const { return _process.logTail(); }

private:
    void initdb();
    bool launch();

    PostgresOptions _options;
    RunAs _as;
    std::unique_ptr<TempFolder> _folder;
    std::uint16_t _port = 0;
    int _databases = 0;
    ChildProcess _process;
};

} // namespace lunvik::test
