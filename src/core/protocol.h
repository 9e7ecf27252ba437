// The typed frames of the wire protocol (docs/protocol.md), shared by server and client.
#pragma once

#include "core/query.h"
#include "core/view.h"
#include "core/write.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lunvik::core::wire {

// The largest client message the server reads; past it, it closes the connection with code 1009.
inline constexpr std::size_t kMaxRequestBytes = 8u << 20;

// An installation secret: 256 random bits as hex. A device token has the same shape.
inline constexpr std::size_t kPushInstallationChars = 64;
inline constexpr std::size_t kPushTokenChars = 64;

[[nodiscard]] inline bool isLowerHex(std::string_view text, std::size_t length) {
    return text.size() == length && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}
[[nodiscard]] inline bool isPushInstallation(std::string_view text) {
    return isLowerHex(text, kPushInstallationChars);
}
[[nodiscard]] inline bool isPushToken(std::string_view text) {
    return isLowerHex(text, kPushTokenChars);
}

// ---- client to server ----
struct SignUp {
    std::string email;
    std::string password;
};
struct SignIn {
    std::string email;
    std::string password;
};
struct Resume {
    std::string token;
};
// A field left out is not changed; a field given as null clears it.
struct UpdateProfile {
    std::optional<std::optional<std::string>> displayName;
    std::optional<std::optional<std::string>> photoURL;
};
struct SignOut {};
struct Commit {
    std::string batchId; // chosen by the client; applied at most once per account
    std::vector<Write> writes;
};
struct Listen {
    std::int64_t target = 0;
    Query query;
    // For a query without a limit: the reader takes the result a window at a time, the newest
    // page first (see LoadOlder). A server that cannot serve the query so sends it whole.
    bool window = false;
};
struct Unlisten {
    std::int64_t target = 0;
};
// The next page of a windowed listen, after what it holds: its documents come as `added` changes
// at the end of the result, then the reply.
struct LoadOlder {
    std::int64_t target = 0;
};
// Asks for this installation's device token; the connection then receives that token's messages.
// Needs no sign-in: the token belongs to the device, not to a person.
struct PushRegister {
    std::string installation; // the installation's secret, kPushInstallationChars lowercase hex
};

using RequestBody = std::variant<SignUp, SignIn, Resume, UpdateProfile, SignOut, Commit, Listen, Unlisten,
                                 LoadOlder, PushRegister>;

struct Request {
    std::int64_t id = 0;
    RequestBody body;
};

// ---- server to client ----
struct SessionUser {
    std::string uid;
    std::optional<std::string> email;
    std::optional<std::string> displayName;
    std::optional<std::string> photoURL;
    bool operator==(const SessionUser&) const = default;
};

struct Failure {
    std::string code;
    std::string message;
    std::optional<std::string> details; // e.g. "INVALID_LOGIN_CREDENTIALS"
};

// Result payloads, by request kind.
struct AuthResult { // SignUp, SignIn, Resume, UpdateProfile
    SessionUser user;
    std::optional<std::string> token; // SignUp and SignIn only
};
struct CommitResult {
    std::uint64_t seq = 0;
    Timestamp commitTime;
};
struct EmptyResult {};
struct PushRegistration {
    std::string token;
};

// The reply to a windowed listen and to LoadOlder: whether documents remain before the window's
// start that a LoadOlder would bring.
struct WindowResult {
    bool older = false;
};

using ResultBody = std::variant<EmptyResult, AuthResult, CommitResult, PushRegistration, WindowResult>;

struct Reply {
    std::int64_t id = 0;
    std::variant<ResultBody, Failure> outcome;
};

// A large result comes in parts, one after another and in query order: every part but the last has
// `more` set, and the result is complete with the last.
struct SnapshotEvent {
    std::int64_t target = 0;
    std::uint64_t seq = 0;
    std::vector<Document> documents; // in query order
    bool more = false;
};
struct ChangesEvent {
    std::int64_t target = 0;
    std::uint64_t seq = 0;
    std::vector<Change> changes;
};
struct TargetErrorEvent {
    std::int64_t target = 0;
    Failure failure;
};

struct PushNotification {
    std::optional<std::string> title;
    std::optional<std::string> body;
    bool operator==(const PushNotification&) const = default;
};
struct PushMessage {
    std::string messageId;
    std::int64_t sentTime = 0; // milliseconds since 1970
    std::optional<PushNotification> notification;
    std::map<std::string, std::string> data;
    bool operator==(const PushMessage&) const = default;
};
struct PushEvent {
    std::string token; // the device token it was addressed to
    PushMessage message;
};

using ServerFrame = std::variant<Reply, SnapshotEvent, ChangesEvent, TargetErrorEvent, PushEvent>;

} // namespace lunvik::core::wire
