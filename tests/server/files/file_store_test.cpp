// The file store's accounting against an account's quota, without the network: what is being
// uploaded and what is stored count together, at every moment. On disk and in PostgreSQL; then two
// instances on one database, as a cluster runs them.
#include "server/files/files.h"
#include "server/infra/postgresql.h"
#include "server/temp_dir.h"
#include "server/wired.h"
#include "support/postgres_server.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace lunvik::server {
namespace {

enum class Engine { Disk, Postgres };

// One PostgreSQL server for every test here, started by the first that needs it.
test::PostgresServer& postgres() {
    static test::PostgresServer server;
    return server;
}

// A database of its own, with nothing in it.
std::string freshDatabase() {
    return postgres().freshDatabase("files");
}

class FileStoreQuota : public ::testing::TestWithParam<Engine> {
protected:
    FilesSetup optionsIn(const TempDir& dir, std::uint64_t accountBytes, unsigned uploads) {
        FilesSetup o;
        o.dataDir = dir.path();
        o.maxObjectBytes = accountBytes;
        o.maxAccountBytes = accountBytes;
        o.maxUploadsPerAccount = uploads;
        if (GetParam() == Engine::Postgres) {
            o.postgres = freshDatabase();
        }
        return o;
    }
};

std::unique_ptr<Upload> begun(FileStore& store, const std::string& owner, const std::string& name,
                              std::uint64_t bytes) {
    auto result = store.begin(owner, name, bytes);
    auto* upload = std::get_if<std::unique_ptr<Upload>>(&result);
    return upload ? std::move(*upload) : nullptr;
}

bool stored(FileStore& store, const std::string& owner, const std::string& name, std::uint64_t bytes) {
    auto upload = begun(store, owner, name, bytes);
    if (!upload) {
        return false;
    }
    const std::string body(bytes, 'x');
    return upload->write(body.data(), body.size()) &&
           std::holds_alternative<FileObject>(store.finish(*upload));
}

TEST_P(FileStoreQuota, UploadsUnderWayAndStoredObjectsCountTogether) {
    TempDir dir;
    WiredFileStore store(optionsIn(dir, 100, 4));
    auto first = begun(store, "u", "a", 60);
    ASSERT_TRUE(first);
    auto refused = store.begin("u", "b", 60);
    ASSERT_TRUE(std::holds_alternative<FileError>(refused));
    EXPECT_EQ(std::get<FileError>(refused).code, "quota-exceeded");
    // Another account has a quota of its own.
    EXPECT_TRUE(begun(store, "v", "c", 60));

    const std::string body(60, 'x');
    ASSERT_TRUE(first->write(body.data(), body.size()));
    ASSERT_TRUE(std::holds_alternative<FileObject>(store.finish(*first)));
    EXPECT_FALSE(begun(store, "u", "b", 60)) << "the finished object's bytes stopped counting";
    EXPECT_TRUE(begun(store, "u", "b", 40));
    // Replacing an object counts its new size in place of its old one.
    EXPECT_TRUE(stored(store, "u", "a", 100));
    EXPECT_FALSE(begun(store, "u", "b", 1));

    // An abandoned upload gives its reservation back.
    TempDir other;
    WiredFileStore fresh(optionsIn(other, 100, 1));
    {
        auto gone = begun(fresh, "u", "a", 100);
        ASSERT_TRUE(gone);
        EXPECT_FALSE(begun(fresh, "u", "b", 1));
    }
    EXPECT_TRUE(stored(fresh, "u", "b", 100));
}

// An upload that finishes while another one of the same account begins: its bytes must be counted
// by that begin either as reserved or as stored, never as neither (names are global, so each is
// unique). Each round a fresh account
// stores 60 of its 100 bytes while others try to begin 60 more; none may ever succeed.
TEST_P(FileStoreQuota, AnUploadFinishingDuringABeginStillCounts) {
    TempDir dir;
    WiredFileStore store(optionsIn(dir, 100, 8));
    std::atomic<int> round{-1};
    std::atomic<bool> stop{false};
    std::atomic<unsigned> passed{0};
    std::atomic<unsigned> tries{0};
    std::vector<std::thread> contenders;
    const unsigned threads = std::max(3u, std::thread::hardware_concurrency() * 2);
    for (unsigned t = 0; t < threads; ++t) {
        contenders.emplace_back([&, t] {
            while (!stop) {
                const int r = round.load();
                if (r < 0) {
                    std::this_thread::yield();
                    continue;
                }
                const std::string owner = "u" + std::to_string(r);
                if (auto extra = begun(store, owner, owner + "/extra" + std::to_string(t), 60)) {
                    ++passed;
                }
                ++tries;
            }
        });
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    int rounds = 0;
    std::string failure;
    for (; failure.empty() && std::chrono::steady_clock::now() < end; ++rounds) {
        const std::string owner = "u" + std::to_string(rounds);
        auto result = store.begin(owner, "object" + std::to_string(rounds), 60);
        auto* upload = std::get_if<std::unique_ptr<Upload>>(&result);
        if (!upload) {
            failure = "round " + std::to_string(rounds) + ": " + std::get<FileError>(result).message;
            break;
        }
        round = rounds;
        const std::string body(60, 'x');
        if (!(*upload)->write(body.data(), body.size()) ||
            !std::holds_alternative<FileObject>(store.finish(**upload))) {
            failure = "round " + std::to_string(rounds) + ": the object was not stored";
        }
    }
    stop = true;
    for (auto& t : contenders) {
        t.join();
    }
    EXPECT_EQ(failure, "");
    EXPECT_EQ(passed.load(), 0u) << "over " << rounds << " rounds and " << tries.load() << " begins";
}

INSTANTIATE_TEST_SUITE_P(Engines, FileStoreQuota, ::testing::Values(Engine::Disk, Engine::Postgres),
                         [](const auto& info) { return info.param == Engine::Disk ? "Disk" : "Postgres"; });

// ---- two instances on one database ----

class ClusterFileStore : public ::testing::Test {
protected:
    FilesSetup options(const TempDir& dir, std::uint64_t accountBytes = 1000, unsigned uploads = 4) const {
        FilesSetup o;
        o.dataDir = dir.path();
        o.maxObjectBytes = accountBytes;
        o.maxAccountBytes = accountBytes;
        o.maxUploadsPerAccount = uploads;
        o.postgres = conninfo;
        return o;
    }

    static std::string readAll(FileStore& store, const FileObject& object, std::uint64_t offset,
                               std::size_t count) {
        auto reader = store.open(object);
        if (!reader) {
            return "<gone>";
        }
        std::string out(count, '\0');
        long long n = reader->read(offset, out.data(), out.size());
        out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
        return out;
    }

    std::int64_t count(const std::string& sql) const {
        postgresql::Connection c(conninfo);
        return c.exec(sql).integer(0, 0);
    }

    std::string conninfo = freshDatabase();
    TempDir dirA, dirB;
};

std::variant<FileObject, FileError> put(FileStore& store, const std::string& owner, const std::string& name,
                                        const std::string& body) {
    auto result = store.begin(owner, name, body.size());
    if (auto* e = std::get_if<FileError>(&result)) {
        return *e;
    }
    auto& upload = *std::get<std::unique_ptr<Upload>>(result);
    if (!upload.write(body.data(), body.size())) {
        return FileError{500, "test", "write failed"};
    }
    return store.finish(upload);
}

TEST_F(ClusterFileStore, AnObjectTakenInByOneInstanceIsServedByAnother) {
    WiredFileStore a(options(dirA));
    WiredFileStore b(options(dirB));
    std::string body = "\x89PNG\r\n\x1a\n";
    for (int i = 0; body.size() < 700; ++i) {
        body += static_cast<char>('a' + i % 26);
    }
    auto stored = put(a, "ali", "photos/cat.png", body);
    ASSERT_TRUE(std::holds_alternative<FileObject>(stored)) << std::get<FileError>(stored).message;
    const FileObject object = std::get<FileObject>(stored);
    EXPECT_EQ(object.contentType, "image/png");

    auto found = b.byToken(object.token);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->size, body.size());
    EXPECT_EQ(found->owner, "ali");
    ASSERT_TRUE(b.find("ali", "photos/cat.png").has_value());
    EXPECT_FALSE(b.find("veli", "photos/cat.png").has_value());
    struct Range {
        std::uint64_t offset;
        std::size_t count;
    };
    for (const Range r : {Range{0, body.size()}, Range{100, 50}, Range{body.size() - 10, 64},
                          Range{body.size(), 10}}) {
        EXPECT_EQ(readAll(b, *found, r.offset, r.count), body.substr(std::min<std::size_t>(r.offset, body.size()), r.count))
            << "at " << r.offset;
    }

    // Another account cannot take the name through the other instance either.
    auto taken = put(b, "veli", "photos/cat.png", "x");
    ASSERT_TRUE(std::holds_alternative<FileError>(taken));
    EXPECT_EQ(std::get<FileError>(taken).status, 403);

    // A re-upload through b keeps the address; the old bytes go with it.
    auto again = put(b, "ali", "photos/cat.png", "second");
    ASSERT_TRUE(std::holds_alternative<FileObject>(again));
    EXPECT_EQ(std::get<FileObject>(again).token, object.token);
    EXPECT_EQ(a.open(object), nullptr);
    auto now = a.byToken(object.token);
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ(readAll(a, *now, 0, 100), "second");
    EXPECT_EQ(count("SELECT count(*) FROM pg_largeobject_metadata"), 1);

    // And a store made again on the same database finds it.
    WiredFileStore later(options(dirA));
    ASSERT_TRUE(later.byToken(object.token).has_value());
    EXPECT_EQ(readAll(later, *now, 2, 3), "con");
}

TEST_F(ClusterFileStore, AnAccountsLimitsCountItsUploadsOnEveryInstance) {
    WiredFileStore a(options(dirA, 100, 2));
    WiredFileStore b(options(dirB, 100, 2));
    auto first = a.begin("ali", "a", 60);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Upload>>(first));
    auto over = b.begin("ali", "b", 60);
    ASSERT_TRUE(std::holds_alternative<FileError>(over));
    EXPECT_EQ(std::get<FileError>(over).status, 413);
    auto second = b.begin("ali", "b", 10);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Upload>>(second));
    auto third = a.begin("ali", "c", 1);
    ASSERT_TRUE(std::holds_alternative<FileError>(third));
    EXPECT_EQ(std::get<FileError>(third).status, 429) << "two uploads at once, one on each instance";

    // Stored through b, the bytes count on a.
    std::get<std::unique_ptr<Upload>>(first).reset(); // abandoned
    ASSERT_TRUE(std::holds_alternative<FileObject>(put(b, "ali", "d", std::string(80, 'x'))));
    auto refused = a.begin("ali", "e", 11);
    ASSERT_TRUE(std::holds_alternative<FileError>(refused));
    EXPECT_EQ(std::get<FileError>(refused).status, 413);
    std::get<std::unique_ptr<Upload>>(second).reset();
    ASSERT_TRUE(std::holds_alternative<FileObject>(put(a, "ali", "e", std::string(20, 'x'))));
    // Replaced through a, d counts its new size.
    ASSERT_TRUE(std::holds_alternative<FileObject>(put(a, "ali", "d", std::string(5, 'x'))));
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<Upload>>(b.begin("ali", "f", 75)));

    // Abandoned uploads and refused ones left nothing behind.
    EXPECT_EQ(count("SELECT count(*) FROM pg_largeobject_metadata"), 2);
    EXPECT_EQ(count("SELECT bytes FROM file_usage WHERE owner = 'ali'"), 25);
}

TEST_F(ClusterFileStore, TheUploadsOfAnInstanceThatIsGoneStopCounting) {
    auto a = std::make_unique<WiredFileStore>(options(dirA, 100, 1));
    auto held = a->begin("ali", "a", 100);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Upload>>(held));
    // The instance's sessions end as they would if it died.
    {
        postgresql::Connection admin(conninfo);
        admin.exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                   " WHERE datname = current_database() AND pid <> pg_backend_pid()");
    }
    WiredFileStore b(options(dirB, 100, 1));
    auto upload = b.begin("ali", "b", 100);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Upload>>(upload))
        << std::get<FileError>(upload).message;
    // a comes back by itself and counts b's upload.
    auto refused = a->begin("ali", "c", 1);
    ASSERT_TRUE(std::holds_alternative<FileError>(refused));
    EXPECT_EQ(std::get<FileError>(refused).status, 429);
    std::get<std::unique_ptr<Upload>>(held).reset();
    a.reset();
    const std::string body(100, 'y');
    auto& u = *std::get<std::unique_ptr<Upload>>(upload);
    ASSERT_TRUE(u.write(body.data(), body.size()));
    EXPECT_TRUE(std::holds_alternative<FileObject>(b.finish(u)));
    EXPECT_EQ(count("SELECT count(*) FROM file_uploads"), 0);
}

// What this process's writes did to the disk, as the kernel counts it (Linux): bytes it dirtied, and
// bytes dropped before they reached the disk; nullopt where it is not told.
std::optional<std::pair<std::uint64_t, std::uint64_t>> diskWrites() {
    std::ifstream io("/proc/self/io");
    std::optional<std::uint64_t> dirtied;
    std::optional<std::uint64_t> dropped;
    for (std::string key; io >> key;) {
        std::uint64_t value = 0;
        io >> value;
        if (key == "write_bytes:") {
            dirtied = value;
        } else if (key == "cancelled_write_bytes:") {
            dropped = value;
        }
    }
    if (!dirtied || !dropped) {
        return std::nullopt;
    }
    return std::pair(*dirtied, *dropped);
}

// PostgreSQL keeps the bytes: the upload's temporary file is read back from memory and never
// synced, so its pages go with it unwritten rather than all at once onto the disk that PostgreSQL's
// write-ahead log shares.
TEST_F(ClusterFileStore, AnUploadsTemporaryFileNeverReachesTheDisk) {
    WiredFileStore a(options(dirA, 64u << 20));
    const auto before = diskWrites();
    if (!before) {
        GTEST_SKIP() << "the kernel does not count this process's disk writes here";
    }
    const std::string body(8u << 20, 'b');
    auto stored = put(a, "ali", "files/large.bin", body);
    ASSERT_TRUE(std::holds_alternative<FileObject>(stored)) << std::get<FileError>(stored).message;
    const auto after = diskWrites();
    if (after->first - before->first < body.size() / 2) {
        GTEST_SKIP() << "the temporary files' folder keeps no pages for the disk (tmpfs?)";
    }
    EXPECT_GE(after->second - before->second, body.size() / 2) << "the temporary file was synced";
    EXPECT_EQ(readAll(a, std::get<FileObject>(stored), (4u << 20) + 1, 3), "bbb");
}

} // namespace
} // namespace lunvik::server
