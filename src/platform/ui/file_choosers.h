// The system's file-open dialogs, asked for one file and awaited.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

class QWidget;

namespace lunvik::ui {

// The image formats the image chooser offers.
[[nodiscard]] const QStringList& imageExtensions();

// One image from local storage, over `parent`'s window: its full path, or nullopt when cancelled.
QCoro::Task<std::optional<QString>> chooseImage(QWidget* parent);

struct ChosenFile {
    QString path;
    QString name; // the last component of the path, split at "\" and "/"
};

// One existing file of any type, in a dialog of its own that leaves every window usable: the
// chosen files (one at most), empty when cancelled.
QCoro::Task<std::vector<ChosenFile>> chooseFiles();

// The last component of a path, split at both "\" and "/".
[[nodiscard]] QString lastPathComponent(const QString& path);

} // namespace lunvik::ui
