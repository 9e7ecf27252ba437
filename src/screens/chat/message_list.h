// The chat's message list: the room's messages in query order (newest first) kept in step with the
// live query change by change, drawn as bubbles on a reversed ui::ListView. Layouts are cached for
// the rows in view; images are kept only for them (and avatars in a small bounded cache).
#pragma once

#include "cloud/auth.h"
#include "cloud/database.h"
#include "core/view.h"
#include "platform/ui/list_view.h"
#include "screens/chat/bubble_layout.h"

#include <QDate>
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

namespace lunvik::ui {
class NetworkImageLoader;
}

namespace lunvik::screens {

class MessageImages;

class MessageList : public QObject, public ui::ListDelegate {
    Q_OBJECT
public:
    using Viewer = std::function<std::optional<cloud::SessionUser>()>;
    // Runs for a message of somebody else each time its row is shown.
    using OnShown = std::function<void(const core::Document& message)>;

    MessageList(ui::ListView* view, Viewer viewer, QObject* parent = nullptr);
    ~MessageList() override;

    void setOnShown(OnShown onShown) { _onShown = std::move(onShown); }
    void setImageLoader(ui::NetworkImageLoader* loader);

    // The first result: all rows new.
    void reset(const cloud::QuerySnapshot& result);
    // The same from a list, newest first.
    void reset(const std::vector<core::Document>& documents);
    // A later result's changes, applied in order.
    void apply(const std::vector<core::Change>& changes);

    [[nodiscard]] int count() const { return static_cast<int>(_messages.size()); }
    [[nodiscard]] const core::Document& at(int index) const { return _messages[slot(index)]; }
    // Images kept scaled for drawing: only those of rows in view.
    [[nodiscard]] int keptImageCount() const;
    // The row's layout at the list's present width.
    [[nodiscard]] const BubbleLayout& layoutAt(int index);
    // What a screen reader reads for the row: sender, text or attachment, time, and on one's own
    // messages whether somebody has seen it.
    [[nodiscard]] QString describe(int index);
    // The day separator above the row ("Bugün"), which readers get apart from the message; empty
    // without one.
    [[nodiscard]] QString describeSeparator(int index);

    // Text selected with the mouse, in one message at a time.
    [[nodiscard]] bool hasSelection() const { return !_selectionId.empty() && !_selection.isEmpty(); }
    [[nodiscard]] QString selectedText() const;
    // The row holding the selection, or -1.
    [[nodiscard]] int selectionRow() const;
    void select(int index, TextSelection selection);
    void clearSelection();
    // Puts the selection on the clipboard; false when nothing is selected.
    bool copySelection() const;
    // What copying the whole message gives: its text, else its image's or file's link.
    [[nodiscard]] QString copyableText(int index) const;
    // The image of an image message once loaded (null before).
    [[nodiscard]] QImage loadedImage(const QString& url) const;
    // The name to save an image message's image under: the name it was sent with, and its extension.
    [[nodiscard]] QString imageSaveName(const QString& url) const;

    int rowHeight(int index, int width) override;
    void paintRow(QPainter& painter, int index, const QRect& rect) override;
    void rowShown(int index) override;
    void rowHidden(int index) override;
    QString accessibleText(int index) override;
    QString accessibleDescription(int index) override;
    QRect focusRect(int index, const QRect& rowRect) override;

private:
    friend class MessagePointer; // selects and copies by the mouse and keys
    struct Cached {
        int width = 0;
        int windowWidth = 0;
        QString viewerUid;
        ImageState::Kind imageKind = ImageState::Kind::Loading;
        // What the day separator was worked out from.
        const core::Map* older = nullptr;
        QDate today;
        QString separator;
        BubbleLayout layout;
    };

    [[nodiscard]] std::size_t slot(int index) const {
        return _messages.size() - 1 - static_cast<std::size_t>(index);
    }
    template <class At> void fill(std::size_t count, At at);
    void insertAt(int index, core::Document document);
    void eraseAt(int index);
    [[nodiscard]] BubbleWidths widthsFor(int rowWidth) const;
    const BubbleLayout& layoutFor(int index, int rowWidth);
    void forget(const core::Document& message);
    // The row's separator may have changed with its older neighbour: measured again when it did.
    void checkSeparator(int index);
    [[nodiscard]] QString separatorFor(int index, QDate today);
    // Local days without a time zone conversion per message: the days met so far, by their bounds.
    [[nodiscard]] QDate dayOf(const core::Map& message, QDate today);
    [[nodiscard]] QDate today();
    void repaintSelectionRow();
    void trimLayouts();
    // Rows in view that show this URL (as image or avatar).
    void refreshRowsShowing(const QString& url, bool remeasure);

    QPointer<ui::ListView> _view;
    Viewer _viewer;
    OnShown _onShown;
    MessageImages* _images;
    // Oldest first, so that a new message (row 0) is a push_back, and copying a long first result
    // is one allocation.
    std::vector<core::Document> _messages;
    // Keyed by the message's data, which a change replaces: a stale entry never matches.
    std::unordered_map<const core::Map*, Cached> _layouts;
    QElapsedTimer _clock;
    struct DayBounds {
        qint64 start = 0; // seconds since the epoch, inclusive
        qint64 end = 0;   // exclusive
        QDate day;
    };
    std::vector<DayBounds> _days;
    QDate _today;
    qint64 _todayAt = -1;     // on _clock
    std::string _selectionId; // the message holding the selection
    TextSelection _selection;
    bool _selecting = false;
};

} // namespace lunvik::screens
