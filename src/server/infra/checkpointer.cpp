#include "server/infra/checkpointer.h"

#include "server/base/log.h"
#include "server/base/thread_name.h"

#include <sqlite3.h>

namespace lunvik::server {

Checkpointer::Checkpointer(sqlite::Database& writer, const std::filesystem::path& file)
    : _writer(writer), _reader(file) {
    _reader.exec("PRAGMA synchronous=FULL");
    // Replaces the automatic checkpoint, which is a hook of the same kind.
    sqlite3_wal_hook(_writer.get(), &Checkpointer::onCommit, this);
    _thread = std::thread([this] {
        nameThisThread("checkpointer");
        run();
    });
}

Checkpointer::~Checkpointer() {
    sqlite3_wal_hook(_writer.get(), nullptr, nullptr);
    {
        std::lock_guard lock(_mutex);
        _stopping = true;
    }
    _wake.notify_one();
    _thread.join();
}

int Checkpointer::onCommit(void* self, sqlite3* db, const char* name, int pages) {
    auto* c = static_cast<Checkpointer*>(self);
    if (pages >= kWriterPages) {
        // Passive: it never waits for the thread's pass, it only finishes what that left.
        (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    } else if (pages >= kWakePages) {
        {
            std::lock_guard lock(c->_mutex);
            c->_requested = true;
        }
        c->_wake.notify_one();
    }
    return SQLITE_OK;
}

void Checkpointer::run() {
    std::unique_lock lock(_mutex);
    for (;;) {
        _wake.wait(lock, [this] { return _stopping || _requested; });
        if (_stopping) {
            return;
        }
        _requested = false;
        lock.unlock();
        const int rc =
            sqlite3_wal_checkpoint_v2(_reader.get(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        // Busy: the writer is finishing a copy itself. Anything else is worth knowing about; the log
        // keeps the data either way.
        if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
            log::warn("checkpoint failed: " + _reader.errorMessage());
        }
        lock.lock();
    }
}

} // namespace lunvik::server
