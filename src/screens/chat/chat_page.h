// The chat screen of one room: its messages live, newest at the bottom, and a composer for text.
#pragma once

#include <QString>
#include <QWidget>
#include <memory>

namespace lunvik::cloud {
class AuthService;
class DatabaseService;
class StorageService;
} // namespace lunvik::cloud

namespace lunvik::ui {
class AppBar;
class Button;
class IconButton;
class LinearProgress;
class ListView;
class NetworkImageLoader;
class ProgressIndicator;
class TextArea;
} // namespace lunvik::ui

namespace lunvik::screens {

class ChatPageState;
class JumpButton;
class MessageList;

class ChatPage : public QWidget {
    Q_OBJECT
public:
    ChatPage(cloud::AuthService& auth, cloud::DatabaseService& db, cloud::StorageService& storage,
             QString roomId, QWidget* parent = nullptr);
    ~ChatPage() override;

    [[nodiscard]] const QString& roomId() const { return _roomId; }

    // The parts, for the tests and benchmarks that drive the screen as a person would.
    [[nodiscard]] ui::AppBar* appBar() const;
    [[nodiscard]] ui::IconButton* imageButton() const;
    [[nodiscard]] ui::IconButton* fileButton() const;
    [[nodiscard]] ui::TextArea* composer() const;
    // Under the composer while its text is more than the server takes.
    [[nodiscard]] QWidget* tooLongNotice() const;
    // Over the list's bottom right while it is scrolled up.
    [[nodiscard]] JumpButton* jumpButton() const;
    [[nodiscard]] ui::Button* sendButton() const;
    [[nodiscard]] ui::ListView* messageView() const;
    [[nodiscard]] ui::ProgressIndicator* progressIndicator() const;
    // At the top of the list while an older page of the room loads.
    [[nodiscard]] ui::ProgressIndicator* olderProgress() const;
    // Whether the room has older messages than the list holds.
    [[nodiscard]] bool hasOlderMessages() const;
    // Under the title bar while an upload runs.
    [[nodiscard]] ui::LinearProgress* uploadProgress() const;
    [[nodiscard]] MessageList& messages() const;
    [[nodiscard]] bool isSending() const;
    // Images in bubbles from this loader instead of the application's.
    void setImageLoader(ui::NetworkImageLoader* loader);
    // Sends local files as the title bar's buttons send a chosen one: images (by their type) as
    // images, everything else as files, one after another.
    void sendFiles(const QStringList& paths);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

signals:
    // A result of the room's live query arrived from the database client, before the screen uses it.
    void resultReceived();
    // That result is on the list (or the query failed).
    void messagesChanged();

private:
    friend class ChatPageState;
    QString _roomId;
    std::unique_ptr<ChatPageState> d;
};

} // namespace lunvik::screens
