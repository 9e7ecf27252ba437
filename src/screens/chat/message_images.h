// The message list's images: the sizes of message images once known, each image as it arrived
// scaled for a bubble, the pixmaps of the rows in view, round avatars in a small bounded cache, and
// which URLs failed a moment ago. Message images come from the loader's server only, avatars from
// wherever it lets them (platform/ui/image_sources.h).
#pragma once

#include "screens/chat/bubble_layout.h"

#include <QCache>
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QSet>
#include <QSize>
#include <QString>
#include <functional>

class QWidget;

namespace lunvik::ui {
class NetworkImageLoader;
}

namespace lunvik::screens {

class MessageImages : public QObject {
public:
    // After an image or avatar arrived (or failed), outside the painting that asked for it;
    // remeasure: a message image, whose size the row's height depends on.
    using OnArrived = std::function<void(const QString& url, bool remeasure)>;

    // The pixmaps are scaled for the device pixel ratio of `view`.
    MessageImages(QWidget* view, OnArrived onArrived, QObject* parent = nullptr);

    void setLoader(ui::NetworkImageLoader* loader) { _loader = loader; }
    [[nodiscard]] ui::NetworkImageLoader* loader() const;

    // What a bubble knows of a message image now.
    [[nodiscard]] ImageState state(const QString& url);
    // Scaled to size, once loaded; null while it is asked for.
    [[nodiscard]] const QPixmap* image(const QString& url, QSize size);
    [[nodiscard]] const QPixmap* avatar(const QString& url);
    // The image once loaded (null before).
    [[nodiscard]] QImage loaded(const QString& url) const;

    // A row left the view: its scaled image goes.
    void drop(const QString& url) { _pixmaps.remove(url); }
    void dropAll() { _pixmaps.clear(); }
    [[nodiscard]] int keptCount() const { return static_cast<int>(_pixmaps.size()); }

private:
    // A failure is kept for a while, then the image is asked for again when its row is drawn.
    [[nodiscard]] bool failedRecently(const QString& url);
    void markFailed(const QString& url);
    void requestImage(const QString& url);
    void requestAvatar(const QString& url);
    void imageArrived(const QString& url, const QImage& image);

    QPointer<QWidget> _view;
    OnArrived _onArrived;
    ui::NetworkImageLoader* _loader = nullptr;
    QHash<QString, QSize> _sizes;
    QHash<QString, qint64> _failed; // when, on _clock
    QElapsedTimer _clock;
    QSet<QString> _imagesLoading;
    QSet<QString> _avatarsLoading;
    QHash<QString, QPixmap> _pixmaps; // of rows in view
    QCache<QString, QPixmap> _avatars;
    // Each image as it arrived, scaled to the largest a bubble shows it: an image too large for the
    // loader's cache is still drawn, and not downloaded again at every paint.
    QCache<QString, QImage> _arrived;
};

} // namespace lunvik::screens
