// An instance whose connection to PostgreSQL goes while a commit is out: the commit is answered as
// what PostgreSQL did, found by its batch id once the instance can ask again, and never applied
// twice; a PostgreSQL that stops answering is noticed, and a commit answered unavailable, in
// bounded time; an instance started while PostgreSQL or NATS cannot be used waits for them.
#include "server/infra/postgresql.h"
#include "support/cloud_fixture.h"
#include "support/nats_server.h"
#include "support/postgres_server.h"
#include "support/server_process.h"

#include <arpa/inet.h>
#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace lunvik::test {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// TCP between an instance and PostgreSQL, which a test breaks as a network would: cut() ends every
// connection through it at once; stall() lets nothing through (the peer's kernel still holds the
// connections, as with a server that stopped) until resume(), which cuts what stalled.
class Relay {
public:
    explicit Relay(std::uint16_t target) : _target(target) {
        _listener = ::socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        ::setsockopt(_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(_listener, 64) != 0) {
            throw std::runtime_error("relay: cannot listen");
        }
        socklen_t length = sizeof address;
        ::getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &length);
        _port = ntohs(address.sin_port);
        _acceptor = std::thread([this] { acceptLoop(); });
    }
    ~Relay() {
        _stopping = true;
        ::shutdown(_listener, SHUT_RDWR);
        _acceptor.join();
        cut();
        std::lock_guard lock(_mutex);
        for (std::thread& pump : _pumps) {
            pump.join();
        }
        ::close(_listener);
    }
    [[nodiscard]] std::uint16_t port() const { return _port; }

    void cut() {
        std::lock_guard lock(_mutex);
        for (const int fd : _open) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    void stall() { _stalled = true; }
    void resume() {
        cut();
        _stalled = false;
    }

private:
    void acceptLoop() {
        while (!_stopping) {
            const int client = ::accept(_listener, nullptr, nullptr);
            if (client < 0) {
                continue;
            }
            const int server = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(_target);
            if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                ::close(server);
                ::close(client);
                continue;
            }
            std::lock_guard lock(_mutex);
            _open.insert(client);
            _open.insert(server);
            _pumps.emplace_back([this, client, server] { pump(client, server); });
        }
    }

    void pump(int a, int b) {
        char buffer[65536];
        pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, 50) < 0 || _stopping) {
                break;
            }
            if (_stalled) {
                continue; // nothing read, nothing sent: both ends wait
            }
            bool done = false;
            for (int i = 0; i < 2 && !done; ++i) {
                if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                    continue;
                }
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                done =
                    n <= 0 || ::send(fds[1 - i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n;
            }
            if (done) {
                break;
            }
        }
        std::lock_guard lock(_mutex);
        _open.erase(a);
        _open.erase(b);
        ::shutdown(a, SHUT_RDWR);
        ::shutdown(b, SHUT_RDWR);
        ::close(a);
        ::close(b);
    }

    std::uint16_t _target;
    std::uint16_t _port = 0;
    int _listener = -1;
    std::atomic<bool> _stopping{false};
    std::atomic<bool> _stalled{false};
    std::mutex _mutex;
    std::set<int> _open;
    std::vector<std::thread> _pumps;
    std::thread _acceptor;
};

std::uint64_t seqOf(const json::object& reply) {
    return resultOf(reply).at("seq").to_number<std::uint64_t>();
}

// A trigger that makes the COMMIT of a batch named in test_commit_faults take a while, and fail at
// its end when asked: a commit still running on PostgreSQL when its connection goes.
constexpr const char* kSlowCommits = R"sql(
CREATE TABLE IF NOT EXISTS test_commit_faults (batch text PRIMARY KEY, fails boolean NOT NULL);
CREATE OR REPLACE FUNCTION test_commit_fault() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
    f boolean;
BEGIN
    SELECT fails INTO f FROM test_commit_faults WHERE batch = NEW.batch;
    IF f IS NOT NULL THEN
        PERFORM pg_sleep(1.5);
        IF f THEN
            RAISE EXCEPTION 'refused at commit';
        END IF;
    END IF;
    RETURN NULL;
END $$;
DROP TRIGGER IF EXISTS test_commit_fault ON document_batches;
CREATE CONSTRAINT TRIGGER test_commit_fault AFTER INSERT ON document_batches
    DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION test_commit_fault();
CREATE TABLE IF NOT EXISTS test_slow_flushes (on_ boolean PRIMARY KEY);
CREATE OR REPLACE FUNCTION test_slow_flush() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    IF EXISTS (SELECT 1 FROM test_slow_flushes) THEN
        PERFORM pg_sleep(1.5);
    END IF;
    RETURN NULL;
END $$;
DROP TRIGGER IF EXISTS test_slow_flush ON commit_flushes;
CREATE CONSTRAINT TRIGGER test_slow_flush AFTER INSERT OR UPDATE ON commit_flushes
    DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION test_slow_flush();
)sql";

class CloudFailoverTest : public ::testing::Test {
protected:
    static constexpr auto kSettleWait = 2500ms;

    static void SetUpTestSuite() {
        try {
            postgres = std::make_unique<PostgresServer>();
            nats = std::make_unique<NatsServer>();
            relay = std::make_unique<Relay>(postgres->port());
            ServerOptions options;
            options.extraArgs = {"--store",
                                 "postgresql://lunvik@127.0.0.1:" + std::to_string(relay->port()) +
                                     "/postgres",
                                 "--bus",
                                 nats->url(),
                                 "--bus-gap-wait",
                                 "300",
                                 "--commit-settle-wait",
                                 std::to_string(kSettleWait.count()),
                                 "--store-statement-timeout",
                                 "1000",
                                 "--store-reply-timeout",
                                 "1500",
                                 "--store-connect-timeout",
                                 "1",
                                 "--account-bytes-per-second",
                                 "0",
                                 "--account-commits-per-second",
                                 "0"};
            instance = std::make_unique<ServerProcess>(options);
            db = std::make_unique<server::postgresql::Connection>(postgres->conninfo());
            db->exec(kSlowCommits);
        } catch (const std::exception& e) {
            startError = e.what();
        }
    }
    static void TearDownTestSuite() {
        db.reset();
        instance.reset();
        relay.reset();
        nats.reset();
        postgres.reset();
    }
    void SetUp() override { ASSERT_TRUE(instance && db) << "the set-up did not start: " << startError; }
    void TearDown() override {
        if (HasFailure()) {
            std::cerr << instance->stderrText();
        }
    }

    // The seq PostgreSQL holds for a batch id, 0 when absent.
    static std::uint64_t batchSeq(const std::string& batch) {
        const auto rows = db->exec("SELECT seq FROM document_batches WHERE batch = '" + batch + "'");
        return rows.size() == 1 ? static_cast<std::uint64_t>(rows.integer(0, 0)) : 0;
    }
    static int copiesOf(const std::string& text) {
        const auto rows = db->exec("SELECT count(*) FROM documents WHERE data LIKE '%\"" + text + "\"%'");
        return static_cast<int>(rows.integer(0, 0));
    }
    // Cuts the relay once the COMMIT of a slow batch runs on PostgreSQL.
    // `statement`: how the sleeping one begins (a group's COMMIT, or the wait for the disk).
    static std::thread cutDuringCommit(std::function<void()> cut, std::string statement = "COMMIT") {
        return std::thread([cut = std::move(cut), statement = std::move(statement)] {
            server::postgresql::Connection watcher(postgres->conninfo());
            for (int i = 0; i < 500; ++i) {
                if (watcher
                        .exec("SELECT 1 FROM pg_stat_activity WHERE wait_event = 'PgSleep' AND query LIKE '" +
                              statement + "%'")
                        .size() > 0) {
                    break;
                }
                std::this_thread::sleep_for(10ms);
            }
            cut();
        });
    }

    static inline std::unique_ptr<PostgresServer> postgres;
    static inline std::unique_ptr<NatsServer> nats;
    static inline std::unique_ptr<Relay> relay;
    static inline std::unique_ptr<ServerProcess> instance;
    static inline std::unique_ptr<server::postgresql::Connection> db;
    static inline std::string startError;
};

// The connection goes while PostgreSQL runs the group's COMMIT, which then goes through, or fails.
TEST_F(CloudFailoverTest, ACommitWhoseAnswerWasCutOffIsAnsweredAsWhatPostgresqlDid) {
    WsClient writer;
    writer.connect(instance->host(), instance->port());
    const Account author = registerAccount(writer, "cutoff");
    WsClient reader;
    reader.connect(instance->host(), instance->port());
    (void)reader.signIn(author.email, std::string(kPassword));
    const std::string messages = "rooms/Genel/messages";
    (void)reader.listen(1, {{"collection", messages}});

    struct Case {
        const char* what;
        bool failsAtCommit;
    };
    for (const Case c : {Case{"committed", false}, Case{"rolled back at its commit", true}}) {
        SCOPED_TRACE(c.what);
        const std::string batch = "slow-" + uniqueBatchId();
        const std::string text = "cut-" + batch;
        db->exec("INSERT INTO test_commit_faults VALUES ('" + batch + "', " +
                 (c.failsAtCommit ? "true" : "false") + ")");
        std::thread cutter = cutDuringCommit([] { relay->cut(); });
        const auto reply = writer.commit(
            batch, {setWrite(messages + "/" + newDocumentId(), messageFields(author, text), false)}, 10s);
        cutter.join();
        if (c.failsAtCommit) {
            EXPECT_EQ(errorCode(reply), "unavailable") << toText(reply);
            EXPECT_EQ(batchSeq(batch), 0u);
        } else {
            ASSERT_EQ(errorCode(reply), "") << toText(reply);
            EXPECT_EQ(seqOf(reply), batchSeq(batch));
            // And through the ordered path to the listener, once.
            const auto event = reader.awaitEvent(1);
            EXPECT_EQ(event.at("seq").to_number<std::uint64_t>(), seqOf(reply)) << toText(event);
            EXPECT_NE(toText(event).find(text), std::string::npos) << toText(event);
        }
        // Sent again under its id: applied once, and as the first time when that was done.
        db->exec("DELETE FROM test_commit_faults WHERE batch = '" + batch + "'");
        const auto again = writer.commit(
            batch, {setWrite(messages + "/" + newDocumentId(), messageFields(author, text), false)}, 10s);
        ASSERT_EQ(errorCode(again), "") << toText(again);
        if (!c.failsAtCommit) {
            EXPECT_EQ(seqOf(again), seqOf(reply));
        } else {
            (void)reader.awaitEvent(1);
        }
        EXPECT_EQ(copiesOf(text), 1);
    }
    reader.expectNoFrame(500ms);
}

// The group committed, and the connection goes while the instance waits for the disk: once it can
// ask again, the batch is found and answered done, as what PostgreSQL has.
TEST_F(CloudFailoverTest, ACommitWhoseWaitForTheDiskWasCutOffIsAnsweredAsDoneWhenPostgresqlHasIt) {
    WsClient writer;
    writer.connect(instance->host(), instance->port());
    const Account author = registerAccount(writer, "flushcut");
    const std::string messages = "rooms/Genel/messages";
    const std::string batch = uniqueBatchId();
    db->exec("INSERT INTO test_slow_flushes VALUES (true)");
    std::thread cutter = cutDuringCommit(
        [] {
            relay->cut();
            db->exec("DELETE FROM test_slow_flushes");
        },
        "INSERT INTO commit_flushes");
    const auto reply = writer.commit(
        batch, {setWrite(messages + "/" + newDocumentId(), messageFields(author, "flushcut"), false)}, 10s);
    cutter.join();
    ASSERT_EQ(errorCode(reply), "") << toText(reply);
    EXPECT_EQ(seqOf(reply), batchSeq(batch));
    EXPECT_EQ(copiesOf("flushcut"), 1);
}

// PostgreSQL stops answering while it runs a group's COMMIT, its connections open (as a server that
// stalls): the instance gives the answer up after the reply timeout and, with no server to ask,
// answers unavailable once the settle wait is over. Sent again later, the batch is found done.
TEST_F(CloudFailoverTest, WhilePostgresqlCannotBeAskedACommitInDoubtIsAnsweredUnavailableInBoundedTime) {
    WsClient writer;
    writer.connect(instance->host(), instance->port());
    const Account author = registerAccount(writer, "stalled");
    const std::string messages = "rooms/Genel/messages";
    struct Resume {
        ~Resume() { relay->resume(); }
    } resumeAtTheEnd;
    const std::string batch = "slow-" + uniqueBatchId();
    db->exec("INSERT INTO test_commit_faults VALUES ('" + batch + "', false)");
    std::thread staller = cutDuringCommit([] { relay->stall(); });
    const auto sent = Clock::now();
    json::object reply;
    try {
        reply = writer.commit(
            batch, {setWrite(messages + "/" + newDocumentId(), messageFields(author, "stalled"), false)},
            12s);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "no answer while PostgreSQL was stalled: " << e.what();
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
    staller.join();
    EXPECT_EQ(errorCode(reply), "unavailable") << toText(reply);
    // The reply timeout, then the settle wait, and the store's tries under way then (a connect
    // waits at least 2 s in libpq): one to settle, one to look for missed commits.
    EXPECT_GE(took, 1500ms + kSettleWait) << toText(reply);
    EXPECT_LT(took, 1500ms + kSettleWait + 2 * 2000ms + 1000ms);
    relay->resume();
    db->exec("DELETE FROM test_commit_faults WHERE batch = '" + batch + "'");
    const auto again = writer.commit(
        batch, {setWrite(messages + "/" + newDocumentId(), messageFields(author, "stalled"), false)}, 10s);
    ASSERT_EQ(errorCode(again), "") << toText(again);
    EXPECT_EQ(seqOf(again), batchSeq(batch)) << "PostgreSQL finished the first commit";
    EXPECT_EQ(copiesOf("stalled"), 1);
}

// Started while what it needs cannot be used, an instance tries again until it can, each try said
// once in its log; --start-wait bounds the whole.
class CloudStartupWaitTest : public ::testing::Test {};

TEST_F(CloudStartupWaitTest, AnInstanceWaitsForPostgresqlAndNatsAndGivesUpAfterTheStartWait) {
    PostgresServer postgres;
    NatsServer nats;
    {
        server::postgresql::Connection db(postgres.conninfo());
        db.exec("CREATE DATABASE readonly");
        db.exec("ALTER DATABASE readonly SET default_transaction_read_only = on");
    }
    const std::string url = postgres.url();
    const std::string readonlyUrl =
        "postgresql://lunvik@127.0.0.1:" + std::to_string(postgres.port()) + "/readonly";
    struct Case {
        const char* what;
        std::string store;
        std::function<void()> away;
        std::function<void()> back;
    };
    const std::vector<Case> cases = {
        {"PostgreSQL stopped", url, [&] { postgres.stop(); }, [&] { postgres.start(); }},
        {"PostgreSQL read-only", readonlyUrl, [] {},
         [&] {
             server::postgresql::Connection db(postgres.conninfo());
             db.exec("ALTER DATABASE readonly SET default_transaction_read_only = off");
         }},
        {"NATS stopped", url, [&] { nats.stop(); }, [&] { nats.start(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.away();
        // Bounded: gives up, saying how long it tried.
        const auto startedAt = Clock::now();
        const TempDir data("lunvik-start-wait");
        const RunResult refused =
            runCloudToExit({"--listen", "127.0.0.1:0", "--store", c.store, "--bus", nats.url(),
                            "--start-wait", "2", "--data-dir", data.path().string()},
                           20s);
        EXPECT_EQ(refused.exitCode, 1) << refused.output;
        EXPECT_LT(Clock::now() - startedAt, 10s);
        EXPECT_NE(refused.output.find("cannot start: "), std::string::npos) << refused.output;
        EXPECT_NE(refused.output.find("--start-wait 2 s"), std::string::npos) << refused.output;
        // Waits while it is away, and starts once it is back. Children end with the thread that
        // started them: the instance is started and stopped by a thread that lives for the case.
        ServerOptions options;
        options.extraArgs = {"--store", c.store, "--bus", nats.url(), "--start-wait", "30"};
        options.startTimeout = 40s;
        std::unique_ptr<ServerProcess> instance;
        std::string failure;
        std::atomic<bool> started{false};
        std::atomic<bool> done{false};
        std::thread owner([&] {
            try {
                instance = std::make_unique<ServerProcess>(options);
            } catch (const std::exception& e) {
                failure = e.what();
            }
            started = true;
            while (!done) {
                std::this_thread::sleep_for(20ms);
            }
            instance.reset();
        });
        struct Join {
            std::atomic<bool>& done;
            std::thread& owner;
            ~Join() {
                done = true;
                owner.join();
            }
        } joinAtTheEnd{done, owner};
        std::this_thread::sleep_for(2s);
        c.back();
        while (!started) {
            std::this_thread::sleep_for(20ms);
        }
        if (!instance) {
            ADD_FAILURE() << "did not start: " << failure;
            continue;
        }
        const std::string log = instance->stderrText();
        std::size_t tries = 0;
        for (auto at = log.find("cannot start yet"); at != std::string::npos;
             at = log.find("cannot start yet", at + 1)) {
            ++tries;
        }
        // Two seconds away: pauses of 250, 500, 1000 ms and so on, one line each.
        EXPECT_GE(tries, 1u) << log;
        EXPECT_LE(tries, 6u) << log;
        WsClient client;
        client.connect(instance->host(), instance->port());
        const Account account = registerAccount(client, "patient");
        const auto reply = client.commit(uniqueBatchId(), {setWrite("rooms/Genel/messages/" + newDocumentId(),
                                                                    messageFields(account, "up"), false)});
        EXPECT_EQ(errorCode(reply), "") << toText(reply);
    }
}

} // namespace
} // namespace lunvik::test
