// Copies a database's write-ahead log back into its file on a thread of its own, so that commits on
// the writing connection never wait for that copy and its fsync.
#pragma once

#include "server/infra/sqlite.h"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <thread>

namespace lunvik::server {

class Checkpointer {
public:
    // Takes over checkpointing from `writer`'s automatic one. `writer` must outlive this object
    // and be used by one thread only: the hook runs on it after each commit.
    Checkpointer(sqlite::Database& writer, const std::filesystem::path& file);
    ~Checkpointer();
    Checkpointer(const Checkpointer&) = delete;
    Checkpointer& operator=(const Checkpointer&) = delete;

    // Pages in the log that wake the thread (SQLite's automatic default).
    static constexpr int kWakePages = 1000;
    // Pages at which the writer finishes the copy itself: under a steady load the thread's passes
    // never catch up with the last commit, and the log restarts only once all of it is copied.
    static constexpr int kWriterPages = 16000;

private:
    static int onCommit(void* self, struct sqlite3* db, const char* name, int pages);
    void run();

    sqlite::Database& _writer;
    sqlite::Database _reader;
    std::mutex _mutex;
    std::condition_variable _wake;
    bool _requested = false;
    bool _stopping = false;
    std::thread _thread;
};

} // namespace lunvik::server
