#include "screens/chat/chat_page.h"

#include "cloud/auth.h"
#include "cloud/database.h"
#include "cloud/layout.h"
#include "platform/ui/app_bar.h"
#include "platform/ui/filled_button.h"
#include "platform/ui/icon_button.h"
#include "platform/ui/list_view.h"
#include "platform/ui/progress_indicator.h"
#include "platform/ui/text_field.h"
#include "platform/ui/uncaught_errors.h"
#include "screens/chat/bubble_layout.h"
#include "screens/chat/message_actions.h"
#include "screens/chat/message_list.h"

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
    ChatPageState(ChatPage* page, cloud::AuthService& auth, cloud::DatabaseService& db);

private:
    friend class ChatPage;

    ChatPage* const q;
    cloud::AuthService& _auth;
    cloud::DatabaseService& _db;

    ui::AppBar* _appBar = nullptr;
    ui::IconButton* _imageButton = nullptr;
    ui::IconButton* _fileButton = nullptr;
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

ChatPageState::ChatPageState(ChatPage* page, cloud::AuthService& auth, cloud::DatabaseService& db)
    : q(page), _auth(auth), _db(db) {}

void ChatPageState::_build() {
    auto* layout = new QVBoxLayout(q);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    _appBar = new ui::AppBar(QStringLiteral("Oda: ") + q->_roomId, q);
    _imageButton = _appBar->addAction(QStringLiteral("image"), QStringLiteral("Resim"));
    _fileButton = _appBar->addAction(QStringLiteral("attach_file"), QStringLiteral("Dosya"));
    layout->addWidget(_appBar);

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
    // Everything the write needs is taken before the await: the screen may be gone after it.
    const cloud::CollectionReference messages(&_db, cloud::paths::messages(q->_roomId));
    cloud::Fields fields = cloud::MessageDocument::create(content, sender);
    co_await messages.add(std::move(fields));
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
    const QUrl url(layout.fileUrl, QUrl::StrictMode);
    if (url.isValid() && !url.scheme().isEmpty()) {
        QDesktopServices::openUrl(url);
    }
}

// ---- the widget ----

ChatPage::ChatPage(cloud::AuthService& auth, cloud::DatabaseService& db, QString roomId, QWidget* parent)
    : QWidget(parent), _roomId(std::move(roomId)), d(std::make_unique<ChatPageState>(this, auth, db)) {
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
