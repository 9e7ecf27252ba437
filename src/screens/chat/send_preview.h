// What a paste or a drop is about to send, shown before it goes into the room: a thumbnail for each
// image, the name and size of every other file, with "İptal" and "Gönder".
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QStringList>

class QWidget;

namespace lunvik::screens {

// Asks over the window of `place`; true when "Gönder" was pressed (false for "İptal", Escape, or a
// screen that went meanwhile).
[[nodiscard]] QCoro::Task<bool> confirmSend(QPointer<QWidget> place, QStringList paths);

// "812 B", "12 KB", "3,4 MB": a file's size as the preview shows it.
[[nodiscard]] QString formatFileSize(qint64 bytes);

} // namespace lunvik::screens
