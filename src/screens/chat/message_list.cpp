#include "screens/chat/message_list.h"

#include "cloud/layout.h"
#include "platform/ui/network_image_loader.h"
#include "screens/chat/bubble_painting.h"
#include "screens/chat/message_images.h"
#include "screens/chat/message_pointer.h"

#include <QClipboard>
#include <QDateTime>
#include <QGuiApplication>
#include <QPainter>
#include <QUrl>
#include <QWidget>
#include <iterator>

namespace lunvik::screens {

namespace {

// Layouts of rows measured on the way to the viewport but never shown are dropped past this.
constexpr std::size_t kMaxLayouts = 512;

} // namespace

MessageList::MessageList(ui::ListView* view, Viewer viewer, QObject* parent)
    : QObject(parent), _view(view), _viewer(std::move(viewer)),
      _images(new MessageImages(
          view, [this](const QString& url, bool remeasure) { refreshRowsShowing(url, remeasure); }, this)) {
    _view->setReverse(true);
    _view->setDelegate(this);
    new MessagePointer(_view, *this);
    _clock.start();
}

MessageList::~MessageList() {
    if (_view) {
        // No rows first: without its delegate the list would make stand-in widgets for them.
        _view->setCount(0);
        _view->setDelegate(nullptr);
    }
}

void MessageList::setImageLoader(ui::NetworkImageLoader* loader) {
    _images->setLoader(loader);
}

int MessageList::keptImageCount() const {
    return _images->keptCount();
}

// ---- the rows ----

template <class At> void MessageList::fill(std::size_t count, At at) {
    _messages.clear();
    _messages.reserve(count);
    for (std::size_t i = count; i-- > 0;) {
        _messages.push_back(at(i));
    }
    _layouts.clear();
    _images->dropAll();
    _selectionId.clear();
    _selecting = false;
    _view->setCount(this->count());
}

void MessageList::reset(const cloud::QuerySnapshot& result) {
    fill(result.size(), [&](std::size_t i) -> const core::Document& { return result.rawAt(i); });
}

void MessageList::reset(const std::vector<core::Document>& documents) {
    fill(documents.size(), [&](std::size_t i) -> const core::Document& { return documents[i]; });
}

// Index 0 means end(), so a new newest message is appended without moving others. With A, B, C
// stored and C the newest, index 1 inserts before C: the result is A, B, X, C, where X is at index
// 1.
void MessageList::insertAt(int index, core::Document document) {
    _messages.insert(_messages.end() - index, std::move(document));
}

void MessageList::eraseAt(int index) {
    _messages.erase(_messages.begin() + static_cast<std::ptrdiff_t>(slot(index)));
}

// Changes are applied strictly in order, and each index is read against the list as the changes
// before it left it. A removal or modification with an old index out of range is skipped; new
// indexes are clamped. A row's separator depends on the next older row (index + 1), so after each
// change the row one newer is checked as well.
void MessageList::apply(const std::vector<core::Change>& changes) {
    for (const core::Change& change : changes) {
        switch (change.type) {
        case core::ChangeType::Removed: {
            const int at = change.oldIndex;
            if (at < 0 || at >= count()) {
                break;
            }
            // Before the erase, while the document is still there to give the address and image
            // URL under which its cached data is filed.
            forget(this->at(at));
            eraseAt(at);
            _view->removeRows(at, 1);
            checkSeparator(at - 1);
            break;
        }
        case core::ChangeType::Added: {
            const int at = std::clamp(change.newIndex, 0, count());
            insertAt(at, change.doc);
            _view->insertRows(at, 1);
            checkSeparator(at - 1);
            break;
        }
        case core::ChangeType::Modified: {
            const int from = change.oldIndex;
            if (from < 0 || from >= count()) {
                break;
            }
            forget(at(from));
            // The check of `from` above guarantees at least one row here, so the upper bound of
            // the clamp is never below 0.
            const int to = std::clamp(change.newIndex, 0, count() - 1);
            if (from == to) {
                _messages[slot(from)] = change.doc;
            } else {
                eraseAt(from);
                insertAt(to, change.doc);
                _view->moveRow(from, to);
                // The row that lost its older neighbour is at from - 1 or at from, depending on
                // the direction. Moving 2 to 5 leaves row 1 with a new neighbour; moving 5 to 2
                // shifts the old row 4 to 5, which gets one. The gap at the new place is covered
                // by the check of to - 1 below.
                checkSeparator(from - 1);
                checkSeparator(from);
            }
            _view->updateRows(to, 1);
            checkSeparator(to - 1);
            break;
        }
        }
    }
}

// A change of date is therefore noticed up to a second late. The negative start value of _todayAt
// forces the first lookup.
QDate MessageList::today() {
    // Looked at once a second: the local date costs a time zone conversion.
    if (_todayAt < 0 || _clock.elapsed() - _todayAt >= 1000) {
        _today = QDate::currentDate();
        _todayAt = _clock.elapsed();
    }
    return _today;
}

QDate MessageList::dayOf(const core::Map& message, QDate today) {
    const std::optional<core::Timestamp> t = cloud::MessageDocument::readTimestamp(message);
    if (!t) {
        return today;
    }
    for (const DayBounds& d : _days) {
        if (t->seconds >= d.start && t->seconds < d.end) {
            return d.day;
        }
    }
    const QDate day = messageDay(message, today);
    if (_days.size() >= 64) {
        _days.clear();
    }
    _days.push_back({QDateTime(day, QTime(0, 0)).toSecsSinceEpoch(),
                     QDateTime(day.addDays(1), QTime(0, 0)).toSecsSinceEpoch(), day});
    return day;
}

// As daySeparator(), with the days from the bounds met before.
QString MessageList::separatorFor(int index, QDate today) {
    const QDate day = dayOf(*at(index).data, today);
    if (index + 1 < count() && dayOf(*at(index + 1).data, today) == day) {
        return {};
    }
    return dayLabel(day, today);
}

// Asks the view to measure a row again only if its label changed or no layout is cached. With the
// label unchanged, just the remembered neighbour is renewed, so that layoutFor() can take its
// short way next time. Indexes out of range are ignored, which lets callers pass at - 1 for row 0.
void MessageList::checkSeparator(int index) {
    if (index < 0 || index >= count()) {
        return;
    }
    const auto it = _layouts.find(at(index).data.get());
    if (it != _layouts.end() && it->second.separator == separatorFor(index, today())) {
        it->second.older = index + 1 < count() ? at(index + 1).data.get() : nullptr;
        return;
    }
    _view->updateRows(index, 1);
}

void MessageList::forget(const core::Document& message) {
    _layouts.erase(message.data.get());
    if (const std::optional<QString> url = cloud::MessageDocument::readImageUrl(*message.data)) {
        _images->drop(*url);
    }
}

// ---- layout ----

BubbleWidths MessageList::widthsFor(int rowWidth) const {
    const QWidget* window = _view->window();
    return BubbleWidths{window ? window->width() : rowWidth, rowWidth};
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
    const std::optional<QString> imageUrl = cloud::MessageDocument::readImageUrl(*message.data);
    const ImageState image = imageUrl ? _images->state(*imageUrl) : ImageState{};
    const core::Map* older = index + 1 < count() ? at(index + 1).data.get() : nullptr;
    const QDate today = this->today();

    QString separator;
    if (auto it = _layouts.find(message.data.get()); it != _layouts.end()) {
        const Cached& c = it->second;
        const bool sameDay = c.older == older && c.today == today;
        separator = sameDay ? c.separator : separatorFor(index, today);
        if (c.width == widths.row && c.windowWidth == widths.window && c.viewerUid == viewerUid &&
            c.imageKind == image.kind && c.separator == separator) {
            if (!sameDay) {
                it->second.older = older;
                it->second.today = today;
            }
            return c.layout;
        }
        _layouts.erase(it);
    } else {
        separator = separatorFor(index, today);
    }
    trimLayouts();
    Cached cached{
        widths.row, widths.window, viewerUid, image.kind,
        older,      today,         separator, layoutBubble(*message.data, viewer, widths, image, separator)};
    return _layouts.insert_or_assign(message.data.get(), std::move(cached)).first->second.layout;
}

const BubbleLayout& MessageList::layoutAt(int index) {
    return layoutFor(index, std::max(0, _view->viewport()->width()));
}

// Measuring makes the full layout and leaves it in the cache, so painting the row at the same
// width does not lay it out again.
int MessageList::rowHeight(int index, int width) {
    return layoutFor(index, width).height;
}

// ---- drawing ----

void MessageList::paintRow(QPainter& painter, int index, const QRect& rect) {
    const BubbleLayout& layout = layoutFor(index, rect.width());
    BubblePixmaps pixmaps;
    if (layout.hasHeader && !layout.avatarUrl.isEmpty()) {
        pixmaps.avatar = _images->avatar(layout.avatarUrl);
    }
    if (layout.hasImage && layout.imageKind != ImageState::Kind::Failed) {
        pixmaps.image = _images->image(layout.imageUrl, layout.image.size());
    }
    TextSelection selection;
    if (!_selectionId.empty() && at(index).id == _selectionId) {
        selection = _selection;
    }
    paintBubble(painter, layout, rect.topLeft(), pixmaps, selection);
}

QString MessageList::accessibleText(int index) {
    return describe(index);
}

QRect MessageList::focusRect(int index, const QRect& rowRect) {
    return layoutFor(index, rowRect.width()).bubble.translated(rowRect.topLeft());
}

QString MessageList::describe(int index) {
    if (index < 0 || index >= count()) {
        return {};
    }
    const BubbleLayout& b = layoutAt(index);
    const cloud::MessageDocument m = cloud::MessageDocument::read(*at(index).data);
    QStringList parts;
    parts << (b.mine ? QStringLiteral("Sen") : m.senderName());
    if (b.hasText) {
        parts << b.text.text;
    }
    if (b.hasImage) {
        parts << QStringLiteral("Resim");
    }
    if (b.hasFile) {
        parts << QStringLiteral("Dosya: ") + m.fileLabel();
    }
    if (!b.time.text.isEmpty()) {
        parts << b.time.text;
    }
    if (b.mine) {
        parts << (b.seenByOthers ? QStringLiteral("görüldü") : QStringLiteral("görülmedi"));
    }
    return parts.join(QStringLiteral(", "));
}

QString MessageList::describeSeparator(int index) {
    if (index < 0 || index >= count()) {
        return {};
    }
    const BubbleLayout& b = layoutAt(index);
    return b.hasSeparator ? b.separator.text : QString();
}

QString MessageList::accessibleDescription(int index) {
    return describeSeparator(index);
}

// ---- selection ----

int MessageList::selectionRow() const {
    if (_selectionId.empty() || !_view) {
        return -1;
    }
    // Nearly always in view; the rest of the room only when it scrolled away.
    const auto [first, last] = _view->realizedRange();
    for (int i = first; i >= 0 && i <= last && i < count(); ++i) {
        if (at(i).id == _selectionId) {
            return i;
        }
    }
    for (int i = 0; i < count(); ++i) {
        if (at(i).id == _selectionId) {
            return i;
        }
    }
    return -1;
}

QString MessageList::selectedText() const {
    const int row = selectionRow();
    if (row < 0 || _selection.isEmpty()) {
        return {};
    }
    QString text = cloud::MessageDocument::read(*at(row).data).text.value_or(QString());
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    const int from = std::clamp(std::min(_selection.start, _selection.end), 0, static_cast<int>(text.size()));
    const int to = std::clamp(std::max(_selection.start, _selection.end), 0, static_cast<int>(text.size()));
    return text.mid(from, to - from);
}

void MessageList::select(int index, TextSelection selection) {
    // Repaints the row that loses the highlight; this has to come before the id changes, as the
    // row is found by it. The call at the end does the same for the new row.
    repaintSelectionRow();
    if (index < 0 || index >= count()) {
        _selectionId.clear();
        return;
    }
    _selectionId = at(index).id;
    _selection = selection;
    repaintSelectionRow();
}

void MessageList::clearSelection() {
    repaintSelectionRow();
    _selectionId.clear();
    _selection = {};
    _selecting = false;
}

void MessageList::repaintSelectionRow() {
    if (const int row = selectionRow(); row >= 0 && _view) {
        _view->repaintRows(row, 1);
    }
}

// False when there is nothing to copy, so that the key press goes on to the list's own handling.
bool MessageList::copySelection() const {
    const QString text = selectedText();
    if (text.isEmpty()) {
        return false;
    }
    QGuiApplication::clipboard()->setText(text);
    return true;
}

QString MessageList::copyableText(int index) const {
    if (index < 0 || index >= count()) {
        return {};
    }
    const cloud::MessageDocument m = cloud::MessageDocument::read(*at(index).data);
    return m.hasText() ? *m.text : m.imageUrl.value_or(m.fileUrl.value_or(QString()));
}

QImage MessageList::loadedImage(const QString& url) const {
    return _images->loaded(url);
}

QString MessageList::imageSaveName(const QString& url) const {
    const ui::NetworkImageLoader* loader = _images->loader();
    return savedImageName(QUrl(url), loader->fileNameOf(QUrl(url)), loader->contentTypeOf(QUrl(url)));
}

void MessageList::rowShown(int index) {
    const core::Document& message = at(index);
    if (_onShown && !isMine(*message.data, _viewer ? _viewer() : std::nullopt)) {
        _onShown(message);
    }
}

// Keeps the layouts and scaled pictures to about the rows on screen; they are made again when the
// row returns.
void MessageList::rowHidden(int index) {
    forget(at(index));
}

void MessageList::refreshRowsShowing(const QString& url, bool remeasure) {
    if (!_view) {
        return;
    }
    const auto [first, last] = _view->realizedRange();
    for (int i = first; i >= 0 && i <= last && i < count(); ++i) {
        const core::Map& data = *at(i).data;
        const bool asImage = cloud::MessageDocument::readImageUrl(data) == url;
        const bool asAvatar = cloud::MessageDocument::readPhotoURL(data) == url;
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
