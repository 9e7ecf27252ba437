// A circle of a given radius showing an image from a URL, or a fallback icon (a person) while
// there is no URL, while it loads, and when it fails.
#pragma once

#include <QImage>
#include <QPixmap>
#include <QPointer>
#include <QUrl>
#include <QWidget>

namespace lunvik::ui {

class NetworkImageLoader;

class RoundAvatar : public QWidget {
    Q_OBJECT
public:
    explicit RoundAvatar(int radius = 20, QWidget* parent = nullptr);

    void setRadius(int radius);
    [[nodiscard]] int radius() const { return _radius; }
    // An empty URL shows the fallback icon.
    void setImageUrl(const QUrl& url);
    [[nodiscard]] const QUrl& imageUrl() const { return _url; }
    void setFallbackIcon(const QString& iconName, int size);
    // The loader to use instead of the application's.
    void setLoader(NetworkImageLoader* loader);
    [[nodiscard]] bool hasImage() const { return !_pixmap.isNull(); }

    // The same drawing for painted lists: image (null for the icon) in a circle around centre.
    static void paint(QPainter& painter, const QPointF& centre, double radius, const QPixmap& image,
                      const QString& iconName, int iconSize);
    // image cropped to a centred square and scaled for a circle of that radius.
    [[nodiscard]] static QPixmap circleImage(const QImage& image, int radius, qreal devicePixelRatio);

    [[nodiscard]] QSize sizeHint() const override;

signals:
    // The image arrived (true) or the fallback stays (false).
    void loaded(bool ok);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void reload();

    int _radius;
    QUrl _url;
    QString _iconName = QStringLiteral("person");
    int _iconSize = 0; // 0: the radius
    QImage _image;
    QPixmap _pixmap;
    QPointer<NetworkImageLoader> _loader;
};

} // namespace lunvik::ui
