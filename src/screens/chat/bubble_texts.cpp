#include "screens/chat/bubble_texts.h"

#include "cloud/layout.h"

#include <QDateTime>
#include <QMimeDatabase>
#include <QRegularExpression>
#include <QUrl>
#include <algorithm>
#include <array>

namespace lunvik::screens {

namespace {

const std::array<const char*, 12> kMonths = {"Ocak",   "Şubat",   "Mart",  "Nisan", "Mayıs", "Haziran",
                                             "Temmuz", "Ağustos", "Eylül", "Ekim",  "Kasım", "Aralık"};
const std::array<const char*, 7> kWeekdays = {"Pazartesi", "Salı",      "Çarşamba", "Perşembe",
                                              "Cuma",      "Cumartesi", "Pazar"};

} // namespace

QString formatDay(QDate day) {
    if (!day.isValid()) {
        return {};
    }
    return QStringLiteral("%1 %2 %3")
        .arg(day.day())
        .arg(QString::fromUtf8(kMonths[static_cast<std::size_t>(day.month() - 1)]))
        .arg(day.year());
}

QString dayLabel(QDate day, QDate today) {
    if (day == today) {
        return QStringLiteral("Bugün");
    }
    if (day == today.addDays(-1)) {
        return QStringLiteral("Dün");
    }
    return formatDay(day);
}

QDate messageDay(const core::Map& message, QDate today) {
    const std::optional<core::Timestamp> t = cloud::MessageDocument::readTimestamp(message);
    return t ? cloud::toLocalTime(*t).dateTime.date() : today;
}

QString daySeparator(const core::Map& message, const core::Map* older, QDate today) {
    const QDate day = messageDay(message, today);
    if (older != nullptr && messageDay(*older, today) == day) {
        return {};
    }
    return dayLabel(day, today);
}

QString formatFullTimestamp(const core::Value* timestamp) {
    return formatFullTimestamp(cloud::readTimestamp(timestamp));
}

QString formatFullTimestamp(const std::optional<core::Timestamp>& t) {
    if (!t) {
        return {};
    }
    const QDateTime local = cloud::toLocalTime(*t).dateTime;
    return QStringLiteral("%1 %2, %3")
        .arg(formatDay(local.date()))
        .arg(QString::fromUtf8(kWeekdays[static_cast<std::size_t>(local.date().dayOfWeek() - 1)]))
        .arg(local.time().toString(QStringLiteral("HH:mm:ss")));
}

std::vector<TextLink> findLinks(const QString& text) {
    std::vector<TextLink> links;
    if (!text.contains(QLatin1String("http"), Qt::CaseInsensitive) &&
        !text.contains(QLatin1String("www."), Qt::CaseInsensitive)) {
        return links; // the common case, without the expression
    }
    static const QRegularExpression pattern(QStringLiteral("\\b(?:https?://|www\\.)[^\\s<>\"]+"),
                                            QRegularExpression::CaseInsensitiveOption);
    for (auto it = pattern.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        QString url = m.captured();
        // A sentence's end is not the link's, nor a closing bracket that was opened before it.
        while (!url.isEmpty()) {
            const QChar last = url.back();
            if (QStringLiteral(".,;:!?'").contains(last)) {
                url.chop(1);
            } else if (last == QLatin1Char(')') &&
                       url.count(QLatin1Char('(')) < url.count(QLatin1Char(')'))) {
                url.chop(1);
            } else {
                break;
            }
        }
        const int length = static_cast<int>(url.size());
        // "www.example.com" opens as a web address; "www." alone or "www.x" is no address.
        if (url.startsWith(QLatin1String("www."), Qt::CaseInsensitive)) {
            if (!url.mid(4).contains(QLatin1Char('.'))) {
                continue;
            }
            url.prepend(QLatin1String("https://"));
        }
        const QUrl parsed(url); // tolerant: people write links with letters such as ş in them
        if (!parsed.isValid() || parsed.host().isEmpty()) {
            continue;
        }
        links.push_back({static_cast<int>(m.capturedStart()), length, url});
    }
    return links;
}

QString formatTimestamp(const core::Value* timestamp) {
    return formatTimestamp(cloud::readTimestamp(timestamp));
}

QString formatTimestamp(const std::optional<core::Timestamp>& t) {
    if (!t) {
        return {};
    }
    return cloud::toLocalTime(*t).dateTime.toString(QStringLiteral("HH:mm"));
}

QString savedImageName(const QUrl& url, const QString& downloadName, const QString& contentType) {
    QString name = downloadName;
    if (name.isEmpty() && url.fileName().contains(QLatin1Char('.'))) {
        name = url.fileName();
    }
    // Stored names start with the sending time: "1734..._kedi.png" is saved as "kedi.png".
    if (const int cut = name.indexOf(QLatin1Char('_')); cut > 0 && name.left(cut).toLongLong() > 0) {
        name = name.mid(cut + 1);
    }
    if (!name.isEmpty()) {
        return name;
    }
    const QString suffix = QMimeDatabase().mimeTypeForName(contentType).preferredSuffix();
    return QStringLiteral("resim.") + (suffix.isEmpty() ? QStringLiteral("png") : suffix);
}

bool isMine(const cloud::MessageDocument& message, const std::optional<cloud::SessionUser>& viewer) {
    if (!message.uid) {
        return !viewer.has_value();
    }
    return viewer && *message.uid == viewer->uid;
}

bool isMine(const core::Map& message, const std::optional<cloud::SessionUser>& viewer) {
    return isMine(cloud::MessageDocument::read(message), viewer);
}

bool isSeenByOthers(const cloud::MessageDocument& message) {
    return std::any_of(message.seenBy.begin(), message.seenBy.end(),
                       [&](const QString& uid) { return uid != message.uid; });
}

bool isSeenByOthers(const core::Map& message) {
    return isSeenByOthers(cloud::MessageDocument::read(message));
}

} // namespace lunvik::screens
