// A real lunvik-cloud process for tests: started with fork/exec on a temporary data folder, its
// address read from the first line of its stdout, its stderr kept in a file for failure reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace lunvik::test {

// The path of the server binary under test (from the build), or $LUNVIK_CLOUD_BINARY when set.
[[nodiscard]] std::string cloudBinary();

struct ServerOptions {
    std::string listen = "127.0.0.1:0";
    // Appended after --listen, --data-dir and --log-level (and --signups-per-address 0 unless given:
    // all test clients share one address).
    std::vector<std::string> extraArgs;
    std::string logLevel = "info";
    std::chrono::seconds startTimeout{20};
    int maxOpenFiles = 0; // when set, the server's descriptor limit (soft and hard)
    // When set, the --data-dir (made if missing, left in place at the end) instead of a temporary one.
    std::filesystem::path dataDir;
};

// A process's resident memory, in bytes (0 when it cannot be read).
[[nodiscard]] std::size_t residentBytes(pid_t pid);

// How a process ended: exit code, or 128 + signal number when a signal ended it; -1 when it had to be
// killed because it did not stop in time.
using ExitCode = int;

class ServerProcess {
public:
    // Starts the server at once; throws std::runtime_error (with the server's stderr) when it does not
    // print its address in time or dies first.
    explicit ServerProcess(ServerOptions options = {});
    ~ServerProcess(); // stops the server if it still runs and removes the temporary folder
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    [[nodiscard]] const std::string& host() const { return _host; }
    [[nodiscard]] std::uint16_t port() const { return _port; }
    [[nodiscard]] std::string address() const; // HOST:PORT
    [[nodiscard]] const std::string& firstLine() const { return _firstLine; }
    [[nodiscard]] bool running() const { return _pid > 0; }
    [[nodiscard]] pid_t pid() const { return _pid; }

    // The folder passed as --data-dir; a temporary one's parent holds the logs.
    [[nodiscard]] const std::filesystem::path& dataDir() const { return _dataDir; }
    // Everything the server wrote on stderr so far, over all its runs.
    [[nodiscard]] std::string stderrText() const;

    // SIGTERM, then wait (SIGKILL after `timeout`).
    ExitCode stop(std::chrono::seconds timeout = std::chrono::seconds(20));
    // SIGKILL, then wait.
    ExitCode kill9();
    // Starts again on the same data folder and, when possible, the same port (retrying while the old
    // socket lingers, then taking any free port); stops a running server first.
    void restart();

    // Leaves the temporary folder in place at destruction (to look at after a failure).
    void keepFiles() { _keepFiles = true; }

private:
    void launch(const std::string& listen);
    [[nodiscard]] bool tryLaunch(const std::string& listen, std::string& failure);
    ExitCode waitExit(std::chrono::milliseconds timeout);

    ServerOptions _options;
    std::filesystem::path _root;
    std::filesystem::path _dataDir;
    std::filesystem::path _stdoutFile;
    std::filesystem::path _stderrFile;
    pid_t _pid = -1;
    std::string _firstLine;
    std::string _host;
    std::uint16_t _port = 0;
    bool _keepFiles = false;
};

// Runs the server binary with `args` to its end (killed after `timeout`), for start-up checks that
// expect it to refuse. Output is stdout and stderr together.
struct RunResult {
    ExitCode exitCode = -1;
    std::string output;
};
[[nodiscard]] RunResult runCloudToExit(const std::vector<std::string>& args,
                                       std::chrono::seconds timeout = std::chrono::seconds(20));

// A fresh temporary folder under $TMPDIR or /tmp, removed by the destructor.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "lunvik-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] const std::filesystem::path& path() const { return _path; }

private:
    std::filesystem::path _path;
};

} // namespace lunvik::test
