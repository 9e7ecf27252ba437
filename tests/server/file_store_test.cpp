// The file store's accounting against an account's quota, without the network: what is being
// uploaded and what is stored count together, at every moment.
#include "server/files.h"
#include "temp_dir.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace lunvik::server {
namespace {

FilesOptions optionsIn(const TempDir& dir, std::uint64_t accountBytes, unsigned uploads) {
    FilesOptions o;
    o.dataDir = dir.path();
    o.maxObjectBytes = accountBytes;
    o.maxAccountBytes = accountBytes;
    o.maxUploadsPerAccount = uploads;
    return o;
}

std::unique_ptr<Upload> begun(FileStore& store, const std::string& owner, const std::string& name,
                              std::uint64_t bytes) {
    auto result = store.begin(owner, name, bytes);
    auto* upload = std::get_if<std::unique_ptr<Upload>>(&result);
    return upload ? std::move(*upload) : nullptr;
}

bool stored(FileStore& store, const std::string& owner, const std::string& name, std::uint64_t bytes) {
    auto upload = begun(store, owner, name, bytes);
    if (!upload) {
        return false;
    }
    const std::string body(bytes, 'x');
    return upload->write(body.data(), body.size()) &&
           std::holds_alternative<FileObject>(store.finish(*upload));
}

TEST(FileStoreQuota, UploadsUnderWayAndStoredObjectsCountTogether) {
    TempDir dir;
    FileStore store(optionsIn(dir, 100, 4));
    auto first = begun(store, "u", "a", 60);
    ASSERT_TRUE(first);
    auto refused = store.begin("u", "b", 60);
    ASSERT_TRUE(std::holds_alternative<FileError>(refused));
    EXPECT_EQ(std::get<FileError>(refused).code, "resource-exhausted");
    // Another account has a quota of its own.
    EXPECT_TRUE(begun(store, "v", "c", 60));

    const std::string body(60, 'x');
    ASSERT_TRUE(first->write(body.data(), body.size()));
    ASSERT_TRUE(std::holds_alternative<FileObject>(store.finish(*first)));
    EXPECT_FALSE(begun(store, "u", "b", 60)) << "the finished object's bytes stopped counting";
    EXPECT_TRUE(begun(store, "u", "b", 40));
    // Replacing an object counts its new size in place of its old one.
    EXPECT_TRUE(stored(store, "u", "a", 100));
    EXPECT_FALSE(begun(store, "u", "b", 1));

    // An abandoned upload gives its reservation back.
    TempDir other;
    FileStore fresh(optionsIn(other, 100, 1));
    {
        auto gone = begun(fresh, "u", "a", 100);
        ASSERT_TRUE(gone);
        EXPECT_FALSE(begun(fresh, "u", "b", 1));
    }
    EXPECT_TRUE(stored(fresh, "u", "b", 100));
}

// An upload that finishes while another one of the same account begins: its bytes must be counted
// by that begin either as reserved or as stored, never as neither (names are global, so each is
// unique). Each round a fresh account
// stores 60 of its 100 bytes while others try to begin 60 more; none may ever succeed.
TEST(FileStoreQuota, AnUploadFinishingDuringABeginStillCounts) {
    TempDir dir;
    FileStore store(optionsIn(dir, 100, 8));
    std::atomic<int> round{-1};
    std::atomic<bool> stop{false};
    std::atomic<unsigned> passed{0};
    std::atomic<unsigned> tries{0};
    std::vector<std::thread> contenders;
    const unsigned threads = std::max(3u, std::thread::hardware_concurrency() * 2);
    for (unsigned t = 0; t < threads; ++t) {
        contenders.emplace_back([&, t] {
            while (!stop) {
                const int r = round.load();
                if (r < 0) {
                    std::this_thread::yield();
                    continue;
                }
                const std::string owner = "u" + std::to_string(r);
                if (auto extra = begun(store, owner, owner + "/extra" + std::to_string(t), 60)) {
                    ++passed;
                }
                ++tries;
            }
        });
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    int rounds = 0;
    std::string failure;
    for (; failure.empty() && std::chrono::steady_clock::now() < end; ++rounds) {
        const std::string owner = "u" + std::to_string(rounds);
        auto result = store.begin(owner, "object" + std::to_string(rounds), 60);
        auto* upload = std::get_if<std::unique_ptr<Upload>>(&result);
        if (!upload) {
            failure = "round " + std::to_string(rounds) + ": " + std::get<FileError>(result).message;
            break;
        }
        round = rounds;
        const std::string body(60, 'x');
        if (!(*upload)->write(body.data(), body.size()) ||
            !std::holds_alternative<FileObject>(store.finish(**upload))) {
            failure = "round " + std::to_string(rounds) + ": the object was not stored";
        }
    }
    stop = true;
    for (auto& t : contenders) {
        t.join();
    }
    EXPECT_EQ(failure, "");
    EXPECT_EQ(passed.load(), 0u) << "over " << rounds << " rounds and " << tries.load() << " begins";
}

} // namespace
} // namespace lunvik::server
