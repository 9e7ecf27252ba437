/*
 * Joins names into object paths and passes uploads and URL requests, with the full path, to the
 * store behind the reference.
 */
#include "cloud/storage.h"

namespace lunvik::cloud {

StorageReference StorageReference::child(const QString& name) const {
    // Below the root no leading slash is added.
    return StorageReference(_store, _fullPath.isEmpty() ? name : _fullPath + QLatin1Char('/') + name);
}

QCoro::Task<void> StorageReference::putFile(QString localPath, UploadProgress progress) const {
    co_await _store->upload(_fullPath, std::move(localPath), std::move(progress));
}

QCoro::Task<QString> StorageReference::getDownloadURL() const {
    co_return co_await _store->downloadUrl(_fullPath);
}

} // namespace lunvik::cloud
