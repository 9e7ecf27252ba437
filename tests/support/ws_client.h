// A small synchronous WebSocket client for tests against a real lunvik-cloud: one request at a time
// or pipelined, every server frame queued until a test asks for it. Beast stays inside ws_client.cpp.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lunvik::test {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

inline constexpr Millis kDefaultTimeout = 15s;

// A signed-in account as the server returned it.
struct Account {
    std::string uid;
    std::string email;
    std::string password;
    std::string token;
    boost::json::object user;
};

// How the server ended the connection: the close code of its close frame, 1006 when the connection
// ended without one.
struct CloseInfo {
    int code = 0;
    std::string reason;
};

class WsClient {
public:
    WsClient();
    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;
    WsClient(WsClient&&) noexcept;
    WsClient& operator=(WsClient&&) noexcept;

    // Sent with the handshake of every later connect (a proxy's X-Forwarded-For, say).
    void setHandshakeHeader(std::string name, std::string value);
    // Plain ws://, or wss:// without certificate verification. Throw std::runtime_error on failure.
    void connect(const std::string& host, std::uint16_t port, const std::string& path = "/v1/ws");
    void connectTls(const std::string& host, std::uint16_t port, const std::string& path = "/v1/ws");

    // One text message, as given.
    void sendRaw(std::string_view text);
    // One text message in frames of `fragmentBytes` (the last one holds the rest).
    void sendFragmented(std::string_view text, std::size_t fragmentBytes);
    // Sends {"id": <next id>, "op": op, ...fields} and returns the id.
    std::int64_t request(std::string_view op, boost::json::object fields = {});
    // The reply to `id`; frames that come first stay queued. Throws on timeout or close.
    [[nodiscard]] boost::json::object awaitReply(std::int64_t id, Millis timeout = kDefaultTimeout);
    // request + awaitReply.
    [[nodiscard]] boost::json::object call(std::string_view op, boost::json::object fields = {},
                                           Millis timeout = kDefaultTimeout);
    // The next event (snapshot, changes, targetError) for `target`; other frames stay queued.
    [[nodiscard]] boost::json::object awaitEvent(std::int64_t target, Millis timeout = kDefaultTimeout);
    // The next frame of any kind, or nullopt when none came within `timeout` (or the server closed).
    [[nodiscard]] std::optional<boost::json::object> nextFrame(Millis timeout);
    // Fails the running test with the frame when any frame arrives within `wait`.
    void expectNoFrame(Millis wait = 300ms);
    // Frames received and not yet taken.
    [[nodiscard]] std::size_t queued() const;

    // Waits until the server closes the connection (frames before that stay queued); nullopt when it
    // is still open after `timeout`.
    [[nodiscard]] std::optional<CloseInfo> awaitClose(Millis timeout = kDefaultTimeout);
    [[nodiscard]] bool isOpen() const;
    [[nodiscard]] const std::optional<CloseInfo>& closed() const;
    // A normal close from our side (1000); quietly does nothing when already closed.
    void close();

    // ---- common flows; each throws std::runtime_error with the reply when the server refuses ----
    Account signUp(const std::string& email, const std::string& password);
    Account signIn(const std::string& email, const std::string& password);
    boost::json::object resume(const std::string& token); // the user
    // The whole reply ({"result"} or {"error"}).
    [[nodiscard]] boost::json::object commit(const std::string& batchId, boost::json::array writes,
                                             Millis timeout = kDefaultTimeout);
    // Listens and returns the snapshot event (the parts of a large one joined, with "parts": n).
    boost::json::object listen(std::int64_t target, boost::json::object query,
                               Millis timeout = kDefaultTimeout);
    void unlisten(std::int64_t target);

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

// ---- helpers for building and reading frames ----

// The error code of a reply, or "" when it is a result.
[[nodiscard]] std::string errorCode(const boost::json::object& reply);
// The result object of a reply; throws with the reply when it is an error.
[[nodiscard]] const boost::json::object& resultOf(const boost::json::object& reply);
// The string a JSON value holds, or its JSON text when it is no string (for comparisons in tests).
[[nodiscard]] std::string str(const boost::json::value& value);
// Compact JSON text, for failure messages.
[[nodiscard]] std::string toText(const boost::json::value& value);
[[nodiscard]] boost::json::value parseJson(std::string_view text);

// A new e-mail address no other test uses: "<prefix>.<n>.<random>@example.test".
[[nodiscard]] std::string uniqueEmail(std::string_view prefix = "user");
// A new batch id ("b-<n>-<random>").
[[nodiscard]] std::string uniqueBatchId();

// Write objects for commits.
[[nodiscard]] boost::json::object setWrite(const std::string& path, boost::json::object fields,
                                           bool merge = true);
[[nodiscard]] boost::json::object updateWrite(const std::string& path, boost::json::object fields);
[[nodiscard]] boost::json::object deleteWrite(const std::string& path);
// Field transforms.
[[nodiscard]] boost::json::object serverTimestamp();
[[nodiscard]] boost::json::object arrayUnion(boost::json::array elements);
[[nodiscard]] boost::json::object arrayRemove(boost::json::array elements);

// ---- plain HTTP ----
struct HttpResponse {
    int status = 0;
    std::string body;
    std::string contentType;
};
[[nodiscard]] HttpResponse httpGet(const std::string& host, std::uint16_t port, const std::string& target,
                                   Millis timeout = kDefaultTimeout);

} // namespace lunvik::test
