// The objects of a cluster: bytes in PostgreSQL large objects, rows and each account's usage and
// uploads under way in file_* tables, so that any instance serves what another one took in.
#include "server/files/postgres_file_storage.h"

#include "core/error.h"
#include "core/random_id.h"
#include "server/base/log.h"
#include "server/files/byte_rate.h"
#include "server/infra/postgresql.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <sodium.h>
#include <unistd.h>
#include <vector>

namespace lunvik::server {
namespace {

using postgresql::Connection;
using postgresql::Param;
using Kind = postgresql::Param::Kind;

namespace fs = std::filesystem;

// The same lock as the document store's: instances starting together make their tables in turn.
constexpr const char* kSchemaLock = "SELECT pg_advisory_lock(7419001)";
constexpr const char* kSchemaUnlock = "SELECT pg_advisory_unlock(7419001)";

// Names are global (an object's name belongs to one account) and compare as bytes.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS file_objects (
    name text COLLATE "C" PRIMARY KEY,
    owner text NOT NULL,
    key text NOT NULL UNIQUE,
    object oid NOT NULL,
    size bigint NOT NULL,
    content_type text NOT NULL,
    token text NOT NULL UNIQUE,
    updated bigint NOT NULL);
CREATE INDEX IF NOT EXISTS file_objects_by_owner ON file_objects (owner);
CREATE TABLE IF NOT EXISTS file_usage (owner text PRIMARY KEY, bytes bigint NOT NULL);
CREATE TABLE IF NOT EXISTS file_uploads (
    id text PRIMARY KEY,
    owner text NOT NULL,
    bytes bigint NOT NULL,
    instance bigint NOT NULL);
CREATE INDEX IF NOT EXISTS file_uploads_by_owner ON file_uploads (owner);
)sql";

// Every connection of an instance holds this shared lock on (kLiveClass, instance): an upload row
// whose instance holds it on none is left by an instance that is gone, and stops counting. No clock
// decides it.
constexpr std::int64_t kLiveClass = 7419002;

constexpr std::size_t kIdleConnections = 8;
constexpr std::size_t kCopyChunk = 1u << 20;

void prepareAll(Connection& c) {
    const std::string columns = "SELECT name, owner, key, size, content_type, token FROM file_objects";
    c.prepare("file_by_name", columns + " WHERE name = $1", {Kind::Text});
    c.prepare("file_by_token", columns + " WHERE token = $1", {Kind::Text});
    c.prepare("file_large_object", "SELECT object FROM file_objects WHERE key = $1", {Kind::Text});
    c.prepare("file_live",
              "SELECT pg_advisory_lock_shared($1::int4, $2::int4) WHERE NOT EXISTS (SELECT 1 FROM pg_locks"
              " WHERE locktype = 'advisory' AND pid = pg_backend_pid() AND classid = $1::oid"
              " AND objid = $2::oid AND objsubid = 2)",
              {Kind::Int, Kind::Int});
    c.prepare("file_usage_row", "INSERT INTO file_usage (owner, bytes) VALUES ($1, 0) ON CONFLICT DO NOTHING",
              {Kind::Text});
    c.prepare("file_usage_lock", "SELECT bytes FROM file_usage WHERE owner = $1 FOR UPDATE", {Kind::Text});
    c.prepare("file_usage_set", "UPDATE file_usage SET bytes = $2 WHERE owner = $1", {Kind::Text, Kind::Int});
    c.prepare("file_name_lock", "SELECT owner, object, size, token FROM file_objects WHERE name = $1 FOR UPDATE",
              {Kind::Text});
    c.prepare("file_uploads_gone",
              "DELETE FROM file_uploads WHERE owner = $1 AND instance NOT IN (SELECT objid::bigint FROM pg_locks"
              " WHERE locktype = 'advisory' AND granted AND classid = $2::oid AND objsubid = 2"
              " AND database = (SELECT oid FROM pg_database WHERE datname = current_database()))",
              {Kind::Text, Kind::Int});
    c.prepare("file_uploads_held", "SELECT count(*), COALESCE(sum(bytes), 0) FROM file_uploads WHERE owner = $1",
              {Kind::Text});
    c.prepare("file_upload_add", "INSERT INTO file_uploads (id, owner, bytes, instance) VALUES ($1, $2, $3, $4)",
              {Kind::Text, Kind::Text, Kind::Int, Kind::Int});
    c.prepare("file_upload_drop", "DELETE FROM file_uploads WHERE id = $1", {Kind::Text});
    c.prepare("file_insert",
              "INSERT INTO file_objects (name, owner, key, object, size, content_type, token, updated)"
              " VALUES ($1, $2, $3, $4::oid, $5, $6, $7, $8) ON CONFLICT (name) DO NOTHING",
              {Kind::Text, Kind::Text, Kind::Text, Kind::Int, Kind::Int, Kind::Text, Kind::Text, Kind::Int});
    c.prepare("file_update",
              "UPDATE file_objects SET key = $2, object = $3::oid, size = $4, content_type = $5, updated = $6"
              " WHERE name = $1",
              {Kind::Text, Kind::Text, Kind::Int, Kind::Int, Kind::Text, Kind::Int});
}

// Connections for the workers and the downloads, each used by one thread at a time.
class Pool {
public:
    Pool(std::string conninfo, std::int64_t instance) : _conninfo(std::move(conninfo)), _instance(instance) {}

    class Lease {
    public:
        Lease(Pool& pool, std::unique_ptr<Connection> c) : _pool(pool), _c(std::move(c)) {}
        ~Lease() { _pool.giveBack(std::move(_c)); }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Connection* operator->() { return _c.get(); }
        Connection& operator*() { return *_c; }

    private:
        Pool& _pool;
        std::unique_ptr<Connection> _c;
    };

    Lease take() {
        std::unique_ptr<Connection> c;
        {
            std::lock_guard lock(_mutex);
            if (!_idle.empty()) {
                c = std::move(_idle.back());
                _idle.pop_back();
            }
        }
        if (!c) {
            c = std::make_unique<Connection>(_conninfo);
            prepareAll(*c);
        }
        // Also the check that an idle session is still there: a session the server ended shows only
        // when it is used. Again after a reconnect, since the lock went with the old session.
        try {
            c->reconnectIfLost();
            (void)c->run("file_live", {Param::of(kLiveClass), Param::of(_instance)});
        } catch (const core::Error&) {
            if (c->connected()) {
                throw;
            }
            c->reconnectIfLost();
            (void)c->run("file_live", {Param::of(kLiveClass), Param::of(_instance)});
        }
        return Lease(*this, std::move(c));
    }

private:
    void giveBack(std::unique_ptr<Connection> c) {
        if (!c || !c->connected()) {
            return;
        }
        if (c->inTransaction()) {
            try {
                c->exec("ROLLBACK");
            } catch (const core::Error& e) {
                log::warn(std::string("files: a PostgreSQL connection is dropped: ") + e.what());
                return;
            }
        }
        std::lock_guard lock(_mutex);
        if (_idle.size() < kIdleConnections) {
            _idle.push_back(std::move(c));
        }
    }

    std::string _conninfo;
    std::int64_t _instance;
    std::mutex _mutex;
    std::vector<std::unique_ptr<Connection>> _idle;
};

FileObject rowToObject(const postgresql::Rows& r) {
    FileObject o;
    o.name = r.text(0, 0);
    o.owner = r.text(0, 1);
    o.key = r.text(0, 2);
    o.size = static_cast<std::uint64_t>(r.integer(0, 3));
    o.contentType = r.text(0, 4);
    o.token = r.text(0, 5);
    return o;
}

Param size(std::uint64_t n) {
    return Param::of(static_cast<std::int64_t>(n));
}

class LargeObjectReader final : public ObjectReader {
public:
    LargeObjectReader(std::shared_ptr<Pool> pool, std::uint32_t oid) : _pool(std::move(pool)), _oid(oid) {}

    long long read(std::uint64_t offset, char* out, std::size_t size) override {
        try {
            auto c = _pool->take();
            c->exec("BEGIN READ ONLY");
            const int fd = c->openLargeObject(_oid, false);
            c->seekLargeObject(fd, static_cast<std::int64_t>(offset));
            std::size_t got = 0;
            while (got < size) {
                const std::size_t n = c->readLargeObject(fd, out + got, size - got);
                if (n == 0) {
                    break;
                }
                got += n;
            }
            c->closeLargeObject(fd);
            c->exec("COMMIT");
            return static_cast<long long>(got);
        } catch (const core::Error& e) {
            log::error(std::string("files: cannot read an object: ") + e.what());
            return -1;
        }
    }
    [[nodiscard]] bool remote() const override { return true; }

private:
    std::shared_ptr<Pool> _pool;
    std::uint32_t _oid;
};

class PostgresFileStorage final : public FileStorage {
public:
    PostgresFileStorage(const std::string& conninfo, FileLimits limits, std::uint64_t copyBytesPerSecond)
        : _limits(limits), _copyRate(copyBytesPerSecond) {
        if (sodium_init() < 0) {
            throw std::runtime_error("libsodium cannot start");
        }
        _instance = 1 + static_cast<std::int64_t>(randombytes_uniform(0x7FFFFFFE));
        {
            Connection schema(conninfo);
            (void)schema.exec("SET client_min_messages = warning"); // not "already exists" on every start
            (void)schema.exec(kSchemaLock);
            try {
                schema.exec(kSchema);
            } catch (...) {
                (void)schema.exec(kSchemaUnlock);
                throw;
            }
            schema.exec(kSchemaUnlock);
        }
        _pool = std::make_shared<Pool>(conninfo, _instance);
        (void)_pool->take(); // one connection ready, and its errors told now
    }

    std::variant<FileReservation, FileError> reserve(const std::string& owner, const std::string& name,
                                                     std::uint64_t declared) override {
        retryReleases();
        try {
            auto c = _pool->take();
            c->begin();
            // The usage row, locked, puts an account's reservations and records in one line across
            // the instances.
            const std::uint64_t stored = lockUsage(*c, owner);
            const auto existing = c->run("file_by_name", {Param::of(name)});
            if (existing.size() > 0 && existing.text(0, 1) != owner) {
                return FileError{403, "permission-denied", "Another account owns an object of that name."};
            }
            if (declared > _limits.maxObjectBytes) {
                return objectTooLarge(_limits.maxObjectBytes);
            }
            // The bytes being replaced stop counting once the new ones are in.
            const std::uint64_t replaced =
                existing.size() > 0 ? static_cast<std::uint64_t>(existing.integer(0, 3)) : 0;
            const std::uint64_t counted = stored - std::min(stored, replaced);
            (void)c->run("file_uploads_gone", {Param::of(owner), Param::of(kLiveClass)});
            const auto held = c->run("file_uploads_held", {Param::of(owner)});
            const auto uploads = static_cast<std::uint64_t>(held.integer(0, 0));
            const auto heldBytes = static_cast<std::uint64_t>(held.integer(0, 1));
            if (uploads >= _limits.maxUploadsPerAccount) {
                return FileError{429, "resource-exhausted", "Too many uploads at once for this account."};
            }
            if (counted + heldBytes + declared > _limits.maxAccountBytes) {
                return quotaExceeded(_limits.maxAccountBytes);
            }
            FileReservation r{core::randomHex(16), owner, declared};
            (void)c->run("file_upload_add", {Param::of(r.id), Param::of(owner), size(declared), Param::of(_instance)});
            c->exec("COMMIT");
            return r;
        } catch (const core::Error& e) {
            log::error(std::string("files: cannot reserve an upload: ") + e.what());
            return FileError{503, "unavailable", "The file store cannot take the upload now."};
        }
    }

    void release(const FileReservation& reservation) override {
        {
            std::lock_guard lock(_unreleasedMutex);
            _unreleased.push_back(reservation.id);
        }
        retryReleases();
    }

    // The bytes are copied from the page cache; a sync of them would be 64 MiB on the disk at once for
    // an object of that size, which every commit's flush of the write-ahead log would wait behind.
    [[nodiscard]] bool spoolBecomesObject() const override { return false; }

    std::variant<FileObject, FileError> keep(FileObject object, const fs::path& /*tmp*/, int fd,
                                             const FileReservation& reservation) override {
        const FileError unavailable{503, "unavailable", "The file store could not keep the object."};
        object.key = core::randomHex(16);
        try {
            auto c = _pool->take();
            // One transaction: a failure or a crash anywhere leaves neither bytes nor a row.
            c->begin();
            const std::uint32_t oid = c->createLargeObject();
            if (!copyInto(*c, oid, fd, object.size)) {
                return unavailable;
            }
            // The copy is done before the account's row is locked, so its other uploads do not wait on it.
            const std::uint64_t stored = lockUsage(*c, object.owner);
            const auto existing = c->run("file_name_lock", {Param::of(object.name)});
            if (existing.size() > 0 && existing.text(0, 0) != object.owner) {
                return FileError{403, "permission-denied", "Another account owns an object of that name."};
            }
            const std::uint64_t replaced =
                existing.size() > 0 ? static_cast<std::uint64_t>(existing.integer(0, 2)) : 0;
            const std::uint64_t after = stored - std::min(stored, replaced) + object.size;
            // Checked again here, whatever the reservations said: the limit holds even if one was lost.
            if (after > _limits.maxAccountBytes) {
                return quotaExceeded(_limits.maxAccountBytes);
            }
            const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
            if (existing.size() > 0) {
                object.token = std::string(existing.text(0, 3));
                const auto old = static_cast<std::uint32_t>(existing.integer(0, 1));
                (void)c->run("file_update", {Param::of(object.name), Param::of(object.key), Param::of(std::int64_t{oid}),
                                       size(object.size), Param::of(object.contentType), Param::of(now)});
                c->unlinkLargeObject(old);
            } else {
                object.token = core::randomHex(32);
                const auto inserted =
                    c->run("file_insert", {Param::of(object.name), Param::of(object.owner), Param::of(object.key),
                                           Param::of(std::int64_t{oid}), size(object.size),
                                           Param::of(object.contentType), Param::of(object.token), Param::of(now)});
                if (inserted.changed() == 0) {
                    // Another account's upload of the same new name was recorded first.
                    return FileError{403, "permission-denied", "Another account owns an object of that name."};
                }
            }
            (void)c->run("file_usage_set", {Param::of(object.owner), size(after)});
            // Stored now: its reservation stops counting in the same commit.
            (void)c->run("file_upload_drop", {Param::of(reservation.id)});
            c->exec("COMMIT");
            return object;
        } catch (const core::Error& e) {
            log::error(std::string("files: cannot record an object: ") + e.what());
            return unavailable;
        }
    }

    std::optional<FileObject> byName(std::string_view name) override {
        auto c = _pool->take();
        const auto rows = c->run("file_by_name", {Param::of(name)});
        return rows.size() > 0 ? std::optional(rowToObject(rows)) : std::nullopt;
    }

    std::optional<FileObject> byToken(std::string_view token) override {
        auto c = _pool->take();
        const auto rows = c->run("file_by_token", {Param::of(token)});
        return rows.size() > 0 ? std::optional(rowToObject(rows)) : std::nullopt;
    }

    std::unique_ptr<ObjectReader> open(const FileObject& object) override {
        auto c = _pool->take();
        const auto rows = c->run("file_large_object", {Param::of(object.key)});
        if (rows.size() == 0) {
            return nullptr;
        }
        return std::make_unique<LargeObjectReader>(_pool, static_cast<std::uint32_t>(rows.integer(0, 0)));
    }

private:
    static std::uint64_t lockUsage(Connection& c, const std::string& owner) {
        (void)c.run("file_usage_row", {Param::of(owner)});
        const auto usage = c.run("file_usage_lock", {Param::of(owner)});
        return static_cast<std::uint64_t>(usage.integer(0, 0));
    }

    bool copyInto(Connection& c, std::uint32_t oid, int fd, std::uint64_t bytes) {
        const int lo = c.openLargeObject(oid, true);
        std::vector<char> chunk(kCopyChunk);
        std::uint64_t offset = 0;
        while (offset < bytes) {
            const ssize_t n = ::pread(fd, chunk.data(), std::min<std::uint64_t>(chunk.size(), bytes - offset),
                                      static_cast<off_t>(offset));
            if (n <= 0) {
                log::error("files: cannot read an upload back: " +
                           std::string(n < 0 ? std::strerror(errno) : "short file"));
                return false;
            }
            _copyRate.wait(static_cast<std::uint64_t>(n));
            c.writeLargeObject(lo, std::string_view(chunk.data(), static_cast<std::size_t>(n)));
            offset += static_cast<std::uint64_t>(n);
        }
        c.closeLargeObject(lo);
        return true;
    }

    // A reservation that could not be given back (the database away) is tried again, so that it
    // does not hold the account's slot for as long as this instance lives.
    void retryReleases() {
        std::vector<std::string> ids;
        {
            std::lock_guard lock(_unreleasedMutex);
            ids.swap(_unreleased);
        }
        if (ids.empty()) {
            return;
        }
        std::size_t done = 0;
        try {
            auto c = _pool->take();
            for (; done < ids.size(); ++done) {
                (void)c->run("file_upload_drop", {Param::of(ids[done])});
            }
        } catch (const core::Error& e) {
            log::warn(std::string("files: an upload's reservation is given back later: ") + e.what());
            std::lock_guard lock(_unreleasedMutex);
            _unreleased.insert(_unreleased.end(), ids.begin() + static_cast<std::ptrdiff_t>(done), ids.end());
        }
    }

    FileLimits _limits;
    ByteRate _copyRate; // shared by the copies of this instance
    std::int64_t _instance = 0;
    std::shared_ptr<Pool> _pool;
    std::mutex _unreleasedMutex;
    std::vector<std::string> _unreleased;
};

} // namespace

std::unique_ptr<FileStorage> makePostgresFileStorage(const std::string& conninfo, FileLimits limits,
                                                     std::uint64_t copyBytesPerSecond) {
    return std::make_unique<PostgresFileStorage>(conninfo, limits, copyBytesPerSecond);
}

} // namespace lunvik::server
