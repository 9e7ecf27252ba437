#include "cloud/message_size.h"

#include "cloud/layout.h"
#include "core/codec.h"
#include "core/path.h"
#include "core/write.h"

#include <QDateTime>

namespace lunvik::cloud {

std::size_t messageStoredBytes(const QMap<QString, QString>& content, const SessionUser& sender) {
    // The write sending makes, applied as the server applies it, with nine digits of nanoseconds:
    // the widest a server time is written with.
    const core::Value serverTime(core::Timestamp{QDateTime::currentSecsSinceEpoch(), 999'999'999});
    const core::Write add{core::WriteKind::Set, core::Path::parse("rooms/r/messages/m"),
                          MessageDocument::create(content, sender), false};
    const std::optional<core::Map> stored = core::applyWrite(std::nullopt, add, serverTime);
    return stored ? core::codec::serializeMap(*stored).size() : 0;
}

std::size_t maxStoredBytes() {
    return core::kMaxDocumentBytes;
}

bool messageTextFits(const QString& text, const SessionUser& sender) {
    // No UTF-16 unit takes more than six bytes once stored (as a six-character escape), and names,
    // nulls and the time take far less than a kilobyte: far from the limit, nothing needs measuring.
    const auto units = [](const std::optional<QString>& t) {
        return t ? static_cast<std::size_t>(t->size()) : 0;
    };
    const std::size_t strings = units(text) + 2 * units(sender.uid) + units(sender.displayName) +
                                units(sender.email) + units(sender.photoURL);
    if (strings * 6 + 1024 <= core::kMaxDocumentBytes) {
        return true;
    }
    QMap<QString, QString> content;
    content.insert(QStringLiteral("text"), text);
    return messageStoredBytes(content, sender) <= core::kMaxDocumentBytes;
}

} // namespace lunvik::cloud
