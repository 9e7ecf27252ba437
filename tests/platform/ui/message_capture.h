// Collects the Qt log messages written while it lives, for tests of what gets logged.
#pragma once

#include <QMutex>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <utility>
#include <vector>

namespace lunvik::ui::test {

// Qt's message handler is a plain function pointer with no object attached, so the log lives in
// static storage shared by every instance. Constructing a second capture empties the first one's
// list, so keep one alive at a time.
class MessageCapture {
public:
    MessageCapture() : _previous(qInstallMessageHandler(&MessageCapture::handle)) {
        QMutexLocker lock(&mutex());
        entries().clear();
    }
    ~MessageCapture() { qInstallMessageHandler(_previous); }
    MessageCapture(const MessageCapture&) = delete;
    MessageCapture& operator=(const MessageCapture&) = delete;

    // Returns a copy taken under the lock, so the caller can walk it while other threads go on
    // logging.
    [[nodiscard]] std::vector<std::pair<QtMsgType, QString>> messages() const {
        QMutexLocker lock(&mutex());
        return entries();
    }
    // Searches the copy from messages() and takes no lock itself: QMutex is not recursive, so
    // locking twice in one thread would deadlock.
    [[nodiscard]] bool contains(QtMsgType type, const QString& part) const {
        for (const auto& [t, text] : messages()) {
            if (t == type && text.contains(part)) {
                return true;
            }
        }
        return false;
    }

private:
    // Stores the message without passing it on to _previous, so it is not printed while captured.
    static void handle(QtMsgType type, const QMessageLogContext&, const QString& text) {
        QMutexLocker lock(&mutex());
        entries().emplace_back(type, text);
    }
    static std::vector<std::pair<QtMsgType, QString>>& entries() {
        static std::vector<std::pair<QtMsgType, QString>> e;
        return e;
    }
    static QMutex& mutex() {
        static QMutex m;
        return m;
    }

    QtMessageHandler _previous;
};

} // namespace lunvik::ui::test
