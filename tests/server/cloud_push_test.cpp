// Push delivery against a real lunvik-cloud: device tokens, the admin route and its key, messages
// waiting for devices that are away, the friend-request notice, and the push subcommand.
#include "core/random_id.h"
#include "support/cloud_fixture.h"
#include "support/http_client.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

namespace lunvik::test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Checks push messages from both ends. A device registers a secret installation on its connection
// and gets a token; a message then starts from the admin route or from a commit that asks for
// friendship. The route's reply counts what became of it as delivered, queued, dropped or evicted,
// and nextPush and expectNoPush show what really arrived. Devices that are away come from
// tokenOfAwayDevice, which leaves a probe message waiting that later counts and reads have to
// reckon with. Suites that need other limits start their own server with the options.
std::string newInstallation() {
    return core::randomHex(32);
}

// From here on the connection receives the device's messages. If it is signed in, the device is
// also bound to that account; a sign-in after the registration binds it just as well. The same
// installation gives the same token each time.
std::string registerDevice(WsClient& client, const std::string& installation) {
    const auto reply = client.call("pushRegister", {{"installation", installation}});
    return str(resultOf(reply).at("pushToken"));
}

// Takes the header as it should be sent, for tests of refusals. nullopt sends no Authorization
// header at all, which differs from an empty one.
HttpReply adminPush(const ServerProcess& server, const std::optional<std::string>& authorization,
                    const std::string& body, const std::string& method = "POST") {
    HttpRequest request;
    request.method = method;
    request.target = "/v1/admin/push";
    if (authorization) {
        request.headers = {{"Authorization", *authorization}};
    }
    request.body = body;
    return httpRequest(server.host(), server.port(), request);
}

// For requests that should pass the key check: the caller gives no key, as sendAdminPush takes
// just the server and the body.
HttpReply pushTo(const ServerProcess& server, const json::object& body) {
    return sendAdminPush(server, json::serialize(body));
}

// A body that is not a JSON object is recorded as a failure and becomes an empty object, so a
// caller's `.at` on it throws and ends the test there.
json::object bodyOf(const HttpReply& reply) {
    try {
        return json::parse(reply.body).as_object();
    } catch (const std::exception&) {
        ADD_FAILURE() << "not a JSON object: " << reply.body;
        return {};
    }
}

// `extra` is taken by value, so the caller's fields are extended in a copy. A "tokens" field
// already in it would be replaced.
json::object tokensBody(std::initializer_list<std::string> tokens, json::object extra = {}) {
    json::array list;
    for (const auto& t : tokens) {
        list.emplace_back(t);
    }
    extra["tokens"] = std::move(list);
    return extra;
}

// The next push event; other frames are skipped. nullopt when none comes in time.
std::optional<json::object> nextPush(WsClient& client, Millis timeout = 5s) {
    // The deadline is set once, so frames that are skipped do not prolong the wait.
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        // The cast cuts to whole milliseconds; the added one keeps a rest below 1 ms from becoming
        // a wait of zero.
        auto frame = client.nextFrame(
            std::chrono::duration_cast<Millis>(end - std::chrono::steady_clock::now()) + 1ms);
        if (!frame) {
            return std::nullopt;
        }
        if (frame->contains("event") && frame->at("event") == "push") {
            return frame;
        }
    }
    return std::nullopt;
}

// When all is well this takes the full wait, so it costs 400 ms each time. A push that does arrive
// is consumed and shown in the failure.
void expectNoPush(WsClient& client, Millis wait = 400ms) {
    if (auto push = nextPush(client, wait)) {
        ADD_FAILURE() << "unexpected push: " << toText(*push);
    }
}

std::string titleOf(const json::object& push) {
    return str(push.at("message").at("notification").at("title"));
}

class CloudPush : public CloudTest {
protected:
    // Registers the installation on a connection that then goes away, and waits until the server
    // queues for the device (a probe message, which waits too).
    static std::string tokenOfAwayDevice(const std::string& installation) {
        std::string token;
        {
            WsClient before = connect();
            token = registerDevice(before, installation);
        }
        for (int i = 0; i < 200; ++i) {
            auto probe = bodyOf(pushTo(server(), tokensBody({token}, {{"data", {{"n", "probe"}}}})));
            if (probe.at("queued").as_int64() == 1) {
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        return token;
    }
};

TEST_F(CloudPush, AnInstallationHasOneTokenAndEveryConnectionOfItReceives) {
    const std::string installation = newInstallation();
    WsClient first = connect();
    WsClient second = connect();
    WsClient other = connect();
    const std::string token = registerDevice(first, installation);
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    EXPECT_NE(token, installation) << "the token is public; the installation is the secret";
    EXPECT_EQ(registerDevice(second, installation), token);
    EXPECT_EQ(registerDevice(first, installation), token) << "registering again changes nothing";
    const std::string otherToken = registerDevice(other, newInstallation());
    EXPECT_NE(otherToken, token);

    const auto reply =
        pushTo(server(), tokensBody({token}, {{"notification", {{"title", "Başlık"}, {"body", "Ç"}}},
                                              {"data", {{"k", "v"}}}}));
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(bodyOf(reply), (json::object{{"delivered", 1}, {"queued", 0}, {"dropped", 0}}));
    for (WsClient* client : {&first, &second}) {
        auto push = nextPush(*client);
        ASSERT_TRUE(push);
        EXPECT_EQ(str(push->at("token")), token);
        const auto& message = push->at("message").as_object();
        EXPECT_EQ(message.at("notification"), (json::object{{"title", "Başlık"}, {"body", "Ç"}}));
        EXPECT_EQ(message.at("data"), (json::object{{"k", "v"}}));
        EXPECT_FALSE(str(message.at("messageId")).empty());
        EXPECT_GT(message.at("sentTime").as_int64(), 1'700'000'000'000);
    }
    expectNoPush(other);
    // Registration needs no sign-in, and a bad installation is refused without closing.
    EXPECT_EQ(errorCode(other.call("pushRegister", {{"installation", "short"}})), "invalid-argument");
    EXPECT_TRUE(other.isOpen());
}

TEST_F(CloudPush, TheAdminRouteRefusesWithoutTheKeyAndRefusesBadBodies) {
    WsClient device = connect();
    const std::string token = registerDevice(device, newInstallation());
    const std::string good = json::serialize(tokensBody({token}));
    const std::string key = adminKeyOf(server());
    // The cases below need a key longer than the ten characters that one of them cuts from it.
    ASSERT_GE(key.size(), 32u);

    struct Case {
        const char* name;
        std::optional<std::string> authorization;
        std::string body;
        int status;
    };
    // Each case is wrong in one respect. Those about the key send a good body, so a 401 comes from
    // the key; those about the body send the right key, so a 400 comes from the body.
    const std::vector<Case> cases = {
        {"no key", std::nullopt, good, 401},
        {"wrong key", "Bearer " + std::string(key.size(), 'a'), good, 401},
        {"key with one more character", "Bearer " + key + "0", good, 401},
        {"a prefix of the key", "Bearer " + key.substr(0, 10), good, 401},
        {"another scheme", "Basic " + key, good, 401},
        {"not JSON", "Bearer " + key, "{", 400},
        {"an array", "Bearer " + key, "[]", 400},
        {"neither uid nor tokens", "Bearer " + key, R"({"notification":{"title":"x"}})", 400},
        {"both uid and tokens", "Bearer " + key, R"({"uid":"u","tokens":[")" + token + R"("]})", 400},
        {"no tokens", "Bearer " + key, R"({"tokens":[]})", 400},
        {"not a token", "Bearer " + key, R"({"tokens":["abc"]})", 400},
        {"notification not an object", "Bearer " + key, R"({"tokens":[")" + token + R"("],"notification":1})",
         400},
        {"title not a string", "Bearer " + key,
         R"({"tokens":[")" + token + R"("],"notification":{"title":1}})", 400},
        {"a data value not a string", "Bearer " + key, R"({"tokens":[")" + token + R"("],"data":{"k":1}})",
         400},
        {"an unknown field", "Bearer " + key, R"({"tokens":[")" + token + R"("],"priority":"high"})", 400},
        {"a uid that is a path", "Bearer " + key, R"({"uid":"a/messages/b"})", 400},
    };
    for (const Case& c : cases) {
        const auto reply = adminPush(server(), c.authorization, c.body);
        EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    }
    EXPECT_EQ(adminPush(server(), "Bearer " + key, "", "GET").status, 405);
    // 2 << 20 is 2,097,152 bytes of spaces. The size is answered with 413, before the text could
    // be refused as bad JSON with 400.
    EXPECT_EQ(adminPush(server(), "Bearer " + key, std::string(2 << 20, ' ')).status, 413);
    // Comes before the accepted requests below, so a push seen here could only come from one that
    // was refused.
    expectNoPush(device);
    EXPECT_EQ(server().stderrText().find(key), std::string::npos) << "the key must never be logged";

    // The same request with the key goes through, also with the most tokens a send may name.
    EXPECT_EQ(adminPush(server(), "Bearer " + key, good).status, 200);
    EXPECT_TRUE(nextPush(device));
    json::array many{json::value(token)};
    // The real token stands first, followed by 999 that have a token's form but belong to no
    // device. With 1000 the send passes and the real device still gets its message; the one added
    // later makes 1001, and the whole request is refused.
    while (many.size() < 1000) {
        many.emplace_back(core::randomHex(32));
    }
    const auto most = adminPush(server(), "Bearer " + key, json::serialize(json::object{{"tokens", many}}));
    EXPECT_EQ(most.status, 200) << most.body;
    EXPECT_TRUE(nextPush(device));
    many.emplace_back(core::randomHex(32));
    EXPECT_EQ(adminPush(server(), "Bearer " + key, json::serialize(json::object{{"tokens", many}})).status,
              400);
}

TEST_F(CloudPush, AUidSendsToTheTokensOfItsProfile) {
    WsClient owner = connect();
    const Account account = registerNew(owner, "pushuid");
    const std::string token = registerDevice(owner, newInstallation());
    const std::string away(64, 'e');
    ASSERT_EQ(errorCode(owner.commit(uniqueBatchId(),
                                     {setWrite("users/" + account.uid,
                                               {{"tokens", arrayUnion({json::value(token), json::value(away),
                                                                       json::value("not a token")})}})})),
              "");
    const auto reply = pushTo(server(), {{"uid", account.uid}, {"notification", {{"title", "Merhaba"}}}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(bodyOf(reply), (json::object{{"delivered", 1}, {"queued", 1}, {"dropped", 1}}));
    auto push = nextPush(owner);
    ASSERT_TRUE(push);
    EXPECT_EQ(titleOf(*push), "Merhaba");
    EXPECT_FALSE(push->at("message").at("notification").as_object().contains("body"));

    EXPECT_EQ(pushTo(server(), {{"uid", "nobody-" + newDocumentId()}}).status, 404);
}

TEST_F(CloudPush, AFriendRequestNotifiesTheAskedPersonOnce) {
    struct Case {
        const char* name;
        std::optional<std::string> displayName; // of the one who asks
    };
    // The notice shows the display name when there is one and falls back to the e-mail address, so
    // both cases run through the same steps.
    for (const Case& c : {Case{"named", "Ayşe Yılmaz"}, Case{"unnamed", std::nullopt}}) {
        SCOPED_TRACE(c.name);
        WsClient asker = connect();
        WsClient asked = connect();
        const Account a = registerNew(asker, "asker");
        const Account b = registerNew(asked, "asked");
        if (c.displayName) {
            ASSERT_EQ(errorCode(asker.commit(
                          uniqueBatchId(), {setWrite("users/" + a.uid, {{"displayName", *c.displayName}})})),
                      "");
        }
        const std::string askerToken = registerDevice(asker, newInstallation());
        const std::string askedToken = registerDevice(asked, newInstallation());
        // Both people list their own token in their profile. The asker thus has a device too, and
        // its silence below means something.
        for (const auto& [client, account, token] :
             {std::tuple{&asker, &a, askerToken}, std::tuple{&asked, &b, askedToken}}) {
            ASSERT_EQ(errorCode(client->commit(uniqueBatchId(),
                                               {setWrite("users/" + account->uid,
                                                         {{"tokens", arrayUnion({json::value(token)})}})})),
                      "");
        }
        // One commit writes both sides: the asked person's uid goes into the asker's `sent`, and
        // the asker's into the other's `pending`.
        auto request = [&] {
            return asker.commit(
                uniqueBatchId(),
                {setWrite("users/" + a.uid, {{"sent", arrayUnion({json::value(b.uid)})}}),
                 setWrite("users/" + b.uid, {{"pending", arrayUnion({json::value(a.uid)})}})});
        };
        ASSERT_EQ(errorCode(request()), "");
        auto push = nextPush(asked);
        ASSERT_TRUE(push);
        EXPECT_EQ(str(push->at("token")), askedToken);
        EXPECT_EQ(
            push->at("message").at("notification"),
            (json::object{{"title", "Yeni arkadaşlık isteği"}, {"body", c.displayName.value_or(a.email)}}));
        EXPECT_EQ(str(push->at("message").at("data").at("from")), a.uid);
        // The notice goes to the person whose `pending` grew, not to the one who made the commit.
        expectNoPush(asker);

        // Asking again adds nobody to `pending`: no second notice.
        ASSERT_EQ(errorCode(request()), "");
        expectNoPush(asked);
        // An owner's own write to `pending` is no request of the person it names.
        ASSERT_EQ(errorCode(asked.commit(
                      uniqueBatchId(),
                      {setWrite("users/" + b.uid, {{"pending", arrayUnion({json::value("someone")})}})})),
                  "");
        // The owner is signed in and the named person is somebody else, so this growth of
        // `pending` is not a request, although the array did change.
        expectNoPush(asked);
    }
}

TEST_F(CloudPush, ThePushCommandSendsThroughTheRunningServer) {
    WsClient device = connect();
    const std::string token = registerDevice(device, newInstallation());
    // The command is given the server's data directory and no key, so it has to find the admin key
    // there.
    const RunResult sent = runCloudToExit({"push", "--server", "http://" + server().address(), "--data-dir",
                                           server().dataDir().string(), "--token", token, "--title", "Duyuru",
                                           "--body", "Bakım 22:00'de", "--data", "kind=notice"});
    EXPECT_EQ(sent.exitCode, 0) << sent.output;
    EXPECT_NE(sent.output.find("\"delivered\":1"), std::string::npos) << sent.output;
    auto push = nextPush(device);
    ASSERT_TRUE(push);
    EXPECT_EQ(push->at("message").at("notification"),
              (json::object{{"title", "Duyuru"}, {"body", "Bakım 22:00'de"}}));
    EXPECT_EQ(push->at("message").at("data"), (json::object{{"kind", "notice"}}));

    TempDir elsewhere;
    // A key of the right length but with other contents, so the refusal has to come from the
    // running server.
    std::ofstream(elsewhere.path() / "admin.key") << std::string(64, 'f') << "\n";
    const RunResult refused = runCloudToExit({"push", "--server", "http://" + server().address(),
                                              "--data-dir", elsewhere.path().string(), "--token", token});
    EXPECT_EQ(refused.exitCode, 1) << refused.output;
    EXPECT_NE(refused.output.find("unauthenticated"), std::string::npos) << refused.output;
    const RunResult bad =
        runCloudToExit({"push", "--data-dir", server().dataDir().string(), "--token", "xyz"});
    // Exit code 2 marks a token of the wrong form in the arguments, while 1 above marks a request
    // that the server refused.
    EXPECT_EQ(bad.exitCode, 2) << bad.output;
    expectNoPush(device);
}

TEST(CloudPushKey, TheAdminKeyFileIsMadeOwnerOnlyAndAShortOneIsRefused) {
    ServerProcess server;
    const fs::path file = server.dataDir() / "admin.key";
    ASSERT_TRUE(fs::exists(file));
    // Masks out the owner's bits; what is left must be empty, so neither the group nor others have
    // any access.
    EXPECT_EQ(fs::status(file).permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none);
    const std::string key = adminKeyOf(server);
    EXPECT_EQ(key.size(), 64u);
    // The restart keeps the data directory, so the key must be read back and not made anew.
    // Otherwise operators' stored keys would stop working.
    server.restart();
    EXPECT_EQ(adminKeyOf(server), key) << "the key stays across restarts";

    TempDir dir;
    std::ofstream(dir.path() / "short.key") << "secret\n";
    const RunResult refused =
        runCloudToExit({"--listen", "127.0.0.1:0", "--data-dir", (dir.path() / "data").string(),
                        "--admin-key-file", (dir.path() / "short.key").string()});
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_NE(refused.output.find("shorter than"), std::string::npos) << refused.output;
    // The word is the content of the key file and not part of its name, so finding it would mean
    // that the message quotes the key.
    EXPECT_EQ(refused.output.find("secret"), std::string::npos) << refused.output;
}

// ---- devices that are away ----

class CloudPushQueue : public CloudPush {
public:
    static void SetUpTestSuite() {
        ServerOptions options;
        // Three messages are few enough for a handful of sends to overflow the queue.
        options.extraArgs = {"--push-queue-per-device", "3"};
        startServer(options);
    }
};

TEST_F(CloudPushQueue, MessagesWaitForTheDeviceBoundedAndInOrder) {
    const std::string installation = newInstallation();
    const std::string token = tokenOfAwayDevice(installation);
    for (int n = 1; n <= 5; ++n) {
        auto reply = bodyOf(pushTo(server(), tokensBody({token}, {{"data", {{"n", std::to_string(n)}}}})));
        EXPECT_EQ(reply, (json::object{{"delivered", 0}, {"queued", 1}, {"dropped", 0}}));
    }
    WsClient after = connect();
    EXPECT_EQ(registerDevice(after, installation), token);
    for (const char* n : {"3", "4", "5"}) {
        auto push = nextPush(after);
        ASSERT_TRUE(push) << n;
        EXPECT_EQ(str(push->at("message").at("data").at("n")), n);
    }
    expectNoPush(after);
    // Delivered once: a second connection of the device finds nothing waiting.
    WsClient again = connect();
    (void)registerDevice(again, installation);
    expectNoPush(again);
}

class CloudPushQuiet : public CloudPush {
public:
    static void SetUpTestSuite() {
        ServerOptions options;
        // The short time to live serves the first test of this suite and the switched-off notices
        // the second; neither gets in the other's way.
        options.extraArgs = {"--push-ttl", "1", "--no-friend-request-push"};
        startServer(options);
    }
};

TEST_F(CloudPushQuiet, AMessageOlderThanItsTimeToLiveIsNotDelivered) {
    const std::string installation = newInstallation();
    (void)tokenOfAwayDevice(installation);
    // The message that expires here is the probe, which was queued for the device. Half a second
    // is left over beyond the limit of one.
    std::this_thread::sleep_for(1500ms);
    WsClient late = connect();
    (void)registerDevice(late, installation);
    expectNoPush(late);
}

TEST_F(CloudPushQuiet, FriendRequestNoticesCanBeTurnedOff) {
    WsClient asker = connect();
    WsClient asked = connect();
    const Account a = registerNew(asker, "asker");
    const Account b = registerNew(asked, "asked");
    const std::string token = registerDevice(asked, newInstallation());
    ASSERT_EQ(
        errorCode(asked.commit(uniqueBatchId(),
                               {setWrite("users/" + b.uid, {{"tokens", arrayUnion({json::value(token)})}})})),
        "");
    ASSERT_EQ(
        errorCode(asker.commit(
            uniqueBatchId(), {setWrite("users/" + a.uid, {{"sent", arrayUnion({json::value(b.uid)})}}),
                              setWrite("users/" + b.uid, {{"pending", arrayUnion({json::value(a.uid)})}})})),
        "");
    // The same writes bring a notice on a server without the option, so the silence comes from the
    // option.
    expectNoPush(asked);
}

} // namespace
} // namespace lunvik::test
