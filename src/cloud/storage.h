// The file store as the screens use it: objects under names such as "files/1734350000000_plan.pdf",
// uploaded from local files, downloaded by URL.
#pragma once

#include "cloud/errors.h"

#include <QString>
#include <cstdint>
#include <functional>
#include <qcoro/qcorotask.h>

namespace lunvik::cloud {

inline constexpr const char* kStorageTag = "lunvik_storage";

class StorageService;

// Bytes sent so far and in all.
using UploadProgress = std::function<void(std::int64_t sent, std::int64_t total)>;

class StorageReference {
public:
    StorageReference(StorageService* store, QString fullPath)
        : _store(store), _fullPath(std::move(fullPath)) {}

    // The object `name` below this one ("a" then "b/c" is "a/b/c"); the name passes unchanged.
    [[nodiscard]] StorageReference child(const QString& name) const;
    [[nodiscard]] const QString& fullPath() const { return _fullPath; }

    // Uploads the local file's bytes here (no metadata) and completes when the store has them;
    // throws CloudException (tag kStorageTag) otherwise.
    QCoro::Task<void> putFile(QString localPath, UploadProgress progress = {}) const;
    // The URL anybody holding it can download the object from.
    QCoro::Task<QString> getDownloadURL() const;

private:
    StorageService* _store;
    QString _fullPath;
};

class StorageService {
public:
    virtual ~StorageService() = default;

    [[nodiscard]] StorageReference root() { return StorageReference(this, QString()); }

    // The primitives the references use.
    virtual QCoro::Task<void> upload(QString name, QString localPath, UploadProgress progress) = 0;
    virtual QCoro::Task<QString> downloadUrl(QString name) = 0;
};

} // namespace lunvik::cloud
