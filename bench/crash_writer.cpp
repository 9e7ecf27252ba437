// The load and the check of bench/crash_loop.sh: writers commit batches until the server dies, each
// acknowledged batch logged (and synced) before the next one goes; after a restart the check reads
// everything back and counts acknowledged batches lost or applied twice, and batches applied in part.
//
//   lunvik_crash_writer write --server HOST:PORT --email E --log FILE [--ready FILE] [--seconds S]
//                             [--reconnect]
//   lunvik_crash_writer check --server HOST:PORT LOG...
//
// With --reconnect (a cluster behind a proxy) a lost connection is not the end: the writer connects
// again, resumes its session and resends the batch in flight under its id, and logs "down DOWN" and
// then "recovered DOWN UP" (wall clock in ms: the loss, the first acknowledgement after it). SIGTERM
// ends it between batches.
//
// A batch n of the account with uid U (batch id "b<n>") is three writes: the message
// rooms/Genel/messages/U-n as the chat client adds it (server timestamp), an edit of its text to
// "done n", and n array-unioned into `journal` of users/U. A session starts by resending the batch
// that may have been in flight when the last one ended, under its id but with other writes (n
// array-unioned into `resent`): the server must answer it as the first application when that one
// happened, so seeing both the message and `resent` holding n means the batch id was applied twice.
#include "support/cloud_fixture.h"
#include "support/ws_client.h"

#include <boost/json.hpp>
#include <chrono>
#include <csignal>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace json = boost::json;
using namespace lunvik::test;
using Clock = std::chrono::steady_clock;

// Every writer's account shares it; the accounts live only in the loop's temporary data folder.
constexpr const char* kPassword = "crash-loop-7";
constexpr const char* kRoom = "rooms/Genel/messages/";
constexpr Millis kReplyWait = 30s;

volatile std::sig_atomic_t stopping = 0;

std::int64_t wallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct Ack {
    std::uint64_t seq = 0;
    std::int64_t seconds = 0;
    std::int64_t nanos = 0;
    bool resend = false;
};

struct WriterLog {
    std::string uid;
    std::map<std::int64_t, Ack> acks;
};

// "uid U" once, then "ack N SEQ SECONDS NANOS orig|resend" per acknowledged batch. A torn last line
// (the writer died while appending) is ignored: its batch was not yet counted as acknowledged.
WriterLog readLog(const std::string& file) {
    WriterLog log;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "uid") {
            words >> log.uid;
        } else if (kind == "ack") {
            std::int64_t n = 0;
            Ack ack;
            std::string how;
            if (words >> n >> ack.seq >> ack.seconds >> ack.nanos >> how &&
                (how == "orig" || how == "resend")) {
                ack.resend = how == "resend";
                log.acks[n] = ack;
            }
        }
    }
    return log;
}

// Appends one line and waits until it is on disk.
void appendSynced(const std::string& file, const std::string& line) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw std::runtime_error("cannot open " + file + ": " + std::strerror(errno));
    }
    const std::string text = line + "\n";
    const bool ok =
        ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) {
        throw std::runtime_error("cannot write " + file + ": " + std::strerror(errno));
    }
}

std::optional<std::string> option(int argc, char** argv, const std::string& name) {
    for (int i = 2; i + 1 < argc; ++i) {
        if (argv[i] == name) {
            return std::string(argv[i + 1]);
        }
    }
    return std::nullopt;
}

bool splitAddress(const std::string& address, std::string& host, std::uint16_t& port) {
    const auto colon = address.rfind(':');
    if (colon == std::string::npos) {
        return false;
    }
    host = address.substr(0, colon);
    port = static_cast<std::uint16_t>(std::atoi(address.c_str() + colon + 1));
    return !host.empty() && port != 0;
}

Account accountOf(const json::object& reply, const std::string& email) {
    Account account;
    account.user = reply.at("result").at("user").as_object();
    account.uid = std::string(account.user.at("uid").as_string());
    account.email = email;
    // Kept in memory only, to resume on a new connection.
    if (const auto* token = reply.at("result").as_object().if_contains("token");
        token != nullptr && token->is_string()) {
        account.token = std::string(token->as_string());
    }
    return account;
}

// Argon2 makes each attempt slow on purpose: one sign-in, and a sign-up only for a new account.
Account signInOrUp(WsClient& client, const std::string& email) {
    const auto in = client.call("signIn", {{"email", email}, {"password", kPassword}}, kReplyWait);
    if (errorCode(in).empty()) {
        return accountOf(in, email);
    }
    const auto up = client.call("signUp", {{"email", email}, {"password", kPassword}}, kReplyWait);
    if (errorCode(up).empty()) {
        return accountOf(up, email);
    }
    throw std::runtime_error("cannot sign in or up as " + email + ": " + errorCode(up));
}

json::array originalWrites(const Account& me, std::int64_t n) {
    const std::string message = kRoom + me.uid + "-" + std::to_string(n);
    return {setWrite(message, messageFields(me, std::to_string(n)), false),
            updateWrite(message, {{"text", "done " + std::to_string(n)}}),
            setWrite("users/" + me.uid, {{"journal", arrayUnion({json::value(n)})}, {"last", n}})};
}

json::array resendWrites(const Account& me, std::int64_t n) {
    return {setWrite("users/" + me.uid, {{"resent", arrayUnion({json::value(n)})}})};
}

std::string ackLine(std::int64_t n, const json::object& reply, bool resend) {
    const auto& result = resultOf(reply);
    const auto& ts = result.at("time").at("$ts").as_array();
    return "ack " + std::to_string(n) + " " + std::to_string(result.at("seq").to_number<std::uint64_t>()) +
           " " + std::to_string(ts.at(0).to_number<std::int64_t>()) + " " +
           std::to_string(ts.at(1).to_number<std::int64_t>()) + (resend ? " resend" : " orig");
}

int runWriter(int argc, char** argv) {
    const auto address = option(argc, argv, "--server");
    const auto email = option(argc, argv, "--email");
    const auto logFile = option(argc, argv, "--log");
    const auto ready = option(argc, argv, "--ready");
    const int seconds = std::atoi(option(argc, argv, "--seconds").value_or("60").c_str());
    std::string host;
    std::uint16_t port = 0;
    if (!address || !email || !logFile || !splitAddress(*address, host, port)) {
        std::cerr << "write wants --server HOST:PORT --email E --log FILE\n";
        return 2;
    }
    const bool reconnect = std::find(argv + 2, argv + argc, std::string("--reconnect")) != argv + argc;
    if (reconnect) {
        std::signal(SIGTERM, [](int) { stopping = 1; });
    }
    WriterLog log = readLog(*logFile);
    std::int64_t acknowledged = 0;
    std::int64_t refused = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    std::optional<Account> me;
    std::int64_t n = log.acks.empty() ? 1 : log.acks.rbegin()->first + 1;
    // The batch of a new session is resent: it may have been in flight when the last one ended.
    bool resend = true;
    std::int64_t downMs = 0; // the loss not yet recovered from; 0: none
    for (;;) {
        try {
            WsClient client;
            client.connect(host, port);
            if (!me) {
                me = signInOrUp(client, *email);
                if (log.uid.empty()) {
                    appendSynced(*logFile, "uid " + me->uid);
                    log.uid = me->uid;
                } else if (log.uid != me->uid) {
                    std::cerr << "writer " << *email << ": the log names another account\n";
                    return 2;
                }
            } else {
                (void)client.resume(me->token);
            }
            while (Clock::now() < deadline && stopping == 0) {
                const auto reply = client.commit("b" + std::to_string(n),
                                                 resend ? resendWrites(*me, n) : originalWrites(*me, n), kReplyWait);
                if (!errorCode(reply).empty()) {
                    // Nothing of a refused batch is applied: the same id may go again.
                    if (++refused <= 3) {
                        std::cerr << "writer " << *email << ": batch b" << n << " refused: " << toText(reply)
                                  << "\n";
                    }
                    if (refused > 100) {
                        return 3;
                    }
                    continue;
                }
                appendSynced(*logFile, ackLine(n, reply, resend));
                ++acknowledged;
                if (acknowledged == 1 && ready) {
                    appendSynced(*ready, "ready");
                }
                if (downMs != 0) {
                    appendSynced(*logFile, "recovered " + std::to_string(downMs) + " " + std::to_string(wallMs()));
                    downMs = 0;
                }
                resend = false;
                ++n;
            }
            break;
        } catch (const std::exception& e) {
            if (!reconnect) {
                // The server was killed under us: the expected end of a session.
                std::cerr << "writer " << *email << ": " << acknowledged << " acknowledged, then " << e.what()
                          << "\n";
                return refused > 0 ? 3 : 0;
            }
            if (downMs == 0) {
                downMs = wallMs();
                appendSynced(*logFile, "down " + std::to_string(downMs));
                std::cerr << "writer " << *email << ": connection lost after " << acknowledged
                          << " acknowledged (" << e.what() << "); connecting again\n";
            }
            if (Clock::now() >= deadline || stopping != 0) {
                break;
            }
            resend = true;
            std::this_thread::sleep_for(50ms);
        }
    }
    std::cerr << "writer " << *email << ": " << acknowledged << " acknowledged, "
              << (stopping != 0 ? "stopped" : "time is up") << "\n";
    return refused > 0 ? 3 : 0;
}

struct Counts {
    std::int64_t acknowledged = 0;
    std::int64_t lost = 0;
    std::int64_t doubled = 0;
    std::int64_t partial = 0;
    std::int64_t unacknowledgedApplied = 0;
};

std::map<std::int64_t, int> countIntegers(const json::object& data, std::string_view field) {
    std::map<std::int64_t, int> out;
    const auto* v = data.if_contains(field);
    if (v != nullptr && v->is_array()) {
        for (const auto& e : v->as_array()) {
            if (e.is_int64()) {
                ++out[e.as_int64()];
            }
        }
    }
    return out;
}

int runCheck(int argc, char** argv) {
    const auto address = option(argc, argv, "--server");
    std::string host;
    std::uint16_t port = 0;
    if (!address || !splitAddress(*address, host, port)) {
        std::cerr << "check wants --server HOST:PORT LOG...\n";
        return 2;
    }
    std::vector<std::string> logs;
    for (int i = 2; i < argc; ++i) {
        if (std::string(argv[i]) == "--server") {
            ++i;
        } else {
            logs.emplace_back(argv[i]);
        }
    }
    WsClient client;
    client.connect(host, port);
    (void)signInOrUp(client, "checker@crash.test");
    std::map<std::string, json::object> profiles;
    for (auto& doc : readQuery(client, {{"collection", "users"}})) {
        profiles[std::string(doc.at("id").as_string())] = doc.at("data").as_object();
    }
    std::map<std::string, json::object> messages;
    for (auto& doc : readQuery(client, {{"collection", "rooms/Genel/messages"}})) {
        messages[std::string(doc.at("id").as_string())] = std::move(doc);
    }

    Counts counts;
    int reported = 0;
    auto report = [&](const std::string& uid, std::int64_t n, const std::string& what) {
        if (++reported <= 20) {
            std::cerr << "batch b" << n << " of " << uid << ": " << what << "\n";
        }
    };
    for (const std::string& file : logs) {
        const WriterLog log = readLog(file);
        if (log.uid.empty()) {
            continue; // its writer never signed in
        }
        const json::object profile = profiles.contains(log.uid) ? profiles[log.uid] : json::object{};
        const auto journal = countIntegers(profile, "journal");
        const auto resent = countIntegers(profile, "resent");
        std::set<std::int64_t> batches;
        for (const auto& [n, ack] : log.acks) {
            batches.insert(n);
        }
        for (const auto& [n, times] : journal) {
            batches.insert(n);
        }
        for (const auto& [n, times] : resent) {
            batches.insert(n);
        }
        const std::string prefix = log.uid + "-";
        for (auto it = messages.lower_bound(prefix); it != messages.end() && it->first.starts_with(prefix);
             ++it) {
            batches.insert(std::atoll(it->first.c_str() + prefix.size()));
        }

        for (const std::int64_t n : batches) {
            const auto message = messages.find(prefix + std::to_string(n));
            const bool hasMessage = message != messages.end();
            const bool edited =
                hasMessage && str(message->second.at("data").at("text")) == "done " + std::to_string(n);
            const int inJournal = journal.contains(n) ? journal.at(n) : 0;
            const int inResent = resent.contains(n) ? resent.at(n) : 0;
            const bool original = hasMessage || inJournal > 0;
            const bool whole = hasMessage && edited && inJournal > 0;
            const auto ack = log.acks.find(n);
            bool partial = false;
            bool doubled = false;
            bool lost = false;
            if (original && !whole) {
                partial = true;
                report(log.uid, n,
                       std::string("in part: message ") +
                           (hasMessage ? (edited ? "edited" : "not edited") : "absent") + ", journal " +
                           (inJournal > 0 ? "holds it" : "lacks it"));
            }
            if ((original && inResent > 0) || inJournal > 1 || inResent > 1) {
                doubled = true;
                report(log.uid, n,
                       "applied twice (journal " + std::to_string(inJournal) + ", resent " +
                           std::to_string(inResent) + ", message " + (hasMessage ? "present" : "absent") +
                           ")");
            }
            if (ack == log.acks.end()) {
                if (original || inResent > 0) {
                    ++counts.unacknowledgedApplied;
                }
            } else {
                ++counts.acknowledged;
                const Ack& a = ack->second;
                if (!original && inResent == 0) {
                    lost = true;
                    report(log.uid, n, "acknowledged (seq " + std::to_string(a.seq) + ") and gone");
                } else if (!a.resend && !original) {
                    lost = true;
                    report(log.uid, n, "acknowledged as written, but only its resend is there");
                }
                if (hasMessage) {
                    // The message must be the acknowledged commit's: its seq and its server time.
                    const auto& doc = message->second;
                    const auto& ts = doc.at("data").at("timestamp").at("$ts").as_array();
                    const bool same = doc.at("seq").to_number<std::uint64_t>() == a.seq &&
                                      ts.at(0).to_number<std::int64_t>() == a.seconds &&
                                      ts.at(1).to_number<std::int64_t>() == a.nanos;
                    if (!same && !doubled) {
                        doubled = true;
                        report(log.uid, n,
                               "the message is of seq " +
                                   std::to_string(doc.at("seq").to_number<std::uint64_t>()) +
                                   ", the acknowledgement said " + std::to_string(a.seq));
                    }
                }
            }
            counts.lost += lost ? 1 : 0;
            counts.doubled += doubled ? 1 : 0;
            counts.partial += partial ? 1 : 0;
        }
    }
    std::cout << "acknowledged " << counts.acknowledged << ", lost " << counts.lost << ", doubled "
              << counts.doubled << ", partial " << counts.partial << ", unacknowledged but applied "
              << counts.unacknowledgedApplied << std::endl;
    return counts.lost + counts.doubled + counts.partial == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    try {
        if (mode == "write") {
            return runWriter(argc, argv);
        }
        if (mode == "check") {
            return runCheck(argc, argv);
        }
    } catch (const std::exception& e) {
        std::cerr << "lunvik_crash_writer " << mode << ": " << e.what() << "\n";
        return 4;
    }
    std::cerr << "usage: lunvik_crash_writer write --server HOST:PORT --email E --log FILE [--ready FILE]"
                 " [--seconds S] [--reconnect]\n"
                 "       lunvik_crash_writer check --server HOST:PORT LOG...\n";
    return 2;
}
