// How large a new message may be: what the server stores for it, measured as the server measures a
// document (the same codec and the same limit), so the composer takes exactly what will be stored.
#pragma once

#include "cloud/auth.h"

#include <QMap>
#include <QString>
#include <cstddef>

namespace lunvik::cloud {

// The stored size of the message MessageDocument::create makes of this content, with a server
// time of the widest kind in place of the one to come (so it is never less than the real one).
[[nodiscard]] std::size_t messageStoredBytes(const QMap<QString, QString>& content,
                                             const SessionUser& sender);
// The most a stored document may take.
[[nodiscard]] std::size_t maxStoredBytes();
// A text the server takes in a new message: messageStoredBytes() <= maxStoredBytes(), without the
// measuring when the text is far from the limit.
[[nodiscard]] bool messageTextFits(const QString& text, const SessionUser& sender);

} // namespace lunvik::cloud
