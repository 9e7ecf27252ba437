/*
 * Keeps one session as compact JSON in one entry of the credential store. load, save and clear
 * each start a QtKeychain job and return at once; the outcome arrives through the job's finished
 * signal. They share _usable: a failed read or write, or a load without an answer, clears it
 * through giveUp, and from then on this object starts no more jobs.
 */
#include "platform/services/session_store.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QPointer>
#include <QTimer>
#include <memory>
#include <qt6keychain/keychain.h>
#include <utility>

namespace lunvik::services {

Q_LOGGING_CATEGORY(lcSessionStore, "lunvik.cloud.session")

namespace {

// An absent value is left out instead of being written as "", so optionalText can give back
// nullopt for it and an empty string for an empty one.
void setOptional(QJsonObject& object, const char* name, const std::optional<QString>& value) {
    if (value) {
        object.insert(QLatin1String(name), *value);
    }
}

// A missing key and a value that is not a string both give nullopt.
std::optional<QString> optionalText(const QJsonObject& object, const char* name) {
    const QJsonValue value = object.value(QLatin1String(name));
    return value.isString() ? std::optional<QString>(value.toString()) : std::nullopt;
}

} // namespace

void MemorySessionStore::load(std::function<void(std::optional<StoredSession>)> done) {
    // The zero timer runs done after this call has returned. With the store as its context, done
    // is dropped if the store is destroyed first.
    QTimer::singleShot(0, this, [done = std::move(done)] { done(std::nullopt); });
}

KeychainSessionStore::KeychainSessionStore(QString service, QString key, QObject* parent)
    : SessionStore(parent), _service(std::move(service)), _key(std::move(key)) {}

QByteArray KeychainSessionStore::encode(const StoredSession& session) {
    QJsonObject object;
    object.insert(QStringLiteral("token"), QString::fromStdString(session.token));
    object.insert(QStringLiteral("uid"), session.user.uid);
    setOptional(object, "email", session.user.email);
    setOptional(object, "displayName", session.user.displayName);
    setOptional(object, "photoURL", session.user.photoURL);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Needs a JSON object with a non-empty token and uid; the rest is optional. For example,
// {"uid":"u1"} gives an empty token and so nullopt.
std::optional<StoredSession> KeychainSessionStore::decode(const QByteArray& text) {
    const QJsonDocument document = QJsonDocument::fromJson(text);
    if (!document.isObject()) {
        return std::nullopt;
    }
    const QJsonObject object = document.object();
    const QString token = object.value(QStringLiteral("token")).toString();
    const QString uid = object.value(QStringLiteral("uid")).toString();
    if (token.isEmpty() || uid.isEmpty()) {
        return std::nullopt;
    }
    return StoredSession{token.toStdString(),
                         {uid, optionalText(object, "email"), optionalText(object, "displayName"),
                          optionalText(object, "photoURL")}};
}

// Only the first call logs; later failures of jobs already running return early.
void KeychainSessionStore::giveUp(const QString& why) {
    if (!_usable) {
        return;
    }
    _usable = false;
    qCWarning(lcSessionStore).noquote()
        << "the system credential store is not usable (" + why +
               "); the session is kept in memory only and the next start asks to sign in again";
}

void KeychainSessionStore::load(std::function<void(std::optional<StoredSession>)> done) {
    if (!_usable) {
        QTimer::singleShot(0, this, [done = std::move(done)] { done(std::nullopt); });
        return;
    }
    // Whichever comes first, the answer or the time-out, is the one used.
    auto answer = std::make_shared<std::function<void(std::optional<StoredSession>)>>(std::move(done));
    auto* job = new QKeychain::ReadPasswordJob(_service, this);
    job->setKey(_key);
    // With the fallback off, the job fails when there is no secure store, instead of writing or
    // reading the secret in plain settings.
    job->setInsecureFallback(false);
    const QPointer<KeychainSessionStore> self(this);
    connect(job, &QKeychain::Job::finished, this, [self, answer](QKeychain::Job* finished) {
        // Empty once the time-out has answered: a late result is ignored, even a good one.
        if (!*answer) {
            return;
        }
        // Emptied before the call, so the other path finds nothing left to deliver.
        const auto deliver = std::exchange(*answer, nullptr);
        auto* read = static_cast<QKeychain::ReadPasswordJob*>(finished);
        // The normal case when nothing has been kept; the store stays usable.
        if (read->error() == QKeychain::EntryNotFound) {
            deliver(std::nullopt);
            return;
        }
        if (read->error() != QKeychain::NoError) {
            self->giveUp(read->errorString());
            deliver(std::nullopt);
            return;
        }
        std::optional<StoredSession> session = decode(read->binaryData());
        if (!session) {
            qCWarning(lcSessionStore) << "the kept session cannot be read; it is forgotten";
            // Removes the unreadable entry so the next start does not meet it again. The store
            // itself works, so later saves still go to it.
            self->clear();
        }
        deliver(std::move(session));
    });
    // Covers a store that never answers, such as one waiting on an unlock prompt. The job is left
    // running. 5000 ms / 1000 makes the log say "no answer within 5 s".
    QTimer::singleShot(kAnswerTimeout, this, [self, answer] {
        if (const auto deliver = std::exchange(*answer, nullptr)) {
            self->giveUp(QStringLiteral("no answer within %1 s").arg(kAnswerTimeout.count() / 1000));
            deliver(std::nullopt);
        }
    });
    job->start();
}

void KeychainSessionStore::save(const StoredSession& session) {
    if (!_usable) {
        return;
    }
    // QtKeychain jobs delete themselves after finished unless told otherwise, so none is deleted
    // here.
    auto* job = new QKeychain::WritePasswordJob(_service, this);
    job->setKey(_key);
    job->setInsecureFallback(false);
    job->setBinaryData(encode(session));
    connect(job, &QKeychain::Job::finished, this, [this](QKeychain::Job* finished) {
        if (finished->error() != QKeychain::NoError) {
            giveUp(finished->errorString());
        }
    });
    job->start();
}

void KeychainSessionStore::clear() {
    if (!_usable) {
        return;
    }
    auto* job = new QKeychain::DeletePasswordJob(_service, this);
    job->setKey(_key);
    job->setInsecureFallback(false);
    connect(job, &QKeychain::Job::finished, this, [this](QKeychain::Job* finished) {
        const QKeychain::Error error = finished->error();
        // An entry that was not there counts as removed. Other errors are logged but leave the
        // store in use, unlike a failed read or write.
        if (error != QKeychain::NoError && error != QKeychain::EntryNotFound) {
            // The entry may still be there: say so, since the next start would resume it.
            qCWarning(lcSessionStore).noquote()
                << "could not remove the kept session from the credential store:" << finished->errorString();
        }
    });
    job->start();
}

} // namespace lunvik::services
