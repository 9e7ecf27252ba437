/*
 * Keeps the messages of a room and serves them to a reversed ListView as its delegate, measuring,
 * painting and describing rows, and handles mouse and copy keys through event filters. Index 0 is
 * the newest message, while _messages stores the oldest first. reset() replaces the rows and
 * apply() edits them one change at a time; both alter _messages before telling the view. Measuring
 * and painting meet in layoutFor(), whose cache is keyed by the address of a message's data, so an
 * entry has to go when its document does. Painting starts missing picture loads, and a loaded
 * picture returns as a queued refresh.
 */
#include "screens/chat/message_list.h"

#include "cloud/layout.h"
#include "platform/ui/network_image_loader.h"
#include "platform/ui/round_avatar.h"

#include <QClipboard>
#include <QDateTime>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>
#include <QUrl>
#include <QWidget>
#include <iterator>

namespace lunvik::screens {

namespace {

// Layouts of rows measured on the way to the viewport but never shown are dropped past this.
constexpr std::size_t kMaxLayouts = 512;
constexpr int kAvatarRadius = 12;
constexpr qint64 kAvatarCacheBytes = 4LL * 1024 * 1024;

// Gives nothing when the field is missing or is not a string; an empty string is a present value,
// so callers can tell the two apart.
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
    // Without tracking, moves would arrive only while a button is held, and setCursorAt() could
    // not follow a hovering mouse.
    _view->viewport()->setMouseTracking(true);
    _view->viewport()->installEventFilter(this);
    // Two filters, as key presses are handled on the view itself and mouse and tooltip events on
    // its viewport; eventFilter() tells them apart by the watched object.
    _view->installEventFilter(this);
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
    _loader = loader;
}

// Looked up on each use, so a null loader given to setImageLoader() brings back the application's
// shared one.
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

// A message without a readable timestamp counts as today. Otherwise the day comes from ranges of
// seconds already converted, and only a day not met before pays for the local time conversion.
QDate MessageList::dayOf(const core::Map& message, QDate today) {
    const std::optional<core::Timestamp> t = cloud::readTimestamp(message.find("timestamp"));
    if (!t) {
        return today;
    }
    for (const DayBounds& d : _days) {
        if (t->seconds >= d.start && t->seconds < d.end) {
            return d.day;
        }
    }
    const QDate day = messageDay(message, today);
    // Bounds the linear search above; the ranges are cheap to rebuild, so the whole list is
    // dropped rather than single entries.
    if (_days.size() >= 64) {
        _days.clear();
    }
    // The end is the next local midnight, not the start plus 86400 seconds, because days with a
    // clock change are shorter or longer. The end itself belongs to the next day.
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

// Drops the layout and the scaled picture, but not the picture's size in _imageSizes, so a row
// that comes back gets its final height at once. Another message with the same URL just scales its
// picture again.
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

// Only reports what is known and starts no load; that happens in imagePixmap() when the row is
// painted. The default result at the end stands for a picture neither loaded nor recently failed.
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
    if (failedRecently(url)) {
        return ImageState{ImageState::Kind::Failed, {}};
    }
    return {};
}

void MessageList::trimLayouts() {
    if (_layouts.size() >= kMaxLayouts) {
        _layouts.clear();
    }
}

// Returns the cached layout while everything it was built from still holds: widths, viewer, image
// state and separator. The reference points into _layouts, so it must not be kept across calls
// that may drop entries, such as forget(), fill() or another layoutFor(). The index must be valid.
const BubbleLayout& MessageList::layoutFor(int index, int rowWidth) {
    const core::Document& message = at(index);
    const std::optional<cloud::SessionUser> viewer = _viewer ? _viewer() : std::nullopt;
    const QString viewerUid = viewer ? viewer->uid : QString();
    const BubbleWidths widths = widthsFor(rowWidth);
    const std::optional<QString> imageUrl = stringField(*message.data, "imageUrl");
    const ImageState image = imageUrl ? imageState(*imageUrl) : ImageState{};
    const core::Map* older = index + 1 < count() ? at(index + 1).data.get() : nullptr;
    const QDate today = this->today();

    QString separator;
    if (auto it = _layouts.find(message.data.get()); it != _layouts.end()) {
        const Cached& c = it->second;
        // The same older neighbour on the same date means the same label, which spares working it
        // out. Otherwise it is computed, and if it comes out equal the layout is kept and only
        // these two keys are renewed, as when an older message is replaced by one of the same day.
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
        pixmaps.avatar = avatarPixmap(layout.avatarUrl);
    }
    // For a failed picture no pixmap is asked for, so painting does not start another load.
    if (layout.hasImage && layout.imageKind != ImageState::Kind::Failed) {
        pixmaps.image = imagePixmap(layout.imageUrl, layout.image.size());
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

// Joins the parts in reading order, with the day label in front when the row has one. For one's
// own message it ends with whether others have seen it.
QString MessageList::describe(int index) {
    if (index < 0 || index >= count()) {
        return {};
    }
    const BubbleLayout& b = layoutAt(index);
    const core::Map& data = *at(index).data;
    QStringList parts;
    parts << (b.mine ? QStringLiteral("Sen") : stringField(data, "user").value_or(QString()));
    if (b.hasText) {
        parts << b.text.text;
    }
    if (b.hasImage) {
        parts << QStringLiteral("Resim");
    }
    if (b.hasFile) {
        parts << QStringLiteral("Dosya: ") + stringField(data, "fileName").value_or(QStringLiteral("Dosya"));
    }
    if (!b.time.text.isEmpty()) {
        parts << b.time.text;
    }
    if (b.mine) {
        parts << (b.seenByOthers ? QStringLiteral("görüldü") : QStringLiteral("görülmedi"));
    }
    if (b.hasSeparator) {
        parts.prepend(b.separator.text);
    }
    return parts.join(QStringLiteral(", "));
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
    QString text = stringField(*at(row).data, "text").value_or(QString());
    // Selection offsets count a line break as one character, so the raw text has to be brought to
    // the same form first: "a\r\nb" becomes three characters, and 2 to 3 selects "b".
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    // A drag to the left leaves the end before the start, so the two are ordered here. They are
    // clamped because the message may have been edited to a shorter text since.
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

QImage MessageList::loadedImage(const QString& url) const {
    return loader()->cached(QUrl(url));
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

// While a drag runs the text cursor stays, even off the text. Otherwise files, links and pictures
// come before plain text, so a link inside a text shows the hand.
void MessageList::setCursorAt(QPoint pos) {
    const int row = _view->rowAt(pos);
    Qt::CursorShape shape = Qt::ArrowCursor;
    if (_selecting) {
        shape = Qt::IBeamCursor;
    } else if (row >= 0 && row < count()) {
        const BubbleLayout& layout = layoutAt(row);
        const QPoint inRow = pos - _view->rowRect(row).topLeft();
        if ((layout.hasFile && layout.fileRow.contains(inRow)) || layout.linkAt(inRow) != nullptr ||
            (layout.hasImage && layout.image.contains(inRow))) {
            shape = Qt::PointingHandCursor;
        } else if (layout.textPositionAt(inRow) >= 0) {
            shape = Qt::IBeamCursor;
        }
    }
    QWidget* viewport = _view->viewport();
    if (shape != Qt::ArrowCursor) {
        // Unset only if a cursor was set, since this runs on each mouse move.
        viewport->setCursor(shape);
    } else if (viewport->testAttribute(Qt::WA_SetCursor)) {
        viewport->unsetCursor();
    }
}

// Three coordinate systems meet here: the tip is placed in screen coordinates, the hit tests use
// the row's own, and the area goes back to the viewport's. Qt hides the tip once the mouse leaves
// that area, so a link broken over lines uses just the piece under the mouse.
bool MessageList::showToolTip(QPoint pos, QPoint globalPos) {
    const int row = _view->rowAt(pos);
    if (row < 0 || row >= count()) {
        return false;
    }
    const BubbleLayout& layout = layoutAt(row);
    const QPoint origin = _view->rowRect(row).topLeft();
    const QPoint inRow = pos - origin;
    QString tip;
    QRect area;
    if (layout.time.rect.contains(inRow) && !layout.time.text.isEmpty()) {
        tip = formatFullTimestamp(at(row).data->find("timestamp"));
        area = layout.time.rect;
    } else if (const BubbleLink* link = layout.linkAt(inRow)) {
        tip = link->link.url;
        for (const QRect& r : link->rects) {
            if (r.contains(inRow)) {
                area = r;
            }
        }
    }
    if (tip.isEmpty()) {
        return false;
    }
    QToolTip::showText(globalPos, tip, _view->viewport(), area.translated(origin));
    return true;
}

bool MessageList::eventFilter(QObject* watched, QEvent* event) {
    if (!_view) {
        return QObject::eventFilter(watched, event);
    }
    if (watched == _view && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->matches(QKeySequence::Copy) && copySelection()) {
            return true;
        }
        if (key->key() == Qt::Key_Escape && hasSelection()) {
            clearSelection();
            return true;
        }
        return QObject::eventFilter(watched, event);
    }
    if (watched != _view->viewport()) {
        return QObject::eventFilter(watched, event);
    }
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() != Qt::LeftButton) {
            break;
        }
        const QPoint pos = mouse->position().toPoint();
        const int row = _view->rowAt(pos);
        // Any left press ends the old selection, also one beside the text or on a link. The event
        // is not consumed, so the viewport still gets it.
        clearSelection();
        if (row < 0 || row >= count()) {
            break;
        }
        const BubbleLayout& layout = layoutAt(row);
        const QPoint inRow = pos - _view->rowRect(row).topLeft();
        const int position = layout.textPositionAt(inRow);
        if (position >= 0 && layout.linkAt(inRow) == nullptr) {
            // The list takes the keyboard, for Ctrl+C.
            _view->setFocus(Qt::MouseFocusReason);
            _selectionId = at(row).id;
            // Starts empty, with the start as the fixed anchor; moves change only the end. If no
            // move follows, the release drops the selection again, so a plain click selects
            // nothing.
            _selection = {position, position};
            _selecting = true;
        }
        break;
    }
    case QEvent::MouseMove: {
        const QPoint pos = static_cast<QMouseEvent*>(event)->position().toPoint();
        if (_selecting) {
            const int row = selectionRow();
            const QRect rect = row >= 0 ? _view->rowRect(row) : QRect();
            // No change while the selected row has no rectangle, for example when it was removed
            // during the drag.
            if (!rect.isNull()) {
                const BubbleLayout& layout = layoutAt(row);
                const QPoint inRow = pos - rect.topLeft();
                int position = layout.textPositionAt(inRow);
                if (position < 0) {
                    // Past the text's lines: to its start above it, to its end below.
                    position =
                        inRow.y() < layout.text.rect.top() ? 0 : static_cast<int>(layout.text.text.size());
                }
                if (position != _selection.end) {
                    _selection.end = position;
                    _view->repaintRows(row, 1);
                }
            }
        }
        setCursorAt(pos);
        break;
    }
    case QEvent::MouseButtonRelease:
        if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton && _selecting) {
            _selecting = false;
            if (_selection.isEmpty()) {
                _selectionId.clear();
            }
        }
        break;
    case QEvent::MouseButtonDblClick: {
        // A word at once, as text editors do.
        auto* mouse = static_cast<QMouseEvent*>(event);
        const QPoint pos = mouse->position().toPoint();
        const int row = _view->rowAt(pos);
        if (mouse->button() != Qt::LeftButton || row < 0 || row >= count()) {
            break;
        }
        const BubbleLayout& layout = layoutAt(row);
        const int position = layout.textPositionAt(pos - _view->rowRect(row).topLeft());
        if (position < 0) {
            break;
        }
        const QString& text = layout.text.text;
        int from = position;
        int to = position;
        // Grows both ways over letters and digits. In "hello world" a double click at position 8
        // gives 6 to 11, which is "world"; punctuation and spaces stop it.
        while (from > 0 && text.at(from - 1).isLetterOrNumber()) {
            --from;
        }
        while (to < text.size() && text.at(to).isLetterOrNumber()) {
            ++to;
        }
        // Ends any drag, so that the release that follows a double click does not touch the new
        // selection.
        _selecting = false;
        select(row, {from, to});
        break;
    }
    case QEvent::ToolTip: {
        auto* help = static_cast<QHelpEvent*>(event);
        if (!showToolTip(help->pos(), help->globalPos())) {
            QToolTip::hideText();
            event->ignore();
        }
        return true;
    }
    default:
        break;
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

// Gives the picture scaled to the bubble, or null after asking for a load. The pointer goes into
// _imagePixmaps and holds only until that hash changes.
const QPixmap* MessageList::imagePixmap(const QString& url, QSize size) {
    const qreal dpr = _view->devicePixelRatioF();
    if (auto it = _imagePixmaps.constFind(url); it != _imagePixmaps.constEnd()) {
        // Compared after rounding, because scaling by a fraction is not exact: a width of 201 at a
        // ratio of 1.5 becomes 302 pixels, and 302 / 1.5 = 201.33 rounds back to 201.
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

// Old failures are forgotten when asked about, with no timer. With a memory of 5000 ms, a failure
// noted at 2000 blocks new loads until 7000, when the entry is erased and the next paint may try
// again.
bool MessageList::failedRecently(const QString& url) {
    const auto it = _failedImages.find(url);
    if (it == _failedImages.end()) {
        return false;
    }
    if (_clock.elapsed() - *it >= loader()->limits().failureMemoryMs) {
        _failedImages.erase(it);
        return false;
    }
    return true;
}

void MessageList::markFailed(const QString& url) {
    _failedImages.insert(url, _clock.elapsed());
}

void MessageList::requestImage(const QString& url) {
    if (_imagesLoading.contains(url) || failedRecently(url)) {
        return;
    }
    // Marked before the call, because the answer may come inside load(); marking afterwards would
    // leave the URL loading for good and block later requests.
    _imagesLoading.insert(url);
    loader()->load(QUrl(url), this, [this, url](const QImage& image) {
        _imagesLoading.remove(url);
        imageArrived(url, image);
    });
}

void MessageList::requestAvatar(const QString& url) {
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
        const qreal dpr = _view->devicePixelRatioF();
        auto* pixmap = new QPixmap(ui::RoundAvatar::circleImage(image, kAvatarRadius, dpr));
        const qint64 bytes = static_cast<qint64>(pixmap->width()) * pixmap->height() * 4;
        // The cache takes ownership of the pixmap and counts its bytes. At 4 bytes a pixel, 48 by
        // 48 costs 9216, so about 455 such avatars fit before the least recently used go.
        _avatars.insert(url, pixmap, bytes);
        // The answer may come inside the painting that asked for it.
        QMetaObject::invokeMethod(
            this, [this, url] { refreshRowsShowing(url, false); }, Qt::QueuedConnection);
    });
}

// A failure also refreshes the rows, since the bubble's layout depends on the image state. The
// refresh is queued because this may run while a row is being painted or measured.
void MessageList::imageArrived(const QString& url, const QImage& image) {
    if (image.isNull()) {
        markFailed(url);
    } else {
        _imageSizes.insert(url, image.size());
    }
    QMetaObject::invokeMethod(
        this, [this, url] { refreshRowsShowing(url, true); }, Qt::QueuedConnection);
}

// Runs from the event loop, so the view is checked again. Only realized rows are visited; others
// pick up the new state when they are next laid out. A message picture can change the row's height
// and needs a new measurement, while an avatar only needs a repaint.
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
