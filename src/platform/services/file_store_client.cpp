#include "platform/services/file_store_client.h"

#include <QCoro/QCoroSignal>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslSocket>
#include <QTcpSocket>
#include <QUrlQuery>
#include <memory>

namespace lunvik::services {

namespace {

cloud::CloudException failure(const QString& code, const QString& message) {
    return cloud::CloudException(QString::fromLatin1(cloud::kStorageTag), code, message);
}

} // namespace

cloud::CloudException fileStoreFailure(int status, const QByteArray& body) {
    const QJsonObject error =
        QJsonDocument::fromJson(body).object().value(QStringLiteral("error")).toObject();
    QString code = error.value(QStringLiteral("code")).toString();
    const QString message = error.value(QStringLiteral("message")).toString();
    if (status == 413) {
        const QString tooLarge = QStringLiteral("object-too-large");
        const QString quota = QStringLiteral("quota-exceeded");
        // The server's code says which limit; an older server answers both "resource-exhausted" and
        // says it in its text only.
        if (code != tooLarge && code != quota) {
            code = message.contains(QLatin1String("account")) ? quota : tooLarge;
        }
    } else if (status == 401) {
        code = QStringLiteral("unauthenticated");
    } else if (status >= 500) {
        code = QStringLiteral("unavailable");
    }
    if (code.isEmpty()) {
        return failure(QStringLiteral("unknown"), QStringLiteral("HTTP %1").arg(status));
    }
    return failure(code, message.isEmpty() ? QStringLiteral("HTTP %1").arg(status) : message);
}

namespace {

// The server's {"error": {"code", "message"}}, or what the network said.
cloud::CloudException replyFailure(QNetworkReply* reply, const QByteArray& body) {
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status == 0) {
        return failure(QStringLiteral("unavailable"), reply->errorString());
    }
    return fileStoreFailure(status, body);
}

template <class Socket, class Signal> QCoro::Task<bool> signalled(Socket* socket, Signal signal) {
    const auto fired = co_await qCoro(socket, signal, std::chrono::seconds(10));
    co_return fired.has_value();
}

// Why an upload ended without an answer. A refusal (too large, over the quota) is decided from the
// Content-Length before the body is read, and the server closes while the body is still being sent,
// so the network layer never reads it. The same request's head alone, with Expect: 100-continue,
// gets that refusal; nothing when the server would take the body (the network itself failed).
QCoro::Task<std::optional<cloud::CloudException>> refusalOf(QUrl url, QByteArray token, qint64 size) {
    const bool tls = url.scheme() == QLatin1String("https");
    std::unique_ptr<QTcpSocket> socket(tls ? new QSslSocket : new QTcpSocket);
    const int port = url.port(tls ? 443 : 80);
    if (tls) {
        static_cast<QSslSocket*>(socket.get())
            ->connectToHostEncrypted(url.host(), static_cast<quint16>(port));
        if (!co_await signalled(static_cast<QSslSocket*>(socket.get()), &QSslSocket::encrypted)) {
            co_return std::nullopt;
        }
    } else {
        socket->connectToHost(url.host(), static_cast<quint16>(port));
        if (!co_await signalled(socket.get(), &QTcpSocket::connected)) {
            co_return std::nullopt;
        }
    }
    const QByteArray target = url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority);
    socket->write(
        "PUT " + target + " HTTP/1.1\r\nHost: " + url.host().toUtf8() + ':' + QByteArray::number(port) +
        "\r\nAuthorization: Bearer " + token + "\r\nContent-Length: " + QByteArray::number(size) +
        "\r\nContent-Type: application/octet-stream\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n");
    QByteArray answer;
    qsizetype headEnd = -1;
    while ((headEnd = answer.indexOf("\r\n\r\n")) < 0) {
        if (socket->bytesAvailable() == 0 && !co_await signalled(socket.get(), &QTcpSocket::readyRead)) {
            co_return std::nullopt;
        }
        answer += socket->readAll();
    }
    const QList<QByteArray> statusLine = answer.left(answer.indexOf("\r\n")).split(' ');
    const int status = statusLine.size() >= 2 ? statusLine[1].toInt() : 0;
    if (status == 100 || (status >= 200 && status < 300) || status == 0) {
        co_return std::nullopt;
    }
    qsizetype length = 0;
    for (const QByteArray& line : answer.left(headEnd).split('\n')) {
        if (line.toLower().startsWith("content-length:")) {
            length = line.mid(15).trimmed().toLongLong();
        }
    }
    QByteArray body = answer.mid(headEnd + 4);
    while (body.size() < length) {
        if (socket->bytesAvailable() == 0 && !co_await signalled(socket.get(), &QTcpSocket::readyRead)) {
            break;
        }
        body += socket->readAll();
    }
    co_return fileStoreFailure(status, body);
}

QJsonObject resultOf(QNetworkReply* reply) {
    const QByteArray body = reply->readAll();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Success is exactly status 200: a 204 fails as well, although Qt reports no error for it. The
    // body has to be read before this point, as replyFailure looks in it for the server's error.
    if (reply->error() != QNetworkReply::NoError || status != 200) {
        throw replyFailure(reply, body);
    }
    QJsonParseError parse{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &parse);
    if (parse.error != QJsonParseError::NoError || !doc.isObject()) {
        throw failure(QStringLiteral("internal"), QStringLiteral("The file store's reply is not JSON."));
    }
    return doc.object();
}

QCoro::Task<void> finishedReply(QNetworkReply* reply) {
    // A finished reply does not emit the signal again, so waiting for it then would never end.
    if (!reply->isFinished()) {
        co_await qCoro(reply, &QNetworkReply::finished);
    }
}

} // namespace

FileStoreClient::FileStoreClient(const QUrl& cloudUrl, Token token, QObject* parent)
    : QObject(parent), _token(std::move(token)), _network(new QNetworkAccessManager(this)) {
    _files = cloudUrl;
    _files.setScheme(cloudUrl.scheme() == QLatin1String("wss") ? QStringLiteral("https")
                                                               : QStringLiteral("http"));
    _files.setPath(QStringLiteral("/v1/files"));
    _files.setQuery(QString());
    _files.setFragment(QString());
}

FileStoreClient::~FileStoreClient() = default;

QUrl FileStoreClient::objectUrl(const QString& name) const {
    QUrl url = _files;
    QUrlQuery query;
    // Encoded in full, so that "+", "&" and "#" in a name stay the name's.
    query.addQueryItem(QStringLiteral("name"), QString::fromLatin1(QUrl::toPercentEncoding(name)));
    // The query is already percent-encoded here, so it is set in strict mode and taken as it is:
    // the name "a+b&c" is sent as name=a%2Bb%26c.
    url.setQuery(query.query(QUrl::FullyEncoded), QUrl::StrictMode);
    return url;
}

QCoro::Task<void> FileStoreClient::upload(QString name, QString localPath, cloud::UploadProgress progress) {
    const std::optional<std::string> token = _token ? _token() : std::nullopt;
    if (!token) {
        throw failure(QStringLiteral("unauthenticated"), QStringLiteral("Nobody is signed in."));
    }
    auto file = std::make_unique<QFile>(localPath);
    if (!file->open(QIODevice::ReadOnly)) {
        throw failure(
            QStringLiteral("invalid-argument"),
            QStringLiteral("Cannot read %1: %2").arg(QFileInfo(localPath).fileName(), file->errorString()));
    }
    QNetworkRequest request(objectUrl(name));
    request.setRawHeader("Authorization", QByteArray("Bearer ") + QByteArray::fromStdString(*token));
    request.setHeader(QNetworkRequest::ContentLengthHeader, file->size());
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/octet-stream"));
    QNetworkReply* reply = _network->put(request, file.get());
    // Read while the reply runs, and closed with it.
    file.release()->setParent(reply);
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> owner(
        reply, [](QNetworkReply* r) { r->deleteLater(); });
    if (progress) {
        QObject::connect(reply, &QNetworkReply::uploadProgress, reply,
                         [progress](qint64 sent, qint64 total) { progress(sent, total); });
    }
    co_await finishedReply(reply);
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() != QNetworkReply::NoError && status == 0) {
        const qint64 size = QFileInfo(localPath).size();
        std::optional<cloud::CloudException> refused =
            co_await refusalOf(objectUrl(name), QByteArray::fromStdString(*token), size);
        if (refused) {
            throw *refused;
        }
    }
    (void)resultOf(reply);
}

QCoro::Task<QString> FileStoreClient::downloadUrl(QString name) {
    const std::optional<std::string> token = _token ? _token() : std::nullopt;
    if (!token) {
        throw failure(QStringLiteral("unauthenticated"), QStringLiteral("Nobody is signed in."));
    }
    QNetworkRequest request(objectUrl(name));
    request.setRawHeader("Authorization", QByteArray("Bearer ") + QByteArray::fromStdString(*token));
    QNetworkReply* reply = _network->get(request);
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> owner(
        reply, [](QNetworkReply* r) { r->deleteLater(); });
    co_await finishedReply(reply);
    // A missing or non-string field reads as an empty string, so both cases end in the error
    // below.
    const QString url = resultOf(reply).value(QStringLiteral("downloadUrl")).toString();
    if (url.isEmpty()) {
        throw failure(QStringLiteral("internal"), QStringLiteral("The file store gave no download URL."));
    }
    co_return url;
}

} // namespace lunvik::services
