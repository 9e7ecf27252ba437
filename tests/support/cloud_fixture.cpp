/*
 * Runs the server, or a cluster of them, that a suite's tests share, and offers helpers to create
 * accounts, befriend them and read documents back. startServer() fills either _server or _cluster,
 * or on failure neither and leaves the reason in _startError; the other fixture methods choose
 * their path by which one is set. The free functions work on a WsClient alone: writes go through
 * commit and reads through a short-lived listen. Refused writes in the account and friendship
 * helpers throw, while mismatches found in read data are recorded as test failures.
 */
#include "support/cloud_fixture.h"

#include <atomic>
#include <cstdlib>
#include <boost/json/serialize.hpp>
#include <fstream>
#include <iostream>
#include <random>

namespace lunvik::test {
namespace json = boost::json;

// An exception is kept as text instead of passed on, so that SetUp can report it in each test.
void CloudTest::startServer(ServerOptions options) {
    _startError.clear();
    try {
        const char* cluster = std::getenv("LUNVIK_TEST_CLUSTER");
        // Only the exact value "1" selects the cluster; any other value, or none, starts a single
        // server.
        if (cluster != nullptr && std::string_view(cluster) == "1") {
            ClusterOptions clusterOptions;
            clusterOptions.server = std::move(options);
            // No proxy is needed, as connect() and address() spread the load over the instances
            // themselves.
            clusterOptions.proxy = false;
            _cluster = std::make_unique<CloudCluster>(std::move(clusterOptions));
        } else {
            _server = std::make_unique<ServerProcess>(std::move(options));
        }
    } catch (const std::exception& e) {
        _server.reset();
        _cluster.reset();
        _startError = e.what();
    }
}

void CloudTest::stopServer() {
    _cluster.reset();
    if (_server && _server->running()) {
        const ExitCode code = _server->stop();
        // A bad exit code is only printed and fails no test.
        if (code != 0) {
            std::cerr << "lunvik-cloud exited with code " << code << " at the end of the suite\n"
                      << _server->stderrText() << "\n";
        }
    }
    _server.reset();
}

ServerProcess& CloudTest::server() {
    // In a cluster this is the first instance; tests that need another one have to go through the
    // cluster.
    if (_cluster) {
        return _cluster->instance(0);
    }
    if (!_server) {
        throw std::runtime_error("no server: " + _startError);
    }
    return *_server;
}

void CloudTest::SetUp() {
    // Must come before the next check, since server() throws when there is nothing to return. A
    // fatal failure in SetUp makes GoogleTest skip the test body.
    ASSERT_TRUE(_server != nullptr || _cluster != nullptr) << "the suite's server did not start: " << _startError;
    ASSERT_TRUE(server().running()) << "the suite's server is not running\n" << server().stderrText();
}

void CloudTest::TearDown() {
    // Logs are printed for failed tests only, while the server that wrote them still exists.
    if (HasFailure() && _cluster) {
        std::cerr << _cluster->logs();
    }
    if (HasFailure() && _server) {
        const std::string log = _server->stderrText();
        constexpr std::size_t kTail = 6000;
        std::cerr << "---- end of the server's stderr ----\n"
                  << (log.size() > kTail ? log.substr(log.size() - kTail) : log) << "\n";
    }
}

std::string CloudTest::address() {
    if (_cluster) {
        // Goes round the instances: with two of them, counter values 0, 1, 2 pick 0, 1, 0.
        // connect() uses the same counter, so calls to either method move both along.
        return _cluster->instance(_nextInstance++ % _cluster->size()).address();
    }
    return server().address();
}

WsClient CloudTest::connect() {
    if (_cluster) {
        return _cluster->connectTo(_nextInstance++ % _cluster->size());
    }
    WsClient client;
    client.connect(server().host(), server().port());
    return client;
}

// Creates the account only; registerNew() also writes its users document.
Account CloudTest::signUpNew(WsClient& client, std::string_view prefix) {
    return client.signUp(uniqueEmail(prefix), std::string(kPassword));
}

Account CloudTest::registerNew(WsClient& client, std::string_view prefix) {
    return registerAccount(client, prefix);
}

Account registerAccount(WsClient& client, std::string_view prefix) {
    Account account = client.signUp(uniqueEmail(prefix), std::string(kPassword));
    const auto reply =
        client.commit(uniqueBatchId(), {setWrite("users/" + account.uid, registrationFields(account))});
    // A refusal is thrown here, so a test does not go on with an account that lacks its document.
    if (!errorCode(reply).empty()) {
        throw std::runtime_error("the registration write was refused: " + toText(reply));
    }
    return account;
}

namespace {

// A missing or non-string field becomes null, so the written document still has the key.
json::value stringOrNull(const json::object& user, std::string_view name) {
    const auto* v = user.if_contains(name);
    return v != nullptr && v->is_string() ? *v : json::value(nullptr);
}

// readQuery() increments before use, so its first target is 1000001. Atomic, so that clients on
// different threads get different numbers.
std::atomic<long> targetCounter{1'000'000};

} // namespace

json::object registrationFields(const Account& account) {
    return {{"email", stringOrNull(account.user, "email")},
            {"displayName", stringOrNull(account.user, "displayName")},
            {"photoURL", stringOrNull(account.user, "photoURL")},
            {"friends", json::array{}},
            {"pending", json::array{}},
            {"sent", json::array{}},
            {"tokens", json::array{}},
            {"createdAt", serverTimestamp()}};
}

json::object messageFields(const Account& sender, std::string_view text) {
    json::value name = stringOrNull(sender.user, "displayName");
    // Without a display name the email stands in; with neither, the user field is null.
    if (name.is_null()) {
        name = stringOrNull(sender.user, "email");
    }
    return {{"text", text},
            {"imageUrl", nullptr},
            {"fileUrl", nullptr},
            {"fileName", nullptr},
            {"uid", sender.uid},
            {"user", name},
            {"photoURL", stringOrNull(sender.user, "photoURL")},
            {"timestamp", serverTimestamp()},
            {"seenBy", json::array{json::value(sender.uid)}}};
}

// The smaller id goes first, so both sides get the same result: ("b", "a") and ("a", "b") both
// give "a_b".
std::string pairId(const std::string& a, const std::string& b) {
    return a < b ? a + "_" + b : b + "_" + a;
}

std::string newDocumentId() {
    // Seeded once and shared by all calls without a lock, so calls must not run at the same time.
    static std::mt19937_64 generator{std::random_device{}()};
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string id;
    for (int i = 0; i < 20; ++i) {
        // The minus one leaves out the string's closing zero byte, so the index runs over the 62
        // letters and digits.
        id += alphabet[generator() % (sizeof alphabet - 1)];
    }
    return id;
}

// Plays both sides of a friendship in three commits: the asker's request, then the other's room
// and acceptance. Each must succeed before the next is sent, and the room's id is returned. Both
// users documents have to exist in whatever form the server's rules ask for.
std::string befriend(WsClient& asker, const Account& askerAccount, WsClient& other,
                     const Account& otherAccount) {
    const std::string& a = askerAccount.uid;
    const std::string& b = otherAccount.uid;
    // Names the step in the exception, so a refusal can be told apart from one in another commit.
    auto expectOk = [](const json::object& reply, const char* step) {
        if (!errorCode(reply).empty()) {
            throw std::runtime_error(std::string(step) + " was refused: " + toText(reply));
        }
    };
    // One commit writes both documents, so the request appears in the asker's sent and the other's
    // pending list together.
    expectOk(
        asker.commit(uniqueBatchId(), {setWrite("users/" + a, {{"sent", arrayUnion({json::value(b)})}}),
                                       setWrite("users/" + b, {{"pending", arrayUnion({json::value(a)})}})}),
        "the friend request");
    const std::string room = pairId(a, b);
    expectOk(
        other.commit(uniqueBatchId(),
                     {setWrite("rooms/" + room, {{"type", "private"},
                                                 {"members", json::array{json::value(b), json::value(a)}},
                                                 {"createdAt", serverTimestamp()}})}),
        "the private room write");
    // Undoes the request's two entries and adds each user to the other's friends, again in a
    // single commit.
    expectOk(
        other.commit(uniqueBatchId(), {setWrite("users/" + b, {{"friends", arrayUnion({json::value(a)})},
                                                               {"pending", arrayRemove({json::value(a)})}}),
                                       setWrite("users/" + a, {{"friends", arrayUnion({json::value(b)})},
                                                               {"sent", arrayRemove({json::value(b)})}})}),
        "the acceptance");
    return room;
}

std::vector<json::object> docsOf(const json::object& snapshot) {
    std::vector<json::object> docs;
    for (const auto& doc : snapshot.at("docs").as_array()) {
        docs.push_back(doc.as_object());
    }
    return docs;
}

// Reads once by listening, taking the first snapshot and ending the listen again. The snapshot is
// held by value, so it is still there after unlisten.
std::vector<json::object> readQuery(WsClient& client, json::object query) {
    const std::int64_t target = ++targetCounter;
    const auto snapshot = client.listen(target, std::move(query));
    client.unlisten(target);
    return docsOf(snapshot);
}

std::optional<json::object> readDocument(WsClient& client, const std::string& path) {
    // The last slash splits the path: "rooms/a_b/messages/m1" becomes the collection
    // "rooms/a_b/messages" and the id "m1".
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        throw std::invalid_argument("not a document path: " + path);
    }
    const std::string id = path.substr(slash + 1);
    // Reads the whole collection and searches it, so the cost grows with the number of documents
    // in it.
    for (auto& doc : readQuery(client, {{"collection", path.substr(0, slash)}})) {
        if (doc.at("id").as_string() == id) {
            return std::move(doc);
        }
    }
    return std::nullopt;
}

json::object readData(WsClient& client, const std::string& path) {
    auto doc = readDocument(client, path);
    if (!doc) {
        // Recorded without ending the test: the caller gets an empty object and carries on.
        ADD_FAILURE() << "document " << path << " does not exist";
        return {};
    }
    return doc->at("data").as_object();
}

// Replays a snapshot's changes on a local list, in order, each index counting in the list as the
// changes before it left it. For A, B, C, a change of B from 1 to 0 first gives A, C and then B,
// A, C. On a mismatch it records a failure and stops, with the earlier changes still applied.
void applyChanges(std::vector<json::object>& docs, const json::array& changes) {
    for (const auto& item : changes) {
        const auto& change = item.as_object();
        const std::string type(change.at("type").as_string());
        auto index = [&](std::string_view name) { return change.at(name).to_number<std::int64_t>(); };
        if (type == "removed" || type == "modified") {
            const auto oldIndex = index("oldIndex");
            if (oldIndex < 0 || oldIndex >= static_cast<std::int64_t>(docs.size())) {
                ADD_FAILURE() << "oldIndex out of range in " << toText(change) << " (" << docs.size()
                              << " docs)";
                return;
            }
            // A removal carries the id itself, a modification carries it inside its doc. Comparing
            // it with the entry at oldIndex catches a list that has drifted apart from the
            // server's.
            const auto& expectedId = type == "removed" ? change.at("id") : change.at("doc").at("id");
            if (docs[oldIndex].at("id") != expectedId) {
                ADD_FAILURE() << "oldIndex " << oldIndex << " holds " << toText(docs[oldIndex].at("id"))
                              << ", not the document of " << toText(change);
                return;
            }
            // The old entry has to go before the insert, because newIndex counts without it.
            docs.erase(docs.begin() + oldIndex);
        }
        if (type == "added" || type == "modified") {
            const auto newIndex = index("newIndex");
            // Equal to the size is allowed here, unlike for oldIndex, as it means appending at the
            // end.
            if (newIndex < 0 || newIndex > static_cast<std::int64_t>(docs.size())) {
                ADD_FAILURE() << "newIndex out of range in " << toText(change) << " (" << docs.size()
                              << " docs)";
                return;
            }
            docs.insert(docs.begin() + newIndex, change.at("doc").as_object());
        } else if (type != "removed") {
            ADD_FAILURE() << "unknown change type in " << toText(change);
            return;
        }
    }
}

// Keeps the order of the documents, so tests can compare sort order as well as content.
std::vector<std::string> idsOf(const std::vector<json::object>& docs) {
    std::vector<std::string> ids;
    for (const auto& doc : docs) {
        ids.emplace_back(doc.at("id").as_string());
    }
    return ids;
}

std::vector<std::string> idsOf(const json::array& docs) {
    std::vector<std::string> ids;
    for (const auto& doc : docs) {
        ids.emplace_back(doc.at("id").as_string());
    }
    return ids;
}

std::uint64_t seqOf(const json::object& commitReply) {
    // to_number throws when seq is not a number that fits into 64 unsigned bits.
    return resultOf(commitReply).at("seq").to_number<std::uint64_t>();
}

// Takes the first line without its line break; a file that cannot be read gives an empty key.
std::string adminKeyOf(const ServerProcess& server) {
    std::ifstream in(server.dataDir() / "admin.key");
    std::string key;
    std::getline(in, key);
    return key;
}

HttpReply sendAdminPush(const ServerProcess& server, const std::string& body) {
    HttpRequest request;
    request.method = "POST";
    request.target = "/v1/admin/push";
    // The key is read from the server's data folder on every call, so nothing is kept between
    // servers.
    request.headers = {{"Authorization", "Bearer " + adminKeyOf(server)}};
    request.body = body;
    return httpRequest(server.host(), server.port(), request);
}

} // namespace lunvik::test
