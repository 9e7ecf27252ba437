// The round button at the bottom right of the message list while it is scrolled up: it jumps to
// the newest message and shows how many came since the person scrolled away. Tab reaches it and
// Ctrl+End presses it; the list keeps a strip free for it, so it covers no message.
#pragma once

#include "platform/ui/keyboard_focus.h"

#include <QAbstractButton>

namespace lunvik::screens {

class JumpButton : public ui::KeyboardFocus<QAbstractButton> {
    Q_OBJECT
public:
    explicit JumpButton(QWidget* parent = nullptr);

    // New messages not seen yet (0: no badge).
    void setCount(int count);
    [[nodiscard]] int count() const { return _count; }
    // The badge's text: the count, "99+" past 99.
    [[nodiscard]] QString badgeText() const;

    [[nodiscard]] QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int _count = 0;
};

} // namespace lunvik::screens
