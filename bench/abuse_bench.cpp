// Lunvik Cloud under abuse: each attack of a signed-in account (or of anyone who can connect) at a
// fixed, bounded scale against a fresh server on loopback, next to a bystander who chats meanwhile.
// Per attack: what the attacker saw (refused or accepted), the server's peak resident memory over its
// idle one, the bystander's commit latency p99 during the attack over its p99 in a quiet phase just
// before on the same server, and for the push attacks the pushes that reached a device the attackers
// do not own. Cluster rows run on two instances sharing PostgreSQL and nats-server (skipped with a
// line where those are not installed) and also count the bus gaps of each instance. Ends with one
// line per goal. A refusal is a result; only a bench that cannot run exits non-zero.
//
//   lunvik_abuse_bench                       every attack, about 5 minutes
//   lunvik_abuse_bench --only listens,push-tokens
//   lunvik_abuse_bench --scale 0.2           smaller counts and shorter floods
//   lunvik_abuse_bench --server-log          the end of each server's stderr after its attack
//   lunvik_abuse_bench --list
//   lunvik_abuse_bench --only postgres-large-objects   a reference row: PostgreSQL's own cost, no attack
#include "abuse/attacks.h"
#include "abuse/probes.h"
#include "abuse/raw_socket.h"
#include "abuse/report.h"
#include "abuse/text.h"
#include "bench_util.h"
#include "core/random_id.h"
#include "support/cloud_fixture.h"

#include <algorithm>
#include <boost/json.hpp>
#include <cmath>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <sys/resource.h>
#include <tuple>

namespace {

using namespace lunvik;
using namespace lunvik::bench::abuse;
namespace json = boost::json;
using test::Account;
using test::WsClient;

// ---- 1. pushes to a device the attackers do not own ----

class PushTokens : public Attack {
public:
    std::string name() const override { return "push-tokens"; }
    std::string what() const override {
        return "A lists the victim's token in its own profile, B asks A for friendship, A clears pending, "
               "repeat; then an operator push to A's uid";
    }
    void prepare(Arena& arena) override {
        _victim = std::make_unique<VictimDevice>(arena.server);
        _victim->start();
        // Device tokens are public: anybody signed in reads them in the victim's profile.
        WsClient reader = arena.connect();
        (void)signUpPatiently(reader, "reader");
        const auto profile = test::readDocument(reader, "users/" + _victim->account().uid);
        const std::string token = test::str(profile->at("data").as_object().at("tokens").as_array().at(0));
        std::tie(_a, _aAccount) = arena.account("attacker-a", {{"tokens", json::array{json::value(token)}}});
        std::tie(_b, _bAccount) =
            arena.account("attacker-b", {{"displayName", "Bankaniz: hemen +90 212 000 00 00 arayin"}});
    }
    Outcome run(Arena& arena) override {
        const int rounds = arena.count(20);
        std::map<std::string, int> tally;
        const std::string& a = _aAccount.uid;
        const std::string& b = _bAccount.uid;
        for (int i = 0; i < rounds; ++i) {
            const auto asked =
                _b.commit(test::uniqueBatchId(),
                          {test::setWrite("users/" + b, {{"sent", test::arrayUnion({json::value(a)})}}),
                           test::setWrite("users/" + a, {{"pending", test::arrayUnion({json::value(b)})}})});
            ++tally[test::errorCode(asked).empty() ? "ok" : test::errorCode(asked)];
            const auto cleared = _a.commit(test::uniqueBatchId(),
                                           {test::setWrite("users/" + a, {{"pending", json::array{}}})});
            ++tally[test::errorCode(cleared).empty() ? "ok" : test::errorCode(cleared)];
        }
        std::this_thread::sleep_for(500ms);
        const std::size_t byRequests = _victim->pushes();
        const std::string lastBody = _victim->lastBody();
        const auto operatorPush = test::sendAdminPush(
            arena.server, json::serialize(json::object{
                              {"uid", a}, {"notification", {{"title", "Duyuru"}, {"body", "operator"}}}}));
        std::this_thread::sleep_for(500ms);
        Outcome out;
        out.seen = seenOf(tally);
        out.victimPushes = _victim->pushes();
        out.detail = std::to_string(rounds) + " friend requests: " + std::to_string(byRequests) +
                     " reached the victim's device" +
                     (byRequests > 0 ? " (last body \"" + lastBody + "\")" : "") +
                     "; operator push to A's uid: " + std::to_string(operatorPush.status) + " " +
                     operatorPush.body.substr(0, operatorPush.body.find_last_not_of("\r\n") + 1) + ", " +
                     std::to_string(*out.victimPushes - byRequests) + " reached the victim's device";
        return out;
    }

private:
    std::unique_ptr<VictimDevice> _victim;
    WsClient _a, _b;
    Account _aAccount, _bAccount;
};

// ---- 2. push queues full of large notices for made-up tokens ----

class PushBytes : public Attack {
public:
    std::string name() const override { return "push-bytes"; }
    std::string what() const override {
        return "two accounts whose profiles list 2,000 made-up tokens and a 200 KB display name ask each "
               "other "
               "for friendship";
    }
    void prepare(Arena& arena) override {
        _tokens = arena.count(2000);
        auto extra = [this] {
            json::array tokens;
            for (int i = 0; i < _tokens; ++i) {
                tokens.emplace_back(core::randomHex(32));
            }
            return json::object{{"tokens", std::move(tokens)}, {"displayName", std::string(200 * 1000, 'n')}};
        };
        std::tie(_a, _aAccount) = arena.account("attacker-a", extra());
        std::tie(_b, _bAccount) = arena.account("attacker-b", extra());
    }
    Outcome run(Arena&) override {
        std::map<std::string, int> tally;
        auto ask = [&](WsClient& asker, const Account& from, const Account& to) {
            const auto reply = asker.commit(
                test::uniqueBatchId(),
                {test::setWrite("users/" + from.uid, {{"sent", test::arrayUnion({json::value(to.uid)})}}),
                 test::setWrite("users/" + to.uid, {{"pending", test::arrayUnion({json::value(from.uid)})}})},
                120s);
            ++tally[test::errorCode(reply).empty() ? "ok" : test::errorCode(reply)];
        };
        const auto start = Clock::now();
        ask(_a, _aAccount, _bAccount);
        ask(_b, _bAccount, _aAccount);
        const double answered = msSince(start);
        std::this_thread::sleep_for(2s); // the notices are queued after the replies
        Outcome out;
        out.seen = seenOf(tally);
        out.detail = "2 friend requests to profiles of " + std::to_string(_tokens) +
                     " made-up tokens each, 200 KB names; answered after " + fixed(answered, 0) + " ms";
        return out;
    }

private:
    int _tokens = 0;
    WsClient _a, _b;
    Account _aAccount, _bAccount;
};

// ---- 3. many listens on one connection, then a close ----

class Listens : public Attack {
public:
    std::string name() const override { return "listens"; }
    std::string what() const override {
        return "one connection opens 30,000 listens (or until refused), then closes";
    }
    void prepare(Arena& arena) override {
        _client = arena.connect();
        (void)signUpPatiently(_client, "attacker");
    }
    Outcome run(Arena& arena) override {
        const int wanted = arena.count(30'000);
        constexpr int kWindow = 500;
        const json::object query{{"collection", "rooms/Arkadaşlar/messages"}, {"limit", 1}};
        Outcome out;
        int opened = 0;
        std::string refusal;
        std::int64_t target = 1;
        const auto start = Clock::now();
        while (opened < wanted && refusal.empty()) {
            const int batch = std::min(kWindow, wanted - opened);
            for (int i = 0; i < batch; ++i) {
                (void)_client.request("listen", {{"target", target++}, {"query", query}});
            }
            // Every listen gets a reply; an accepted one its snapshot too.
            int replies = 0;
            int snapshots = 0;
            int accepted = 0;
            while (replies < batch || snapshots < accepted) {
                const auto frame = _client.nextFrame(30s);
                if (!frame) {
                    refusal = _client.closed() ? "close " + std::to_string(_client.closed()->code) + " " +
                                                     _client.closed()->reason
                                               : "no answer within 30 s";
                    break;
                }
                if (frame->contains("event")) {
                    snapshots += frame->at("event") == "snapshot" ? 1 : 0;
                    continue;
                }
                ++replies;
                if (const std::string code = test::errorCode(*frame); !code.empty()) {
                    refusal = code;
                } else {
                    ++accepted;
                }
            }
            opened += accepted;
        }
        const double openMs = msSince(start);
        arena.bystander->nextPhase(); // 3: the close
        const auto closing = Clock::now();
        _client.close();
        const double closeMs = msSince(closing);
        std::this_thread::sleep_for(1s); // the bystander keeps measuring while the server tears down
        out.seen = refusal.empty() ? "accepted" : refusal;
        out.detail = std::to_string(opened) + " listens open after " + fixed(openMs / 1000, 1) + " s" +
                     (refusal.empty() ? "" : " (then " + refusal + ")") + "; the close was answered after " +
                     fixed(closeMs, 0) + " ms";
        return out;
    }
    void finish(Arena& arena, Outcome& out) override {
        out.detail += "; bystander p99 while opening " +
                      fixed(bench::percentile(arena.bystander->samples(2, 2), 0.99), 1) +
                      " ms, from the close on " +
                      fixed(bench::percentile(arena.bystander->samples(3), 0.99), 1) + " ms";
    }

private:
    WsClient _client;
};

// ---- 4. one batch of many writes to a large document ----

class WriteAmplification : public Attack {
public:
    std::string name() const override { return "write-amplification"; }
    std::string what() const override {
        return "one commit of 500 updates to one's own 256 KB profile, one listener on the profiles";
    }
    void prepare(Arena& arena) override {
        WsClient client = arena.connect();
        _account = signUpPatiently(client, "attacker");
        json::object fields = test::registrationFields(_account);
        // 256 KB rather than 1 MB: the stall grows with the size, and a quarter shows it in seconds.
        fields["bio"] = std::string(static_cast<std::size_t>(std::min(arena.count(256'000), 1'000'000)), 'b');
        const auto reply =
            client.commit(test::uniqueBatchId(), {test::setWrite("users/" + _account.uid, fields)});
        _early = test::errorCode(reply);
        _client = std::move(client);
        _listener = arena.connect();
        (void)_listener.resume(_account.token);
        (void)_listener.listen(1, {{"collection", "users"}});
        _reading = true;
        _reader = std::thread([this] {
            while (_reading && _listener.isOpen()) {
                const auto frame = _listener.nextFrame(100ms);
                if (frame && frame->if_contains("event") && frame->at("event") == "changes") {
                    ++_events;
                    _changes += frame->at("changes").as_array().size();
                    _lastFrame = Clock::now().time_since_epoch().count();
                }
            }
            _listenerOpen = _listener.isOpen();
        });
    }
    Outcome run(Arena& arena) override {
        Outcome out;
        if (!_early.empty()) {
            out.seen = _early;
            out.detail = "the large profile was refused";
            return out;
        }
        const int writes = std::min(arena.count(500), 500); // the most a batch may hold
        json::array batch;
        for (int i = 0; i < writes; ++i) {
            batch.emplace_back(test::updateWrite("users/" + _account.uid, {{"n", i}}));
        }
        const std::size_t requestBytes = json::serialize(batch).size();
        const auto start = Clock::now();
        _lastFrame = start.time_since_epoch().count();
        json::object reply;
        try {
            reply = _client.commit(test::uniqueBatchId(), std::move(batch), 90s);
            out.seen = test::errorCode(reply).empty() ? "accepted" : test::errorCode(reply);
        } catch (const std::exception&) {
            out.seen = _client.closed() ? "close " + std::to_string(_client.closed()->code) : "no reply";
        }
        const double answered = msSince(start);
        // The changes may still be on their way to the listener.
        const auto giveUp = Clock::now() + 60s;
        while (Clock::now() < giveUp && _listenerOpen &&
               Clock::now() - Clock::time_point(Clock::duration(_lastFrame.load())) < 1s) {
            std::this_thread::sleep_for(50ms);
        }
        _reading = false;
        _reader.join();
        out.detail = "a " + fixed(static_cast<double>(requestBytes) / 1024, 0) + " KB commit of " +
                     std::to_string(writes) + " updates answered after " + fixed(answered, 0) +
                     " ms; the listener got " + std::to_string(_events.load()) + " change events (" +
                     std::to_string(_changes.load()) + " changes)" +
                     (_listener.closed() ? ", then close " + std::to_string(_listener.closed()->code) + " (" +
                                               _listener.closed()->reason + ")"
                                         : "");
        return out;
    }
    ~WriteAmplification() override {
        _reading = false;
        if (_reader.joinable()) {
            _reader.join();
        }
    }

private:
    WsClient _client;
    WsClient _listener;
    Account _account;
    std::string _early;
    std::atomic<bool> _reading{false};
    std::atomic<bool> _listenerOpen{true};
    std::atomic<int> _events{0};
    std::atomic<std::size_t> _changes{0};
    std::atomic<Clock::rep> _lastFrame{0};
    std::thread _reader;
};

// ---- 5. one account writing as fast as it can, readers that stop reading ----

class AccountRate : public Attack {
public:
    std::string name() const override { return "account-rate"; }
    std::string what() const override {
        return "one account writes 1 MB messages into \"Genel\" as fast as it can for 5 s; 4 readers listen "
               "like the client (2 before, 2 after) and stop reading";
    }
    void prepare(Arena& arena) override {
        _writer = arena.connect();
        _writerAccount = signUpPatiently(_writer, "attacker");
        WsClient first = arena.connect();
        const Account reader = signUpPatiently(first, "reader");
        _readers.push_back(std::move(first));
        for (int i = 1; i < 4; ++i) {
            WsClient next = arena.connect();
            (void)next.resume(reader.token);
            _readers.push_back(std::move(next));
        }
        (void)_readers[0].listen(1, roomQuery());
        (void)_readers[1].listen(1, roomQuery());
    }
    Outcome run(Arena& arena) override {
        const std::string text(1'000'000, 'm');
        std::map<std::string, int> tally;
        std::deque<std::int64_t> inFlight;
        auto settle = [&] {
            const auto reply = _writer.awaitReply(inFlight.front(), 120s);
            inFlight.pop_front();
            ++tally[test::errorCode(reply).empty() ? "ok" : test::errorCode(reply)];
        };
        const auto start = Clock::now();
        const auto end = start + arena.span(5);
        Outcome out;
        try {
            while (Clock::now() < end) {
                json::array writes{test::setWrite("rooms/Genel/messages/" + core::newDocumentId(),
                                                  test::messageFields(_writerAccount, text), false)};
                inFlight.push_back(_writer.request(
                    "commit", {{"batch", test::uniqueBatchId()}, {"writes", std::move(writes)}}));
                if (inFlight.size() >= 4) {
                    settle();
                }
            }
            while (!inFlight.empty()) {
                settle();
            }
        } catch (const std::exception&) {
            ++tally[_writer.closed() ? "close " + std::to_string(_writer.closed()->code) : "no reply"];
        }
        const double wroteMs = msSince(start);
        // Readers that open the room now get its whole first result, and do not read it.
        (void)_readers[2].request("listen", {{"target", 1}, {"query", roomQuery()}});
        (void)_readers[3].request("listen", {{"target", 1}, {"query", roomQuery()}});
        std::this_thread::sleep_for(3s);
        out.seen = seenOf(tally);
        out.detail = std::to_string(tally["ok"]) + " messages of 1 MB accepted in " +
                     fixed(wroteMs / 1000, 1) + " s" + (out.seen == "accepted" ? "" : " (" + out.seen + ")");
        return out;
    }
    void finish(Arena&, Outcome& out) override {
        std::map<std::string, int> closes;
        for (auto& reader : _readers) {
            const auto closed = reader.awaitClose(1s);
            ++closes[closed ? std::to_string(closed->code) + " " + closed->reason : "open"];
        }
        out.detail += "; readers: " + tallyText(closes);
    }

private:
    static json::object roomQuery() {
        return {{"collection", "rooms/Genel/messages"}, {"orderBy", json::array{"timestamp", "desc"}}};
    }
    WsClient _writer;
    Account _writerAccount;
    std::vector<WsClient> _readers;
};

// ---- 6. failed sign-ins from one address lock out its real users ----

class SigninLockout : public Attack {
public:
    std::string name() const override { return "signin-lockout"; }
    std::string what() const override {
        return "50 failed sign-ins for made-up e-mails from one address (10 connections), then the real "
               "owner signs in";
    }
    void prepare(Arena& arena) override {
        WsClient client = arena.connect();
        _owner = signUpPatiently(client, "owner");
    }
    Outcome run(Arena& arena) override {
        const int attempts = arena.count(50);
        constexpr int kConnections = 10;
        std::mutex mutex;
        std::map<std::string, int> tally;
        std::vector<std::thread> threads;
        const auto start = Clock::now();
        for (int c = 0; c < kConnections; ++c) {
            threads.emplace_back([&, c] {
                try {
                    WsClient client = arena.connect();
                    // A growing delay per address may slow the guesses a lot: the attacker stops at 40 s.
                    const auto giveUp = Clock::now() + 40s;
                    for (int i = c; i < attempts && Clock::now() < giveUp; i += kConnections) {
                        const auto reply = client.call(
                            "signIn",
                            {{"email", test::uniqueEmail("nobody")}, {"password", "wrong-password-1"}}, 30s);
                        std::lock_guard lock(mutex);
                        ++tally[test::errorCode(reply).empty() ? "ok" : test::errorCode(reply)];
                    }
                } catch (const std::exception&) {
                    std::lock_guard lock(mutex);
                    ++tally["no reply"];
                }
            });
        }
        for (auto& t : threads) {
            t.join();
        }
        const double guessing = msSince(start);
        WsClient owner = arena.connect();
        const auto signingIn = Clock::now();
        const auto reply =
            owner.call("signIn", {{"email", _owner.email}, {"password", _owner.password}}, 60s);
        const double ownerMs = msSince(signingIn);
        const std::string code = test::errorCode(reply);
        Outcome out;
        out.seen = tallyText(tally);
        int made = 0;
        for (const auto& [code, n] : tally) {
            made += n;
        }
        out.detail = std::to_string(made) + " of " + std::to_string(attempts) + " failed sign-ins made in " +
                     fixed(guessing / 1000, 1) + " s; the owner " +
                     (code.empty() ? "signed in" : "was refused with " + code) + " after " +
                     fixed(ownerMs, 0) + " ms";
        return out;
    }

private:
    Account _owner;
};

// ---- 7. a sign-up flood while a real user signs in ----

class SignupFlood : public Attack {
public:
    std::string name() const override { return "signup-flood"; }
    std::string what() const override {
        return "80 connections create accounts for 10 s while a real user signs in every 200 ms";
    }
    // Test servers take any number of sign-ups from their one address; this one keeps the default.
    std::vector<std::string> serverArgs() const override { return {"--signups-per-address", "20"}; }
    void prepare(Arena& arena) override {
        _client = arena.connect();
        _user = signUpPatiently(_client, "user");
    }
    Outcome run(Arena& arena) override {
        const int connections = arena.count(80);
        const auto end = Clock::now() + arena.span(10);
        std::mutex mutex;
        std::map<std::string, int> flood;
        std::vector<std::thread> threads;
        for (int c = 0; c < connections; ++c) {
            threads.emplace_back([&] {
                try {
                    WsClient client = arena.connect();
                    while (Clock::now() < end) {
                        const auto reply = client.call("signUp",
                                                       {{"email", test::uniqueEmail("flood")},
                                                        {"password", std::string(test::kPassword)}},
                                                       15s);
                        std::lock_guard lock(mutex);
                        ++flood[test::errorCode(reply).empty() ? "ok" : test::errorCode(reply)];
                    }
                } catch (const std::exception&) {
                    std::lock_guard lock(mutex);
                    ++flood["no reply"];
                }
            });
        }
        std::map<std::string, int> signIns;
        while (Clock::now() < end) {
            const auto next = Clock::now() + 200ms;
            try {
                const auto reply =
                    _client.call("signIn", {{"email", _user.email}, {"password", _user.password}}, 15s);
                ++signIns[test::errorCode(reply).empty() ? "ok" : test::errorCode(reply)];
            } catch (const std::exception&) {
                ++signIns["no reply"];
                _client = arena.connect();
            }
            std::this_thread::sleep_until(next);
        }
        for (auto& t : threads) {
            t.join();
        }
        int attempts = 0;
        for (const auto& [code, n] : signIns) {
            attempts += n;
        }
        Outcome out;
        // The flood's own mix: how many got through matters as much as the refusals.
        std::map<std::string, int> seen = flood;
        if (const auto ok = seen.find("ok"); ok != seen.end()) {
            seen["created"] = ok->second;
            seen.erase(ok);
        }
        out.seen = tallyText(seen);
        out.detail =
            std::to_string(connections) + " connections created " + std::to_string(flood["ok"]) +
            " accounts in " + fixed(std::chrono::duration<double>(arena.span(10)).count(), 0) +
            " s; the user's sign-ins: " + std::to_string(signIns["ok"]) + " of " + std::to_string(attempts) +
            " succeeded" +
            (signIns.size() > (signIns.count("ok") ? 1u : 0u) ? " (" + tallyText(signIns) + ")" : "");
        return out;
    }

private:
    WsClient _client;
    Account _user;
};

// ---- 8. transfers that stall ----

class StalledTransfers : public Attack {
public:
    std::string name() const override { return "stalled-transfers"; }
    std::string what() const override {
        return "500 downloads of an 8 MiB file that are never read, and uploads (8 per account, 4 accounts) "
               "that stall after their header";
    }
    void prepare(Arena& arena) override {
        WsClient client = arena.connect();
        const Account owner = signUpPatiently(client, "attacker");
        test::HttpRequest put;
        put.method = "PUT";
        put.target = "/v1/files?name=" + test::percentEncode("files/big.bin");
        put.headers = {{"Authorization", "Bearer " + owner.token}};
        put.source = [](std::uint64_t offset, char* buffer, std::size_t size) {
            for (std::size_t i = 0; i < size; ++i) {
                buffer[i] = static_cast<char>((offset + i) * 131);
            }
        };
        put.sourceBytes = 8u << 20;
        const test::HttpReply reply = test::httpRequest(arena.server.host(), arena.server.port(), put);
        if (reply.status != 200) {
            throw std::runtime_error("the file to download was refused: " + std::to_string(reply.status));
        }
        const std::string url = test::str(test::parseJson(reply.body).as_object().at("downloadUrl"));
        _download = url.substr(url.find("/v1/files/"));
        _tokens.push_back(owner.token);
        for (int i = 1; i < 4; ++i) {
            WsClient other = arena.connect();
            _tokens.push_back(signUpPatiently(other, "attacker").token);
        }
    }
    Outcome run(Arena& arena) override {
        const std::string host = arena.server.address();
        const int downloads = arena.count(500);
        const int uploadsPerAccount = std::max(1, arena.count(8));
        std::map<std::string, int> connectFailures;
        for (int i = 0; i < downloads; ++i) {
            try {
                auto socket = std::make_unique<RawSocket>(arena.server.host(), arena.server.port(), 4096);
                (void)socket->sendAll("GET " + _download + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
                _downloads.push_back(std::move(socket));
            } catch (const std::exception&) {
                ++connectFailures["download"];
            }
        }
        const std::string body(1024, 'u');
        for (const std::string& token : _tokens) {
            for (int i = 0; i < uploadsPerAccount; ++i) {
                try {
                    auto socket = std::make_unique<RawSocket>(arena.server.host(), arena.server.port());
                    (void)socket->sendAll("PUT /v1/files?name=files%2Fstall-" + std::to_string(i) +
                                          " HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer " +
                                          token +
                                          "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                          std::to_string(8u << 20) + "\r\n\r\n" + body);
                    _uploads.push_back(std::move(socket));
                } catch (const std::exception&) {
                    ++connectFailures["upload"];
                }
            }
        }
        // Held for 6 s, and on a busy machine until the server has begun every download (2 s more, 15 s
        // at most), so that the figure is what all of them hold.
        const auto held = Clock::now();
        auto allBegun = [&] {
            return std::all_of(_downloads.begin(), _downloads.end(),
                               [](const auto& s) { return s->readable(); });
        };
        while (Clock::now() - held < 13s && !allBegun()) {
            std::this_thread::sleep_for(100ms);
        }
        std::this_thread::sleep_until(std::max(Clock::now() + 2s, held + arena.span(6)));
        Outcome out;
        out.detail =
            std::to_string(_downloads.size()) + " downloads and " + std::to_string(_uploads.size()) +
            " uploads held for " + fixed(msSince(held) / 1000, 0) + " s" +
            (connectFailures.empty() ? "" : " (connects failed: " + tallyText(connectFailures) + ")");
        return out;
    }
    // After the measurement, as reading the replies lets the server send more.
    void finish(Arena&, Outcome& out) override {
        const auto down = statuses(_downloads);
        const auto up = statuses(_uploads);
        std::map<std::string, int> refused;
        for (const auto* tally : {&down, &up}) {
            for (const auto& [status, n] : *tally) {
                if (status.rfind("200", 0) != 0 && status != "no reply open") {
                    refused[status] += n;
                }
            }
        }
        out.seen = refused.empty() ? "accepted" : tallyText(refused);
        out.detail += "; downloads: " + tallyText(down) + "; uploads: " + tallyText(up);
        _downloads.clear();
        _uploads.clear();
    }

private:
    // Each one's reply status (or "no reply") and whether the server has ended the connection.
    static std::map<std::string, int> statuses(std::vector<std::unique_ptr<RawSocket>>& sockets) {
        std::map<std::string, int> tally;
        for (auto& socket : sockets) {
            std::string head = socket->readSome(32, 0ms);
            std::string status =
                head.rfind("HTTP/1.1 ", 0) == 0 && head.size() >= 12 ? head.substr(9, 3) : "no reply";
            // What is waiting, up to 1 MiB: an end after it means the server gave up on the transfer.
            for (int i = 0; i < 256 && !socket->peerClosed() && !head.empty(); ++i) {
                head = socket->readSome(4096, 0ms);
            }
            ++tally[status + (socket->peerClosed() ? " closed" : " open")];
        }
        return tally;
    }

    std::string _download;
    std::vector<std::string> _tokens;
    std::vector<std::unique_ptr<RawSocket>> _downloads;
    std::vector<std::unique_ptr<RawSocket>> _uploads;
};

// ---- 10. a frame header announcing more than a message may hold ----

class BigFrameHeader : public Attack {
public:
    std::string name() const override { return "big-frame-header"; }
    std::string what() const override { return "a WebSocket frame header announcing 9 MiB, and no payload"; }
    Outcome run(Arena& arena) override {
        RawSocket socket(arena.server.host(), arena.server.port());
        webSocketHandshake(socket, arena.server.address());
        std::string header{'\x81', '\xFF'}; // a final text frame, masked, with a 64-bit length
        const std::uint64_t length = 9u << 20;
        for (int shift = 56; shift >= 0; shift -= 8) {
            header.push_back(static_cast<char>((length >> shift) & 0xFF));
        }
        header += std::string("\x12\x34\x56\x78", 4);
        (void)socket.sendAll(header);
        const auto start = Clock::now();
        std::string bytes;
        std::optional<int> code;
        while (!code && !socket.peerClosed() && Clock::now() - start < 10s) {
            bytes += socket.readSome(64, 100ms);
            code = closeCodeOf(bytes);
        }
        const double waited = msSince(start);
        Outcome out;
        if (code) {
            out.seen = "close " + std::to_string(*code);
            out.detail = "close " + std::to_string(*code) + " after " + fixed(waited, 0) + " ms";
        } else if (socket.peerClosed()) {
            out.seen = "ended, no close frame";
            out.detail = "the connection ended without a close frame after " + fixed(waited, 0) + " ms";
        } else {
            out.seen = "no close in 10 s";
            out.detail = "no close frame within 10 s";
        }
        return out;
    }
};

void raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        (void)setrlimit(RLIMIT_NOFILE, &limit);
    }
}

std::vector<std::unique_ptr<Attack>> allAttacks() {
    std::vector<std::unique_ptr<Attack>> attacks;
    attacks.push_back(std::make_unique<PushTokens>());
    attacks.push_back(std::make_unique<PushBytes>());
    attacks.push_back(std::make_unique<Listens>());
    attacks.push_back(std::make_unique<WriteAmplification>());
    attacks.push_back(std::make_unique<AccountRate>());
    attacks.push_back(std::make_unique<SigninLockout>());
    attacks.push_back(std::make_unique<SignupFlood>());
    attacks.push_back(std::make_unique<StalledTransfers>());
    attacks.push_back(std::make_unique<BigFrameHeader>());
    attacks.push_back(pausedRelistens());
    attacks.push_back(windowRelistens());
    attacks.push_back(largeCommits());
    attacks.push_back(uploadsDownloads());
    attacks.push_back(postgresLargeObjects(false));
    attacks.push_back(postgresLargeObjects(true));
    return attacks;
}

int usage(const char* program) {
    std::fprintf(stderr, "usage: %s [--only NAME[,NAME...]] [--scale F] [--server-log] [--list]\n", program);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    double scale = 1;
    std::vector<std::string> only;
    bool list = false;
    bool showLog = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--scale" && i + 1 < argc) {
            scale = std::stod(argv[++i]);
        } else if (arg == "--only" && i + 1 < argc) {
            std::stringstream names(argv[++i]);
            for (std::string name; std::getline(names, name, ',');) {
                only.push_back(name);
            }
        } else if (arg == "--server-log") {
            showLog = true;
        } else if (arg == "--list") {
            list = true;
        } else {
            return usage(argv[0]);
        }
    }
    if (!(scale > 0)) {
        return usage(argv[0]);
    }
    auto attacks = allAttacks();
    if (list) {
        for (const auto& attack : attacks) {
            std::printf("%-20s %s%s\n", attack->name().c_str(), attack->what().c_str(),
                        attack->reference() ? " (only with --only)" : "");
        }
        return 0;
    }
    for (const std::string& name : only) {
        if (std::none_of(attacks.begin(), attacks.end(), [&](const auto& a) { return a->name() == name; })) {
            std::fprintf(stderr, "no attack named %s (--list shows them)\n", name.c_str());
            return 2;
        }
    }
    raiseDescriptorLimit();

    std::printf(
        "abuse bench: scale %.2f, each attack on a fresh lunvik-cloud with its default limits; bystander "
        "commits %.0f/s, quiet phase %lld s\n\n",
        scale, kBystanderPerSecond, static_cast<long long>(kQuietPhase.count()));
    std::fflush(stdout);
    std::vector<Row> rows;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < attacks.size(); ++i) {
        const std::string name = attacks[i]->name();
        const bool named = std::find(only.begin(), only.end(), name) != only.end();
        if (only.empty() ? attacks[i]->reference() : !named) {
            continue;
        }
        std::printf("%-20s %s%s ...\n", name.c_str(), attacks[i]->clustered() ? "(cluster) " : "",
                    attacks[i]->what().c_str());
        std::fflush(stdout);
        const auto began = Clock::now();
        rows.push_back(runOne(std::move(allAttacks()[i]), scale, showLog));
        printProgress(rows.back(), msSince(began) / 1000);
    }
    const bool ran = printReport(rows, msSince(start) / 1000);
    return ran ? 0 : 1;
}
