// One message as a bubble: what is drawn and where, worked out from the message, the viewer and the
// widths alone, so every part can be checked without reading pixels; then drawn from that.
#pragma once

#include "cloud/auth.h"
#include "core/value.h"

#include <QColor>
#include <QDate>
#include <QFont>
#include <QRect>
#include <QSize>
#include <QString>
#include <QTextLayout>
#include <memory>
#include <optional>
#include <vector>

class QPainter;
class QPixmap;

namespace lunvik::screens {

// The time a message shows: local HH:mm, empty for null (or a server time not yet set).
[[nodiscard]] QString formatTimestamp(const core::Value* timestamp);

// The full local date and time, for hovering a time: "12 Aralık 2026 Cumartesi, 09:05:07"; empty
// for null.
[[nodiscard]] QString formatFullTimestamp(const core::Value* timestamp);
// "12 Aralık 2026": Turkish names whatever the application's locale.
[[nodiscard]] QString formatDay(QDate day);
// What a day separator says: "Bugün", "Dün", else the date.
[[nodiscard]] QString dayLabel(QDate day, QDate today);
// The local day of a message; a server time not yet set counts as today.
[[nodiscard]] QDate messageDay(const core::Map& message, QDate today);
// The separator above a message: its day's label when the message before it (older; null: none)
// is of another day, or when there is none before it; else empty.
[[nodiscard]] QString daySeparator(const core::Map& message, const core::Map* older, QDate today);

// An http(s) link in a text: the characters it takes and the URL they make.
struct TextLink {
    int start = 0;
    int length = 0;
    QString url;
    bool operator==(const TextLink&) const = default;
};
// The links in a text, in order; punctuation that ends a sentence is not taken into a link.
[[nodiscard]] std::vector<TextLink> findLinks(const QString& text);

// The message is the viewer's: its uid equals the viewer's, an absent (or null) uid and nobody signed
// in counting as equal.
[[nodiscard]] bool isMine(const core::Map& message, const std::optional<cloud::SessionUser>& viewer);
// Somebody other than the sender is in seenBy.
[[nodiscard]] bool isSeenByOthers(const core::Map& message);

struct BubbleWidths {
    int window = 0; // the bubble is at most 0.78 of it
    int row = 0;    // the list's row, which the bubble is aligned in
};

// What is known of the message's image: its size once loaded.
struct ImageState {
    enum class Kind { Loading, Loaded, Failed };
    Kind kind = Kind::Loading;
    QSize size; // Loaded: the image's own size
};

struct BubbleCorners {
    int topLeft = 0;
    int topRight = 0;
    int bottomRight = 0;
    int bottomLeft = 0;
    bool operator==(const BubbleCorners&) const = default;
};

struct BubbleText {
    QRect rect;
    QString text;
    QFont font;
    QColor color;
};

// A link of the text and where its characters are drawn (one rect per line it takes).
struct BubbleLink {
    TextLink link;
    std::vector<QRect> rects;
};

// Selected characters of a bubble's text, [start, end) in its shown text; empty when equal.
struct TextSelection {
    int start = 0;
    int end = 0;
    [[nodiscard]] bool isEmpty() const { return start == end; }
};

// All rects are in the row's coordinates.
struct BubbleLayout {
    static constexpr double kWidthShare = 0.78;
    static constexpr QRgb kMineColor = 0xFF64B5F6;
    static constexpr QRgb kOthersColor = 0xFFE0E0E0;
    static constexpr int kOuterSides = 10;
    static constexpr int kOuterEnds = 6;
    static constexpr int kInnerLeft = 12, kInnerTop = 10, kInnerRight = 12, kInnerBottom = 8;

    static constexpr QRgb kLinkColor = 0xFF0D47A1; // reads on both bubble colours

    bool mine = false;
    bool seenByOthers = false;
    int height = 0; // the row's

    // Above the bubble, centred in the row, when the message starts a day.
    bool hasSeparator = false;
    QRect separatorPill;
    QColor separatorBackground;
    BubbleText separator;
    QRect bubble;
    QColor background;
    BubbleCorners corners;

    // Not mine: the header of avatar and sender name.
    bool hasHeader = false;
    QRect avatar;      // the circle's bounds (radius 12)
    QString avatarUrl; // empty: the person icon
    int avatarIconSize = 0;
    BubbleText name;

    bool hasText = false;
    BubbleText text;               // as shown: line ends are "\n"
    std::vector<BubbleLink> links; // drawn underlined in kLinkColor
    // The wrapped text, drawn as laid out here so measuring and drawing agree.
    std::shared_ptr<const QTextLayout> textLayout;

    bool hasImage = false;
    QRect image;
    QString imageUrl;
    int imageRadius = 0;
    ImageState::Kind imageKind = ImageState::Kind::Loading;

    bool hasFile = false;
    QRect fileRow; // what a click opens the link from
    QRect fileIcon;
    int fileIconSize = 0;
    BubbleText fileLabel; // underlined
    QString fileUrl;

    BubbleText time;
    bool hasTicks = false;
    BubbleText ticks;

    // The character of the text at a point of the row (the nearest one on the line there, for
    // selecting); -1 when the point is not on the text's lines.
    [[nodiscard]] int textPositionAt(QPoint rowPos) const;
    // The link at a point of the row, or null.
    [[nodiscard]] const BubbleLink* linkAt(QPoint rowPos) const;
};

// The layout of one message for a viewer (nullopt: nobody signed in).
[[nodiscard]] BubbleLayout layoutBubble(const core::Map& message,
                                        const std::optional<cloud::SessionUser>& viewer, BubbleWidths widths,
                                        ImageState image = {}, const QString& separator = {});

// The images a bubble draws, when there are any: each scaled to its rect already (null: not there).
struct BubblePixmaps {
    const QPixmap* avatar = nullptr; // a circle image of the avatar's size
    const QPixmap* image = nullptr;
};

// Draws the bubble with its top-left corner at origin.
void paintBubble(QPainter& painter, const BubbleLayout& layout, QPoint origin, BubblePixmaps pixmaps = {},
                 TextSelection selection = {});

} // namespace lunvik::screens
