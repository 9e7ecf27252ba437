// The document stores' indexes: range queries load only the documents in range, and give exactly
// what a full load and an in-memory filter give; pages follow the query order. SQLite, and the
// cluster's PostgreSQL.
#include "core/codec.h"
#include "core/error.h"
#include "core/index_key.h"
#include "core/view.h"
#include "server/documents/store/postgres_store.h"
#include "server/documents/store/sqlite_store.h"
#include "server/infra/postgresql.h"
#include "server/temp_dir.h"
#include "support/postgres_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <sqlite3.h>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace lunvik::server {
namespace {

core::Query rangeQuery(std::string collection,
                       std::vector<std::tuple<std::string, core::FilterOp, core::Value>> filters,
                       std::optional<std::uint32_t> limit = std::nullopt) {
    core::Query q;
    q.collection = core::Path::parse(collection);
    for (auto& [field, op, value] : filters) {
        q.filters.push_back({field, op, std::move(value)});
    }
    q.limit = limit;
    return q;
}

void putJson(Store& store, const std::string& path, std::string_view json, std::uint64_t seq) {
    const core::Map data = core::codec::parseMap(json);
    store.put(core::Path::parse(path), data, core::codec::serializeMap(data), seq);
}

std::vector<std::string> viewIds(const core::Query& q, std::vector<core::Document> docs) {
    core::View view(q);
    view.reset(std::move(docs));
    std::vector<std::string> ids;
    for (const auto& d : view.results()) {
        ids.push_back(d.id + "=" + core::codec::serializeMap(*d.data));
    }
    return ids;
}

// Documents of every shape an e-mail field can take, then changed after they were indexed.
void seedPeople(Store& store) {
    store.beginGroup();
    const std::vector<std::pair<std::string, std::string>> people = {
        {"ali", R"({"email":"ali@x.test"})"},
        {"aliUpper", R"({"email":"Ali@x.test"})"},
        {"dotless", R"({"email":"alı@x.test"})"},
        {"sin", R"({"email":"şule@x.test"})"},
        {"ab", R"({"email":"ab"})"},
        {"abTop", "{\"email\":\"ab\xEF\xA3\xBF\"}"},
        {"abTopMore", "{\"email\":\"ab\xEF\xA3\xBFz\"}"},
        {"abEmoji", "{\"email\":\"ab\xF0\x9F\x98\x80\"}"},
        {"empty", R"({"email":""})"},
        {"none", R"({"displayName":"ab"})"},
        {"null", R"({"email":null})"},
        {"number", R"({"email":5})"},
        {"array", R"({"email":["ab"]})"},
        {"map", R"({"email":{"ab":"ab"}})"},
        {"laterNumber", R"({"email":"abc"})"},
        {"laterGone", R"({"email":"abd"})"},
        {"laterMoved", R"({"email":"zz"})"},
    };
    std::uint64_t seq = 0;
    for (const auto& [id, json] : people) {
        putJson(store, "users/" + id, json, ++seq);
    }
    putJson(store, "rooms/ab", R"({"email":"ab"})", ++seq);
    store.commitGroup();
    store.beginGroup();
    putJson(store, "users/laterNumber", R"({"email":7})", ++seq);
    store.erase(core::Path::parse("users/laterGone"));
    putJson(store, "users/laterMoved", R"({"email":"ab1","displayName":"x"})", ++seq);
    // A refused batch leaves no index row behind.
    store.beginBatch();
    putJson(store, "users/refused", R"({"email":"ab-refused"})", ++seq);
    store.rollbackBatch();
    store.commitGroup();
}

// The indexed load followed by the view gives what the whole collection followed by the view gives,
// and reads no document outside the range.
void expectIndexedLoadMatchesFullLoad(Store& store, const std::vector<std::string>& abIds) {
    using enum core::FilterOp;
    const std::string top = "\xEF\xA3\xBF";
    struct Row {
        std::string what;
        core::Query query;
        bool exact = true; // every filter is a string range on the indexed field
    };
    const std::vector<Row> rows = {
        {"an ASCII prefix",
         rangeQuery("users", {{"email", GreaterOrEqual, "ab"}, {"email", Less, "ab" + top}})},
        {"a prefix with a limit",
         rangeQuery("users", {{"email", GreaterOrEqual, "a"}, {"email", Less, "a" + top}}, 2)},
        {"a non-ASCII prefix",
         rangeQuery("users", {{"email", GreaterOrEqual, "alı"}, {"email", Less, "alı" + top}})},
        {"a prefix of a two-byte letter",
         rangeQuery("users", {{"email", GreaterOrEqual, "ş"}, {"email", Less, "ş" + top}})},
        {"upper case sorts first",
         rangeQuery("users", {{"email", GreaterOrEqual, "A"}, {"email", Less, "B"}})},
        {"the empty prefix", rangeQuery("users", {{"email", GreaterOrEqual, ""}, {"email", Less, top}})},
        {"a lower bound only", rangeQuery("users", {{"email", GreaterOrEqual, "ab"}})},
        {"an upper bound only", rangeQuery("users", {{"email", Less, "ab" + top}})},
        {"an empty range", rangeQuery("users", {{"email", GreaterOrEqual, "b"}, {"email", Less, "b"}})},
        {"crossed bounds", rangeQuery("users", {{"email", GreaterOrEqual, "c"}, {"email", Less, "b"}})},
        {"nothing in range",
         rangeQuery("users", {{"email", GreaterOrEqual, "q"}, {"email", Less, "q" + top}})},
        {"two lower bounds",
         rangeQuery("users", {{"email", GreaterOrEqual, "a"}, {"email", GreaterOrEqual, "ab"}})},
        {"a string and a number on the field",
         rangeQuery("users", {{"email", GreaterOrEqual, "ab"}, {"email", Less, 9}}), false},
        {"another field too",
         rangeQuery("users", {{"email", GreaterOrEqual, "ab"}, {"displayName", GreaterOrEqual, "x"}}), false},
    };
    for (const Row& row : rows) {
        auto candidates = store.rangeCandidates(row.query);
        ASSERT_TRUE(candidates.has_value()) << row.what;
        core::View view(row.query);
        view.reset(*candidates);
        if (row.exact) {
            EXPECT_EQ(candidates->size(), view.matchingCount()) << row.what << ": read outside the range";
        }
        EXPECT_EQ(viewIds(row.query, std::move(*candidates)),
                  viewIds(row.query, store.collection(row.query.collection)))
            << row.what;
    }
    // Where no index applies, nothing is offered: the caller reads the collection.
    EXPECT_FALSE(store.rangeCandidates(rangeQuery("users", {{"email", GreaterOrEqual, 1}})).has_value());
    EXPECT_FALSE(
        store.rangeCandidates(rangeQuery("users", {{"displayName", GreaterOrEqual, "a"}})).has_value());
    EXPECT_FALSE(store.rangeCandidates(rangeQuery("rooms", {{"email", GreaterOrEqual, "a"}})).has_value());
    EXPECT_FALSE(store.rangeCandidates(rangeQuery("users", {})).has_value());
    // The rows themselves, to be sure the comparison is not between two empty lists.
    auto ab = store.rangeCandidates(
        rangeQuery("users", {{"email", GreaterOrEqual, "ab"}, {"email", Less, "ab\xEF\xA3\xBF"}}));
    std::vector<std::string> ids;
    for (const auto& d : *ab) {
        ids.push_back(d.id);
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, abIds);
}

TEST(FieldIndex, AnIndexedLoadGivesWhatTheFullLoadAndFilterGive) {
    TempDir dir;
    {
        SqliteStore store(dir.path() / "documents.sqlite");
        seedPeople(store);
        expectIndexedLoadMatchesFullLoad(store, {"ab", "laterMoved"});
    }
    // Reopened: the index is on disk with the documents.
    SqliteStore store(dir.path() / "documents.sqlite");
    expectIndexedLoadMatchesFullLoad(store, {"ab", "laterMoved"});
}

TEST(FieldIndex, AnOldDataFolderGetsItsIndexOnOpen) {
    TempDir dir;
    const auto file = dir.path() / "documents.sqlite";
    {
        // The schema before the index; its documents are written by a current store elsewhere.
        TempDir scratch;
        SqliteStore source(scratch.path() / "documents.sqlite");
        seedPeople(source);
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        const std::string old =
            "CREATE TABLE documents (collection TEXT NOT NULL, id TEXT NOT NULL, data TEXT NOT NULL,"
            " seq INTEGER NOT NULL, PRIMARY KEY (collection, id)) WITHOUT ROWID;"
            "CREATE TABLE meta (key TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID;"
            "CREATE TABLE batches (uid TEXT NOT NULL, batch TEXT NOT NULL, seq INTEGER NOT NULL,"
            " seconds INTEGER NOT NULL, nanos INTEGER NOT NULL, PRIMARY KEY (uid, batch)) WITHOUT ROWID;"
            "INSERT INTO meta VALUES ('seq', 21); PRAGMA user_version=1;";
        ASSERT_EQ(sqlite3_exec(db, old.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_stmt* insert = nullptr;
        ASSERT_EQ(
            sqlite3_prepare_v2(db, "INSERT INTO documents VALUES (?1, ?2, ?3, ?4)", -1, &insert, nullptr),
            SQLITE_OK);
        for (const std::string collection : {"users", "rooms"}) {
            for (const auto& d : source.collection(core::Path::parse(collection))) {
                const std::string json = core::codec::serializeMap(*d.data);
                sqlite3_bind_text(insert, 1, collection.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(insert, 2, d.id.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(insert, 3, json.c_str(), static_cast<int>(json.size()), SQLITE_TRANSIENT);
                sqlite3_bind_int64(insert, 4, static_cast<sqlite3_int64>(d.seq));
                ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
                sqlite3_reset(insert);
            }
        }
        sqlite3_finalize(insert);
        sqlite3_close(db);
    }
    {
        SqliteStore store(file);
        EXPECT_EQ(store.lastSeq(), 21u);
        expectIndexedLoadMatchesFullLoad(store, {"ab", "laterMoved"});
        // Writes after the migration keep the index in step.
        store.beginGroup();
        putJson(store, "users/new", R"({"email":"ab2"})", 22);
        store.erase(core::Path::parse("users/ab"));
        store.commitGroup();
        expectIndexedLoadMatchesFullLoad(store, {"laterMoved", "new"});
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT value FROM meta WHERE key = 'schema'", -1, &s, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int64(s, 0), 5);
    sqlite3_finalize(s);
    sqlite3_close(db);
    // Opened again, nothing is built twice and the answers stay the same.
    SqliteStore again(file);
    auto rows =
        again.rangeCandidates(rangeQuery("users", {{"email", core::FilterOp::GreaterOrEqual, "ab"},
                                                   {"email", core::FilterOp::Less, "ab\xEF\xA3\xBF"}}));
    ASSERT_TRUE(rows.has_value());
    std::vector<std::string> ids;
    for (const auto& d : *rows) {
        ids.push_back(d.id);
    }
    std::sort(ids.begin(), ids.end());
    // "ab" + U+F8FF is the upper bound itself, so outside the range.
    EXPECT_EQ(ids, (std::vector<std::string>{"laterMoved", "new"}));
}

// A room's messages in every shape their order field can take, then moved, deleted and refused.
void seedRoom(Store& store, const std::string& room) {
    const std::string messages = "rooms/" + room + "/messages/";
    store.beginGroup();
    std::uint64_t seq = 100;
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"m1", R"({"timestamp":{"$ts":[100,0]},"text":"a"})"},
        {"m2", R"({"timestamp":{"$ts":[100,0]},"text":"same time, next id"})"},
        {"m3", R"({"timestamp":{"$ts":[99,5]},"text":"b"})"},
        {"m4", R"({"timestamp":{"$ts":[101,0]},"text":"c"})"},
        {"noTime", R"({"text":"sorts as null"})"},
        {"nullTime", R"({"timestamp":null})"},
        {"textTime", R"({"timestamp":"yesterday"})"},
        {"moved", R"({"timestamp":{"$ts":[1,0]}})"},
        {"gone", R"({"timestamp":{"$ts":[102,0]}})"},
        {"edited", R"({"timestamp":{"$ts":[98,0]},"text":"before"})"},
    };
    for (const auto& [id, json] : rows) {
        putJson(store, messages + id, json, ++seq);
    }
    for (int i = 0; i < 12; ++i) {
        putJson(store, messages + "n" + std::to_string(10 + i),
                R"({"timestamp":{"$ts":[)" + std::to_string(200 + i % 4) + R"(,0]}})", ++seq);
    }
    store.commitGroup();
    store.beginGroup();
    putJson(store, messages + "moved", R"({"timestamp":{"$ts":[500,0]}})", ++seq);
    store.erase(core::Path::parse(messages + "gone"));
    putJson(store, messages + "edited", R"({"timestamp":{"$ts":[98,0]},"text":"after"})", ++seq);
    store.beginBatch();
    putJson(store, messages + "refused", R"({"timestamp":{"$ts":[600,0]}})", ++seq);
    store.rollbackBatch();
    store.commitGroup();
}

// Pages of three, each after the last of the one before, give what the whole collection ordered in
// memory gives: same documents, same order, nothing twice.
void expectPagesMatchTheQueryOrder(Store& store, const std::string& room) {
    const core::Path collection = core::Path::parse("rooms/" + room + "/messages");
    for (const bool descending : {true, false}) {
        core::Query query;
        query.collection = collection;
        query.orderBy = core::OrderBy{"timestamp", descending};
        core::View view(query);
        view.reset(store.collection(collection));
        std::vector<std::string> expected;
        for (const auto& d : view.results()) {
            expected.push_back(d.id + "=" + core::codec::serializeMap(*d.data));
        }
        std::vector<std::string> paged;
        std::optional<Store::Cursor> after;
        for (int pages = 0; pages < 100; ++pages) {
            const auto page = store.orderedPage(collection, "timestamp", descending, after, 3);
            for (const auto& d : page) {
                paged.push_back(d.id + "=" + core::codec::serializeMap(*d.data));
            }
            if (page.size() < 3) {
                break;
            }
            after = Store::Cursor{core::indexKey(core::sortKey(query, *page.back().data)), page.back().id};
        }
        EXPECT_EQ(paged, expected) << (descending ? "descending" : "ascending");
    }
}

TEST(OrderedIndex, PagesFollowTheQueryOrderThroughWritesAndDeletes) {
    TempDir dir;
    SqliteStore store(dir.path() / "documents.sqlite");
    EXPECT_TRUE(Store::ordered(core::Path::parse("rooms/Genel/messages"), "timestamp"));
    EXPECT_FALSE(Store::ordered(core::Path::parse("rooms/Genel/messages"), "text"));
    EXPECT_FALSE(Store::ordered(core::Path::parse("rooms/Genel/others"), "timestamp"));
    EXPECT_FALSE(Store::ordered(core::Path::parse("rooms/a/b/messages"), "timestamp"));
    seedRoom(store, "Genel");
    seedRoom(store, "Oyun");
    expectPagesMatchTheQueryOrder(store, "Genel");
    // One room's pages never reach into another's.
    const auto all =
        store.orderedPage(core::Path::parse("rooms/Genel/messages"), "timestamp", true, {}, 1000);
    EXPECT_EQ(all.size(), store.collection(core::Path::parse("rooms/Genel/messages")).size());
}

TEST(OrderedIndex, AnOldDataFolderGetsItOnOpen) {
    TempDir dir;
    const auto file = dir.path() / "documents.sqlite";
    {
        SqliteStore store(file);
        seedRoom(store, "Genel");
    }
    {
        // As a server before the ordered index left it.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "DROP TABLE order_index; DROP TABLE ordered_fields;"
                               " UPDATE meta SET value = 3 WHERE key = 'schema';",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK)
            << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    SqliteStore store(file);
    expectPagesMatchTheQueryOrder(store, "Genel");
    store.beginGroup();
    putJson(store, "rooms/Genel/messages/later", R"({"timestamp":{"$ts":[700,0]}})", 900);
    store.commitGroup();
    expectPagesMatchTheQueryOrder(store, "Genel");
}

// Documents belong to the account that created them; an old data folder learns its owners from the
// layout (a profile is its user's, a message its sender's) and counts their bytes once.
TEST(Owners, AnOldDataFolderLearnsItsOwnersAndTheirUsage) {
    TempDir dir;
    const auto file = dir.path() / "documents.sqlite";
    const std::string profile = R"({"email":"a@example.test"})";
    const std::string message = R"({"uid":"alice","text":"hello"})";
    const std::string room = R"({"members":["alice","bob"]})";
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        const std::string old =
            "CREATE TABLE documents (collection TEXT NOT NULL, id TEXT NOT NULL, data TEXT NOT NULL,"
            " seq INTEGER NOT NULL, PRIMARY KEY (collection, id)) WITHOUT ROWID;"
            "CREATE TABLE meta (key TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID;"
            "INSERT INTO meta VALUES ('seq', 3);"
            "INSERT INTO documents VALUES ('users', 'alice', '" +
            profile +
            "', 1);"
            "INSERT INTO documents VALUES ('rooms/Genel/messages', 'm1', '" +
            message +
            "', 2);"
            "INSERT INTO documents VALUES ('rooms', 'alice_bob', '" +
            room + "', 3);";
        ASSERT_EQ(sqlite3_exec(db, old.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    SqliteStore store(file);
    // Rows now sit in a rowid table, so that a large document is not read to compare keys.
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        sqlite3_stmt* s = nullptr;
        ASSERT_EQ(
            sqlite3_prepare_v2(db, "SELECT sql FROM sqlite_schema WHERE name = 'documents'", -1, &s, nullptr),
            SQLITE_OK);
        ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
        const std::string sql = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        EXPECT_EQ(sql.find("WITHOUT ROWID"), std::string::npos) << sql;
        sqlite3_finalize(s);
        sqlite3_close(db);
    }
    EXPECT_EQ(store.collection(core::Path::parse("rooms/Genel/messages")).size(), 1u);
    EXPECT_EQ(store.get(core::Path::parse("users/alice"))->owner, "alice");
    EXPECT_EQ(store.get(core::Path::parse("rooms/Genel/messages/m1"))->owner, "alice");
    EXPECT_EQ(store.get(core::Path::parse("rooms/alice_bob"))->owner, "");
    EXPECT_EQ(store.usage("alice"), static_cast<std::int64_t>(profile.size() + message.size()));
    EXPECT_EQ(store.get(core::Path::parse("users/alice"))->bytes, profile.size());

    // An update keeps the owner; a new document takes the one given.
    store.beginGroup();
    const core::Map changed = core::codec::parseMap(R"({"email":"b@example.test"})");
    store.put(core::Path::parse("users/alice"), changed, core::codec::serializeMap(changed), 4, "mallory");
    const core::Map fresh = core::codec::parseMap(R"({"uid":"bob"})");
    store.put(core::Path::parse("rooms/Genel/messages/m2"), fresh, core::codec::serializeMap(fresh), 4,
              "bob");
    store.commitGroup();
    EXPECT_EQ(store.get(core::Path::parse("users/alice"))->owner, "alice");
    EXPECT_EQ(store.get(core::Path::parse("rooms/Genel/messages/m2"))->owner, "bob");
}

// The log is copied back into the database file by the store's own thread while the writer goes
// on, and what was written reads back after a reopen.
TEST(Checkpoints, TheLogIsCopiedBackWithoutTheWriter) {
    TempDir dir;
    const auto file = dir.path() / "documents.sqlite";
    const std::string filler(3000, 'x');
    constexpr int kGroups = 100;
    constexpr int kPerGroup = 20; // about 8 MB in all: well past the pages that wake the thread
    {
        SqliteStore store(file);
        std::uint64_t seq = 0;
        for (int g = 0; g < kGroups; ++g) {
            store.beginGroup();
            for (int i = 0; i < kPerGroup; ++i) {
                ++seq;
                putJson(store, "rooms/r/messages/m" + std::to_string(seq),
                        R"({"text":")" + filler + R"(","n":)" + std::to_string(seq) + "}", seq);
            }
            store.commitGroup();
        }
        // Only a checkpoint makes the database file itself grow.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::filesystem::file_size(file) < 4u * 1024 * 1024 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_GE(std::filesystem::file_size(file), 4u * 1024 * 1024) << "nothing was copied back";
    }
    SqliteStore store(file);
    const auto docs = store.collection(core::Path::parse("rooms/r/messages"));
    ASSERT_EQ(docs.size(), static_cast<std::size_t>(kGroups * kPerGroup));
    for (const auto& d : docs) {
        EXPECT_EQ(core::codec::serializeMap(*d.data).size() > filler.size(), true) << d.id;
    }
}

} // namespace
} // namespace lunvik::server

namespace lunvik::server {
namespace {

// The cluster's store against a real PostgreSQL: one server for the suite, a database of its own
// for each test.
class PostgresStoreTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = std::make_unique<test::PostgresServer>(); }
    static void TearDownTestSuite() { server.reset(); }

    void SetUp() override { conninfo = server->freshDatabase("store"); }

    static std::unique_ptr<test::PostgresServer> server;
    std::string conninfo;
};
std::unique_ptr<test::PostgresServer> PostgresStoreTest::server;

TEST_F(PostgresStoreTest, ItsIndexesGiveWhatTheFullLoadGives) {
    PostgresStore store(conninfo);
    seedPeople(store);
    expectIndexedLoadMatchesFullLoad(store, {"ab", "laterMoved"});
    seedRoom(store, "Genel");
    seedRoom(store, "Oyun");
    expectPagesMatchTheQueryOrder(store, "Genel");
    const auto all = store.orderedPage(core::Path::parse("rooms/Genel/messages"), "timestamp", true, {}, 1000);
    EXPECT_EQ(all.size(), store.collection(core::Path::parse("rooms/Genel/messages")).size());
    // A store opened later on the same tables finds the documents as they were left.
    PostgresStore again(conninfo);
    expectIndexedLoadMatchesFullLoad(again, {"ab", "laterMoved"});
}

// Two instances' groups run at once: each numbers its commits from 1, and its commit says where they
// landed in the one sequence, in the order the groups committed.
TEST_F(PostgresStoreTest, InstancesGroupsRunSideBySideAndTakeTheirPlacesAtTheirCommits) {
    PostgresStore a(conninfo);
    PostgresStore b(conninfo);
    const core::Path m1 = core::Path::parse("rooms/Genel/messages/m1");
    EXPECT_EQ(a.beginGroup(), 0u);
    a.prefetch({m1}, {{"ali", "batch-1"}}, {"ali"});
    putJson(a, m1.str(), R"({"text":"a"})", 1);
    a.recordBatch("ali", "batch-1", {1, {100, 5}});
    EXPECT_EQ(a.findBatch("ali", "batch-1")->inGroup, true);
    // A read that sends the group's writes ahead, numbered from 1: its commit moves them too.
    EXPECT_EQ(a.collection(core::Path::parse("rooms/Genel/messages")).size(), 1u);
    a.addUsage("ali", 40);
    a.setLastSeq(1);
    EXPECT_EQ(b.beginGroup(), 0u) << "b began beside a";
    putJson(b, "rooms/Genel/messages/m2", R"({"text":"b"})", 1);
    putJson(b, "rooms/Genel/messages/m3", R"({"text":"c"})", 2);
    b.setLastSeq(2);
    EXPECT_EQ(b.commitGroup(), 0u);
    EXPECT_EQ(a.commitGroup(), 2u) << "a committed after b's two";
    EXPECT_EQ(a.lastSeq(), 3u);
    const auto seqOf = [&](const std::string& id) {
        const auto d = b.get(core::Path::parse("rooms/Genel/messages/" + id));
        return d ? d->seq : 0;
    };
    EXPECT_EQ(seqOf("m1"), 3u);
    EXPECT_EQ(seqOf("m2"), 1u);
    EXPECT_EQ(seqOf("m3"), 2u);
    const auto batch = b.findBatch("ali", "batch-1");
    ASSERT_TRUE(batch.has_value());
    EXPECT_EQ(batch->seq, 3u);
    EXPECT_FALSE(batch->inGroup);
    EXPECT_EQ(batch->time.seconds, 100);
    EXPECT_EQ(batch->time.nanos, 5);
    EXPECT_FALSE(b.findBatch("veli", "batch-1").has_value());
    EXPECT_EQ(b.usage("ali"), 40);

    // A document both groups mean to write: the second waits for the first, and reads what it left.
    a.beginGroup();
    a.prefetch({m1}, {}, {"ali"});
    putJson(a, m1.str(), R"({"text":"edited by a"})", 1);
    a.setLastSeq(1);
    std::string seenByB;
    std::thread other([&] {
        b.beginGroup();
        b.prefetch({m1}, {}, {});
        const auto d = b.get(m1);
        seenByB = d ? core::codec::serializeMap(*d->data) : "absent";
        b.rollbackGroup();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(seenByB, "") << "b read the document while a held it";
    EXPECT_EQ(a.commitGroup(), 3u);
    other.join();
    EXPECT_EQ(seenByB, R"({"text":"edited by a"})");
    EXPECT_EQ(seqOf("m1"), 4u);

    // Both make one document: the later commit loses the race, and tried again finds it made.
    const core::Path x = core::Path::parse("users/x");
    a.beginGroup();
    b.beginGroup();
    a.prefetch({x}, {}, {});
    b.prefetch({x}, {}, {});
    putJson(a, x.str(), R"({"email":"a@x.test"})", 1);
    putJson(b, x.str(), R"({"email":"b@x.test"})", 1);
    a.setLastSeq(1);
    b.setLastSeq(1);
    EXPECT_EQ(a.commitGroup(), 4u);
    try {
        (void)b.commitGroup();
        ADD_FAILURE() << "b overwrote a document it found absent";
    } catch (const core::Error& e) {
        EXPECT_EQ(e.code(), "aborted") << e.what();
    }
    b.rollbackGroup();
    b.beginGroup();
    b.prefetch({x}, {}, {});
    ASSERT_TRUE(b.get(x).has_value());
    b.rollbackGroup();
    EXPECT_EQ(b.lastSeq(), 5u);

    b.beginGroup();
    b.addUsage("ali", -100); // never below nothing
    b.pruneBatches(101);
    (void)b.commitGroup();
    EXPECT_EQ(a.usage("ali"), 0);
    EXPECT_FALSE(a.findBatch("ali", "batch-1").has_value());

    // A refused group leaves nothing.
    a.beginGroup();
    putJson(a, "rooms/Genel/messages/m9", R"({"text":"b"})", 1);
    a.rollbackGroup();
    EXPECT_FALSE(b.get(core::Path::parse("rooms/Genel/messages/m9")).has_value());
    EXPECT_EQ(b.lastSeq(), 5u);
}

// Two people reading each other's messages at once on two instances change each other's usage (a
// read receipt is a write to the other's document): the second group waits for the first rather
// than both for each other (which PostgreSQL would end after a second by failing one).
TEST_F(PostgresStoreTest, GroupsWritingEachOthersDocumentsTakeTurnsWithoutADeadlock) {
    PostgresStore a(conninfo);
    PostgresStore b(conninfo);
    const core::Path ofAli = core::Path::parse("rooms/Genel/messages/ofAli");
    const core::Path ofVeli = core::Path::parse("rooms/Genel/messages/ofVeli");
    const auto put = [](Store& s, const core::Path& path, const std::string& json, const std::string& owner) {
        s.put(path, core::codec::parseMap(json), json, 1, owner);
    };
    a.beginGroup();
    put(a, ofAli, R"({"text":"a"})", "ali");
    put(a, ofVeli, R"({"text":"v"})", "veli");
    a.addUsage("ali", 10);
    a.addUsage("veli", 10);
    a.setLastSeq(2);
    (void)a.commitGroup();

    a.beginGroup();
    a.prefetch({ofVeli}, {}, {"ali"});
    std::string failed;
    std::thread other([&] {
        try {
            b.beginGroup();
            b.prefetch({ofAli}, {}, {"veli"});
            put(b, ofAli, R"({"text":"a","seenBy":["veli"]})", "");
            b.addUsage("ali", 5);
            b.setLastSeq(1);
            (void)b.commitGroup();
        } catch (const core::Error& e) {
            failed = e.code() + ": " + e.what();
            b.rollbackGroup();
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    put(a, ofVeli, R"({"text":"v","seenBy":["ali"]})", "");
    a.addUsage("veli", 5);
    a.setLastSeq(1);
    EXPECT_NO_THROW((void)a.commitGroup());
    other.join();
    EXPECT_EQ(failed, "");
    EXPECT_EQ(a.usage("ali"), 15);
    EXPECT_EQ(a.usage("veli"), 15);
    EXPECT_EQ(a.lastSeq(), 4u);
}

// One store's group commits on one session while its next group reads on the other: what the next
// group reads of the documents the one out wrote, or by any query, is what that one left.
TEST_F(PostgresStoreTest, TheGroupAfterOneSentReadsWhatTheOneSentWrote) {
    PostgresStore a(conninfo);
    PostgresStore b(conninfo);
    const core::Path m1 = core::Path::parse("rooms/Genel/messages/m1");
    const core::Path m2 = core::Path::parse("rooms/Genel/messages/m2");
    a.beginGroup();
    a.prefetch({m1}, {}, {"ali"});
    putJson(a, m1.str(), R"({"text":"first"})", 1);
    a.setLastSeq(1);
    a.sendGroup();

    a.beginGroup();
    a.prefetch({m1}, {}, {"ali"});
    const auto seen = a.get(m1);
    ASSERT_TRUE(seen.has_value()) << "the next group found absent what the group out made";
    EXPECT_EQ(core::codec::serializeMap(*seen->data), R"({"text":"first"})");
    putJson(a, m1.str(), R"({"text":"edited"})", 1);
    a.setLastSeq(1);
    EXPECT_EQ(a.awaitGroup(), 0u);
    a.sendGroup();

    a.beginGroup();
    putJson(a, m2.str(), R"({"text":"second"})", 1);
    EXPECT_EQ(a.collection(core::Path::parse("rooms/Genel/messages")).size(), 2u);
    a.setLastSeq(1);
    EXPECT_EQ(a.awaitGroup(), 1u);
    EXPECT_EQ(a.commitGroup(), 2u);
    EXPECT_EQ(b.lastSeq(), 3u);
    EXPECT_EQ(core::codec::serializeMap(*b.get(m1)->data), R"({"text":"edited"})");
    EXPECT_EQ(b.get(m1)->seq, 2u);

    // The group out loses a race: its answer says so, its session is fit for what comes next.
    const core::Path x = core::Path::parse("users/x");
    b.beginGroup();
    b.prefetch({x}, {}, {});
    a.beginGroup();
    a.prefetch({x}, {}, {});
    putJson(b, x.str(), R"({"email":"b@x.test"})", 1);
    putJson(a, x.str(), R"({"email":"a@x.test"})", 1);
    b.setLastSeq(1);
    a.setLastSeq(1);
    EXPECT_EQ(b.commitGroup(), 3u);
    a.sendGroup();
    a.beginGroup();
    a.prefetch({m2}, {}, {});
    try {
        (void)a.awaitGroup();
        ADD_FAILURE() << "the group out overwrote a document it found absent";
    } catch (const core::Error& e) {
        EXPECT_EQ(e.code(), "aborted") << e.what();
    }
    a.rollbackGroup();
    for (int i = 0; i < 2; ++i) {
        a.beginGroup();
        a.prefetch({x}, {}, {});
        ASSERT_TRUE(a.get(x).has_value());
        putJson(a, x.str(), R"({"email":"a@x.test"})", 1);
        a.setLastSeq(1);
        EXPECT_EQ(a.commitGroup(), 4u + static_cast<std::uint64_t>(i)) << "on either session";
    }
}

// Usage is read without a lock: a commit whose limited growth was admitted on a value that another
// commit raised meanwhile fails as "aborted", and tried again the group reads it under a lock.
TEST_F(PostgresStoreTest, GrowthAdmittedOnUsageReadTooLowFailsItsCommitAsAborted) {
    PostgresStore a(conninfo);
    PostgresStore b(conninfo);
    a.limitUsage(100);
    b.limitUsage(100);
    const auto commitUsage = [](PostgresStore& s, std::int64_t delta, bool limited) {
        s.beginGroup();
        s.prefetch({}, {}, {"ali"});
        s.addUsage("ali", delta, limited);
        return s.commitGroup();
    };
    (void)commitUsage(b, 30, true);

    a.beginGroup();
    a.prefetch({}, {}, {"ali"});
    EXPECT_EQ(a.usage("ali"), 30);
    (void)commitUsage(b, 20, true); // 50 now: a still counts on 30
    a.addUsage("ali", 10, false);   // another's step on ali's documents is never refused
    a.addUsage("ali", 55, true);    // admitted on 30 + 10 + 55 <= 100
    try {
        (void)a.commitGroup();
        ADD_FAILURE() << "growth admitted on a stale usage was committed";
    } catch (const core::Error& e) {
        EXPECT_EQ(e.code(), "aborted") << e.what();
    }
    a.rollbackGroup();
    EXPECT_EQ(b.usage("ali"), 50);

    // Tried again: the usage is read under a lock, so b's growth waits for a's commit.
    a.beginGroup();
    a.prefetch({}, {}, {"ali"});
    EXPECT_EQ(a.usage("ali"), 50);
    std::atomic<bool> bDone = false;
    std::string bFailed;
    std::thread other([&] {
        try {
            (void)commitUsage(b, 5, true); // admitted on the 50 b reads without waiting
        } catch (const core::Error& e) {
            bFailed = e.code();
            b.rollbackGroup();
        }
        bDone = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(bDone) << "b changed the usage a holds";
    a.addUsage("ali", 10, false);
    a.addUsage("ali", 40, true); // 50 + 10 + 40 <= 100
    EXPECT_NO_THROW((void)a.commitGroup());
    other.join();
    EXPECT_EQ(bFailed, "aborted") << "b's growth was admitted on what a then raised";
    EXPECT_EQ(a.usage("ali"), 100);

    // Growth by others and shrinking are never refused at the commit, over the limit or not.
    EXPECT_NO_THROW((void)commitUsage(a, 7, false));
    EXPECT_NO_THROW((void)commitUsage(a, -12, true));
    EXPECT_EQ(b.usage("ali"), 95);
}

// A group's writes go out combined into few statements: a group that writes the same rows again and
// again ends as the same writes one at a time end in SQLite; also when it ends with large documents,
// which go out ahead of its place in the sequence and are moved there.
TEST_F(PostgresStoreTest, AGroupThatWritesRowsAgainEndsAsTheWritesOneByOne) {
    for (const std::size_t large : {std::size_t{0}, std::size_t{200 * 1024}}) {
        SCOPED_TRACE("large documents of " + std::to_string(large) + " bytes");
        TempDir dir;
        SqliteStore reference(dir.path() / "documents.sqlite");
        PostgresStore store(large > 0 ? server->freshDatabase("store") : conninfo);
        const std::string room = "rooms/Genel/messages/";
        const auto big = [&](const std::string& text, int second) {
            return R"({"timestamp":{"$ts":[)" + std::to_string(second) + R"(,0]},"text":")" + text +
                   std::string(large, 'l') + R"("})";
        };
        const auto writeAll = [&](Store& s) {
            s.beginGroup();
            std::uint64_t seq = 0;
            for (int i = 0; i < 30; ++i) {
                putJson(s, room + "m" + std::to_string(i),
                        R"({"timestamp":{"$ts":[)" + std::to_string(50 - i) + "," + std::to_string(i) + "]}}",
                        ++seq);
                s.recordBatch(i % 2 ? "ali" : "veli", "b" + std::to_string(i),
                              {seq, {static_cast<std::int64_t>(seq) * 10, 1}});
                s.addUsage(i % 2 ? "ali" : "veli", 10);
            }
            // One document moved in the order, erased, made again by someone else, moved again.
            putJson(s, room + "m3", R"({"timestamp":{"$ts":[500,0]},"text":"edited"})", ++seq);
            s.erase(core::Path::parse(room + "m3"));
            s.put(core::Path::parse(room + "m3"), core::codec::parseMap(R"({"timestamp":{"$ts":[1,0]}})"),
                  R"({"timestamp":{"$ts":[1,0]}})", ++seq, "veli");
            putJson(s, room + "m3", R"({"timestamp":{"$ts":[2,0]},"text":"again"})", ++seq);
            // An indexed field through every kind, erased in between.
            for (const char* json :
                 {R"({"email":"a@x.test"})", R"({"email":"b@x.test"})", R"({"email":5})"}) {
                s.put(core::Path::parse("users/ali"), core::codec::parseMap(json), json, ++seq, "ali");
            }
            s.erase(core::Path::parse("users/ali"));
            putJson(s, "users/ali", R"({"email":"c@x.test"})", ++seq);
            putJson(s, "users/veli", R"({"email":"c@x.test"})", ++seq);
            s.addUsage("ali", -15);
            // A first page read inside the group sees what the group wrote before it.
            const auto first =
                s.orderedPage(core::Path::parse("rooms/Genel/messages"), "timestamp", false, {}, 1);
            EXPECT_EQ(first.size(), 1u);
            EXPECT_EQ(first.empty() ? std::string() : core::codec::serializeMap(*first[0].data),
                      R"({"text":"again","timestamp":{"$ts":[2,0]}})");
            if (large > 0) {
                // After the read, so that they are the group's to send: written, erased, made again.
                putJson(s, room + "m4", big("first", 7), ++seq);
                s.erase(core::Path::parse(room + "m4"));
                putJson(s, room + "m4", big("again", 8), ++seq);
                putJson(s, room + "m40", big("new", 9), ++seq);
                s.erase(core::Path::parse(room + "m5"));
                s.recordBatch("ali", "large", {seq, {1, 1}});
            }
            s.setLastSeq(seq);
            s.commitGroup();
        };
        writeAll(reference);
        writeAll(store);

        const auto ids = [](const std::vector<core::Document>& docs) {
            std::vector<std::string> out;
            for (const auto& d : docs) {
                out.push_back(d.id + "@" + std::to_string(d.seq) + "=" + core::codec::serializeMap(*d.data));
            }
            return out;
        };
        const core::Path messages = core::Path::parse("rooms/Genel/messages");
        for (const bool descending : {false, true}) {
            EXPECT_EQ(ids(store.orderedPage(messages, "timestamp", descending, {}, 100)),
                      ids(reference.orderedPage(messages, "timestamp", descending, {}, 100)));
        }
        EXPECT_EQ(ids(store.stringRange(core::Path::parse("users"), "email", "", std::nullopt)),
                  ids(reference.stringRange(core::Path::parse("users"), "email", "", std::nullopt)));
        EXPECT_EQ(ids(store.collection(core::Path::parse("users"))),
                  ids(reference.collection(core::Path::parse("users"))));
        for (const char* uid : {"ali", "veli"}) {
            EXPECT_EQ(store.usage(uid), reference.usage(uid)) << uid;
        }
        const auto m3 = store.get(core::Path::parse(room + "m3"));
        ASSERT_TRUE(m3.has_value());
        EXPECT_EQ(m3->owner, "veli") << "made again after its erase: the new maker's";
        EXPECT_EQ(store.lastSeq(), reference.lastSeq());
        for (int i = 0; i < 30; ++i) {
            const auto batch = store.findBatch(i % 2 ? "ali" : "veli", "b" + std::to_string(i));
            ASSERT_TRUE(batch.has_value()) << i;
            EXPECT_EQ(batch->seq, static_cast<std::uint64_t>(i + 1));
        }
        if (large > 0) {
            const auto batch = store.findBatch("ali", "large");
            ASSERT_TRUE(batch.has_value());
            EXPECT_EQ(batch->seq, reference.lastSeq());
        }
    }
}

// A group sends its large documents before it takes its place in the sequence, which every
// instance's commits wait for: while their writing is held up, another instance commits.
TEST_F(PostgresStoreTest, AGroupsLargeDocumentsDoNotHoldUpAnotherInstancesCommits) {
    PostgresStore a(conninfo);
    PostgresStore b(conninfo);
    const std::string room = "rooms/Genel/messages/";
    // A session making the same document holds a's write of it until it gives up.
    postgresql::Connection holder(conninfo);
    holder.exec("BEGIN");
    holder.exec("INSERT INTO documents (collection, id, data, seq) VALUES ('rooms/Genel/messages', 'large', "
                "'{}', 0)");
    std::atomic<bool> aDone{false};
    std::uint64_t aMoved = 0;
    std::string aFailed;
    std::thread writer([&] {
        try {
            a.beginGroup();
            putJson(a, room + "large", R"({"text":")" + std::string(300 * 1024, 'l') + R"("})", 1);
            a.recordBatch("ali", "large", {1, {1, 0}});
            a.setLastSeq(1);
            aMoved = a.commitGroup();
        } catch (const core::Error& e) {
            aFailed = e.what();
        }
        aDone = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // a's group is out, and waits
    std::atomic<bool> bDone{false};
    std::thread other([&] {
        b.beginGroup();
        putJson(b, room + "small", R"({"text":"s"})", 1);
        b.setLastSeq(1);
        (void)b.commitGroup();
        bDone = true;
    });
    for (int i = 0; i < 150 && !bDone; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const bool committedMeanwhile = bDone;
    EXPECT_FALSE(aDone) << "a's write was not held up: " << aFailed;
    holder.exec("ROLLBACK");
    other.join();
    writer.join();
    EXPECT_TRUE(committedMeanwhile) << "b's commit waited for a's large document";
    EXPECT_EQ(aFailed, "");
    EXPECT_EQ(aMoved, 1u) << "a took its place after b's commit";
    EXPECT_EQ(b.get(core::Path::parse(room + "small"))->seq, 1u);
    EXPECT_EQ(b.get(core::Path::parse(room + "large"))->seq, 2u);
    EXPECT_EQ(b.findBatch("ali", "large")->seq, 2u);
    EXPECT_EQ(b.lastSeq(), 2u);
}

// A group's writes go out at its commit, or earlier when a read needs them: a batch refused after
// part of it went out is still undone alone, and a batch id recorded in the group is found in it.
TEST_F(PostgresStoreTest, ARefusedBatchIsUndoneAloneAlsoAfterAReadSentPartOfIt) {
    PostgresStore store(conninfo);
    store.beginGroup();
    store.beginBatch();
    putJson(store, "users/kept", R"({"email":"kept@x.test"})", 1);
    store.recordBatch("ali", "first", {1, {10, 0}});
    store.releaseBatch();
    store.beginBatch();
    putJson(store, "users/refused", R"({"email":"refused@x.test"})", 2);
    ASSERT_TRUE(store.get(core::Path::parse("users/refused")).has_value()) << "a read sees the group's writes";
    putJson(store, "users/refusedToo", R"({"email":"too@x.test"})", 2);
    store.recordBatch("ali", "second", {2, {11, 0}});
    store.rollbackBatch();
    EXPECT_TRUE(store.findBatch("ali", "first").has_value());
    EXPECT_FALSE(store.findBatch("ali", "second").has_value());
    store.setLastSeq(1);
    store.commitGroup();

    PostgresStore other(conninfo);
    EXPECT_TRUE(other.get(core::Path::parse("users/kept")).has_value());
    EXPECT_FALSE(other.get(core::Path::parse("users/refused")).has_value());
    EXPECT_FALSE(other.get(core::Path::parse("users/refusedToo")).has_value());
    EXPECT_TRUE(other.findBatch("ali", "first").has_value());
    EXPECT_FALSE(other.findBatch("ali", "second").has_value());
    EXPECT_EQ(other.lastSeq(), 1u);
    const auto range = other.stringRange(core::Path::parse("users"), "email", "", std::nullopt);
    ASSERT_EQ(range.size(), 1u) << "no index row of a refused batch";
    EXPECT_EQ(range[0].id, "kept");
}

TEST_F(PostgresStoreTest, AStoreAnswersUnavailableWhileTheServerIsAwayAndComesBackByItself) {
    PostgresStore store(conninfo);
    store.beginGroup();
    putJson(store, "users/ali", R"({"email":"ali@x.test"})", 1);
    store.setLastSeq(1);
    store.commitGroup();

    server->stop();
    EXPECT_FALSE(store.healthy());
    try {
        (void)store.get(core::Path::parse("users/ali"));
        ADD_FAILURE() << "a read with the server stopped succeeded";
    } catch (const core::Error& e) {
        EXPECT_EQ(e.code(), "unavailable");
    }
    // A group's BEGIN goes with its first reads.
    store.beginGroup();
    EXPECT_THROW(store.prefetch({core::Path::parse("users/veli")}, {}, {}), core::Error);
    store.rollbackGroup();

    server->start();
    EXPECT_TRUE(store.healthy());
    EXPECT_EQ(store.beginGroup(), 0u);
    putJson(store, "users/veli", R"({"email":"veli@x.test"})", 1);
    store.setLastSeq(1);
    EXPECT_EQ(store.commitGroup(), 1u) << "after the commit from before the stop";
    EXPECT_EQ(store.lastSeq(), 2u);
    EXPECT_TRUE(store.get(core::Path::parse("users/ali")).has_value());
    EXPECT_TRUE(store.get(core::Path::parse("users/veli")).has_value());
}

// A session that stalls inside a transaction, or runs a statement for too long, is ended by the
// server itself after the connection's own bounds: the locks it held go with it, and the connection
// is made again at its next use.
TEST_F(PostgresStoreTest, ASessionThatStallsOrRunsTooLongIsEndedByTheServerWithItsLocks) {
    const postgresql::Timeouts defaults = postgresql::timeouts();
    postgresql::Timeouts tight = defaults;
    tight.statement = std::chrono::milliseconds(300);
    tight.idleInTransaction = std::chrono::milliseconds(300);
    tight.reply = std::chrono::milliseconds(3000);
    postgresql::setTimeouts(tight);
    struct Restore {
        postgresql::Timeouts timeouts;
        ~Restore() { postgresql::setTimeouts(timeouts); }
    } restoreAtTheEnd{defaults};

    postgresql::Connection other(conninfo);
    other.exec("CREATE TABLE IF NOT EXISTS held_rows (k int PRIMARY KEY); INSERT INTO held_rows VALUES (1)"
               " ON CONFLICT DO NOTHING");
    struct Case {
        const char* what;
        const char* then; // after the row is locked
        std::chrono::milliseconds pause;
    };
    for (const Case& c : {Case{"idle in its transaction", "", std::chrono::milliseconds(900)},
                          Case{"a statement that runs on", "SELECT pg_sleep(5)", std::chrono::milliseconds(0)}}) {
        SCOPED_TRACE(c.what);
        postgresql::Connection stalled(conninfo);
        stalled.begin();
        (void)stalled.exec("SELECT k FROM held_rows WHERE k = 1 FOR UPDATE");
        const auto from = std::chrono::steady_clock::now();
        if (std::string(c.then).empty()) {
            std::this_thread::sleep_for(c.pause);
        } else {
            try {
                (void)stalled.exec(c.then);
                ADD_FAILURE() << "the statement ran past the statement timeout";
            } catch (const core::Error& e) {
                EXPECT_EQ(e.code(), "unavailable") << e.what();
            }
            EXPECT_LT(std::chrono::steady_clock::now() - from, std::chrono::seconds(2));
            stalled.exec("ROLLBACK");
        }
        // The row is free again, for a session that does not wait for it.
        other.begin();
        EXPECT_NO_THROW((void)other.exec("SELECT k FROM held_rows WHERE k = 1 FOR UPDATE NOWAIT"));
        other.exec("ROLLBACK");
        // And the stalled connection comes back at its next use.
        stalled.begin();
        EXPECT_EQ(stalled.exec("SELECT count(*) FROM held_rows").integer(0, 0), 1);
        stalled.exec("ROLLBACK");
    }
}

} // namespace
} // namespace lunvik::server
