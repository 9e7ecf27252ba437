// A full disk under a real lunvik-cloud: its data folder on a small tmpfs, filled until writes fail.
// Failures must be clean (unavailable or resource-exhausted, nothing of them kept), the server must
// go on answering, writes must succeed again once there is room, and after a restart every
// acknowledged write must be there in an intact store.
#include "support/cloud_fixture.h"
#include "support/http_client.h"

#include <array>
#include <boost/json/parse.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

namespace lunvik::test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

constexpr std::size_t kDiskMiB = 16;
constexpr std::size_t kLargeText = 256 * 1024;

bool allowedFailure(const std::string& code) {
    return code == "unavailable" || code == "resource-exhausted";
}

std::uint64_t freeBytes(const fs::path& folder) {
    struct statvfs info {};
    return ::statvfs(folder.c_str(), &info) == 0 ? std::uint64_t(info.f_bavail) * info.f_frsize : 0;
}

// Writes zeros until `bytes` are taken or the disk is full.
void fill(const fs::path& file, std::uint64_t bytes) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string block(1 << 20, '\0');
    while (bytes > 0) {
        const auto n = ::write(fd, block.data(), std::min<std::uint64_t>(bytes, block.size()));
        if (n <= 0) {
            break;
        }
        bytes -= static_cast<std::uint64_t>(n);
    }
    ::close(fd);
}

std::string integrityOf(const fs::path& database) {
    sqlite3* db = nullptr;
    std::string answer;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_exec(
            db, "PRAGMA integrity_check",
            [](void* out, int, char** values, char**) {
                *static_cast<std::string*>(out) += values[0] ? values[0] : "null";
                return 0;
            },
            &answer, nullptr);
    } else {
        answer = sqlite3_errmsg(db);
    }
    sqlite3_close(db);
    return answer;
}

std::string codeOf(const HttpReply& reply) {
    try {
        return std::string(json::parse(reply.body).at("error").at("code").as_string());
    } catch (const std::exception&) {
        return "";
    }
}

std::size_t filesIn(const fs::path& folder) {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        ++n;
    }
    return n;
}

// Files are removed just after the reply that refused their upload: wait for it, generously.
bool becomesEmpty(const fs::path& folder) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (filesIn(folder) != 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The batches of one round of load, sent together so that they share group commits.
struct BatchShape {
    int messages;
    std::size_t textBytes;
};
constexpr std::array kRound = {
    BatchShape{1, kLargeText},
    // More than SQLite's page cache holds: pages go to the log before the commit.
    BatchShape{12, 200 * 1024},
    BatchShape{1, 10},
};

class CloudFullDisk : public ::testing::Test {
protected:
    void SetUp() override {
        _disk = _folder.path() / "disk";
        fs::create_directories(_disk);
        const std::string size = "size=" + std::to_string(kDiskMiB) + "m,mode=0700";
        if (::mount("lunvik-full-disk", _disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, size.c_str()) != 0) {
            GTEST_SKIP() << "mounting a " << kDiskMiB << " MiB tmpfs was not allowed here ("
                         << std::strerror(errno) << "); this test needs root or CAP_SYS_ADMIN";
        }
        _mounted = true;
    }

    void TearDown() override {
        if (HasFailure() && _server) {
            const std::string log = _server->stderrText();
            std::cerr << "---- end of the server's stderr ----\n"
                      << (log.size() > 6000 ? log.substr(log.size() - 6000) : log) << "\n";
        }
        _server.reset();
        if (_mounted) {
            ::umount2(_disk.c_str(), MNT_DETACH);
        }
    }

    // The status of /healthz, 0 when nothing answers (a dead server).
    [[nodiscard]] int health() const {
        try {
            return httpGet(_server->host(), _server->port(), "/healthz").status;
        } catch (const std::exception&) {
            return 0;
        }
    }

    TempDir _folder{"lunvik-full-disk"};
    fs::path _disk;
    bool _mounted = false;
    std::unique_ptr<ServerProcess> _server;
};

TEST_F(CloudFullDisk, WritesFailCleanlyAndResumeOnceThereIsRoom) {
    ServerOptions options;
    options.dataDir = _disk / "data";
    options.extraArgs = {"--account-bytes-per-second", "0"}; // it fills the disk as fast as it can
    _server = std::make_unique<ServerProcess>(options);
    const auto& server = *_server;
    WsClient client;
    client.connect(server.host(), server.port());
    const Account me = client.signUp(uniqueEmail("full"), std::string(kPassword));

    std::map<std::string, std::size_t> stored; // message id -> text size, for every acknowledged add
    int refusals = 0;
    // Batches sent together; every answer is a success (then it must be kept) or a clean refusal.
    auto sendRound = [&](const std::vector<BatchShape>& shapes) {
        std::vector<std::pair<std::int64_t, std::vector<std::string>>> sent;
        for (const BatchShape& shape : shapes) {
            json::array writes;
            std::vector<std::string> ids;
            for (int i = 0; i < shape.messages; ++i) {
                ids.push_back(newDocumentId());
                writes.push_back(setWrite("rooms/Genel/messages/" + ids.back(),
                                          messageFields(me, std::string(shape.textBytes, 'x')), false));
            }
            sent.emplace_back(
                client.request("commit", {{"batch", uniqueBatchId()}, {"writes", std::move(writes)}}),
                std::move(ids));
        }
        for (std::size_t i = 0; i < sent.size(); ++i) {
            const auto reply = client.awaitReply(sent[i].first);
            const std::string code = errorCode(reply);
            if (code.empty()) {
                for (const auto& id : sent[i].second) {
                    stored[id] = shapes[i].textBytes;
                }
            } else {
                ++refusals;
                EXPECT_TRUE(allowedFailure(code)) << "a write on a full disk answered " << toText(reply);
            }
        }
    };
    auto expectStored = [&](WsClient& reader, const std::string& when) {
        std::map<std::string, std::size_t> seen;
        for (const auto& doc : readQuery(reader, {{"collection", "rooms/Genel/messages"}})) {
            seen[std::string(doc.at("id").as_string())] = doc.at("data").at("text").as_string().size();
        }
        for (const auto& [id, size] : stored) {
            EXPECT_TRUE(seen.contains(id) && seen[id] == size)
                << "acknowledged message " << id << " " << when;
        }
        EXPECT_EQ(seen.size(), stored.size()) << "refused writes were kept " << when;
    };
    const std::vector<BatchShape> round(kRound.begin(), kRound.end());
    const std::vector<BatchShape> small{{1, 10}};
    sendRound(small);
    ASSERT_EQ(refusals, 0) << "a write on an empty disk";

    // Most of the room goes to a filler file; the store takes the rest until it is full.
    const fs::path filler = _disk / "filler";
    fill(filler, std::max<std::uint64_t>(freeBytes(_disk), 3u << 20) - (3u << 20));
    for (int i = 0; i < 40 && refusals == 0; ++i) {
        sendRound(round);
    }
    expectStored(client, "as the disk filled up");
    ASSERT_GT(refusals, 0) << "the disk never filled up (" << freeBytes(_disk) << " bytes free)";
    // The operator must read the cause; SQLite ending the transaction must not hide it.
    EXPECT_NE(_server->stderrText().find("database or disk is full"), std::string::npos);
    EXPECT_EQ(_server->stderrText().find("no such savepoint"), std::string::npos)
        << "the log hides the full disk";
    fill(filler, freeBytes(_disk)); // whatever the refusals left
    sendRound(round);
    sendRound(small);

    // It still answers: health, reads, a resume (a read) and a sign-in on a new connection.
    const int healthWhileFull = health();
    ASSERT_TRUE(healthWhileFull == 200 || healthWhileFull == 503)
        << "/healthz on a full disk: " << healthWhileFull;
    expectStored(client, "while the disk is full");
    {
        WsClient other;
        other.connect(server.host(), server.port());
        const auto signIn = other.call("signIn", {{"email", me.email}, {"password", me.password}});
        EXPECT_TRUE(errorCode(signIn).empty() || allowedFailure(errorCode(signIn))) << toText(signIn);
        EXPECT_EQ(errorCode(other.call("resume", {{"token", me.token}})), "") << "resume on a full disk";
        expectStored(other, "on a new connection while the disk is full");
    }

    // Uploads are refused whole: no object, nothing left in the store's folders.
    const fs::path objects = options.dataDir / "files" / "objects";
    auto upload = [&](const std::string& name, std::uint64_t size) {
        HttpRequest request;
        request.method = "PUT";
        request.target = "/v1/files?name=" + percentEncode(name);
        request.headers = {{"Authorization", "Bearer " + me.token}};
        request.sourceBytes = size;
        request.source = [](std::uint64_t offset, char* buffer, std::size_t n) {
            for (std::size_t i = 0; i < n; ++i) {
                buffer[i] = static_cast<char>((offset + i) * 7);
            }
        };
        return httpRequest(server.host(), server.port(), request);
    };
    auto metadataStatus = [&](const std::string& name, const std::string& token) {
        HttpRequest request;
        request.target = "/v1/files?name=" + percentEncode(name);
        request.headers = {{"Authorization", "Bearer " + token}};
        return httpRequest(server.host(), server.port(), request).status;
    };
    for (const std::uint64_t size : {std::uint64_t{2} << 20, std::uint64_t{64} << 10, std::uint64_t{1}}) {
        const std::string name = "full/" + std::to_string(size) + ".bin";
        const HttpReply refused = upload(name, size);
        EXPECT_TRUE(refused.status == 503 && codeOf(refused) == "unavailable")
            << size << " bytes: " << refused.status << " " << refused.body;
        EXPECT_EQ(metadataStatus(name, me.token), 404) << size << " bytes";
        EXPECT_EQ(filesIn(objects), 0u) << size << " bytes";
        EXPECT_TRUE(becomesEmpty(options.dataDir / "files" / "tmp"))
            << size << " bytes: a temporary file stays";
    }

    // A crash and a start while the disk is still full: it comes up and serves what it has.
    _server->kill9();
    _server->restart();
    client = WsClient();
    client.connect(server.host(), server.port());
    ASSERT_EQ(errorCode(client.call("resume", {{"token", me.token}})), "")
        << "resume after a start on a full disk";
    expectStored(client, "after a start on a full disk");
    sendRound(small);

    // Room again: writes and uploads succeed, and health comes back.
    fs::remove(filler);
    const int refusedBefore = refusals;
    sendRound(round);
    EXPECT_EQ(refusals, refusedBefore) << "writes after space was freed";
    EXPECT_EQ(health(), 200);
    const HttpReply uploaded = upload("full/after.bin", 2u << 20);
    EXPECT_EQ(uploaded.status, 200) << uploaded.body;
    expectStored(client, "after space was freed");

    // A clean stop, an intact store, and everything acknowledged there after the restart.
    client.close();
    EXPECT_EQ(_server->stop(), 0) << "the server did not stop cleanly after the full disk";
    for (const char* database : {"documents.sqlite", "accounts.sqlite", "files.sqlite"}) {
        EXPECT_EQ(integrityOf(options.dataDir / database), "ok") << database;
    }
    _server->restart();
    WsClient after;
    after.connect(server.host(), server.port());
    const Account again = after.signIn(me.email, me.password);
    expectStored(after, "after the restart");
    EXPECT_EQ(metadataStatus("full/after.bin", again.token), 200);
}

} // namespace
} // namespace lunvik::test
