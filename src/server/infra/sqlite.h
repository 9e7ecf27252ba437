// The thin SQLite layer of the three stores (documents, accounts, files): an open database, cached
// statements, and one use of a statement. Failures are core::Error("unavailable") with SQLite's words.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace lunvik::server::sqlite {

// How long a statement waits for a lock held by another connection to the same file.
inline constexpr int kBusyTimeoutMs = 5000;

class Database {
public:
    Database() = default;
    // Read-write, created when missing, with the busy timeout set.
    explicit Database(const std::filesystem::path& file);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    Database(Database&& other) noexcept;
    Database& operator=(Database&& other) noexcept;

    [[nodiscard]] sqlite3* get() const { return _db; }
    [[nodiscard]] explicit operator bool() const { return _db != nullptr; }
    // Runs one or more statements; `what` opens the error message.
    void exec(const char* sql, std::string_view what = "storage");
    // SQLite's words for the last failure on this connection.
    [[nodiscard]] std::string errorMessage() const;
    [[nodiscard]] int extendedErrorCode() const;
    // Rows changed by the last statement.
    [[nodiscard]] std::int64_t changes() const;
    [[nodiscard]] bool inTransaction() const;
    // Statements must be finalized first.
    void close();

private:
    sqlite3* _db = nullptr;
};

// A prepared statement kept for the life of its owner; finalized when it goes.
class Statement {
public:
    Statement() = default;
    Statement(const Database& db, const char* sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    [[nodiscard]] sqlite3_stmt* get() const { return _stmt; }

private:
    sqlite3_stmt* _stmt = nullptr;
};

// One use of a statement: bindings and cursor are reset however the use ends. Indexes count from 1,
// columns from 0, as in SQLite.
class Use {
public:
    explicit Use(const Statement& s) : _s(s.get()) {}
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    Use& text(int index, std::string_view value);
    // Not copied: `value` must outlive this use. For large values (a document) bound once.
    Use& keptText(int index, std::string_view value);
    Use& optionalText(int index, const std::optional<std::string>& value);
    // A blob compares byte by byte. Empty is a zero-length blob, not NULL.
    Use& bytes(int index, std::string_view value);
    Use& blob(int index, const std::vector<unsigned char>& value);
    Use& integer(int index, std::int64_t value);

    // SQLITE_ROW, SQLITE_DONE or an error code.
    [[nodiscard]] int step();
    [[nodiscard]] std::string columnText(int column) const;
    [[nodiscard]] std::optional<std::string> columnOptionalText(int column) const;
    [[nodiscard]] std::int64_t columnInt(int column) const;

private:
    sqlite3_stmt* _s;
};

// Result codes the callers test, without pulling in sqlite3.h.
inline constexpr int kRow = 100;  // SQLITE_ROW
inline constexpr int kDone = 101; // SQLITE_DONE

} // namespace lunvik::server::sqlite
