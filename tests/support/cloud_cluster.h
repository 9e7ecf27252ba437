// A cluster of real lunvik-cloud processes for tests: PostgreSQL, nats-server with JetStream, the
// instances sharing them, and HAProxy in front; each started on loopback and stopped at the end.
#pragma once

#include "support/haproxy_server.h"
#include "support/nats_server.h"
#include "support/postgres_server.h"
#include "support/server_process.h"
#include "support/ws_client.h"

#include <memory>
#include <string>
#include <vector>

namespace lunvik::test {

struct ClusterOptions {
    std::size_t instances = 2;
    // Each instance's options; --store, --bus and a short --bus-gap-wait are added.
    ServerOptions server;
    bool proxy = true;
};

class CloudCluster {
public:
    // Throws std::runtime_error naming what did not start.
    explicit CloudCluster(ClusterOptions options = {});
    ~CloudCluster();
    CloudCluster(const CloudCluster&) = delete;
    CloudCluster& operator=(const CloudCluster&) = delete;

    [[nodiscard]] std::size_t size() const { return _instances.size(); }
    [[nodiscard]] ServerProcess& instance(std::size_t i) { return *_instances.at(i); }
    [[nodiscard]] PostgresServer& postgres() { return *_postgres; }
    [[nodiscard]] NatsServer& nats() { return *_nats; }
    [[nodiscard]] HaproxyServer& proxy() { return *_proxy; }

    // A connection straight to one instance, and one through HAProxy.
    [[nodiscard]] WsClient connectTo(std::size_t i);
    [[nodiscard]] WsClient connectThroughProxy();
    // The server flags every instance runs with.
    [[nodiscard]] std::vector<std::string> clusterArgs() const;
    // The ends of every instance's stderr, for a failure report.
    [[nodiscard]] std::string logs(std::size_t tailBytes = 4000) const;

private:
    std::unique_ptr<TempDir> _folder;
    std::unique_ptr<PostgresServer> _postgres;
    std::unique_ptr<NatsServer> _nats;
    std::vector<std::unique_ptr<ServerProcess>> _instances;
    std::unique_ptr<HaproxyServer> _proxy;
};

} // namespace lunvik::test
