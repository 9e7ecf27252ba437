// The checker. `check` holds the writers' logs against PostgreSQL: every acknowledged batch there
// exactly once and whole, the acknowledgement's seq the message's, a failed batch absent or
// answered as done when sent again. `converge` waits until every listener holds what PostgreSQL
// holds for its queries, up to a deadline. Each prints one line and exits 1 on a violation.
#include "common.h"
#include "modes.h"
#include "store_reader.h"

#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace lunvik::campaign {

namespace {

namespace json = boost::json;

struct Ack {
    std::uint64_t seq = 0;
    bool resend = false;
};

struct WriterLog {
    std::string uid;
    std::map<std::int64_t, Ack> acks;
    std::set<std::int64_t> failed;
};

WriterLog readLog(const std::string& file) {
    WriterLog log;
    forEachRecord(file, [&](const std::string& kind, std::istream& words) {
        std::int64_t n = 0;
        Ack ack;
        std::int64_t wall = 0;
        std::string how;
        if (kind == "uid") {
            words >> log.uid;
        } else if (kind == "ack" && words >> n >> ack.seq >> wall >> how) {
            ack.resend = how == "resend";
            log.acks[n] = ack;
        } else if (kind == "fail" && words >> n) {
            log.failed.insert(n);
        }
    });
    return log;
}

struct Counts {
    std::int64_t acknowledged = 0, lost = 0, doubled = 0, partial = 0, failed = 0, failedApplied = 0;
};

} // namespace

int runCheck(const Args& args) {
    const std::string pg = args.require("--pg");
    const auto logs = args.values("--log");
    const StoreView store = readStore(pg);
    Counts counts;
    int reported = 0;
    auto report = [&](const std::string& uid, std::int64_t n, const std::string& what) {
        if (++reported <= 20) {
            std::cerr << "violation: batch b" << n << " of " << uid << ": " << what << "\n";
        }
    };
    std::map<std::string, std::set<std::int64_t>> stored;
    for (const auto& [id, m] : store.messages) {
        stored[m.uid].insert(m.n);
    }
    for (const auto& file : logs) {
        const WriterLog log = readLog(file);
        if (log.uid.empty()) {
            continue;
        }
        const std::set<std::int64_t> batches = stored[log.uid];
        std::set<std::int64_t> all = batches;
        for (const auto& [n, a] : log.acks) {
            all.insert(n);
        }
        all.insert(log.failed.begin(), log.failed.end());
        for (const std::int64_t n : all) {
            const auto message = store.messages.find(messageId(log.uid, n));
            const bool hasMessage = message != store.messages.end();
            const bool hasSecond = store.messages.contains(messageId(log.uid, n, "b"));
            const bool hasResend = store.messages.contains(messageId(log.uid, n, "r"));
            const bool original = hasMessage || hasSecond;
            const auto ack = log.acks.find(n);
            bool doubled = false;
            if (original && !(hasMessage && hasSecond)) {
                ++counts.partial;
                report(log.uid, n,
                       std::string("in part: its first message ") + (hasMessage ? "there" : "absent") +
                           ", its second " + (hasSecond ? "there" : "absent"));
            }
            if (original && hasResend) {
                doubled = true;
                report(log.uid, n, "applied twice: as written and as resent");
            }
            if (log.failed.contains(n)) {
                ++counts.failed;
                counts.failedApplied += original ? 1 : 0;
            }
            if (ack != log.acks.end()) {
                ++counts.acknowledged;
                if (!original && !hasResend) {
                    ++counts.lost;
                    report(log.uid, n,
                           "acknowledged (seq " + std::to_string(ack->second.seq) + ") and not there");
                } else if (!ack->second.resend && !original) {
                    ++counts.lost;
                    report(log.uid, n, "acknowledged as written, but only a resend is there");
                } else if (hasMessage && ack->second.resend && message->second.seq != ack->second.seq &&
                           !doubled) {
                    // A resend of a batch that was applied must be answered as that application.
                    doubled = true;
                    report(log.uid, n,
                           "resend answered with seq " + std::to_string(ack->second.seq) +
                               ", the stored batch is of seq " + std::to_string(message->second.seq));
                } else if (hasMessage && !ack->second.resend && message->second.seq != ack->second.seq &&
                           !doubled) {
                    doubled = true;
                    report(log.uid, n,
                           "acknowledged with seq " + std::to_string(ack->second.seq) + ", stored with seq " +
                               std::to_string(message->second.seq));
                }
            }
            counts.doubled += doubled ? 1 : 0;
        }
    }
    std::cout << "acknowledged " << counts.acknowledged << ", lost " << counts.lost << ", doubled "
              << counts.doubled << ", partial " << counts.partial << ", failed " << counts.failed
              << " (applied after all " << counts.failedApplied << ")" << std::endl;
    return counts.lost + counts.doubled + counts.partial == 0 ? 0 : 1;
}

namespace {

struct Held {
    std::size_t count = 0;
    std::uint64_t digest = 0;
};

// A listener's state file: whether it is connected, and what it holds per writer.
bool readState(const std::string& file, std::map<std::string, Held>& out) {
    bool up = false;
    forEachRecord(file, [&](const std::string& kind, std::istream& words) {
        std::string how;
        std::int64_t wall = 0;
        if (kind == "at" && words >> wall >> how) {
            up = how == "up";
        } else if (kind == "uid") {
            // "uid U count N digest D seq S [partial]"
            std::string uid, countWord, digestWord, seqWord, partial;
            Held held;
            std::uint64_t seq = 0;
            words >> uid >> countWord >> held.count >> digestWord >> held.digest >> seqWord >> seq >> partial;
            if (partial == "partial") {
                up = false; // a result not yet whole holds nothing to compare
            }
            out[uid] = held;
        }
    });
    return up;
}

} // namespace

int runConverge(const Args& args) {
    const std::string pg = args.require("--pg");
    const auto states = args.values("--state");
    const auto waitMs = std::stoll(args.require("--wait-ms"));
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::milliseconds(waitMs);
    std::string last;
    for (;;) {
        std::map<std::string, Held> expected;
        try {
            for (const auto& [id, m] : readStore(pg).messages) {
                auto& h = expected[m.uid];
                ++h.count;
                h.digest += digestOf(id, m.seq);
            }
        } catch (const std::exception& e) {
            last = e.what();
            expected.clear();
        }
        std::size_t equal = 0;
        std::string differ;
        for (const auto& file : states) {
            std::map<std::string, Held> held;
            const bool up = readState(file, held);
            bool same = up && !held.empty() && last.empty();
            std::string why = up ? "" : " (not connected)";
            for (const auto& [uid, h] : held) {
                const Held e = expected.contains(uid) ? expected.at(uid) : Held{};
                if (h.count != e.count || h.digest != e.digest) {
                    same = false;
                    why = " (holds " + std::to_string(h.count) + " of writer " + uid + "'s, PostgreSQL " +
                          std::to_string(e.count) + ")";
                }
            }
            if (same) {
                ++equal;
            } else if (differ.empty()) {
                differ = file + why;
            }
        }
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count();
        if (equal == states.size()) {
            std::cout << "converge: " << equal << " of " << states.size() << " listeners after " << elapsed
                      << " ms" << std::endl;
            return 0;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            std::cout << "converge: " << equal << " of " << states.size() << " listeners within " << waitMs
                      << " ms; first behind: " << differ << (last.empty() ? "" : "; " + last) << std::endl;
            return 1;
        }
        last.clear();
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

int runAccounts(const Args& args) {
    const Address address = parseAddress(args.require("--server"));
    for (const auto& email : args.values("--email")) {
        test::WsClient client;
        client.connect(address.host, address.port);
        std::cout << email << " " << signInOrUp(client, email).uid << std::endl;
    }
    return 0;
}

} // namespace lunvik::campaign
