#include "postgresql_peer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <libpq-fe.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <random>
#include <stdexcept>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace lunvik::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const fs::path kBin = "/usr/lib/postgresql/15/bin";
constexpr const char* kRole = "lunvik";
constexpr auto kWarmUp = 1s;
constexpr auto kDrain = 10s;

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// initdb and postgres refuse to run as root, so a root caller hands them to this account.
struct RunAs {
    bool drop = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

RunAs serverAccount() {
    if (::geteuid() != 0) {
        return {};
    }
    for (const char* name : {"postgres", "nobody"}) {
        if (const passwd* pw = ::getpwnam(name)) {
            return {true, pw->pw_uid, pw->pw_gid};
        }
    }
    throw std::runtime_error(
        "running as root, and neither a postgres nor a nobody account to run the server as");
}

std::string tail(const fs::path& file, std::size_t lines = 12) {
    std::ifstream in(file);
    std::deque<std::string> last;
    for (std::string line; std::getline(in, line);) {
        last.push_back(line);
        if (last.size() > lines) {
            last.pop_front();
        }
    }
    std::string text;
    for (const auto& line : last) {
        text += "\n  | " + line;
    }
    return text;
}

// Exited (reaped), or still running after `timeout`.
bool waitExit(pid_t pid, std::chrono::milliseconds timeout, int* status = nullptr) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int s = 0;
        const pid_t r = ::waitpid(pid, &s, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) {
            if (status != nullptr) {
                *status = s;
            }
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
}

// Runs `argv` in `workDir` with its output appended to `log`, as `as`.
pid_t spawn(const std::vector<std::string>& argv, const RunAs& as, const fs::path& workDir,
            const fs::path& log) {
    // Everything the child touches is prepared here: after fork only async-signal-safe calls.
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    std::string envPath = "PATH=/usr/bin:/bin";
    std::string envLang = "LANG=C";
    std::vector<char*> env{envPath.data(), envLang.data(), nullptr};
    const std::string dir = workDir.string();
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || in < 0) {
        throw std::runtime_error("cannot open " + log.string() + ": " + std::strerror(errno));
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        if (as.drop && (::setgroups(0, nullptr) != 0 || ::setgid(as.gid) != 0 || ::setuid(as.uid) != 0)) {
            ::_exit(126);
        }
        // Set after the uid change, which clears it: a crashed benchmark leaves no server behind.
        ::prctl(PR_SET_PDEATHSIG, SIGINT);
        if (::getppid() != parent || ::chdir(dir.c_str()) != 0) {
            ::_exit(126);
        }
        ::execve(args[0], args.data(), env.data());
        ::_exit(127);
    }
    ::close(out);
    ::close(in);
    if (pid < 0) {
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    return pid;
}

// A private server in a temporary folder; stopped and removed on destruction.
class Server {
public:
    Server() : _as(serverAccount()) {
        std::string pattern = (fs::temp_directory_path() / "lunvik-pg-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
        }
        _dir = pattern;
        if (_as.drop && ::chown(_dir.c_str(), _as.uid, _as.gid) != 0) {
            const std::string error = std::strerror(errno);
            removeFolder();
            throw std::runtime_error("chown " + _dir.string() + ": " + error);
        }
    }

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    ~Server() {
        stop();
        removeFolder();
    }

    void initdb() {
        const fs::path log = _dir / "initdb.log";
        const pid_t pid = spawn({(kBin / "initdb").string(), "-D", data().string(), "-U", kRole, "-A",
                                 "trust", "-E", "UTF8", "--locale=C"},
                                _as, _dir, log);
        int status = 0;
        if (!waitExit(pid, 120s, &status)) {
            ::kill(pid, SIGKILL);
            waitExit(pid, 5s);
            throw std::runtime_error("initdb did not finish within 120 s" + tail(log));
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            throw std::runtime_error("initdb failed" + tail(log));
        }
    }

    void start() {
        // The probed port can be taken before postgres binds it: try a few.
        std::string lastError;
        for (int attempt = 0; attempt < 3; ++attempt) {
            _port = freeLoopbackPort();
            const fs::path log = _dir / "postgres.log";
            _pid = spawn({(kBin / "postgres").string(), "-D", data().string(), "-k", _dir.string(), "-p",
                          std::to_string(_port), "-c", "listen_addresses=127.0.0.1",
                          // The durable defaults, spelled out.
                          "-c", "fsync=on", "-c", "synchronous_commit=on", "-c", "full_page_writes=on",
                          // Room for the run's WAL without a forced checkpoint in the window.
                          "-c", "shared_buffers=128MB", "-c", "max_wal_size=2GB", "-c", "max_connections=50",
                          "-c", "log_min_messages=warning"},
                         _as, _dir, log);
            const auto deadline = Clock::now() + 60s;
            const std::string ping = conninfo() + " connect_timeout=2";
            while (Clock::now() < deadline) {
                if (PQping(ping.c_str()) == PQPING_OK) {
                    return;
                }
                int status = 0;
                if (::waitpid(_pid, &status, WNOHANG) == _pid) {
                    _pid = -1;
                    break;
                }
                std::this_thread::sleep_for(50ms);
            }
            lastError = tail(log);
            stop();
        }
        throw std::runtime_error("postgres did not start accepting connections" + lastError);
    }

    void stop() {
        if (_pid <= 0) {
            return;
        }
        // SIGINT is the fast shutdown: open sessions are ended, the last checkpoint is written.
        ::kill(_pid, SIGINT);
        if (!waitExit(_pid, 60s)) {
            std::fprintf(stderr, "postgresql peer: postgres (pid %d) ignored a fast shutdown; killing it\n",
                         static_cast<int>(_pid));
            ::kill(_pid, SIGQUIT);
            if (!waitExit(_pid, 5s)) {
                ::kill(_pid, SIGKILL);
                waitExit(_pid, 5s);
            }
        }
        _pid = -1;
    }

    [[nodiscard]] std::string conninfo() const {
        return "host=127.0.0.1 port=" + std::to_string(_port) + " dbname=postgres user=" + kRole;
    }
    [[nodiscard]] pid_t pid() const { return _pid; }

private:
    [[nodiscard]] fs::path data() const { return _dir / "data"; }

    void removeFolder() {
        std::error_code ignored;
        if (!_dir.empty()) {
            fs::remove_all(_dir, ignored);
        }
    }

    RunAs _as;
    fs::path _dir;
    int _port = 0;
    pid_t _pid = -1;
};

struct ConnDeleter {
    void operator()(PGconn* c) const { PQfinish(c); }
};
using Conn = std::unique_ptr<PGconn, ConnDeleter>;

struct ResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

Conn connect(const Server& server) {
    Conn conn(PQconnectdb(server.conninfo().c_str()));
    if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
        throw std::runtime_error("cannot connect to postgres: " +
                                 std::string(conn ? PQerrorMessage(conn.get()) : "out of memory"));
    }
    return conn;
}

void execute(PGconn* conn, const char* sql) {
    Result r(PQexec(conn, sql));
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK && PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
        throw std::runtime_error(std::string(sql) + ": " + PQerrorMessage(conn));
    }
}

std::string oneLine(const char* message) {
    std::string text = message != nullptr ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    for (auto& c : text) {
        if (c == '\n') {
            c = ' ';
        }
    }
    return text;
}

// The client sends the document's own fields; the server adds its time, as it does for a message.
constexpr const char* kInsert = "INSERT INTO messages (room, id, data) "
                                "VALUES ($1, $2, $3::jsonb || jsonb_build_object('timestamp', now()))";

struct Totals {
    std::int64_t windowStartNs = 0;
    std::int64_t windowEndNs = 0; // 0 until the window opens
    long acknowledged = 0;        // within the window
    long acknowledgedAll = 0;
    long failures = 0;
    std::vector<std::int64_t> commitNs;
    std::string firstFailure;

    void fail(const std::string& why) {
        if (failures++ == 0 && firstFailure.empty()) {
            firstFailure = why;
            std::fprintf(stderr, "postgresql peer: first failed insert: %s\n", why.c_str());
        }
    }
};

// One sender connection in pipeline mode: each insert followed by its own sync, so each is its own
// transaction and its sync result is the acknowledgement.
class Sender {
public:
    Sender(const Server& server, int index, const DurableShape& shape)
        : _conn(connect(server)), _outstanding(shape.outstanding), _ordered(shape.orderedIds),
          _orderedIds(index),
          _generator(static_cast<std::uint64_t>(index) * 7919u + static_cast<std::uint64_t>(nowNs())) {
        _uid = randomId(28);
        _user = "loadgen-sender-" + std::to_string(index) + "@lunvik.test";
        Result prepared(PQprepare(_conn.get(), "add", kInsert, 3, nullptr));
        if (PQresultStatus(prepared.get()) != PGRES_COMMAND_OK) {
            throw std::runtime_error("prepare: " + oneLine(PQerrorMessage(_conn.get())));
        }
        if (PQsetnonblocking(_conn.get(), 1) != 0 || PQenterPipelineMode(_conn.get()) != 1) {
            throw std::runtime_error("pipeline mode: " + oneLine(PQerrorMessage(_conn.get())));
        }
    }

    [[nodiscard]] int socket() const { return PQsocket(_conn.get()); }
    [[nodiscard]] bool broken() const { return _broken; }
    [[nodiscard]] bool wantsWrite() const { return _wantsWrite; }
    [[nodiscard]] std::size_t inFlight() const { return _inFlight.size(); }

    void topUp(Totals& totals) {
        while (!_broken && static_cast<int>(_inFlight.size()) < _outstanding) {
            sendOne(totals);
        }
        flush(totals);
    }

    void flush(Totals& totals) {
        if (_broken) {
            return;
        }
        const int r = PQflush(_conn.get());
        if (r < 0) {
            breakDown(totals);
        }
        _wantsWrite = r == 1;
    }

    void receive(Totals& totals) {
        if (_broken) {
            return;
        }
        if (PQconsumeInput(_conn.get()) != 1) {
            breakDown(totals);
            return;
        }
        int emptyInARow = 0;
        while (!_inFlight.empty() && PQisBusy(_conn.get()) == 0) {
            Result r(PQgetResult(_conn.get()));
            if (!r) {
                // The end of one insert's results; two in a row would mean nothing more is coming.
                if (++emptyInARow > 1) {
                    break;
                }
                continue;
            }
            emptyInARow = 0;
            switch (PQresultStatus(r.get())) {
            case PGRES_COMMAND_OK:
                break;
            case PGRES_PIPELINE_SYNC: {
                const std::int64_t now = nowNs();
                const Pending done = _inFlight.front();
                _inFlight.pop_front();
                if (done.failed) {
                    break;
                }
                ++totals.acknowledgedAll;
                if (totals.windowEndNs != 0 && now <= totals.windowEndNs && now >= totals.windowStartNs) {
                    ++totals.acknowledged;
                    totals.commitNs.push_back(now - done.sentNs);
                }
                break;
            }
            default:
                if (!_inFlight.front().failed) {
                    _inFlight.front().failed = true;
                    totals.fail(oneLine(PQresultErrorMessage(r.get())));
                }
                break;
            }
        }
    }

private:
    struct Pending {
        std::int64_t sentNs = 0;
        bool failed = false;
    };

    std::string randomId(std::size_t length) {
        static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        std::string id(length, 'A');
        for (auto& c : id) {
            c = alphabet[_generator() % (sizeof alphabet - 1)];
        }
        return id;
    }

    void sendOne(Totals& totals) {
        const std::int64_t sentNs = nowNs();
        _id = _ordered ? _orderedIds.next(sentNs) : randomId(20);
        _doc.clear();
        _doc += R"({"text":"t=)";
        _doc += std::to_string(sentNs);
        _doc += R"(","imageUrl":null,"fileUrl":null,"fileName":null,"uid":")";
        _doc += _uid;
        _doc += R"(","user":")";
        _doc += _user;
        _doc += R"(","photoURL":null,"seenBy":[")";
        _doc += _uid;
        _doc += R"("]})";
        const char* values[3] = {"Genel", _id.c_str(), _doc.c_str()};
        if (PQsendQueryPrepared(_conn.get(), "add", 3, values, nullptr, nullptr, 0) != 1 ||
            PQpipelineSync(_conn.get()) != 1) {
            breakDown(totals);
            return;
        }
        _inFlight.push_back({sentNs, false});
    }

    void breakDown(Totals& totals) {
        if (_broken) {
            return;
        }
        _broken = true;
        std::fprintf(stderr, "postgresql peer: a sender connection broke: %s\n",
                     oneLine(PQerrorMessage(_conn.get())).c_str());
        for (const auto& pending : _inFlight) {
            if (!pending.failed) {
                totals.fail("connection broke");
            }
        }
        _inFlight.clear();
    }

    Conn _conn;
    int _outstanding;
    bool _ordered;
    OrderedIds _orderedIds;
    std::mt19937_64 _generator;
    std::string _uid;
    std::string _user;
    std::string _id;
    std::string _doc;
    std::deque<Pending> _inFlight;
    bool _broken = false;
    bool _wantsWrite = false;
};

} // namespace

DurableResult runPostgresqlDurable(const DurableShape& shape) {
    DurableResult result;
    result.system = "postgresql";
    result.durability = "each insert its own transaction, acknowledged after its WAL flush "
                        "(synchronous_commit=on, fsync=on, full_page_writes=on; shared_buffers=128MB, "
                        "max_wal_size=2GB)";
    if (::access((kBin / "initdb").c_str(), X_OK) != 0 || ::access((kBin / "postgres").c_str(), X_OK) != 0) {
        result.skipped = "PostgreSQL 15 is not installed (no " + (kBin / "initdb").string() +
                         "; apt-get install postgresql-15)";
        return result;
    }

    Server server;
    server.initdb();
    server.start();
    Conn admin = connect(server);
    execute(admin.get(),
            "CREATE TABLE messages (room text, id text, data jsonb not null, primary key (room, id))");

    // Declared after the server: the connections close before it stops.
    std::vector<std::unique_ptr<Sender>> senders;
    for (int i = 0; i < shape.senders; ++i) {
        senders.push_back(std::make_unique<Sender>(server, i, shape));
    }

    Totals totals;
    totals.commitNs.reserve(1 << 18);
    const std::int64_t warmUpEndNs = nowNs() + std::chrono::nanoseconds(kWarmUp).count();
    const std::int64_t windowNs = static_cast<std::int64_t>(shape.seconds) * 1'000'000'000;
    std::int64_t drainEndNs = 0;
    double cpuAtStart = 0;
    bool sending = true;
    for (auto& s : senders) {
        s->topUp(totals);
    }
    std::vector<pollfd> fds;
    std::vector<Sender*> polled;
    for (;;) {
        std::int64_t now = nowNs();
        if (totals.windowEndNs == 0 && now >= warmUpEndNs) {
            cpuAtStart = processTreeCpuSeconds(server.pid());
            totals.windowStartNs = nowNs();
            totals.windowEndNs = totals.windowStartNs + windowNs;
        } else if (sending && totals.windowEndNs != 0 && now > totals.windowEndNs) {
            result.serverCpuSeconds = processTreeCpuSeconds(server.pid()) - cpuAtStart;
            sending = false;
            drainEndNs = now + std::chrono::nanoseconds(kDrain).count();
        }
        std::size_t inFlight = 0;
        for (auto& s : senders) {
            inFlight += s->inFlight();
        }
        if (!sending && (inFlight == 0 || now >= drainEndNs)) {
            break;
        }
        fds.clear();
        polled.clear();
        for (auto& s : senders) {
            if (!s->broken()) {
                fds.push_back({s->socket(), static_cast<short>(POLLIN | (s->wantsWrite() ? POLLOUT : 0)), 0});
                polled.push_back(s.get());
            }
        }
        if (fds.empty()) {
            if (sending) {
                result.serverCpuSeconds = processTreeCpuSeconds(server.pid()) - cpuAtStart;
            }
            break;
        }
        const std::int64_t next = totals.windowEndNs == 0 ? warmUpEndNs
                                  : sending               ? totals.windowEndNs
                                                          : drainEndNs;
        const int timeoutMs =
            static_cast<int>(std::clamp<std::int64_t>((next - now) / 1'000'000 + 1, 0, 100));
        const int ready = ::poll(fds.data(), fds.size(), timeoutMs);
        if (ready < 0 && errno != EINTR) {
            throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
        }
        for (std::size_t i = 0; ready > 0 && i < fds.size(); ++i) {
            Sender& s = *polled[i];
            if ((fds[i].revents & POLLOUT) != 0) {
                s.flush(totals);
            }
            if ((fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
                s.receive(totals);
                if (sending) {
                    s.topUp(totals);
                } else if (s.wantsWrite()) {
                    s.flush(totals);
                }
            }
        }
    }
    const std::int64_t endNs = std::min(nowNs(), totals.windowEndNs);
    for (auto& s : senders) {
        for (std::size_t i = 0; i < s->inFlight(); ++i) {
            totals.fail("no answer within the drain after the window");
        }
    }
    senders.clear();

    // Every acknowledged insert must be there: a cheap check that the acknowledgements mean rows.
    Result count(PQexec(admin.get(), "SELECT count(*) FROM messages"));
    if (PQresultStatus(count.get()) == PGRES_TUPLES_OK) {
        const long rows = std::stol(PQgetvalue(count.get(), 0, 0));
        if (rows != totals.acknowledgedAll) {
            std::fprintf(stderr, "postgresql peer: %ld rows in the table but %ld inserts acknowledged\n",
                         rows, totals.acknowledgedAll);
        }
    }
    admin.reset();
    server.stop();

    if (totals.failures > 0) {
        std::fprintf(stderr, "postgresql peer: %ld insert(s) failed or went unanswered (first: %s)\n",
                     totals.failures, totals.firstFailure.c_str());
    }
    result.acknowledged = totals.acknowledged;
    result.seconds = totals.windowEndNs != 0 ? static_cast<double>(endNs - totals.windowStartNs) / 1e9 : 0;
    result.addsPerSecond = result.seconds > 0 ? static_cast<double>(result.acknowledged) / result.seconds : 0;
    result.commit = summarize(totals.commitNs);
    return result;
}

} // namespace lunvik::bench
