/*
 * Starts the server binary with fork and exec, learns its address from the first line it prints,
 * and ends it by signal. ServerProcess keeps one server's folder, log files and options across
 * runs: tryLaunch() starts a run and fills in _pid, _host and _port, and waitExit() reaps the
 * process and resets _pid, which is what running() looks at. runCloudToExit() uses the same
 * spawn() and waitFor() helpers for runs that should end by themselves. A process must be reaped
 * through waitFor() just once, since its pid means nothing afterwards.
 */
#include "support/server_process.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#ifndef LUNVIK_CLOUD_BINARY
#define LUNVIK_CLOUD_BINARY "lunvik-cloud"
#endif

namespace lunvik::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

fs::path makeTempDir(const std::string& prefix) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = (base != nullptr && *base != '\0' ? std::string(base) : std::string("/tmp")) + "/" +
                          prefix + "-XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs a writable, null-terminated
    // copy. With TMPDIR unset and the prefix lunvik-run, the pattern is /tmp/lunvik-run-XXXXXX.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary folder from " + pattern + ": " +
                                 std::strerror(errno));
    }
    return fs::path(buffer.data());
}

// Exit code 3 stays 3, while death by SIGKILL (9) gives 137 and by SIGTERM (15) gives 143. A
// server that itself exits with 137 looks the same as a killed one.
ExitCode decodeStatus(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return -1;
}

// Waits for `pid` up to `timeout`; nullopt while it still runs.
std::optional<ExitCode> waitFor(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The process is checked before the clock, so a zero timeout still makes one check;
    // tryLaunch() uses that to poll.
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return decodeStatus(status);
        }
        // Any error but an interrupted call, such as a pid that is no longer our child, gives -1
        // rather than waiting for the deadline.
        if (done < 0 && errno != EINTR) {
            return -1;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(5ms);
    }
}

// Forks and execs `argv` with stdout and stderr going to the given descriptors. The child dies with
// the test process, and inherits none of its other descriptors (open client sockets would otherwise
// keep connections alive after a test closed them).
pid_t spawn(const std::vector<std::string>& args, int outFd, int errFd, int maxOpenFiles = 0) {
    // The pointers borrow the strings in `args`, which outlive the exec. The array is built before
    // the fork because a child of a multithreaded process should not allocate memory.
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
    }
    // Linux ties the death signal to the thread that forked, so a server should be started from a
    // thread that outlives it. The parent check covers a test process that died before prctl took
    // effect: no signal would come then, so the child leaves by itself.
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) {
            ::_exit(127);
        }
        // The dup2 copies do not inherit close-on-exec, so descriptors 0 to 2 stay open in the
        // server while everything from 3 up is closed. SIGPIPE goes back to its default because an
        // ignored signal would stay ignored across exec.
        const int nullFd = ::open("/dev/null", O_RDONLY);
        ::dup2(nullFd, 0);
        ::dup2(outFd, 1);
        ::dup2(errFd, 2);
        ::syscall(SYS_close_range, 3U, ~0U, 0U);
        ::signal(SIGPIPE, SIG_DFL);
        // Zero keeps the limit inherited from the test process. Lowering the hard limit too stops
        // an unprivileged server from raising its own limit again.
        if (maxOpenFiles > 0) {
            const rlimit limit{static_cast<rlim_t>(maxOpenFiles), static_cast<rlim_t>(maxOpenFiles)};
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        ::execv(argv[0], argv.data());
        // Reached when execv fails, as it does not return otherwise. The text lands in the
        // server's stderr file, and _exit skips the parent's exit handlers and its copied stdio
        // buffers.
        const char message[] = "exec of the server binary failed\n";
        [[maybe_unused]] auto written = ::write(2, message, sizeof message - 1);
        ::_exit(127);
    }
    return pid;
}

void splitAddress(const std::string& line, std::string& host, std::uint16_t& port) {
    // The last colon is the separator, because an IPv6 host has colons of its own: [::1]:8080
    // gives host ::1 and port 8080.
    const auto colon = line.rfind(':');
    if (colon == std::string::npos || colon + 1 >= line.size()) {
        throw std::runtime_error("the server's first line is not HOST:PORT: \"" + line + "\"");
    }
    host = line.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    const std::string digits = line.substr(colon + 1);
    // At most five digits keeps stoul far from overflow; 99999 still passes here and is refused by
    // the range check below.
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 5) {
        throw std::runtime_error("the server's first line is not HOST:PORT: \"" + line + "\"");
    }
    const unsigned long value = std::stoul(digits);
    if (value == 0 || value > 65535) {
        throw std::runtime_error("the server's first line has no usable port: \"" + line + "\"");
    }
    port = static_cast<std::uint16_t>(value);
}

} // namespace

// The environment variable wins over the path built in, and an empty one counts as unset. The
// result goes to execv, which does not search PATH, so a bare name means a file in the working
// directory.
std::string cloudBinary() {
    const char* fromEnv = std::getenv("LUNVIK_CLOUD_BINARY");
    return fromEnv != nullptr && *fromEnv != '\0' ? std::string(fromEnv) : std::string(LUNVIK_CLOUD_BINARY);
}

TempDir::TempDir(const std::string& prefix) : _path(makeTempDir(prefix)) {}

TempDir::~TempDir() {
    // The error_code form keeps remove_all from throwing, which would end the program if it
    // happened in a destructor.
    std::error_code ignored;
    fs::remove_all(_path, ignored);
}

ServerProcess::ServerProcess(ServerOptions options) : _options(std::move(options)) {
    _root = makeTempDir("lunvik-cloud");
    _dataDir = _options.dataDir.empty() ? _root / "data" : _options.dataDir;
    _stdoutFile = _root / "stdout.log";
    _stderrFile = _root / "stderr.log";
    fs::create_directories(_dataDir);
    try {
        launch(_options.listen);
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(_root, ignored);
        throw;
    }
}

// Stopping comes first, so that the server is not writing into the folder while it is removed. A
// failure to stop is swallowed because a destructor must not throw.
ServerProcess::~ServerProcess() {
    try {
        if (running()) {
            stop();
        }
    } catch (...) {
    }
    if (!_keepFiles) {
        std::error_code ignored;
        fs::remove_all(_root, ignored);
    }
}

std::string ServerProcess::address() const {
    return _host + ":" + std::to_string(_port);
}

std::string ServerProcess::stderrText() const {
    return readFile(_stderrFile);
}

void ServerProcess::launch(const std::string& listen) {
    std::string failure;
    if (!tryLaunch(listen, failure)) {
        throw std::runtime_error("lunvik-cloud did not start: " + failure + "\n---- server stderr ----\n" +
                                 stderrText());
    }
}

// Returns false with `failure` set, and the child reaped or killed, when the server exits early or
// stays silent, so restart() can try again. It throws when the log files, the fork or the address
// line fail, and that ends the retries.
bool ServerProcess::tryLaunch(const std::string& listen, std::string& failure) {
    std::vector<std::string> args{cloudBinary(),     "--listen",    listen,           "--data-dir",
                                  _dataDir.string(), "--log-level", _options.logLevel};
    // Every test client shares one address, which the production limit on sign-ups would refuse
    // within a few tests; the suites that test that limit pass the flag themselves.
    if (std::find(_options.extraArgs.begin(), _options.extraArgs.end(), "--signups-per-address") ==
        _options.extraArgs.end()) {
        args.insert(args.end(), {"--signups-per-address", "0"});
    }
    args.insert(args.end(), _options.extraArgs.begin(), _options.extraArgs.end());

    // Stdout is truncated on each launch, or the loop below would read the address of the previous
    // run. Stderr is appended to, so stderrText() covers all runs, and the banner marks where each
    // one begins.
    const int outFd = ::open(_stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int errFd = ::open(_stderrFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (outFd < 0 || errFd < 0) {
        throw std::runtime_error("cannot open the server's log files in " + _root.string());
    }
    std::string banner = "---- test harness: starting";
    for (const auto& arg : args) {
        banner += " " + arg;
    }
    banner += "\n";
    [[maybe_unused]] auto written = ::write(errFd, banner.data(), banner.size());
    pid_t pid = -1;
    try {
        pid = spawn(args, outFd, errFd, _options.maxOpenFiles);
    } catch (...) {
        ::close(outFd);
        ::close(errFd);
        throw;
    }
    ::close(outFd);
    ::close(errFd);

    // Stdout goes to a file rather than a pipe, so it can never fill up and block the server; the
    // first line is read from there.
    const auto deadline = std::chrono::steady_clock::now() + _options.startTimeout;
    for (;;) {
        // The file is read before the exit check, so a server whose line is already there counts
        // as started even if it has just ended. A line without its newline may be half written and
        // is left for the next round.
        const std::string out = readFile(_stdoutFile);
        const auto newline = out.find('\n');
        if (newline != std::string::npos) {
            _firstLine = out.substr(0, newline);
            if (!_firstLine.empty() && _firstLine.back() == '\r') {
                _firstLine.pop_back();
            }
            // Set before the address is parsed, because kill9() throws when running() is false and
            // the child would then be left behind.
            _pid = pid;
            try {
                splitAddress(_firstLine, _host, _port);
            } catch (...) {
                kill9();
                throw;
            }
            return true;
        }
        if (auto exited = waitFor(pid, 0ms)) {
            failure = "it exited with code " + std::to_string(*exited) + " before printing its address";
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            (void)waitFor(pid, 5000ms);
            failure = "it printed no address within " + std::to_string(_options.startTimeout.count()) + " s";
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
}

// The caller must have a live _pid and have sent its signal. A server that outstays the timeout is
// killed and reported as -1, not 137, so a test can tell a hang from a requested kill. Clearing
// _pid keeps later calls from signalling a number the system may have given to another process.
ExitCode ServerProcess::waitExit(std::chrono::milliseconds timeout) {
    auto code = waitFor(_pid, timeout);
    if (!code) {
        ::kill(_pid, SIGKILL);
        (void)waitFor(_pid, 5000ms);
        code = -1;
    }
    _pid = -1;
    return *code;
}

ExitCode ServerProcess::stop(std::chrono::seconds timeout) {
    // running() tells whether the process has been reaped, not whether it is alive. A server that
    // crashed on its own still counts as running, and stop() then returns the code it ended with,
    // since an unreaped pid is not reused.
    if (!running()) {
        throw std::logic_error("ServerProcess::stop: the server is not running");
    }
    ::kill(_pid, SIGTERM);
    return waitExit(timeout);
}

ExitCode ServerProcess::kill9() {
    if (!running()) {
        throw std::logic_error("ServerProcess::kill9: the server is not running");
    }
    ::kill(_pid, SIGKILL);
    // A server that was alive until this call gives 137, that is 128 + 9.
    return waitExit(10s);
}

void ServerProcess::restart() {
    if (running()) {
        (void)stop();
    }
    // The port from the last run is asked for by number, even when the options said port 0, so
    // clients can reconnect to the same address.
    const std::string listen = _host + ":" + std::to_string(_port);
    std::string failure;
    // The old listening socket may linger for a moment after a kill; try the same port a few times.
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (tryLaunch(listen, failure)) {
            return;
        }
        // Twenty pauses of a quarter second add up to 5 s, besides the time the launches take.
        std::this_thread::sleep_for(250ms);
    }
    // Somebody else took the port meanwhile (tests running in parallel): any free one will do.
    if (tryLaunch(_host + ":0", failure)) {
        // The port has changed here, so tests must read port() or address() again after a restart.
        return;
    }
    // `failure` holds the reason of the last attempt, the one on any free port, while `listen`
    // names the port first asked for.
    throw std::runtime_error("lunvik-cloud did not restart on " + listen + ": " + failure +
                             "\n---- server stderr ----\n" + stderrText());
}

// The folder goes when this function returns, so the output is read into the result first. Both
// streams share one descriptor and so one file position, which keeps their text in the order it
// was written.
RunResult runCloudToExit(const std::vector<std::string>& args, std::chrono::seconds timeout) {
    TempDir dir("lunvik-run");
    const fs::path outFile = dir.path() / "output.log";
    const int fd = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw std::runtime_error("cannot open " + outFile.string());
    }
    std::vector<std::string> argv{cloudBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = -1;
    try {
        pid = spawn(argv, fd, fd);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    RunResult result;
    auto code = waitFor(pid, timeout);
    // After a timeout the code is -1, but whatever the process printed before the kill is still
    // returned.
    if (!code) {
        ::kill(pid, SIGKILL);
        (void)waitFor(pid, 5000ms);
        code = -1;
    }
    result.exitCode = *code;
    result.output = readFile(outFile);
    return result;
}

std::size_t residentBytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // The kernel gives this figure in kB: for "VmRSS:    20480 kB", stoull skips the
            // blanks, stops at the unit and yields 20480, so the result is 20971520 bytes.
            return std::stoull(line.substr(6)) * 1024;
        }
    }
    // Also reached for a process that has ended but is not yet reaped, whose status has no VmRSS
    // line.
    return 0;
}

} // namespace lunvik::test
