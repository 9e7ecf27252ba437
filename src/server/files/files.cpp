#include "server/files/files.h"

#include "server/base/log.h"
#include "server/base/thread_name.h"
#include "server/files/content_types.h"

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

namespace fs = std::filesystem;

std::string randomHex(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    randombytes_buf(raw.data(), raw.size());
    std::string hex(bytes * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), raw.data(), raw.size());
    hex.pop_back();
    return hex;
}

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

} // namespace

Upload::~Upload() {
    if (_store) {
        _store->abandon(*this);
    }
}

bool Upload::write(const char* data, std::size_t size) {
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
        data += n;
        size -= static_cast<std::size_t>(n);
        _written += static_cast<std::uint64_t>(n);
    }
    return true;
}

FileStore::FileStore(FilesOptions options, std::unique_ptr<FileStorage> storage)
    : _options(std::move(options)), _transfers(_options.transfers),
      _tmpDir(_options.dataDir / "files" / "tmp"), _storage(std::move(storage)) {
    if (sodium_init() < 0) {
        throw std::runtime_error("libsodium cannot start");
    }
    fs::create_directories(_tmpDir);
    // Bytes of uploads that never finished: no row points at them.
    for (const auto& entry : fs::directory_iterator(_tmpDir)) {
        std::error_code ec;
        fs::remove_all(entry.path(), ec);
    }

    for (unsigned i = 0; i < std::max(1u, _options.workerThreads); ++i) {
        _quick.workers.emplace_back([this] {
            nameThisThread("files");
            workerLoop(_quick);
        });
    }
    for (unsigned i = 0; i < std::max(1u, _options.copyThreads); ++i) {
        _copies.workers.emplace_back([this] {
            nameThisThread("file-copies");
            workerLoop(_copies);
        });
    }
}

FileStore::~FileStore() {
    stop(_copies);
    stop(_quick);
}

void FileStore::stop(Queue& queue) {
    {
        std::lock_guard lock(queue.mutex);
        queue.stopping = true;
    }
    queue.ready.notify_all();
    for (auto& t : queue.workers) {
        t.join();
    }
}

void FileStore::post(std::function<void()> work, Lane lane) {
    Queue& queue = lane == Lane::Copy ? _copies : _quick;
    {
        std::lock_guard lock(queue.mutex);
        queue.jobs.push_back(std::move(work));
    }
    queue.ready.notify_one();
}

void FileStore::workerLoop(Queue& queue) {
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock lock(queue.mutex);
            queue.ready.wait(lock, [&queue] { return queue.stopping || !queue.jobs.empty(); });
            if (queue.jobs.empty()) {
                return;
            }
            work = std::move(queue.jobs.front());
            queue.jobs.pop_front();
        }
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
    if (head.size() >= 12 && starts("RIFF"sv) && head.substr(8, 4) == "WEBP"sv) {
        return "image/webp";
    }
    if (starts("BM"sv)) {
        return "image/bmp";
    }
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
    auto reserved = _storage->reserve(owner, name, declaredBytes);
    if (auto* e = std::get_if<FileError>(&reserved)) {
        return std::move(*e);
    }
    upload->_reservation = std::move(std::get<FileReservation>(reserved));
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
    upload._store = nullptr;
    _storage->release(upload._reservation);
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
    if (_storage->spoolBecomesObject() && ::fsync(upload._fd) != 0) {
        log::error("files: fsync failed: " + std::string(std::strerror(errno)));
        return unavailable;
    }
    char head[16] = {};
    ssize_t got = ::pread(upload._fd, head, sizeof head, 0);

    FileObject object;
    object.name = upload._name;
    object.owner = upload._owner;
    object.size = upload._written;
    object.contentType = sniff(std::string_view(head, got > 0 ? static_cast<std::size_t>(got) : 0));
    if (object.contentType == "application/octet-stream") {
        object.contentType = typeByName(object.name);
    }
    auto kept = _storage->keep(std::move(object), upload._tmp, upload._fd, upload._reservation);
    ::close(upload._fd);
    upload._fd = -1;
    if (std::holds_alternative<FileObject>(kept)) {
        // The storage gave the reservation back as it recorded the object.
        upload._store = nullptr;
        std::error_code ec;
        fs::remove(upload._tmp, ec);
    }
    return kept;
}

std::optional<FileObject> FileStore::find(const std::string& owner, const std::string& name) {
    auto o = _storage->byName(name);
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
    return _storage->byToken(token);
}

std::unique_ptr<ObjectReader> FileStore::open(const FileObject& object) {
    return _storage->open(object);
}

} // namespace lunvik::server
