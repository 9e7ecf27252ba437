#include "server/accounts/sqlite_account_store.h"

#include "core/error.h"

#include <sqlite3.h>
#include <stdexcept>

namespace lunvik::server {
namespace {

using sqlite::Statement;
using sqlite::Use;

constexpr int kSchemaVersion = 1;

} // namespace

SqliteAccountStore::SqliteAccountStore(const std::filesystem::path& file, const ThrottleOptions& throttle,
                                       int signUpsPerAddress, std::chrono::seconds signUpWindow)
    : _file(file), _throttle(throttle), _signUps(signUpsPerAddress, signUpWindow) {
    try {
        _db = sqlite::Database(file);
        _db.exec("PRAGMA journal_mode=WAL", "accounts");
        _db.exec("PRAGMA synchronous=FULL", "accounts");
        int version = 0;
        {
            Statement s(_db, "PRAGMA user_version");
            Use use(s);
            if (use.step() == SQLITE_ROW) {
                version = static_cast<int>(use.columnInt(0));
            }
        }
        if (version > kSchemaVersion) {
            throw std::runtime_error("accounts: " + file.string() + " was written by a newer version (schema " +
                                     std::to_string(version) + ")");
        }
        if (version < kSchemaVersion) {
            _db.exec("BEGIN IMMEDIATE", "accounts");
            _db.exec("CREATE TABLE IF NOT EXISTS accounts ("
                     " uid TEXT PRIMARY KEY,"
                     " email TEXT NOT NULL,"
                     " email_key TEXT NOT NULL UNIQUE,"
                     " password_hash TEXT NOT NULL,"
                     " display_name TEXT NULL,"
                     " photo_url TEXT NULL,"
                     " created_at INTEGER NOT NULL)",
                     "accounts");
            _db.exec("CREATE TABLE IF NOT EXISTS sessions ("
                     " token_hash BLOB PRIMARY KEY,"
                     " uid TEXT NOT NULL,"
                     " created_at INTEGER NOT NULL,"
                     " last_used INTEGER NOT NULL)",
                     "accounts");
            _db.exec("CREATE INDEX IF NOT EXISTS sessions_by_uid ON sessions(uid)", "accounts");
            _db.exec("PRAGMA user_version=1", "accounts");
            _db.exec("COMMIT", "accounts");
        }

        _begin = Statement(_db, "BEGIN IMMEDIATE");
        _commit = Statement(_db, "COMMIT");
        _rollback = Statement(_db, "ROLLBACK");
        _findByEmailKey = Statement(
            _db, "SELECT uid, password_hash, email, display_name, photo_url FROM accounts WHERE email_key = ?1");
        _findByUid = Statement(_db, "SELECT email, display_name, photo_url FROM accounts WHERE uid = ?1");
        _insertAccount = Statement(_db, "INSERT INTO accounts (uid, email, email_key, password_hash, created_at)"
                                        " VALUES (?1, ?2, ?3, ?4, ?5)");
        _updateProfile = Statement(_db, "UPDATE accounts SET display_name = ?2, photo_url = ?3 WHERE uid = ?1");
        _updateHash = Statement(_db, "UPDATE accounts SET password_hash = ?2 WHERE uid = ?1");
        _insertSession = Statement(_db, "INSERT INTO sessions (token_hash, uid, created_at, last_used)"
                                        " VALUES (?1, ?2, ?3, ?3)");
        _findSession = Statement(_db, "SELECT s.uid, s.last_used, a.email, a.display_name, a.photo_url"
                                      " FROM sessions AS s JOIN accounts AS a ON a.uid = s.uid"
                                      " WHERE s.token_hash = ?1");
        _touchSession = Statement(_db, "UPDATE sessions SET last_used = ?2 WHERE token_hash = ?1");
        _deleteSession = Statement(_db, "DELETE FROM sessions WHERE token_hash = ?1");
        _deleteIdleSessions = Statement(_db, "DELETE FROM sessions WHERE last_used <= ?1");
    } catch (...) {
        close();
        throw;
    }
}

SqliteAccountStore::~SqliteAccountStore() {
    close();
}

void SqliteAccountStore::close() {
    // The statements must be finalised before the connection closes.
    for (Statement* s : {&_begin, &_commit, &_rollback, &_findByEmailKey, &_findByUid, &_insertAccount,
                         &_updateProfile, &_updateHash, &_insertSession, &_findSession, &_touchSession,
                         &_deleteSession, &_deleteIdleSessions}) {
        *s = Statement();
    }
    _db.close();
}

void SqliteAccountStore::fail(const std::string& what) const {
    core::fail("unavailable", "accounts, " + what + ": " + _db.errorMessage());
}

std::optional<StoredAccount> SqliteAccountStore::findByEmailKey(const std::string& emailKey) {
    Use use(_findByEmailKey);
    const int rc = use.text(1, emailKey).step();
    if (rc == SQLITE_DONE) {
        return std::nullopt;
    }
    if (rc != SQLITE_ROW) {
        fail("lookup by e-mail");
    }
    return StoredAccount{{use.columnText(0), use.columnText(2), use.columnOptionalText(3), use.columnOptionalText(4)},
                         use.columnText(1)};
}

AccountStore::Created SqliteAccountStore::createAccount(const NewAccount& account, const std::string& tokenHash,
                                                        std::int64_t now) {
    if (Use b(_begin); b.step() != SQLITE_DONE) {
        fail("begin");
    }
    int rc;
    {
        Use insert(_insertAccount);
        rc = insert.text(1, account.uid)
                 .text(2, account.email)
                 .text(3, account.emailKey)
                 .text(4, account.passwordHash)
                 .integer(5, now)
                 .step();
    }
    const int extended = _db.extendedErrorCode();
    bool ok = rc == SQLITE_DONE;
    if (ok) {
        Use session(_insertSession);
        ok = session.bytes(1, tokenHash).text(2, account.uid).integer(3, now).step() == SQLITE_DONE;
    }
    if (ok) {
        Use c(_commit);
        ok = c.step() == SQLITE_DONE;
    }
    if (ok) {
        return Created::Ok;
    }
    const std::string message = _db.errorMessage();
    {
        Use r(_rollback);
        (void)r.step();
    }
    if (rc == SQLITE_CONSTRAINT && extended == SQLITE_CONSTRAINT_UNIQUE) {
        return Created::EmailTaken;
    }
    if (rc == SQLITE_CONSTRAINT && extended == SQLITE_CONSTRAINT_PRIMARYKEY) {
        return Created::UidTaken;
    }
    core::fail("unavailable", "accounts, sign-up: " + message);
}

void SqliteAccountStore::setPasswordHash(const std::string& uid, const std::string& hash) {
    Use use(_updateHash);
    if (use.text(1, uid).text(2, hash).step() != SQLITE_DONE) {
        fail("new password hash");
    }
}

std::optional<core::wire::SessionUser> SqliteAccountStore::updateProfile(const std::string& uid,
                                                                         const ProfileField& displayName,
                                                                         const ProfileField& photoURL) {
    core::wire::SessionUser user;
    {
        Use use(_findByUid);
        const int rc = use.text(1, uid).step();
        if (rc == SQLITE_DONE) {
            return std::nullopt;
        }
        if (rc != SQLITE_ROW) {
            fail("profile lookup");
        }
        user = {uid, use.columnText(0), use.columnOptionalText(1), use.columnOptionalText(2)};
    }
    if (!displayName && !photoURL) {
        return user;
    }
    if (displayName) {
        user.displayName = *displayName;
    }
    if (photoURL) {
        user.photoURL = *photoURL;
    }
    Use use(_updateProfile);
    if (use.text(1, uid).optionalText(2, user.displayName).optionalText(3, user.photoURL).step() != SQLITE_DONE) {
        fail("profile");
    }
    if (_db.changes() == 0) {
        return std::nullopt;
    }
    return user;
}

void SqliteAccountStore::createSession(const std::string& tokenHash, const std::string& uid, std::int64_t now) {
    Use use(_insertSession);
    if (use.bytes(1, tokenHash).text(2, uid).integer(3, now).step() != SQLITE_DONE) {
        fail("new session");
    }
}

std::optional<StoredSession> SqliteAccountStore::findSession(const std::string& tokenHash) {
    Use use(_findSession);
    const int rc = use.bytes(1, tokenHash).step();
    if (rc == SQLITE_DONE) {
        return std::nullopt;
    }
    if (rc != SQLITE_ROW) {
        fail("session lookup");
    }
    return StoredSession{{use.columnText(0), use.columnText(2), use.columnOptionalText(3), use.columnOptionalText(4)},
                         use.columnInt(1)};
}

void SqliteAccountStore::touchSession(const std::string& tokenHash, std::int64_t now) {
    Use use(_touchSession);
    if (use.bytes(1, tokenHash).integer(2, now).step() != SQLITE_DONE) {
        fail("session refresh");
    }
}

void SqliteAccountStore::deleteSession(const std::string& tokenHash) {
    Use use(_deleteSession);
    if (use.bytes(1, tokenHash).step() != SQLITE_DONE) {
        fail("session deletion");
    }
}

void SqliteAccountStore::deleteSessionsUsedBefore(std::int64_t cutoff) {
    Use use(_deleteIdleSessions);
    if (use.integer(1, cutoff).step() != SQLITE_DONE) {
        fail("idle sessions");
    }
}

AccountStore::Admission SqliteAccountStore::admitSignIn(const std::string& emailKey, const std::string& address) {
    return {_throttle.admit(emailKey, address, Throttle::Clock::now()), 0};
}

void SqliteAccountStore::finishSignIn(std::int64_t, const std::string& emailKey, const std::string& address,
                                      Throttle::Outcome outcome) {
    _throttle.finished(emailKey, address, outcome, Throttle::Clock::now());
}

bool SqliteAccountStore::admitSignUp(const std::string& address) {
    return _signUps.admit(address, SignUpThrottle::Clock::now());
}

} // namespace lunvik::server
