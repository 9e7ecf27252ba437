/*
 * Runs haproxy as a child process on a loopback port, with a configuration written into a
 * temporary folder. The constructor chooses the port, writes the configuration and launches;
 * start() launches again with the same file and port, so clients find the proxy at its old address
 * after stop(). Both rely on launch(), which takes the process for ready once its port accepts a
 * TCP connection.
 */
#include "support/haproxy_server.h"

#include <fstream>
#include <stdexcept>
#include <thread>

namespace lunvik::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kStartTimeout = 30s;

} // namespace

std::string HaproxyServer::binary() {
    return findProgram("haproxy");
}

HaproxyServer::HaproxyServer(std::vector<std::uint16_t> backendPorts)
    : _backendPorts(std::move(backendPorts)), _binary(binary()),
      _folder(std::make_unique<TempFolder>("lunvik-haproxy-")) {
    if (_binary.empty()) {
        throw std::runtime_error("haproxy is not installed (looked in /usr/sbin, /usr/bin, /usr/local/bin "
                                 "and PATH)");
    }
    if (_backendPorts.empty()) {
        throw std::invalid_argument("HaproxyServer: no backend");
    }
    // Another process can take the port between the search and haproxy's bind, so each attempt
    // picks a new one and writes the configuration again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        _port = freeLoopbackPort();
        writeConfig();
        if (launch()) {
            return;
        }
    }
    throw std::runtime_error("haproxy did not come up" + _process.logTail());
}

HaproxyServer::~HaproxyServer() {
    stop();
}

void HaproxyServer::writeConfig() const {
    std::ofstream cfg(configFile(), std::ios::trunc);
    // No log section: in the foreground haproxy prints its warnings (backends going down and up) on
    // stderr, which is the log; single requests are not logged.
    cfg << "global\n"
           "    maxconn 4096\n"
           "\n"
           "defaults\n"
           "    mode http\n"
           "    timeout connect 2s\n"
           // A WebSocket stays open for the whole session; the idle timeouts must not cut it.
           "    timeout client 1h\n"
           "    timeout server 1h\n"
           "    timeout tunnel 1h\n"
           // A request that finds its server gone is tried on another one.
           "    option redispatch\n"
           "    retries 3\n"
           "\n"
           "frontend lunvik\n"
           "    bind 127.0.0.1:"
        << _port
        << "\n"
           "    default_backend cloud\n"
           "\n"
           "backend cloud\n"
           "    balance roundrobin\n"
           "    option httpchk GET /healthz\n"
           "    http-check expect status 200\n";
    for (std::size_t i = 0; i < _backendPorts.size(); ++i) {
        // Two failed checks in a row take a server out, and one passed check brings it back.
        cfg << "    server s" << i << " 127.0.0.1:" << _backendPorts[i]
            << " check inter 200ms fall 2 rise 1\n";
    }
    cfg.close();
    // Tested after close(), which flushes the buffer, so a late write error such as a full disk
    // shows as well.
    if (!cfg) {
        throw std::runtime_error("cannot write " + configFile().string());
    }
}

bool HaproxyServer::launch() {
    // With -db haproxy stays in the foreground, so the child process is the proxy itself and
    // signals reach it.
    _process = ChildProcess({_binary, "-f", configFile().string(), "-db"},
                            {.workDir = folder(), .log = folder() / "haproxy.log"});
    const auto deadline = Clock::now() + kStartTimeout;
    while (Clock::now() < deadline) {
        if (acceptsTcp(_port)) {
            return true;
        }
        // A process that has already ended, for example over a port in use, need not be waited for
        // until the deadline.
        if (_process.wait(0ms)) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    stop();
    return false;
}

void HaproxyServer::start() {
    if (running()) {
        return;
    }
    // The port has to stay the same here, so a failed launch is repeated after a pause instead of
    // moving to another port.
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (launch()) {
            return;
        }
        std::this_thread::sleep_for(500ms);
    }
    throw std::runtime_error("haproxy did not come up again on port " + std::to_string(_port) +
                             _process.logTail());
}

void HaproxyServer::stop() {
    if (running()) {
        _process.stop(SIGTERM, 10s);
    }
}

} // namespace lunvik::test
