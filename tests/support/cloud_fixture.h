// The common ground of the tests against a real lunvik-cloud: one server per test suite, accounts,
// the document layout of the chat client, and reading documents back through live queries.
#pragma once

#include "support/cloud_cluster.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/ws_client.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lunvik::test {

inline constexpr std::string_view kPassword = "correct-horse-7";

// A suite that shares one server among its tests. A suite that needs other server flags defines its
// own SetUpTestSuite() calling startServer(options).
//
// With LUNVIK_TEST_CLUSTER=1 in the environment the suite's server is a cluster of two instances on
// PostgreSQL and NATS, and connect() takes turns between them: the same tests, across instances.
class CloudTest : public ::testing::Test {
public:
    static void SetUpTestSuite() { startServer(); }
    static void TearDownTestSuite() { stopServer(); }

protected:
    static void startServer(ServerOptions options = {});
    static void stopServer();
    // The server, or in a cluster its first instance.
    [[nodiscard]] static ServerProcess& server();
    [[nodiscard]] static bool clustered() { return _cluster != nullptr; }

    void SetUp() override;    // fails the test at once when the suite's server did not start
    void TearDown() override; // prints the end of the server's log when the test failed

    // A new connection to the suite's server.
    [[nodiscard]] static WsClient connect();
    // HOST:PORT for a new client: the server's, or in a cluster each instance's in turn.
    [[nodiscard]] static std::string address();
    // A new account (unique e-mail, kPassword) signed in on `client`.
    static Account signUpNew(WsClient& client, std::string_view prefix = "user");
    // As signUpNew, and writes its registration profile users/{uid} as the client does.
    static Account registerNew(WsClient& client, std::string_view prefix = "user");

private:
    static inline std::unique_ptr<ServerProcess> _server;
    static inline std::unique_ptr<CloudCluster> _cluster;
    static inline std::size_t _nextInstance = 0;
    static inline std::string _startError;
};

// ---- the chat client's documents ----

// A new account signed in on `client`, with the registration profile written as the client does.
Account registerAccount(WsClient& client, std::string_view prefix = "user");

// The registration profile: email, displayName, photoURL from the account, the four arrays empty,
// createdAt the server time.
[[nodiscard]] boost::json::object registrationFields(const Account& account);
// The nine fields of a new text message from `sender` (user: display name, else e-mail).
[[nodiscard]] boost::json::object messageFields(const Account& sender, std::string_view text);
// The private room of two uids: the smaller first, joined by "_".
[[nodiscard]] std::string pairId(const std::string& a, const std::string& b);
// A document id like the client's: 20 characters of A-Z a-z 0-9.
[[nodiscard]] std::string newDocumentId();
// `asker` sends a friend request to `other` and `other` accepts: the three commits of the client.
// Returns the private room id. Both clients must be signed in as the given accounts.
std::string befriend(WsClient& asker, const Account& askerAccount, WsClient& other,
                     const Account& otherAccount);

// ---- push ----

// The admin key the server made in its data folder at its first start.
[[nodiscard]] std::string adminKeyOf(const ServerProcess& server);
// POST /v1/admin/push with `body`, authorised by the server's admin key.
[[nodiscard]] HttpReply sendAdminPush(const ServerProcess& server, const std::string& body);

// ---- reading documents ----

// The documents of a snapshot event, in its order.
[[nodiscard]] std::vector<boost::json::object> docsOf(const boost::json::object& snapshot);
// The documents a query gives now (listen, take the snapshot, unlisten).
[[nodiscard]] std::vector<boost::json::object> readQuery(WsClient& client, boost::json::object query);
// One document ({"id", "data", "seq"}) through a listen on its collection; nullopt when absent.
[[nodiscard]] std::optional<boost::json::object> readDocument(WsClient& client, const std::string& path);
// Its data; fails the test (and gives {}) when absent.
[[nodiscard]] boost::json::object readData(WsClient& client, const std::string& path);

// Applies a changes event's list to `docs` as the protocol says, checking every index; adds a test
// failure and stops at the first change that does not fit.
void applyChanges(std::vector<boost::json::object>& docs, const boost::json::array& changes);
[[nodiscard]] std::vector<std::string> idsOf(const std::vector<boost::json::object>& docs);
[[nodiscard]] std::vector<std::string> idsOf(const boost::json::array& docs);
// The "seq" of a commit reply's result.
[[nodiscard]] std::uint64_t seqOf(const boost::json::object& commitReply);

} // namespace lunvik::test
