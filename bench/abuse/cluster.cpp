#include "abuse/cluster.h"

#include "support/cloud_fixture.h"
#include "support/http_client.h"

#include <cstdlib>
#include <stdexcept>

namespace lunvik::bench::abuse {

std::string Cluster::missing() {
    std::string what;
    if (!test::PostgresServer::installed()) {
        what = "PostgreSQL 15 (" + test::PostgresServer::binaries().string() + ")";
    }
    if (test::NatsServer::binary().empty()) {
        what += (what.empty() ? "" : " and ") + std::string("nats-server");
    }
    return what;
}

Cluster::Cluster(test::ServerOptions options) {
    _postgres = std::make_unique<test::PostgresServer>();
    _nats = std::make_unique<test::NatsServer>();
    for (std::size_t i = 0; i < 2; ++i) {
        test::ServerOptions server = options;
        std::vector<std::string> shared{"--store", _postgres->url(), "--bus", _nats->url()};
        if (i > 0) {
            shared.insert(shared.end(),
                          {"--admin-key-file", (_instances[0]->dataDir() / "admin.key").string()});
        }
        server.extraArgs.insert(server.extraArgs.begin(), shared.begin(), shared.end());
        try {
            _instances.push_back(std::make_unique<test::ServerProcess>(std::move(server)));
        } catch (const std::exception& e) {
            throw std::runtime_error("instance " + std::to_string(i) + " did not start: " + e.what());
        }
    }
}

Cluster::~Cluster() {
    for (auto& instance : _instances) {
        if (instance->running()) {
            (void)instance->stop(std::chrono::seconds(15));
        }
    }
    _instances.clear();
    _nats.reset();
    _postgres.reset();
}

double Cluster::metric(std::size_t i, const std::string& sample) {
    test::HttpRequest request;
    request.target = "/metrics";
    request.headers = {{"Authorization", "Bearer " + test::adminKeyOf(instance(0))}};
    const test::HttpReply reply = test::httpRequest(instance(i).host(), instance(i).port(), request);
    const auto at = reply.body.find("\n" + sample + " ");
    if (reply.status != 200 || at == std::string::npos) {
        return -1;
    }
    return std::strtod(reply.body.c_str() + at + sample.size() + 2, nullptr);
}

std::string Cluster::logs(std::size_t tailBytes) const {
    std::string out;
    for (std::size_t i = 0; i < _instances.size(); ++i) {
        const std::string text = _instances[i]->stderrText();
        out += "---- instance " + std::string(1, static_cast<char>('A' + i)) + " ----\n" +
               (text.size() > tailBytes ? text.substr(text.size() - tailBytes) : text) + "\n";
    }
    return out;
}

} // namespace lunvik::bench::abuse
