#include "support/nats_server.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <thread>

namespace lunvik::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

} // namespace

std::string NatsServer::binary() {
    return findProgram("nats-server");
}

NatsServer::NatsServer(NatsOptions options)
    : _options(std::move(options)), _binary(binary()), _folder(std::make_unique<TempFolder>("lunvik-nats-")) {
    if (_binary.empty()) {
        throw std::runtime_error("nats-server is not installed (looked in /usr/sbin, /usr/bin, "
                                 "/usr/local/bin and PATH)");
    }
    // The probed ports can be taken before the server binds them: a few fresh ones at the first start.
    for (int attempt = 0; attempt < 3; ++attempt) {
        _port = freeLoopbackPort();
        // Two probes can give the same number, and the client and monitor listeners cannot share a
        // port.
        do {
            _monitorPort = freeLoopbackPort();
        } while (_monitorPort == _port);
        if (launch()) {
            return;
        }
    }
    throw std::runtime_error("nats-server did not come up" + _process.logTail());
}

NatsServer::~NatsServer() {
    // Runs before the members are destroyed, so the server is stopped before _folder goes.
    stop();
}

bool NatsServer::launch() {
    std::vector<std::string> argv{
        _binary, "-a", "127.0.0.1", "-p", std::to_string(_port), "-m", std::to_string(_monitorPort)};
    if (_options.jetStream) {
        argv.insert(argv.end(), {"-js", "-sd", (folder() / "store").string()});
    }
    argv.insert(argv.end(), _options.extraArgs.begin(), _options.extraArgs.end());
    _process = ChildProcess(argv, {.workDir = folder(), .log = folder() / "nats-server.log"});
    // The monitor answers before JetStream is up, and with JetStream only once it is enabled; the
    // client port opens after the streams are loaded from the store. Both, then.
    const std::string health = _options.jetStream ? "/healthz?js-enabled-only=true" : "/healthz";
    const auto deadline = Clock::now() + _options.startTimeout;
    while (Clock::now() < deadline) {
        if (const auto reply = loopbackGet(_monitorPort, health, 2s);
            reply && reply->status == 200 && acceptsTcp(_port)) {
            return true;
        }
        // A server that exits early, say because a port was taken, ends the wait at once instead
        // of using up startTimeout.
        if (_process.wait(0ms)) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    // Alive but not ready: stop it, so that the next attempt does not compete with it for the
    // store.
    stop();
    return false;
}

void NatsServer::start() {
    if (running()) {
        return;
    }
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (launch()) {
            return;
        }
        std::this_thread::sleep_for(500ms);
    }
    throw std::runtime_error("nats-server did not come up again on port " + std::to_string(_port) +
                             _process.logTail());
}

void NatsServer::stop(std::chrono::milliseconds grace) {
    if (running() && !_process.stop(SIGTERM, grace)) {
        std::fprintf(stderr, "nats-server ignored SIGTERM for %lld ms; killed it\n",
                     static_cast<long long>(grace.count()));
    }
}

std::string NatsServer::url() const {
    return "nats://127.0.0.1:" + std::to_string(_port);
}

NatsCluster::NatsCluster() {
    std::vector<std::uint16_t> routePorts;
    while (routePorts.size() < kNodes) {
        const std::uint16_t port = freeLoopbackPort();
        if (std::find(routePorts.begin(), routePorts.end(), port) == routePorts.end()) {
            routePorts.push_back(port);
        }
    }
    const auto route = [&](std::size_t i) { return "nats://127.0.0.1:" + std::to_string(routePorts[i]); };
    for (std::size_t i = 0; i < kNodes; ++i) {
        std::string routes;
        for (std::size_t j = 0; j < kNodes; ++j) {
            if (j != i) {
                routes += (routes.empty() ? "" : ",") + route(j);
            }
        }
        // Each node's client port opens before its routes do: the others come up meanwhile.
        _nodes.push_back(std::make_unique<NatsServer>(
            NatsOptions{.extraArgs = {"-n", "node" + std::to_string(i + 1), "--cluster_name", "lunvik-test",
                                      "--cluster", route(i), "--routes", routes}}));
    }
    // /healthz answers 200 once JetStream's meta group has a leader and the node is current in it.
    const auto deadline = Clock::now() + 60s;
    for (auto& node : _nodes) {
        while (true) {
            if (const auto reply = loopbackGet(node->monitorPort(), "/healthz", 2s); reply && reply->status == 200) {
                break;
            }
            if (Clock::now() >= deadline) {
                std::string logs;
                for (auto& n : _nodes) {
                    logs += n->logTail();
                }
                throw std::runtime_error("the NATS cluster did not form" + logs);
            }
            std::this_thread::sleep_for(50ms);
        }
    }
}

std::string NatsCluster::urls() const {
    std::string out;
    for (const auto& node : _nodes) {
        out += (out.empty() ? "" : ",") + node->url();
    }
    return out;
}

} // namespace lunvik::test
