// Large uploads through one instance while somebody downloads a small file from it again and again:
// what the uploads cost each download.
#include "abuse/attacks.h"
#include "abuse/cluster.h"
#include "abuse/text.h"
#include "bench_util.h"
#include "support/cloud_fixture.h"
#include "support/http_client.h"

#include <boost/json.hpp>
#include <map>

namespace lunvik::bench::abuse {
namespace {

namespace json = boost::json;

constexpr std::uint64_t kUploadBytes = 64u << 20;
constexpr std::size_t kDownloadBytes = 64u << 10;
constexpr int kUploaders = 2;
constexpr int kUploadsPerAccount = 4; // the default bound of one account's uploads at once
constexpr auto kDownloadPeriod = 20ms;
constexpr double kDownloadGoalRatio = 3;

// Bytes that are no image and not all alike, made once.
const std::string& pattern() {
    static const std::string bytes = [] {
        std::string b(256 * 1024, '\0');
        for (std::size_t i = 0; i < b.size(); ++i) {
            b[i] = static_cast<char>((i * 2654435761u) >> 13);
        }
        return b;
    }();
    return bytes;
}

std::string uploadUrl(const test::ServerProcess& server, const std::string& token, const std::string& name,
                      const std::string& body) {
    test::HttpRequest put;
    put.method = "PUT";
    put.target = "/v1/files?name=" + test::percentEncode(name);
    put.headers = {{"Authorization", "Bearer " + token}};
    put.body = body;
    const test::HttpReply reply = test::httpRequest(server.host(), server.port(), put);
    if (reply.status != 200) {
        throw std::runtime_error("the upload of " + name + " was refused: " + std::to_string(reply.status));
    }
    const std::string url = test::str(test::parseJson(reply.body).as_object().at("downloadUrl"));
    return url.substr(url.find("/v1/files/"));
}

class UploadsDownloads : public Attack {
public:
    std::string name() const override { return "uploads-downloads"; }
    std::string what() const override {
        return "two accounts upload 64 MiB files through instance A, 8 at once, for 12 s, while a bystander "
               "downloads a 64 KiB file from A every 20 ms (and the commit bystander is on A too)";
    }
    bool clustered() const override { return true; }
    std::size_t bystanderInstance() const override { return 0; }
    void prepare(Arena& arena) override {
        _arena = &arena;
        test::WsClient owner = arena.connect();
        const std::string ownerToken = signUpPatiently(owner, "downloader").token;
        _download =
            uploadUrl(arena.server, ownerToken, "files/small.bin", pattern().substr(0, kDownloadBytes));
        for (int i = 0; i < kUploaders; ++i) {
            test::WsClient client = arena.connect();
            _tokens.push_back(signUpPatiently(client, "uploader").token);
        }
        // From now on, so that the quiet phase holds the idle downloads.
        _downloading = true;
        _downloader = std::thread([this] { download(); });
    }
    Outcome run(Arena& arena) override {
        const auto end = Clock::now() + arena.span(12);
        std::mutex mutex;
        std::map<std::string, int> tally;
        std::vector<double> uploadSeconds;
        std::vector<std::thread> uploaders;
        for (int account = 0; account < kUploaders; ++account) {
            for (int slot = 0; slot < kUploadsPerAccount; ++slot) {
                uploaders.emplace_back([&, account, slot] {
                    // One name per slot (names are the whole store's): a new upload replaces the last, so the
                    // account's quota holds.
                    const std::string name =
                        "files/large-" + std::to_string(account) + "-" + std::to_string(slot) + ".bin";
                    while (Clock::now() < end) {
                        const auto began = Clock::now();
                        const std::string result = upload(arena.server, _tokens[account], name, end);
                        std::lock_guard lock(mutex);
                        ++tally[result];
                        if (result == "ok") {
                            uploadSeconds.push_back(bench::ms(Clock::now() - began) / 1000);
                        }
                    }
                });
            }
        }
        for (auto& t : uploaders) {
            t.join();
        }
        _downloading = false;
        _downloader.join();
        const auto idle = downloads(1, 1);
        const auto attacked = downloads(2, 2);
        const double idleP99 = bench::percentile(idle, 0.99);
        const double attackP99 = bench::percentile(attacked, 0.99);
        const double ratio = idleP99 > 0 ? attackP99 / idleP99 : 0;
        Outcome out;
        std::map<std::string, int> answers = tally;
        answers.erase("stopped"); // the bench's own end, no answer of the server
        out.seen = seenOf(answers);
        out.detail =
            std::to_string(tally["ok"]) + " uploads of 64 MiB done" +
            (uploadSeconds.empty() ? ""
                                   : " (p50 " + fixed(bench::percentile(uploadSeconds, 0.5), 1) + " s)") +
            ", " + std::to_string(tally["stopped"]) +
            " cut off at the end; downloads of 64 KiB: " + std::to_string(idle.size()) + " idle p90 " +
            fixed(bench::percentile(idle, 0.9)) + " p99 " + fixed(idleP99) + " ms, " +
            std::to_string(attacked.size()) + " during the uploads p90 " +
            fixed(bench::percentile(attacked, 0.9)) + " p99 " + fixed(attackP99) + " ms" +
            (_failures.empty() ? "" : "; failed downloads: " + tallyText(_failures));
        out.goals.push_back({"downloads p99 <= 3x idle", ratio <= kDownloadGoalRatio && _failures.empty(),
                             fixed(idleP99) + " -> " + fixed(attackP99) + " ms (" + fixed(ratio, 1) + "x)"});
        return out;
    }
    ~UploadsDownloads() override {
        _downloading = false;
        if (_downloader.joinable()) {
            _downloader.join();
        }
    }

private:
    // One upload to its end, or cut off at `end`: "ok", "stopped", or the status that refused it.
    static std::string upload(const test::ServerProcess& server, const std::string& token,
                              const std::string& name, Clock::time_point end) {
        try {
            test::HttpConnection connection(server.host(), server.port());
            test::HttpRequest put;
            put.method = "PUT";
            put.target = "/v1/files?name=" + test::percentEncode(name);
            put.headers = {{"Authorization", "Bearer " + token}};
            put.declaredLength = kUploadBytes;
            connection.sendHead(put);
            const std::string& bytes = pattern();
            for (std::uint64_t sent = 0; sent < kUploadBytes; sent += bytes.size()) {
                if (Clock::now() >= end) {
                    connection.close();
                    return "stopped";
                }
                if (!connection.sendBytes(bytes.data(), bytes.size())) {
                    break;
                }
            }
            const test::HttpReply reply = connection.readReply();
            return reply.status == 200 ? "ok" : "HTTP " + std::to_string(reply.status);
        } catch (const std::exception&) {
            return "no reply";
        }
    }

    void download() {
        auto due = Clock::now();
        while (_downloading) {
            std::this_thread::sleep_until(due);
            const int phase = _arena->bystander->phase();
            const auto began = Clock::now();
            std::string failure;
            try {
                test::HttpRequest get;
                get.target = _download;
                const test::HttpReply reply =
                    test::httpRequest(_arena->server.host(), _arena->server.port(), get);
                if (reply.status != 200 || reply.body.size() != kDownloadBytes) {
                    failure = "HTTP " + std::to_string(reply.status);
                }
            } catch (const std::exception&) {
                failure = "no reply";
            }
            const double took = bench::ms(Clock::now() - began);
            {
                std::lock_guard lock(_mutex);
                if (!failure.empty() && phase >= 1) {
                    ++_failures[failure];
                }
                if (_phases.size() <= static_cast<std::size_t>(phase)) {
                    _phases.resize(static_cast<std::size_t>(phase) + 1);
                }
                _phases[static_cast<std::size_t>(phase)].push_back(took);
            }
            due = std::max(due + kDownloadPeriod, Clock::now());
        }
    }
    std::vector<double> downloads(std::size_t first, std::size_t last) {
        std::lock_guard lock(_mutex);
        std::vector<double> out;
        for (std::size_t i = first; i <= last && i < _phases.size(); ++i) {
            out.insert(out.end(), _phases[i].begin(), _phases[i].end());
        }
        return out;
    }

    Arena* _arena = nullptr;
    std::string _download;
    std::vector<std::string> _tokens;
    std::atomic<bool> _downloading{false};
    std::thread _downloader;
    std::mutex _mutex;
    std::vector<std::vector<double>> _phases;
    std::map<std::string, int> _failures;
};

} // namespace

std::unique_ptr<Attack> uploadsDownloads() {
    return std::make_unique<UploadsDownloads>();
}

} // namespace lunvik::bench::abuse
