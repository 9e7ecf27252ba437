// The engine in process, on SQLite in a temporary folder and a LocalBus: what its commit observers
// hear, and when.
#include "core/codec.h"
#include "server/documents/bus/local_bus.h"
#include "server/documents/engine.h"
#include "server/documents/store/sqlite_store.h"
#include "server/temp_dir.h"

#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace lunvik::server {
namespace {

// What reached a connection, and what the observers announced, in one order.
class Log {
public:
    void add(std::string line) {
        std::lock_guard lock(_mutex);
        _lines.push_back(std::move(line));
        _changed.notify_all();
    }
    std::vector<std::string> waitFor(std::size_t count) {
        std::unique_lock lock(_mutex);
        _changed.wait_for(lock, std::chrono::seconds(20), [&] { return _lines.size() >= count; });
        return _lines;
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<std::string> _lines;
};

class LogSink : public Sink {
public:
    explicit LogSink(Log& log) : _log(log) {}
    void send(std::shared_ptr<const std::string> frame) override { _log.add("frame " + *frame); }

private:
    Log& _log;
};

struct Seen {
    std::string path;
    bool before = false;
    bool after = false;
};

// Records what each batch wrote as it is applied, and announces its writer's uid.
class Recorder final : public CommitObserver {
public:
    explicit Recorder(Log& log) : _log(log) {}
    Announcement applied(const AppliedBatch& batch) override {
        for (const DocumentWrite& write : batch.writes) {
            seen.push_back({write.path->str(), write.before != nullptr, write.after != nullptr});
        }
        return [log = &_log, uid = batch.writer.uid] { log->add("announced " + uid); };
    }
    std::vector<Seen> seen; // engine thread; read once the announcement came

private:
    Log& _log;
};

core::wire::Commit commitOf(const std::string& batch, const std::string& writes) {
    std::int64_t id = 0;
    const core::wire::Request request = core::codec::decodeRequest(
        R"({"id":1,"op":"commit","batch":")" + batch + R"(","writes":)" + writes + "}", id);
    return std::get<core::wire::Commit>(request.body);
}

class EngineTest : public ::testing::Test {
protected:
    EngineTest() {
        EngineOptions options;
        options.store = std::make_unique<SqliteStore>(_dir.path() / "documents.sqlite");
        options.bus = std::make_unique<LocalBus>();
        engine = std::make_unique<Engine>(std::move(options));
        recorder = std::make_shared<Recorder>(log);
        engine->subscribe(recorder);
        sink = std::make_shared<LogSink>(log);
    }

    TempDir _dir;
    Log log;
    std::unique_ptr<Engine> engine;
    std::shared_ptr<Recorder> recorder;
    std::shared_ptr<LogSink> sink;
    core::wire::SessionUser ayse{"ayse", std::string("ayse@example.com"), std::string("Ayşe"), std::nullopt};
};

TEST_F(EngineTest, AnObserverHearsOfADurableWriteOnceItsWriterIsAnswered) {
    engine->commit(sink, ayse, 7,
                   commitOf("b1", R"([{"set":"users/ayse","fields":{"displayName":"Ayşe"}}])"));
    const std::vector<std::string> lines = log.waitFor(2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("frame ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("\"seq\""), std::string::npos) << "the writer's answer first: " << lines[0];
    EXPECT_EQ(lines[1], "announced ayse");
    ASSERT_EQ(recorder->seen.size(), 1u);
    EXPECT_EQ(recorder->seen[0].path, "users/ayse");
    EXPECT_FALSE(recorder->seen[0].before);
    EXPECT_TRUE(recorder->seen[0].after);
}

TEST_F(EngineTest, ARefusedOrResentBatchAnnouncesNothing) {
    engine->commit(sink, ayse, 1,
                   commitOf("b1", R"([{"set":"users/ayse","fields":{"displayName":"Ayşe"}}])"));
    ASSERT_EQ(log.waitFor(2).size(), 2u);
    // Somebody else's profile, made by Ayşe: refused by the rules.
    engine->commit(sink, ayse, 2, commitOf("b2", R"([{"set":"users/mehmet","fields":{"displayName":"M"}}])"));
    // The first batch again: answered with its first commit, applied once.
    engine->commit(sink, ayse, 3,
                   commitOf("b1", R"([{"set":"users/ayse","fields":{"displayName":"Ayşe"}}])"));
    // A last one that is announced, so that whatever came before it is in the log.
    engine->commit(sink, ayse, 4, commitOf("b3", R"([{"set":"users/ayse","fields":{"photoURL":null}}])"));
    const std::vector<std::string> lines = log.waitFor(6);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_NE(lines[2].find("permission-denied"), std::string::npos) << lines[2];
    EXPECT_EQ(lines[3].rfind("frame ", 0), 0u) << lines[3];
    EXPECT_EQ(lines[4].rfind("frame ", 0), 0u) << lines[4];
    EXPECT_EQ(lines[5], "announced ayse");
}

TEST(EngineOptionsTest, AStoreAndABusAreAlwaysGiven) {
    TempDir dir;
    EngineOptions noBus;
    noBus.store = std::make_unique<SqliteStore>(dir.path() / "documents.sqlite");
    EXPECT_THROW(Engine{std::move(noBus)}, std::invalid_argument);
    EngineOptions noStore;
    noStore.bus = std::make_unique<LocalBus>();
    EXPECT_THROW(Engine{std::move(noStore)}, std::invalid_argument);
}

} // namespace
} // namespace lunvik::server
