/*
 * Keeps the loaded image at full size next to a pixmap prepared for the current radius and screen,
 * and paints from the pixmap. A new URL or loader clears both and loads again; a new radius only
 * prepares the pixmap anew. Whether the pixmap is null decides between image and icon. The
 * cropping and drawing are static, so painted lists can share them.
 */
#include "platform/ui/round_avatar.h"

#include "platform/ui/icons.h"
#include "platform/ui/network_image_loader.h"
#include "platform/ui/theme.h"

#include <QPainter>
#include <QPainterPath>

namespace lunvik::ui {

RoundAvatar::RoundAvatar(int radius, QWidget* parent) : QWidget(parent), _radius(std::max(1, radius)) {
    setFixedSize(sizeHint());
}

void RoundAvatar::setRadius(int radius) {
    _radius = std::max(1, radius);
    setFixedSize(sizeHint());
    // Made from the full image, not the old pixmap, so a larger radius does not blur it.
    _pixmap = _image.isNull() ? QPixmap() : circleImage(_image, _radius, devicePixelRatioF());
    update();
}

void RoundAvatar::setImageUrl(const QUrl& url) {
    if (url == _url) {
        return;
    }
    _url = url;
    reload();
}

void RoundAvatar::setFallbackIcon(const QString& iconName, int size) {
    _iconName = iconName;
    _iconSize = size;
    update();
}

void RoundAvatar::setLoader(NetworkImageLoader* loader) {
    _loader = loader;
    reload();
}

QSize RoundAvatar::sizeHint() const {
    return {2 * _radius, 2 * _radius};
}

void RoundAvatar::reload() {
    // Cleared before load(), which may deliver a cached image before it returns.
    _image = {};
    _pixmap = {};
    update();
    // An empty URL ends here, with no loaded signal.
    if (_url.isEmpty()) {
        return;
    }
    NetworkImageLoader* loader = _loader ? _loader.data() : NetworkImageLoader::instance();
    const QUrl requested = _url;
    loader->load(requested, this, [this, requested](const QImage& image) {
        if (requested != _url) {
            return; // an answer for a URL set before the current one
        }
        _image = image;
        _pixmap = image.isNull() ? QPixmap() : circleImage(image, _radius, devicePixelRatioF());
        update();
        emit loaded(!image.isNull());
    });
}

QPixmap RoundAvatar::circleImage(const QImage& image, int radius, qreal devicePixelRatio) {
    if (image.isNull()) {
        return {};
    }
    const int side = std::min(image.width(), image.height());
    // The result is still square; paint() clips it to the circle. A 300 × 200 image gives side
    // 200, cut from x = 50, y = 0.
    const QImage square = image.copy((image.width() - side) / 2, (image.height() - side) / 2, side, side);
    // Device pixels: radius 20 at a ratio of 1.5 gives 60.
    const int px = std::max(1, qRound(2 * radius * devicePixelRatio));
    QPixmap pixmap =
        QPixmap::fromImage(square.scaled(px, px, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    // Makes those 60 pixels measure 40 logical units, the diameter of the circle.
    pixmap.setDevicePixelRatio(devicePixelRatio);
    return pixmap;
}

void RoundAvatar::paint(QPainter& painter, const QPointF& centre, double radius, const QPixmap& image,
                        const QString& iconName, int iconSize) {
    const ColorScheme& s = Theme::scheme();
    const QRectF circle(centre - QPointF(radius, radius), QSizeF(2 * radius, 2 * radius));
    // The painter may belong to a list drawing many rows; without save and restore the clip would
    // cut off what it draws next.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    if (!image.isNull()) {
        QPainterPath clip;
        clip.addEllipse(circle);
        painter.setClipPath(clip);
        // The source rectangle is in the pixmap's own pixels, so it takes the whole pixmap at any
        // ratio.
        painter.drawPixmap(circle, image, QRectF(QPointF(0, 0), image.size()));
    } else {
        painter.setPen(Qt::NoPen);
        painter.setBrush(s.primaryContainer);
        painter.drawEllipse(circle);
        paintIcon(painter, circle, iconName, s.onPrimaryContainer, iconSize > 0 ? iconSize : qRound(radius));
    }
    painter.restore();
}

void RoundAvatar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paint(p, QRectF(rect()).center(), _radius, _pixmap, _iconName, _iconSize);
}

} // namespace lunvik::ui
