// An image from a URL, scaled to fit the widget (never enlarged), with rounded corners; a tinted
// box while it loads and the broken-image icon when it fails.
#pragma once

#include "platform/ui/image_sources.h"

#include <QImage>
#include <QPointer>
#include <QUrl>
#include <QWidget>

namespace lunvik::ui {

class NetworkImageLoader;

class NetworkImage : public QWidget {
    Q_OBJECT
public:
    enum class State { Empty, Loading, Loaded, Failed };

    explicit NetworkImage(QWidget* parent = nullptr);

    void setUrl(const QUrl& url);
    [[nodiscard]] const QUrl& url() const { return _url; }
    void setCornerRadius(double radius);
    // The largest size the image is shown at (default 280 × 280).
    void setMaximumImageSize(const QSize& size);
    void setLoader(NetworkImageLoader* loader);
    // Where the picture may come from (default: the server's file store, as a message's).
    void setSource(ImageSource source);
    [[nodiscard]] State state() const { return _state; }
    [[nodiscard]] QSize imageSize() const { return _image.size(); }

    [[nodiscard]] QSize sizeHint() const override;

signals:
    void stateChanged(lunvik::ui::NetworkImage::State state);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void setState(State state);
    void reload();

    QUrl _url;
    QImage _image;
    double _radius = 8.0;
    QSize _maxSize{280, 280};
    State _state = State::Empty;
    QPointer<NetworkImageLoader> _loader;
    ImageSource _source = ImageSource::Server;
};

} // namespace lunvik::ui
