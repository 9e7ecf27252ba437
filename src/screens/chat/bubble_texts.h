// The texts a bubble shows that are worked out rather than read: Turkish times and dates, the day
// separators, the links found in a message's text, and whose message it is.
#pragma once

#include "cloud/auth.h"
#include "cloud/layout.h"
#include "core/value.h"

#include <QDate>
#include <QString>
#include <QUrl>
#include <optional>
#include <vector>

namespace lunvik::screens {

// The time a message shows: local HH:mm, empty for null (or a server time not yet set).
[[nodiscard]] QString formatTimestamp(const core::Value* timestamp);
[[nodiscard]] QString formatTimestamp(const std::optional<core::Timestamp>& timestamp);

// The full local date and time, for hovering a time: "12 Aralık 2026 Cumartesi, 09:05:07"; empty
// for null.
[[nodiscard]] QString formatFullTimestamp(const core::Value* timestamp);
[[nodiscard]] QString formatFullTimestamp(const std::optional<core::Timestamp>& timestamp);
// "12 Aralık 2026": Turkish names whatever the application's locale.
[[nodiscard]] QString formatDay(QDate day);
// What a day separator says: "Bugün", "Dün", else the date.
[[nodiscard]] QString dayLabel(QDate day, QDate today);
// The local day of a message; a server time not yet set counts as today.
[[nodiscard]] QDate messageDay(const core::Map& message, QDate today);
// The separator above a message: its day's label when the message before it (older; null: none)
// is of another day, or when there is none before it; else empty.
[[nodiscard]] QString daySeparator(const core::Map& message, const core::Map* older, QDate today);

// A web link in a text (http(s)://, or www. with a host after it): the characters it takes and the
// URL they open.
struct TextLink {
    int start = 0;
    int length = 0;
    QString url;
    bool operator==(const TextLink&) const = default;
};
// The links in a text, in order; punctuation that ends a sentence is not taken into a link.
[[nodiscard]] std::vector<TextLink> findLinks(const QString& text);

// The name an image is proposed to be saved under: the name its download gave (else the last part
// of its URL, when that has an extension), without the sending time stored names start with; else
// "resim" with the extension of its content type.
[[nodiscard]] QString savedImageName(const QUrl& url, const QString& downloadName,
                                     const QString& contentType);

// The message is the viewer's: its uid equals the viewer's, an absent (or null) uid and nobody signed
// in counting as equal.
[[nodiscard]] bool isMine(const core::Map& message, const std::optional<cloud::SessionUser>& viewer);
[[nodiscard]] bool isMine(const cloud::MessageDocument& message,
                          const std::optional<cloud::SessionUser>& viewer);
// Somebody other than the sender is in seenBy.
[[nodiscard]] bool isSeenByOthers(const core::Map& message);
[[nodiscard]] bool isSeenByOthers(const cloud::MessageDocument& message);

} // namespace lunvik::screens
