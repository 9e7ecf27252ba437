// Malformed and oversize input: protocol violations close the connection with the right code; every
// other mistake gets an error reply, applies nothing, and the connection goes on.
#include "support/cloud_fixture.h"

#include <arpa/inet.h>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>

namespace lunvik::test {
namespace {

namespace json = boost::json;

class CloudInput : public CloudTest {};

TEST_F(CloudInput, ProtocolViolationsCloseTheConnection) {
    struct Case {
        std::string frame;
        int code;
    };
    const std::vector<Case> cases = {
        {"not json", 1007},
        {R"({"id": 1, "op": "signIn")", 1007},
        {"", 1007},
        {"[1, 2]", 1008},
        {"42", 1008},
        {R"({"op": "signIn", "email": "a@b.test", "password": "secret1"})", 1008},
        {R"({"id": "7", "op": "signIn"})", 1008},
        {R"({"id": 1.5, "op": "signIn"})", 1008},
        {R"({"id": null, "op": "signIn"})", 1008},
    };
    for (const auto& c : cases) {
        WsClient client = connect();
        client.sendRaw(c.frame);
        const auto closed = client.awaitClose(10s);
        ASSERT_TRUE(closed.has_value()) << "still open after \"" << c.frame << "\"";
        EXPECT_EQ(closed->code, c.code) << "after \"" << c.frame << "\": " << closed->reason;
    }
    // The server itself goes on.
    WsClient client = connect();
    EXPECT_FALSE(signUpNew(client, "after-violations").uid.empty());
}

std::string nested(int depth) {
    std::string text = "1";
    for (int i = 0; i < depth; ++i) {
        text = "[" + text + "]";
    }
    return text;
}

TEST_F(CloudInput, MistakesGetAnErrorAndTheConnectionGoesOn) {
    WsClient client = connect();
    const Account me = signUpNew(client, "careless");
    const std::string mine = "users/" + me.uid;
    ASSERT_EQ(errorCode(client.commit(uniqueBatchId(), {setWrite(mine, {{"kept", 1}})})), "");

    const std::string commitHead = R"("op": "commit", "batch": "b-input-)";
    auto commitOf = [&](const std::string& writes) {
        return commitHead + uniqueBatchId() + R"(", "writes": )" + writes;
    };
    auto setOf = [&](const std::string& path, const std::string& fields) {
        return commitOf(R"([{"set": ")" + path + R"(", "fields": )" + fields + R"(, "merge": true}])");
    };
    std::string manyWrites = "[";
    for (int i = 0; i < 501; ++i) {
        manyWrites += std::string(i ? "," : "") + R"({"set": ")" + mine + R"(", "fields": {"n": )" +
                      std::to_string(i) + "}}";
    }
    manyWrites += "]";
    const std::string big(1'100'000, 'x');
    const std::string deepSegments = [] {
        std::string p = "users/a";
        for (int i = 0; i < 8; ++i) {
            p += "/c" + std::to_string(i) + "/d";
        }
        return p; // 18 segments
    }();

    struct Case {
        std::string what;
        std::string body; // the frame without its id
        std::vector<std::string> codes;
    };
    const std::vector<std::string> invalid{"invalid-argument"};
    const std::vector<std::string> tooBig{"resource-exhausted", "invalid-argument"};
    const std::vector<Case> cases = {
        {"no op", R"("x": 1)", invalid},
        {"unknown op", R"("op": "fly")", invalid},
        {"op of the wrong type", R"("op": 5)", invalid},
        {"e-mail of the wrong type", R"("op": "signIn", "email": 5, "password": "secret1")", invalid},
        {"batch id of the wrong type", R"("op": "commit", "batch": 5, "writes": [])", invalid},
        {"batch id with a space",
         R"("op": "commit", "batch": "a b", "writes": [{"delete": ")" + mine + R"("}])", invalid},
        {"batch id too long",
         R"("op": "commit", "batch": ")" + std::string(65, 'a') + R"(", "writes": [{"delete": ")" + mine +
             R"("}])",
         invalid},
        {"empty batch id", R"("op": "commit", "batch": "", "writes": [{"delete": ")" + mine + R"("}])",
         invalid},
        {"writes not a list", commitOf(R"({"delete": "x"})"), invalid},
        {"no writes", commitOf("[]"), invalid},
        {"too many writes", commitOf(manyWrites), tooBig},
        {"unknown write kind", commitOf(R"([{"frob": ")" + mine + R"("}])"), invalid},
        {"fields not an object", commitOf(R"([{"set": ")" + mine + R"(", "fields": [1]}])"), invalid},
        {"empty path segment", setOf("users//x", R"({"a": 1})"), invalid},
        {"dot-dot segment", setOf("users/..", R"({"a": 1})"), invalid},
        {"trailing slash", setOf(mine + "/", R"({"a": 1})"), invalid},
        {"a collection path", setOf("users", R"({"a": 1})"), invalid},
        {"a control character", setOf("users/a\\u0001b", R"({"a": 1})"), invalid},
        {"too many segments", setOf(deepSegments, R"({"a": 1})"), invalid},
        {"segment too long", setOf("users/" + std::string(300, 'a'), R"({"a": 1})"), invalid},
        {"a dotted field name", setOf(mine, R"({"a.b": 1})"), invalid},
        {"an empty field name", setOf(mine, R"({"": 1})"), invalid},
        {"an unknown $ form", setOf(mine, R"({"a": {"$foo": 1}})"), invalid},
        {"a top-level field name beginning with $", setOf(mine, R"({"$a": 1})"), invalid},
        {"a top-level $map name", setOf(mine, R"({"$map": {"a": 1}})"), invalid},
        {"a bad timestamp", setOf(mine, R"({"a": {"$ts": [1, 1000000000]}})"), invalid},
        {"a value nested just past the limit", setOf(mine, R"({"a": )" + nested(22) + "}"), invalid},
        {"a value nested far past the limit", setOf(mine, R"({"a": )" + nested(40) + "}"), invalid},
        {"a document over 1 MiB", setOf(mine, R"({"big": ")" + big + R"("})"), tooBig},
        {"a batch whose second document is over 1 MiB",
         commitOf(R"([{"set": ")" + mine + R"(", "fields": {"first": 1}}, {"set": ")" + mine +
                  R"(", "fields": {"big": ")" + big + R"("}}])"),
         tooBig},
        {"listen without a target", R"("op": "listen", "query": {"collection": "users"})", invalid},
        {"listen on a document path",
         R"("op": "listen", "target": 1, "query": {"collection": ")" + mine + R"("})", invalid},
        {"listen with limit 0",
         R"("op": "listen", "target": 1, "query": {"collection": "users", "limit": 0})", invalid},
        {"listen with a huge limit",
         R"("op": "listen", "target": 1, "query": {"collection": "users", "limit": 100001})", invalid},
        {"listen with an unknown operator",
         R"("op": "listen", "target": 1, "query": {"collection": "users", "where": [["a", "==", 1]]})",
         invalid},
        {"listen with a bad order",
         R"("op": "listen", "target": 1, "query": {"collection": "users", "orderBy": ["a", "up"]})", invalid},
        {"profile name of the wrong type", R"("op": "updateProfile", "displayName": 5)", invalid},
    };
    std::int64_t id = 1000;
    for (const auto& c : cases) {
        ++id;
        client.sendRaw("{\"id\": " + std::to_string(id) + ", " + c.body + "}");
        json::object reply;
        try {
            reply = client.awaitReply(id);
        } catch (const std::exception& e) {
            FAIL() << c.what << ": " << e.what();
        }
        const std::string code = errorCode(reply);
        EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), code), c.codes.end())
            << c.what << ": got " << (code.empty() ? toText(reply) : code);
        const auto* error = reply.if_contains("error");
        if (error != nullptr) {
            EXPECT_FALSE(error->at("message").as_string().empty()) << c.what;
        }
    }
    // Nothing of the refused requests was applied, no listen was opened, and the connection works.
    EXPECT_EQ(readData(client, mine), (json::object{{"kept", 1}}));
    EXPECT_EQ(errorCode(client.commit(uniqueBatchId(), {setWrite(mine, {{"later", true}})})), "");
    EXPECT_NO_THROW((void)client.listen(1, {{"collection", "users"}}));
    EXPECT_EQ(client.queued(), 0u);
}

TEST_F(CloudInput, AnOversizeMessageClosesWith1009) {
    WsClient client = connect();
    const Account me = signUpNew(client, "oversize");
    // Just under the limit is read (and refused as a document too large) ...
    const std::string fits(7u << 20, 'y');
    const auto reply = client.commit(uniqueBatchId(), {setWrite("users/" + me.uid, {{"big", fits}})}, 60s);
    EXPECT_TRUE(errorCode(reply) == "resource-exhausted" || errorCode(reply) == "invalid-argument")
        << errorCode(reply);
    ASSERT_TRUE(client.isOpen());

    // ... one over it ends the connection. Sent in fragments whose last, small one crosses the limit,
    // so that our writing is done before the server answers.
    std::string over = R"({"id": 5, "op": "commit", "batch": "over", "writes": [{"set": "users/)" + me.uid +
                       R"(", "fields": {"big": ")";
    const std::string tail = R"("}}]})";
    over += std::string((8u << 20) - over.size(), 'z');
    over += std::string(1024 - tail.size(), 'z') + tail;
    client.sendFragmented(over, 1u << 20);
    const auto closed = client.awaitClose(30s);
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(closed->code, 1009) << closed->reason;

    WsClient next = connect();
    (void)next.resume(me.token);
    EXPECT_FALSE(readDocument(next, "users/" + me.uid).has_value());
}

TEST_F(CloudInput, AnOversizeMessageInOneFrameStillGetsItsCloseCode) {
    WsClient client = connect();
    // The header announces too much: the server answers at once, while the payload still comes.
    std::string over =
        R"({"id": 5, "op": "commit", "batch": "one", "writes": [{"set": "users/x", "fields": {"big": ")";
    over += std::string((9u << 20) - over.size(), 'z');
    over += R"("}}]})";
    try {
        client.sendRaw(over);
    } catch (const std::exception&) {
        // The server may stop reading before all of it went out; what counts is the close it sent.
    }
    const auto closed = client.awaitClose(30s);
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(closed->code, 1009) << closed->reason;
}

// A raw connection: the upgrade by hand, then bytes as given, for frames no WebSocket library sends.
class RawSocket {
public:
    RawSocket(const std::string& host, std::uint16_t port) {
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
        if (_fd < 0 || ::connect(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("cannot connect");
        }
        const std::string upgrade =
            "GET /v1/ws HTTP/1.1\r\nHost: " + host +
            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        send(upgrade);
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) {
            char c;
            if (::recv(_fd, &c, 1, 0) != 1) {
                throw std::runtime_error("no upgrade answer");
            }
            head += c;
        }
        if (head.rfind("HTTP/1.1 101", 0) != 0) {
            throw std::runtime_error("upgrade refused: " + head);
        }
    }
    ~RawSocket() { ::close(_fd); }
    RawSocket(const RawSocket&) = delete;
    RawSocket& operator=(const RawSocket&) = delete;

    void send(std::string_view bytes) {
        if (::send(_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
            throw std::runtime_error("cannot send");
        }
    }

    // The close code of the first close frame the server sends within `timeout`; nullopt without one.
    std::optional<int> awaitCloseCode(std::chrono::seconds timeout) {
        timeval tv{static_cast<time_t>(timeout.count()), 0};
        ::setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string in;
        char chunk[4096];
        for (;;) {
            // Server frames are unmasked; a close frame is small: 0x88, length, two bytes of code.
            if (in.size() >= 4 && static_cast<unsigned char>(in[0]) == 0x88) {
                return (static_cast<unsigned char>(in[2]) << 8) | static_cast<unsigned char>(in[3]);
            }
            const ssize_t n = ::recv(_fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                return std::nullopt;
            }
            in.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int _fd = -1;
};

TEST_F(CloudInput, AFrameHeaderAnnouncingTooMuchIsAnsweredAtOnce) {
    RawSocket raw(server().host(), server().port());
    // FIN and binary, masked, a 64-bit length of 9 MiB, a masking key: and then no payload at all.
    std::string header = {static_cast<char>(0x82), static_cast<char>(0x80 | 127)};
    const std::uint64_t length = 9u << 20;
    for (int shift = 56; shift >= 0; shift -= 8) {
        header += static_cast<char>((length >> shift) & 0xFF);
    }
    header += std::string("\x01\x02\x03\x04", 4);
    raw.send(header);
    EXPECT_EQ(raw.awaitCloseCode(std::chrono::seconds(20)), std::optional<int>(1009));
}

} // namespace
} // namespace lunvik::test
