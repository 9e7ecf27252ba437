// The objects of one server: bytes in <data>/files/objects under their keys, rows in SQLite.
#include "server/files/disk_file_storage.h"

#include "core/random_id.h"
#include "server/base/log.h"
#include "server/infra/sqlite.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace lunvik::server {
namespace {

using sqlite::Statement;
using sqlite::Use;

namespace fs = std::filesystem;

// A sync of the folder makes a rename in it durable.
void syncFolder(const fs::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)::fsync(fd);
        ::close(fd);
    }
}

struct Db {
    explicit Db(const fs::path& file) : db(file) {
        db.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                "CREATE TABLE IF NOT EXISTS objects ("
                " name TEXT PRIMARY KEY, owner TEXT NOT NULL, key TEXT NOT NULL UNIQUE,"
                " size INTEGER NOT NULL, content_type TEXT NOT NULL, token TEXT NOT NULL UNIQUE,"
                " updated INTEGER NOT NULL);"
                "CREATE INDEX IF NOT EXISTS objects_by_owner ON objects(owner);",
                "files database");
        findByName =
            Statement(db, "SELECT name, owner, key, size, content_type, token FROM objects WHERE name = ?1");
        findByToken =
            Statement(db, "SELECT name, owner, key, size, content_type, token FROM objects WHERE token = ?1");
        sumByOwner = Statement(db, "SELECT COALESCE(SUM(size), 0) FROM objects WHERE owner = ?1");
        update = Statement(
            db, "UPDATE objects SET key = ?2, size = ?3, content_type = ?4, updated = ?5 WHERE name = ?1");
        insert = Statement(db, "INSERT INTO objects (name, key, size, content_type, updated, owner, token) "
                               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    }

    sqlite::Database db; // first: it outlives the statements
    Statement findByName, findByToken, sumByOwner, update, insert;

    static FileObject read(const Use& s) {
        FileObject o;
        o.name = s.columnText(0);
        o.owner = s.columnText(1);
        o.key = s.columnText(2);
        o.size = static_cast<std::uint64_t>(s.columnInt(3));
        o.contentType = s.columnText(4);
        o.token = s.columnText(5);
        return o;
    }

    std::optional<FileObject> byName(std::string_view name) {
        Use s(findByName);
        if (s.text(1, name).step() == sqlite::kRow) {
            return read(s);
        }
        return std::nullopt;
    }

    std::optional<FileObject> byToken(std::string_view token) {
        Use s(findByToken);
        if (s.text(1, token).step() == sqlite::kRow) {
            return read(s);
        }
        return std::nullopt;
    }

    std::uint64_t storedBy(std::string_view owner) {
        Use s(sumByOwner);
        if (s.text(1, owner).step() == sqlite::kRow) {
            return static_cast<std::uint64_t>(s.columnInt(0));
        }
        return 0;
    }
};

class FileReader final : public ObjectReader {
public:
    explicit FileReader(int fd) : _fd(fd) {}
    ~FileReader() override { ::close(_fd); }
    long long read(std::uint64_t offset, char* out, std::size_t size) override {
        ssize_t n = ::pread(_fd, out, size, static_cast<off_t>(offset));
        if (n < 0) {
            log::error("files: cannot read an object: " + std::string(std::strerror(errno)));
        }
        return n;
    }
    [[nodiscard]] bool remote() const override { return false; }

private:
    int _fd;
};

class DiskFileStorage final : public FileStorage {
public:
    DiskFileStorage(const fs::path& dataDir, FileLimits limits)
        : _limits(limits), _objectsDir(dataDir / "files" / "objects") {
        fs::create_directories(_objectsDir);
        _db = std::make_unique<Db>(dataDir / "files.sqlite");
        // Objects whose row was never written (a crash between rename and record) or already replaced.
        std::vector<std::string> keys;
        {
            Statement all(_db->db, "SELECT key FROM objects");
            Use s(all);
            while (s.step() == sqlite::kRow) {
                keys.push_back(s.columnText(0));
            }
        }
        std::sort(keys.begin(), keys.end());
        for (const auto& entry : fs::directory_iterator(_objectsDir)) {
            if (!std::binary_search(keys.begin(), keys.end(), entry.path().filename().string())) {
                std::error_code ec;
                fs::remove_all(entry.path(), ec);
            }
        }
    }

    std::variant<FileReservation, FileError> reserve(const std::string& owner, const std::string& name,
                                                     std::uint64_t declared) override {
        // What is stored and what is reserved are read under one hold of the database lock, which
        // keep() also holds while it records an object and gives back its reservation: an upload
        // is always counted by exactly one of the two.
        std::lock_guard dbLock(_dbMutex);
        std::optional<FileObject> existing = _db->byName(name);
        if (existing && existing->owner != owner) {
            return FileError{403, "permission-denied", "Another account owns an object of that name."};
        }
        if (declared > _limits.maxObjectBytes) {
            return objectTooLarge(_limits.maxObjectBytes);
        }
        std::uint64_t stored = _db->storedBy(owner);
        // The bytes being replaced stop counting once the new ones are in.
        if (existing) {
            stored -= std::min(stored, existing->size);
        }
        std::lock_guard lock(_reserveMutex);
        auto it = std::find_if(_reserved.begin(), _reserved.end(), [&](const auto& r) { return r.first == owner; });
        Held current = it == _reserved.end() ? Held{} : it->second;
        if (current.uploads >= _limits.maxUploadsPerAccount) {
            return FileError{429, "resource-exhausted", "Too many uploads at once for this account."};
        }
        if (stored + current.bytes + declared > _limits.maxAccountBytes) {
            return quotaExceeded(_limits.maxAccountBytes);
        }
        if (it == _reserved.end()) {
            _reserved.emplace_back(owner, Held{});
            it = std::prev(_reserved.end());
        }
        it->second.uploads += 1;
        it->second.bytes += declared;
        return FileReservation{{}, owner, declared};
    }

    void release(const FileReservation& reservation) override {
        std::lock_guard lock(_reserveMutex);
        auto it = std::find_if(_reserved.begin(), _reserved.end(),
                               [&](const auto& r) { return r.first == reservation.owner; });
        if (it != _reserved.end()) {
            it->second.uploads -= std::min(it->second.uploads, 1u);
            it->second.bytes -= std::min(it->second.bytes, reservation.bytes);
            if (it->second.uploads == 0) {
                _reserved.erase(it);
            }
        }
    }

    [[nodiscard]] bool spoolBecomesObject() const override { return true; }

    std::variant<FileObject, FileError> keep(FileObject object, const fs::path& tmp, int /*fd*/,
                                             const FileReservation& reservation) override {
        const FileError unavailable{503, "unavailable", "The file store could not keep the object."};
        object.key = core::randomHex(16);
        const fs::path target = _objectsDir / object.key;
        // The bytes are in place before any row names them: a crash leaves at most an unrecorded file.
        if (::rename(tmp.c_str(), target.c_str()) != 0) {
            log::error("files: rename failed: " + std::string(std::strerror(errno)));
            return unavailable;
        }
        syncFolder(_objectsDir);

        std::optional<std::string> replacedKey;
        {
            std::lock_guard lock(_dbMutex);
            auto existing = _db->byName(object.name);
            if (existing && existing->owner != object.owner) {
                std::error_code ec;
                fs::remove(target, ec);
                return FileError{403, "permission-denied", "Another account owns an object of that name."};
            }
            const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
            if (existing) {
                object.token = existing->token;
                replacedKey = existing->key;
            } else {
                object.token = core::randomHex(32);
            }
            Use s(existing ? _db->update : _db->insert);
            if (!existing) {
                s.text(6, object.owner).text(7, object.token);
            }
            s.text(1, object.name)
                .text(2, object.key)
                .integer(3, static_cast<std::int64_t>(object.size))
                .text(4, object.contentType)
                .integer(5, now);
            if (s.step() != sqlite::kDone) {
                log::error("files: cannot record an object: " + _db->db.errorMessage());
                std::error_code ec;
                fs::remove(target, ec);
                return unavailable;
            }
            // Stored now: its reservation stops counting in the same instant.
            release(reservation);
        }
        if (replacedKey) {
            std::error_code ec;
            fs::remove(_objectsDir / *replacedKey, ec);
        }
        return object;
    }

    std::optional<FileObject> byName(std::string_view name) override {
        std::lock_guard lock(_dbMutex);
        return _db->byName(name);
    }

    std::optional<FileObject> byToken(std::string_view token) override {
        std::lock_guard lock(_dbMutex);
        return _db->byToken(token);
    }

    std::unique_ptr<ObjectReader> open(const FileObject& object) override {
        int fd = ::open((_objectsDir / object.key).c_str(), O_RDONLY | O_CLOEXEC);
        return fd < 0 ? nullptr : std::make_unique<FileReader>(fd);
    }

private:
    struct Held {
        unsigned uploads = 0;
        std::uint64_t bytes = 0;
    };
    FileLimits _limits;
    fs::path _objectsDir;
    std::unique_ptr<Db> _db;
    std::mutex _dbMutex;      // taken before _reserveMutex when both are held
    std::mutex _reserveMutex; // never held while waiting for the disk
    std::vector<std::pair<std::string, Held>> _reserved;
};

} // namespace

std::unique_ptr<FileStorage> makeDiskFileStorage(const fs::path& dataDir, FileLimits limits) {
    return std::make_unique<DiskFileStorage>(dataDir, limits);
}

} // namespace lunvik::server
