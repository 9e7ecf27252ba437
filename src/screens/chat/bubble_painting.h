// Draws a bubble exactly as its layout says.
#pragma once

#include "screens/chat/bubble_layout.h"

#include <QPoint>

class QPainter;
class QPixmap;

namespace lunvik::screens {

// The images a bubble draws, when there are any: each scaled to its rect already (null: not there).
struct BubblePixmaps {
    const QPixmap* avatar = nullptr; // a circle image of the avatar's size
    const QPixmap* image = nullptr;
};

// Draws the bubble with its top-left corner at origin.
void paintBubble(QPainter& painter, const BubbleLayout& layout, QPoint origin, BubblePixmaps pixmaps = {},
                 TextSelection selection = {});

} // namespace lunvik::screens
