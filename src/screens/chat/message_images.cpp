#include "screens/chat/message_images.h"

#include "platform/ui/network_image_loader.h"
#include "platform/ui/round_avatar.h"

#include <QUrl>
#include <QWidget>

namespace lunvik::screens {

namespace {
constexpr int kAvatarRadius = 12;
constexpr qint64 kAvatarCacheBytes = 4LL * 1024 * 1024;
constexpr qint64 kArrivedCacheBytes = 32LL * 1024 * 1024;
// No bubble shows an image larger than this (its height is bounded, its width is a share of a
// window), in device pixels.
constexpr QSize kLargestInBubble(1600, 320);
} // namespace

MessageImages::MessageImages(QWidget* view, OnArrived onArrived, QObject* parent)
    : QObject(parent), _view(view), _onArrived(std::move(onArrived)) {
    _avatars.setMaxCost(kAvatarCacheBytes);
    _arrived.setMaxCost(kArrivedCacheBytes);
    _clock.start();
}

ui::NetworkImageLoader* MessageImages::loader() const {
    return _loader ? _loader : ui::NetworkImageLoader::instance();
}

ImageState MessageImages::state(const QString& url) {
    // A picture from anywhere but the server's file store is never fetched: it shows as failed.
    if (!loader()->mayFetch(QUrl(url), ui::ImageSource::Server)) {
        return ImageState{ImageState::Kind::Failed, {}};
    }
    if (auto it = _sizes.constFind(url); it != _sizes.constEnd()) {
        return ImageState{ImageState::Kind::Loaded, *it};
    }
    // Loaded before this list asked for it (by another screen, or when the room was open before):
    // the bubble takes its size at once, as no arrival will come to tell it.
    if (const QImage cached = loader()->cached(QUrl(url)); !cached.isNull()) {
        _sizes.insert(url, cached.size());
        return ImageState{ImageState::Kind::Loaded, cached.size()};
    }
    if (failedRecently(url)) {
        return ImageState{ImageState::Kind::Failed, {}};
    }
    return {};
}

QImage MessageImages::loaded(const QString& url) const {
    if (!loader()->mayFetch(QUrl(url), ui::ImageSource::Server)) {
        return {};
    }
    const QImage cached = loader()->cached(QUrl(url));
    if (cached.isNull()) {
        if (const QImage* arrived = _arrived.object(url)) {
            return *arrived;
        }
    }
    return cached;
}

const QPixmap* MessageImages::avatar(const QString& url) {
    if (const QPixmap* p = _avatars.object(url)) {
        return p;
    }
    requestAvatar(url);
    return nullptr;
}

const QPixmap* MessageImages::image(const QString& url, QSize size) {
    const qreal dpr = _view->devicePixelRatioF();
    if (auto it = _pixmaps.constFind(url); it != _pixmaps.constEnd()) {
        if ((it->deviceIndependentSize().toSize() == size)) {
            return &*it;
        }
    }
    const QImage image = loaded(url);
    if (image.isNull()) {
        requestImage(url);
        return nullptr;
    }
    QPixmap pixmap =
        QPixmap::fromImage(image.scaled(size * dpr, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    pixmap.setDevicePixelRatio(dpr);
    return &*_pixmaps.insert(url, std::move(pixmap));
}

bool MessageImages::failedRecently(const QString& url) {
    const auto it = _failed.find(url);
    if (it == _failed.end()) {
        return false;
    }
    if (_clock.elapsed() - *it >= loader()->limits().failureMemoryMs) {
        _failed.erase(it);
        return false;
    }
    return true;
}

void MessageImages::markFailed(const QString& url) {
    _failed.insert(url, _clock.elapsed());
}

void MessageImages::requestImage(const QString& url) {
    if (_imagesLoading.contains(url) || failedRecently(url)) {
        return;
    }
    _imagesLoading.insert(url);
    loader()->load(
        QUrl(url), this,
        [this, url](const QImage& image) {
            _imagesLoading.remove(url);
            imageArrived(url, image);
        },
        ui::ImageSource::Server);
}

void MessageImages::requestAvatar(const QString& url) {
    if (_avatarsLoading.contains(url) || failedRecently(url)) {
        return;
    }
    _avatarsLoading.insert(url);
    loader()->load(QUrl(url), this, [this, url](const QImage& image) {
        _avatarsLoading.remove(url);
        if (image.isNull()) {
            markFailed(url);
            return;
        }
        const qreal dpr = _view ? _view->devicePixelRatioF() : 1.0;
        auto* pixmap = new QPixmap(ui::RoundAvatar::circleImage(image, kAvatarRadius, dpr));
        const qint64 bytes = static_cast<qint64>(pixmap->width()) * pixmap->height() * 4;
        _avatars.insert(url, pixmap, bytes);
        // The answer may come inside the painting that asked for it.
        QMetaObject::invokeMethod(
            this, [this, url] { _onArrived(url, false); }, Qt::QueuedConnection);
    });
}

void MessageImages::imageArrived(const QString& url, const QImage& image) {
    if (image.isNull()) {
        markFailed(url);
    } else {
        _sizes.insert(url, image.size());
    }
    // Kept by this list only when the loader could not keep it.
    if (!image.isNull() && loader()->cached(QUrl(url)).isNull()) {
        const qreal dpr = _view ? _view->devicePixelRatioF() : 1.0;
        const QSize bound = kLargestInBubble * dpr;
        auto* kept = new QImage(image.width() > bound.width() || image.height() > bound.height()
                                    ? image.scaled(bound, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                                    : image);
        _arrived.insert(url, kept, std::max<qint64>(1, kept->sizeInBytes()));
    }
    QMetaObject::invokeMethod(
        this, [this, url] { _onArrived(url, true); }, Qt::QueuedConnection);
}

} // namespace lunvik::screens
