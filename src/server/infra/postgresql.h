// The thin libpq layer of the cluster's stores: one connection that comes back by itself after the
// server was away, statements prepared once per connection, parameters sent as binary. Failures are
// core::Error("unavailable") with PostgreSQL's words.
#pragma once

#include "core/error.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct pg_conn;
struct pg_result;

namespace lunvik::server::postgresql {

// How long a connection waits for the server, and how soon either side gives up on the other: a
// primary cut off or stalled must be noticed in seconds, and no session may hold its locks (the
// commit sequence's row above all) for long after its client went away.
struct Timeouts {
    std::chrono::milliseconds statement{5000};         // statement_timeout; 0: none
    std::chrono::milliseconds idleInTransaction{5000}; // idle_in_transaction_session_timeout; 0: none
    // The most this side waits for any answer of the server before it takes the connection for
    // lost (a paused server's kernel still acknowledges keepalives); 0: for ever.
    std::chrono::milliseconds reply{8000};
    std::chrono::seconds connect{5};       // libpq's connect_timeout, unless the URL says otherwise
    std::chrono::seconds keepaliveIdle{2}; // TCP keepalives, both ends of the connection
    std::chrono::seconds keepaliveInterval{1};
    int keepaliveCount = 3;
};
// The timeouts of every connection made from now on (set once at start-up, from the flags).
void setTimeouts(const Timeouts& timeouts);
[[nodiscard]] Timeouts timeouts();

// One parameter of a statement; the views must outlive the call. An array's `text` is PostgreSQL's
// binary form of it (see ArrayWriter).
struct Param {
    enum class Kind { Text, Bytes, Int, Null, TextArray, BytesArray, IntArray };
    Kind kind = Kind::Null;
    std::string_view text;
    std::int64_t number = 0;

    static Param of(std::string_view s) { return {Kind::Text, s, 0}; }
    static Param bytes(std::string_view s) { return {Kind::Bytes, s, 0}; }
    static Param of(std::int64_t n) { return {Kind::Int, {}, n}; }
    static Param null() { return {}; }
};

// A one-dimensional array of text, bytea or int8 in PostgreSQL's binary form, for one parameter
// that carries a column of many rows.
class ArrayWriter {
public:
    ArrayWriter(Param::Kind element, std::size_t count);
    void add(std::string_view bytes); // text or bytea
    void add(std::int64_t number);
    [[nodiscard]] std::string take() { return std::move(_bytes); }

private:
    void putInt32(std::uint32_t v);
    std::string _bytes;
};

// A statement kept to be sent later, with its parameters' values held.
struct Queued {
    std::string name;
    struct Value {
        Param::Kind kind = Param::Kind::Null;
        std::string text;
        std::int64_t number = 0;
    };
    std::vector<Value> params;
    bool keep = false; // its rows are wanted back

    Queued(std::string statement, const std::vector<Param>& given);
};

class Rows {
public:
    Rows() = default;
    explicit Rows(pg_result* result);
    [[nodiscard]] int size() const;
    [[nodiscard]] bool null(int row, int column) const;
    [[nodiscard]] std::string_view text(int row, int column) const;
    [[nodiscard]] std::int64_t integer(int row, int column) const;
    // Rows changed by the statement.
    [[nodiscard]] std::int64_t changed() const;

private:
    struct Free {
        void operator()(pg_result* r) const;
    };
    std::unique_ptr<pg_result, Free> _result;
};

class Connection {
public:
    // `conninfo`: a postgresql:// URL or key=value pairs. Connects at once; throws when it cannot,
    // or when the server is a standby (nothing of ours can be written there).
    explicit Connection(std::string conninfo);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // A statement prepared under `name` on this connection and again after each reconnect.
    void prepare(std::string name, std::string sql, std::vector<Param::Kind> kinds);
    [[nodiscard]] Rows run(const std::string& name, const std::vector<Param>& params);
    // One or more statements without parameters.
    Rows exec(const std::string& sql);
    // Prepared statements sent without waiting for each answer (a pipeline), then `last` (a
    // statement without parameters, COMMIT say, or nothing when empty); throws with the first
    // failure once all are answered. Gives the rows of the statements marked `keep`, in order.
    //
    // Throws core::Error("aborted") when the transaction lost a race with another one (a deadlock,
    // or a row that another made first): trying again may succeed. run() and exec() do so for a
    // deadlock or a serialization failure.
    std::vector<Rows> runAll(const std::vector<Queued>& statements, const std::string& last);
    // runAll() in two steps, so that the server works on the statements while the caller does
    // something else: send() does not wait for the answers (beyond those of all but the last 256
    // statements), collect() waits for them and gives or throws what runAll() would. Nothing else
    // may be asked of the connection in between. The last `together` statements (and `last`) go
    // out in one part, so that the server runs them without waiting for this side between them.
    void send(const std::vector<Queued>& statements, const std::string& last, std::size_t together = 0);
    std::vector<Rows> collect();

    // BEGIN, on a connection found again first should the server have gone away since the last
    // statement (which a connection learns only when it next asks something; BEGIN is safe to ask
    // twice).
    void begin();
    // Runs `ask` (what is safe to ask twice: outside a transaction, or beginning one); should the
    // connection turn out to have been lost, connects again and runs it once more.
    template <typename Ask> decltype(auto) askedAgainIfLost(Ask&& ask) {
        reconnectIfLost();
        try {
            return ask();
        } catch (const core::Error&) {
            if (connected()) {
                throw;
            }
        }
        reconnectIfLost();
        return ask();
    }
    // Connects again when the connection was lost; only outside a transaction, so that nothing of
    // an open one is silently gone. Throws when the server cannot be reached.
    void reconnectIfLost();
    [[nodiscard]] bool connected() const;
    // Which session of the server this connection holds ("pid|start"), new after each reconnect.
    // A session still there has lived through nothing that lost its commits: a crash ends them all.
    [[nodiscard]] const std::string& session() const { return _session; }
    [[nodiscard]] bool inTransaction() const;

    // Large objects, inside a transaction of this connection (their descriptors end with it).
    [[nodiscard]] std::uint32_t createLargeObject();
    [[nodiscard]] int openLargeObject(std::uint32_t oid, bool forWriting);
    void writeLargeObject(int fd, std::string_view bytes);
    // Up to `size` bytes from the descriptor's position; 0 at the end.
    [[nodiscard]] std::size_t readLargeObject(int fd, char* out, std::size_t size);
    void seekLargeObject(int fd, std::int64_t offset);
    void closeLargeObject(int fd);
    void unlinkLargeObject(std::uint32_t oid);

private:
    void connect();
    // Waits until an answer can be read without blocking; past the reply timeout the connection is
    // dropped (connected() is false from then on) and this throws.
    void awaitAnswer();
    // Every result of what was sent, the last one kept (as PQexec does), the first failure thrown.
    Rows finish(const std::string& what);
    void checkConfirmed(const std::string& what);
    static void onNotice(void* self, const pg_result* notice);
    struct Prepared;
    void prepareOnServer(const Prepared& p);
    struct Answers {
        std::string firstError;
        bool lostRace = false;
        std::vector<Rows> kept;
    };
    void sendPart(const std::vector<Queued>& statements, std::size_t from, std::size_t to, const std::string* last);
    // The answers of the part out, into _answers.
    void readPart();
    [[noreturn]] void fail(const std::string& what) const;
    [[noreturn]] void failWith(pg_result* result, const std::string& what) const;

    struct Prepared {
        std::string name;
        std::string sql;
        std::vector<Param::Kind> kinds;
    };
    std::string _conninfo;
    Timeouts _timeouts;
    pg_conn* _conn = nullptr;
    bool _unconfirmed = false; // a commit's wait for the synchronous standby was cancelled
    std::string _session;
    std::vector<Prepared> _prepared;
    struct Sent {
        std::vector<bool> keep; // of each statement out, `last` too
    };
    std::optional<Sent> _sent; // out and not yet read
    Answers _answers;
};

} // namespace lunvik::server::postgresql
