// The chat screen's fields and handlers; only its widget and the files of its parts reach them.
#pragma once

#include "cloud/auth.h"
#include "cloud/database.h"
#include "cloud/storage.h"
#include "screens/chat/chat_page.h"
#include "screens/chat/read_receipts.h"

#include <QCoro/QCoroTask>
#include <QMap>
#include <QPoint>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>
#include <optional>

class QFrame;
class QImage;
class QLabel;
class QStackedLayout;
class QUrl;

namespace lunvik::screens {

class ChatPageState {
public:
    ChatPageState(ChatPage* page, cloud::AuthService& auth, cloud::DatabaseService& db,
                  cloud::StorageService& storage);

private:
    friend class ChatPage;

    ChatPage* const q;
    cloud::AuthService& _auth;
    cloud::DatabaseService& _db;
    cloud::StorageService& _storage;

    ui::AppBar* _appBar = nullptr;
    ui::IconButton* _imageButton = nullptr;
    ui::IconButton* _fileButton = nullptr;
    ui::LinearProgress* _uploadProgress = nullptr;
    ui::TextArea* _textController = nullptr;
    QLabel* _tooLong = nullptr;
    ui::Button* _sendButton = nullptr;
    JumpButton* _jump = nullptr;
    int _unseen = 0;                        // others' messages that came while the list was scrolled up
    std::unique_ptr<QTemporaryDir> _pasted; // pasted images, until they are sent
    QStackedLayout* _body = nullptr;
    ui::ProgressIndicator* _progress = nullptr;
    ui::ListView* _list = nullptr;
    std::unique_ptr<MessageList> _messages; // before the widgets go: it is the list's delegate
    bool _sending = false;
    bool _loaded = false; // the first result has arrived
    // The room a window at a time: older pages come as the list nears its top.
    cloud::WindowedSubscription _subscription;
    QFrame* _olderBadge = nullptr; // a round surface at the top while an older page loads
    ui::ProgressIndicator* _olderProgress = nullptr;
    bool _loadingOlder = false;
    ReadReceipts _receipts;

    // Sending (chat_page.cpp).
    QCoro::Task<> _sendText();
    QCoro::Task<> _addMessage(QMap<QString, QString> content, cloud::SessionUser sender);
    // The add itself, needing nothing of the screen: an upload may end after the screen is gone.
    static QCoro::Task<> addMessageTo(cloud::DatabaseService* db, QString roomId,
                                      QMap<QString, QString> content, cloud::SessionUser sender);
    QCoro::Task<> _markSeen(core::Document message);
    [[nodiscard]] static QString _formatTimestamp(const core::Value* timestamp);

    // Uploads: picked, pasted and dropped files (chat_uploads.cpp).
    QCoro::Task<> _pickImage();
    QCoro::Task<> _pickFile();
    QCoro::Task<> _uploadAndSend(QString localPath, QString storagePath, QString fieldKey,
                                 std::optional<QString> fileName);
    // Dropped or pasted files, one after another, each as the buttons would send it.
    QCoro::Task<> _sendFiles(QStringList paths, bool removeAfter);
    // The same once the person has seen them in the preview and pressed "Gönder"; the view follows
    // to the new messages, as for text.
    QCoro::Task<> _previewAndSend(QStringList paths, bool removeAfter);
    void _sendPastedImage(const QImage& image);

    // The widget and the list (chat_page.cpp).
    void _build();
    void _listen();
    void _onSnapshot(const cloud::QuerySnapshot& snapshot);
    void _showList(bool shown);
    void _setSending(bool sending);
    void _checkLength();
    void _placeJumpButton();
    void _followScrolling();
    void _maybeLoadOlder();
    void _maybeDropOlder();
    QCoro::Task<> _loadOlder();
    [[nodiscard]] cloud::DocumentReference _messageRef(const std::string& id) const;

    // Menus and clicks on a row (message_actions.cpp).
    void _openActions(int index, QPoint rowPos);
    void _openFileLink(int index, QPoint rowPos);
};

} // namespace lunvik::screens
