/*
 * Uploads local files and fetches download URLs with HTTP requests to a single endpoint, the
 * object being named in the query string. Both operations take the token first, build the request,
 * suspend until the reply finishes and then hand it to one check that returns the JSON object or
 * throws a CloudException. The reply is released through deleteLater on every way out of the
 * coroutine, thrown errors included.
 */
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
#include <QUrlQuery>
#include <memory>

namespace lunvik::services {

namespace {

cloud::CloudException failure(const QString& code, const QString& message) {
    return cloud::CloudException(QString::fromLatin1(cloud::kStorageTag), code, message);
}

// The server's {"error": {"code", "message"}}, or what the network said.
cloud::CloudException replyFailure(QNetworkReply* reply, const QByteArray& body) {
    // A body that is not JSON, or has no error object, gives empty values at each step instead of
    // failing, so the code ends up empty and the HTTP status decides below.
    const QJsonObject error =
        QJsonDocument::fromJson(body).object().value(QStringLiteral("error")).toObject();
    const QString code = error.value(QStringLiteral("code")).toString();
    if (!code.isEmpty()) {
        return failure(code, error.value(QStringLiteral("message")).toString());
    }
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Without an HTTP response, as when the connection is refused, the attribute is unset and
    // toInt gives 0. A 502 with a plain HTML body goes on to "unknown" with the text "HTTP 502".
    if (status == 0) {
        return failure(QStringLiteral("unavailable"), reply->errorString());
    }
    return failure(QStringLiteral("unknown"), QStringLiteral("HTTP %1").arg(status));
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

// The arguments are taken by value because the coroutine outlives the call expression, and
// references to the caller's temporaries would dangle after the first suspension.
QCoro::Task<void> FileStoreClient::upload(QString name, QString localPath, cloud::UploadProgress progress) {
    // An unset token function counts as signed out, just like one that returns nothing. Either way
    // the call fails before the file is opened.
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
    // The reply may still be emitting the signal that resumed this coroutine, so it is deleted
    // later from the event loop and not directly. The file goes with it as its child.
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> owner(
        reply, [](QNetworkReply* r) { r->deleteLater(); });
    if (progress) {
        // The reply is also the context object, so the connection ends with it. The lambda holds
        // its own copy of the callback.
        QObject::connect(reply, &QNetworkReply::uploadProgress, reply,
                         [progress](qint64 sent, qint64 total) { progress(sent, total); });
    }
    // The result is not needed, but resultOf must still run, since it is what throws for a failed
    // upload.
    co_await finishedReply(reply);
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
