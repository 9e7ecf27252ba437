// The server as a process: its first line, health check, start-up refusals, TLS and shutdown.
#include "support/cloud_fixture.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cstdlib>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <regex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace lunvik::test {
namespace {

namespace json = boost::json;

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

TEST(CloudProcess, PrintsItsAddressAndAnswersHealthChecks) {
    ServerProcess server;
    EXPECT_TRUE(std::regex_match(server.firstLine(), std::regex(R"(127\.0\.0\.1:[0-9]{1,5})")))
        << server.firstLine();
    EXPECT_NE(server.port(), 0);

    const auto health = httpGet(server.host(), server.port(), "/healthz");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body.substr(0, health.body.find_last_not_of("\r\n") + 1), "ok") << health.body;
    EXPECT_EQ(httpGet(server.host(), server.port(), "/nothing-here").status, 404);
    EXPECT_EQ(httpGet(server.host(), server.port(), "/v1/ws").status / 100, 4) << "a plain GET is no upgrade";
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

TEST(CloudProcess, OutOfDescriptorsItPausesInsteadOfSpinningAndRecovers) {
    ServerOptions options;
    options.maxOpenFiles = 64;
    ServerProcess server(options);
    std::vector<int> held;
    for (int i = 0; i < 80; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(server.port());
        ::inet_pton(AF_INET, server.host().c_str(), &to.sin_addr);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        held.push_back(fd);
    }
    std::this_thread::sleep_for(1s);
    const std::string log = server.stderrText();
    const std::size_t failures = occurrences(log, "accept failed");
    EXPECT_GE(failures, 1u) << "the descriptor limit was never reached";
    EXPECT_LE(failures, 3u) << "one line for a run of failures, not one per retry";
    for (int fd : held) {
        ::close(fd);
    }
    bool healthy = false;
    for (int i = 0; i < 100 && !healthy; ++i) {
        try {
            healthy = httpGet(server.host(), server.port(), "/healthz", 2s).status == 200;
        } catch (const std::exception&) {
            std::this_thread::sleep_for(50ms);
        }
    }
    EXPECT_TRUE(healthy) << "the server accepts again once descriptors are free";
    EXPECT_NE(server.stderrText().find("accepting again"), std::string::npos);
}

TEST(CloudProcess, SigtermEndsItWithCodeZeroEvenWithOpenConnections) {
    ServerProcess server;
    WsClient client;
    client.connect(server.host(), server.port());
    (void)client.signUp(uniqueEmail("sigterm"), std::string(kPassword));
    WsClient idle;
    idle.connect(server.host(), server.port());

    EXPECT_EQ(server.stop(), 0) << server.stderrText();
    const auto closed = client.awaitClose(5s);
    EXPECT_TRUE(closed.has_value()) << "the server is gone, so the connection must end";
}

TEST(CloudProcess, PublicAddressWithoutTlsIsRefused) {
    TempDir dir;
    const auto run = runCloudToExit({"--listen", "0.0.0.0:0", "--data-dir", dir.path().string()});
    EXPECT_NE(run.exitCode, 0) << run.output;
    EXPECT_NE(lower(run.output).find("tls"), std::string::npos)
        << "the refusal should say that TLS is needed:\n"
        << run.output;
}

TEST(CloudProcess, PublicAddressBehindATlsProxyStarts) {
    ServerOptions options;
    options.listen = "0.0.0.0:0";
    options.extraArgs = {"--behind-tls-proxy"};
    ServerProcess server(options);
    // Only loopback traffic: the socket listens on every address, the test talks to 127.0.0.1.
    EXPECT_EQ(httpGet("127.0.0.1", server.port(), "/healthz").status, 200);
    WsClient client;
    client.connect("127.0.0.1", server.port());
    EXPECT_FALSE(client.signUp(uniqueEmail("proxied"), std::string(kPassword)).uid.empty());
}

TEST(CloudProcess, ServesWebSocketsOverTls) {
    TempDir dir;
    const auto cert = dir.path() / "cert.pem";
    const auto key = dir.path() / "key.pem";
    const std::string command =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout '" + key.string() +
        "' -out '" + cert.string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << "openssl could not make a test certificate";

    ServerOptions options;
    options.extraArgs = {"--tls-cert", cert.string(), "--tls-key", key.string()};
    ServerProcess server(options);

    WsClient client;
    client.connectTls(server.host(), server.port());
    const Account account = client.signUp(uniqueEmail("tls"), std::string(kPassword));
    EXPECT_EQ(account.token.size(), 64u);
    const auto reply = client.commit(uniqueBatchId(), {setWrite("users/" + account.uid, {{"tls", true}})});
    EXPECT_EQ(errorCode(reply), "") << toText(reply);

    WsClient plain;
    bool plainWorked = false;
    try {
        plain.connect(server.host(), server.port());
        plainWorked = true;
    } catch (const std::exception&) {
    }
    EXPECT_FALSE(plainWorked) << "a TLS server must not speak plain WebSocket";
}

} // namespace
} // namespace lunvik::test
