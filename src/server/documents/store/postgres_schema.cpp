#include "server/documents/store/postgres_schema.h"

#include "server/documents/store/postgres_writes.h"

#include <string>

namespace lunvik::server::postgres_schema {
namespace {

using Kind = postgresql::Param::Kind;

// Held while the tables are made, so that instances starting together do not race on them.
constexpr const char* kSchemaLock = "SELECT pg_advisory_lock(7419001)";
constexpr const char* kSchemaUnlock = "SELECT pg_advisory_unlock(7419001)";

// Text compares as bytes ("C"), as ids and strings do everywhere else; index keys are bytes.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS documents (
    collection text COLLATE "C" NOT NULL,
    id text COLLATE "C" NOT NULL,
    data text NOT NULL,
    seq bigint NOT NULL,
    owner text,
    PRIMARY KEY (collection, id));
CREATE TABLE IF NOT EXISTS document_fields (
    collection text COLLATE "C" NOT NULL,
    field text COLLATE "C" NOT NULL,
    id text COLLATE "C" NOT NULL,
    value bytea NOT NULL,
    PRIMARY KEY (collection, field, id));
CREATE INDEX IF NOT EXISTS document_fields_by_value ON document_fields (collection, field, value, id);
CREATE TABLE IF NOT EXISTS document_order (
    collection text COLLATE "C" NOT NULL,
    field text COLLATE "C" NOT NULL,
    key bytea NOT NULL,
    id text COLLATE "C" NOT NULL,
    PRIMARY KEY (collection, field, key, id));
CREATE TABLE IF NOT EXISTS document_batches (
    uid text NOT NULL,
    batch text NOT NULL,
    seq bigint NOT NULL,
    seconds bigint NOT NULL,
    nanos bigint NOT NULL,
    PRIMARY KEY (uid, batch));
CREATE INDEX IF NOT EXISTS document_batches_by_time ON document_batches (seconds);
CREATE TABLE IF NOT EXISTS document_usage (uid text PRIMARY KEY, bytes bigint NOT NULL);
CREATE TABLE IF NOT EXISTS commit_sequence (
    only_row boolean PRIMARY KEY DEFAULT true CHECK (only_row),
    value bigint NOT NULL);
INSERT INTO commit_sequence (value) VALUES (0) ON CONFLICT DO NOTHING;
CREATE TABLE IF NOT EXISTS commit_flushes (backend integer PRIMARY KEY, n bigint NOT NULL);
CREATE OR REPLACE FUNCTION lunvik_usage_guard(admitted boolean) RETURNS bigint LANGUAGE plpgsql AS $$
BEGIN
    IF NOT admitted THEN
        RAISE EXCEPTION 'an account''s usage grew while its commit was admitted' USING ERRCODE = '40001';
    END IF;
    RETURN 0;
END $$;
)sql";

} // namespace

void create(postgresql::Connection& db) {
    db.exec(kSchemaLock);
    try {
        db.exec(kSchema);
    } catch (...) {
        (void)db.exec(kSchemaUnlock);
        throw;
    }
    db.exec(kSchemaUnlock);
}

void prepare(postgresql::Connection& db) {
    // The first statement of a group's commit: its place in the sequence, taken only now and held
    // to its COMMIT, for the writes that follow to number from (lunvik.base); what went out before
    // with the group's own numbers (from 1) is moved there. Rows by ctid, each found by its key.
    // Most groups sent nothing early: their place alone, which plans in microseconds where the
    // statement below takes a millisecond each time.
    db.prepare("number_group",
               "UPDATE commit_sequence SET value = value + $1"
               " RETURNING value - $1, set_config('lunvik.base', (value - $1)::text, true)",
               {Kind::Int});
    db.prepare("number_group_moving",
               "WITH s AS (UPDATE commit_sequence SET value = value + $1 RETURNING value - $1 AS base),"
               " d AS (UPDATE documents SET seq = seq + (SELECT base FROM s) WHERE ctid = ANY(ARRAY("
               "SELECT x.ctid FROM unnest($2, $3) AS k(c, i) CROSS JOIN LATERAL"
               " (SELECT ctid FROM documents WHERE collection = k.c AND id = k.i LIMIT 1) AS x))),"
               " b AS (UPDATE document_batches SET seq = seq + (SELECT base FROM s) WHERE ctid = ANY(ARRAY("
               "SELECT x.ctid FROM unnest($4, $5) AS k(u, b) CROSS JOIN LATERAL"
               " (SELECT ctid FROM document_batches WHERE uid = k.u AND batch = k.b LIMIT 1) AS x)))"
               " SELECT base, set_config('lunvik.base', base::text, true) FROM s",
               {Kind::Int, Kind::TextArray, Kind::TextArray, Kind::TextArray, Kind::TextArray});
    db.prepare("get_seq", "SELECT value FROM commit_sequence", {});
    db.prepare("set_seq", "UPDATE commit_sequence SET value = $1", {Kind::Int});
    db.prepare("get",
               "SELECT data, seq, owner, octet_length(data) FROM documents WHERE collection = $1 AND id = $2",
               {Kind::Text, Kind::Text});
    db.prepare("collection", "SELECT id, data, seq FROM documents WHERE collection = $1 ORDER BY id",
               {Kind::Text});
    db.prepare("put",
               "INSERT INTO documents (collection, id, data, seq, owner) VALUES ($1, $2, $3, $4 + " +
                   std::string(postgres_writes::kBase) +
                   ", NULLIF($5, ''))"
                   " ON CONFLICT (collection, id) DO UPDATE SET data = excluded.data, seq = excluded.seq",
               {Kind::Text, Kind::Text, Kind::Text, Kind::Int, Kind::Text});
    // A document the group found absent: made by someone else meanwhile, the group lost a race.
    db.prepare("insert",
               "INSERT INTO documents (collection, id, data, seq, owner) VALUES ($1, $2, $3, $4 + " +
                   std::string(postgres_writes::kBase) + ", NULLIF($5, ''))",
               {Kind::Text, Kind::Text, Kind::Text, Kind::Int, Kind::Text});
    db.prepare("erase", "DELETE FROM documents WHERE collection = $1 AND id = $2", {Kind::Text, Kind::Text});
    db.prepare("field_put",
               "INSERT INTO document_fields (collection, field, id, value) VALUES ($1, $2, $3, $4)"
               " ON CONFLICT (collection, field, id) DO UPDATE SET value = excluded.value",
               {Kind::Text, Kind::Text, Kind::Text, Kind::Bytes});
    db.prepare("field_erase", "DELETE FROM document_fields WHERE collection = $1 AND field = $2 AND id = $3",
               {Kind::Text, Kind::Text, Kind::Text});
    const std::string range = "SELECT d.id, d.data, d.seq FROM document_fields AS i"
                              " JOIN documents AS d ON d.collection = i.collection AND d.id = i.id"
                              " WHERE i.collection = $1 AND i.field = $2 AND i.value >= $3";
    db.prepare("range_from", range + " ORDER BY i.value, i.id", {Kind::Text, Kind::Text, Kind::Bytes});
    db.prepare("range_between", range + " AND i.value < $4 ORDER BY i.value, i.id",
               {Kind::Text, Kind::Text, Kind::Bytes, Kind::Bytes});
    const std::string counted = "SELECT count(*) FROM (SELECT 1 FROM document_fields"
                                " WHERE collection = $1 AND field = $2 AND value >= $3";
    db.prepare("range_count_from", counted + " LIMIT $4) AS c",
               {Kind::Text, Kind::Text, Kind::Bytes, Kind::Int});
    db.prepare("range_count_between", counted + " AND value < $4 LIMIT $5) AS c",
               {Kind::Text, Kind::Text, Kind::Bytes, Kind::Bytes, Kind::Int});
    db.prepare("order_put",
               "INSERT INTO document_order (collection, field, key, id) VALUES ($1, $2, $3, $4)"
               " ON CONFLICT DO NOTHING",
               {Kind::Text, Kind::Text, Kind::Bytes, Kind::Text});
    db.prepare("order_erase",
               "DELETE FROM document_order WHERE collection = $1 AND field = $2 AND key = $3 AND id = $4",
               {Kind::Text, Kind::Text, Kind::Bytes, Kind::Text});
    const std::string page = "SELECT d.id, d.data, d.seq FROM document_order AS i"
                             " JOIN documents AS d ON d.collection = i.collection AND d.id = i.id"
                             " WHERE i.collection = $1 AND i.field = $2";
    db.prepare("order_first_asc", page + " ORDER BY i.key, i.id LIMIT $3",
               {Kind::Text, Kind::Text, Kind::Int});
    db.prepare("order_first_desc", page + " ORDER BY i.key DESC, i.id DESC LIMIT $3",
               {Kind::Text, Kind::Text, Kind::Int});
    db.prepare("order_after_asc", page + " AND (i.key, i.id) > ($3, $4) ORDER BY i.key, i.id LIMIT $5",
               {Kind::Text, Kind::Text, Kind::Bytes, Kind::Text, Kind::Int});
    db.prepare("order_after_desc",
               page + " AND (i.key, i.id) < ($3, $4) ORDER BY i.key DESC, i.id DESC LIMIT $5",
               {Kind::Text, Kind::Text, Kind::Bytes, Kind::Text, Kind::Int});
    db.prepare("id_first", "SELECT id, data, seq FROM documents WHERE collection = $1 ORDER BY id LIMIT $2",
               {Kind::Text, Kind::Int});
    db.prepare("id_after",
               "SELECT id, data, seq FROM documents WHERE collection = $1 AND id > $2 ORDER BY id LIMIT $3",
               {Kind::Text, Kind::Text, Kind::Int});
    db.prepare("usage", "SELECT bytes FROM document_usage WHERE uid = $1", {Kind::Text});
    db.prepare("add_usage",
               "INSERT INTO document_usage (uid, bytes) VALUES ($1, GREATEST($2, 0))"
               " ON CONFLICT (uid) DO UPDATE SET bytes = GREATEST(document_usage.bytes + $2, 0)",
               {Kind::Text, Kind::Int});
    // $3: the most the account may have held before the group for its admissions to stand.
    db.prepare("add_usage_capped",
               "INSERT INTO document_usage (uid, bytes) VALUES ($1, GREATEST($2, 0))"
               " ON CONFLICT (uid) DO UPDATE SET bytes = GREATEST(document_usage.bytes + $2, 0)"
               " + lunvik_usage_guard(document_usage.bytes <= $3)",
               {Kind::Text, Kind::Int, Kind::Int});
    db.prepare("find_batch", "SELECT seq, seconds, nanos FROM document_batches WHERE uid = $1 AND batch = $2",
               {Kind::Text, Kind::Text});
    db.prepare("record_batch",
               "INSERT INTO document_batches (uid, batch, seq, seconds, nanos) VALUES ($1, $2, $3 + " +
                   std::string(postgres_writes::kBase) + ", $4, $5)",
               {Kind::Text, Kind::Text, Kind::Int, Kind::Int, Kind::Int});
    // The keys of a group's reads come as array parameters, all in one round trip (prefetch). Each
    // key is looked up through the primary key on its own (LIMIT keeps the planner from hashing the
    // whole table against the keys, whose number it cannot know). The documents read this way are
    // the ones the group writes: locked until its end, in the order of their keys so that two
    // groups never wait for each other in a circle. With each comes its owner's usage (a read
    // receipt on someone's message changes theirs).
    db.prepare("fetch_documents",
               "SELECT d.collection, d.id, d.data, d.seq, d.owner, octet_length(d.data),"
               " (SELECT bytes FROM document_usage WHERE uid = d.owner)"
               " FROM unnest($1, $2) AS k(c, i) CROSS JOIN LATERAL"
               " (SELECT * FROM documents WHERE collection = k.c COLLATE \"C\" AND id = k.i COLLATE \"C\""
               " LIMIT 1 FOR UPDATE) AS d",
               {Kind::TextArray, Kind::TextArray});
    db.prepare(
        "fetch_batches",
        "SELECT b.uid, b.batch, b.seq, b.seconds, b.nanos FROM unnest($1, $2) AS k(u, b) CROSS JOIN LATERAL"
        " (SELECT * FROM document_batches WHERE uid = k.u AND batch = k.b LIMIT 1) AS b",
        {Kind::TextArray, Kind::TextArray});
    // The writers' usage, read without a lock: a commit's usage changes are deltas, and one admitted
    // on a value read too low fails at its commit (addUsage). Tried again after a lost race, the
    // group locks the usage of its writers and of the owners of its documents here, in order,
    // after its documents.
    db.prepare("fetch_usage",
               "SELECT u.uid, u.bytes FROM unnest($1) AS k(u) CROSS JOIN LATERAL"
               " (SELECT * FROM document_usage WHERE uid = k.u LIMIT 1) AS u",
               {Kind::TextArray});
    db.prepare("fetch_usage_locked",
               "SELECT u.uid, u.bytes FROM (SELECT DISTINCT k.u FROM ("
               "SELECT unnest($1) AS u UNION ALL"
               " SELECT d.owner FROM unnest($2, $3) AS r(c, i) CROSS JOIN LATERAL"
               " (SELECT owner FROM documents WHERE collection = r.c COLLATE \"C\" AND id = r.i COLLATE \"C\""
               " LIMIT 1) AS d) AS k WHERE k.u IS NOT NULL ORDER BY k.u) AS k CROSS JOIN LATERAL"
               " (SELECT * FROM document_usage WHERE uid = k.u LIMIT 1 FOR UPDATE) AS u",
               {Kind::TextArray, Kind::TextArray, Kind::TextArray});
    db.prepare("prune_batches", "DELETE FROM document_batches WHERE seconds < $1", {Kind::Int});
    // Sent with a group's first reads, in their round trip.
    db.prepare("begin", "BEGIN", {});
    db.prepare("commit_unsynced", "SELECT set_config('synchronous_commit', 'off', true)", {});
    postgres_writes::prepare(db);
}

void prepareSync(postgresql::Connection& db) {
    db.prepare("sessions_alive",
               "SELECT count(*) FROM pg_stat_activity WHERE pid || '|' || backend_start = ANY($1)",
               {Kind::TextArray});
    db.prepare("end_sessions",
               "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity"
               " WHERE pid || '|' || backend_start = ANY($1)",
               {Kind::TextArray});
    db.prepare(
        "fetch_batches",
        "SELECT b.uid, b.batch, b.seq, b.seconds, b.nanos FROM unnest($1, $2) AS k(u, b) CROSS JOIN LATERAL"
        " (SELECT * FROM document_batches WHERE uid = k.u AND batch = k.b LIMIT 1) AS b",
        {Kind::TextArray, Kind::TextArray});
    db.prepare("flush",
               "INSERT INTO commit_flushes (backend, n) VALUES (pg_backend_pid(), 1)"
               " ON CONFLICT (backend) DO UPDATE SET n = commit_flushes.n + 1",
               {});
}

} // namespace lunvik::server::postgres_schema
