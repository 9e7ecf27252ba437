// The file store over HTTP on Lunvik Cloud's port: uploads stream a local file with the session
// token in a header; download URLs come from the server.
#pragma once

#include "cloud/errors.h"
#include "cloud/storage.h"

#include <QByteArray>
#include <QObject>
#include <QUrl>
#include <functional>
#include <optional>
#include <string>

class QNetworkAccessManager;

namespace lunvik::services {

// The file store's answer (its status and JSON body) as this client names it, tag kStorageTag: a
// refusal for size says which limit it met, "object-too-large" or "quota-exceeded" (the server's
// text gives the limit), and a server that is gone or failing is unavailable.
[[nodiscard]] cloud::CloudException fileStoreFailure(int status, const QByteArray& body);

class FileStoreClient : public QObject, public cloud::StorageService {
    Q_OBJECT
public:
    using Token = std::function<std::optional<std::string>()>;

    // cloudUrl: the WebSocket's (ws://host:port/v1/ws); files live at http://host:port/v1/files.
    // token: the signed-in session's, at the moment of each request.
    FileStoreClient(const QUrl& cloudUrl, Token token, QObject* parent = nullptr);
    ~FileStoreClient() override;

    QCoro::Task<void> upload(QString name, QString localPath, cloud::UploadProgress progress) override;
    QCoro::Task<QString> downloadUrl(QString name) override;

    [[nodiscard]] const QUrl& filesUrl() const { return _files; }

private:
    [[nodiscard]] QUrl objectUrl(const QString& name) const;

    QUrl _files;
    Token _token;
    QNetworkAccessManager* _network;
};

} // namespace lunvik::services
