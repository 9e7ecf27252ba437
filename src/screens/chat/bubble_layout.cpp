/*
 * Turns a chat message into a BubbleLayout, paints it and answers hit tests on it. layoutBubble
 * stacks the parts from the top in content coordinates, keeps the widest as the content width,
 * sets the footer against the right end and then shifts the parts into row coordinates.
 * paintBubble, textPositionAt and linkAt read that finished result without measuring again, so
 * drawing and hit testing agree as long as they are given the same layout. The date helpers build
 * the labels for separators and timestamps in local time.
 */
#include "screens/chat/bubble_layout.h"

#include "cloud/database.h"
#include "cloud/layout.h"
#include "platform/ui/icons.h"
#include "platform/ui/round_avatar.h"
#include "platform/ui/theme.h"

#include <QApplication>
#include <QFontMetrics>
#include <QPaintDevice>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QSet>
#include <QTextLine>
#include <algorithm>
#include <array>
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

const core::Value* field(const core::Map& data, std::string_view name) {
    return data.find(name);
}

// A string field as it is; absent and null as nullopt; other kinds as their text.
std::optional<QString> stringOf(const core::Map& data, std::string_view name) {
    return cloud::readString(field(data, name));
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

// Clockwise from the top-left; a corner of radius 0 is square.
QPainterPath bubblePath(const QRectF& r, const BubbleCorners& c) {
    // arcTo takes the square around the whole circle, hence twice the radius. Its angles are in
    // degrees, counter-clockwise from three o'clock, so each sweep of -90 runs clockwise. At
    // radius 0 the line before it has already reached the corner and the arc adds nothing.
    auto box = [](double x, double y, double radius) { return QRectF(x, y, 2 * radius, 2 * radius); };
    QPainterPath path;
    path.moveTo(r.left() + c.topLeft, r.top());
    path.lineTo(r.right() - c.topRight, r.top());
    path.arcTo(box(r.right() - 2 * c.topRight, r.top(), c.topRight), 90, -90);
    path.lineTo(r.right(), r.bottom() - c.bottomRight);
    path.arcTo(box(r.right() - 2 * c.bottomRight, r.bottom() - 2 * c.bottomRight, c.bottomRight), 0, -90);
    path.lineTo(r.left() + c.bottomLeft, r.bottom());
    path.arcTo(box(r.left(), r.bottom() - 2 * c.bottomLeft, c.bottomLeft), 270, -90);
    path.lineTo(r.left(), r.top() + c.topLeft);
    path.arcTo(box(r.left(), r.top(), c.topLeft), 180, -90);
    path.closeSubpath();
    return path;
}

// Indexed by QDate::month() - 1. The names are UTF-8 bytes, so they have to be read with
// QString::fromUtf8.
const std::array<const char*, 12> kMonths = {"Ocak",   "Şubat",   "Mart",  "Nisan", "Mayıs", "Haziran",
                                             "Temmuz", "Ağustos", "Eylül", "Ekim",  "Kasım", "Aralık"};
// Monday first, to match QDate::dayOfWeek(), which runs from 1 for Monday to 7 for Sunday.
const std::array<const char*, 7> kWeekdays = {"Pazartesi", "Salı",      "Çarşamba", "Perşembe",
                                              "Cuma",      "Cumartesi", "Pazar"};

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

QString formatDay(QDate day) {
    // An invalid date has month 0, which would index kMonths out of range.
    if (!day.isValid()) {
        return {};
    }
    return QStringLiteral("%1 %2 %3")
        .arg(day.day())
        .arg(QString::fromUtf8(kMonths[static_cast<std::size_t>(day.month() - 1)]))
        .arg(day.year());
}

QString dayLabel(QDate day, QDate today) {
    if (day == today) {
        return QStringLiteral("Bugün");
    }
    // addDays crosses month and year ends, so this also holds on the first of a month.
    if (day == today.addDays(-1)) {
        return QStringLiteral("Dün");
    }
    return formatDay(day);
}

// A message without a readable timestamp counts as today's, so two such messages in a row get no
// separator between them.
QDate messageDay(const core::Map& message, QDate today) {
    const std::optional<core::Timestamp> t = cloud::readTimestamp(message.find("timestamp"));
    return t ? cloud::toLocalTime(*t).dateTime.date() : today;
}

// Gives a label only where the local day changes from older to message; an empty result means no
// separator. A null older leaves nothing to compare with, so the message gets its label.
QString daySeparator(const core::Map& message, const core::Map* older, QDate today) {
    const QDate day = messageDay(message, today);
    if (older != nullptr && messageDay(*older, today) == day) {
        return {};
    }
    return dayLabel(day, today);
}

QString formatFullTimestamp(const core::Value* timestamp) {
    const std::optional<core::Timestamp> t = cloud::readTimestamp(timestamp);
    if (!t) {
        return {};
    }
    // Date, weekday and clock all come from the same local time; near midnight the day can differ
    // from the one in UTC.
    const QDateTime local = cloud::toLocalTime(*t).dateTime;
    return QStringLiteral("%1 %2, %3")
        .arg(formatDay(local.date()))
        .arg(QString::fromUtf8(kWeekdays[static_cast<std::size_t>(local.date().dayOfWeek() - 1)]))
        .arg(local.time().toString(QStringLiteral("HH:mm:ss")));
}

// Matches broadly up to a space, quote or angle bracket, then trims the end of each match and
// drops those that are no usable address. The results come in text order and do not overlap.
std::vector<TextLink> findLinks(const QString& text) {
    std::vector<TextLink> links;
    if (!text.contains(QLatin1String("http"), Qt::CaseInsensitive)) {
        return links; // the common case, without the expression
    }
    static const QRegularExpression pattern(QStringLiteral("\\bhttps?://[^\\s<>\"]+"),
                                            QRegularExpression::CaseInsensitiveOption);
    for (auto it = pattern.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        QString url = m.captured();
        // A sentence's end is not the link's, nor a closing bracket that was opened before it.
        while (!url.isEmpty()) {
            // One character goes per round until neither rule applies. A match ending in "x(y))."
            // loses the full stop and then one bracket, which leaves "x(y)" balanced.
            const QChar last = url.back();
            if (QStringLiteral(".,;:!?'").contains(last)) {
                url.chop(1);
            } else if (last == QLatin1Char(')') &&
                       url.count(QLatin1Char('(')) < url.count(QLatin1Char(')'))) {
                url.chop(1);
            } else {
                break;
            }
        }
        const QUrl parsed(url); // tolerant: people write links with letters such as ş in them
        // A match of just the scheme and dots is trimmed down to the scheme, which has no host and
        // is no link.
        if (!parsed.isValid() || parsed.host().isEmpty()) {
            continue;
        }
        // Only the end was trimmed, so the match's start still holds, while the length must come
        // from url. The characters cut off stay ordinary text.
        links.push_back({static_cast<int>(m.capturedStart()), static_cast<int>(url.size()), url});
    }
    return links;
}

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

QString formatTimestamp(const core::Value* timestamp) {
    const std::optional<core::Timestamp> t = cloud::readTimestamp(timestamp);
    if (!t) {
        return {};
    }
    return cloud::toLocalTime(*t).dateTime.toString(QStringLiteral("HH:mm"));
}

// A message without a uid is the viewer's own only when nobody is signed in. A uid that is not a
// string matches no viewer.
bool isMine(const core::Map& message, const std::optional<cloud::SessionUser>& viewer) {
    const core::Value* uid = field(message, "uid");
    if (uid == nullptr || uid->isNull()) {
        return !viewer.has_value();
    }
    const std::string* text = uid->asString();
    return viewer && text != nullptr && QString::fromStdString(*text) == viewer->uid;
}

// The sender's own entry does not count: a seenBy list with just the sender gives false, and one
// further uid makes it true. An empty list gives false; if the message names no sender, any entry
// is enough.
bool isSeenByOthers(const core::Map& message) {
    const std::optional<QString> sender = stringOf(message, "uid");
    const QStringList seenBy = cloud::readStringList(field(message, "seenBy"));
    return std::any_of(seenBy.begin(), seenBy.end(), [&](const QString& uid) { return uid != sender; });
}

// Each part present advances y and may raise contentWidth; the order of the blocks is the order on
// screen. Rects of absent parts stay null. The footer comes after them because its right-aligned x
// needs the final content width.
BubbleLayout layoutBubble(const core::Map& message, const std::optional<cloud::SessionUser>& viewer,
                          BubbleWidths widths, ImageState image, const QString& separator) {
    BubbleLayout b;
    b.mine = isMine(message, viewer);
    b.seenByOthers = isSeenByOthers(message);
    b.background = QColor::fromRgba(b.mine ? BubbleLayout::kMineColor : BubbleLayout::kOthersColor);
    b.corners = b.mine ? BubbleCorners{kCornerRadius, kCornerRadius, 0, kCornerRadius}
                       : BubbleCorners{kCornerRadius, kCornerRadius, kCornerRadius, 0};

    // The cap includes the bubble's inner margins, so they come off before the parts are measured.
    // The minimum of 1 keeps wrapping and image scaling at a positive width in a very narrow
    // window.
    const int cap = std::max(0, static_cast<int>(std::floor(BubbleLayout::kWidthShare * widths.window)));
    const int maxContent = std::max(1, cap - BubbleLayout::kInnerLeft - BubbleLayout::kInnerRight);
    const QColor textColor = ui::Theme::scheme().onSurface;

    // Parts stacked from the top of the content; x is filled in once the content width is known.
    int y = 0;
    int contentWidth = 0;

    if (!b.mine) {
        b.hasHeader = true;
        b.avatarIconSize = kPersonIconSize;
        if (const std::optional<QString> photo = stringOf(message, "photoURL")) {
            b.avatarUrl = *photo;
        }
        b.name.font = sizedFont(12);
        b.name.color = black(0.54);
        const QFontMetrics fm(b.name.font);
        // What the avatar and gap leave over: 200 of content gives the name 200 - 24 - 6 = 170,
        // and a longer one ends in an ellipsis.
        const int nameRoom = std::max(0, maxContent - 2 * kAvatarRadius - kHeaderGap);
        b.name.text = fm.elidedText(stringOf(message, "user").value_or(QString()), Qt::ElideRight, nameRoom);
        const int nameWidth = textWidth(fm, b.name.text);
        // The taller of avatar and name sets the row's height and the other is centred in it. With
        // a 15 px font the row is 24 and the name starts (24 - 15) / 2 = 4 below its top.
        const int rowHeight = std::max(2 * kAvatarRadius, fm.height());
        b.avatar = QRect(0, y + (rowHeight - 2 * kAvatarRadius) / 2, 2 * kAvatarRadius, 2 * kAvatarRadius);
        b.name.rect =
            QRect(2 * kAvatarRadius + kHeaderGap, y + (rowHeight - fm.height()) / 2, nameWidth, fm.height());
        contentWidth = std::max(contentWidth, 2 * kAvatarRadius + kHeaderGap + nameWidth);
        y += rowHeight;
    }

    QString text = stringOf(message, "text").value_or(QString());
    if (!text.isEmpty()) {
        // Must come before findLinks and wrapText: links, layout and stored text then count the
        // same characters.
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
            // rangeRects counts from the top of the text layout, so the text's place in the
            // content is added here; the shift to row coordinates follows at the end.
            for (QRect& r : b.links.back().rects) {
                r.translate(0, y);
            }
        }
        b.text.rect = QRect(QPoint(0, y), used);
        contentWidth = std::max(contentWidth, used.width());
        y += used.height();
    }

    if (const std::optional<QString> url = stringOf(message, "imageUrl")) {
        b.hasImage = true;
        b.imageUrl = *url;
        b.imageRadius = kImageRadius;
        b.imageKind = image.kind;
        y += kImageAbove;
        // The box depends on the image's state and size, so the message has to be laid out again
        // when its picture arrives or its size changes.
        b.image = QRect(QPoint(0, y), imageBox(image, maxContent));
        contentWidth = std::max(contentWidth, b.image.width());
        y += b.image.height();
    }

    if (const std::optional<QString> url = stringOf(message, "fileUrl")) {
        b.hasFile = true;
        b.fileUrl = *url;
        b.fileIconSize = kFileIconSize;
        b.fileLabel.font = sizedFont(14, true);
        b.fileLabel.color = textColor;
        const QFontMetrics fm(b.fileLabel.font);
        const int labelRoom = std::max(0, maxContent - kFileIconSize - kFileGap);
        // Eliding in the middle keeps the end of the name visible, and with it the file's
        // extension.
        b.fileLabel.text = fm.elidedText(stringOf(message, "fileName").value_or(QStringLiteral("Dosya")),
                                         Qt::ElideMiddle, labelRoom);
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
    // Empty without a readable timestamp; the time then takes no width, but the footer keeps its
    // height.
    b.time.text = formatTimestamp(field(message, "timestamp"));
    b.time.color = b.mine ? white(0.7) : black(0.54);
    const QFontMetrics footer(b.time.font);
    const int timeWidth = textWidth(footer, b.time.text);
    int ticksWidth = 0;
    if (b.mine) {
        b.hasTicks = true;
        b.ticks.font = b.time.font;
        // The leading space is the gap between the time and the ticks.
        b.ticks.text = b.seenByOthers ? QStringLiteral(" ✓✓") : QStringLiteral(" ✓");
        b.ticks.color = b.seenByOthers ? white(1.0) : white(0.7);
        ticksWidth = textWidth(footer, b.ticks.text);
    }
    // The footer can widen a short bubble, up to maxContent. With a time of 30 and ticks of 15, a
    // text 20 wide gives a content width of 45; the time then starts at 0 and the ticks at 30.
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
        // Centred in the row, not over the bubble: a pill of 100 in a row of 400 starts at 150.
        // These rects are in row coordinates from the start.
        b.separatorPill = QRect(QPoint((widths.row - pill.width()) / 2, kSeparatorAbove), pill);
        b.separator.rect = QRect(b.separatorPill.left() + kSeparatorPadX,
                                 b.separatorPill.top() + kSeparatorPadY, textW, fm.height());
        top = kSeparatorAbove + pill.height() + kSeparatorBelow;
    }

    const int bubbleWidth = contentWidth + BubbleLayout::kInnerLeft + BubbleLayout::kInnerRight;
    const int bubbleHeight = y + BubbleLayout::kInnerTop + BubbleLayout::kInnerBottom;
    // One's own bubble is measured from the row's right edge, so a new row width calls for a new
    // layout even if no line wraps differently.
    const int left =
        b.mine ? widths.row - BubbleLayout::kOuterSides - bubbleWidth : BubbleLayout::kOuterSides;
    b.bubble = QRect(left, top + BubbleLayout::kOuterEnds, bubbleWidth, bubbleHeight);
    // The outer space counts twice, above and below the bubble.
    b.height = top + bubbleHeight + 2 * BubbleLayout::kOuterEnds;

    // From content to row coordinates.
    const QPoint content(b.bubble.left() + BubbleLayout::kInnerLeft,
                         b.bubble.top() + BubbleLayout::kInnerTop);
    // A new part with a rect of its own must join this list, or it stays at the row's top left.
    // The separator is left out because it is already in row coordinates. Null rects are skipped
    // so that absent parts remain null.
    for (QRect* r : {&b.avatar, &b.name.rect, &b.text.rect, &b.image, &b.fileRow, &b.fileIcon,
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

// Paints a layout with its row's top left at origin; the outer save and restore give the painter
// back unchanged. Either pixmap may be missing, in which case an empty avatar or the image's
// placeholder is drawn.
void paintBubble(QPainter& painter, const BubbleLayout& b, QPoint origin, BubblePixmaps pixmaps,
                 TextSelection selection) {
    painter.save();
    painter.translate(origin);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    if (b.hasSeparator) {
        painter.setBrush(b.separatorBackground);
        // Half the height as the radius makes the pill's ends full half circles.
        const double radius = b.separatorPill.height() / 2.0;
        painter.drawRoundedRect(QRectF(b.separatorPill), radius, radius);
    }
    painter.setBrush(b.background);
    painter.drawPath(bubblePath(QRectF(b.bubble), b.corners));

    auto drawText = [&](const BubbleText& t) {
        if (t.text.isEmpty()) {
            return;
        }
        painter.setFont(t.font);
        // Shapes are drawn with no pen, so each text has to set its own.
        painter.setPen(t.color);
        painter.drawText(t.rect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, t.text);
    };

    if (b.hasHeader) {
        ui::RoundAvatar::paint(painter, QRectF(b.avatar).center(), b.avatar.width() / 2.0,
                               pixmaps.avatar ? *pixmaps.avatar : QPixmap(), QStringLiteral("person"),
                               b.avatarIconSize);
        drawText(b.name);
    }
    if (b.hasText && b.textLayout) {
        painter.setPen(b.text.color);
        QList<QTextLayout::FormatRange> selections;
        if (!selection.isEmpty()) {
            QTextCharFormat format;
            format.setBackground(QColor(0x1E, 0x3A, 0x8A, 0x55));
            // A selection can run backwards: start 9 and end 4 become 4 with a length of 5.
            const int from = std::min(selection.start, selection.end);
            selections.push_back({from, std::abs(selection.end - selection.start), format});
        }
        // Only the lines in sight: a long text's row may be far taller than the view.
        QRectF visible = painter.transform().inverted().mapRect(
            QRectF(0, 0, painter.device()->width(), painter.device()->height()));
        // clipBoundingRect() is in logical coordinates, like the mapped device rect, so the two
        // can be intersected directly.
        if (painter.hasClipping()) {
            visible &= painter.clipBoundingRect();
        }
        b.textLayout->draw(&painter, b.text.rect.topLeft(), selections, visible);
    }
    if (b.hasImage) {
        QPainterPath clip;
        clip.addRoundedRect(QRectF(b.image), b.imageRadius, b.imageRadius);
        // The inner save confines the rounded clip and the smooth scaling to the image.
        // IntersectClip keeps a clip the caller has set in force; replacing it would let the image
        // paint outside.
        painter.save();
        painter.setClipPath(clip, Qt::IntersectClip);
        if (pixmaps.image && !pixmaps.image->isNull()) {
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            painter.drawPixmap(b.image, *pixmaps.image);
        } else {
            // Without a pixmap the box gets a flat fill. The icon appears only after a failure, so
            // a picture still loading shows as a plain box.
            const ui::ColorScheme& s = ui::Theme::scheme();
            painter.fillRect(b.image, s.surfaceVariant);
            if (b.imageKind == ImageState::Kind::Failed) {
                ui::paintIcon(painter, QRectF(b.image), u"broken_image", s.onSurfaceVariant, 32);
            }
        }
        painter.restore();
    }
    if (b.hasFile) {
        ui::paintIcon(painter, QRectF(b.fileIcon), u"insert_drive_file", b.fileLabel.color, b.fileIconSize);
        drawText(b.fileLabel);
    }
    if (b.hasSeparator) {
        drawText(b.separator);
    }
    drawText(b.time);
    if (b.hasTicks) {
        drawText(b.ticks);
    }
    painter.restore();
}

} // namespace lunvik::screens
