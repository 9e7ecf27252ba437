#include "screens/chat/bubble_layout.h"

#include "cloud/layout.h"
#include "platform/ui/theme.h"

#include <QApplication>
#include <QFontMetrics>
#include <QTextLine>
#include <algorithm>
#include <cmath>

namespace lunvik::screens {

namespace {

// A radius: the avatar's box is 24 by 24, and the name beside it starts at 24 + 6 = 30.
constexpr int kAvatarRadius = 12;
constexpr int kPersonIconSize = 16;
constexpr int kHeaderGap = 6;
constexpr int kTextAbove = 2;
constexpr int kImageAbove = 6;
constexpr int kFileAbove = 6;
constexpr int kFileIconSize = 18;
constexpr int kFileGap = 6;
constexpr int kFooterAbove = 4;
constexpr int kCornerRadius = 12;
constexpr int kImageRadius = 8;
// An image is never enlarged and never taller than this; before it is known it takes a box of the
// placeholder's size, so most rows keep their height when it arrives.
constexpr int kImageMaxHeight = 320;
constexpr QSize kImagePlaceholder(240, 160);
constexpr int kSeparatorAbove = 10;
constexpr int kSeparatorBelow = 4;
constexpr int kSeparatorPadX = 12;
constexpr int kSeparatorPadY = 4;

// Starts from the application font, so the family chosen by the theme carries over and only size
// and underline are set here.
QFont sizedFont(int pixelSize, bool underline = false) {
    QFont f = QApplication::font();
    f.setPixelSize(pixelSize);
    f.setUnderline(underline);
    return f;
}

QColor black(double opacity) {
    return ui::Theme::withOpacity(QColor(Qt::black), opacity);
}

QColor white(double opacity) {
    return ui::Theme::withOpacity(QColor(Qt::white), opacity);
}

int textWidth(const QFontMetrics& fm, const QString& text) {
    return text.isEmpty() ? 0 : fm.horizontalAdvance(text);
}

// text has its line ends as "\n" already.
std::shared_ptr<QTextLayout> wrapText(const QString& text, const QFont& font, int width,
                                      const std::vector<TextLink>& links, QSize& used) {
    QString shown = text;
    // QTextLayout breaks lines at U+2028, not at "\n". The swap is one character for one, so link
    // and selection positions fit both the original text and the shown one.
    shown.replace(QLatin1Char('\n'), QChar::LineSeparator);
    auto layout = std::make_shared<QTextLayout>(shown, font);
    QTextOption option;
    // A word longer than the line, such as a long link, is broken inside instead of running out of
    // the bubble.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout->setTextOption(option);
    // Keeps the shaped glyphs after endLayout(), since the layout is stored and drawn on later
    // repaints.
    layout->setCacheEnabled(true);
    if (!links.empty()) {
        QList<QTextLayout::FormatRange> formats;
        QTextCharFormat format;
        format.setFontUnderline(true);
        format.setForeground(QColor::fromRgba(BubbleLayout::kLinkColor));
        for (const TextLink& link : links) {
            formats.push_back({link.start, link.length, format});
        }
        layout->setFormats(formats);
    }
    double y = 0;
    double widest = 0;
    layout->beginLayout();
    for (QTextLine line = layout->createLine(); line.isValid(); line = layout->createLine()) {
        line.setLineWidth(width);
        line.setPosition(QPointF(0, y));
        y += line.height();
        widest = std::max(widest, line.naturalTextWidth());
    }
    layout->endLayout();
    // Rounded up so that the last fraction of a pixel is not cut off: a widest line of 120.2 gives
    // 121, though no more than width.
    used = QSize(std::min(width, static_cast<int>(std::ceil(widest))), static_cast<int>(std::ceil(y)));
    return layout;
}

constexpr int kMoreAbove = 4;

// The start of a long text that a bubble lays out: at most kShownChars characters and kShownLines
// lines, cut after a word when one ends near the cut, then "…".
QString shownPart(const QString& text, bool& cut) {
    qsizetype end = std::min<qsizetype>(text.size(), BubbleLayout::kShownChars);
    qsizetype lineEnd = -1;
    for (int line = 0; line < BubbleLayout::kShownLines; ++line) {
        lineEnd = text.indexOf(QLatin1Char('\n'), lineEnd + 1);
        if (lineEnd < 0) {
            break;
        }
    }
    if (lineEnd >= 0) {
        end = std::min(end, lineEnd);
    }
    cut = end < text.size();
    if (!cut) {
        return text;
    }
    if (const qsizetype space = text.lastIndexOf(QLatin1Char(' '), end); space > end - 40 && space > 0) {
        end = space;
    }
    if (end > 0 && text.at(end - 1).isHighSurrogate()) {
        --end; // never half a character
    }
    return text.left(end) + QChar(0x2026);
}

// The box for an image: its own size if it is loaded and fits, else scaled down in proportion.
// With a maxWidth of 300, 1200 by 800 becomes 300 by 200, and 400 by 1600 becomes 80 by 320.
QSize imageBox(const ImageState& image, int maxWidth) {
    QSize box = kImagePlaceholder;
    if (image.kind == ImageState::Kind::Loaded && !image.size.isEmpty()) {
        box = image.size;
        const QSize bounds(maxWidth, kImageMaxHeight);
        if (box.width() > bounds.width() || box.height() > bounds.height()) {
            box = box.scaled(bounds, Qt::KeepAspectRatio);
        }
        // Scaling a very flat picture can round a side to zero (4000 by 2 at a width of 300),
        // which would leave an empty rect.
        return box.expandedTo(QSize(1, 1));
    }
    // The placeholder shrinks in proportion as well: 180 of room makes it 180 by 120.
    if (box.width() > maxWidth) {
        box = box.scaled(QSize(maxWidth, kImageMaxHeight), Qt::KeepAspectRatio);
    }
    return box.expandedTo(QSize(1, 1));
}

// Each line of the layout that holds characters of [start, end), as a rect in layout coordinates.
std::vector<QRect> rangeRects(const QTextLayout& layout, int start, int end) {
    std::vector<QRect> rects;
    for (int i = 0; i < layout.lineCount(); ++i) {
        const QTextLine line = layout.lineAt(i);
        // Clips the range to this line: of [5, 30), a line that starts at 20 and holds 15
        // characters gets 20 to 30. A line with nothing of the range is skipped.
        const int from = std::max(start, line.textStart());
        const int to = std::min(end, line.textStart() + line.textLength());
        if (from >= to) {
            continue;
        }
        // In right-to-left text x falls as the position grows, so the two ends are sorted before
        // they form a rect. toAlignedRect rounds outwards, which keeps partly covered pixels
        // inside.
        const double x1 = line.cursorToX(from);
        const double x2 = line.cursorToX(to);
        rects.push_back(
            QRectF(QPointF(std::min(x1, x2), line.y()), QPointF(std::max(x1, x2), line.y() + line.height()))
                .toAlignedRect());
    }
    return rects;
}

} // namespace

// Gives the text position nearest to a point in the row, or -1 above or below the text. x is not
// limited, so a point beside a line still gives a position on that line, and a selection can be
// dragged past the bubble's side.
int BubbleLayout::textPositionAt(QPoint rowPos) const {
    if (!hasText || !textLayout) {
        return -1;
    }
    const QPointF p = QPointF(rowPos - text.rect.topLeft());
    const int lines = textLayout->lineCount();
    if (lines == 0 || p.y() < 0 || p.y() >= text.rect.height()) {
        return -1;
    }
    for (int i = 0; i < lines; ++i) {
        const QTextLine line = textLayout->lineAt(i);
        // Lines run from the top down, so the first whose lower edge lies beneath the point is the
        // one hit.
        if (p.y() < line.y() + line.height() || i == lines - 1) {
            return line.xToCursor(p.x());
        }
    }
    return -1;
}

// A link that wraps has a rect on each line it touches, and a hit on any of them counts. The
// result points into this layout's links, so it must not be kept longer than the layout.
const BubbleLink* BubbleLayout::linkAt(QPoint rowPos) const {
    for (const BubbleLink& link : links) {
        for (const QRect& r : link.rects) {
            if (r.contains(rowPos)) {
                return &link;
            }
        }
    }
    return nullptr;
}

BubbleLayout layoutBubble(const core::Map& message, const std::optional<cloud::SessionUser>& viewer,
                          BubbleWidths widths, ImageState image, const QString& separator) {
    const cloud::MessageDocument m = cloud::MessageDocument::read(message);
    BubbleLayout b;
    b.mine = isMine(m, viewer);
    b.seenByOthers = isSeenByOthers(m);
    b.background = QColor::fromRgba(b.mine ? BubbleLayout::kMineColor : BubbleLayout::kOthersColor);
    b.corners = b.mine ? BubbleCorners{kCornerRadius, kCornerRadius, 0, kCornerRadius}
                       : BubbleCorners{kCornerRadius, kCornerRadius, kCornerRadius, 0};

    const int cap = std::max(0, static_cast<int>(std::floor(BubbleLayout::kWidthShare * widths.window)));
    const int maxContent = std::max(1, cap - BubbleLayout::kInnerLeft - BubbleLayout::kInnerRight);
    const QColor textColor = ui::Theme::scheme().onSurface;

    // Parts stacked from the top of the content; x is filled in once the content width is known.
    int y = 0;
    int contentWidth = 0;

    if (!b.mine) {
        b.hasHeader = true;
        b.avatarIconSize = kPersonIconSize;
        if (m.photoURL) {
            b.avatarUrl = *m.photoURL;
        }
        b.name.font = sizedFont(12);
        b.name.color = black(0.54);
        const QFontMetrics fm(b.name.font);
        const int nameRoom = std::max(0, maxContent - 2 * kAvatarRadius - kHeaderGap);
        b.name.text = fm.elidedText(m.senderName(), Qt::ElideRight, nameRoom);
        const int nameWidth = textWidth(fm, b.name.text);
        const int rowHeight = std::max(2 * kAvatarRadius, fm.height());
        b.avatar = QRect(0, y + (rowHeight - 2 * kAvatarRadius) / 2, 2 * kAvatarRadius, 2 * kAvatarRadius);
        b.name.rect =
            QRect(2 * kAvatarRadius + kHeaderGap, y + (rowHeight - fm.height()) / 2, nameWidth, fm.height());
        contentWidth = std::max(contentWidth, 2 * kAvatarRadius + kHeaderGap + nameWidth);
        y += rowHeight;
    }

    if (m.hasText()) {
        QString text = shownPart(*m.text, b.hasMore);
        text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        b.hasText = true;
        b.text.text = text;
        b.text.font = sizedFont(16);
        b.text.color = textColor;
        y += kTextAbove;
        QSize used;
        const std::vector<TextLink> links = findLinks(text);
        b.textLayout = wrapText(text, b.text.font, maxContent, links, used);
        for (const TextLink& link : links) {
            b.links.push_back({link, rangeRects(*b.textLayout, link.start, link.start + link.length)});
            for (QRect& r : b.links.back().rects) {
                r.translate(0, y);
            }
        }
        b.text.rect = QRect(QPoint(0, y), used);
        contentWidth = std::max(contentWidth, used.width());
        y += used.height();
        if (b.hasMore) {
            b.more.text = QStringLiteral("Devamını göster");
            b.more.font = sizedFont(14, true);
            b.more.color = QColor::fromRgba(BubbleLayout::kLinkColor);
            const QFontMetrics fm(b.more.font);
            y += kMoreAbove;
            b.more.rect = QRect(0, y, textWidth(fm, b.more.text), fm.height());
            contentWidth = std::max(contentWidth, b.more.rect.width());
            y += fm.height();
        }
    }

    if (m.imageUrl) {
        b.hasImage = true;
        b.imageUrl = *m.imageUrl;
        b.imageRadius = kImageRadius;
        b.imageKind = image.kind;
        y += kImageAbove;
        b.image = QRect(QPoint(0, y), imageBox(image, maxContent));
        contentWidth = std::max(contentWidth, b.image.width());
        y += b.image.height();
    }

    if (m.fileUrl) {
        b.hasFile = true;
        b.fileUrl = *m.fileUrl;
        b.fileIconSize = kFileIconSize;
        b.fileLabel.font = sizedFont(14, true);
        b.fileLabel.color = textColor;
        const QFontMetrics fm(b.fileLabel.font);
        const int labelRoom = std::max(0, maxContent - kFileIconSize - kFileGap);
        b.fileLabel.text = fm.elidedText(m.fileLabel(), Qt::ElideMiddle, labelRoom);
        const int labelWidth = textWidth(fm, b.fileLabel.text);
        y += kFileAbove;
        const int rowHeight = std::max(kFileIconSize, fm.height());
        b.fileRow = QRect(0, y, kFileIconSize + kFileGap + labelWidth, rowHeight);
        b.fileIcon = QRect(0, y + (rowHeight - kFileIconSize) / 2, kFileIconSize, kFileIconSize);
        b.fileLabel.rect =
            QRect(kFileIconSize + kFileGap, y + (rowHeight - fm.height()) / 2, labelWidth, fm.height());
        contentWidth = std::max(contentWidth, b.fileRow.width());
        y += rowHeight;
    }

    // The time (and on one's own messages the ticks), at the end of the content.
    y += kFooterAbove;
    b.time.font = sizedFont(11);
    b.time.text = formatTimestamp(m.timestamp);
    b.time.color = b.mine ? white(0.7) : black(0.54);
    const QFontMetrics footer(b.time.font);
    const int timeWidth = textWidth(footer, b.time.text);
    int ticksWidth = 0;
    if (b.mine) {
        b.hasTicks = true;
        b.ticks.font = b.time.font;
        b.ticks.text = b.seenByOthers ? QStringLiteral(" ✓✓") : QStringLiteral(" ✓");
        b.ticks.color = b.seenByOthers ? white(1.0) : white(0.7);
        ticksWidth = textWidth(footer, b.ticks.text);
    }
    contentWidth = std::min(std::max(contentWidth, timeWidth + ticksWidth), maxContent);
    const int footerTop = y;
    y += footer.height();

    b.time.rect = QRect(contentWidth - ticksWidth - timeWidth, footerTop, timeWidth, footer.height());
    if (b.hasTicks) {
        b.ticks.rect = QRect(contentWidth - ticksWidth, footerTop, ticksWidth, footer.height());
    }

    // The day's separator takes the top of the row, above the bubble's own outer space.
    int top = 0;
    if (!separator.isEmpty()) {
        b.hasSeparator = true;
        b.separator.text = separator;
        b.separator.font = sizedFont(12);
        b.separator.color = black(0.6);
        b.separatorBackground = ui::Theme::withOpacity(QColor(Qt::black), 0.06);
        const QFontMetrics fm(b.separator.font);
        const int textW = textWidth(fm, separator);
        const QSize pill(textW + 2 * kSeparatorPadX, fm.height() + 2 * kSeparatorPadY);
        b.separatorPill = QRect(QPoint((widths.row - pill.width()) / 2, kSeparatorAbove), pill);
        b.separator.rect = QRect(b.separatorPill.left() + kSeparatorPadX,
                                 b.separatorPill.top() + kSeparatorPadY, textW, fm.height());
        top = kSeparatorAbove + pill.height() + kSeparatorBelow;
    }

    const int bubbleWidth = contentWidth + BubbleLayout::kInnerLeft + BubbleLayout::kInnerRight;
    const int bubbleHeight = y + BubbleLayout::kInnerTop + BubbleLayout::kInnerBottom;
    const int left =
        b.mine ? widths.row - BubbleLayout::kOuterSides - bubbleWidth : BubbleLayout::kOuterSides;
    b.bubble = QRect(left, top + BubbleLayout::kOuterEnds, bubbleWidth, bubbleHeight);
    b.height = top + bubbleHeight + 2 * BubbleLayout::kOuterEnds;

    // From content to row coordinates.
    const QPoint content(b.bubble.left() + BubbleLayout::kInnerLeft,
                         b.bubble.top() + BubbleLayout::kInnerTop);
    for (QRect* r : {&b.avatar, &b.name.rect, &b.text.rect, &b.more.rect, &b.image, &b.fileRow, &b.fileIcon,
                     &b.fileLabel.rect, &b.time.rect, &b.ticks.rect}) {
        if (!r->isNull()) {
            r->translate(content);
        }
    }
    for (BubbleLink& link : b.links) {
        for (QRect& r : link.rects) {
            r.translate(content);
        }
    }
    return b;
}

} // namespace lunvik::screens
