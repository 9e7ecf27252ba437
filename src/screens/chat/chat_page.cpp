/*
 * Runs one chat room's screen: it builds the widgets, listens to the room's messages newest first,
 * and sends text, images and files typed, picked, pasted or dropped. Results come in through the
 * subscription, go to the message list as a reset or as changes, and every layout of the list then
 * decides on the jump button, loading older pages and dropping them. Sending runs in coroutines
 * that can outlive the page, so they hold a guarded pointer to it and check that before touching
 * its state again. Widgets have to be built before listening starts, since a result uses them at
 * once.
 */
#include "screens/chat/chat_page.h"

#include "cloud/auth.h"
#include "cloud/database.h"
#include "cloud/layout.h"
#include "cloud/message_size.h"
#include "cloud/storage.h"
#include "platform/ui/app_bar.h"
#include "platform/ui/file_choosers.h"
#include "platform/ui/filled_button.h"
#include "platform/ui/icon_button.h"
#include "platform/ui/image_viewer.h"
#include "platform/ui/linear_progress.h"
#include "platform/ui/list_view.h"
#include "platform/ui/progress_indicator.h"
#include "platform/ui/text_area.h"
#include "platform/ui/theme.h"
#include "platform/ui/uncaught_errors.h"
#include "screens/chat/bubble_layout.h"
#include "screens/chat/jump_button.h"
#include "screens/chat/message_actions.h"
#include "screens/chat/message_list.h"

#include <QClipboard>
#include <QDateTime>
#include <QDesktopServices>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMap>
#include <QMenu>
#include <QMimeData>
#include <QMimeDatabase>
#include <QPointer>
#include <QScrollBar>
#include <QStackedLayout>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>

namespace lunvik::screens {

// The screen's fields and handlers; only its widget reaches them.
class ChatPageState {
public:
    ChatPageState(ChatPage* page, cloud::AuthService& auth, cloud::DatabaseService& db,
                  cloud::StorageService& storage);

private:
    friend class ChatPage;

    // The page that owns this state. It is also the Qt parent and the connection context of what
    // is built here, so Qt drops those connections when the page goes.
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
    // Stays set once true, even after a later error, so the results that follow are applied as
    // changes instead of resetting the list.
    bool _loaded = false; // the first result has arrived
    // The room a window at a time: older pages come as the list nears its top.
    cloud::WindowedSubscription _subscription;
    QFrame* _olderBadge = nullptr; // a round surface at the top while an older page loads
    ui::ProgressIndicator* _olderProgress = nullptr;
    // Set while one page is on its way. Layouts of the list come often, and without this flag each
    // one near the top would start another load.
    bool _loadingOlder = false;

    // These coroutines take their arguments by value. The frame keeps its own copies, whereas a
    // reference to a caller's temporary would dangle after the first suspension.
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
    // Marks of rows drawn close together go in one commit: scrolling through history draws
    // hundreds, and a commit each would pass the account's write rate.
    std::vector<std::string> _seenQueue;
    // Single shot, started by the first mark that finds it idle and not restarted by later ones,
    // so steady scrolling cannot keep putting the commit off.
    QTimer* _seenTimer = nullptr;
    static QCoro::Task<> flushSeen(cloud::DatabaseService* db, QString roomId, cloud::SessionUser me,
                                   std::vector<std::string> ids);
    // Dropped or pasted files, one after another, each as the buttons would send it.
    QCoro::Task<> _sendFiles(QStringList paths, bool removeAfter);
    void _sendPastedImage(const QImage& image);
    [[nodiscard]] static QString _formatTimestamp(const core::Value* timestamp);

    void _build();
    void _listen();
    void _onSnapshot(const cloud::QuerySnapshot& snapshot);
    void _showList(bool shown);
    void _setSending(bool sending);
    void _openActions(int index, QPoint rowPos);
    void _openFileLink(int index, QPoint rowPos);
    void _openOthersMenu(int index, QPoint rowPos);
    static void _openUrl(const QUrl& url);
    void _checkLength();
    void _placeJumpButton();
    void _followScrolling();
    void _maybeLoadOlder();
    void _maybeDropOlder();
    QCoro::Task<> _loadOlder();
    [[nodiscard]] cloud::DocumentReference _messageRef(const std::string& id) const;
};

// Only stores its arguments. The page is still being constructed here, so nothing may be called on
// it yet, and the widget pointers stay null until _build().
ChatPageState::ChatPageState(ChatPage* page, cloud::AuthService& auth, cloud::DatabaseService& db,
                             cloud::StorageService& storage)
    : q(page), _auth(auth), _db(db), _storage(storage) {}

// Makes every widget and connection once. The page is the context of the connections, so the
// destructor can cut all those from the list with one disconnect.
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
    // Shows one of two: the progress indicator until a first result arrives or after an error, and
    // the list otherwise. _showList() switches between them.
    _body = new QStackedLayout(body);
    _progress = new ui::ProgressIndicator(body);

    _list = new ui::ListView(body);
    _list->setAccessibleName(QStringLiteral("Mesajlar"));
    // The page watches the list for resizes, because the jump button is a child of the list
    // outside any layout and has to be placed by hand.
    _list->installEventFilter(q);
    _jump = new JumpButton(_list);
    _jump->hide();
    _olderBadge = new QFrame(_list);
    _olderBadge->setObjectName(QStringLiteral("olderBadge"));
    // A radius of 20 on the 40 by 40 badge makes a circle. The indicator's 32 pixel box at 4, 4 is
    // centred in it: 4 + 32 + 4 = 40.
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

    // The list gets a way to ask for the viewer, not the viewer as of now, so a change of sign-in
    // is seen the next time it asks.
    _messages = std::make_unique<MessageList>(_list, [auth = &_auth] { return auth->currentUser(); });
    _seenTimer = new QTimer(q);
    _seenTimer->setSingleShot(true);
    _seenTimer->setInterval(250);
    // The queue is emptied as it is handed over, so marks that arrive while the commit runs
    // collect for the next one. With nobody signed in the queue is left as it is.
    QObject::connect(_seenTimer, &QTimer::timeout, q, [this] {
        if (const auto me = _auth.currentUser()) {
            ui::spawn(flushSeen(&_db, q->_roomId, *me, std::exchange(_seenQueue, {})));
        }
    });
    _messages->setOnShown([this](const core::Document& message) { ui::spawn(_markSeen(message)); });
    QObject::connect(_list, &ui::ListView::rowLongPressed, q,
                     [this](int index, QPoint pos) { _openActions(index, pos); });
    QObject::connect(_list, &ui::ListView::rowContextMenuRequested, q,
                     [this](int index, QPoint pos) { _openActions(index, pos); });
    QObject::connect(_list, &ui::ListView::rowClicked, q,
                     [this](int index, QPoint pos) { _openFileLink(index, pos); });
    // The button is settled first, then the two ends of the window are looked at. Dropping comes
    // after loading, so a load just started holds it back through _loadingOlder.
    QObject::connect(_list, &ui::ListView::laidOut, q, [this] {
        _followScrolling();
        _maybeLoadOlder();
        _maybeDropOlder();
    });
    // Asks for the button's state again straight after the scroll, not waiting for the list's next
    // layout to do it.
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
    // Key presses in the editor pass through the page first, so that Ctrl+C can also copy a
    // selection made in the messages.
    _textController->editor()->installEventFilter(q);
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
        ui::spawn(_sendFiles(paths, false));
    });
    QObject::connect(_sendButton, &QPushButton::clicked, q, [this] { ui::spawn(_sendText()); });
    QObject::connect(_imageButton, &QAbstractButton::clicked, q, [this] { ui::spawn(_pickImage()); });
    QObject::connect(_fileButton, &QAbstractButton::clicked, q, [this] { ui::spawn(_pickFile()); });
    // Comes last because it touches the buttons and the composer made above. It also gives the
    // composer its first hint.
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

// Puts the button 16 pixels from the right and bottom edges, left of the scroll bar when that
// shows. In a 400 by 600 list with a 10 pixel bar, a 40 by 40 button lands at x = 390 - 16 - 40 =
// 334 and y = 544.
void ChatPageState::_placeJumpButton() {
    const QSize size = _jump->sizeHint();
    const int right =
        _list->width() - (_list->verticalScrollBar()->isVisible() ? _list->verticalScrollBar()->width() : 0);
    _jump->setGeometry(right - 16 - size.width(), _list->height() - 16 - size.height(), size.width(),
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

// Brings the jump button in line with the scroll position: shown while the list has rows and is
// away from the newest, hidden otherwise. If three messages of others come while scrolled up it
// shows 3, and reaching the newest clears that.
void ChatPageState::_followScrolling() {
    const bool away = _list->count() > 0 && !_list->isAtStart();
    if (!away) {
        _unseen = 0;
    }
    _jump->setCount(_unseen);
    // Placing and raising are needed only when the button appears or goes. While it stays visible,
    // resizes are handled by eventFilter().
    if (away != _jump->isVisible()) {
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

QCoro::Task<> ChatPageState::_pickImage() {
    const QPointer<ChatPage> page = q;
    const std::optional<QString> path = co_await ui::chooseImage(q);
    // The page may have been closed while the chooser was open, so it is checked before any member
    // is used. A cancelled chooser gives no path and ends here too.
    if (!path || !page) {
        co_return;
    }
    // The sending time goes in front, as in images/1734000000000_kedi.png, which keeps files of
    // the same name sent at different times apart. _openFileLink() takes that prefix off again for
    // display.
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
    // Only the first chosen file is sent. The reference stays valid across the wait because the
    // vector lives in this coroutine's frame.
    const ui::ChosenFile& file = files.front();
    const QString storagePath =
        QStringLiteral("files/%1_%2").arg(QDateTime::currentMSecsSinceEpoch()).arg(file.name);
    co_await _uploadAndSend(file.path, storagePath, QStringLiteral("fileUrl"), file.name);
}

// The one path for pictures and files: upload, get the URL, then add a message with that URL under
// fieldKey. A fileName is stored only for files, and pictures pass none.
QCoro::Task<> ChatPageState::_uploadAndSend(QString localPath, QString storagePath, QString fieldKey,
                                            std::optional<QString> fileName) {
    const cloud::SessionUser user = cloud::signedInUser(_auth);
    const QPointer<ChatPage> page = q;
    // Taken out of the state before the first wait. After it the page may be gone, and adding the
    // message must then not go through this object.
    cloud::DatabaseService* db = &_db;
    const QString roomId = q->_roomId;
    _setSending(true);
    _uploadProgress->setValue(0);
    _uploadProgress->show();
    std::exception_ptr failure;
    try {
        const cloud::StorageReference object = _storage.root().child(storagePath);
        // The bar belongs to the page, so the page is checked before the bar is touched. A total
        // of zero or less is skipped, which avoids a division by zero; 512 of 2048 bytes sets
        // 0.25.
        cloud::UploadProgress progress = [page, bar = _uploadProgress](std::int64_t sent,
                                                                       std::int64_t total) {
            if (page && total > 0) {
                bar->setValue(static_cast<double>(sent) / static_cast<double>(total));
            }
        };
        // The order matters: the message is added only after the upload is complete and its URL is
        // known, so it does not point at a file that is not there yet.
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

// A batch holds at most this many writes (the server's bound is higher).
constexpr std::size_t kSeenPerCommit = 200;

// Queues a drawn message to be marked as seen by the viewer, unless its seenBy already holds the
// viewer's uid. The commit happens later, in flushSeen().
QCoro::Task<> ChatPageState::_markSeen(core::Document message) {
    const cloud::SessionUser me = cloud::signedInUser(_auth);
    if (cloud::readStringList(message.data->find("seenBy")).contains(me.uid)) {
        co_return;
    }
    // Redrawing a row calls this again, so an id already waiting is not queued twice.
    if (std::find(_seenQueue.begin(), _seenQueue.end(), message.id) == _seenQueue.end()) {
        _seenQueue.push_back(message.id);
    }
    // A full queue goes out at once and the timer is stopped, as nothing is left for it to send.
    // The next mark starts it again.
    if (_seenQueue.size() >= kSeenPerCommit) {
        _seenTimer->stop();
        ui::spawn(flushSeen(&_db, q->_roomId, me, std::exchange(_seenQueue, {})));
    } else if (!_seenTimer->isActive()) {
        _seenTimer->start();
    }
}

// Needs nothing of the screen: the marks of a room just left still go out.
QCoro::Task<> ChatPageState::flushSeen(cloud::DatabaseService* db, QString roomId, cloud::SessionUser me,
                                       std::vector<std::string> ids) {
    if (ids.empty()) {
        co_return;
    }
    const core::Path messages = cloud::paths::messages(roomId);
    // Captures by reference, which holds across the waits because everything it uses lives in the
    // coroutine's frame. It sends just the viewer's uid as an addition, not a whole new list, so
    // the uids of others are not overwritten.
    auto mark = [&](cloud::WriteBatch& batch, const std::string& id) {
        cloud::Fields fields{{"seenBy", cloud::FieldValue::arrayUnion({core::Value(me.uid.toStdString())})}};
        batch.update(cloud::DocumentReference(db, messages.child(id)), std::move(fields));
    };
    cloud::WriteBatch batch = db->batch();
    for (const std::string& id : ids) {
        mark(batch, id);
    }
    // C++ does not allow co_await inside a catch block, so the failure is kept here and the one by
    // one attempt happens after the block.
    std::exception_ptr failed;
    try {
        co_await batch.commit();
        co_return;
    } catch (...) {
        failed = std::current_exception();
    }
    // With a single id another attempt would be the same write again, so its failure goes straight
    // to the caller.
    if (ids.size() == 1) {
        std::rethrow_exception(failed);
    }
    // One message deleted meanwhile refuses the whole batch: each is marked alone, as it would be
    // one by one, and each failure is reported on its own.
    for (const std::string& id : ids) {
        // If b of a, b and c was deleted, the joint commit fails, then a and c are marked here and
        // only b is reported.
        cloud::WriteBatch single = db->batch();
        mark(single, id);
        try {
            co_await single.commit();
        } catch (...) {
            ui::reportUncaught(std::current_exception());
        }
    }
}

// Awaits each upload before the next begins, so files go out in the order given and the progress
// bar belongs to one at a time.
QCoro::Task<> ChatPageState::_sendFiles(QStringList paths, bool removeAfter) {
    const QPointer<ChatPage> page = q;
    const QMimeDatabase types;
    for (const QString& path : paths) {
        // Checked for every file, since _uploadAndSend() uses the page and it may have been closed
        // during the upload before.
        if (!page) {
            break;
        }
        const QString ms = QString::number(QDateTime::currentMSecsSinceEpoch());
        try {
            // The MIME type picks the kind of message: a PNG goes under images/ as an imageUrl, a
            // PDF under files/ as a fileUrl with its name.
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
        // Reached after a failure as well, so a temporary file does not stay behind because its
        // upload went wrong.
        if (removeAfter) {
            QFile::remove(path);
        }
    }
}

// Uploads work from a path, so a pasted picture is first written as a PNG and then goes the way of
// a dropped file, which is removed afterwards.
void ChatPageState::_sendPastedImage(const QImage& image) {
    if (!_pasted) {
        // Made on the first paste and reused. QTemporaryDir deletes its directory when the state
        // is destroyed.
        _pasted = std::make_unique<QTemporaryDir>();
    }
    const QString path =
        _pasted->filePath(QStringLiteral("resim_%1.png")
                              .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss"))));
    // Covers both a directory that could not be made and a picture that could not be written.
    // Either way nothing is sent and the error is reported.
    if (!_pasted->isValid() || !image.save(path, "PNG")) {
        ui::reportUncaught(std::runtime_error("the pasted image could not be written to a temporary file"));
        return;
    }
    ui::spawn(_sendFiles({path}, true));
}

QString ChatPageState::_formatTimestamp(const core::Value* timestamp) {
    return formatTimestamp(timestamp);
}

// Long press and context menu both end here. A point beside the bubble does nothing. The viewer's
// own message opens the action sheet, anybody else's the copy menu.
void ChatPageState::_openActions(int index, QPoint rowPos) {
    if (index < 0 || index >= _messages->count()) {
        return;
    }
    const BubbleLayout& layout = _messages->layoutAt(index);
    if (!layout.bubble.contains(rowPos)) {
        return;
    }
    if (!layout.mine) {
        _openOthersMenu(index, rowPos);
        return;
    }
    const core::Document& message = _messages->at(index);
    const QString text = cloud::readString(message.data->find("text")).value_or(QString());
    openMessageActions(_list, _messageRef(message.id), text);
}

// Other people's messages open no sheet: their menu copies.
void ChatPageState::_openOthersMenu(int index, QPoint rowPos) {
    const core::Document& message = _messages->at(index);
    // A selection counts only if it is in the row that was clicked. Without one the whole text is
    // copied, else the image's URL, else the file's.
    QString text = _messages->selectionRow() == index ? _messages->selectedText() : QString();
    if (text.isEmpty()) {
        const cloud::MessageDocument m = cloud::MessageDocument::read(*message.data);
        text = m.hasText() ? *m.text : m.imageUrl.value_or(m.fileUrl.value_or(QString()));
    }
    // popup() returns at once, so the menu lives on the heap and deletes itself when closed. The
    // text is copied into the handler, so the row may change while the menu is open.
    auto* menu = new QMenu(_list);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction* copy = menu->addAction(QStringLiteral("Kopyala"));
    copy->setEnabled(!text.isEmpty());
    QObject::connect(copy, &QAction::triggered, menu,
                     [text] { QGuiApplication::clipboard()->setText(text); });
    const QRect row = _list->rowRect(index);
    // rowPos counts from the row's corner, so the row's place is added first: a click at y = 12 in
    // a row whose top is at 300 is at 312 in the viewport.
    menu->popup(_list->viewport()->mapToGlobal(row.topLeft() + rowPos));
}

void ChatPageState::_openUrl(const QUrl& url) {
    // Only web links leave for another application; anything else cannot be opened.
    const QString scheme = url.scheme().toLower();
    if (url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"))) {
        QDesktopServices::openUrl(url);
    }
}

// Tries what lies under the point in turn: a link in the text, the file row, then the image. Other
// places in the row do nothing.
void ChatPageState::_openFileLink(int index, QPoint rowPos) {
    if (index < 0 || index >= _messages->count() || _messages->hasSelection()) {
        return; // a drag that selected text is no click
    }
    const BubbleLayout& layout = _messages->layoutAt(index);
    if (const BubbleLink* link = layout.linkAt(rowPos)) {
        _openUrl(QUrl(link->link.url));
    } else if (layout.hasFile && layout.fileRow.contains(rowPos)) {
        // Strict parsing makes a malformed file URL invalid instead of repairing it, and
        // _openUrl() then ignores it.
        _openUrl(QUrl(layout.fileUrl, QUrl::StrictMode));
    } else if (layout.hasImage && layout.image.contains(rowPos)) {
        const QImage image = _messages->loadedImage(layout.imageUrl);
        // Null when no loaded picture is at hand, and the click then does nothing.
        if (!image.isNull()) {
            // Only a numeric part before the first underscore is cut. "my_cat.png" stays whole
            // because "my" is no number, and underscores after the time remain.
            QString name = QUrl(layout.imageUrl).fileName();
            // Stored names start with the sending time: "1734...-_kedi.png" shows as "kedi.png".
            if (const int cut = name.indexOf(QLatin1Char('_')); cut > 0 && name.left(cut).toLongLong() > 0) {
                name = name.mid(cut + 1);
            }
            ui::ImageViewer::open(q, image, name);
        }
    }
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
    // Rows drawn just before leaving were seen too.
    if (!d->_seenQueue.empty()) {
        // The task gets copies of what it needs and runs on after the page. With nobody signed in
        // there is no uid to mark with, so the queue is dropped.
        if (const auto me = d->_auth.currentUser()) {
            ui::spawn(ChatPageState::flushSeen(&d->_db, _roomId, *me, std::exchange(d->_seenQueue, {})));
        }
    }
    // The list outlives the state by a moment: nothing of it may call back into the state.
    QObject::disconnect(d->_list, nullptr, this, nullptr);
    // The filters go too, since eventFilter() reads the state, while the list and the editor are
    // deleted only later, as children of the page.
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

// Files given here are the user's own, so they are left in place after sending, unlike pasted
// pictures.
void ChatPage::sendFiles(const QStringList& paths) {
    ui::spawn(d->_sendFiles(paths, false));
}

namespace {
bool hasLocalFiles(const QMimeData* data) {
    if (data == nullptr || !data->hasUrls()) {
        return false;
    }
    const QList<QUrl> urls = data->urls();
    // One local file is enough to accept a drag. If a web link is dropped along with it,
    // dropEvent() sends the file and skips the link.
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
    sendFiles(paths);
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
