// Where the file store keeps its objects: their bytes, their rows and what each account holds and
// is uploading. One implementation per engine: on disk with SQLite (one server), in PostgreSQL
// (instances of a cluster sharing the objects). FileStore spools an upload to a local temporary
// file, then hands it over here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace lunvik::server {

struct FileObject {
    std::string name;
    std::string owner;
    std::string key; // the stored bytes' own name, new with every upload
    std::uint64_t size = 0;
    std::string contentType;
    std::string token; // download capability, kept across re-uploads
};

struct FileError {
    int status = 500;
    std::string code;
    std::string message;
};

// The two refusals for size, both HTTP 413: each has a code of its own, so that a client tells them
// apart without reading the text, which says the limit.
[[nodiscard]] inline FileError objectTooLarge(std::uint64_t maxObjectBytes) {
    return {413, "object-too-large",
            "The object is larger than " + std::to_string(maxObjectBytes) + " bytes."};
}
[[nodiscard]] inline FileError quotaExceeded(std::uint64_t maxAccountBytes) {
    return {413, "quota-exceeded",
            "The account's objects would pass " + std::to_string(maxAccountBytes) + " bytes."};
}

struct FileLimits {
    std::uint64_t maxObjectBytes = 0;
    std::uint64_t maxAccountBytes = 0;
    unsigned maxUploadsPerAccount = 0;
};

// An upload's hold on its account's limits until it is kept or given back.
struct FileReservation {
    std::string id;
    std::string owner;
    std::uint64_t bytes = 0;
};

// The bytes of one stored object, read at any offset.
class ObjectReader {
public:
    virtual ~ObjectReader() = default;
    // Up to `size` bytes at `offset`: how many, 0 past the end, -1 when they cannot be read (logged).
    virtual long long read(std::uint64_t offset, char* out, std::size_t size) = 0;
    // True when a read waits on another server, so that the transport keeps it off its own threads.
    [[nodiscard]] virtual bool remote() const = 0;
};

class FileStorage {
public:
    virtual ~FileStorage() = default;

    // Checks that no other account owns `name` and that `declared` more bytes and one more upload
    // fit the account's limits, counting what it stores and what its other uploads hold.
    virtual std::variant<FileReservation, FileError> reserve(const std::string& owner, const std::string& name,
                                                             std::uint64_t declared) = 0;
    virtual void release(const FileReservation& reservation) = 0;
    // Whether keep() makes the temporary file itself the object, which must then be on the disk
    // first; otherwise its bytes are copied where they last, and a crash before that loses an upload
    // nobody was told of, so syncing it would only add to the disk's work.
    [[nodiscard]] virtual bool spoolBecomesObject() const = 0;
    // Records the bytes of the temporary file `tmp` (open as `fd`; synced when spoolBecomesObject())
    // as `object` (name, owner,
    // size and type filled in), replacing the owner's older object of that name; gives back the
    // reservation in the same step. On an error the reservation is still the caller's.
    virtual std::variant<FileObject, FileError> keep(FileObject object, const std::filesystem::path& tmp, int fd,
                                                     const FileReservation& reservation) = 0;

    [[nodiscard]] virtual std::optional<FileObject> byName(std::string_view name) = 0;
    [[nodiscard]] virtual std::optional<FileObject> byToken(std::string_view token) = 0;
    // Null when the object's bytes are gone (replaced since it was looked up).
    [[nodiscard]] virtual std::unique_ptr<ObjectReader> open(const FileObject& object) = 0;
};

} // namespace lunvik::server
