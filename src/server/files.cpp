#include "server/files.h"

#include "server/log.h"
#include "server/sqlite.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sodium.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace lunvik::server {
namespace {

using sqlite::Statement;
using sqlite::Use;

namespace fs = std::filesystem;

// Two digits per byte, so 16 bytes give 32 characters. The buffer has one more because
// sodium_bin2hex also writes a terminating NUL, which pop_back takes off.
std::string randomHex(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    randombytes_buf(raw.data(), raw.size());
    std::string hex(bytes * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), raw.data(), raw.size());
    hex.pop_back();
    return hex;
}

// Decodes each sequence to its code point and then checks the range. C3 A9 gives 3, then (3 << 6)
// | 0x29 = 0xE9, accepted; C0 AF gives 0x2F, below the two-byte minimum of 0x80, refused.
bool validUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The sequence's last byte would be at i + extra; a text cut inside a sequence is refused
        // before the loop reads past its end.
        if (i + extra >= text.size()) {
            return false;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            auto d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (d & 0x3F);
        }
        // Overlong forms, surrogates and code points past U+10FFFF.
        static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[extra] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

// A sync of the folder makes a rename in it durable.
void syncFolder(const fs::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)::fsync(fd);
        ::close(fd);
    }
}

} // namespace

struct FileStore::Db {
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

Upload::~Upload() {
    if (_store) {
        _store->abandon(*this);
    }
}

bool Upload::write(const char* data, std::size_t size) {
    // A chunk that would pass the declared size is refused whole, before any of it is written.
    // This keeps the file within the bytes reserved for it.
    if (_fd < 0 || _written + size > _declared) {
        return false;
    }
    while (size > 0) {
        ssize_t n = ::write(_fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // write may take fewer bytes than asked; the loop goes on from the first one not taken,
        // and _written counts what really reached the file.
        data += n;
        size -= static_cast<std::size_t>(n);
        _written += static_cast<std::uint64_t>(n);
    }
    return true;
}

FileStore::FileStore(FilesOptions options)
    : _options(std::move(options)), _transfers(_options.transfers),
      _tmpDir(_options.dataDir / "files" / "tmp"), _objectsDir(_options.dataDir / "files" / "objects") {
    if (sodium_init() < 0) {
        throw std::runtime_error("libsodium cannot start");
    }
    fs::create_directories(_tmpDir);
    fs::create_directories(_objectsDir);
    // Bytes of uploads that never finished: no row points at them.
    for (const auto& entry : fs::directory_iterator(_tmpDir)) {
        std::error_code ec;
        fs::remove_all(entry.path(), ec);
    }

    _db = std::make_unique<Db>(_options.dataDir / "files.sqlite");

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

    for (unsigned i = 0; i < std::max(1u, _options.workerThreads); ++i) {
        _workers.emplace_back([this] { workerLoop(); });
    }
}

FileStore::~FileStore() {
    {
        // Set under the mutex so that a worker between testing the condition and going to sleep
        // cannot miss the wake-up. The joins then wait for the jobs still queued, while the other
        // members are still alive.
        std::lock_guard lock(_queueMutex);
        _stopping = true;
    }
    _queueReady.notify_all();
    for (auto& t : _workers) {
        t.join();
    }
}

void FileStore::post(std::function<void()> work) {
    {
        std::lock_guard lock(_queueMutex);
        _queue.push_back(std::move(work));
    }
    _queueReady.notify_one();
}

void FileStore::workerLoop() {
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock lock(_queueMutex);
            _queueReady.wait(lock, [this] { return _stopping || !_queue.empty(); });
            // An empty queue here means stopping. Testing the queue and not the flag lets the jobs
            // already posted run before the thread ends.
            if (_queue.empty()) {
                return;
            }
            work = std::move(_queue.front());
            _queue.pop_front();
        }
        // An exception leaving a thread's function would end the process; it is logged and the
        // worker takes the next job. The lock is already released, so a slow job does not hold up
        // post or the other workers.
        try {
            work();
        } catch (const std::exception& e) {
            log::error(std::string("files: ") + e.what());
        }
    }
}

std::optional<std::string> FileStore::checkName(std::string_view name) {
    if (name.empty()) {
        return "The object name is empty.";
    }
    if (name.size() > 1024) {
        return "The object name is longer than 1024 bytes.";
    }
    if (!validUtf8(name)) {
        return "The object name is not valid UTF-8.";
    }
    for (char c : name) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            return "The object name contains a control character.";
        }
    }
    // Compares whole segments between slashes: "a/../b" is refused for its middle one, while
    // "a..b" and the empty segment of "a//b" pass.
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = name.find('/', start);
        std::string_view segment =
            name.substr(start, slash == std::string_view::npos ? name.npos : slash - start);
        if (segment == "." || segment == "..") {
            return "The object name has a \".\" or \"..\" segment.";
        }
        if (slash == std::string_view::npos) {
            break;
        }
        start = slash + 1;
    }
    return std::nullopt;
}

std::string FileStore::sniff(std::string_view head) {
    // substr stops at the end of the data, so a head shorter than the magic compares unequal.
    auto starts = [&](std::string_view magic) { return head.substr(0, magic.size()) == magic; };
    using namespace std::string_view_literals;
    if (starts("\x89PNG\r\n\x1a\n"sv)) {
        return "image/png";
    }
    if (starts("\xFF\xD8\xFF"sv)) {
        return "image/jpeg";
    }
    if (starts("GIF87a"sv) || starts("GIF89a"sv)) {
        return "image/gif";
    }
    // Bytes 4 to 7 hold the container's length and are skipped. The size test comes first because
    // substr(8, 4) throws when the head has fewer than 8 bytes.
    if (head.size() >= 12 && starts("RIFF"sv) && head.substr(8, 4) == "WEBP"sv) {
        return "image/webp";
    }
    if (starts("BM"sv)) {
        return "image/bmp";
    }
    // The sv suffix keeps the NUL inside these literals, so four bytes are compared; a plain C
    // string would end at it.
    if (starts("II*\0"sv) || starts("MM\0*"sv)) {
        return "image/tiff";
    }
    return "application/octet-stream";
}

std::variant<std::unique_ptr<Upload>, FileError>
FileStore::begin(const std::string& owner, const std::string& name, std::uint64_t declaredBytes) {
    if (auto why = checkName(name)) {
        return FileError{400, "invalid-argument", *why};
    }
    auto upload = std::make_unique<Upload>();
    {
        // What is stored and what is reserved are read under one hold of the database lock, which
        // finish() also holds while it records an object and gives back its reservation: an upload
        // is always counted by exactly one of the two.
        std::lock_guard dbLock(_dbMutex);
        std::optional<FileObject> existing = _db->byName(name);
        if (existing && existing->owner != owner) {
            return FileError{403, "permission-denied", "Another account owns an object of that name."};
        }
        if (declaredBytes > _options.maxObjectBytes) {
            return FileError{413, "resource-exhausted",
                             "The object is larger than " + std::to_string(_options.maxObjectBytes) +
                                 " bytes."};
        }
        std::uint64_t stored = _db->storedBy(owner);
        // The bytes being replaced stop counting once the new ones are in.
        if (existing) {
            stored -= std::min(stored, existing->size);
        }
        std::lock_guard lock(_reserveMutex);
        auto it =
            std::find_if(_reserved.begin(), _reserved.end(), [&](const auto& r) { return r.first == owner; });
        Reservation current = it == _reserved.end() ? Reservation{} : it->second;
        if (current.uploads >= _options.maxUploadsPerAccount) {
            return FileError{429, "resource-exhausted", "Too many uploads at once for this account."};
        }
        if (stored + current.bytes + declaredBytes > _options.maxAccountBytes) {
            return FileError{413, "resource-exhausted",
                             "The account's objects would pass " + std::to_string(_options.maxAccountBytes) +
                                 " bytes."};
        }
        if (it == _reserved.end()) {
            _reserved.emplace_back(owner, Reservation{});
            it = std::prev(_reserved.end());
        }
        it->second.uploads += 1;
        it->second.bytes += declaredBytes;
    }
    upload->_store = this;
    upload->_owner = owner;
    upload->_name = name;
    upload->_declared = declaredBytes;
    upload->_tmp = _tmpDir / randomHex(16);
    upload->_fd = ::open(upload->_tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (upload->_fd < 0) {
        log::error("files: cannot create a temporary file: " + std::string(std::strerror(errno)));
        return FileError{503, "unavailable", "The file store cannot take the upload now."};
    }
    return upload;
}

void FileStore::release(Upload& upload) {
    std::lock_guard lock(_reserveMutex);
    auto it = std::find_if(_reserved.begin(), _reserved.end(),
                           [&](const auto& r) { return r.first == upload._owner; });
    if (it != _reserved.end()) {
        it->second.uploads -= std::min(it->second.uploads, 1u);
        it->second.bytes -= std::min(it->second.bytes, upload._declared);
        if (it->second.uploads == 0) {
            _reserved.erase(it);
        }
    }
    upload._store = nullptr;
}

void FileStore::abandon(Upload& upload) {
    if (!upload._store) {
        return;
    }
    if (upload._fd >= 0) {
        ::close(upload._fd);
        upload._fd = -1;
    }
    if (!upload._tmp.empty()) {
        std::error_code ec;
        fs::remove(upload._tmp, ec);
    }
    release(upload);
}

std::variant<FileObject, FileError> FileStore::finish(Upload& upload) {
    struct Release {
        Upload& u;
        ~Release() { u._store ? u._store->abandon(u) : void(); }
    } ended{upload};
    const FileError unavailable{503, "unavailable", "The file store could not keep the object."};
    if (upload._fd < 0 || upload._written != upload._declared) {
        return FileError{400, "invalid-argument", "The body is shorter than its Content-Length."};
    }
    if (::fsync(upload._fd) != 0) {
        log::error("files: fsync failed: " + std::string(std::strerror(errno)));
        return unavailable;
    }
    char head[16] = {};
    ssize_t got = ::pread(upload._fd, head, sizeof head, 0);
    ::close(upload._fd);
    upload._fd = -1;

    FileObject object;
    object.name = upload._name;
    object.owner = upload._owner;
    object.key = randomHex(16);
    object.size = upload._written;
    object.contentType = sniff(std::string_view(head, got > 0 ? static_cast<std::size_t>(got) : 0));
    const fs::path target = objectPath(object.key);
    // The bytes are in place before any row names them: a crash leaves at most an unrecorded file.
    if (::rename(upload._tmp.c_str(), target.c_str()) != 0) {
        log::error("files: rename failed: " + std::string(std::strerror(errno)));
        return unavailable;
    }
    upload._tmp.clear();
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
            object.token = randomHex(32);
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
        release(upload);
    }
    if (replacedKey) {
        std::error_code ec;
        fs::remove(objectPath(*replacedKey), ec);
    }
    return object;
}

std::optional<FileObject> FileStore::find(const std::string& owner, const std::string& name) {
    std::lock_guard lock(_dbMutex);
    auto o = _db->byName(name);
    if (!o || o->owner != owner) {
        return std::nullopt;
    }
    return o;
}

std::optional<FileObject> FileStore::byToken(std::string_view token) {
    if (token.size() != 64 || !std::all_of(token.begin(), token.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        })) {
        return std::nullopt;
    }
    std::lock_guard lock(_dbMutex);
    return _db->byToken(token);
}

std::filesystem::path FileStore::objectPath(const std::string& key) const {
    return _objectsDir / key;
}

} // namespace lunvik::server
