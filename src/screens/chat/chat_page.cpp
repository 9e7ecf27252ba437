#include "screens/chat/chat_page.h"

#include "cloud/layout.h"
#include "cloud/message_size.h"
#include "platform/ui/app_bar.h"
#include "platform/ui/filled_button.h"
#include "platform/ui/icon_button.h"
#include "platform/ui/linear_progress.h"
#include "platform/ui/list_view.h"
#include "platform/ui/progress_indicator.h"
#include "platform/ui/text_area.h"
#include "platform/ui/theme.h"
#include "platform/ui/uncaught_errors.h"
#include "screens/chat/bubble_layout.h"
#include "screens/chat/chat_page_state.h"
#include "screens/chat/jump_button.h"
#include "screens/chat/message_list.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QScrollBar>
#include <QStackedLayout>
#include <QUrl>
#include <QVBoxLayout>

namespace lunvik::screens {

ChatPageState::ChatPageState(ChatPage* page, cloud::AuthService& auth, cloud::DatabaseService& db,
                             cloud::StorageService& storage)
    : q(page), _auth(auth), _db(db), _storage(storage), _receipts(auth, db, page->_roomId) {}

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
    _list->setAccessibleName(QStringLiteral("Mesajlar"));
    // Own bubbles sit at the right edge: they do not move when the scroll bar comes.
    _list->setScrollBarRoomKept(true);
    _list->installEventFilter(q);
    // Beside the list, not in it: a screen reader finds it among the screen's parts.
    _jump = new JumpButton(body);
    _jump->hide();
    _olderBadge = new QFrame(_list);
    _olderBadge->setObjectName(QStringLiteral("olderBadge"));
    _olderBadge->setStyleSheet(QStringLiteral("#olderBadge { background: palette(base); border-radius: 20px; "
                                              "border: 1px solid palette(mid); }"));
    _olderBadge->resize(40, 40);
    _olderProgress = new ui::ProgressIndicator(_olderBadge);
    _olderProgress->setDiameter(24);
    _olderProgress->setGeometry(4, 4, 32, 32);
    _olderProgress->setAccessibleName(QStringLiteral("Eski mesajlar yükleniyor"));
    _olderBadge->hide();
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
    QObject::connect(_list, &ui::ListView::laidOut, q, [this] {
        _followScrolling();
        _maybeLoadOlder();
        _maybeDropOlder();
    });
    QObject::connect(_jump, &QAbstractButton::clicked, q, [this] {
        _list->scrollToStart();
        _followScrolling();
    });

    auto* bottom = new QVBoxLayout;
    bottom->setContentsMargins(8, 6, 8, 10);
    bottom->setSpacing(4);
    auto* composer = new QHBoxLayout;
    composer->setSpacing(8);
    _textController = new ui::TextArea(q);
    _textController->setMaxLines(5);
    composer->addWidget(_textController, 1);
    _sendButton = new ui::FilledButton(QStringLiteral("Gönder"), q);
    _sendButton->setIconName(QStringLiteral("send"));
    composer->addWidget(_sendButton, 0, Qt::AlignBottom);
    bottom->addLayout(composer);
    _tooLong = new QLabel(q);
    _tooLong->setWordWrap(true);
    _tooLong->setStyleSheet(QStringLiteral("color: %1;").arg(ui::Theme::scheme().error.name()));
    _tooLong->hide();
    bottom->addWidget(_tooLong);
    layout->addLayout(bottom);
    _textController->editor()->installEventFilter(q);
    // The composer holds the keyboard: a click on a button does not take it away.
    q->setFocusProxy(_textController);
    _sendButton->setFocusPolicy(Qt::TabFocus);
    q->setAcceptDrops(true);

    QObject::connect(_textController, &ui::TextArea::submitted, q, [this] { ui::spawn(_sendText()); });
    QObject::connect(_textController, &ui::TextArea::textChanged, q, [this] { _checkLength(); });
    QObject::connect(_textController, &ui::TextArea::imagePasted, q,
                     [this](const QImage& image) { _sendPastedImage(image); });
    QObject::connect(_textController, &ui::TextArea::filesPasted, q, [this](const QList<QUrl>& urls) {
        QStringList paths;
        for (const QUrl& url : urls) {
            paths << url.toLocalFile();
        }
        ui::spawn(_previewAndSend(paths, false));
    });
    QObject::connect(_sendButton, &QPushButton::clicked, q, [this] {
        _textController->setFocus(Qt::OtherFocusReason);
        ui::spawn(_sendText());
    });
    QObject::connect(_imageButton, &QAbstractButton::clicked, q, [this] { ui::spawn(_pickImage()); });
    QObject::connect(_fileButton, &QAbstractButton::clicked, q, [this] { ui::spawn(_pickFile()); });
    _setSending(false);
}

// Newest first, so row 0 is the latest message, the start of the list is the newest end, and older
// pages are added at the high indexes.
void ChatPageState::_listen() {
    const cloud::Query query = cloud::CollectionReference(&_db, cloud::paths::messages(q->_roomId))
                                   .orderBy(QStringLiteral("timestamp"), true);
    _subscription = query.windowedSnapshots(q, [this](const cloud::QuerySnapshot& s) { _onSnapshot(s); });
}

// Takes every result of the live query. The first one fills the list, later ones bring only their
// changes, and an error puts the progress indicator back and is reported without touching the rows
// already held.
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
        // New messages of others while scrolled up: counted on the jump button.
        if (!_list->isAtStart()) {
            // Counted before the changes are applied, so the question of being scrolled up is
            // answered for the position the reader had before the new rows.
            const std::optional<cloud::SessionUser> me = _auth.currentUser();
            for (const core::Change& change : snapshot.rawChanges()) {
                // A new message arrives at index 0. Rows of an older page are Added too, but
                // further down, so loading history does not raise the count.
                if (change.type == core::ChangeType::Added && change.newIndex == 0 &&
                    !isMine(*change.doc.data, me)) {
                    ++_unseen;
                }
            }
        }
        _messages->apply(snapshot.rawChanges());
    }
    // Runs after the rows are in, so it sees the new row count. If the reader is at the newest
    // message, the count goes back to zero here.
    _followScrolling();
    _showList(true);
    emit q->messagesChanged();
}

void ChatPageState::_showList(bool shown) {
    _body->setCurrentWidget(shown ? static_cast<QWidget*>(_list) : _progress);
}

// Locks the three buttons together, so a text, an image and a file share one sending state. The
// composer's hint is the visible sign of it.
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

void ChatPageState::_checkLength() {
    const std::optional<cloud::SessionUser> user = _auth.currentUser();
    const QString text = _textController->text().trimmed();
    // The stored size is measured together with the sender, so with nobody signed in there is
    // nothing to measure and the notice is hidden.
    if (!user || cloud::messageTextFits(text, *user)) {
        _tooLong->hide();
        return;
    }
    QMap<QString, QString> content;
    content.insert(QStringLiteral("text"), text);
    // Rounds up, so a size just over the limit does not read as equal to it: 1024 bytes give 1,
    // 1025 bytes give (1025 + 1023) / 1024 = 2.
    const auto kib = [](std::size_t bytes) { return QString::number((bytes + 1023) / 1024); };
    _tooLong->setText(QStringLiteral("Mesaj çok uzun, gönderilemez: %1 KB, en fazla %2 KB olabilir.")
                          .arg(kib(cloud::messageStoredBytes(content, *user)), kib(cloud::maxStoredBytes())));
    _tooLong->show();
}

// The button sits in a strip the list keeps free under its rows while it shows.
constexpr int kJumpMargin = 8;

void ChatPageState::_placeJumpButton() {
    const QSize size = _jump->sizeHint();
    const int right = _list->width() - _list->verticalScrollBar()->sizeHint().width();
    const QPoint listAt = _list->pos();
    _jump->setGeometry(listAt.x() + right - 8 - size.width(),
                       listAt.y() + _list->height() - kJumpMargin / 2 - size.height(), size.width(),
                       size.height());
}

// Rows before the loaded top at which the next page is asked for: a screen or two of messages, so
// that wheel scrolling seldom reaches the top and waits.
constexpr int kOlderAhead = 40;

// Called after every layout, so it has to be cheap and harmless to repeat. It does nothing before
// the first result, during a load, or when there is nothing older.
void ChatPageState::_maybeLoadOlder() {
    if (!_loaded || _loadingOlder || !_subscription.hasOlder()) {
        return;
    }
    const auto [first, last] = _list->realizedRange();
    // Rows count up towards older messages. With 100 rows the load starts once row 60 is realized.
    // With fewer than 40 rows the bound is negative, so any realized row is enough. A negative
    // last means no row is realized.
    if (last < 0 || last < _list->count() - kOlderAhead) {
        return;
    }
    ui::spawn(_loadOlder());
}

// Back at the newest messages, the pages scrolled through above are let go once they are this many
// rows; scrolling up loads them again, as they are by then.
constexpr int kKeptWhileAtNewest = 300;

void ChatPageState::_maybeDropOlder() {
    // 300 rows are kept and 301 are let go, but only at the newest end, where the rows dropped are
    // far from what is on view. A load in progress is not cut short.
    if (!_loaded || _loadingOlder || _list->count() <= kKeptWhileAtNewest || !_list->isAtStart()) {
        return;
    }
    (void)_subscription.dropOlder();
}

QCoro::Task<> ChatPageState::_loadOlder() {
    // Set before the first suspension. A QCoro task starts running when it is called, so the flag
    // already holds back any layout that follows.
    _loadingOlder = true;
    _olderBadge->move((_list->width() - _olderBadge->width()) / 2, 8);
    _olderBadge->show();
    _olderBadge->raise();
    QPointer<ChatPage> page(q);
    // Shared by the failing and the normal path. It does nothing when the page went away during
    // the wait, since the flag and the badge went with it.
    auto done = [page, this] {
        if (page) {
            _loadingOlder = false;
            _olderBadge->hide();
        }
    };
    try {
        (void)co_await _subscription.loadOlder();
    } catch (...) {
        done();
        throw; // to the uncaught-error handler; the next scroll near the top tries again
    }
    if (!page) {
        co_return;
    }
    // Has to come before _maybeLoadOlder(), which returns at once while _loadingOlder is still
    // set.
    done();
    // The page's rows came with the result delivered before this reply; a list still near its top
    // (its scroll bar dragged there) goes on.
    _maybeLoadOlder();
}

void ChatPageState::_followScrolling() {
    const bool away = _list->count() > 0 && !_list->isAtStart();
    if (!away) {
        _unseen = 0;
    }
    _jump->setCount(_unseen);
    if (away != _jump->isVisible()) {
        _list->setBottomInset(away ? _jump->sizeHint().height() + kJumpMargin : 0);
        _placeJumpButton();
        _jump->setVisible(away);
        _jump->raise();
    }
}

// Sends the composer's trimmed text. Blank text is ignored, and text over the limit stays in the
// composer with the notice shown.
QCoro::Task<> ChatPageState::_sendText() {
    const QString text = _textController->text().trimmed();
    if (text.isEmpty()) {
        co_return;
    }
    // Copied before anything is awaited, so the message carries whoever was signed in when it was
    // sent, even if that changes during the wait.
    const cloud::SessionUser user = cloud::signedInUser(_auth);
    if (!cloud::messageTextFits(text, user)) {
        _checkLength(); // says why, and the composer keeps all of it
        co_return;
    }
    const QPointer<ChatPage> page = q;
    _list->scrollToStart(); // one's own message shows where it lands
    _setSending(true);
    // The failure is held until the buttons are enabled again, then passed on. The composer is
    // cleared only on success, so a failed message can be sent again without retyping.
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

// Reads the members before suspending and hands them over by value, so the waiting part no longer
// needs this object.
QCoro::Task<> ChatPageState::_addMessage(QMap<QString, QString> content, cloud::SessionUser sender) {
    co_await addMessageTo(&_db, q->_roomId, std::move(content), std::move(sender));
}

// Static, with the database passed in, so it can finish after the page is gone. The database
// service itself has to outlive the task.
QCoro::Task<> ChatPageState::addMessageTo(cloud::DatabaseService* db, QString roomId,
                                          QMap<QString, QString> content, cloud::SessionUser sender) {
    const cloud::CollectionReference messages(db, cloud::paths::messages(roomId));
    cloud::Fields fields = cloud::MessageDocument::create(content, sender);
    co_await messages.add(std::move(fields));
}

QCoro::Task<> ChatPageState::_markSeen(core::Document message) {
    co_await _receipts.mark(std::move(message));
}

QString ChatPageState::_formatTimestamp(const core::Value* timestamp) {
    return formatTimestamp(timestamp);
}

// ---- the widget ----

ChatPage::ChatPage(cloud::AuthService& auth, cloud::DatabaseService& db, cloud::StorageService& storage,
                   QString roomId, QWidget* parent)
    : QWidget(parent), _roomId(std::move(roomId)),
      d(std::make_unique<ChatPageState>(this, auth, db, storage)) {
    // Comes after d is set, because installing event filters can already call eventFilter(), which
    // reads it.
    d->_build();
    d->_listen();
}

// The subscription ends here, so leaving the screen ends the live query.
ChatPage::~ChatPage() {
    // The list outlives the state by a moment: nothing of it may call back into the state.
    QObject::disconnect(d->_list, nullptr, this, nullptr);
    d->_list->removeEventFilter(this);
    d->_textController->editor()->removeEventFilter(this);
}

// The widgets returned here and below belong to the page through their Qt parents, so the pointers
// are good only as long as the page is.
ui::AppBar* ChatPage::appBar() const {
    return d->_appBar;
}
ui::IconButton* ChatPage::imageButton() const {
    return d->_imageButton;
}
ui::IconButton* ChatPage::fileButton() const {
    return d->_fileButton;
}
ui::TextArea* ChatPage::composer() const {
    return d->_textController;
}
QWidget* ChatPage::tooLongNotice() const {
    return d->_tooLong;
}
JumpButton* ChatPage::jumpButton() const {
    return d->_jump;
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
ui::ProgressIndicator* ChatPage::olderProgress() const {
    return d->_olderProgress;
}
bool ChatPage::hasOlderMessages() const {
    return d->_subscription.hasOlder();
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

bool ChatPage::eventFilter(QObject* watched, QEvent* event) {
    if (!d) {
        return QWidget::eventFilter(watched, event);
    }
    // Also called while the parts are being made.
    if (watched == d->_list && event->type() == QEvent::Resize && d->_jump) {
        d->_placeJumpButton();
    } else if (d->_textController && watched == d->_textController->editor() &&
               event->type() == QEvent::KeyPress) {
        // Ctrl+C with nothing selected in the composer copies what is selected in the messages.
        auto* key = static_cast<QKeyEvent*>(event);
        // A selection in the composer comes first. If there is none and the messages had something
        // to copy, returning true keeps the key from the editor; otherwise the editor handles it
        // as usual.
        if (key->matches(QKeySequence::Copy) && !d->_textController->editor()->textCursor().hasSelection() &&
            d->_messages->copySelection()) {
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace lunvik::screens
