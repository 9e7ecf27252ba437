// One message as a bubble: what is drawn and where, worked out from the message, the viewer and the
// widths alone, so every part can be checked without reading pixels. bubble_painting draws it.
#pragma once

#include "cloud/auth.h"
#include "core/value.h"
#include "screens/chat/bubble_texts.h"

#include <QColor>
#include <QFont>
#include <QRect>
#include <QSize>
#include <QString>
#include <QTextLayout>
#include <memory>
#include <optional>
#include <vector>

namespace lunvik::screens {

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

    // A long text shows its start only (kShownChars, kShownLines), ended by "…", and a control
    // under it opens the whole text: what one message holds never makes a frame slow.
    static constexpr int kShownChars = 3000;
    static constexpr int kShownLines = 60;

    bool hasText = false;
    BubbleText text;               // as shown: line ends are "\n"
    bool hasMore = false;          // the text is longer than what is shown
    BubbleText more;               // "Devamını göster", underlined in kLinkColor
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

} // namespace lunvik::screens
