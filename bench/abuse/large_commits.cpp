// One person's messages near the document limit on one instance, as often as the default byte rate
// lets them, while somebody chats and listens on the other: each must cross the bus whole.
#include "abuse/attacks.h"
#include "abuse/cluster.h"
#include "abuse/text.h"
#include "bench_util.h"
#include "support/cloud_fixture.h"

#include <boost/json.hpp>
#include <map>

namespace lunvik::bench::abuse {
namespace {

namespace json = boost::json;

// A message this close under the 1 MiB a document may hold as stored, and a pair of 1 MB messages
// (2 MB on the bus).
constexpr std::size_t kDocumentLimit = 1u << 20;
constexpr std::size_t kUnderLimit = 128;
constexpr std::size_t kPairText = 1'000'000;
// Within the default 1 MiB/s and 2 MiB burst of an account's commit bytes: a pair every fifth
// round leaves the bucket room for it.
constexpr auto kRound = 1200ms;
constexpr int kPairEvery = 5;
const std::string kMessages = "rooms/Genel/messages";

class LargeCommits : public Attack {
public:
    std::string name() const override { return "large-commits"; }
    std::string what() const override {
        return "on instance A, messages near the 1 MiB document limit (every fifth commit two 1 MB ones) "
               "every 1.2 s for 12 s; on B the bystander commits and a reader holds the room's window";
    }
    bool clustered() const override { return true; }
    void prepare(Arena& arena) override {
        std::tie(_writer, _writerAccount) = arena.account("attacker");
        const std::size_t fields = boost::json::serialize(test::messageFields(_writerAccount, "")).size();
        _nearLimit = kDocumentLimit - fields - kUnderLimit;
        _reader.connect(arena.cluster->instance(1).host(), arena.cluster->instance(1).port());
        (void)signUpPatiently(_reader, "reader");
        const auto id = _reader.request(
            "listen", {{"target", 1},
                       {"query", {{"collection", kMessages}, {"orderBy", json::array{"timestamp", "desc"}}}},
                       {"window", true}});
        if (const auto reply = _reader.awaitReply(id, 30s); !test::errorCode(reply).empty()) {
            throw std::runtime_error("the reader's window was refused: " + test::toText(reply));
        }
        (void)_reader.awaitEvent(1, 30s);
        _reading = true;
        _readerThread = std::thread([this] { read(); });
    }
    Outcome run(Arena& arena) override {
        const int rounds = std::max(
            2,
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(arena.span(12)) / kRound));
        std::map<std::string, int> tally;
        int documents = 0;
        auto due = Clock::now();
        for (int round = 0; round < rounds; ++round) {
            std::this_thread::sleep_until(due);
            due += kRound;
            const bool pair = round % kPairEvery == 1;
            json::array writes;
            std::vector<std::string> ids;
            for (int i = 0; i < (pair ? 2 : 1); ++i) {
                ids.push_back(test::newDocumentId());
                writes.push_back(test::setWrite(
                    kMessages + "/" + ids.back(),
                    test::messageFields(_writerAccount, std::string(pair ? kPairText : _nearLimit, 'l')),
                    false));
            }
            json::object reply;
            try {
                reply = _writer.commit(test::uniqueBatchId(), std::move(writes), 60s);
            } catch (const std::exception&) {
                ++tally[_writer.closed() ? "close " + std::to_string(_writer.closed()->code) : "no reply"];
                break;
            }
            const auto answered = Clock::now();
            const std::string code = test::errorCode(reply);
            ++tally[code.empty() ? "ok" : code];
            if (code.empty()) {
                std::lock_guard lock(_mutex);
                for (const std::string& id : ids) {
                    _acknowledged[id] = answered;
                }
                documents += static_cast<int>(ids.size());
            }
        }
        // What is still on its way to B.
        const auto giveUp = Clock::now() + 10s;
        while (Clock::now() < giveUp) {
            {
                std::lock_guard lock(_mutex);
                if (_arrived.size() >= _acknowledged.size()) {
                    break;
                }
            }
            std::this_thread::sleep_for(20ms);
        }
        _reading = false;
        _readerThread.join();
        std::vector<double> delays;
        for (const auto& [id, at] : _arrived) {
            if (const auto acknowledged = _acknowledged.find(id); acknowledged != _acknowledged.end()) {
                delays.push_back(std::max(0.0, bench::ms(at - acknowledged->second)));
            }
        }
        Outcome out;
        out.seen = seenOf(tally);
        out.detail = std::to_string(tally["ok"]) + " of " + std::to_string(rounds) + " commits of texts of " +
                     std::to_string(_nearLimit) + " bytes (or two of 1 MB) accepted (" +
                     std::to_string(documents) + " messages); the reader on B got " +
                     std::to_string(delays.size()) + ", from A's reply to B's change p50 " +
                     fixed(bench::percentile(delays, 0.5), 0) + " ms, max " +
                     fixed(delays.empty() ? 0 : *std::max_element(delays.begin(), delays.end()), 0) + " ms";
        return out;
    }
    ~LargeCommits() override {
        _reading = false;
        if (_readerThread.joinable()) {
            _readerThread.join();
        }
    }

private:
    void read() {
        while (_reading && _reader.isOpen()) {
            const auto frame = _reader.nextFrame(100ms);
            if (!frame || !frame->contains("event") || frame->at("event") != "changes") {
                continue;
            }
            const auto now = Clock::now();
            std::lock_guard lock(_mutex);
            for (const auto& change : frame->at("changes").as_array()) {
                const auto& c = change.as_object();
                if (c.at("type") == "added") {
                    _arrived.emplace(test::str(c.at("doc").at("id")), now);
                }
            }
        }
    }

    test::WsClient _writer;
    test::Account _writerAccount;
    std::size_t _nearLimit = 0; // the text of a single message
    test::WsClient _reader;
    std::atomic<bool> _reading{false};
    std::thread _readerThread;
    std::mutex _mutex;
    std::map<std::string, Clock::time_point> _acknowledged;
    std::map<std::string, Clock::time_point> _arrived;
};

} // namespace

std::unique_ptr<Attack> largeCommits() {
    return std::make_unique<LargeCommits>();
}

} // namespace lunvik::bench::abuse
