// Images from http(s) URLs for the whole run: downloaded without blocking the UI thread, decoded on
// a worker thread, kept in a bounded in-memory LRU cache (nothing on disk). A download past the size
// cap is aborted; an image with more pixels than the cap is not decoded; both count as failures.
// Requests for one URL share a download. Results arrive on the UI thread and only while the
// requester lives. What is fetched at all follows image_sources.h, for each redirect too; a name
// is looked up first and not fetched when it stands for a local network address.
#pragma once

#include "platform/ui/image_sources.h"

#include <QCache>
#include <QElapsedTimer>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QThreadPool>
#include <QUrl>
#include <functional>
#include <vector>

class QNetworkAccessManager;
class QNetworkReply;

namespace lunvik::ui {

class NetworkImageLoader : public QObject {
    Q_OBJECT
public:
    struct Limits {
        qint64 maxDownloadBytes = 20LL * 1024 * 1024;
        qint64 maxPixels = 40'000'000;
        qint64 cacheBytes = 64LL * 1024 * 1024;
        // A failed URL is answered as failed for this long without asking again; after it, a
        // load tries the download again (a server back up, a network back).
        qint64 failureMemoryMs = 10'000;
    };

    explicit NetworkImageLoader(QObject* parent = nullptr);
    explicit NetworkImageLoader(Limits limits, QObject* parent = nullptr);
    ~NetworkImageLoader() override;

    // The application's loader (created on first use, owned by the application object).
    [[nodiscard]] static NetworkImageLoader* instance();

    // The URL of the server the client talks to (see image_sources.h). Without one no message
    // picture is fetched, and no avatar on a local network address.
    void setServer(const QUrl& server) { _server = server; }
    [[nodiscard]] const QUrl& server() const { return _server; }
    [[nodiscard]] bool mayFetch(const QUrl& url, ImageSource source) const {
        return mayFetchImage(url, source, _server);
    }

    // done gets the image, or a null image when the URL is not one to fetch for `source`, the
    // download failed, or the image is broken or too large. It runs on this object's thread and
    // never after context (which must not be null) is destroyed; it runs before load() returns when
    // the answer is known already (refused, cached, or a failure remembered from the last
    // failureMemoryMs).
    using Callback = std::function<void(const QImage& image)>;
    void load(const QUrl& url, const QObject* context, Callback done,
              ImageSource source = ImageSource::Anywhere);

    // The cached image (which becomes the most recently used), or a null image.
    [[nodiscard]] QImage cached(const QUrl& url);
    [[nodiscard]] qint64 cachedBytes() const { return _cache.totalCost(); }
    // What the last download of the URL said of itself: the file name of its Content-Disposition
    // (empty without one) and its Content-Type.
    [[nodiscard]] QString fileNameOf(const QUrl& url) const { return _sources.value(url).fileName; }
    [[nodiscard]] QString contentTypeOf(const QUrl& url) const { return _sources.value(url).contentType; }
    [[nodiscard]] const Limits& limits() const { return _limits; }

signals:
    // After each download's end, for views that paint from cached() and need a repaint.
    void finished(const QUrl& url, bool ok);

private:
    struct Waiter {
        QPointer<const QObject> context;
        Callback done;
    };
    struct Source {
        QString fileName;
        QString contentType;
    };
    struct Download {
        QNetworkReply* reply = nullptr;
        QByteArray body;
        std::vector<Waiter> waiters;
        ImageSource source = ImageSource::Anywhere;
        bool tooLarge = false;
        bool refused = false; // a redirect to where it may not go
    };

    // `next(true)` once `url`'s host is known not to stand for a local network address (at once for
    // an address, the server's own host, or a message picture), `next(false)` otherwise.
    void checkHost(const QUrl& url, ImageSource source, std::function<void(bool)> next);
    void start(const QUrl& url);
    void onRedirected(const QUrl& url, QNetworkReply* reply, const QUrl& target);
    void onReadyRead(const QUrl& url);
    void onFinished(const QUrl& url);
    void deliver(const QUrl& url, const QImage& image);
    void rememberFailure(const QUrl& url);
    [[nodiscard]] bool recentlyFailed(const QUrl& url);

    Limits _limits;
    QUrl _server;
    QNetworkAccessManager* _network = nullptr;
    QThreadPool _decoders;
    QHash<QUrl, Download> _downloads;
    QCache<QUrl, QImage> _cache;
    QHash<QUrl, qint64> _failures; // when it failed, on _clock
    QHash<QUrl, Source> _sources;
    QElapsedTimer _clock;
};

} // namespace lunvik::ui
