#include "server/infra/postgresql.h"

#include "core/error.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <libpq-fe.h>
#include <libpq/libpq-fs.h>
#include <mutex>
#include <poll.h>
#include <utility>

namespace lunvik::server::postgresql {
namespace {

std::mutex timeoutsMutex;
Timeouts defaultTimeouts;

struct ClearResult {
    void operator()(PGresult* r) const { PQclear(r); }
};
using Held = std::unique_ptr<PGresult, ClearResult>;

// Type oids of the parameters, fixed by the server's catalogue.
constexpr Oid kTextOid = 25;
constexpr Oid kByteaOid = 17;
constexpr Oid kInt8Oid = 20;
constexpr Oid kTextArrayOid = 1009;
constexpr Oid kByteaArrayOid = 1001;
constexpr Oid kInt8ArrayOid = 1016;

Oid oidOf(Param::Kind kind) {
    switch (kind) {
    case Param::Kind::Bytes:
        return kByteaOid;
    case Param::Kind::Int:
        return kInt8Oid;
    case Param::Kind::TextArray:
        return kTextArrayOid;
    case Param::Kind::BytesArray:
        return kByteaArrayOid;
    case Param::Kind::IntArray:
        return kInt8ArrayOid;
    default:
        return kTextOid;
    }
}

std::string oneLine(const char* message) {
    std::string text = message != nullptr ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    for (char& c : text) {
        if (c == '\n') {
            c = ' ';
        }
    }
    return text;
}

// A transaction that lost a race with another (a deadlock, a serialization failure; in a pipeline
// also a row that another made first): "aborted", to be tried again, rather than the server's
// trouble.
bool lostRace(const PGresult* result, bool uniqueToo) {
    const char* state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    if (state == nullptr) {
        return false;
    }
    const std::string_view code(state);
    return code == "40001" || code == "40P01" || (uniqueToo && code == "23505");
}

// A statement's parameters as libpq takes them: all binary, int8 as eight bytes most significant
// first, text and bytes as they are (no terminating zero needed). For Param and Queued::Value.
struct Bound {
    template <typename Parameter> explicit Bound(const std::vector<Parameter>& params)
        : values(params.size()), lengths(params.size()), formats(params.size(), 1), numbers(params.size()) {
        for (std::size_t i = 0; i < params.size(); ++i) {
            const Parameter& p = params[i];
            if (p.kind == Param::Kind::Null) {
                values[i] = nullptr;
            } else if (p.kind == Param::Kind::Int) {
                auto u = static_cast<std::uint64_t>(p.number);
                for (int b = 7; b >= 0; --b) {
                    numbers[i][static_cast<std::size_t>(b)] = static_cast<char>(u & 0xff);
                    u >>= 8;
                }
                values[i] = numbers[i].data();
                lengths[i] = 8;
            } else {
                values[i] = p.text.data() != nullptr ? p.text.data() : "";
                lengths[i] = static_cast<int>(p.text.size());
            }
        }
    }
    [[nodiscard]] int count() const { return static_cast<int>(values.size()); }

    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
    std::vector<std::array<char, 8>> numbers;
};

} // namespace

// Dimensions, whether any element is null, the element's type, then each dimension's length and
// lower bound; then each element as its length and its binary value.
ArrayWriter::ArrayWriter(Param::Kind element, std::size_t count) {
    putInt32(1);
    putInt32(0);
    putInt32(oidOf(element));
    putInt32(static_cast<std::uint32_t>(count));
    putInt32(1);
}

void ArrayWriter::putInt32(std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        _bytes.push_back(static_cast<char>((v >> shift) & 0xff));
    }
}

void ArrayWriter::add(std::string_view bytes) {
    putInt32(static_cast<std::uint32_t>(bytes.size()));
    _bytes.append(bytes);
}

void ArrayWriter::add(std::int64_t number) {
    putInt32(8);
    const auto u = static_cast<std::uint64_t>(number);
    putInt32(static_cast<std::uint32_t>(u >> 32));
    putInt32(static_cast<std::uint32_t>(u & 0xffffffffU));
}

void Rows::Free::operator()(pg_result* r) const {
    PQclear(r);
}

Rows::Rows(pg_result* result) : _result(result) {}

int Rows::size() const {
    return _result ? PQntuples(_result.get()) : 0;
}

bool Rows::null(int row, int column) const {
    return PQgetisnull(_result.get(), row, column) != 0;
}

std::string_view Rows::text(int row, int column) const {
    return {PQgetvalue(_result.get(), row, column),
            static_cast<std::size_t>(PQgetlength(_result.get(), row, column))};
}

std::int64_t Rows::integer(int row, int column) const {
    const std::string_view t = text(row, column);
    std::int64_t value = 0;
    std::from_chars(t.data(), t.data() + t.size(), value);
    return value;
}

std::int64_t Rows::changed() const {
    const char* n = _result ? PQcmdTuples(_result.get()) : "";
    std::int64_t value = 0;
    std::from_chars(n, n + std::char_traits<char>::length(n), value);
    return value;
}

void setTimeouts(const Timeouts& given) {
    std::lock_guard lock(timeoutsMutex);
    defaultTimeouts = given;
}

Timeouts timeouts() {
    std::lock_guard lock(timeoutsMutex);
    return defaultTimeouts;
}

Connection::Connection(std::string conninfo) : _conninfo(std::move(conninfo)), _timeouts(timeouts()) {
    connect();
}

Connection::~Connection() {
    if (_conn != nullptr) {
        PQfinish(_conn);
    }
}

void Connection::connect() {
    if (_conn != nullptr) {
        PQfinish(_conn);
        _conn = nullptr;
    }
    // Ours first, then the URL's (expanded from dbname, last): what the URL says wins.
    const auto seconds = [](std::chrono::seconds s) {
        return std::to_string(std::max<long long>(s.count(), 1));
    };
    const std::string connectTimeout = seconds(_timeouts.connect);
    const std::string idle = seconds(_timeouts.keepaliveIdle);
    const std::string interval = seconds(_timeouts.keepaliveInterval);
    const std::string count = std::to_string(std::max(_timeouts.keepaliveCount, 1));
    // Data sent and not acknowledged for as long as keepalives take to give up: the server is gone.
    const std::string userTimeout = std::to_string(
        (_timeouts.keepaliveIdle.count() + _timeouts.keepaliveInterval.count() * _timeouts.keepaliveCount) *
        1000);
    const char* keys[] = {"connect_timeout",  "keepalives",       "keepalives_idle", "keepalives_interval",
                          "keepalives_count", "tcp_user_timeout", "dbname",          nullptr};
    const char* values[] = {connectTimeout.c_str(), "1",           idle.c_str(),
                            interval.c_str(),       count.c_str(), userTimeout.c_str(),
                            _conninfo.c_str(),      nullptr};
    _conn = PQconnectdbParams(keys, values, 1);
    if (_conn == nullptr) {
        core::fail("unavailable", "cannot connect to PostgreSQL: out of memory");
    }
    if (PQstatus(_conn) != CONNECTION_OK) {
        // The connection string may hold a password: only the server's words are told.
        const std::string why = oneLine(PQerrorMessage(_conn));
        PQfinish(_conn);
        _conn = nullptr;
        core::fail("unavailable", "cannot connect to PostgreSQL: " + why);
    }
    PQsetNoticeReceiver(_conn, &Connection::onNotice, this);
    // A commit is acknowledged once on disk; notices ("already exists") are for people, not the log.
    // The server gives up on a statement, an idle transaction or a silent client as soon as we do.
    const auto ms = [](std::chrono::milliseconds m) {
        return std::to_string(std::max<long long>(m.count(), 0));
    };
    exec("SET synchronous_commit = on; SET client_min_messages = warning; SET statement_timeout = " +
         ms(_timeouts.statement) +
         "; SET idle_in_transaction_session_timeout = " + ms(_timeouts.idleInTransaction) +
         "; SET tcp_keepalives_idle = " + idle + "; SET tcp_keepalives_interval = " + interval +
         "; SET tcp_keepalives_count = " + count + "; SET tcp_user_timeout = " + userTimeout);
    const Rows session = exec("SELECT pid || '|' || backend_start, pg_is_in_recovery() FROM pg_stat_activity"
                              " WHERE pid = pg_backend_pid()");
    if (session.size() == 1 && session.text(0, 1) == "t") {
        PQfinish(_conn);
        _conn = nullptr;
        core::fail("unavailable", "cannot use PostgreSQL: the server is a standby (read-only)");
    }
    _session = session.size() == 1 ? std::string(session.text(0, 0)) : std::string();
    for (const Prepared& p : _prepared) {
        prepareOnServer(p);
    }
}

void Connection::onNotice(void* self, const pg_result* notice) {
    const char* message = PQresultErrorField(notice, PG_DIAG_MESSAGE_PRIMARY);
    // The commit stands on the primary, but the synchronous standby may not have it: not durable
    // as promised (a statement timeout or a cancel ends that wait with a warning, not an error).
    if (message != nullptr && std::strstr(message, "synchronous replication") != nullptr) {
        static_cast<Connection*>(self)->_unconfirmed = true;
    }
    std::fputs(PQresultErrorMessage(notice), stderr);
}

void Connection::checkConfirmed(const std::string& what) {
    if (std::exchange(_unconfirmed, false)) {
        core::fail("unavailable",
                   "PostgreSQL, " + what + ": the synchronous standby did not confirm the commit");
    }
}

void Connection::awaitAnswer() {
    if (_timeouts.reply.count() <= 0 || _conn == nullptr) {
        return; // PQgetResult blocks
    }
    const auto deadline = std::chrono::steady_clock::now() + _timeouts.reply;
    while (PQisBusy(_conn) != 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            // Given up: the server may still finish what it was sent (a COMMIT, say), which the
            // caller cannot know.
            PQfinish(_conn);
            _conn = nullptr;
            core::fail("unavailable", "PostgreSQL gave no answer within " +
                                          std::to_string(_timeouts.reply.count()) +
                                          " ms: the connection was given up");
        }
        pollfd wait{PQsocket(_conn), POLLIN, 0};
        if (wait.fd < 0) {
            return;
        }
        const int ready = ::poll(&wait, 1, static_cast<int>(std::min<long long>(left.count() + 1, 60'000)));
        if (ready < 0 && errno != EINTR) {
            return;
        }
        if (ready > 0 && PQconsumeInput(_conn) == 0) {
            return; // lost: PQgetResult says so
        }
    }
}

Rows Connection::finish(const std::string& what) {
    Held last;
    Held failed;
    for (;;) {
        awaitAnswer();
        PGresult* result = PQgetResult(_conn);
        if (result == nullptr) {
            break;
        }
        const ExecStatusType status = PQresultStatus(result);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            if (!failed) {
                failed.reset(result);
            } else {
                PQclear(result);
            }
            continue;
        }
        last.reset(result);
    }
    if (failed) {
        _unconfirmed = false;
        failWith(failed.release(), what);
    }
    if (!last) {
        fail(what);
    }
    checkConfirmed(what);
    return Rows(last.release());
}

void Connection::prepareOnServer(const Prepared& p) {
    std::vector<Oid> types;
    for (Param::Kind k : p.kinds) {
        types.push_back(oidOf(k));
    }
    if (PQsendPrepare(_conn, p.name.c_str(), p.sql.c_str(), static_cast<int>(types.size()), types.data()) !=
        1) {
        fail("prepare " + p.name);
    }
    (void)finish("prepare " + p.name);
}

void Connection::prepare(std::string name, std::string sql, std::vector<Param::Kind> kinds) {
    Prepared p{std::move(name), std::move(sql), std::move(kinds)};
    prepareOnServer(p);
    _prepared.push_back(std::move(p));
}

Rows Connection::run(const std::string& name, const std::vector<Param>& params) {
    const Bound bound(params);
    if (PQsendQueryPrepared(_conn, name.c_str(), bound.count(), bound.values.data(), bound.lengths.data(),
                            bound.formats.data(), 0) != 1) {
        fail(name);
    }
    return finish(name);
}

Queued::Queued(std::string statement, const std::vector<Param>& given) : name(std::move(statement)) {
    params.reserve(given.size());
    for (const Param& p : given) {
        params.push_back({p.kind, std::string(p.text), p.number});
    }
}

std::vector<Rows> Connection::runAll(const std::vector<Queued>& statements, const std::string& last) {
    send(statements, last);
    return collect();
}

void Connection::send(const std::vector<Queued>& statements, const std::string& last, std::size_t together) {
    if (_sent) {
        fail("a pipeline is still out");
    }
    // A sync now and then, so that answers never pile up on the server while it waits for us to
    // read: inside BEGIN ... COMMIT a sync ends nothing. All but the last part are read here.
    constexpr std::size_t kPerSync = 256;
    if (PQenterPipelineMode(_conn) != 1) {
        fail("pipeline");
    }
    _answers = {};
    try {
        // The last `together` go in the last part: nothing between them waits for us.
        together = std::min(together, statements.size());
        const std::size_t lastPart = std::max(kPerSync, together);
        std::size_t from = 0;
        while (statements.size() - from > lastPart) {
            const std::size_t to = std::min(from + kPerSync, statements.size() - together);
            sendPart(statements, from, to, nullptr);
            readPart();
            from = to;
        }
        sendPart(statements, from, statements.size(), last.empty() ? nullptr : &last);
    } catch (...) {
        _sent = {};
        (void)PQexitPipelineMode(_conn);
        throw;
    }
}

std::vector<Rows> Connection::collect() {
    if (!_sent) {
        return {};
    }
    try {
        readPart();
    } catch (...) {
        _sent = {};
        (void)PQexitPipelineMode(_conn);
        throw;
    }
    _sent = {};
    (void)PQexitPipelineMode(_conn);
    Answers answers = std::exchange(_answers, {});
    if (!answers.firstError.empty()) {
        _unconfirmed = false;
        core::fail(answers.lostRace ? "aborted" : "unavailable", "PostgreSQL, " + answers.firstError);
    }
    checkConfirmed("pipeline");
    return std::move(answers.kept);
}

void Connection::sendPart(const std::vector<Queued>& statements, std::size_t from, std::size_t to,
                          const std::string* last) {
    _sent = Sent{};
    for (std::size_t i = from; i < to; ++i) {
        const Queued& q = statements[i];
        const Bound bound(q.params);
        if (PQsendQueryPrepared(_conn, q.name.c_str(), bound.count(), bound.values.data(), bound.lengths.data(),
                                bound.formats.data(), 0) != 1) {
            fail("send " + q.name);
        }
        _sent->keep.push_back(q.keep);
    }
    if (last != nullptr) {
        if (PQsendQueryParams(_conn, last->c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) != 1) {
            fail("send " + *last);
        }
        _sent->keep.push_back(false);
    }
    if (PQpipelineSync(_conn) != 1) {
        fail("sync");
    }
}

void Connection::readPart() {
    Answers& answers = _answers;
    // Each statement's answer, then a null; then the sync's own.
    for (const bool keep : _sent->keep) {
        for (;;) {
            awaitAnswer();
            PGresult* result = PQgetResult(_conn);
            if (result == nullptr) {
                break;
            }
            const ExecStatusType status = PQresultStatus(result);
            const bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
            if (!ok && answers.firstError.empty()) {
                answers.firstError = status == PGRES_PIPELINE_ABORTED ? std::string("a statement after a failure")
                                                                      : oneLine(PQresultErrorMessage(result));
                answers.lostRace = lostRace(result, true);
            }
            if (ok && keep) {
                answers.kept.emplace_back(result);
            } else {
                PQclear(result);
            }
        }
        if (!connected()) {
            fail("pipeline");
        }
    }
    awaitAnswer();
    PGresult* sync = PQgetResult(_conn);
    const bool synced = sync != nullptr && PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
    PQclear(sync);
    if (!synced) {
        fail("pipeline sync");
    }
}

Rows Connection::exec(const std::string& sql) {
    if (PQsendQuery(_conn, sql.c_str()) != 1) {
        fail(sql.substr(0, 60));
    }
    return finish(sql.substr(0, 60));
}

void Connection::begin() {
    askedAgainIfLost([this] { (void)exec("BEGIN"); });
}

void Connection::reconnectIfLost() {
    if (PQstatus(_conn) == CONNECTION_OK) {
        return;
    }
    connect();
}

bool Connection::connected() const {
    return PQstatus(_conn) == CONNECTION_OK;
}

bool Connection::inTransaction() const {
    // A lost connection says UNKNOWN: nothing of a transaction is left to keep.
    const PGTransactionStatusType status = PQtransactionStatus(_conn);
    return status == PQTRANS_ACTIVE || status == PQTRANS_INTRANS || status == PQTRANS_INERROR;
}

std::uint32_t Connection::createLargeObject() {
    const Oid oid = lo_creat(_conn, INV_READ | INV_WRITE);
    if (oid == InvalidOid) {
        fail("lo_creat");
    }
    return oid;
}

int Connection::openLargeObject(std::uint32_t oid, bool forWriting) {
    const int fd = lo_open(_conn, oid, forWriting ? INV_READ | INV_WRITE : INV_READ);
    if (fd < 0) {
        fail("lo_open");
    }
    return fd;
}

void Connection::writeLargeObject(int fd, std::string_view bytes) {
    // lo_write takes at most INT_MAX bytes, and a message that large is best avoided anyway.
    constexpr std::size_t kPiece = 1u << 20;
    while (!bytes.empty()) {
        const std::size_t n = std::min(bytes.size(), kPiece);
        if (lo_write(_conn, fd, bytes.data(), n) != static_cast<int>(n)) {
            fail("lo_write");
        }
        bytes.remove_prefix(n);
    }
}

std::size_t Connection::readLargeObject(int fd, char* out, std::size_t size) {
    const int n = lo_read(_conn, fd, out, std::min<std::size_t>(size, 1u << 30));
    if (n < 0) {
        fail("lo_read");
    }
    return static_cast<std::size_t>(n);
}

void Connection::seekLargeObject(int fd, std::int64_t offset) {
    if (lo_lseek64(_conn, fd, offset, SEEK_SET) < 0) {
        fail("lo_lseek64");
    }
}

void Connection::closeLargeObject(int fd) {
    if (lo_close(_conn, fd) < 0) {
        fail("lo_close");
    }
}

void Connection::unlinkLargeObject(std::uint32_t oid) {
    if (lo_unlink(_conn, oid) < 0) {
        fail("lo_unlink");
    }
}

void Connection::failWith(pg_result* result, const std::string& what) const {
    const bool race = lostRace(result, false);
    PQclear(result);
    if (race) {
        core::fail("aborted", "PostgreSQL, " + what + ": " + oneLine(PQerrorMessage(_conn)));
    }
    fail(what);
}

void Connection::fail(const std::string& what) const {
    core::fail("unavailable", "PostgreSQL, " + what + ": " + oneLine(PQerrorMessage(_conn)));
}

} // namespace lunvik::server::postgresql
