#include "screens/chat/message_list.h"

#include "platform/ui/network_image_loader.h"
#include "platform/ui/round_avatar.h"

#include <QMouseEvent>
#include <QPainter>
#include <QUrl>
#include <QWidget>
#include <iterator>

namespace lunvik::screens {

namespace {

// Layouts of rows measured on the way to the viewport but never shown are dropped past this.
constexpr std::size_t kMaxLayouts = 512;
constexpr int kAvatarRadius = 12;
constexpr qint64 kAvatarCacheBytes = 4LL * 1024 * 1024;

std::optional<QString> stringField(const core::Map& data, std::string_view name) {
    const core::Value* v = data.find(name);
    const std::string* s = v ? v->asString() : nullptr;
    if (s == nullptr) {
        return std::nullopt;
    }
    return QString::fromUtf8(s->data(), static_cast<qsizetype>(s->size()));
}

} // namespace

MessageList::MessageList(ui::ListView* view, Viewer viewer, QObject* parent)
    : QObject(parent), _view(view), _viewer(std::move(viewer)) {
    _avatars.setMaxCost(kAvatarCacheBytes);
    _view->setReverse(true);
    _view->setDelegate(this);
    _view->viewport()->setMouseTracking(true);
    _view->viewport()->installEventFilter(this);
}

MessageList::~MessageList() {
    if (_view) {
        // No rows first: without its delegate the list would make stand-in widgets for them.
        _view->setCount(0);
        _view->setDelegate(nullptr);
    }
}

void MessageList::setImageLoader(ui::NetworkImageLoader* loader) {
    _loader = loader;
}

ui::NetworkImageLoader* MessageList::loader() const {
    return _loader ? _loader : ui::NetworkImageLoader::instance();
}

// ---- the rows ----

template <class At> void MessageList::fill(std::size_t count, At at) {
    _messages.clear();
    _messages.reserve(count);
    for (std::size_t i = count; i-- > 0;) {
        _messages.push_back(at(i));
    }
    _layouts.clear();
    _imagePixmaps.clear();
    _view->setCount(this->count());
}

void MessageList::reset(const cloud::QuerySnapshot& result) {
    fill(result.size(), [&](std::size_t i) -> const core::Document& { return result.rawAt(i); });
}

void MessageList::reset(const std::vector<core::Document>& documents) {
    fill(documents.size(), [&](std::size_t i) -> const core::Document& { return documents[i]; });
}

void MessageList::insertAt(int index, core::Document document) {
    _messages.insert(_messages.end() - index, std::move(document));
}

void MessageList::eraseAt(int index) {
    _messages.erase(_messages.begin() + static_cast<std::ptrdiff_t>(slot(index)));
}

void MessageList::apply(const std::vector<core::Change>& changes) {
    for (const core::Change& change : changes) {
        switch (change.type) {
        case core::ChangeType::Removed: {
            const int at = change.oldIndex;
            if (at < 0 || at >= count()) {
                break;
            }
            forget(this->at(at));
            eraseAt(at);
            _view->removeRows(at, 1);
            break;
        }
        case core::ChangeType::Added: {
            const int at = std::clamp(change.newIndex, 0, count());
            insertAt(at, change.doc);
            _view->insertRows(at, 1);
            break;
        }
        case core::ChangeType::Modified: {
            const int from = change.oldIndex;
            if (from < 0 || from >= count()) {
                break;
            }
            forget(at(from));
            const int to = std::clamp(change.newIndex, 0, count() - 1);
            if (from == to) {
                _messages[slot(from)] = change.doc;
            } else {
                eraseAt(from);
                insertAt(to, change.doc);
                _view->moveRow(from, to);
            }
            _view->updateRows(to, 1);
            break;
        }
        }
    }
}

void MessageList::forget(const core::Document& message) {
    _layouts.erase(message.data.get());
    if (const std::optional<QString> url = stringField(*message.data, "imageUrl")) {
        _imagePixmaps.remove(*url);
    }
}

// ---- layout ----

BubbleWidths MessageList::widthsFor(int rowWidth) const {
    const QWidget* window = _view->window();
    return BubbleWidths{window ? window->width() : rowWidth, rowWidth};
}

ImageState MessageList::imageState(const QString& url) {
    if (auto it = _imageSizes.constFind(url); it != _imageSizes.constEnd()) {
        return ImageState{ImageState::Kind::Loaded, *it};
    }
    // Loaded before this list asked for it (by another screen, or when the room was open before):
    // the bubble takes its size at once, as no arrival will come to tell it.
    if (const QImage cached = loader()->cached(QUrl(url)); !cached.isNull()) {
        _imageSizes.insert(url, cached.size());
        return ImageState{ImageState::Kind::Loaded, cached.size()};
    }
    if (_failedImages.contains(url)) {
        return ImageState{ImageState::Kind::Failed, {}};
    }
    return {};
}

void MessageList::trimLayouts() {
    if (_layouts.size() >= kMaxLayouts) {
        _layouts.clear();
    }
}

const BubbleLayout& MessageList::layoutFor(int index, int rowWidth) {
    const core::Document& message = at(index);
    const std::optional<cloud::SessionUser> viewer = _viewer ? _viewer() : std::nullopt;
    const QString viewerUid = viewer ? viewer->uid : QString();
    const BubbleWidths widths = widthsFor(rowWidth);
    const std::optional<QString> imageUrl = stringField(*message.data, "imageUrl");
    const ImageState image = imageUrl ? imageState(*imageUrl) : ImageState{};

    if (auto it = _layouts.find(message.data.get()); it != _layouts.end()) {
        const Cached& c = it->second;
        if (c.width == widths.row && c.windowWidth == widths.window && c.viewerUid == viewerUid &&
            c.imageKind == image.kind) {
            return c.layout;
        }
        _layouts.erase(it);
    }
    trimLayouts();
    Cached cached{widths.row, widths.window, viewerUid, image.kind,
                  layoutBubble(*message.data, viewer, widths, image)};
    return _layouts.insert_or_assign(message.data.get(), std::move(cached)).first->second.layout;
}

const BubbleLayout& MessageList::layoutAt(int index) {
    return layoutFor(index, std::max(0, _view->viewport()->width()));
}

int MessageList::rowHeight(int index, int width) {
    return layoutFor(index, width).height;
}

// ---- drawing ----

void MessageList::paintRow(QPainter& painter, int index, const QRect& rect) {
    const BubbleLayout& layout = layoutFor(index, rect.width());
    BubblePixmaps pixmaps;
    if (layout.hasHeader && !layout.avatarUrl.isEmpty()) {
        pixmaps.avatar = avatarPixmap(layout.avatarUrl);
    }
    if (layout.hasImage && layout.imageKind != ImageState::Kind::Failed) {
        pixmaps.image = imagePixmap(layout.imageUrl, layout.image.size());
    }
    paintBubble(painter, layout, rect.topLeft(), pixmaps);
}

void MessageList::rowShown(int index) {
    const core::Document& message = at(index);
    if (_onShown && !isMine(*message.data, _viewer ? _viewer() : std::nullopt)) {
        _onShown(message);
    }
}

void MessageList::rowHidden(int index) {
    forget(at(index));
}

bool MessageList::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseMove && _view && watched == _view->viewport()) {
        const QPoint pos = static_cast<QMouseEvent*>(event)->position().toPoint();
        const int row = _view->rowAt(pos);
        bool onLink = false;
        if (row >= 0 && row < count()) {
            const BubbleLayout& layout = layoutAt(row);
            onLink = layout.hasFile && layout.fileRow.contains(pos - _view->rowRect(row).topLeft());
        }
        QWidget* viewport = _view->viewport();
        if (onLink) {
            viewport->setCursor(Qt::PointingHandCursor);
        } else if (viewport->testAttribute(Qt::WA_SetCursor)) {
            viewport->unsetCursor();
        }
    }
    return QObject::eventFilter(watched, event);
}

// ---- images ----

const QPixmap* MessageList::avatarPixmap(const QString& url) {
    if (const QPixmap* p = _avatars.object(url)) {
        return p;
    }
    requestAvatar(url);
    return nullptr;
}

const QPixmap* MessageList::imagePixmap(const QString& url, QSize size) {
    const qreal dpr = _view->devicePixelRatioF();
    if (auto it = _imagePixmaps.constFind(url); it != _imagePixmaps.constEnd()) {
        if ((it->deviceIndependentSize().toSize() == size)) {
            return &*it;
        }
    }
    const QImage image = loader()->cached(QUrl(url));
    if (image.isNull()) {
        requestImage(url);
        return nullptr;
    }
    QPixmap pixmap =
        QPixmap::fromImage(image.scaled(size * dpr, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    pixmap.setDevicePixelRatio(dpr);
    return &*_imagePixmaps.insert(url, std::move(pixmap));
}

void MessageList::requestImage(const QString& url) {
    if (_imagesLoading.contains(url) || _failedImages.contains(url)) {
        return;
    }
    _imagesLoading.insert(url);
    loader()->load(QUrl(url), this, [this, url](const QImage& image) {
        _imagesLoading.remove(url);
        imageArrived(url, image);
    });
}

void MessageList::requestAvatar(const QString& url) {
    if (_avatarsLoading.contains(url) || _failedImages.contains(url)) {
        return;
    }
    _avatarsLoading.insert(url);
    loader()->load(QUrl(url), this, [this, url](const QImage& image) {
        _avatarsLoading.remove(url);
        if (image.isNull()) {
            _failedImages.insert(url);
            return;
        }
        const qreal dpr = _view->devicePixelRatioF();
        auto* pixmap = new QPixmap(ui::RoundAvatar::circleImage(image, kAvatarRadius, dpr));
        const qint64 bytes = static_cast<qint64>(pixmap->width()) * pixmap->height() * 4;
        _avatars.insert(url, pixmap, bytes);
        // The answer may come inside the painting that asked for it.
        QMetaObject::invokeMethod(
            this, [this, url] { refreshRowsShowing(url, false); }, Qt::QueuedConnection);
    });
}

void MessageList::imageArrived(const QString& url, const QImage& image) {
    if (image.isNull()) {
        _failedImages.insert(url);
    } else {
        _imageSizes.insert(url, image.size());
    }
    QMetaObject::invokeMethod(
        this, [this, url] { refreshRowsShowing(url, true); }, Qt::QueuedConnection);
}

void MessageList::refreshRowsShowing(const QString& url, bool remeasure) {
    if (!_view) {
        return;
    }
    const auto [first, last] = _view->realizedRange();
    for (int i = first; i >= 0 && i <= last && i < count(); ++i) {
        const core::Map& data = *at(i).data;
        const bool asImage = stringField(data, "imageUrl") == url;
        const bool asAvatar = stringField(data, "photoURL") == url;
        if (!asImage && !asAvatar) {
            continue;
        }
        if (asImage && remeasure) {
            _view->updateRows(i, 1);
        } else {
            _view->repaintRows(i, 1);
        }
    }
}

} // namespace lunvik::screens
