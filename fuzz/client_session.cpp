// One request frame from a signed-in client, handled end to end in process: decoded, checked against
// the access rules and carried out by the real engine and accounts on storage in a temporary folder.
// Whatever the frame, the session answers or asks to close, and nothing throws or crashes.
#include "server/session/client_session.h"

#include "core/codec.h"
#include "fuzz_support.h"
#include "server/accounts/accounts.h"
#include "server/app/wiring.h"
#include "server/base/log.h"
#include "server/delivery/outbox.h"
#include "server/documents/engine.h"
#include "server/push/push.h"
#include "server/session/session_registry.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unistd.h>

namespace {

using namespace lunvik;
using namespace lunvik::server;

// The connection's strand, played by the fuzzing thread.
class Strand {
public:
    void post(std::function<void()> fn) {
        {
            std::lock_guard lock(_mutex);
            _queue.push_back(std::move(fn));
        }
        _wake.notify_one();
    }

    // Runs what is posted until `done` holds; false after a long wait (a lost answer).
    bool runUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done()) {
            std::function<void()> next;
            {
                std::unique_lock lock(_mutex);
                if (!_wake.wait_until(lock, deadline, [&] { return !_queue.empty(); })) {
                    return false;
                }
                next = std::move(_queue.front());
                _queue.pop_front();
            }
            next();
        }
        return true;
    }

private:
    std::mutex _mutex;
    std::condition_variable _wake;
    std::deque<std::function<void()>> _queue;
};

struct World {
    World() {
        log::setLevel(log::Level::Error);
        char pattern[] = "/tmp/lunvik-fuzz-XXXXXX";
        LUNVIK_FUZZ_CHECK(mkdtemp(pattern) != nullptr);
        dir = pattern;
        const Wiring wiring({});
        engine = wiring.engine(EngineOptions{}, dir / "documents.sqlite");
        AccountsOptions accountOptions;
        accountOptions.databaseFile = dir / "accounts.sqlite";
        accounts = wiring.accounts(accountOptions);
        push = wiring.push(PushOptions{});
        token = signUp();
    }
    ~World() {
        push.reset();
        accounts.reset();
        engine.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    std::string signUp() {
        std::mutex m;
        std::condition_variable cv;
        std::optional<AuthResult> result;
        accounts->signUp("fuzz-" + std::to_string(++accountsMade) + "@example.com", "fuzz-password", "fuzz",
                         [&](AuthResult r) {
                             std::lock_guard lock(m);
                             result = std::move(r);
                             cv.notify_one();
                         });
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return result.has_value(); });
        auto* ok = std::get_if<AuthOutcome>(&*result);
        LUNVIK_FUZZ_CHECK(ok != nullptr);
        return ok->token;
    }

    // Returns once the engine has done everything queued before.
    void drainEngine() {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        engine->read(core::Path::parse("users/nobody"), [&](core::MapPtr) {
            std::lock_guard lock(m);
            done = true;
            cv.notify_one();
        });
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return done; });
    }

    std::filesystem::path dir;
    std::unique_ptr<Engine> engine;
    std::unique_ptr<Accounts> accounts;
    std::unique_ptr<PushHub> push;
    SessionRegistry sessions;
    std::string token;
    int accountsMade = 0;
};

World& world() {
    static World w;
    return w;
}

// Hands one message to the session and waits for it to be handled.
void handle(Strand& strand, ClientSession& session, std::string_view text) {
    bool handled = false;
    session.handle(text, [&](std::optional<CloseRequest> close) {
        LUNVIK_FUZZ_CHECK(!close || close->code == CloseRequest::kBadPayload ||
                          close->code == CloseRequest::kPolicy);
        handled = true;
    });
    LUNVIK_FUZZ_CHECK(strand.runUntil([&] { return handled; })); // else an answer never came
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    World& w = world();
    // Shared with the session's posts: a session's later checks (of its session's expiry) may still
    // post after this input is done, into a strand nobody runs any more.
    auto shared = std::make_shared<Strand>();
    Strand& strand = *shared;
    auto outbox = std::make_shared<Outbox>(64u << 20);
    auto session = std::make_shared<ClientSession>(
        SessionServices{*w.engine, *w.accounts, w.sessions, w.push.get()}, outbox, "fuzz",
        [shared](std::function<void()> fn) { shared->post(std::move(fn)); });
    handle(strand, *session, core::codec::encodeRequest({1, core::wire::Resume{w.token}}));
    LUNVIK_FUZZ_CHECK(session->uid().has_value());
    const std::string_view frame = fuzz::text(data, size);
    handle(strand, *session, frame);
    // A frame that signed out ended the session: the next input runs in a new one.
    if (!session->uid()) {
        w.token = w.signUp();
    }
    w.drainEngine();
    session->finish();
    std::string out;
    while (outbox->take(out) == Outbox::Next::Write) {
    }
    return 0;
}
