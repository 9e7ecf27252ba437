// The file store: object bytes under server-chosen keys, their names and owners, in a FileStorage
// (on disk with SQLite, or in PostgreSQL in cluster mode). Names are metadata only and never
// reach a path. Plain C++ (no Beast): the transport streams bytes in and out, this module decides
// and records.
#pragma once

#include "server/files/file_storage.h"
#include "server/files/transfer_limits.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace lunvik::server {

struct FilesOptions {
    std::filesystem::path dataDir;               // files.sqlite and files/ (uploads being received) go here
    std::uint64_t maxObjectBytes = 100ull << 20; // one object
    std::uint64_t maxAccountBytes = 1ull << 30;  // all objects of one account together
    unsigned maxUploadsPerAccount = 4;           // uploads in progress at once
    std::optional<std::string> publicHost;       // HOST:PORT for download URLs
    unsigned workerThreads = 2;
    // Threads of their own for finishing uploads (on disk a sync, in a cluster a copy of the whole
    // object into PostgreSQL), so that large uploads never hold up look-ups and downloads.
    unsigned copyThreads = 2;
    // Bytes a second the copies of one instance write into PostgreSQL together (0: no bound). Every
    // commit of the cluster waits for the one write-ahead log to reach the disk, and large objects
    // poured in as fast as it takes them make that wait tens of milliseconds; a file of a few MiB
    // still goes at once.
    std::uint64_t copyBytesPerSecond = 32ull << 20;
    TransferLimitsOptions transfers; // uploads and downloads at once, and their pace

    // What the storage enforces of the above.
    [[nodiscard]] FileLimits limits() const {
        return {maxObjectBytes, maxAccountBytes, maxUploadsPerAccount};
    }
};

// One upload in progress: a temporary file and a reservation against the account's limits. Ended by
// FileStore::finish or FileStore::abandon (the destructor abandons).
class Upload {
public:
    Upload() = default;
    ~Upload();
    Upload(const Upload&) = delete;
    Upload& operator=(const Upload&) = delete;

    // False when the disk refused the bytes.
    bool write(const char* data, std::size_t size);
    [[nodiscard]] std::uint64_t written() const { return _written; }
    [[nodiscard]] std::uint64_t declared() const { return _declared; }

private:
    friend class FileStore;
    class FileStore* _store = nullptr;
    std::string _owner;
    std::string _name;
    FileReservation _reservation;
    std::filesystem::path _tmp;
    int _fd = -1;
    std::uint64_t _declared = 0;
    std::uint64_t _written = 0;
};

class FileStore {
public:
    // Creates the folder of uploads being received and removes what an earlier run left there; the
    // objects go to `storage`. Throws std::runtime_error when the folder cannot be used.
    FileStore(FilesOptions options, std::unique_ptr<FileStorage> storage);
    ~FileStore();
    FileStore(const FileStore&) = delete;
    FileStore& operator=(const FileStore&) = delete;

    [[nodiscard]] const FilesOptions& options() const { return _options; }
    // The slots and pace of the transfers of this store's bytes.
    [[nodiscard]] TransferLimits& transfers() { return _transfers; }

    // Runs `work` on a worker thread of this object (disk syncs and SQLite stay off the network);
    // the long work of finishing an upload goes to the copy lane.
    enum class Lane { Quick, Copy };
    void post(std::function<void()> work, Lane lane = Lane::Quick);

    // Nullopt when `name` is acceptable, else why not.
    [[nodiscard]] static std::optional<std::string> checkName(std::string_view name);
    // The type told by the first bytes: common image types, else application/octet-stream.
    [[nodiscard]] static std::string sniff(std::string_view head);

    // Checks ownership and limits for `declaredBytes`, then opens a temporary file.
    [[nodiscard]] std::variant<std::unique_ptr<Upload>, FileError>
    begin(const std::string& owner, const std::string& name, std::uint64_t declaredBytes);
    // Stores the bytes under a new key (synced first where they stay in the temporary file) and
    // records them (replacing the owner's older ones).
    [[nodiscard]] std::variant<FileObject, FileError> finish(Upload& upload);
    void abandon(Upload& upload);

    // The caller's own object of that name.
    [[nodiscard]] std::optional<FileObject> find(const std::string& owner, const std::string& name);
    [[nodiscard]] std::optional<FileObject> byToken(std::string_view token);
    // The object's bytes; null when they are gone (replaced since the look-up). Blocks on the
    // storage: call it on a worker.
    [[nodiscard]] std::unique_ptr<ObjectReader> open(const FileObject& object);

private:
    struct Queue {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<std::function<void()>> jobs;
        bool stopping = false;
        std::vector<std::thread> workers;
    };
    static void workerLoop(Queue& queue);
    static void stop(Queue& queue);

    FilesOptions _options;
    TransferLimits _transfers;
    std::filesystem::path _tmpDir;
    std::unique_ptr<FileStorage> _storage;

    Queue _quick;
    Queue _copies;
};

} // namespace lunvik::server
