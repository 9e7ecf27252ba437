/*
 * Spawns, watches and ends the child servers of a test run, and provides the ports, temporary
 * folders and small HTTP reads that go with them. The ChildProcess constructor prepares arguments,
 * environment and descriptors in the parent, forks and keeps the pid. From then on a positive _pid
 * means a child still to be reaped, and wait() is where it is reaped and the pid cleared. stop(),
 * the destructor and move assignment all end in wait(), so a pid is not signalled again after it
 * has been reaped.
 */
#include "support/child_process.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <random>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace lunvik::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Reads errno at the moment of the call, so it has to run before any cleanup that may set errno
// again.
std::string errnoText(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// Owns one descriptor. A negative number is allowed and never closed, so the result of a failed
// open or socket can be wrapped first and tested afterwards. Copying is off because two owners
// would close the same number twice.
class Fd {
public:
    explicit Fd(int fd) : _fd(fd) {}
    ~Fd() {
        if (_fd >= 0) {
            ::close(_fd);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    [[nodiscard]] int get() const { return _fd; }

private:
    int _fd;
};

// Address and port go in as network byte order. Port 0 in a bind lets the kernel choose.
sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// The trial socket closes on return, which frees the port for the server that is to use it. The
// answer holds for that moment only; nothing reserves the port.
bool bindable(std::uint16_t port) {
    const Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        return false;
    }
    // No SO_REUSEADDR: a port with connections still in TIME_WAIT is passed over too.
    const sockaddr_in address = loopback(port);
    return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// Binds to port 0 and asks getsockname which port the kernel picked.
std::uint16_t ephemeralPort() {
    const Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (fd.get() < 0 || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error(errnoText("no free loopback port"));
    }
    return ntohs(address.sin_port);
}

// Waits for `events` on `fd` until `deadline`.
bool ready(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        // Worked out anew each round, so an interrupted poll does not lengthen the wait. The cast
        // drops fractions: 0.7 ms left becomes 0 and counts as timed out, and poll never gets a
        // negative timeout, which would wait without end.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= 0ms) {
            return false;
        }
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        // An error or hang-up on the socket also ends up here, so true means the next call will
        // not block, not that it will succeed.
        if (n > 0) {
            return true;
        }
        if (n < 0 && errno != EINTR) {
            return false;
        }
    }
}

} // namespace

RunAs unprivilegedAccount(std::initializer_list<const char*> accounts) {
    // Only root can switch accounts freely; for anyone else drop stays false and the child keeps
    // this process's ids.
    if (::geteuid() != 0) {
        return {};
    }
    std::string names;
    for (const char* name : accounts) {
        // getpwnam returns shared static storage, so the ids are copied out at once.
        if (const passwd* pw = ::getpwnam(name)) {
            return {true, pw->pw_uid, pw->pw_gid};
        }
        names += names.empty() ? name : std::string(", ") + name;
    }
    throw std::runtime_error("running as root, and no account to run the server as (looked for " + names +
                             ")");
}

std::string findProgram(std::string_view name) {
    // The fixed folders come before those of PATH, so a system install wins over another copy.
    std::vector<fs::path> folders{"/usr/sbin", "/usr/bin", "/usr/local/bin"};
    if (const char* path = std::getenv("PATH"); path != nullptr) {
        const std::string_view text = path;
        for (std::size_t from = 0; from <= text.size();) {
            // After the last colon find gives npos, which min turns into the text's end. "/a::/b"
            // yields "/a" at 0, an empty piece at 3 that is skipped, and "/b" at 4; then from is
            // 7, past the size of 6, and the loop ends.
            const auto colon = std::min(text.find(':', from), text.size());
            if (colon > from) {
                folders.emplace_back(text.substr(from, colon - from));
            }
            from = colon + 1;
        }
    }
    for (const auto& folder : folders) {
        const fs::path candidate = folder / name;
        // access checks with this process's real user id, not that of an account the child may
        // switch to later.
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
    }
    return {};
}

std::string describeExit(int status) {
    if (WIFEXITED(status)) {
        return "exit code " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return "signal " + std::to_string(WTERMSIG(status));
    }
    return "status " + std::to_string(status);
}

// Reads forward and keeps a sliding window of lines: with a limit of 2, the lines a, b, c leave b
// and c. A missing file, or a start past its end, gives no lines and so an empty text.
std::string logTail(const fs::path& file, std::size_t lines, std::uintmax_t from) {
    std::ifstream in(file);
    if (from > 0) {
        in.seekg(static_cast<std::streamoff>(from));
    }
    std::deque<std::string> last;
    for (std::string line; std::getline(in, line);) {
        last.push_back(std::move(line));
        if (last.size() > lines) {
            last.pop_front();
        }
    }
    std::string text;
    for (const auto& line : last) {
        text += "\n  | " + line;
    }
    return text;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const SpawnOptions& options)
    : _log(options.log) {
    if (argv.empty()) {
        throw std::invalid_argument("ChildProcess: no program");
    }
    // Everything the child touches is made here: after fork, only async-signal-safe calls.
    std::vector<char*> args;
    for (const auto& a : argv) {
        // execve takes non-const pointers but does not write through them. They point into argv's
        // strings, which stay alive until the constructor returns.
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    std::string envPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    std::string envLang = "LANG=C";
    std::vector<char*> env{envPath.data(), envLang.data(), nullptr};
    const std::string dir = options.workDir.string();
    const std::string logPath = options.log.empty() ? std::string("/dev/null") : options.log.string();
    // O_APPEND lets several runs share one log without overwriting each other. The close-on-exec
    // flag is not carried over to the copies dup2 makes, so those survive the exec.
    const Fd out(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    const Fd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (out.get() < 0 || in.get() < 0) {
        throw std::runtime_error(errnoText("cannot open " + logPath));
    }
    if (!options.log.empty()) {
        std::error_code ignored;
        // Taken before the fork, so it marks where this run's output begins. On an error file_size
        // returns the largest value, hence the reset to 0.
        _logFrom = fs::file_size(options.log, ignored);
        if (ignored) {
            _logFrom = 0;
        }
    }
    const RunAs as = options.as;
    const int deathSignal = options.deathSignal;
    // Noted before the fork: if the parent dies early, the child is adopted and its getppid no
    // longer matches.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in.get(), STDIN_FILENO);
        ::dup2(out.get(), STDOUT_FILENO);
        ::dup2(out.get(), STDERR_FILENO);
        // The test's own sockets (a client connection, a listener) must not live on in the server.
        ::close_range(3, ~0U, 0);
        // The signal mask passes through fork and exec; a SIGTERM blocked in the spawning thread
        // would stay blocked in the server.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int s = 1; s < NSIG; ++s) {
            ::sigaction(s, &dfl, nullptr); // an ignored SIGPIPE, say, would survive the exec
        }
        // Groups and gid have to change before the uid, because after setuid the process no longer
        // has the right to change them. Exit code 126 marks a failed setup.
        if (as.drop && (::setgroups(0, nullptr) != 0 || ::setgid(as.gid) != 0 || ::setuid(as.uid) != 0)) {
            ::_exit(126);
        }
        // After the uid change, which clears it; and the parent may have gone before it took effect.
        ::prctl(PR_SET_PDEATHSIG, deathSignal);
        // The folder is entered after the account change, so the new account needs access to it.
        if (::getppid() != parent || (!dir.empty() && ::chdir(dir.c_str()) != 0)) {
            ::_exit(126);
        }
        ::execve(args[0], args.data(), env.data());
        ::_exit(127);
    }
    if (pid < 0) {
        throw std::runtime_error(errnoText("fork"));
    }
    // Only the parent gets here. Its own log and /dev/null descriptors close on return.
    _pid = pid;
}

ChildProcess::~ChildProcess() {
    kill();
}

// The source is left with pid -1, so its destructor kills nothing.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : _pid(std::exchange(other._pid, -1)), _status(other._status), _log(std::move(other._log)),
      _logFrom(other._logFrom) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // The child held so far must be ended and reaped before its pid is overwritten, or nobody
        // could wait for it any more.
        kill();
        _pid = std::exchange(other._pid, -1);
        _status = other._status;
        _log = std::move(other._log);
        _logFrom = other._logFrom;
    }
    return *this;
}

void ChildProcess::kill() {
    if (_pid > 0) {
        ::kill(_pid, SIGKILL);
        // SIGKILL alone would leave a zombie and a set _pid; the wait reaps it, for at most ten
        // seconds.
        wait(10s);
    }
}

bool ChildProcess::signal(int signal) const {
    // The check on _pid matters: kill with -1 would signal every process it is allowed to reach.
    return _pid > 0 && ::kill(_pid, signal) == 0;
}

bool ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (_pid <= 0) {
        return true;
    }
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(_pid, &status, WNOHANG);
        // ECHILD means there is no such child left to wait for. Its status is lost then, and 0 is
        // stored.
        if (r == _pid || (r < 0 && errno == ECHILD)) {
            _status = r == _pid ? status : 0;
            _pid = -1;
            return true;
        }
        // Checked after waitpid, so even a zero timeout looks once.
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
}

// A child already reaped counts as stopped. After a false, status() normally shows the SIGKILL.
bool ChildProcess::stop(int first, std::chrono::milliseconds grace) {
    if (_pid <= 0) {
        return true;
    }
    signal(first);
    if (wait(grace)) {
        return true;
    }
    kill();
    return false;
}

std::string ChildProcess::logTail(std::size_t lines) const {
    return _log.empty() ? std::string() : test::logTail(_log, lines, _logFrom);
}

TempFolder::TempFolder(std::string_view prefix, const RunAs& owner) {
    // mkdtemp replaces the six X in place, so it needs a writable string, and makes the folder
    // with access for its owner only.
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error(errnoText("mkdtemp " + pattern));
    }
    _path = pattern;
    // A server under another account could not enter the folder without this chown. When it fails,
    // the folder is removed here, since the destructor does not run for a constructor that throws;
    // the error text is built first because the removal may change errno.
    if (owner.drop && ::chown(_path.c_str(), owner.uid, owner.gid) != 0) {
        const std::string error = errnoText("chown " + _path.string());
        std::error_code ignored;
        fs::remove_all(_path, ignored);
        throw std::runtime_error(error);
    }
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    fs::remove_all(_path, ignored);
}

std::uint16_t freeLoopbackPort() {
    // Outgoing connections take their local port from ip_local_port_range; below it, only servers
    // that asked for a port by number compete.
    int low = 32768;
    int high = 60999;
    // When the file cannot be opened, both numbers keep the values set above.
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    constexpr int kFirst = 10000;
    // Below a lower bound of 11000 there are too few ports to pick from: 10500 would leave 500, so
    // the kernel chooses instead. With 32768 the draw is from 10000 to 32767.
    if (low - kFirst >= 1000) {
        // One generator per thread, as the engine is not made for shared use; the random seed
        // makes parallel test processes try different ports.
        thread_local std::mt19937 random(std::random_device{}());
        std::uniform_int_distribution<int> pick(kFirst, low - 1);
        for (int attempt = 0; attempt < 200; ++attempt) {
            const auto port = static_cast<std::uint16_t>(pick(random));
            if (bindable(port)) {
                return port;
            }
        }
    }
    return ephemeralPort();
}

bool acceptsTcp(std::uint16_t port) {
    const Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = loopback(port);
    return fd.get() >= 0 &&
           ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

std::optional<LoopbackReply> loopbackGet(std::uint16_t port, const std::string& target,
                                         std::chrono::milliseconds timeout) {
    // One deadline covers connecting, sending and receiving: if connecting takes 2 of 5 seconds, 3
    // are left for the rest.
    const auto deadline = Clock::now() + timeout;
    const Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) {
        return std::nullopt;
    }
    const sockaddr_in address = loopback(port);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        int error = 0;
        socklen_t length = sizeof error;
        // A non-blocking connect normally reports EINPROGRESS. The socket turns writable once the
        // attempt is over, and SO_ERROR then tells whether it worked. errno is tested first,
        // before poll can change it.
        if (errno != EINPROGRESS || !ready(fd.get(), POLLOUT, deadline) ||
            ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            return std::nullopt;
        }
    }
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nConnection: close\r\n\r\n";
    for (std::size_t sent = 0; sent < request.size();) {
        if (!ready(fd.get(), POLLOUT, deadline)) {
            return std::nullopt;
        }
        // send may take only part of the request, so the loop goes on from `sent`. MSG_NOSIGNAL
        // turns a closed peer into an error instead of a SIGPIPE that would end the test.
        const ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return std::nullopt;
        }
        sent += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    // Connection: close, so the answer ends where the stream does.
    std::string answer;
    char buffer[4096];
    for (;;) {
        if (!ready(fd.get(), POLLIN, deadline)) {
            return std::nullopt;
        }
        const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n == 0) {
            break;
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                continue;
            }
            // A server may reset the connection right after answering; what has arrived is kept
            // and checked below.
            if (errno == ECONNRESET && !answer.empty()) {
                break;
            }
            return std::nullopt;
        }
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    const auto headEnd = answer.find("\r\n\r\n");
    // "HTTP/1.1 200" is 12 characters long, with the status at positions 9 to 11.
    if (answer.rfind("HTTP/1.", 0) != 0 || headEnd == std::string::npos || answer.size() < 12) {
        return std::nullopt;
    }
    LoopbackReply reply;
    try {
        reply.status = std::stoi(answer.substr(9, 3));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Skips the four bytes of the blank line; an answer without a body gives an empty string.
    reply.body = answer.substr(headEnd + 4);
    return reply;
}

} // namespace lunvik::test
