#include "server/session/client_session.h"

#include "core/codec.h"
#include "server/base/error_code.h"
#include "server/base/log.h"
#include "server/base/reply_thread.h"
#include "server/delivery/outbox.h"
#include "server/documents/engine.h"
#include "server/push/push.h"
#include "server/session/account_rates.h"
#include "server/session/session_registry.h"

#include <algorithm>

namespace lunvik::server {
namespace {

using core::wire::Failure;

// A connection receives push messages for this many devices at most: an installation needs one.
constexpr std::size_t kMaxPushTokensPerConnection = 8;
// The longest a connection refused for its rate waits before its next message is read.
constexpr auto kLongestPause = std::chrono::seconds(1);

Failure unauthenticated() {
    return {"unauthenticated", "The request needs a signed-in user.", std::nullopt};
}

Failure needsSignIn() {
    return {"ERROR_REQUIRES_RECENT_LOGIN", "This operation requires a signed-in user.", std::nullopt};
}

} // namespace

ClientSession::ClientSession(SessionServices services, std::shared_ptr<Outbox> outbox, std::string address,
                             Post post, FileHosts fileHosts)
    : _services(services), _outbox(std::move(outbox)), _address(std::move(address)), _post(std::move(post)),
      _fileHosts(std::move(fileHosts)) {}

ClientSession::~ClientSession() {
    _services.sessions.forget(this);
}

void ClientSession::reply(std::int64_t id, core::wire::ResultBody body) {
    _outbox->send(std::make_shared<const std::string>(core::codec::encodeReply({id, std::move(body)})));
}

void ClientSession::reply(std::int64_t id, Failure failure) {
    _outbox->send(std::make_shared<const std::string>(core::codec::encodeReply({id, std::move(failure)})));
}

void ClientSession::pauseThenContinue(std::chrono::steady_clock::duration pause, Done done) {
    std::weak_ptr<ClientSession> weak = weak_from_this();
    Post post = _post;
    _services.pauses->post(std::chrono::steady_clock::now() + pause, [weak, post, done = std::move(done)] {
        post([weak, done] {
            auto self = weak.lock();
            if (self && !self->_finished) {
                done(std::nullopt);
            }
        });
    });
}

AuthCallback ClientSession::onStrand(std::function<void(AuthResult)> next) {
    std::weak_ptr<ClientSession> weak = weak_from_this();
    Post post = _post;
    return [weak, post, next = std::move(next)](AuthResult result) {
        auto deliver = [weak, next, result = std::move(result)]() mutable {
            auto self = weak.lock();
            if (self && !self->_finished) {
                next(std::move(result));
            }
        };
        post(std::move(deliver));
    };
}

void ClientSession::handle(std::string_view text, Done done) {
    std::int64_t id = -1;
    core::wire::Request request;
    try {
        request = core::codec::decodeRequest(text, id);
    } catch (const core::codec::ProtocolViolation& e) {
        log::info("closing connection from " + _address + ": " + e.what());
        done(CloseRequest{errorCode(e) == ErrorCode::Malformed ? CloseRequest::kBadPayload
                                                               : CloseRequest::kPolicy,
                          e.what()});
        return;
    } catch (const core::Error& e) {
        reply(id, Failure{e.code(), e.what(), std::nullopt});
        done(std::nullopt);
        return;
    }

    // The account operations answer on an accounts thread; the next message waits for the answer,
    // so that a request after a sign-in is made as the signed-in user.
    auto signedInWithToken = [this, id, done](AuthResult result) {
        signedIn(id, std::move(result), true);
        done(std::nullopt);
    };
    if (auto* r = std::get_if<core::wire::SignUp>(&request.body)) {
        _services.accounts.signUp(r->email, r->password, _address, onStrand(std::move(signedInWithToken)));
        return;
    }
    if (auto* r = std::get_if<core::wire::SignIn>(&request.body)) {
        _services.accounts.signIn(r->email, r->password, _address, onStrand(std::move(signedInWithToken)));
        return;
    }
    if (auto* r = std::get_if<core::wire::Resume>(&request.body)) {
        auto answered = [this, id, done, token = r->token,
                         ticket = _services.sessions.ticket()](AuthResult result) {
            if (auto* ok = std::get_if<AuthOutcome>(&result)) {
                ok->token = token;
            }
            signedIn(id, std::move(result), false, ticket.get());
            done(std::nullopt);
        };
        _services.accounts.resume(r->token, onStrand(std::move(answered)));
        return;
    }
    if (auto* r = std::get_if<core::wire::UpdateProfile>(&request.body)) {
        if (!_uid) {
            reply(id, needsSignIn());
            done(std::nullopt);
            return;
        }
        _used->store(true);
        auto answered = [this, id, done](AuthResult result) {
            if (auto* ok = std::get_if<AuthOutcome>(&result)) {
                reply(id, core::wire::ResultBody(core::wire::AuthResult{ok->user, std::nullopt}));
            } else {
                reply(id, std::get<Failure>(std::move(result)));
            }
            done(std::nullopt);
        };
        _services.accounts.updateProfile(*_uid, std::move(*r), onStrand(std::move(answered)));
        return;
    }
    if (std::holds_alternative<core::wire::SignOut>(request.body)) {
        signOut(id, std::move(done));
        return;
    }

    if (auto* r = std::get_if<core::wire::Commit>(&request.body)) {
        if (auto principal = currentPrincipal()) {
            AccountRates::Clock::duration retryAfter{};
            if (_services.rates && !_services.rates->admit(principal->uid, text.size(),
                                                           AccountRates::Clock::now(), &retryAfter)) {
                reply(id,
                      Failure{"resource-exhausted",
                              "This account writes too much too fast; try again in a moment.", std::nullopt});
                // A writer that retries at once would have each refused request read and parsed:
                // the connection reads nothing more until the account could write again.
                if (_services.pauses) {
                    pauseThenContinue(std::min<AccountRates::Clock::duration>(retryAfter, kLongestPause),
                                      std::move(done));
                    return;
                }
            } else {
                _services.engine.commit(_outbox, std::move(*principal), id, std::move(*r), _fileHosts);
            }
        } else {
            reply(id, unauthenticated());
        }
    } else if (auto* r = std::get_if<core::wire::Listen>(&request.body)) {
        if (auto principal = currentPrincipal()) {
            if (refusedRead(principal->uid, id, done)) {
                return;
            }
            _services.engine.listen(_outbox, std::move(*principal), id, std::move(*r));
        } else {
            reply(id, unauthenticated());
        }
    } else if (auto* r = std::get_if<core::wire::LoadOlder>(&request.body)) {
        // Without a session there is no target to page: the engine says so.
        if (_uid && refusedRead(*_uid, id, done)) {
            return;
        }
        _services.engine.loadOlder(_outbox, id, r->target);
    } else if (auto* r = std::get_if<core::wire::Unlisten>(&request.body)) {
        _services.engine.unlisten(_outbox, id, r->target);
    } else if (auto* r = std::get_if<core::wire::PushRegister>(&request.body)) {
        registerPush(id, r->installation);
    }
    done(std::nullopt);
}

bool ClientSession::refusedRead(const std::string& uid, std::int64_t id, Done& done) {
    AccountRates::Clock::duration retryAfter{};
    if (!_services.rates || _services.rates->admitListen(uid, AccountRates::Clock::now(), &retryAfter)) {
        return false;
    }
    reply(id, Failure{"resource-exhausted", "This account reads too much too fast; try again in a moment.",
                      std::nullopt});
    // As for writes: nothing more is read from the connection until the account could read again.
    if (_services.pauses) {
        pauseThenContinue(std::min<AccountRates::Clock::duration>(retryAfter, kLongestPause),
                          std::move(done));
    } else {
        done(std::nullopt);
    }
    return true;
}

void ClientSession::signOut(std::int64_t id, Done done) {
    if (!_uid) {
        reply(id, needsSignIn());
        done(std::nullopt);
        return;
    }
    const std::optional<std::string> token = _token;
    unbindPush();
    endSession();
    if (!token) {
        reply(id, core::wire::ResultBody(core::wire::EmptyResult{}));
        done(std::nullopt);
        return;
    }
    // Revoked in storage before the reply, so that a resume after it is refused; then on every
    // other connection that uses it.
    auto answered = [this, id, done, token = *token](AuthResult) {
        _services.sessions.revoke(token);
        reply(id, core::wire::ResultBody(core::wire::EmptyResult{}));
        done(std::nullopt);
    };
    AuthCallback next = onStrand(std::move(answered));
    std::function<void()> revokedInStorage = [next] { next(AuthResult(Failure{})); };
    _services.accounts.signOut(*token, std::move(revokedInStorage));
}

// Needs no sign-in: the token belongs to the device, whoever uses it. Signed in, the device also
// receives the notices of the person it signed in as.
void ClientSession::registerPush(std::int64_t id, const std::string& installation) {
    if (!_services.push) {
        reply(id, Failure{"unimplemented", "This server does not deliver push messages.", std::nullopt});
        return;
    }
    std::string token = deviceToken(installation);
    const bool known = std::find(_pushTokens.begin(), _pushTokens.end(), token) != _pushTokens.end();
    if (!known && _pushTokens.size() >= kMaxPushTokensPerConnection) {
        reply(id, Failure{"resource-exhausted",
                          "A connection receives for at most " + std::to_string(kMaxPushTokensPerConnection) +
                              " devices.",
                          std::nullopt});
        return;
    }
    if (!known) {
        _pushTokens.push_back(token);
    }
    if (_uid) {
        _services.push->bind(token, *_uid);
    }
    // The reply first: the messages that waited for the device follow it.
    reply(id, core::wire::ResultBody(core::wire::PushRegistration{token}));
    _services.push->attach(token, _outbox);
}

void ClientSession::bindPush() {
    if (_services.push && _uid) {
        for (const std::string& token : _pushTokens) {
            _services.push->bind(token, *_uid);
        }
    }
}

// Signed out, the devices of this connection no longer receive the person's notices.
void ClientSession::unbindPush() {
    if (_services.push && _uid) {
        for (const std::string& token : _pushTokens) {
            _services.push->unbind(token, *_uid);
        }
    }
}

std::optional<core::wire::SessionUser> ClientSession::currentPrincipal() const {
    if (!_uid) {
        return std::nullopt;
    }
    _used->store(true);
    return _services.accounts.profile(*_uid);
}

void ClientSession::endSession() {
    if (_uid) {
        _services.engine.dropListens(_outbox.get(), unauthenticated());
    }
    _uid.reset();
    _token.reset();
    ++_sessionGeneration;
    _services.sessions.forget(this);
}

void ClientSession::watchSession() {
    if (!_token) {
        return;
    }
    auto checked = [this, generation = _sessionGeneration](AuthResult result) {
        if (generation != _sessionGeneration || !_token) {
            return; // signed out or in again meanwhile: that session has its own check
        }
        // Only a verdict on the session ends it; a storage that cannot answer now is asked again.
        // Also how a sign-out on another instance arrives: the devices let go as at a sign-out here.
        if (auto* failure = std::get_if<Failure>(&result); failure && failure->code == tokenExpired().code) {
            log::debug("session expired or ended elsewhere; connection from " + _address + " signed out");
            unbindPush();
            endSession();
            return;
        }
        watchSession();
    };
    _services.accounts.checkLater(*_token, _used, onStrand(std::move(checked)));
}

void ClientSession::revoked(const std::string& token) {
    if (_token == token) {
        log::debug("session ended elsewhere; connection from " + _address + " signed out");
        unbindPush();
        endSession();
    }
}

void ClientSession::signedIn(std::int64_t id, AuthResult result, bool sendToken,
                             const SessionRegistry::Ticket* ticket) {
    auto* ok = std::get_if<AuthOutcome>(&result);
    if (!ok) {
        reply(id, std::get<Failure>(std::move(result)));
        return;
    }
    std::weak_ptr<ClientSession> weak = weak_from_this();
    Post post = _post;
    auto revoke = [weak, post, token = ok->token] {
        post([weak, token] {
            if (auto self = weak.lock()) {
                self->revoked(token);
            }
        });
    };
    // Registered before anything changes: a token signed out elsewhere while it was looked up is
    // refused here, and one signed out from now on reaches this connection through `revoke`.
    if (!_services.sessions.use(this, ok->token, std::move(revoke), ticket)) {
        reply(id, tokenExpired());
        return;
    }
    if (_uid && *_uid != ok->user.uid) {
        _services.engine.dropListens(_outbox.get(), unauthenticated());
    }
    _uid = ok->user.uid;
    _token = ok->token;
    bindPush();
    ++_sessionGeneration;
    watchSession();
    core::wire::AuthResult body{ok->user, std::nullopt};
    if (sendToken) {
        body.token = ok->token;
    }
    reply(id, core::wire::ResultBody(std::move(body)));
}

void ClientSession::finish() {
    _finished = true;
    _services.engine.dropListens(_outbox.get(), std::nullopt);
    _services.sessions.forget(this);
    if (_services.push) {
        for (const std::string& token : _pushTokens) {
            _services.push->detach(token, _outbox.get());
        }
    }
}

} // namespace lunvik::server
