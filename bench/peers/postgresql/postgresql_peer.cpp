#include "postgresql_peer.h"

#include "support/postgres_server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <libpq-fe.h>
#include <memory>
#include <poll.h>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace lunvik::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using test::PostgresServer;

// Inserts acknowledged during the warm-up count towards the row check but not towards the
// throughput or the commit times.
constexpr auto kWarmUp = 1s;
// The longest wait, once sending has stopped, for answers still due; what is unanswered after it
// counts as failed.
constexpr auto kDrain = 10s;

// Steady clock, so differences cannot jump when the system time is set. The value is good for
// intervals only and is no date.
std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct ConnDeleter {
    void operator()(PGconn* c) const { PQfinish(c); }
};
using Conn = std::unique_ptr<PGconn, ConnDeleter>;

struct ResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

Conn connect(const std::string& conninfo) {
    Conn conn(PQconnectdb(conninfo.c_str()));
    if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
        throw std::runtime_error("cannot connect to postgres: " +
                                 std::string(conn ? PQerrorMessage(conn.get()) : "out of memory"));
    }
    return conn;
}

void execute(PGconn* conn, const char* sql) {
    Result r(PQexec(conn, sql));
    // PQresultStatus reports a fatal error for a null result, so running out of memory also ends
    // in the throw.
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK && PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
        throw std::runtime_error(std::string(sql) + ": " + PQerrorMessage(conn));
    }
}

// libpq messages end in a newline and may span several lines; the end is trimmed first, so that
// only inner newlines become spaces.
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
std::string insertInto(const std::string& table) {
    return "INSERT INTO " + table +
           " (room, id, data) VALUES ($1, $2, $3::jsonb || jsonb_build_object('timestamp', now()))";
}

// Written by the senders and by the run loop on the same thread, so it needs no lock. The loop
// sets both window bounds together, and a sender tests the end against 0 to learn whether the
// window is open.
struct Totals {
    std::int64_t windowStartNs = 0;
    std::int64_t windowEndNs = 0; // 0 until the window opens
    long acknowledged = 0;        // within the window
    long acknowledgedAll = 0;
    long failures = 0;
    std::vector<std::int64_t> commitNs;
    std::string firstFailure;

    void fail(const std::string& why) {
        // The first reason is kept and printed at once; later failures only raise the count, so a
        // failing server does not flood stderr.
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
    Sender(const std::string& conninfo, const std::string& table, int index, const DurableShape& shape)
        : _conn(connect(conninfo)), _outstanding(shape.outstanding), _ordered(shape.orderedIds),
          _orderedIds(index),
          _generator(static_cast<std::uint64_t>(index) * 7919u + static_cast<std::uint64_t>(nowNs())) {
        _uid = randomId(28);
        _user = "loadgen-sender-" + std::to_string(index) + "@lunvik.test";
        Result prepared(PQprepare(_conn.get(), "add", insertInto(table).c_str(), 3, nullptr));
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
        // The broken test is needed to end the loop: breakDown() empties the queue, so the size
        // alone would stay below the limit for ever.
        while (!_broken && static_cast<int>(_inFlight.size()) < _outstanding) {
            sendOne(totals);
        }
        flush(totals);
    }

    void flush(Totals& totals) {
        if (_broken) {
            return;
        }
        // PQflush returns 0 when everything has gone out, 1 when bytes remain and -1 on failure.
        // Only 1 makes the run loop ask poll for writability.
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
        // PQisBusy keeps PQgetResult from blocking, and the queue test stops the reading once the
        // last awaited sync has come.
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
                // Results come back in the order of sending, so a sync belongs to the oldest
                // entry. It is copied because pop_front destroys the original.
                const Pending done = _inFlight.front();
                _inFlight.pop_front();
                // The break leaves only the switch; the loop goes on with the next insert. The
                // failure was counted when its error result came.
                if (done.failed) {
                    break;
                }
                ++totals.acknowledgedAll;
                // The time of the answer decides, not the time of sending: an insert sent in the
                // warm-up and answered in the window counts, one sent in the window and answered
                // in the drain does not.
                if (totals.windowEndNs != 0 && now <= totals.windowEndNs && now >= totals.windowStartNs) {
                    ++totals.acknowledged;
                    totals.commitNs.push_back(now - done.sentNs);
                }
                break;
            }
            default:
                // Marks the entry but leaves it queued, since its sync still follows and removes
                // it. The flag also keeps a second error result for the same insert from being
                // counted again.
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
            // The size less one leaves out the terminating zero, so the index runs from 0 to 61.
            c = alphabet[_generator() % (sizeof alphabet - 1)];
        }
        return id;
    }

    // Queues one insert and its sync without waiting. The id and document strings are members so
    // that their memory is reused, and libpq copies the parameters into its own buffer, so the
    // next call may overwrite them. The JSON is joined without escaping, which holds only while
    // the ids and the user name contain no quotes or backslashes.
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
        // Added only after both calls succeeded, so that each entry has a sync to wait for;
        // otherwise later answers would be matched to the wrong insert.
        _inFlight.push_back({sentNs, false});
    }

    // Ends the sender for good. Inserts still waiting are counted as failed, except those already
    // counted, and the queue is emptied so that the drain does not wait for them.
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

// The load itself, against `table` (made empty beforehand) of the server at `conninfo`; `cpu` reads
// the server's CPU seconds so far.
void runInserts(const DurableShape& shape, const std::string& conninfo, const std::string& table,
                const std::function<double()>& cpu, DurableResult& result) {
    Conn admin = connect(conninfo);
    // Declared after the admin connection: the senders close before it.
    std::vector<std::unique_ptr<Sender>> senders;
    for (int i = 0; i < shape.senders; ++i) {
        senders.push_back(std::make_unique<Sender>(conninfo, table, i, shape));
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
            cpuAtStart = cpu();
            totals.windowStartNs = nowNs();
            totals.windowEndNs = totals.windowStartNs + windowNs;
        } else if (sending && totals.windowEndNs != 0 && now > totals.windowEndNs) {
            result.serverCpuSeconds = cpu() - cpuAtStart;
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
                result.serverCpuSeconds = cpu() - cpuAtStart;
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
    Result count(PQexec(admin.get(), ("SELECT count(*) FROM " + table).c_str()));
    if (PQresultStatus(count.get()) == PGRES_TUPLES_OK) {
        const long rows = std::stol(PQgetvalue(count.get(), 0, 0));
        if (rows != totals.acknowledgedAll) {
            std::fprintf(stderr, "postgresql peer: %ld rows in the table but %ld inserts acknowledged\n",
                         rows, totals.acknowledgedAll);
        }
    }

    if (totals.failures > 0) {
        std::fprintf(stderr, "postgresql peer: %ld insert(s) failed or went unanswered (first: %s)\n",
                     totals.failures, totals.firstFailure.c_str());
    }
    result.acknowledged = totals.acknowledged;
    result.seconds = totals.windowEndNs != 0 ? static_cast<double>(endNs - totals.windowStartNs) / 1e9 : 0;
    result.addsPerSecond = result.seconds > 0 ? static_cast<double>(result.acknowledged) / result.seconds : 0;
    result.commit = summarize(totals.commitNs);
}

std::string setting(PGconn* conn, const char* name) {
    Result r(PQexec(conn, ("SHOW " + std::string(name)).c_str()));
    return PQresultStatus(r.get()) == PGRES_TUPLES_OK ? PQgetvalue(r.get(), 0, 0) : "?";
}

} // namespace

DurableResult runPostgresqlDurable(const DurableShape& shape) {
    DurableResult result;
    result.system = "postgresql";
    result.durability = "each insert its own transaction, acknowledged after its WAL flush "
                        "(synchronous_commit=on, fsync=on, full_page_writes=on; shared_buffers=128MB, "
                        "max_wal_size=2GB)";
    if (!PostgresServer::installed()) {
        result.skipped = "PostgreSQL 15 is not installed (no " +
                         (PostgresServer::binaries() / "initdb").string() +
                         "; apt-get install postgresql-15)";
        return result;
    }

    // Room for the run's WAL without a forced checkpoint in the window.
    PostgresServer server({.settings = {"shared_buffers=128MB", "max_wal_size=2GB", "max_connections=50",
                                        "log_min_messages=warning"}});
    if (!shape.cpus.empty() && !pinProcessTree(server.pid(), shape.cpus)) {
        result.skipped = "could not keep PostgreSQL on CPUs " + cpuList(shape.cpus);
        return result;
    }
    {
        Conn admin = connect(server.conninfo());
        execute(admin.get(),
                "CREATE TABLE messages (room text, id text, data jsonb not null, primary key (room, id))");
    }
    const pid_t pid = server.pid();
    runInserts(shape, server.conninfo(), "messages", [pid] { return processTreeCpuSeconds(pid); }, result);
    server.stop();
    return result;
}

DurableResult runPostgresqlDurableAt(const DurableShape& shape, const std::string& conninfo,
                                     const std::vector<pid_t>& cpuOf) {
    DurableResult result;
    result.system = "postgresql";
    Conn admin = connect(conninfo);
    // A schema of the bench's own, so that the tables of whoever else uses the server stay apart.
    execute(admin.get(), "SET client_min_messages = warning");
    execute(admin.get(), "DROP SCHEMA IF EXISTS lunvik_peer CASCADE");
    execute(admin.get(), "CREATE SCHEMA lunvik_peer");
    execute(admin.get(), "CREATE TABLE lunvik_peer.messages (room text, id text, data jsonb not null, "
                         "primary key (room, id))");
    const std::string standbys = setting(admin.get(), "synchronous_standby_names");
    result.durability = "each insert its own transaction, acknowledged after its WAL flush (synchronous_commit=" +
                        setting(admin.get(), "synchronous_commit") + ", synchronous_standby_names=" +
                        (standbys.empty() ? "none" : "'" + standbys + "'") + ", fsync=" +
                        setting(admin.get(), "fsync") + "; shared_buffers=" +
                        setting(admin.get(), "shared_buffers") + ")";
    runInserts(shape, conninfo, "lunvik_peer.messages", [&cpuOf] {
        double total = 0;
        for (const pid_t pid : cpuOf) {
            total += processTreeCpuSeconds(pid);
        }
        return total;
    }, result);
    execute(admin.get(), "DROP SCHEMA lunvik_peer CASCADE");
    return result;
}

} // namespace lunvik::bench
