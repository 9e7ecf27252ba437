// One attack of the abuse bench and the arena it runs in: a fresh server (or two instances on one
// PostgreSQL and one nats-server), the bench's scale, and the bystander who chats meanwhile.
#pragma once

#include "abuse/probes.h"
#include "support/server_process.h"
#include "support/ws_client.h"

#include <boost/json/object.hpp>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lunvik::bench::abuse {

class Cluster;

// A goal line of the report beyond the three every row has: the row meets it or names its figure.
struct GoalCheck {
    std::string goal; // the line's text, the same for every row that has it
    bool met = true;
    std::string figure; // what the row measured, named in the line when it is missed
};

struct Outcome {
    std::string seen = "accepted"; // what the attacker saw: an error or close code, or "accepted"
    std::string detail;            // the attack's own figures
    std::optional<std::size_t> victimPushes;
    std::vector<GoalCheck> goals;
};

struct Arena {
    test::ServerProcess& server; // the one attacked: alone, or instance A of a cluster
    double scale;
    Bystander* bystander = nullptr;
    Cluster* cluster = nullptr; // cluster rows only

    [[nodiscard]] int count(double base) const;
    [[nodiscard]] Clock::duration span(double seconds) const;
    [[nodiscard]] test::WsClient connect() const;
    // A new account with its registration profile (plus `extra` fields), on its own connection.
    [[nodiscard]] std::pair<test::WsClient, test::Account> account(const std::string& prefix,
                                                                   boost::json::object extra = {}) const;
};

class Attack {
public:
    virtual ~Attack() = default;
    [[nodiscard]] virtual std::string name() const = 0;
    [[nodiscard]] virtual std::string what() const = 0;
    // Runs against two instances on PostgreSQL and nats-server rather than one embedded server.
    [[nodiscard]] virtual bool clustered() const { return false; }
    // A row that measures what the server stands on rather than an attack on it: run only when
    // named with --only.
    [[nodiscard]] virtual bool reference() const { return false; }
    // A cluster row's instance the bystander commits on (0 is A, the attacked one).
    [[nodiscard]] virtual std::size_t bystanderInstance() const { return 1; }
    // Writes a data folder for the server to start on, where the documents an attack needs take a
    // server without rates to make quickly; false when the server starts empty.
    virtual bool seed(const std::filesystem::path& /*dataDir*/, double /*scale*/) { return false; }
    // Accounts and documents, before the quiet phase (so that idle memory includes them).
    virtual void prepare(Arena&) {}
    // The attack itself, while memory is sampled and the bystander measures.
    virtual Outcome run(Arena&) = 0;
    // After the measurement: looks that would disturb it (reading what the server did to a reader).
    virtual void finish(Arena&, Outcome&) {}
    // Flags the server of this attack starts with, where the test servers' own differ from the defaults.
    [[nodiscard]] virtual std::vector<std::string> serverArgs() const { return {}; }
};

} // namespace lunvik::bench::abuse
