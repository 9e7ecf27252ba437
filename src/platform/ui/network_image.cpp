#include "platform/ui/network_image.h"

#include "platform/ui/icons.h"
#include "platform/ui/network_image_loader.h"
#include "platform/ui/theme.h"

#include <QPainter>
#include <QPainterPath>

namespace lunvik::ui {

NetworkImage::NetworkImage(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void NetworkImage::setUrl(const QUrl& url) {
    if (url == _url) {
        return;
    }
    _url = url;
    reload();
}

void NetworkImage::setCornerRadius(double radius) {
    _radius = radius;
    update();
}

void NetworkImage::setMaximumImageSize(const QSize& size) {
    _maxSize = size;
    updateGeometry();
}

void NetworkImage::setLoader(NetworkImageLoader* loader) {
    _loader = loader;
    reload();
}

void NetworkImage::setSource(ImageSource source) {
    _source = source;
    reload();
}

QSize NetworkImage::sizeHint() const {
    if (_state == State::Loaded) {
        const QSize image = _image.size();
        const bool fits = image.width() <= _maxSize.width() && image.height() <= _maxSize.height();
        // With the default limit, a 1000 × 500 image asks for 280 × 140, and a 100 × 50 one keeps
        // its size.
        return fits ? image : image.scaled(_maxSize, Qt::KeepAspectRatio);
    }
    return QSize(200, 150).boundedTo(_maxSize);
}

void NetworkImage::setState(State state) {
    _state = state;
    updateGeometry();
    update();
    emit stateChanged(state);
}

void NetworkImage::reload() {
    _image = {};
    if (_url.isEmpty()) {
        setState(State::Empty);
        return;
    }
    setState(State::Loading);
    NetworkImageLoader* loader = _loader ? _loader.data() : NetworkImageLoader::instance();
    const QUrl requested = _url;
    loader->load(
        requested, this,
        [this, requested](const QImage& image) {
            if (requested != _url) {
                return;
            }
            _image = image;
            setState(image.isNull() ? State::Failed : State::Loaded);
        },
        _source);
}

void NetworkImage::paintEvent(QPaintEvent*) {
    const ColorScheme& s = Theme::scheme();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    if (_state != State::Loaded) {
        clip.addRoundedRect(QRectF(rect()), _radius, _radius);
        p.fillPath(clip, s.surfaceContainerHighest);
        if (_state == State::Failed) {
            paintIcon(p, QRectF(rect()), u"broken_image", s.onSurfaceVariant, 48);
        }
        return;
    }
    // scaled() alone would enlarge: in a 280 × 280 widget a 100 × 50 image becomes 280 × 140, and
    // boundedTo() brings it back to 100 × 50.
    const QSize shown = _image.size().scaled(size(), Qt::KeepAspectRatio).boundedTo(_image.size());
    const QRectF target(QPointF((width() - shown.width()) / 2.0, (height() - shown.height()) / 2.0), shown);
    clip.addRoundedRect(target, _radius, _radius);
    p.setClipPath(clip);
    p.drawImage(target, _image);
}

} // namespace lunvik::ui
