// Child processes for the tests' and benchmarks' own servers (PostgreSQL, nats-server, HAProxy):
// spawned with their output in a log file, waited for with a timeout, stopped by signal; plus the
// temporary folders and loopback ports they use. Linux only.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace lunvik::test {

// Who a child runs as. Some servers (initdb, postgres) refuse to run as root.
struct RunAs {
    bool drop = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

// No change when this process is not root; as root, the first of `accounts` that exists. Throws
// std::runtime_error when none does.
[[nodiscard]] RunAs unprivilegedAccount(std::initializer_list<const char*> accounts = {"postgres", "nobody"});

struct SpawnOptions {
    std::filesystem::path workDir{}; // empty: this process's
    std::filesystem::path log{};     // stdout and stderr, appended; empty: /dev/null
    RunAs as{};
    // Sent to the child when the thread that spawned it ends, so that a crashed or killed test leaves
    // no server behind. The kernel ties it to the thread, not the process: spawn from a thread that
    // outlives the child (a test's own thread does).
    int deathSignal = SIGTERM;
};

// The path of an executable `name` in /usr/sbin, /usr/bin, /usr/local/bin or then on PATH; "" when
// there is none.
[[nodiscard]] std::string findProgram(std::string_view name);

// "exit code N" or "signal N" for a waitpid status.
[[nodiscard]] std::string describeExit(int status);

// The last `lines` lines of `file` from byte `from` on, each on a line of its own after "  | "; ""
// when there are none.
[[nodiscard]] std::string logTail(const std::filesystem::path& file, std::size_t lines = 15,
                                  std::uintmax_t from = 0);

// One child; the environment is only PATH and LANG=C, descriptors other than 0-2 are not inherited,
// signal dispositions and mask are the defaults.
class ChildProcess {
public:
    ChildProcess() = default;
    // argv[0] is the program's path. Throws std::runtime_error when the log cannot be opened or fork
    // fails; a failing exec shows as exit code 127.
    ChildProcess(const std::vector<std::string>& argv, const SpawnOptions& options);
    ~ChildProcess(); // SIGKILL and reap, when still running: owners stop their server gracefully first
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    [[nodiscard]] pid_t pid() const { return _pid; }
    // Started and not reaped yet (it may have exited since the last wait).
    [[nodiscard]] bool running() const { return _pid > 0; }
    // The waitpid status once reaped.
    [[nodiscard]] int status() const { return _status; }

    // False when not running or the signal could not be sent.
    bool signal(int signal) const;
    // True once reaped within `timeout` (at once when it already was); a zero timeout only looks.
    bool wait(std::chrono::milliseconds timeout);
    // `first`, then SIGKILL after `grace`. True when it ended before the SIGKILL.
    bool stop(int first, std::chrono::milliseconds grace);

    // The end of what this run wrote to its log (a log shared by several runs is read from this one's
    // start), for error messages.
    [[nodiscard]] std::string logTail(std::size_t lines = 15) const;

private:
    void kill();

    pid_t _pid = -1;
    int _status = 0;
    std::filesystem::path _log;
    std::uintmax_t _logFrom = 0;
};

// A fresh folder under the system's temporary one, removed with everything in it on destruction.
class TempFolder {
public:
    // The folder is named `prefix` plus six random characters; when `owner.drop`, it belongs to that
    // account (so that a server running as it can write there).
    explicit TempFolder(std::string_view prefix, const RunAs& owner = {});
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return _path; }

private:
    std::filesystem::path _path;
};

// A port on 127.0.0.1 that nothing is bound to, below the kernel's range for outgoing connections:
// a server stopped and started again on it cannot find it taken by some client's local port.
[[nodiscard]] std::uint16_t freeLoopbackPort();

// Whether a TCP connect to 127.0.0.1:`port` succeeds now.
[[nodiscard]] bool acceptsTcp(std::uint16_t port);

struct LoopbackReply {
    int status = 0;
    std::string body;
};

// GET `target` from 127.0.0.1:`port` over HTTP/1.1 on a connection of its own, the body as it came
// (not de-chunked); nothing when the connection fails, times out or the answer is not HTTP.
[[nodiscard]] std::optional<LoopbackReply>
loopbackGet(std::uint16_t port, const std::string& target,
            std::chrono::milliseconds timeout = std::chrono::seconds(5));

} // namespace lunvik::test
