#include "screens/chat/bubble_painting.h"

#include "platform/ui/icons.h"
#include "platform/ui/round_avatar.h"
#include "platform/ui/theme.h"

#include <QPaintDevice>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <cstdlib>

namespace lunvik::screens {

namespace {

// Clockwise from the top-left; a corner of radius 0 is square.
QPainterPath bubblePath(const QRectF& r, const BubbleCorners& c) {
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

} // namespace

void paintBubble(QPainter& painter, const BubbleLayout& b, QPoint origin, BubblePixmaps pixmaps,
                 TextSelection selection) {
    painter.save();
    painter.translate(origin);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    if (b.hasSeparator) {
        painter.setBrush(b.separatorBackground);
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
            const int from = std::min(selection.start, selection.end);
            selections.push_back({from, std::abs(selection.end - selection.start), format});
        }
        // Only the lines in sight: a long text's row may be far taller than the view.
        QRectF visible = painter.transform().inverted().mapRect(
            QRectF(0, 0, painter.device()->width(), painter.device()->height()));
        if (painter.hasClipping()) {
            visible &= painter.clipBoundingRect();
        }
        b.textLayout->draw(&painter, b.text.rect.topLeft(), selections, visible);
    }
    if (b.hasMore) {
        drawText(b.more);
    }
    if (b.hasImage) {
        QPainterPath clip;
        clip.addRoundedRect(QRectF(b.image), b.imageRadius, b.imageRadius);
        painter.save();
        painter.setClipPath(clip, Qt::IntersectClip);
        if (pixmaps.image && !pixmaps.image->isNull()) {
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            painter.drawPixmap(b.image, *pixmaps.image);
        } else {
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
