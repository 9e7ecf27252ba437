// What one WebSocket connection says and is: its request frames decoded and carried out, its
// sign-in, its listens and its push registrations. Knows nothing of sockets: the connection hands it
// each message and a way back onto its own strand, and writes what lands in the outbox.
#pragma once

#include "core/protocol.h"
#include "server/accounts/accounts.h"
#include "server/documents/rules.h"
#include "server/session/session_registry.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lunvik::server {

class AccountRates;
class Engine;
class Outbox;
class PushHub;
class ReplyThread;

struct SessionServices {
    Engine& engine;
    Accounts& accounts;
    SessionRegistry& sessions;
    PushHub* push = nullptr;       // no push registration without it
    AccountRates* rates = nullptr; // no write rates without it
    // Where a connection refused for its account's rate waits before its next message is read.
    ReplyThread* pauses = nullptr;
};

// Why the connection must close, in WebSocket close codes.
struct CloseRequest {
    static constexpr int kBadPayload = 1007; // not JSON at all
    static constexpr int kPolicy = 1008;     // JSON, but not a request frame
    int code = kPolicy;
    std::string reason;
};

class ClientSession : public std::enable_shared_from_this<ClientSession> {
public:
    // Runs a function on the connection's strand later (or drops it once the connection is gone).
    using Post = std::function<void(std::function<void()>)>;
    // Called once a message is handled, on the strand: the next one may be read; with a request,
    // the connection closes instead.
    using Done = std::function<void(std::optional<CloseRequest>)>;

    // `fileHosts`: where this connection's messages may link (documents/rules.h).
    ClientSession(SessionServices services, std::shared_ptr<Outbox> outbox, std::string address, Post post,
                  FileHosts fileHosts = {});
    ~ClientSession();
    ClientSession(const ClientSession&) = delete;
    ClientSession& operator=(const ClientSession&) = delete;

    // One message from the client, on the strand. `done` may run before this returns.
    void handle(std::string_view text, Done done);
    // The connection is gone: its listens end, its session and push tokens are let go.
    void finish();

    [[nodiscard]] const std::optional<std::string>& uid() const { return _uid; }

private:
    void reply(std::int64_t id, core::wire::ResultBody body);
    void reply(std::int64_t id, core::wire::Failure failure);
    // `next` on the strand, for as long as this session lives.
    AuthCallback onStrand(std::function<void(AuthResult)> next);

    // `ticket`: taken before a resume looked the token up, so that a sign-out meanwhile is seen.
    void signedIn(std::int64_t id, AuthResult result, bool sendToken,
                  const SessionRegistry::Ticket* ticket = nullptr);
    void signOut(std::int64_t id, Done done);
    // `done` on the strand after `pause`, unless the session is gone by then.
    void pauseThenContinue(std::chrono::steady_clock::duration pause, Done done);
    // Whether the account's rate of listens refused this one (answered, and `done` taken care of).
    bool refusedRead(const std::string& uid, std::int64_t id, Done& done);
    void registerPush(std::int64_t id, const std::string& installation);
    void bindPush();
    void unbindPush();
    [[nodiscard]] std::optional<core::wire::SessionUser> currentPrincipal() const;
    void endSession();
    void revoked(const std::string& token);
    // Re-checks the session now and then while it lasts: one that expires or is revoked while the
    // connection stays open signs the connection out.
    void watchSession();

    SessionServices _services;
    std::shared_ptr<Outbox> _outbox;
    std::string _address;
    Post _post;
    FileHosts _fileHosts;
    std::optional<std::string> _uid;
    std::optional<std::string> _token;
    std::uint64_t _sessionGeneration = 0; // bumped at each sign-in and sign-out; ends older checks
    // Set by the requests made as the signed-in user: the next check refreshes the session's last use.
    std::shared_ptr<std::atomic<bool>> _used = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::string> _pushTokens;
    bool _finished = false;
};

} // namespace lunvik::server
