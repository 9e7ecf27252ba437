// One message as a bubble: what is drawn and where, worked out from the message, the viewer and the
// widths alone, so every part can be checked without reading pixels; then drawn from that.
#pragma once

#include "cloud/auth.h"
#include "core/value.h"

#include <QColor>
#include <QFont>
#include <QRect>
#include <QSize>
#include <QString>
#include <QTextLayout>
#include <memory>
#include <optional>

class QPainter;
class QPixmap;

namespace lunvik::screens {

// The time a message shows: local HH:mm, empty for null (or a server time not yet set).
[[nodiscard]] QString formatTimestamp(const core::Value* timestamp);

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

// All rects are in the row's coordinates.
struct BubbleLayout {
    static constexpr double kWidthShare = 0.78;
    static constexpr QRgb kMineColor = 0xFF64B5F6;
    static constexpr QRgb kOthersColor = 0xFFE0E0E0;
    static constexpr int kOuterSides = 10;
    static constexpr int kOuterEnds = 6;
    static constexpr int kInnerLeft = 12, kInnerTop = 10, kInnerRight = 12, kInnerBottom = 8;

    bool mine = false;
    bool seenByOthers = false;
    int height = 0; // the row's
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
    BubbleText text;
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
};

// The layout of one message for a viewer (nullopt: nobody signed in).
[[nodiscard]] BubbleLayout layoutBubble(const core::Map& message,
                                        const std::optional<cloud::SessionUser>& viewer, BubbleWidths widths,
                                        ImageState image = {});

// The images a bubble draws, when there are any: each scaled to its rect already (null: not there).
struct BubblePixmaps {
    const QPixmap* avatar = nullptr; // a circle image of the avatar's size
    const QPixmap* image = nullptr;
};

// Draws the bubble with its top-left corner at origin.
void paintBubble(QPainter& painter, const BubbleLayout& layout, QPoint origin, BubblePixmaps pixmaps = {});

} // namespace lunvik::screens
