#include "server/infra/sqlite.h"

#include "core/error.h"

#include <sqlite3.h>
#include <utility>

namespace lunvik::server::sqlite {

static_assert(kRow == SQLITE_ROW && kDone == SQLITE_DONE);

namespace {

[[noreturn]] void unavailable(std::string_view what, const std::string& message) {
    core::fail("unavailable", std::string(what) + ": " + message);
}

} // namespace

Database::Database(const std::filesystem::path& file) {
    if (sqlite3_open_v2(file.c_str(), &_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        std::string message = _db ? sqlite3_errmsg(_db) : "out of memory";
        sqlite3_close(_db);
        _db = nullptr;
        unavailable("cannot open " + file.string(), message);
    }
    sqlite3_busy_timeout(_db, kBusyTimeoutMs);
}

Database::~Database() {
    close();
}

Database::Database(Database&& other) noexcept : _db(std::exchange(other._db, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
    std::swap(_db, other._db);
    return *this;
}

void Database::exec(const char* sql, std::string_view what) {
    char* error = nullptr;
    if (sqlite3_exec(_db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        std::string message = error ? error : errorMessage();
        sqlite3_free(error);
        unavailable(what, message);
    }
}

std::string Database::errorMessage() const {
    return _db ? sqlite3_errmsg(_db) : "no database";
}

int Database::extendedErrorCode() const {
    return _db ? sqlite3_extended_errcode(_db) : SQLITE_MISUSE;
}

std::int64_t Database::changes() const {
    return sqlite3_changes64(_db);
}

bool Database::inTransaction() const {
    return _db && !sqlite3_get_autocommit(_db);
}

void Database::close() {
    // _v2: a statement someone still holds keeps the connection until it is finalized.
    sqlite3_close_v2(std::exchange(_db, nullptr));
}

Statement::Statement(const Database& db, const char* sql) {
    if (sqlite3_prepare_v3(db.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &_stmt, nullptr) != SQLITE_OK) {
        unavailable("cannot prepare a statement", db.errorMessage());
    }
}

Statement::~Statement() {
    sqlite3_finalize(_stmt);
}

Statement::Statement(Statement&& other) noexcept : _stmt(std::exchange(other._stmt, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    std::swap(_stmt, other._stmt);
    return *this;
}

Use::~Use() {
    sqlite3_reset(_s);
    sqlite3_clear_bindings(_s);
}

Use& Use::text(int index, std::string_view value) {
    sqlite3_bind_text(_s, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    return *this;
}

Use& Use::keptText(int index, std::string_view value) {
    sqlite3_bind_text(_s, index, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    return *this;
}

Use& Use::optionalText(int index, const std::optional<std::string>& value) {
    if (value) {
        return text(index, *value);
    }
    sqlite3_bind_null(_s, index);
    return *this;
}

Use& Use::bytes(int index, std::string_view value) {
    if (value.empty()) {
        sqlite3_bind_zeroblob(_s, index, 0);
    } else {
        sqlite3_bind_blob(_s, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    }
    return *this;
}

Use& Use::blob(int index, const std::vector<unsigned char>& value) {
    return bytes(index, std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
}

Use& Use::integer(int index, std::int64_t value) {
    sqlite3_bind_int64(_s, index, value);
    return *this;
}

int Use::step() {
    return sqlite3_step(_s);
}

std::string Use::columnText(int column) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(_s, column));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(_s, column))) : std::string();
}

std::optional<std::string> Use::columnOptionalText(int column) const {
    if (sqlite3_column_type(_s, column) == SQLITE_NULL) {
        return std::nullopt;
    }
    return columnText(column);
}

std::int64_t Use::columnInt(int column) const {
    return sqlite3_column_int64(_s, column);
}

} // namespace lunvik::server::sqlite
