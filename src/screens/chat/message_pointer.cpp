#include "screens/chat/message_pointer.h"

#include "cloud/layout.h"
#include "platform/ui/list_view.h"
#include "screens/chat/message_list.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QToolTip>
#include <QWidget>

namespace lunvik::screens {

MessagePointer::MessagePointer(ui::ListView* view, MessageList& list)
    : QObject(&list), _view(view), _list(list) {
    _view->viewport()->setMouseTracking(true);
    _view->viewport()->installEventFilter(this);
    _view->installEventFilter(this);
}

void MessagePointer::setCursorAt(QPoint pos) {
    const int row = _view->rowAt(pos);
    Qt::CursorShape shape = Qt::ArrowCursor;
    if (_list._selecting) {
        shape = Qt::IBeamCursor;
    } else if (row >= 0 && row < _list.count()) {
        const BubbleLayout& layout = _list.layoutAt(row);
        const QPoint inRow = pos - _view->rowRect(row).topLeft();
        if ((layout.hasFile && layout.fileRow.contains(inRow)) || layout.linkAt(inRow) != nullptr ||
            (layout.hasMore && layout.more.rect.contains(inRow)) ||
            (layout.hasImage && layout.image.contains(inRow))) {
            shape = Qt::PointingHandCursor;
        } else if (layout.textPositionAt(inRow) >= 0) {
            shape = Qt::IBeamCursor;
        }
    }
    QWidget* viewport = _view->viewport();
    if (shape != Qt::ArrowCursor) {
        viewport->setCursor(shape);
    } else if (viewport->testAttribute(Qt::WA_SetCursor)) {
        viewport->unsetCursor();
    }
}

bool MessagePointer::showToolTip(QPoint pos, QPoint globalPos) {
    const int row = _view->rowAt(pos);
    if (row < 0 || row >= _list.count()) {
        return false;
    }
    const BubbleLayout& layout = _list.layoutAt(row);
    const QPoint origin = _view->rowRect(row).topLeft();
    const QPoint inRow = pos - origin;
    QString tip;
    QRect area;
    if (layout.time.rect.contains(inRow) && !layout.time.text.isEmpty()) {
        tip = formatFullTimestamp(cloud::MessageDocument::readTimestamp(*_list.at(row).data));
        area = layout.time.rect;
    } else if (const BubbleLink* link = layout.linkAt(inRow)) {
        tip = link->link.url;
        for (const QRect& r : link->rects) {
            if (r.contains(inRow)) {
                area = r;
            }
        }
    }
    if (tip.isEmpty()) {
        return false;
    }
    QToolTip::showText(globalPos, tip, _view->viewport(), area.translated(origin));
    return true;
}

bool MessagePointer::eventFilter(QObject* watched, QEvent* event) {
    if (!_view) {
        return QObject::eventFilter(watched, event);
    }
    if (watched == _view && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->matches(QKeySequence::Copy)) {
            // Nothing selected: the whole message the keyboard is on.
            if (_list.copySelection()) {
                return true;
            }
            if (const QString text = _list.copyableText(_view->currentRow()); !text.isEmpty()) {
                QGuiApplication::clipboard()->setText(text);
                return true;
            }
        }
        if (key->key() == Qt::Key_Escape && _list.hasSelection()) {
            _list.clearSelection();
            return true;
        }
        return QObject::eventFilter(watched, event);
    }
    if (watched != _view->viewport()) {
        return QObject::eventFilter(watched, event);
    }
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() != Qt::LeftButton) {
            break;
        }
        const QPoint pos = mouse->position().toPoint();
        const int row = _view->rowAt(pos);
        _list.clearSelection();
        if (row < 0 || row >= _list.count()) {
            break;
        }
        const BubbleLayout& layout = _list.layoutAt(row);
        const QPoint inRow = pos - _view->rowRect(row).topLeft();
        const int position = layout.textPositionAt(inRow);
        if (position >= 0 && layout.linkAt(inRow) == nullptr) {
            // The list takes the keyboard, for Ctrl+C.
            _view->setFocus(Qt::MouseFocusReason);
            _list._selectionId = _list.at(row).id;
            _list._selection = {position, position};
            _list._selecting = true;
        }
        break;
    }
    case QEvent::MouseMove: {
        const QPoint pos = static_cast<QMouseEvent*>(event)->position().toPoint();
        if (_list._selecting) {
            const int row = _list.selectionRow();
            const QRect rect = row >= 0 ? _view->rowRect(row) : QRect();
            if (!rect.isNull()) {
                const BubbleLayout& layout = _list.layoutAt(row);
                const QPoint inRow = pos - rect.topLeft();
                int position = layout.textPositionAt(inRow);
                if (position < 0) {
                    // Past the text's lines: to its start above it, to its end below.
                    position =
                        inRow.y() < layout.text.rect.top() ? 0 : static_cast<int>(layout.text.text.size());
                }
                if (position != _list._selection.end) {
                    _list._selection.end = position;
                    _view->repaintRows(row, 1);
                }
            }
        }
        setCursorAt(pos);
        break;
    }
    case QEvent::MouseButtonRelease:
        if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton && _list._selecting) {
            _list._selecting = false;
            if (_list._selection.isEmpty()) {
                _list._selectionId.clear();
            }
        }
        break;
    case QEvent::MouseButtonDblClick: {
        // A word at once, as text editors do.
        auto* mouse = static_cast<QMouseEvent*>(event);
        const QPoint pos = mouse->position().toPoint();
        const int row = _view->rowAt(pos);
        if (mouse->button() != Qt::LeftButton || row < 0 || row >= _list.count()) {
            break;
        }
        const BubbleLayout& layout = _list.layoutAt(row);
        const int position = layout.textPositionAt(pos - _view->rowRect(row).topLeft());
        if (position < 0) {
            break;
        }
        const QString& text = layout.text.text;
        int from = position;
        int to = position;
        while (from > 0 && text.at(from - 1).isLetterOrNumber()) {
            --from;
        }
        while (to < text.size() && text.at(to).isLetterOrNumber()) {
            ++to;
        }
        _list._selecting = false;
        _list.select(row, {from, to});
        break;
    }
    case QEvent::ToolTip: {
        auto* help = static_cast<QHelpEvent*>(event);
        if (!showToolTip(help->pos(), help->globalPos())) {
            QToolTip::hideText();
            event->ignore();
        }
        return true;
    }
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

} // namespace lunvik::screens
