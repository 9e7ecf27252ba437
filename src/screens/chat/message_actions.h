// The actions on one's own message: a bottom sheet with "Düzenle" and "Sil", and the edit dialog.
#pragma once

#include "cloud/database.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>

class QWidget;

class QPoint;
class QUrl;

namespace lunvik::ui {
class BottomSheet;
class Dialog;
class ListView;
} // namespace lunvik::ui

namespace lunvik::screens {

class MessageList;

// Opens the sheet over the window of `place` (the message list), which the sheet and the dialog
// belong to. `text` is the message's text as it is now (empty for none).
ui::BottomSheet* openMessageActions(QWidget* place, cloud::DocumentReference message, QString text);

// Deletes, then closes the sheet; a failed delete leaves it open.
QCoro::Task<> deleteMessage(QPointer<ui::BottomSheet> sheet, cloud::DocumentReference message);
// Asks for the new text in "Mesajı düzenle" and writes it when saved (also when empty or unchanged).
QCoro::Task<> editMessage(QPointer<QWidget> place, cloud::DocumentReference message, QString text);

// The menu of another person's message at a point of its row: "Kopyala" copies the selection in it,
// else its text (or its attachment's link).
void openCopyMenu(ui::ListView* list, MessageList& messages, int index, QPoint rowPos);
// The whole of a long message's text, in a scrollable view over the window of `place`.
ui::Dialog* openFullText(QWidget* place, const QString& text);
// Only web links leave for another application; anything else cannot be opened.
void openWebLink(const QUrl& url);

} // namespace lunvik::screens
