#include "server/push/push_postgres.h"

#include "core/error.h"
#include "server/base/log.h"

#include <algorithm>

namespace lunvik::server {
namespace {

using postgresql::Param;
using Kind = postgresql::Param::Kind;

constexpr const char* kSchemaLock = "SELECT pg_advisory_lock(7419001)";
constexpr const char* kSchemaUnlock = "SELECT pg_advisory_unlock(7419001)";

// `bound` orders an account's bindings (the oldest goes past the limit), as a sequence so that two
// sign-ins in one second keep their order.
constexpr const char* kSchema = R"sql(
CREATE SEQUENCE IF NOT EXISTS push_binding_order;
CREATE TABLE IF NOT EXISTS push_devices (
    token text PRIMARY KEY,
    uid text NOT NULL,
    bound bigint NOT NULL);
CREATE INDEX IF NOT EXISTS push_devices_by_uid ON push_devices (uid, bound);
CREATE TABLE IF NOT EXISTS push_presence (
    token text NOT NULL,
    instance bigint NOT NULL,
    PRIMARY KEY (token, instance));
CREATE TABLE IF NOT EXISTS push_queue (
    id bigserial PRIMARY KEY,
    token text NOT NULL,
    body text NOT NULL,
    bytes bigint NOT NULL,
    expires bigint NOT NULL);
CREATE INDEX IF NOT EXISTS push_queue_by_token ON push_queue (token, id);
CREATE INDEX IF NOT EXISTS push_queue_by_expiry ON push_queue (expires);
CREATE TABLE IF NOT EXISTS push_queue_totals (
    only_row boolean PRIMARY KEY DEFAULT true CHECK (only_row),
    count bigint NOT NULL,
    bytes bigint NOT NULL);
INSERT INTO push_queue_totals (count, bytes) VALUES (0, 0) ON CONFLICT DO NOTHING;
)sql";

// The session of each instance holds this shared lock on (kLiveClass, instance) while it lives, so
// presence rows of an instance that died do not count, whatever any clock says.
constexpr std::int64_t kLiveClass = 7419003;

constexpr const char* kLiveInstances =
    "SELECT objid::bigint FROM pg_locks WHERE locktype = 'advisory' AND granted AND classid = 7419003::oid"
    " AND objsubid = 2 AND database = (SELECT oid FROM pg_database WHERE datname = current_database())";

std::int64_t millisNow() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

Param count(std::size_t n) {
    return Param::of(static_cast<std::int64_t>(std::min<std::size_t>(n, INT64_MAX)));
}

void prepareAll(postgresql::Connection& c) {
    c.prepare("push_live",
              "SELECT pg_advisory_lock_shared($1::int4, $2::int4) WHERE $2 > 0 AND NOT EXISTS (SELECT 1"
              " FROM pg_locks WHERE locktype = 'advisory' AND pid = pg_backend_pid() AND classid = $1::oid"
              " AND objid = $2::oid AND objsubid = 2)",
              {Kind::Int, Kind::Int});
    c.prepare("push_bind",
              "INSERT INTO push_devices (token, uid, bound) VALUES ($1, $2, nextval('push_binding_order'))"
              " ON CONFLICT (token) DO UPDATE SET uid = excluded.uid, bound = excluded.bound",
              {Kind::Text, Kind::Text});
    c.prepare("push_bind_trim",
              "DELETE FROM push_devices WHERE token IN (SELECT token FROM push_devices WHERE uid = $1"
              " ORDER BY bound DESC OFFSET $2)",
              {Kind::Text, Kind::Int});
    c.prepare("push_unbind", "DELETE FROM push_devices WHERE token = $1 AND uid = $2", {Kind::Text, Kind::Text});
    c.prepare("push_devices_of", "SELECT token FROM push_devices WHERE uid = $1 ORDER BY bound", {Kind::Text});
    c.prepare("push_owner_of", "SELECT uid FROM push_devices WHERE token = $1", {Kind::Text});
    c.prepare("push_present",
              "INSERT INTO push_presence (token, instance) VALUES ($1, $2) ON CONFLICT DO NOTHING",
              {Kind::Text, Kind::Int});
    c.prepare("push_absent", "DELETE FROM push_presence WHERE token = $1 AND instance = $2",
              {Kind::Text, Kind::Int});
    c.prepare("push_absent_all", "DELETE FROM push_presence WHERE instance = $1", {Kind::Int});
    c.prepare("push_presence_gone", std::string("DELETE FROM push_presence WHERE instance NOT IN (") +
                                        kLiveInstances + ")",
              {});
    c.prepare("push_holders",
              std::string("SELECT token, instance FROM push_presence WHERE token = ANY(string_to_array($1, ','))"
                          " AND instance IN (") +
                  kLiveInstances + ") ORDER BY instance",
              {Kind::Text});
    c.prepare("push_totals", "SELECT count, bytes FROM push_queue_totals FOR UPDATE", {});
    c.prepare("push_totals_set", "UPDATE push_queue_totals SET count = $1, bytes = $2", {Kind::Int, Kind::Int});
    c.prepare("push_expire",
              "WITH d AS (DELETE FROM push_queue WHERE expires <= $1 RETURNING bytes)"
              " SELECT count(*), COALESCE(sum(bytes), 0) FROM d",
              {Kind::Int});
    c.prepare("push_device_held",
              "SELECT count(*), COALESCE(sum(bytes), 0) FROM push_queue WHERE token = $1", {Kind::Text});
    c.prepare("push_drop_oldest_of",
              "DELETE FROM push_queue WHERE id = (SELECT min(id) FROM push_queue WHERE token = $1) RETURNING bytes",
              {Kind::Text});
    c.prepare("push_drop_oldest",
              "DELETE FROM push_queue WHERE id = (SELECT min(id) FROM push_queue) RETURNING bytes", {});
    c.prepare("push_add", "INSERT INTO push_queue (token, body, bytes, expires) VALUES ($1, $2, $3, $4)",
              {Kind::Text, Kind::Text, Kind::Int, Kind::Int});
    c.prepare("push_take",
              "WITH d AS (DELETE FROM push_queue WHERE token = $1 RETURNING id, body, bytes, expires)"
              " SELECT body, bytes, expires > $2 FROM d ORDER BY id",
              {Kind::Text, Kind::Int});
}

} // namespace

PushDatabase::PushDatabase(const std::string& conninfo, std::int64_t instance)
    : _instance(instance), _db(conninfo) {
    (void)_db.exec("SET client_min_messages = warning");
    (void)_db.exec(kSchemaLock);
    try {
        (void)_db.exec(kSchema);
    } catch (...) {
        (void)_db.exec(kSchemaUnlock);
        throw;
    }
    (void)_db.exec(kSchemaUnlock);
    prepareAll(_db);
    (void)_db.run("push_live", {Param::of(kLiveClass), Param::of(_instance)});
    if (_instance > 0) {
        // Rows of instances that are gone (a new instance never reuses their ids).
        (void)_db.run("push_presence_gone", {});
    }
}

PushDatabase::~PushDatabase() {
    if (_instance > 0) {
        try {
            std::lock_guard lock(_mutex);
            if (_db.connected()) {
                (void)_db.run("push_absent_all", {Param::of(_instance)});
            }
        } catch (const core::Error& e) {
            log::warn(std::string("push: cannot clear this instance's connections: ") + e.what());
        }
    }
}

template <class F> auto PushDatabase::withConnection(F&& work) {
    std::lock_guard lock(_mutex);
    // A session the server ended shows only when it is used: once again on a new one. The lock
    // that tells this instance is live went with the old session.
    for (int attempt = 0;; ++attempt) {
        try {
            _db.reconnectIfLost();
            (void)_db.run("push_live", {Param::of(kLiveClass), Param::of(_instance)});
            return work(_db);
        } catch (const core::Error&) {
            if (_db.inTransaction() && _db.connected()) {
                try {
                    (void)_db.exec("ROLLBACK");
                } catch (const core::Error&) {
                }
            }
            if (attempt > 0 || _db.connected()) {
                throw;
            }
        }
    }
}

void PushDatabase::bind(const std::string& token, const std::string& uid, std::size_t maxDevices) {
    withConnection([&](postgresql::Connection& c) {
        c.begin();
        (void)c.run("push_bind", {Param::of(token), Param::of(uid)});
        const auto trimmed = c.run("push_bind_trim", {Param::of(uid), count(maxDevices)});
        (void)c.exec("COMMIT");
        if (trimmed.changed() > 0) {
            log::debug("push: an account passed its device limit; its oldest device binding went");
        }
    });
}

void PushDatabase::unbind(const std::string& token, const std::string& uid) {
    withConnection([&](postgresql::Connection& c) { (void)c.run("push_unbind", {Param::of(token), Param::of(uid)}); });
}

std::vector<std::string> PushDatabase::devicesOf(const std::string& uid) {
    return withConnection([&](postgresql::Connection& c) {
        const auto rows = c.run("push_devices_of", {Param::of(uid)});
        std::vector<std::string> out;
        for (int i = 0; i < rows.size(); ++i) {
            out.emplace_back(rows.text(i, 0));
        }
        return out;
    });
}

std::optional<std::string> PushDatabase::ownerOf(const std::string& token) {
    return withConnection([&](postgresql::Connection& c) -> std::optional<std::string> {
        const auto rows = c.run("push_owner_of", {Param::of(token)});
        if (rows.size() == 0) {
            return std::nullopt;
        }
        return std::string(rows.text(0, 0));
    });
}

void PushDatabase::present(const std::string& token) {
    withConnection(
        [&](postgresql::Connection& c) { (void)c.run("push_present", {Param::of(token), Param::of(_instance)}); });
}

void PushDatabase::absent(const std::string& token) {
    withConnection(
        [&](postgresql::Connection& c) { (void)c.run("push_absent", {Param::of(token), Param::of(_instance)}); });
}

std::vector<std::pair<std::string, std::int64_t>> PushDatabase::holders(const std::vector<std::string>& tokens) {
    std::vector<std::pair<std::string, std::int64_t>> out;
    if (tokens.empty()) {
        return out;
    }
    // Device tokens are hex: a comma cannot be part of one.
    std::string list;
    for (const auto& t : tokens) {
        list += (list.empty() ? "" : ",") + t;
    }
    return withConnection([&](postgresql::Connection& c) {
        const auto rows = c.run("push_holders", {Param::of(list)});
        for (int i = 0; i < rows.size(); ++i) {
            out.emplace_back(std::string(rows.text(i, 0)), rows.integer(i, 1));
        }
        return out;
    });
}

PushDatabase::Queued PushDatabase::enqueue(const std::vector<std::string>& tokens, const std::string& body,
                                           std::size_t bytes, const PushQueueLimits& limits) {
    return withConnection([&](postgresql::Connection& c) {
        Queued q;
        const std::int64_t now = millisNow();
        c.begin();
        // One row counts what waits across the cluster; holding it puts the sends in one line.
        const auto totals = c.run("push_totals", {});
        auto all = static_cast<std::uint64_t>(totals.integer(0, 0));
        auto allBytes = static_cast<std::uint64_t>(totals.integer(0, 1));
        const auto expired = c.run("push_expire", {Param::of(now)});
        all -= std::min<std::uint64_t>(all, static_cast<std::uint64_t>(expired.integer(0, 0)));
        allBytes -= std::min<std::uint64_t>(allBytes, static_cast<std::uint64_t>(expired.integer(0, 1)));
        const std::int64_t expires = now + static_cast<std::int64_t>(limits.timeToLive.count()) * 1000;
        for (const std::string& token : tokens) {
            const auto held = c.run("push_device_held", {Param::of(token)});
            auto n = static_cast<std::uint64_t>(held.integer(0, 0));
            auto b = static_cast<std::uint64_t>(held.integer(0, 1));
            while (n > 0 && (n >= limits.perDevice || b + bytes > limits.bytesPerDevice)) {
                const auto gone = c.run("push_drop_oldest_of", {Param::of(token)});
                const auto size = static_cast<std::uint64_t>(gone.integer(0, 0));
                --n;
                b -= std::min(b, size);
                --all;
                allBytes -= std::min(allBytes, size);
                ++q.evicted;
            }
            while (all > 0 && (all >= limits.inAll || allBytes + bytes > limits.bytesInAll)) {
                const auto gone = c.run("push_drop_oldest", {});
                if (gone.size() == 0) {
                    break;
                }
                --all;
                allBytes -= std::min<std::uint64_t>(allBytes, static_cast<std::uint64_t>(gone.integer(0, 0)));
                ++q.evicted;
            }
            (void)c.run("push_add", {Param::of(token), Param::of(body), count(bytes), Param::of(expires)});
            ++all;
            allBytes += bytes;
            ++q.queued;
        }
        (void)c.run("push_totals_set", {count(all), count(allBytes)});
        (void)c.exec("COMMIT");
        _lastSeenTotal.store(all, std::memory_order_relaxed);
        return q;
    });
}

std::vector<std::string> PushDatabase::drain(const std::string& token) {
    return withConnection([&](postgresql::Connection& c) {
        std::vector<std::string> out;
        c.begin();
        const auto totals = c.run("push_totals", {});
        auto all = static_cast<std::uint64_t>(totals.integer(0, 0));
        auto allBytes = static_cast<std::uint64_t>(totals.integer(0, 1));
        const auto rows = c.run("push_take", {Param::of(token), Param::of(millisNow())});
        for (int i = 0; i < rows.size(); ++i) {
            all -= std::min<std::uint64_t>(all, 1);
            allBytes -= std::min<std::uint64_t>(allBytes, static_cast<std::uint64_t>(rows.integer(i, 1)));
            if (rows.text(i, 2) == "t") {
                out.emplace_back(rows.text(i, 0));
            }
        }
        (void)c.run("push_totals_set", {count(all), count(allBytes)});
        (void)c.exec("COMMIT");
        _lastSeenTotal.store(all, std::memory_order_relaxed);
        return out;
    });
}

} // namespace lunvik::server
