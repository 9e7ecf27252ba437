// The bus's JetStream streams on a NATS cluster of three: made with the replicas an instance is
// told, raised by a later instance told more, and never set back by an instance that starts with
// other settings, neither its replicas nor what an operator changed on it.
#include "support/nats_server.h"
#include "support/postgres_server.h"
#include "support/server_process.h"

#include <gtest/gtest.h>
#include <memory>
#include <nats/nats.h>
#include <optional>
#include <string>
#include <thread>

namespace lunvik::test {
namespace {

constexpr const char* kCommits = "LUNVIK_COMMITS";
constexpr const char* kSignOuts = "LUNVIK_SIGNOUTS";
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// The test's own JetStream client, as an operator's tool would be.
class Operator {
public:
    explicit Operator(const std::string& url) {
        EXPECT_EQ(natsConnection_ConnectTo(&_nc, url.c_str()), NATS_OK);
        EXPECT_EQ(natsConnection_JetStream(&_js, _nc, nullptr), NATS_OK);
    }
    ~Operator() {
        jsCtx_Destroy(_js);
        natsConnection_Destroy(_nc);
    }
    Operator(const Operator&) = delete;
    Operator& operator=(const Operator&) = delete;

    struct Settings {
        std::int64_t replicas = 0;
        std::int64_t maxAgeSeconds = 0;
    };
    std::optional<Settings> settings(const char* stream) {
        jsStreamInfo* info = nullptr;
        if (js_GetStreamInfo(&info, _js, stream, nullptr, nullptr) != NATS_OK) {
            return std::nullopt;
        }
        Settings s{info->Config->Replicas, info->Config->MaxAge / kNanosPerSecond};
        jsStreamInfo_Destroy(info);
        return s;
    }
    // What `nats stream edit --max-age` does; tried again while the stream settles on its new
    // replicas (the update times out meanwhile).
    void setMaxAge(const char* stream, std::int64_t seconds) {
        natsStatus status = NATS_ERR;
        std::string why;
        for (int attempt = 0; attempt < 20 && status != NATS_OK; ++attempt) {
            jsStreamInfo* info = nullptr;
            status = js_GetStreamInfo(&info, _js, stream, nullptr, nullptr);
            if (status == NATS_OK) {
                jsStreamConfig changed = *info->Config;
                changed.MaxAge = seconds * kNanosPerSecond;
                jsStreamInfo* after = nullptr;
                status = js_UpdateStream(&after, _js, &changed, nullptr, nullptr);
                jsStreamInfo_Destroy(after);
                jsStreamInfo_Destroy(info);
            }
            if (status != NATS_OK) {
                why = natsStatus_GetText(status);
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            }
        }
        EXPECT_EQ(status, NATS_OK) << why;
    }

private:
    natsConnection* _nc = nullptr;
    jsCtx* _js = nullptr;
};

class CloudBusStreams : public ::testing::Test {
protected:
    static void SetUpTestSuite() { postgres = std::make_unique<PostgresServer>(); }
    static void TearDownTestSuite() { postgres.reset(); }

    static std::unique_ptr<ServerProcess> instance(const std::string& bus, std::vector<std::string> more = {}) {
        ServerOptions options;
        options.extraArgs = {"--store", postgres->url(), "--bus", bus};
        options.extraArgs.insert(options.extraArgs.end(), more.begin(), more.end());
        return std::make_unique<ServerProcess>(options);
    }

    static inline std::unique_ptr<PostgresServer> postgres;
};

TEST_F(CloudBusStreams, ReplicasAreRaisedAndNeverSetBackNorWhatAnOperatorChanged) {
    NatsCluster nats;
    Operator op(nats.node(0).url());
    // Made by the first instance as it was told: one copy.
    auto first = instance(nats.urls());
    for (const char* stream : {kCommits, kSignOuts}) {
        SCOPED_TRACE(stream);
        const auto s = op.settings(stream);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->replicas, 1);
    }
    // One told of three raises them; an operator then keeps commits longer.
    auto second = instance(nats.urls(), {"--bus-stream-replicas", "3"});
    op.setMaxAge(kCommits, 1800);
    // One that starts with the defaults undoes neither.
    auto third = instance(nats.urls());
    for (const char* stream : {kCommits, kSignOuts}) {
        SCOPED_TRACE(stream);
        const auto s = op.settings(stream);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->replicas, 3);
        EXPECT_EQ(s->maxAgeSeconds, stream == kCommits ? 1800 : 600);
    }
}

TEST_F(CloudBusStreams, ReplicasOutOfRangeOrMoreThanTheBusHasAreRefusedAtStart) {
    NatsServer single;
    struct Case {
        const char* replicas;
        const char* says;
    };
    for (const Case& c : {Case{"0", "--bus-stream-replicas"}, Case{"6", "--bus-stream-replicas"},
                          Case{"x", "--bus-stream-replicas"}, Case{"3", "LUNVIK_COMMITS (make, 3 replicas)"}}) {
        SCOPED_TRACE(c.replicas);
        TempDir dir;
        const auto run = runCloudToExit({"--listen", "127.0.0.1:0", "--data-dir", dir.path().string(), "--store",
                                         postgres->url(), "--bus", single.url(), "--bus-stream-replicas",
                                         c.replicas});
        EXPECT_NE(run.exitCode, 0) << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
    }
}

} // namespace
} // namespace lunvik::test
