// Two lunvik-cloud instances on one PostgreSQL 15 and one nats-server with JetStream, all on
// loopback at their default flags (the tests' cluster shortens the bus gap wait), no proxy: each
// client connects to the instance it means.
#pragma once

#include "support/nats_server.h"
#include "support/postgres_server.h"
#include "support/server_process.h"

#include <memory>
#include <string>
#include <vector>

namespace lunvik::bench::abuse {

class Cluster {
public:
    // "" when PostgreSQL 15 and nats-server are installed, else what is missing.
    [[nodiscard]] static std::string missing();

    // Throws std::runtime_error naming what did not start.
    explicit Cluster(test::ServerOptions options);
    ~Cluster();
    Cluster(const Cluster&) = delete;
    Cluster& operator=(const Cluster&) = delete;

    [[nodiscard]] std::size_t size() const { return _instances.size(); }
    [[nodiscard]] test::ServerProcess& instance(std::size_t i) { return *_instances.at(i); }
    // The PostgreSQL both instances store in, for a reference load of the bench's own.
    [[nodiscard]] std::string postgresUrl() const { return _postgres->url(); }
    // A sample of instance i's GET /metrics (with the admin key both share); -1 when absent.
    [[nodiscard]] double metric(std::size_t i, const std::string& sample);
    // The ends of every instance's stderr.
    [[nodiscard]] std::string logs(std::size_t tailBytes) const;

private:
    std::unique_ptr<test::PostgresServer> _postgres;
    std::unique_ptr<test::NatsServer> _nats;
    std::vector<std::unique_ptr<test::ServerProcess>> _instances;
};

} // namespace lunvik::bench::abuse
