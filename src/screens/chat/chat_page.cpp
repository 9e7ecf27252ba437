#include "screens/chat/chat_page.h"

#include "cloud/auth.h"
#include "cloud/database.h"
#include "cloud/layout.h"
#include "cloud/storage.h"
#include "platform/ui/app_bar.h"
#include "platform/ui/file_choosers.h"
#include "platform/ui/filled_button.h"
#include "platform/ui/icon_button.h"
#include "platform/ui/linear_progress.h"
#include "platform/ui/list_view.h"
#include "platform/ui/progress_indicator.h"
#include "platform/ui/text_field.h"
#include "platform/ui/uncaught_errors.h"
#include "screens/chat/bubble_layout.h"
#include "screens/chat/message_actions.h"
#include "screens/chat/message_list.h"

#include <QDateTime>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QMap>
#include <QPointer>
#include <QStackedLayout>
#include <QUrl>
#include <QVBoxLayout>

namespace lunvik::screens {

// The screen's fields and handlers; only its widget reaches them.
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
    ui::TextField* _textController = nullptr;
    ui::Button* _sendButton = nullptr;
    QStackedLayout* _body = nullptr;
    ui::ProgressIndicator* _progress = nullptr;
    ui::ListView* _list = nullptr;
    std::unique_ptr<MessageList> _messages; // before the widgets go: it is the list's delegate
    bool _sending = false;
    bool _loaded = false; // the first result has arrived
    cloud::Subscription _subscription;

    QCoro::Task<> _sendText();
    QCoro::Task<> _addMessage(QMap<QString, QString> content, cloud::SessionUser sender);
    QCoro::Task<> _pickImage();
    QCoro::Task<> _pickFile();
    QCoro::Task<> _uploadAndSend(QString localPath, QString storagePath, QString fieldKey,
                                 std::optional<QString> fileName);
    // The add itself, needing nothing of the screen: an upload may end after the screen is gone.
    static QCoro::Task<> addMessageTo(cloud::DatabaseService* db, QString roomId,
                                      QMap<QString, QString> content, cloud::SessionUser sender);
    QCoro::Task<> _markSeen(core::Document message);
    [[nodiscard]] static QString _formatTimestamp(const core::Value* timestamp);

    void _build();
    void _listen();
    void _onSnapshot(const cloud::QuerySnapshot& snapshot);
    void _showList(bool shown);
    void _setSending(bool sending);
    void _openActions(int index, QPoint rowPos);
    void _openFileLink(int index, QPoint rowPos);
    [[nodiscard]] cloud::DocumentReference _messageRef(const std::string& id) const;
};

ChatPageState::ChatPageState(ChatPage* page, cloud::AuthService& auth, cloud::DatabaseService& db,
                             cloud::StorageService& storage)
    : q(page), _auth(auth), _db(db), _storage(storage) {}

void ChatPageState::_build() {
    auto* layout = new QVBoxLayout(q);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    _appBar = new ui::AppBar(QStringLiteral("Oda: ") + q->_roomId, q);
    _imageButton = _appBar->addAction(QStringLiteral("image"), QStringLiteral("Resim"));
    _fileButton = _appBar->addAction(QStringLiteral("attach_file"), QStringLiteral("Dosya"));
    layout->addWidget(_appBar);
    _uploadProgress = new ui::LinearProgress(q);
    _uploadProgress->hide();
    layout->addWidget(_uploadProgress);

    auto* body = new QWidget(q);
    _body = new QStackedLayout(body);
    _progress = new ui::ProgressIndicator(body);
    _list = new ui::ListView(body);
    _body->addWidget(_progress);
    _body->addWidget(_list);
    _body->setCurrentWidget(_progress);
    layout->addWidget(body, 1);

    _messages = std::make_unique<MessageList>(_list, [auth = &_auth] { return auth->currentUser(); });
    _messages->setOnShown([this](const core::Document& message) { ui::spawn(_markSeen(message)); });
    QObject::connect(_list, &ui::ListView::rowLongPressed, q,
                     [this](int index, QPoint pos) { _openActions(index, pos); });
    QObject::connect(_list, &ui::ListView::rowContextMenuRequested, q,
                     [this](int index, QPoint pos) { _openActions(index, pos); });
    QObject::connect(_list, &ui::ListView::rowClicked, q,
                     [this](int index, QPoint pos) { _openFileLink(index, pos); });

    auto* composer = new QHBoxLayout;
    composer->setContentsMargins(8, 6, 8, 10);
    composer->setSpacing(8);
    _textController = new ui::TextField(q);
    _textController->setDecoration(ui::TextField::Decoration::Outlined);
    _textController->setDense(true);
    _textController->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    composer->addWidget(_textController, 1);
    _sendButton = new ui::FilledButton(QStringLiteral("Gönder"), q);
    _sendButton->setIconName(QStringLiteral("send"));
    composer->addWidget(_sendButton);
    layout->addLayout(composer);

    QObject::connect(_textController, &ui::TextField::submitted, q, [this] { ui::spawn(_sendText()); });
    QObject::connect(_sendButton, &QPushButton::clicked, q, [this] { ui::spawn(_sendText()); });
    QObject::connect(_imageButton, &QAbstractButton::clicked, q, [this] { ui::spawn(_pickImage()); });
    QObject::connect(_fileButton, &QAbstractButton::clicked, q, [this] { ui::spawn(_pickFile()); });
    _setSending(false);
}

void ChatPageState::_listen() {
    const cloud::Query query = cloud::CollectionReference(&_db, cloud::paths::messages(q->_roomId))
                                   .orderBy(QStringLiteral("timestamp"), true);
    _subscription = query.snapshots(q, [this](const cloud::QuerySnapshot& s) { _onSnapshot(s); });
}

void ChatPageState::_onSnapshot(const cloud::QuerySnapshot& snapshot) {
    emit q->resultReceived();
    if (snapshot.error()) {
        _showList(false);
        emit q->messagesChanged();
        ui::reportUncaught(*snapshot.error());
        return;
    }
    if (!_loaded) {
        _loaded = true;
        _messages->reset(snapshot);
    } else {
        _messages->apply(snapshot.rawChanges());
    }
    _showList(true);
    emit q->messagesChanged();
}

void ChatPageState::_showList(bool shown) {
    _body->setCurrentWidget(shown ? static_cast<QWidget*>(_list) : _progress);
}

void ChatPageState::_setSending(bool sending) {
    _sending = sending;
    _imageButton->setEnabled(!sending);
    _fileButton->setEnabled(!sending);
    _sendButton->setEnabled(!sending);
    _textController->setHint(sending ? QStringLiteral("Gönderiliyor...") : QStringLiteral("Mesaj yaz..."));
}

cloud::DocumentReference ChatPageState::_messageRef(const std::string& id) const {
    return cloud::DocumentReference(&_db, cloud::paths::messages(q->_roomId).child(id));
}

// ---- handlers ----

QCoro::Task<> ChatPageState::_sendText() {
    const QString text = _textController->text().trimmed();
    if (text.isEmpty()) {
        co_return;
    }
    const cloud::SessionUser user = cloud::signedInUser(_auth);
    const QPointer<ChatPage> page = q;
    _setSending(true);
    std::exception_ptr failure;
    try {
        QMap<QString, QString> content;
        content.insert(QStringLiteral("text"), text);
        co_await _addMessage(std::move(content), user);
    } catch (...) {
        failure = std::current_exception();
    }
    if (page) {
        if (!failure) {
            _textController->setText(QString());
        }
        _setSending(false);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

QCoro::Task<> ChatPageState::_addMessage(QMap<QString, QString> content, cloud::SessionUser sender) {
    co_await addMessageTo(&_db, q->_roomId, std::move(content), std::move(sender));
}

QCoro::Task<> ChatPageState::addMessageTo(cloud::DatabaseService* db, QString roomId,
                                          QMap<QString, QString> content, cloud::SessionUser sender) {
    const cloud::CollectionReference messages(db, cloud::paths::messages(roomId));
    cloud::Fields fields = cloud::MessageDocument::create(content, sender);
    co_await messages.add(std::move(fields));
}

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

QCoro::Task<> ChatPageState::_markSeen(core::Document message) {
    const cloud::SessionUser me = cloud::signedInUser(_auth);
    if (cloud::readStringList(message.data->find("seenBy")).contains(me.uid)) {
        co_return;
    }
    const cloud::DocumentReference ref = _messageRef(message.id);
    cloud::Fields fields{{"seenBy", cloud::FieldValue::arrayUnion({core::Value(me.uid.toStdString())})}};
    co_await ref.update(std::move(fields));
}

QString ChatPageState::_formatTimestamp(const core::Value* timestamp) {
    return formatTimestamp(timestamp);
}

void ChatPageState::_openActions(int index, QPoint rowPos) {
    if (index < 0 || index >= _messages->count()) {
        return;
    }
    const BubbleLayout& layout = _messages->layoutAt(index);
    if (!layout.mine || !layout.bubble.contains(rowPos)) {
        return;
    }
    const core::Document& message = _messages->at(index);
    const QString text = cloud::readString(message.data->find("text")).value_or(QString());
    openMessageActions(_list, _messageRef(message.id), text);
}

void ChatPageState::_openFileLink(int index, QPoint rowPos) {
    if (index < 0 || index >= _messages->count()) {
        return;
    }
    const BubbleLayout& layout = _messages->layoutAt(index);
    if (!layout.hasFile || !layout.fileRow.contains(rowPos)) {
        return;
    }
    // Only web links leave for another application; anything else cannot be opened.
    const QUrl url(layout.fileUrl, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"))) {
        QDesktopServices::openUrl(url);
    }
}

// ---- the widget ----

ChatPage::ChatPage(cloud::AuthService& auth, cloud::DatabaseService& db, cloud::StorageService& storage,
                   QString roomId, QWidget* parent)
    : QWidget(parent), _roomId(std::move(roomId)),
      d(std::make_unique<ChatPageState>(this, auth, db, storage)) {
    d->_build();
    d->_listen();
}

// The subscription ends here, so leaving the screen ends the live query.
ChatPage::~ChatPage() = default;

ui::AppBar* ChatPage::appBar() const {
    return d->_appBar;
}
ui::IconButton* ChatPage::imageButton() const {
    return d->_imageButton;
}
ui::IconButton* ChatPage::fileButton() const {
    return d->_fileButton;
}
ui::TextField* ChatPage::composer() const {
    return d->_textController;
}
ui::Button* ChatPage::sendButton() const {
    return d->_sendButton;
}
ui::ListView* ChatPage::messageView() const {
    return d->_list;
}
ui::LinearProgress* ChatPage::uploadProgress() const {
    return d->_uploadProgress;
}
ui::ProgressIndicator* ChatPage::progressIndicator() const {
    return d->_progress;
}
MessageList& ChatPage::messages() const {
    return *d->_messages;
}
bool ChatPage::isSending() const {
    return d->_sending;
}
void ChatPage::setImageLoader(ui::NetworkImageLoader* loader) {
    d->_messages->setImageLoader(loader);
}

} // namespace lunvik::screens
