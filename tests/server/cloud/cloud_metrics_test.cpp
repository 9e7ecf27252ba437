// GET /metrics against a real lunvik-cloud: behind the admin key (or open with --metrics-public), the
// figures follow what the connections did, and promtool finds the text valid and lint-free.
#include "core/random_id.h"
#include "server/push/push.h"
#include "support/cloud_fixture.h"
#include "support/http_client.h"

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <thread>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace lunvik::test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

HttpReply getMetrics(const ServerProcess& server, const std::optional<std::string>& authorization) {
    HttpRequest request;
    request.target = "/metrics";
    if (authorization) {
        request.headers = {{"Authorization", *authorization}};
    }
    return httpRequest(server.host(), server.port(), request);
}

// Each sample by its name and labels as written, e.g. `lunvik_commits_total{result="ok"}`.
using Samples = std::map<std::string, double>;

Samples parseSamples(const std::string& body) {
    Samples samples;
    std::istringstream lines(body);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const auto space = line.rfind(' ');
        if (space == std::string::npos) {
            ADD_FAILURE() << "not a sample: " << line;
            continue;
        }
        samples[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
    }
    return samples;
}

struct Scrape {
    std::string body;
    Samples samples;
    [[nodiscard]] double at(const std::string& key) const {
        auto it = samples.find(key);
        if (it == samples.end()) {
            ADD_FAILURE() << "no sample " << key << " in\n" << body;
            return -1;
        }
        return it->second;
    }
};

Scrape scrape(const ServerProcess& server) {
    const HttpReply reply = getMetrics(server, "Bearer " + adminKeyOf(server));
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("content-type").rfind("text/plain; version=0.0.4", 0), 0u)
        << reply.header("content-type");
    return {reply.body, parseSamples(reply.body)};
}

std::string promtoolPath() {
    for (const char* candidate : {"/usr/bin/promtool", "/usr/local/bin/promtool"}) {
        if (::access(candidate, X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

struct CheckResult {
    int exitCode = -1;
    std::string output;
};

// `promtool check metrics` with the body on its stdin.
CheckResult promtoolCheck(const std::string& promtool, const std::string& body) {
    const fs::path dir = fs::temp_directory_path() / ("lunvik-metrics-" + core::randomHex(8));
    fs::create_directories(dir);
    const fs::path input = dir / "metrics.txt";
    std::ofstream(input) << body;
    const std::string command = promtool + " check metrics < " + input.string() + " 2>&1";
    CheckResult result;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            result.output.append(buffer, n);
        }
        const int status = ::pclose(pipe);
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    fs::remove_all(dir);
    return result;
}

class CloudMetrics : public CloudTest {};

TEST_F(CloudMetrics, WantsTheAdminKey) {
    const HttpReply none = getMetrics(server(), std::nullopt);
    EXPECT_EQ(none.status, 401) << none.body;
    EXPECT_EQ(none.header("www-authenticate"), "Bearer");
    const HttpReply wrong = getMetrics(server(), "Bearer " + std::string(64, 'a'));
    EXPECT_EQ(wrong.status, 401) << wrong.body;
    EXPECT_EQ(wrong.body.find("lunvik_"), std::string::npos) << wrong.body;
    const Scrape right = scrape(server());
    EXPECT_EQ(right.at("lunvik_up"), 1);
}

TEST_F(CloudMetrics, FiguresFollowCommitsListensDeliveriesAndPushes) {
    WsClient a = connect();
    WsClient b = connect();
    const Account alice = registerNew(a, "alice");
    const Account bob = registerNew(b, "bob");
    const std::string room = befriend(a, alice, b, bob);
    const std::string messages = "rooms/" + room + "/messages";
    const json::object query{{"collection", messages}, {"orderBy", json::array{"timestamp", "desc"}}};

    const Scrape before = scrape(server());
    EXPECT_GE(before.at("lunvik_connections"), 2);
    // The same query on three targets: one view, three listeners.
    (void)a.listen(1, query);
    (void)b.listen(2, query);
    (void)b.listen(3, query);
    constexpr int kCommits = 3;
    for (int i = 0; i < kCommits; ++i) {
        const auto reply =
            a.commit(uniqueBatchId(),
                     {setWrite(messages + "/" + newDocumentId(), messageFields(alice, "Merhaba"), false)});
        ASSERT_EQ(errorCode(reply), "") << toText(reply);
        for (auto [client, target] : {std::pair{&a, 1}, std::pair{&b, 2}, std::pair{&b, 3}}) {
            const auto event = client->awaitEvent(target);
            ASSERT_EQ(event.at("event"), "changes") << toText(event);
        }
    }
    // Another person's profile is not Alice's to write.
    const auto refused =
        a.commit(uniqueBatchId(), {setWrite("users/" + bob.uid, {{"displayName", "Mallory"}})});
    ASSERT_EQ(errorCode(refused), "permission-denied") << toText(refused);
    // A device that never connected: the message waits for it.
    const std::string token = lunvik::server::deviceToken(core::randomHex(32));
    const HttpReply pushed = sendAdminPush(
        server(), json::serialize(json::object{{"tokens", json::array{json::value(token)}},
                                               {"notification", json::object{{"title", "Merhaba"}}}}));
    ASSERT_EQ(pushed.status, 200) << pushed.body;
    ASSERT_NE(pushed.body.find("\"queued\":1"), std::string::npos) << pushed.body;

    const Scrape after = scrape(server());
    EXPECT_EQ(after.at("lunvik_listens"), before.at("lunvik_listens") + 3);
    EXPECT_EQ(after.at("lunvik_commits_total{result=\"ok\"}"),
              before.at("lunvik_commits_total{result=\"ok\"}") + kCommits);
    EXPECT_EQ(after.at("lunvik_commits_total{result=\"refused\"}"),
              before.at("lunvik_commits_total{result=\"refused\"}") + 1);
    EXPECT_EQ(after.at("lunvik_commits_total{result=\"failed\"}"), 0);
    EXPECT_EQ(after.at("lunvik_commit_seconds_count"),
              before.at("lunvik_commit_seconds_count") + kCommits + 1);
    EXPECT_EQ(after.at("lunvik_commit_seconds_bucket{le=\"+Inf\"}"), after.at("lunvik_commit_seconds_count"));
    EXPECT_GT(after.at("lunvik_commit_seconds_sum"), before.at("lunvik_commit_seconds_sum"));
    EXPECT_EQ(after.at("lunvik_deliveries_total"), before.at("lunvik_deliveries_total") + 3 * kCommits);
    EXPECT_EQ(after.at("lunvik_push_queued"), before.at("lunvik_push_queued") + 1);
    // Every frame sent has been read: nothing waits.
    EXPECT_EQ(after.at("lunvik_outbox_bytes"), 0);
    EXPECT_EQ(after.at("lunvik_store_errors_total"), 0);
    EXPECT_EQ(after.at("lunvik_bus_errors_total"), 0);
    EXPECT_EQ(after.at("lunvik_bus_gaps_total"), 0);
    EXPECT_EQ(after.at("lunvik_up"), 1);

    b.unlisten(3);
    EXPECT_EQ(scrape(server()).at("lunvik_listens"), before.at("lunvik_listens") + 2);
    WsClient c = connect();
    (void)signUpNew(c, "carol");
    EXPECT_EQ(scrape(server()).at("lunvik_connections"), before.at("lunvik_connections") + 1);

    const std::string promtool = promtoolPath();
    ASSERT_FALSE(promtool.empty())
        << "promtool is missing: install Debian's prometheus package (scripts/setup.sh does)";
    const CheckResult check = promtoolCheck(promtool, after.body);
    EXPECT_EQ(check.exitCode, 0) << check.output << "\n" << after.body;
    EXPECT_EQ(check.output, "") << "promtool found problems:\n" << check.output << "\n" << after.body;
}

// A reader that leaves a room and comes back (a screen closed and opened again, a reconnect) joins
// the view it left instead of reading the room again; what was committed meanwhile is in it.
TEST_F(CloudMetrics, AListenAgainJoinsTheViewItLeftWithWhatCameMeanwhile) {
    WsClient a = connect();
    WsClient b = connect();
    const Account alice = registerNew(a, "alice");
    const Account bob = registerNew(b, "bob");
    const std::string room = befriend(a, alice, b, bob);
    const std::string messages = "rooms/" + room + "/messages";
    const json::object query{{"collection", messages}, {"orderBy", json::array{"timestamp", "desc"}}};
    const auto add = [&](const std::string& text) {
        const auto reply = a.commit(uniqueBatchId(), {setWrite(messages + "/" + newDocumentId(),
                                                               messageFields(alice, text), false)});
        ASSERT_EQ(errorCode(reply), "") << toText(reply);
    };
    const auto texts = [](const json::object& snapshot) {
        std::vector<std::string> out;
        for (const auto& doc : snapshot.at("docs").as_array()) {
            out.emplace_back(doc.at("data").at("text").as_string());
        }
        return out;
    };
    const auto windowed = [&](std::int64_t target) {
        const auto reply = b.awaitReply(b.request("listen", {{"target", target}, {"query", query}, {"window", true}}));
        EXPECT_FALSE(reply.contains("error")) << toText(reply);
        return b.awaitEvent(target);
    };
    add("bir");

    const double first = scrape(server()).at("lunvik_view_reads_total");
    EXPECT_EQ(texts(b.listen(1, query)), std::vector<std::string>{"bir"});
    EXPECT_EQ(texts(windowed(2)), std::vector<std::string>{"bir"});
    EXPECT_EQ(scrape(server()).at("lunvik_view_reads_total"), first + 2);

    b.unlisten(1);
    b.unlisten(2);
    add("iki");
    EXPECT_EQ(texts(b.listen(3, query)), (std::vector<std::string>{"iki", "bir"}));
    EXPECT_EQ(texts(windowed(4)), (std::vector<std::string>{"iki", "bir"}));
    EXPECT_EQ(scrape(server()).at("lunvik_view_reads_total"), first + 2) << "a listen again read the room";
    // And the views joined go on with the commits after.
    add("üç");
    for (const std::int64_t target : {3, 4}) {
        const auto event = b.awaitEvent(target);
        ASSERT_EQ(event.at("event"), "changes") << toText(event);
    }
}

class CloudMetricsPublic : public CloudTest {
public:
    static void SetUpTestSuite() {
        ServerOptions options;
        options.extraArgs = {"--metrics-public"};
        startServer(options);
    }
};

TEST_F(CloudMetricsPublic, AnswersWithoutTheKey) {
    const HttpReply reply = getMetrics(server(), std::nullopt);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(parseSamples(reply.body).at("lunvik_up"), 1);
}

class CloudMetricsFourThreads : public CloudTest {
public:
    static void SetUpTestSuite() {
        ServerOptions options;
        options.extraArgs = {"--threads", "4"};
        startServer(options);
    }
};

// Connections that arrive together, as when a proxy or a restart brings many back at once, are
// spread over the network threads rather than piled on the one that looked emptiest first.
TEST_F(CloudMetricsFourThreads, ABurstOfConnectionsIsSpreadOverTheThreads) {
    constexpr int kConnections = 24;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server().port());
    ASSERT_EQ(::inet_pton(AF_INET, server().host().c_str(), &address.sin_addr), 1) << server().host();
    std::vector<int> sockets;
    // The kernel completes each handshake before the server accepts: all of them wait in the
    // backlog, and the accepts run back to back.
    for (int i = 0; i < kConnections; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockets.push_back(fd);
        ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }
    std::vector<double> counts;
    for (int attempt = 0; attempt < 50; ++attempt) {
        const Scrape now = scrape(server());
        counts.clear();
        double total = 0;
        for (int thread = 0;; ++thread) {
            auto it = now.samples.find("lunvik_loop_connections{thread=\"" + std::to_string(thread) + "\"}");
            if (it == now.samples.end()) {
                break;
            }
            counts.push_back(it->second);
            total += it->second;
        }
        if (total >= kConnections) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (const int fd : sockets) {
        ::close(fd);
    }
    ASSERT_EQ(counts.size(), 4u);
    // The scrape's own connection is one of them.
    const auto [fewest, most] = std::minmax_element(counts.begin(), counts.end());
    EXPECT_LE(*most - *fewest, 1) << "connections by thread: " << counts[0] << " " << counts[1] << " "
                                  << counts[2] << " " << counts[3];
}

} // namespace
} // namespace lunvik::test
