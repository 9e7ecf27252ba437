// A private nats-server for tests and benchmarks: on a free port of 127.0.0.1, JetStream storing in
// a temporary folder, stopped and started again on the same port and store; and three of them as
// one NATS cluster with JetStream replicated among them.
#pragma once

#include "support/child_process.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace lunvik::test {

struct NatsOptions {
    bool jetStream = true;                // -js -sd <folder>/store
    std::vector<std::string> extraArgs{}; // after the address, port and store options
    std::chrono::seconds startTimeout{30};
};

class NatsServer {
public:
    // The nats-server program (/usr/sbin, /usr/bin, /usr/local/bin, then PATH); "" when there is none.
    [[nodiscard]] static std::string binary();

    // Starts the server; returns once it accepts clients and (with JetStream) its streams are loaded.
    // Throws std::runtime_error (with the end of its log) when it does not come up.
    explicit NatsServer(NatsOptions options = {});
    ~NatsServer(); // stops the server and removes its folder
    NatsServer(const NatsServer&) = delete;
    NatsServer& operator=(const NatsServer&) = delete;

    // Starts it again after stop(): same ports, same store, so JetStream's streams are back.
    void start();
    // SIGTERM (a clean shutdown, the store flushed), SIGKILL when it has not ended after `grace`.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(10));
    [[nodiscard]] bool running() const { return _process.running(); }

    [[nodiscard]] std::uint16_t port() const { return _port; }
    // The HTTP monitoring port (-m), on 127.0.0.1 too.
    [[nodiscard]] std::uint16_t monitorPort() const { return _monitorPort; }
    [[nodiscard]] std::string url() const; // nats://127.0.0.1:PORT
    [[nodiscard]] pid_t pid() const { return _process.pid(); }
    [[nodiscard]] const std::filesystem::path& folder() const { return _folder->path(); }
    // The end of the server's log since its last start.
    [[nodiscard]] std::string logTail() const { return _process.logTail(); }

private:
    bool launch();

    NatsOptions _options;
    std::string _binary;
    std::unique_ptr<TempFolder> _folder;
    std::uint16_t _port = 0;
    std::uint16_t _monitorPort = 0;
    ChildProcess _process;
};

// Three nats-servers routed to each other as one cluster, with JetStream's meta group formed.
class NatsCluster {
public:
    static constexpr std::size_t kNodes = 3;

    // Throws std::runtime_error (with the end of the logs) when the cluster does not form.
    NatsCluster();
    ~NatsCluster() = default;
    NatsCluster(const NatsCluster&) = delete;
    NatsCluster& operator=(const NatsCluster&) = delete;

    [[nodiscard]] NatsServer& node(std::size_t i) { return *_nodes.at(i); }
    // Every node's URL, comma-separated, as --bus takes them.
    [[nodiscard]] std::string urls() const;

private:
    std::vector<std::unique_ptr<NatsServer>> _nodes;
};

} // namespace lunvik::test
