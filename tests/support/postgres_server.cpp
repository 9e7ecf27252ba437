/*
 * Creates a PostgreSQL cluster once with initdb, then runs postgres on it as a child process that
 * can be stopped and started again. The constructor tries up to three ports on the same data
 * folder; later start() calls keep the port that worked, so a conninfo handed out earlier stays
 * valid. Both rely on launch(), which returns true once libpq's ping says that connections are
 * accepted. Databases made by freshDatabase() live in the same cluster and so survive a stop and
 * start.
 */
#include "support/postgres_server.h"

#include <cstdio>
#include <libpq-fe.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace lunvik::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

} // namespace

fs::path PostgresServer::binaries() {
    return "/usr/lib/postgresql/15/bin";
}

bool PostgresServer::installed() {
    return ::access((binaries() / "initdb").c_str(), X_OK) == 0 &&
           ::access((binaries() / "postgres").c_str(), X_OK) == 0;
}

// The members are declared in this order, so _as is known when the folder is made for that
// account. Postgres refuses to run as root, hence the separate account.
PostgresServer::PostgresServer(PostgresOptions options)
    : _options(std::move(options)), _as(unprivilegedAccount()),
      _folder(std::make_unique<TempFolder>("lunvik-pg-", _as)) {
    initdb();
    // The probed port can be taken before postgres binds it: a few fresh ones at the first start.
    for (int attempt = 0; attempt < 3; ++attempt) {
        _port = freeLoopbackPort();
        if (launch()) {
            return;
        }
    }
    throw std::runtime_error("postgres did not start accepting connections" + _process.logTail());
}

PostgresServer::~PostgresServer() {
    stop();
}

void PostgresServer::initdb() {
    const fs::path log = folder() / "initdb.log";
    // Trust authentication asks for no password, which is why conninfo() and url() carry none. The
    // C locale keeps sort order independent of the machine's settings.
    ChildProcess initdb({(binaries() / "initdb").string(), "-D", (folder() / "data").string(), "-U", kRole,
                         "-A", "trust", "-E", "UTF8", "--locale=C"},
                        {.workDir = folder(), .log = log, .as = _as});
    if (!initdb.wait(120s)) {
        throw std::runtime_error("initdb did not finish within 120 s" + initdb.logTail());
    }
    if (initdb.status() != 0) {
        throw std::runtime_error("initdb failed (" + describeExit(initdb.status()) + ")" + initdb.logTail());
    }
}

bool PostgresServer::launch() {
    std::vector<std::string> argv{(binaries() / "postgres").string(), "-D", (folder() / "data").string(),
                                  "-p", std::to_string(_port),
                                  // Its socket file in the private folder, not in /var/run/postgresql.
                                  "-k", folder().string()};
    // Loopback only, and the durable defaults spelled out: tests see what production sees.
    std::vector<std::string> settings{"listen_addresses=127.0.0.1", "fsync=on", "synchronous_commit=on",
                                      "full_page_writes=on", "max_connections=100"};
    // When a setting is given twice the last one wins, so a caller's fsync=off added here beats
    // the fsync=on above.
    settings.insert(settings.end(), _options.settings.begin(), _options.settings.end());
    for (const auto& setting : settings) {
        argv.insert(argv.end(), {"-c", setting});
    }
    // SIGINT as the death signal asks for a fast shutdown, in which the postmaster ends its
    // backends too; a SIGKILL would give it no chance to.
    _process = ChildProcess(
        argv, {.workDir = folder(), .log = folder() / "postgres.log", .as = _as, .deathSignal = SIGINT});
    const auto deadline = Clock::now() + _options.startTimeout;
    const std::string ping = conninfo() + " connect_timeout=2";
    while (Clock::now() < deadline) {
        // A server that is still starting up or recovering answers the ping with another status,
        // so the loop goes on until sessions can really be opened.
        if (PQping(ping.c_str()) == PQPING_OK) {
            return true;
        }
        if (_process.wait(0ms)) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    // Time is up with the process still alive; it must end before another launch can use the same
    // data folder.
    stop();
    return false;
}

void PostgresServer::start() {
    if (running()) {
        return;
    }
    // The port is ours only by convention while stopped; a server that exits at once (the address
    // still taken, say) gets a few more tries on it.
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (launch()) {
            return;
        }
        std::this_thread::sleep_for(500ms);
    }
    throw std::runtime_error("postgres did not start again on port " + std::to_string(_port) +
                             _process.logTail());
}

void PostgresServer::stop() {
    if (!running()) {
        return;
    }
    _process.signal(SIGINT);
    // The wait is long because a fast shutdown writes a checkpoint before the exit. After the
    // SIGQUIT below there is none, and the next start replays the write-ahead log instead.
    if (_process.wait(60s)) {
        return;
    }
    std::fprintf(stderr, "postgres (pid %d) ignored a fast shutdown; quitting it\n", static_cast<int>(pid()));
    // The immediate shutdown still takes the backends down with the postmaster.
    _process.stop(SIGQUIT, 5s);
}

std::string PostgresServer::conninfo() const {
    return "host=127.0.0.1 port=" + std::to_string(_port) + " dbname=postgres user=" + kRole;
}

std::string PostgresServer::freshDatabase(const std::string& prefix) {
    // The counter belongs to this object and goes up even when creation fails, so names do not
    // repeat for one prefix: test1, test2 and so on.
    const std::string name = prefix + std::to_string(++_databases);
    PGconn* admin = PQconnectdb(conninfo().c_str());
    PGresult* made = PQexec(admin, ("CREATE DATABASE " + name).c_str());
    const bool ok = PQresultStatus(made) == PGRES_COMMAND_OK;
    // Copied before PQfinish, which frees the connection and its message. A failed connection is
    // caught here too: PQexec then returns null, which PQresultStatus reports as a fatal error.
    const std::string error = PQerrorMessage(admin);
    PQclear(made);
    PQfinish(admin);
    if (!ok) {
        throw std::runtime_error("cannot make database " + name + ": " + error);
    }
    // libpq takes the last value of a repeated key, so this dbname replaces the dbname=postgres
    // from conninfo().
    return conninfo() + " dbname=" + name;
}

std::string PostgresServer::url() const {
    return std::string("postgresql://") + kRole + "@127.0.0.1:" + std::to_string(_port) + "/postgres";
}

} // namespace lunvik::test
