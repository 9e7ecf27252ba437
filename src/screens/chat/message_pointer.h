// The mouse and keys on the message list: selecting text by dragging or double-clicking, Ctrl+C
// and Escape, the hand over what a click opens, and the tooltips of times and links.
#pragma once

#include <QObject>
#include <QPoint>
#include <QPointer>

namespace lunvik::ui {
class ListView;
}

namespace lunvik::screens {

class MessageList;

class MessagePointer : public QObject {
public:
    // Watches the view and its viewport for the list, which owns it.
    MessagePointer(ui::ListView* view, MessageList& list);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setCursorAt(QPoint pos);
    bool showToolTip(QPoint pos, QPoint globalPos);

    QPointer<ui::ListView> _view;
    MessageList& _list;
};

} // namespace lunvik::screens
