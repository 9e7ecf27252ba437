// A listener: one live query per writer (its messages), held through one address, connecting again
// whenever the connection goes. Every 200 ms it writes what it holds to its state file:
//
//   at WALL up|down
//   uid U count N digest D seq S      per writer, S the last event's seq
//
// and appends to its violations file what no listener may see: a changes event whose seq is not
// above the one before it, a document newer than its event, a message removed (none ever is).
#include "common.h"
#include "modes.h"

#include <boost/json.hpp>
#include <chrono>
#include <csignal>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

namespace lunvik::campaign {

namespace {

namespace json = boost::json;

volatile std::sig_atomic_t stopping = 0;

// The server filters by ranges only: ids are all of one length, so the prefix range is the uid.
json::array whereUid(const std::string& uid) {
    return {json::array{"uid", ">=", json::string(uid)},
            json::array{"uid", "<", json::string(uid + "\uf8ff")}};
}

struct Target {
    std::string uid;
    std::map<std::string, std::uint64_t> docs;
    std::uint64_t seq = 0;
    bool complete = false; // the snapshot's last part came
};

class Listening {
public:
    Listening(std::vector<std::string> uids, std::string state, std::string violations)
        : _state(std::move(state)), _violations(std::move(violations)) {
        for (auto& uid : uids) {
            Target t;
            t.uid = std::move(uid);
            _targets.push_back(std::move(t));
        }
    }

    void session(const Address& address, const std::string& email,
                 std::chrono::steady_clock::time_point end) {
        test::WsClient client;
        client.connect(address.host, address.port);
        (void)signInOrUp(client, email);
        for (std::size_t i = 0; i < _targets.size(); ++i) {
            auto& t = _targets[i];
            t.docs.clear();
            t.seq = 0;
            t.complete = false;
            (void)client.request("listen",
                                 {{"target", static_cast<std::int64_t>(i)},
                                  {"query", {{"collection", kMessages}, {"where", whereUid(t.uid)}}}});
        }
        _up = true;
        auto nextState = std::chrono::steady_clock::now();
        while (stopping == 0 && std::chrono::steady_clock::now() < end) {
            if (std::chrono::steady_clock::now() >= nextState) {
                writeState();
                nextState += std::chrono::milliseconds(200);
            }
            auto frame = client.nextFrame(std::chrono::milliseconds(100));
            if (!frame) {
                if (!client.isOpen()) {
                    throw std::runtime_error("closed");
                }
                continue;
            }
            handle(*frame);
        }
    }

    void down() {
        _up = false;
        writeState();
    }

private:
    void violation(const std::string& what) {
        appendLine(_violations, std::to_string(wallMs()) + " " + what);
    }

    void handle(const json::object& frame) {
        const auto* event = frame.if_contains("event");
        if (event == nullptr || !event->is_string()) {
            if (frame.if_contains("error") != nullptr) {
                throw std::runtime_error("listen refused: " + test::toText(frame));
            }
            return; // a reply
        }
        const auto index = frame.at("target").to_number<std::size_t>();
        if (index >= _targets.size()) {
            return;
        }
        Target& t = _targets[index];
        const std::string kind(event->as_string());
        if (kind == "targetError") {
            throw std::runtime_error("target error " + test::toText(frame));
        }
        const auto seq = frame.at("seq").to_number<std::uint64_t>();
        if (kind == "snapshot") {
            if (t.complete) {
                t.docs.clear(); // a new result
            }
            for (const auto& doc : frame.at("docs").as_array()) {
                see(t, doc.as_object(), seq);
            }
            t.complete = frame.if_contains("more") == nullptr;
            t.seq = seq;
            return;
        }
        if (kind != "changes") {
            return;
        }
        if (seq <= t.seq) {
            violation("order uid " + t.uid + " seq " + std::to_string(seq) + " after " +
                      std::to_string(t.seq));
        }
        t.seq = seq;
        for (const auto& change : frame.at("changes").as_array()) {
            const auto& c = change.as_object();
            if (c.at("type").as_string() == "removed") {
                const std::string id(c.at("id").as_string());
                violation("removed uid " + t.uid + " id " + id + " at seq " + std::to_string(seq));
                t.docs.erase(id);
            } else {
                see(t, c.at("doc").as_object(), seq);
            }
        }
    }

    void see(Target& t, const json::object& doc, std::uint64_t eventSeq) {
        const std::string id(doc.at("id").as_string());
        const auto seq = doc.at("seq").to_number<std::uint64_t>();
        if (seq > eventSeq) {
            violation("ahead uid " + t.uid + " id " + id + " seq " + std::to_string(seq) + " in event " +
                      std::to_string(eventSeq));
        }
        auto [it, added] = t.docs.emplace(id, seq);
        if (!added && seq < it->second) {
            violation("older uid " + t.uid + " id " + id + " seq " + std::to_string(seq) + " after " +
                      std::to_string(it->second));
        }
        it->second = seq;
    }

    void writeState() {
        std::ostringstream out;
        out << "at " << wallMs() << (_up ? " up" : " down") << "\n";
        for (const auto& t : _targets) {
            std::uint64_t digest = 0;
            for (const auto& [id, seq] : t.docs) {
                digest += digestOf(id, seq);
            }
            out << "uid " << t.uid << " count " << t.docs.size() << " digest " << digest << " seq " << t.seq
                << (t.complete ? "" : " partial") << "\n";
        }
        writeWhole(_state, out.str());
    }

    std::vector<Target> _targets;
    std::string _state;
    std::string _violations;
    bool _up = false;
};

} // namespace

int runListener(const Args& args) {
    const Address address = parseAddress(args.require("--server"));
    const std::string email = args.require("--email");
    const auto uids = args.values("--uid");
    if (uids.empty()) {
        throw std::invalid_argument("--uid is required (one per writer)");
    }
    const int seconds = std::stoi(args.value("--seconds").value_or("600"));
    std::signal(SIGTERM, [](int) { stopping = 1; });
    Listening listening(uids, args.require("--state"), args.require("--violations"));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::string lastError;
    while (stopping == 0 && std::chrono::steady_clock::now() < end) {
        try {
            listening.session(address, email, end);
        } catch (const std::exception& e) {
            // One line a reason, not one a retry.
            if (e.what() != lastError) {
                lastError = e.what();
                std::cerr << "listener " << email << ": " << lastError << "\n";
            }
            listening.down();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    return 0;
}

} // namespace lunvik::campaign
