// Sending files: the title bar's pickers, and files pasted into the composer or dropped on the screen.
#include "cloud/layout.h"
#include "platform/ui/file_choosers.h"
#include "platform/ui/linear_progress.h"
#include "platform/ui/list_view.h"
#include "platform/ui/uncaught_errors.h"
#include "screens/chat/chat_page.h"
#include "screens/chat/chat_page_state.h"
#include "screens/chat/send_preview.h"

#include <QDateTime>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QImage>
#include <QMimeData>
#include <QMimeDatabase>
#include <QPointer>
#include <QUrl>
#include <algorithm>

namespace lunvik::screens {

QCoro::Task<> ChatPageState::_pickImage() {
    const QPointer<ChatPage> page = q;
    const std::optional<QString> path = co_await ui::chooseImage(q);
    if (!path || !page) {
        co_return;
    }
    const QString storagePath = QStringLiteral("images/%1_%2")
                                    .arg(QDateTime::currentMSecsSinceEpoch())
                                    .arg(ui::lastPathComponent(*path));
    co_await _uploadAndSend(*path, storagePath, QStringLiteral("imageUrl"), std::nullopt);
}

QCoro::Task<> ChatPageState::_pickFile() {
    const QPointer<ChatPage> page = q;
    const std::vector<ui::ChosenFile> files = co_await ui::chooseFiles();
    if (files.empty() || !page) {
        co_return;
    }
    const ui::ChosenFile& file = files.front();
    const QString storagePath =
        QStringLiteral("files/%1_%2").arg(QDateTime::currentMSecsSinceEpoch()).arg(file.name);
    co_await _uploadAndSend(file.path, storagePath, QStringLiteral("fileUrl"), file.name);
}

QCoro::Task<> ChatPageState::_uploadAndSend(QString localPath, QString storagePath, QString fieldKey,
                                            std::optional<QString> fileName) {
    const cloud::SessionUser user = cloud::signedInUser(_auth);
    const QPointer<ChatPage> page = q;
    cloud::DatabaseService* db = &_db;
    const QString roomId = q->_roomId;
    _setSending(true);
    _uploadProgress->setValue(0);
    _uploadProgress->show();
    std::exception_ptr failure;
    try {
        const cloud::StorageReference object = _storage.root().child(storagePath);
        cloud::UploadProgress progress = [page, bar = _uploadProgress](std::int64_t sent,
                                                                       std::int64_t total) {
            if (page && total > 0) {
                bar->setValue(static_cast<double>(sent) / static_cast<double>(total));
            }
        };
        co_await object.putFile(localPath, std::move(progress));
        const QString url = co_await object.getDownloadURL();
        QMap<QString, QString> content;
        content.insert(fieldKey, url);
        if (fileName) {
            content.insert(QStringLiteral("fileName"), *fileName);
        }
        co_await addMessageTo(db, roomId, std::move(content), user);
    } catch (...) {
        failure = std::current_exception();
    }
    if (page) {
        _uploadProgress->hide();
        _setSending(false);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

QCoro::Task<> ChatPageState::_sendFiles(QStringList paths, bool removeAfter) {
    const QPointer<ChatPage> page = q;
    const QMimeDatabase types;
    for (const QString& path : paths) {
        if (!page) {
            break;
        }
        const QString ms = QString::number(QDateTime::currentMSecsSinceEpoch());
        try {
            if (types.mimeTypeForFile(path).name().startsWith(QLatin1String("image/"))) {
                const QString storagePath =
                    QStringLiteral("images/%1_%2").arg(ms, ui::lastPathComponent(path));
                co_await _uploadAndSend(path, storagePath, QStringLiteral("imageUrl"), std::nullopt);
            } else {
                const QString name = ui::lastPathComponent(path);
                const QString storagePath = QStringLiteral("files/%1_%2").arg(ms, name);
                co_await _uploadAndSend(path, storagePath, QStringLiteral("fileUrl"), name);
            }
        } catch (...) {
            ui::reportUncaught(std::current_exception()); // the others are still sent
        }
        if (removeAfter) {
            QFile::remove(path);
        }
    }
}

QCoro::Task<> ChatPageState::_previewAndSend(QStringList paths, bool removeAfter) {
    const QPointer<ChatPage> page = q;
    const bool send = co_await confirmSend(q, paths);
    if (!send || !page) {
        if (removeAfter) {
            for (const QString& path : paths) {
                QFile::remove(path);
            }
        }
        co_return;
    }
    _list->scrollToStart();
    co_await _sendFiles(std::move(paths), removeAfter);
}

void ChatPageState::_sendPastedImage(const QImage& image) {
    if (!_pasted) {
        _pasted = std::make_unique<QTemporaryDir>();
    }
    const QString path =
        _pasted->filePath(QStringLiteral("resim_%1.png")
                              .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss"))));
    if (!_pasted->isValid() || !image.save(path, "PNG")) {
        ui::reportUncaught(std::runtime_error("the pasted image could not be written to a temporary file"));
        return;
    }
    ui::spawn(_previewAndSend({path}, true));
}

namespace {
bool hasLocalFiles(const QMimeData* data) {
    if (data == nullptr || !data->hasUrls()) {
        return false;
    }
    const QList<QUrl> urls = data->urls();
    return std::any_of(urls.begin(), urls.end(), [](const QUrl& u) { return u.isLocalFile(); });
}
} // namespace

void ChatPage::dragEnterEvent(QDragEnterEvent* event) {
    if (hasLocalFiles(event->mimeData())) {
        event->acceptProposedAction();
    } else {
        QWidget::dragEnterEvent(event);
    }
}

void ChatPage::dropEvent(QDropEvent* event) {
    if (!hasLocalFiles(event->mimeData())) {
        QWidget::dropEvent(event);
        return;
    }
    QStringList paths;
    for (const QUrl& url : event->mimeData()->urls()) {
        if (url.isLocalFile()) {
            paths << url.toLocalFile();
        }
    }
    event->acceptProposedAction();
    ui::spawn(d->_previewAndSend(paths, false));
}

void ChatPage::sendFiles(const QStringList& paths) {
    ui::spawn(d->_sendFiles(paths, false));
}

} // namespace lunvik::screens
