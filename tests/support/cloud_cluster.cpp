/*
 * Starts PostgreSQL and NATS, then the server instances that share them, then on request a proxy
 * over the instances' ports. Each instance gets the flags of clusterArgs(), which is why store and
 * bus must be up first. Teardown goes the other way: proxy, instances, bus, store.
 */
#include "support/cloud_cluster.h"

#include <stdexcept>

namespace lunvik::test {

CloudCluster::CloudCluster(ClusterOptions options) {
    _folder = std::make_unique<TempDir>("lunvik-cluster");
    _postgres = std::make_unique<PostgresServer>();
    _nats = std::make_unique<NatsServer>();
    std::vector<std::uint16_t> ports;
    for (std::size_t i = 0; i < options.instances; ++i) {
        ServerOptions server = options.server;
        std::vector<std::string> shared = clusterArgs();
        // Instances start one after another, so the first is already in _instances and its data
        // folder known.
        if (i > 0) {
            // One admin key for all, the first instance's: an operator's push may go to any of them.
            shared.insert(shared.end(), {"--admin-key-file", (_instances[0]->dataDir() / "admin.key").string()});
        }
        server.extraArgs.insert(server.extraArgs.begin(), shared.begin(), shared.end());
        try {
            _instances.push_back(std::make_unique<ServerProcess>(std::move(server)));
        } catch (const std::exception& e) {
            // The destructor does not run when the constructor throws; the members built so far
            // clean up after themselves, in reverse order of declaration.
            throw std::runtime_error("instance " + std::to_string(i) + " did not start: " + e.what());
        }
        ports.push_back(_instances.back()->port());
    }
    if (options.proxy) {
        _proxy = std::make_unique<HaproxyServer>(ports);
    }
}

CloudCluster::~CloudCluster() {
    _proxy.reset();
    for (auto& instance : _instances) {
        // A test may have stopped an instance itself.
        if (instance->running()) {
            (void)instance->stop();
        }
    }
    _instances.clear();
    _nats.reset();
    _postgres.reset();
}

std::vector<std::string> CloudCluster::clusterArgs() const {
    return {"--store", _postgres->url(), "--bus", _nats->url(), "--bus-gap-wait", "300"};
}

WsClient CloudCluster::connectTo(std::size_t i) {
    WsClient client;
    // instance() checks the index and throws std::out_of_range for one past the end.
    client.connect(instance(i).host(), instance(i).port());
    return client;
}

WsClient CloudCluster::connectThroughProxy() {
    if (!_proxy) {
        throw std::runtime_error("the cluster has no proxy");
    }
    WsClient client;
    client.connect("127.0.0.1", _proxy->port());
    return client;
}

std::string CloudCluster::logs(std::size_t tailBytes) const {
    std::string out;
    for (std::size_t i = 0; i < _instances.size(); ++i) {
        const std::string text = _instances[i]->stderrText();
        // With 5000 bytes of text and a limit of 4000, the output starts at byte 1000.
        out += "---- instance " + std::to_string(i) + " ----\n" +
               (text.size() > tailBytes ? text.substr(text.size() - tailBytes) : text) + "\n";
    }
    return out;
}

} // namespace lunvik::test
