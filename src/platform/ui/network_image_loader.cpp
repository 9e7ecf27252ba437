#include "platform/ui/network_image_loader.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QFutureWatcher>
#include <QHostAddress>
#include <QHostInfo>
#include <QImageReader>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>

namespace lunvik::ui {

namespace {

Q_LOGGING_CATEGORY(lcImages, "lunvik.images")

constexpr int kMaxRememberedFailures = 512;

// Runs on a worker thread: only the bytes and the limit are shared.
QImage decode(const QByteArray& bytes, qint64 maxPixels) {
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // Applies the orientation stored in the file, so a photo taken sideways comes out upright.
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    // Checked from the header, before pixels are allocated. The product is 64-bit because 50,000 ×
    // 50,000 would overflow an int.
    if (size.isValid() && static_cast<qint64>(size.width()) * size.height() > maxPixels) {
        return {};
    }
    QImage image = reader.read();
    // Repeats the limit on the real image, for formats whose size was not known above.
    if (image.isNull() || static_cast<qint64>(image.width()) * image.height() > maxPixels) {
        return {};
    }
    // The format painting is fastest with.
    if (image.format() != QImage::Format_ARGB32_Premultiplied && image.format() != QImage::Format_RGB32) {
        image = image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied
                                                              : QImage::Format_RGB32);
    }
    return image;
}

// The file name of a Content-Disposition header: its RFC 6266 "filename*" (UTF-8) when it has one,
// else its plain "filename"; empty when it names none.
QString attachmentName(const QByteArray& header) {
    static const QRegularExpression extended(QStringLiteral("filename\\*\\s*=\\s*UTF-8''([^;\\s]+)"),
                                             QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression plain(QStringLiteral("filename\\s*=\\s*(\"([^\"]*)\"|[^;\\s]+)"),
                                          QRegularExpression::CaseInsensitiveOption);
    const QString text = QString::fromLatin1(header);
    if (const QRegularExpressionMatch m = extended.match(text); m.hasMatch()) {
        return QString::fromUtf8(QByteArray::fromPercentEncoding(m.captured(1).toLatin1()));
    }
    if (const QRegularExpressionMatch m = plain.match(text); m.hasMatch()) {
        return m.captured(2).isNull() ? m.captured(1) : m.captured(2);
    }
    return {};
}

} // namespace

NetworkImageLoader::NetworkImageLoader(QObject* parent) : NetworkImageLoader(Limits{}, parent) {}

NetworkImageLoader::NetworkImageLoader(Limits limits, QObject* parent)
    : QObject(parent), _limits(limits), _network(new QNetworkAccessManager(this)) {
    // Each redirect is checked as the first URL was (onRedirected).
    _network->setRedirectPolicy(QNetworkRequest::UserVerifiedRedirectPolicy);
    _network->setTransferTimeout(30'000);
    _decoders.setMaxThreadCount(2);
    _cache.setMaxCost(_limits.cacheBytes);
    _clock.start();
    // Qt refuses allocations past its own limit (256 MB by default); make sure ours fits under it,
    // as a second guard for formats that do not tell their size before decoding.
    const int neededMb = static_cast<int>(_limits.maxPixels * 4 / (1024 * 1024)) + 1;
    if (QImageReader::allocationLimit() < neededMb) {
        QImageReader::setAllocationLimit(neededMb);
    }
}

NetworkImageLoader::~NetworkImageLoader() {
    for (Download& download : _downloads) {
        if (download.reply) {
            // abort() emits finished at once; still connected, it would run onFinished() and erase
            // entries from the map this loop walks.
            download.reply->disconnect(this);
            download.reply->abort();
        }
    }
    // Drops decodes still queued. One already running works on its own bytes, and the pool's
    // destructor waits for it.
    _decoders.clear();
}

NetworkImageLoader* NetworkImageLoader::instance() {
    // Becomes null when the application object deletes the loader, so a later call makes a new one
    // instead of returning a dangling pointer.
    static QPointer<NetworkImageLoader> loader;
    if (!loader) {
        loader = new NetworkImageLoader(QCoreApplication::instance());
    }
    return loader;
}

void NetworkImageLoader::load(const QUrl& url, const QObject* context, Callback done, ImageSource source) {
    if (!done) {
        return;
    }
    if (!mayFetch(url, source)) {
        // Only the host: image URLs may carry download tokens.
        qCInfo(lcImages).noquote() << "Image from" << url.host() << "not fetched:"
                                   << (source == ImageSource::Server
                                           ? "not the server's"
                                           : "not http(s), or a local network address");
        done({});
        return;
    }
    if (const QImage* image = _cache.object(url)) {
        done(*image);
        return;
    }
    if (recentlyFailed(url)) {
        done({});
        return;
    }
    Download& download = _downloads[url];
    download.waiters.push_back({context, std::move(done)});
    if (download.reply == nullptr && download.waiters.size() == 1) {
        download.source = source;
        checkHost(url, source, [this, url](bool ok) {
            if (ok) {
                start(url);
                return;
            }
            qCWarning(lcImages).noquote()
                << "Image from" << url.host() << "not loaded: a local network address";
            deliver(url, {});
        });
    }
}

void NetworkImageLoader::checkHost(const QUrl& url, ImageSource source, std::function<void(bool)> next) {
    const QString host = url.host();
    if (source == ImageSource::Server || mayFetchImage(url, ImageSource::Server, _server) ||
        !QHostAddress(host).isNull()) {
        next(true); // an address was checked as written; the server's own host is fine
        return;
    }
    const bool loopbackServer = isLoopbackHost(_server.host());
    QHostInfo::lookupHost(host, this, [next = std::move(next), loopbackServer](const QHostInfo& info) {
        const QList<QHostAddress> addresses = info.addresses();
        const bool local = std::any_of(addresses.begin(), addresses.end(), [&](const QHostAddress& a) {
            const QString text = a.toString();
            return isLocalNetworkHost(text) && !(loopbackServer && isLoopbackHost(text));
        });
        // No address at all: the download fails by itself.
        next(!local);
    });
}

QImage NetworkImageLoader::cached(const QUrl& url) {
    const QImage* image = _cache.object(url);
    return image ? *image : QImage();
}

void NetworkImageLoader::start(const QUrl& url) {
    QNetworkRequest request(url);
    request.setRawHeader("Accept", "image/*");
    QNetworkReply* reply = _network->get(request);
    _downloads[url].reply = reply;
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, url, reply] {
        // A declared length past the cap ends it before a byte is read.
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > _limits.maxDownloadBytes) {
            _downloads[url].tooLarge = true;
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::redirected, this,
            [this, url, reply](const QUrl& target) { onRedirected(url, reply, target); });
    connect(reply, &QNetworkReply::readyRead, this, [this, url] { onReadyRead(url); });
    connect(reply, &QNetworkReply::finished, this, [this, url] { onFinished(url); });
}

void NetworkImageLoader::onRedirected(const QUrl& url, QNetworkReply* reply, const QUrl& target) {
    const auto it = _downloads.find(url);
    if (it == _downloads.end() || it->reply != reply) {
        return;
    }
    const ImageSource source = it->source;
    // Never from https down to http, and only where the first URL could have gone.
    const bool downgrade = reply->url().scheme().toLower() == QLatin1String("https") &&
                           target.scheme().toLower() != QLatin1String("https");
    if (downgrade || !mayFetch(target, source)) {
        it->refused = true;
        reply->abort();
        return;
    }
    const QPointer<QNetworkReply> pending(reply);
    checkHost(target, source, [this, url, pending](bool ok) {
        const auto found = _downloads.find(url);
        if (!pending || found == _downloads.end() || found->reply != pending) {
            return;
        }
        if (ok) {
            emit pending->redirectAllowed();
        } else {
            found->refused = true;
            pending->abort();
        }
    });
}

void NetworkImageLoader::onReadyRead(const QUrl& url) {
    const auto it = _downloads.find(url);
    if (it == _downloads.end() || it->reply == nullptr || it->tooLarge) {
        return;
    }
    // Tested before reading, so body never grows past the cap here.
    if (it->body.size() + it->reply->bytesAvailable() > _limits.maxDownloadBytes) {
        it->tooLarge = true;
        // onFinished() runs inside this call and erases the entry, so the iterator must not be
        // used afterwards.
        it->reply->abort();
        return;
    }
    it->body += it->reply->readAll();
}

void NetworkImageLoader::onFinished(const QUrl& url) {
    const auto it = _downloads.find(url);
    if (it == _downloads.end()) {
        return;
    }
    QNetworkReply* reply = std::exchange(it->reply, nullptr);
    reply->deleteLater();
    if (it->refused) {
        qCWarning(lcImages).noquote()
            << "Image from" << url.host() << "not loaded: redirected where it may not go";
        deliver(url, {});
        return;
    }
    if (it->tooLarge) {
        // Only the host: image URLs may carry download tokens.
        qCWarning(lcImages).noquote()
            << "Image from" << url.host() << "larger than" << _limits.maxDownloadBytes << "bytes, not loaded";
        deliver(url, {});
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        qCInfo(lcImages).noquote() << "Image download from" << url.host() << "failed:" << reply->error();
        deliver(url, {});
        return;
    }
    it->body += reply->readAll();
    if (_sources.size() >= kMaxRememberedFailures) {
        _sources.clear();
    }
    _sources.insert(url, {attachmentName(reply->rawHeader("Content-Disposition")),
                          reply->header(QNetworkRequest::ContentTypeHeader).toString()});
    if (it->body.size() > _limits.maxDownloadBytes) {
        deliver(url, {});
        return;
    }

    auto* watcher = new QFutureWatcher<QImage>(this);
    connect(watcher, &QFutureWatcher<QImage>::finished, this, [this, url, watcher] {
        watcher->deleteLater();
        deliver(url, watcher->result());
    });
    const QByteArray bytes = std::exchange(it->body, {});
    watcher->setFuture(QtConcurrent::run(&_decoders, decode, bytes, _limits.maxPixels));
}

void NetworkImageLoader::deliver(const QUrl& url, const QImage& image) {
    const auto it = _downloads.find(url);
    if (it == _downloads.end()) {
        return;
    }
    // The entry goes before any callback runs: a callback may call load() for the same URL, which
    // must not append to the list being walked. It finds the recorded result instead.
    std::vector<Waiter> waiters = std::move(it->waiters);
    _downloads.erase(it);

    if (image.isNull()) {
        rememberFailure(url);
    } else {
        // Too big for the cache at all: QCache drops it, the waiters still get it.
        _cache.insert(url, new QImage(image), std::max<qint64>(1, image.sizeInBytes()));
    }
    // A callback may delete this loader; stop then.
    const QPointer<NetworkImageLoader> self(this);
    for (Waiter& waiter : waiters) {
        // Tested at each turn, since an earlier callback may have destroyed a later requester.
        if (waiter.context) {
            waiter.done(image);
            if (!self) {
                return;
            }
        }
    }
    emit finished(url, !image.isNull());
}

void NetworkImageLoader::rememberFailure(const QUrl& url) {
    // Clearing everything keeps the map bounded; the only cost is that some failed URLs are tried
    // again sooner.
    if (_failures.size() >= kMaxRememberedFailures) {
        _failures.clear();
    }
    _failures.insert(url, _clock.elapsed());
}

bool NetworkImageLoader::recentlyFailed(const QUrl& url) {
    const auto it = _failures.find(url);
    if (it == _failures.end()) {
        return false;
    }
    // With the default 10,000 ms, a failure at 5,000 is still reported at 14,999 and forgotten at
    // 15,000.
    if (_clock.elapsed() - *it >= _limits.failureMemoryMs) {
        _failures.erase(it);
        return false;
    }
    return true;
}

} // namespace lunvik::ui
