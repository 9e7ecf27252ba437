// The cluster's real servers as the tests get them: PostgreSQL, nats-server with JetStream and
// HAProxy on loopback, each stopped and started again the way the recovery tests will.
#include "support/haproxy_server.h"
#include "support/nats_server.h"
#include "support/postgres_server.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <map>
#include <memory>
#include <nats/nats.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace lunvik::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A bound on waits for something that must happen, far above what it takes on a loaded machine.
constexpr auto kPatience = 60s;

// unique_ptr closes the connection through this. libpq wants PQfinish for a PGconn whose
// connection attempt failed as well.
struct ConnDeleter {
    void operator()(PGconn* c) const { PQfinish(c); }
};
using Conn = std::unique_ptr<PGconn, ConnDeleter>;

Conn connectPostgres(const std::string& conninfo) {
    Conn conn(PQconnectdb(conninfo.c_str()));
    EXPECT_EQ(PQstatus(conn.get()), CONNECTION_OK) << conninfo << ": " << PQerrorMessage(conn.get());
    return conn;
}

// The single value `sql` returns, or the error.
std::string queryValue(PGconn* conn, const char* sql) {
    // PQclear runs on each return path. PQexec can return null, which PQresultStatus reports as a
    // fatal error, so that case ends in the error branch below.
    std::unique_ptr<PGresult, void (*)(PGresult*)> r(PQexec(conn, sql), PQclear);
    // CREATE TABLE and INSERT return no rows and end here: the callers expect "" from a statement
    // that worked.
    if (PQresultStatus(r.get()) == PGRES_COMMAND_OK) {
        return "";
    }
    // No row or several rows count as an error too. The text after "error: " can then be empty,
    // but the result still differs from the values the test expects.
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK || PQntuples(r.get()) != 1) {
        return std::string("error: ") + PQerrorMessage(conn);
    }
    return PQgetvalue(r.get(), 0, 0);
}

TEST(ClusterSupport, PostgresComesBackOnItsPortWithItsRows) {
    PostgresServer pg;
    ASSERT_TRUE(pg.running());
    const std::uint16_t port = pg.port();
    EXPECT_EQ(pg.url(), "postgresql://lunvik@127.0.0.1:" + std::to_string(port) + "/postgres");
    {
        // The block closes this connection before the server is stopped, so no session of the test
        // is open during stop().
        Conn conn = connectPostgres(pg.conninfo());
        ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK);
        EXPECT_EQ(queryValue(conn.get(), "CREATE TABLE kept (n int)"), "");
        EXPECT_EQ(queryValue(conn.get(), "INSERT INTO kept VALUES (42)"), "");
        // SHOW answers with one row of text and so fits queryValue. With fsync and
        // synchronous_commit both on, a commit is flushed to disk before the client hears of it.
        EXPECT_EQ(queryValue(conn.get(), "SHOW max_connections"), "100");
        EXPECT_EQ(queryValue(conn.get(), "SHOW fsync"), "on");
        EXPECT_EQ(queryValue(conn.get(), "SHOW synchronous_commit"), "on");
        EXPECT_EQ(queryValue(conn.get(), "SELECT current_user"), "lunvik");
    }

    pg.stop();
    EXPECT_FALSE(pg.running());
    // No response means that nothing answers on the port. A server still shutting down would give
    // PQPING_REJECT instead.
    EXPECT_EQ(PQping(pg.conninfo().c_str()), PQPING_NO_RESPONSE);

    pg.start();
    EXPECT_EQ(pg.port(), port);
    // Goes by url() where the first connection used conninfo(), so both forms are tried. The
    // INSERT was committed by itself, as no transaction was open, and its row must be there.
    Conn again = connectPostgres(pg.url());
    ASSERT_EQ(PQstatus(again.get()), CONNECTION_OK);
    EXPECT_EQ(queryValue(again.get(), "SELECT n FROM kept"), "42");
}

// libnats' objects, destroyed in the order they depend on each other.
struct NatsClient {
    natsConnection* nc = nullptr;
    jsCtx* js = nullptr;

    // GoogleTest's ASSERT macros cannot be used in a constructor, so a failure here does not stop
    // the test. js stays null when the connection fails, and the tests assert on it before they go
    // on.
    explicit NatsClient(const std::string& url) {
        const natsStatus s = natsConnection_ConnectTo(&nc, url.c_str());
        EXPECT_EQ(s, NATS_OK) << url << ": " << natsStatus_GetText(s);
        if (s == NATS_OK) {
            EXPECT_EQ(natsConnection_JetStream(&js, nc, nullptr), NATS_OK);
        }
    }
    ~NatsClient() {
        jsCtx_Destroy(js);
        natsConnection_Destroy(nc);
    }
    // A copy would destroy the same two handles a second time.
    NatsClient(const NatsClient&) = delete;
    NatsClient& operator=(const NatsClient&) = delete;

    // The data of the stream's message `seq`, or what went wrong.
    std::string message(const char* stream, std::uint64_t seq) {
        natsMsg* msg = nullptr;
        jsErrCode code = static_cast<jsErrCode>(0);
        // Fetches by sequence number straight from the stream, without a consumer, so reading
        // leaves the stream as it was.
        const natsStatus s = js_GetMsg(&msg, js, stream, seq, nullptr, &code);
        if (s != NATS_OK) {
            return std::string("error: ") + natsStatus_GetText(s) + " " + std::to_string(code);
        }
        // The data belongs to msg and comes with a length instead of a closing zero, so it is
        // copied before the message is destroyed.
        std::string data(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
        natsMsg_Destroy(msg);
        return data;
    }
};

TEST(ClusterSupport, NatsKeepsItsJetStreamStreamAcrossARestart) {
    NatsServer nats;
    const std::uint16_t port = nats.port();
    EXPECT_EQ(nats.url(), "nats://127.0.0.1:" + std::to_string(port));
    constexpr const char* kStream = "LUNVIK_KEPT";
    {
        NatsClient client(nats.url());
        ASSERT_NE(client.js, nullptr);
        jsStreamConfig cfg;
        jsStreamConfig_Init(&cfg);
        // The > stands for one or more further tokens: lunvik.kept.room matches, lunvik.kept alone
        // does not.
        const char* subjects[] = {"lunvik.kept.>"};
        cfg.Name = kStream;
        // The configuration holds only pointers to the name and the subjects, which must stay
        // alive until js_AddStream returns.
        cfg.Subjects = subjects;
        cfg.SubjectsLen = 1;
        // File storage puts the messages on disk. A stream in memory would be gone after the
        // restart below.
        cfg.Storage = js_FileStorage;
        jsStreamInfo* info = nullptr;
        jsErrCode code = static_cast<jsErrCode>(0);
        ASSERT_EQ(js_AddStream(&info, client.js, &cfg, nullptr, &code), NATS_OK)
            << "JetStream error " << code;
        jsStreamInfo_Destroy(info);

        jsPubAck* ack = nullptr;
        // Returns only when the stream has acknowledged the message, so it is stored before the
        // server is stopped. The 5 is the length of "hello" without its closing zero.
        ASSERT_EQ(js_Publish(&ack, client.js, "lunvik.kept.room", "hello", 5, nullptr, &code), NATS_OK)
            << "JetStream error " << code;
        EXPECT_STREQ(ack->Stream, kStream);
        // A new stream numbers its messages from 1, which is also the number that message() is
        // asked for.
        EXPECT_EQ(ack->Sequence, 1u);
        jsPubAck_Destroy(ack);
        EXPECT_EQ(client.message(kStream, 1), "hello");
    }

    nats.stop();
    EXPECT_FALSE(nats.running());
    nats.start();
    EXPECT_EQ(nats.port(), port);

    NatsClient client(nats.url());
    ASSERT_NE(client.js, nullptr);
    jsStreamInfo* info = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    // Asks for the stream instead of adding it again, because adding would create a lost one anew
    // and hide the loss.
    ASSERT_EQ(js_GetStreamInfo(&info, client.js, kStream, nullptr, &code), NATS_OK)
        << "JetStream error " << code;
    EXPECT_EQ(info->State.Msgs, 1u);
    jsStreamInfo_Destroy(info);
    EXPECT_EQ(client.message(kStream, 1), "hello");
}

// A backend as HAProxy sees one: GET /healthz answers 200 while healthy and 503 after, any other
// path answers its name. One connection at a time, closed after each answer.
class Backend {
public:
    explicit Backend(std::string name) : _name(std::move(name)) {
        _listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The port in the zeroed address is 0, so the kernel picks a free one, and getsockname
        // reads back which it was.
        if (_listener < 0 || ::bind(_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(_listener, 64) != 0 ||
            ::getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error(std::string("backend socket: ") + std::strerror(errno));
        }
        _port = ntohs(address.sin_port);
        // Started last, when the socket listens and the members that serve() uses have their
        // values.
        _thread = std::thread([this] { serve(); });
    }
    // An idle serve() sees _stop within about 50 ms, while one that waits for a slow request can
    // take seconds longer. The listener is closed only after the join, because the thread polls it
    // until then.
    ~Backend() {
        _stop = true;
        _thread.join();
        ::close(_listener);
    }
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    [[nodiscard]] std::uint16_t port() const { return _port; }
    [[nodiscard]] long served() const { return _served; } // answers to other paths than /healthz
    void setHealthy(bool healthy) { _healthy = healthy; }

private:
    void serve() {
        while (!_stop) {
            pollfd p{_listener, POLLIN, 0};
            // The short limit is what lets the loop look at _stop. A timeout and an interrupted
            // poll are treated alike: go round again.
            if (::poll(&p, 1, 50) <= 0) {
                continue;
            }
            const int fd = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                answer(fd);
                ::close(fd);
            }
        }
    }

    void answer(int fd) {
        std::string request;
        char buffer[2048];
        // A request may arrive in pieces, so this reads up to the blank line that ends its head. A
        // client that closes early or is silent for 5 s gets no answer and is not counted.
        while (request.find("\r\n\r\n") == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) {
                return;
            }
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return;
            }
            request.append(buffer, static_cast<std::size_t>(n));
        }
        // A test for the start of the request. The space after the path keeps longer paths such as
        // /healthzz from counting as health checks.
        const bool health = request.rfind("GET /healthz ", 0) == 0;
        std::string status = "200 OK";
        std::string body = _name;
        if (health) {
            body = _healthy ? "ok" : "draining";
            status = _healthy ? "200 OK" : "503 Service Unavailable";
        } else {
            // Health checks stay out of the count, so it stands still for a backend that is out of
            // the rotation although HAProxy keeps probing it.
            ++_served;
        }
        const std::string reply = "HTTP/1.1 " + status + "\r\nContent-Type: text/plain\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        // MSG_NOSIGNAL turns a client that has already gone into an error, which is ignored,
        // instead of a SIGPIPE that would end the test program.
        [[maybe_unused]] const auto sent = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    }

    std::string _name;
    int _listener = -1;
    std::uint16_t _port = 0;
    // Atomic because two threads share them: the test sets _stop and _healthy while serve() runs,
    // and reads _served while answer() adds to it.
    std::atomic<bool> _stop{false};
    std::atomic<bool> _healthy{true};
    std::atomic<long> _served{0};
    std::thread _thread;
};

// The name of the backend that answered a request through the proxy, or "" when none did.
std::string through(const HaproxyServer& proxy) {
    // No reply and a status other than 200, such as HAProxy's own 503 when it has no backend to
    // offer, both become "", so the callers' loops simply ask again.
    const auto reply = loopbackGet(proxy.port(), "/who", 10s);
    return reply && reply->status == 200 ? reply->body : "";
}

TEST(ClusterSupport, HaproxySpreadsOverTheBackendsThatPassTheirHealthCheck) {
    Backend a("backend-a");
    Backend b("backend-b");
    HaproxyServer proxy({a.port(), b.port()});

    // Round robin: both answer, before and after a restart of the proxy.
    for (int round = 0; round < 2; ++round) {
        std::map<std::string, int> seen;
        // Ends as soon as both names were seen. A failed request is counted under "" and does no
        // harm: the answers a, "", b end the loop after three requests.
        for (const auto deadline = Clock::now() + kPatience;
             (seen["backend-a"] == 0 || seen["backend-b"] == 0) && Clock::now() < deadline;) {
            ++seen[through(proxy)];
        }
        EXPECT_GT(seen["backend-a"], 0) << proxy.logTail();
        EXPECT_GT(seen["backend-b"], 0) << proxy.logTail();
        // The restart comes after the first round only, so the second round runs against the new
        // process on the old port.
        if (round == 0) {
            const std::uint16_t port = proxy.port();
            proxy.stop();
            proxy.start();
            EXPECT_EQ(proxy.port(), port);
        }
    }

    // A failing /healthz takes a out: while it is in, round robin never gives b twenty in a row.
    a.setHealthy(false);
    int inARow = 0;
    for (const auto deadline = Clock::now() + kPatience; inARow < 20 && Clock::now() < deadline;) {
        // Another answer, "" included, starts the count again: b, b, a, b gives 1, 2, 0, 1.
        inARow = through(proxy) == "backend-b" ? inARow + 1 : 0;
    }
    ASSERT_EQ(inARow, 20) << proxy.logTail();
    // Taken only now, because a still gets requests until its health checks have failed. From here
    // on the number must not move.
    const long servedByA = a.served();
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(through(proxy), "backend-b");
    }
    EXPECT_EQ(a.served(), servedByA);

    // Healthy again, it is back in the rotation.
    a.setHealthy(true);
    bool backInRotation = false;
    for (const auto deadline = Clock::now() + kPatience; !backInRotation && Clock::now() < deadline;) {
        // One answer from a is enough, since a backend that passes a single check is taken back.
        backInRotation = through(proxy) == "backend-a";
    }
    EXPECT_TRUE(backInRotation) << proxy.logTail();
}

} // namespace
} // namespace lunvik::test
