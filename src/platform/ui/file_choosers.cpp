#include "platform/ui/file_choosers.h"

#include "platform/ui/dialog.h"

#include <QApplication>
#include <QFileDialog>
#include <memory>

namespace lunvik::ui {

namespace {

QString imageFilter() {
    QStringList patterns;
    for (const QString& ext : imageExtensions()) {
        patterns << QStringLiteral("*.") + ext;
    }
    return QStringLiteral("Images (%1)").arg(patterns.join(QLatin1Char(' ')));
}

// Opens the dialog and gives the path it was accepted with. The choice is taken as the dialog
// finishes: it deletes itself on closing, before the waiter resumes.
QCoro::Task<std::optional<QString>> run(QFileDialog* dialog, bool ownWindow) {
    auto choice = std::make_shared<std::optional<QString>>();
    QObject::connect(dialog, &QDialog::finished, dialog, [dialog, choice](int result) {
        const QStringList files = dialog->selectedFiles();
        if (result == QDialog::Accepted && !files.isEmpty() && !files.first().isEmpty()) {
            *choice = files.first();
        }
    });
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    if (ownWindow) {
        dialog->setWindowModality(Qt::NonModal);
        // A window of its own must not keep the program running once the application's window is
        // closed; and it goes with the program instead of staying on screen as it ends.
        dialog->setAttribute(Qt::WA_QuitOnClose, false);
        QObject::connect(qApp, &QCoreApplication::aboutToQuit, dialog, &QWidget::close);
        dialog->show();
    } else {
        dialog->open();
    }
    const std::optional<int> result = co_await waitFinished(dialog);
    (void)result;
    co_return *choice;
}

} // namespace

const QStringList& imageExtensions() {
    static const QStringList extensions{
        QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("png"),
        QStringLiteral("bmp"), QStringLiteral("webp"), QStringLiteral("gif"),
        QStringLiteral("tif"), QStringLiteral("tiff"), QStringLiteral("apng")};
    return extensions;
}

QString lastPathComponent(const QString& path) {
    const qsizetype cut = std::max(path.lastIndexOf(QLatin1Char('\\')), path.lastIndexOf(QLatin1Char('/')));
    return path.mid(cut + 1);
}

QCoro::Task<std::optional<QString>> chooseImage(QWidget* parent) {
    auto* dialog = new QFileDialog(parent ? parent->window() : nullptr, QString(), QString(), imageFilter());
    co_return co_await run(dialog, false);
}

QCoro::Task<std::vector<ChosenFile>> chooseFiles() {
    // No parent: the dialog is a window of its own and the application's window stays usable.
    auto* dialog = new QFileDialog(nullptr, QString(), QString(), QStringLiteral("All Files (*.*)"));
    const std::optional<QString> path = co_await run(dialog, true);
    std::vector<ChosenFile> files;
    if (path) {
        files.push_back({*path, lastPathComponent(*path)});
    }
    co_return files;
}

} // namespace lunvik::ui
