// Where a signed-in session is kept from one run to the next: the system's credential store through
// QtKeychain (the Credential Manager on Windows, the Secret Service on Linux), never a plain file,
// since the token is as good as the password. Without a store that answers, the session lives in the
// authentication client's memory only, and the log says so.
#pragma once

#include "cloud/auth.h"

#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace lunvik::services {

struct StoredSession {
    std::string token;
    cloud::SessionUser user; // as last known, so that a start without the server can show it
    bool operator==(const StoredSession&) const = default;
};

class SessionStore : public QObject {
    Q_OBJECT
public:
    explicit SessionStore(QObject* parent = nullptr) : QObject(parent) {}

    // Reads what an earlier run kept and calls done once, from the event loop (never inside this
    // call): the session, or nullopt when there is none or it cannot be read.
    virtual void load(std::function<void(std::optional<StoredSession>)> done) = 0;
    // Keeps `session` in place of any earlier one; clear() forgets it. Both finish in the background,
    // in the order they were asked for.
    virtual void save(const StoredSession& session) = 0;
    virtual void clear() = 0;
};

// Keeps nothing: every run starts signed out.
class MemorySessionStore final : public SessionStore {
    Q_OBJECT
public:
    explicit MemorySessionStore(QObject* parent = nullptr) : SessionStore(parent) {}
    void load(std::function<void(std::optional<StoredSession>)> done) override;
    void save(const StoredSession&) override {}
    void clear() override {}
};

// One entry of the credential store, named by `service` and `key`. The first failure or a load that
// gets no answer within kAnswerTimeout turns it into a MemorySessionStore for the rest of the run.
class KeychainSessionStore final : public SessionStore {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kAnswerTimeout{5000};

    KeychainSessionStore(QString service, QString key, QObject* parent = nullptr);
    void load(std::function<void(std::optional<StoredSession>)> done) override;
    void save(const StoredSession& session) override;
    void clear() override;

    // False once the store has failed and sessions stay in memory.
    [[nodiscard]] bool usable() const { return _usable; }
    [[nodiscard]] const QString& service() const { return _service; }
    [[nodiscard]] const QString& key() const { return _key; }

    // The entry's text, and reading it back (tests).
    [[nodiscard]] static QByteArray encode(const StoredSession& session);
    [[nodiscard]] static std::optional<StoredSession> decode(const QByteArray& text);

private:
    void giveUp(const QString& why);

    QString _service;
    QString _key;
    bool _usable = true;
};

} // namespace lunvik::services
