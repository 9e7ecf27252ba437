// Push delivery against a real lunvik-cloud: device tokens, the admin route and its key, messages
// waiting for devices that are away, the friend-request notice, who receives a person's notices
// (the devices that signed in as them), the bounds of what waits, and the push subcommand.
#include "core/random_id.h"
#include "support/cloud_fixture.h"
#include "support/http_client.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <thread>

namespace lunvik::test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

std::string newInstallation() {
    return core::randomHex(32);
}

std::string registerDevice(WsClient& client, const std::string& installation) {
    const auto reply = client.call("pushRegister", {{"installation", installation}});
    return str(resultOf(reply).at("pushToken"));
}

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

HttpReply pushTo(const ServerProcess& server, const json::object& body) {
    return sendAdminPush(server, json::serialize(body));
}

json::object bodyOf(const HttpReply& reply) {
    try {
        return json::parse(reply.body).as_object();
    } catch (const std::exception&) {
        ADD_FAILURE() << "not a JSON object: " << reply.body;
        return {};
    }
}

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
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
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
    // Registers the installation on a connection (signed in as `as` when given) that then goes away,
    // and waits until the server queues for the device (a probe message, which waits too).
    static std::string tokenOfAwayDevice(const std::string& installation, const Account* as = nullptr) {
        std::string token;
        {
            WsClient before = connect();
            if (as) {
                (void)before.signIn(as->email, as->password);
            }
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
    EXPECT_EQ(bodyOf(reply), (json::object{{"delivered", 1}, {"queued", 0}, {"dropped", 0}, {"evicted", 0}}));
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
    ASSERT_GE(key.size(), 32u);

    struct Case {
        const char* name;
        std::optional<std::string> authorization;
        std::string body;
        int status;
    };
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
    EXPECT_EQ(adminPush(server(), "Bearer " + key, std::string(2 << 20, ' ')).status, 413);
    expectNoPush(device);
    EXPECT_EQ(server().stderrText().find(key), std::string::npos) << "the key must never be logged";

    // The same request with the key goes through, also with the most tokens a send may name.
    EXPECT_EQ(adminPush(server(), "Bearer " + key, good).status, 200);
    EXPECT_TRUE(nextPush(device));
    json::array many{json::value(token)};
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

TEST_F(CloudPush, AFriendRequestNotifiesTheAskedPersonOnce) {
    struct Case {
        const char* name;
        std::optional<std::string> displayName; // of the one who asks
    };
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
        for (const auto& [client, account, token] :
             {std::tuple{&asker, &a, askerToken}, std::tuple{&asked, &b, askedToken}}) {
            ASSERT_EQ(errorCode(client->commit(uniqueBatchId(),
                                               {setWrite("users/" + account->uid,
                                                         {{"tokens", arrayUnion({json::value(token)})}})})),
                      "");
        }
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
        expectNoPush(asker);

        // Asking again adds nobody to `pending`: no second notice.
        ASSERT_EQ(errorCode(request()), "");
        expectNoPush(asked);
        // An owner's own write to `pending` is no request of the person it names.
        ASSERT_EQ(errorCode(asked.commit(
                      uniqueBatchId(),
                      {setWrite("users/" + b.uid, {{"pending", arrayUnion({json::value("someone")})}})})),
                  "");
        expectNoPush(asked);
    }
}

// ---- who receives: the devices that signed in as the person ----

// The attack a profile's public `tokens` allowed: A lists the victim's device as its own, B asks
// A for friendship, and the notice went to the victim. Now it goes to what signed in as A.
TEST_F(CloudPush, AFriendRequestReachesOnlyTheDevicesThatSignedInAsTheRecipient) {
    WsClient victim = connect();
    const Account v = registerNew(victim, "victim");
    const std::string victimToken = registerDevice(victim, newInstallation());
    const std::string awayInstallation = newInstallation();
    const std::string awayToken = tokenOfAwayDevice(awayInstallation, &v);

    WsClient attacker = connect();
    const Account a = registerNew(attacker, "attacker");
    const std::string attackerToken = registerDevice(attacker, newInstallation());
    ASSERT_EQ(errorCode(attacker.commit(
                  uniqueBatchId(),
                  {setWrite("users/" + a.uid,
                            {{"tokens", arrayUnion({json::value(victimToken), json::value(awayToken)})}})})),
              "")
        << "a profile's tokens stay the owner's to write";

    WsClient accomplice = connect();
    const Account b = registerNew(accomplice, "accomplice");
    ASSERT_EQ(
        errorCode(accomplice.commit(
            uniqueBatchId(), {setWrite("users/" + a.uid, {{"pending", arrayUnion({json::value(b.uid)})}})})),
        "");
    auto push = nextPush(attacker);
    ASSERT_TRUE(push) << "the recipient's own device still gets its notice";
    EXPECT_EQ(str(push->at("token")), attackerToken);
    EXPECT_EQ(str(push->at("message").at("data").at("from")), b.uid);
    expectNoPush(victim);

    WsClient back = connect();
    EXPECT_EQ(registerDevice(back, awayInstallation), awayToken);
    auto waited = nextPush(back);
    ASSERT_TRUE(waited);
    EXPECT_EQ(str(waited->at("message").at("data").at("n")), "probe") << toText(*waited);
    expectNoPush(back);
}

// An operator's push to a uid: what signed in as that person, connected or away; not a token its
// profile names, nor a device that signed in as somebody else.
TEST_F(CloudPush, AUidSendsToTheDevicesThatSignedInAsIt) {
    WsClient owner = connect();
    const Account account = registerNew(owner, "pushuid");
    const std::string token = registerDevice(owner, newInstallation());
    (void)tokenOfAwayDevice(newInstallation(), &account);
    WsClient stranger = connect();
    (void)registerNew(stranger, "stranger");
    const std::string strangerToken = registerDevice(stranger, newInstallation());
    WsClient anonymous = connect();
    const std::string anonymousToken = registerDevice(anonymous, newInstallation());
    ASSERT_EQ(errorCode(owner.commit(
                  uniqueBatchId(),
                  {setWrite("users/" + account.uid,
                            {{"tokens", arrayUnion({json::value(strangerToken), json::value(anonymousToken),
                                                    json::value(std::string(64, 'e')),
                                                    json::value("not a token")})}})})),
              "");
    const auto reply = pushTo(server(), {{"uid", account.uid}, {"notification", {{"title", "Merhaba"}}}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(bodyOf(reply), (json::object{{"delivered", 1}, {"queued", 1}, {"dropped", 0}, {"evicted", 0}}));
    auto push = nextPush(owner);
    ASSERT_TRUE(push);
    EXPECT_EQ(str(push->at("token")), token);
    EXPECT_EQ(titleOf(*push), "Merhaba");
    EXPECT_FALSE(push->at("message").at("notification").as_object().contains("body"));
    expectNoPush(stranger);
    expectNoPush(anonymous);

    EXPECT_EQ(pushTo(server(), {{"uid", "nobody-" + newDocumentId()}}).status, 404);
}

// A device belongs to one person at a time: the latest sign-in on it, until it signs out.
TEST_F(CloudPush, SigningInBindsTheDeviceAndSigningOutUnbindsIt) {
    WsClient first = connect();
    WsClient second = connect();
    const Account x = registerNew(first, "bindx");
    const Account y = registerNew(second, "bindy");
    const std::string installation = newInstallation();
    WsClient device = connect();
    const std::string token = registerDevice(device, installation); // before any sign-in
    auto reaches = [&](const Account& account) {
        const auto outcome =
            bodyOf(pushTo(server(), {{"uid", account.uid}, {"data", {{"to", account.uid}}}}));
        const bool delivered = outcome.at("delivered").as_int64() == 1;
        if (delivered) {
            auto push = nextPush(device);
            EXPECT_TRUE(push && str(push->at("message").at("data").at("to")) == account.uid);
        }
        EXPECT_EQ(outcome.at("queued").as_int64(), 0);
        return delivered;
    };
    EXPECT_FALSE(reaches(x)) << "registered, but signed in as nobody yet";

    (void)device.signIn(x.email, x.password);
    EXPECT_TRUE(reaches(x)) << "a sign-in after the registration binds";
    EXPECT_EQ(errorCode(device.call("signOut")), "");
    EXPECT_FALSE(reaches(x)) << "signed out";
    expectNoPush(device);

    (void)device.signIn(y.email, y.password);
    EXPECT_TRUE(reaches(y));
    WsClient sameDevice = connect();
    (void)sameDevice.resume(x.token);
    EXPECT_EQ(registerDevice(sameDevice, installation), token) << "registered while signed in";
    EXPECT_FALSE(reaches(y)) << "the latest sign-in of the device wins";
    EXPECT_TRUE(reaches(x));
    EXPECT_TRUE(nextPush(sameDevice)) << "every connection of the device receives";
}

TEST_F(CloudPush, TheNoticeCutsALongNameOnACharacterBoundary) {
    struct Case {
        const char* name;
        std::string displayName;
        std::string body;
    };
    auto repeat = [](std::string_view s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) {
            out += s;
        }
        return out;
    };
    const std::vector<Case> cases = {
        {"100 characters stay", repeat("ab", 50), repeat("ab", 50)},
        {"101 are cut", repeat("a", 101), repeat("a", 99) + "…"},
        {"two-byte letters", repeat("ş", 300), repeat("ş", 99) + "…"},
        {"four-byte letters", repeat("😀", 150), repeat("😀", 99) + "…"},
        {"a large name", repeat("Your bank: call +90 ", 10'000),
         repeat("Your bank: call +90 ", 4) + "Your bank: call +90…"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WsClient asker = connect();
        WsClient asked = connect();
        const Account a = registerNew(asker, "longname");
        const Account b = registerNew(asked, "asked");
        (void)registerDevice(asked, newInstallation());
        ASSERT_EQ(errorCode(asker.commit(
                      uniqueBatchId(),
                      {setWrite("users/" + a.uid, {{"displayName", c.displayName}}),
                       setWrite("users/" + b.uid, {{"pending", arrayUnion({json::value(a.uid)})}})})),
                  "");
        auto push = nextPush(asked);
        ASSERT_TRUE(push);
        EXPECT_EQ(str(push->at("message").at("notification").at("body")), c.body);
    }
}

TEST_F(CloudPush, ThePushCommandSendsThroughTheRunningServer) {
    WsClient device = connect();
    const std::string token = registerDevice(device, newInstallation());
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
    std::ofstream(elsewhere.path() / "admin.key") << std::string(64, 'f') << "\n";
    const RunResult refused = runCloudToExit({"push", "--server", "http://" + server().address(),
                                              "--data-dir", elsewhere.path().string(), "--token", token});
    EXPECT_EQ(refused.exitCode, 1) << refused.output;
    EXPECT_NE(refused.output.find("unauthenticated"), std::string::npos) << refused.output;
    const RunResult bad =
        runCloudToExit({"push", "--data-dir", server().dataDir().string(), "--token", "xyz"});
    EXPECT_EQ(bad.exitCode, 2) << bad.output;
    expectNoPush(device);
}

TEST(CloudPushKey, TheAdminKeyFileIsMadeOwnerOnlyAndAShortOneIsRefused) {
    ServerProcess server;
    const fs::path file = server.dataDir() / "admin.key";
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::status(file).permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none);
    const std::string key = adminKeyOf(server);
    EXPECT_EQ(key.size(), 64u);
    server.restart();
    EXPECT_EQ(adminKeyOf(server), key) << "the key stays across restarts";

    TempDir dir;
    std::ofstream(dir.path() / "short.key") << "secret\n";
    const RunResult refused =
        runCloudToExit({"--listen", "127.0.0.1:0", "--data-dir", (dir.path() / "data").string(),
                        "--admin-key-file", (dir.path() / "short.key").string()});
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_NE(refused.output.find("shorter than"), std::string::npos) << refused.output;
    EXPECT_EQ(refused.output.find("secret"), std::string::npos) << refused.output;
}

// ---- devices that are away ----

class CloudPushQueue : public CloudPush {
public:
    static void SetUpTestSuite() {
        ServerOptions options;
        options.extraArgs = {"--push-queue-per-device", "3"};
        startServer(options);
    }
};

TEST_F(CloudPushQueue, MessagesWaitForTheDeviceBoundedAndInOrder) {
    const std::string installation = newInstallation();
    const std::string token = tokenOfAwayDevice(installation);
    // The probe waits too: from the third on, each message makes room by the oldest.
    for (int n = 1; n <= 5; ++n) {
        auto reply = bodyOf(pushTo(server(), tokensBody({token}, {{"data", {{"n", std::to_string(n)}}}})));
        EXPECT_EQ(reply, (json::object{
                             {"delivered", 0}, {"queued", 1}, {"dropped", 0}, {"evicted", n >= 3 ? 1 : 0}}));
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
        options.extraArgs = {"--push-ttl", "1", "--no-friend-request-push"};
        startServer(options);
    }
};

TEST_F(CloudPushQuiet, AMessageOlderThanItsTimeToLiveIsNotDelivered) {
    const std::string installation = newInstallation();
    (void)tokenOfAwayDevice(installation);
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
    expectNoPush(asked);
}

// ---- bindings across a restart ----

class CloudPushRestart : public CloudPush {};

TEST_F(CloudPushRestart, ADeviceThatIsAwayKeepsItsBindingAcrossARestart) {
    WsClient asker = connect();
    WsClient asked = connect();
    const Account a = registerNew(asker, "asker");
    const Account b = registerNew(asked, "asked");
    const std::string kept = newInstallation();
    (void)tokenOfAwayDevice(kept, &b);
    const std::string signedOut = newInstallation();
    {
        WsClient device = connect();
        (void)device.signIn(b.email, b.password);
        (void)registerDevice(device, signedOut);
        ASSERT_EQ(errorCode(device.call("signOut")), "");
    }
    asker.close();
    asked.close();

    server().restart();
    WsClient again = connect();
    (void)again.signIn(a.email, a.password);
    ASSERT_EQ(
        errorCode(again.commit(
            uniqueBatchId(), {setWrite("users/" + b.uid, {{"pending", arrayUnion({json::value(a.uid)})}})})),
        "");
    WsClient back = connect();
    (void)registerDevice(back, kept);
    auto push = nextPush(back);
    ASSERT_TRUE(push) << "the notice waited for the device";
    EXPECT_EQ(str(push->at("message").at("data").at("from")), a.uid);
    expectNoPush(back); // what waited before the restart is gone
    WsClient other = connect();
    (void)registerDevice(other, signedOut);
    expectNoPush(other);
}

TEST(CloudPushDevices, ADamagedDevicesFileStopsTheStartAndIsKept) {
    TempDir dir;
    const fs::path data = dir.path() / "data";
    fs::create_directories(data);
    const std::string garbage(4096, 'x');
    std::ofstream(data / "push.sqlite") << garbage;
    const RunResult refused = runCloudToExit({"--listen", "127.0.0.1:0", "--data-dir", data.string()});
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_NE(refused.output.find("push.sqlite"), std::string::npos) << refused.output;
    std::ifstream in(data / "push.sqlite");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), garbage);
}

// ---- bounds ----

class CloudPushBounds : public CloudPush {
public:
    static void SetUpTestSuite() {
        ServerOptions options;
        options.extraArgs = {"--push-queue-bytes-per-device", "4096", "--push-queue-bytes", "8192",
                             "--max-devices-per-account",     "2"};
        startServer(options);
    }

protected:
    // About 1,700 bytes as a frame: two fit a device, three do not.
    static json::object padded(const std::string& n, std::size_t pad = 1500) {
        return {{"data", {{"n", n}, {"pad", std::string(pad, 'x')}}}};
    }
    static json::object sendPadded(std::initializer_list<std::string> tokens, const std::string& n,
                                   std::size_t pad = 1500) {
        return bodyOf(pushTo(server(), tokensBody(tokens, padded(n, pad))));
    }
    // The "n" of each message that waited for the installation (probes left out).
    static std::vector<std::string> waitedFor(const std::string& installation) {
        WsClient back = connect();
        (void)registerDevice(back, installation);
        std::vector<std::string> out;
        while (auto push = nextPush(back, 400ms)) {
            const std::string n = str(push->at("message").at("data").at("n"));
            if (n != "probe") {
                out.push_back(n);
            }
        }
        return out;
    }
};

TEST_F(CloudPushBounds, ADeviceKeepsItsNewestMessagesWithinItsBytes) {
    const std::string installation = newInstallation();
    const std::string token = tokenOfAwayDevice(installation);
    EXPECT_EQ(sendPadded({token}, "1"),
              (json::object{{"delivered", 0}, {"queued", 1}, {"dropped", 0}, {"evicted", 0}}));
    EXPECT_EQ(sendPadded({token}, "2"),
              (json::object{{"delivered", 0}, {"queued", 1}, {"dropped", 0}, {"evicted", 0}}));
    // The probe and "1" make room.
    EXPECT_EQ(sendPadded({token}, "3"),
              (json::object{{"delivered", 0}, {"queued", 1}, {"dropped", 0}, {"evicted", 2}}));
    EXPECT_EQ(sendPadded({token}, "4"),
              (json::object{{"delivered", 0}, {"queued", 1}, {"dropped", 0}, {"evicted", 1}}));
    // Larger than a device may keep: dropped, and what waits stays.
    EXPECT_EQ(sendPadded({token}, "big", 5000),
              (json::object{{"delivered", 0}, {"queued", 0}, {"dropped", 1}, {"evicted", 0}}));
    EXPECT_EQ(waitedFor(installation), (std::vector<std::string>{"3", "4"}));
}

TEST_F(CloudPushBounds, PastTheBytesOfAllDevicesTheOldestOfAllGoes) {
    const std::string i1 = newInstallation();
    const std::string i2 = newInstallation();
    const std::string i3 = newInstallation();
    const std::string t1 = tokenOfAwayDevice(i1);
    const std::string t2 = tokenOfAwayDevice(i2);
    const std::string t3 = tokenOfAwayDevice(i3);
    EXPECT_EQ(sendPadded({t1, t2, t3}, "A").at("evicted").as_int64(), 0);
    const auto second = sendPadded({t1, t2, t3}, "B");
    EXPECT_EQ(second.at("queued").as_int64(), 3) << toText(second);
    EXPECT_GE(second.at("evicted").as_int64(), 2) << toText(second);
    EXPECT_EQ(waitedFor(i1), (std::vector<std::string>{"B"}));
    EXPECT_EQ(waitedFor(i2), (std::vector<std::string>{"B"}));
    EXPECT_EQ(waitedFor(i3), (std::vector<std::string>{"A", "B"}));
}

TEST_F(CloudPushBounds, AnAccountHasAtMostItsNumberOfDevices) {
    WsClient first = connect();
    const Account account = registerNew(first, "devices");
    (void)registerDevice(first, newInstallation());
    WsClient second = connect();
    (void)second.signIn(account.email, account.password);
    (void)registerDevice(second, newInstallation());
    WsClient third = connect();
    (void)third.signIn(account.email, account.password);
    (void)registerDevice(third, newInstallation());
    const auto reply = bodyOf(pushTo(server(), {{"uid", account.uid}, {"data", {{"n", "1"}}}}));
    EXPECT_EQ(reply.at("delivered").as_int64(), 2) << toText(reply);
    expectNoPush(first);
    EXPECT_TRUE(nextPush(second));
    EXPECT_TRUE(nextPush(third));
}

} // namespace
} // namespace lunvik::test
