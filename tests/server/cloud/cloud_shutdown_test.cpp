// A shutdown while connections are busy: every one of them ends before what it uses goes. Under
// valgrind when it is installed, which sees a read of freed memory that a plain run may survive.
#include "support/cloud_fixture.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace lunvik::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<std::string> onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string rest = path ? path : "";
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const fs::path candidate = fs::path(rest.substr(0, colon)) / program;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
        rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
    }
    return std::nullopt;
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : _name(name) {
        if (const char* old = std::getenv(name)) {
            _old = old;
        }
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (_old) {
            ::setenv(_name, _old->c_str(), 1);
        } else {
            ::unsetenv(_name);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* _name;
    std::optional<std::string> _old;
};

int connectTo(const ServerProcess& server) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.port());
    ::inet_pton(AF_INET, server.host().c_str(), &address.sin_addr);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("cannot connect");
    }
    return fd;
}

TEST(CloudShutdown, ATermDuringUploadsListensAndStalledFramesEndsCleanly) {
    TempDir scratch("lunvik-shutdown");
    std::optional<ScopedEnv> wrapped;
    const auto valgrind = onPath("valgrind");
    if (valgrind) {
        const fs::path wrapper = scratch.path() / "under-valgrind.sh";
        std::ofstream(wrapper) << "#!/bin/sh\nexec " << *valgrind
                               << " -q --error-exitcode=99 --leak-check=no " << cloudBinary() << " \"$@\"\n";
        fs::permissions(wrapper, fs::perms::owner_all);
        wrapped.emplace("LUNVIK_CLOUD_BINARY", wrapper.string());
    }
    ServerOptions options;
    options.startTimeout = 120s;
    ServerProcess server(options);
    wrapped.reset();

    WsClient client;
    client.connect(server.host(), server.port());
    const Account me = client.signUp(uniqueEmail("leaving"), std::string(kPassword));
    (void)client.listen(1, {{"collection", "rooms/Genel/messages"}});

    // Uploads that have begun and wait for the rest of their bytes.
    std::vector<int> uploads;
    for (int i = 0; i < 3; ++i) {
        const int fd = connectTo(server);
        const std::string head =
            "PUT /v1/files?name=files%2Fhalf" + std::to_string(i) +
            ".bin HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + me.token +
            "\r\nContent-Type: application/octet-stream\r\nContent-Length: 1048576\r\n\r\n";
        const std::string part = head + std::string(64 * 1024, 'u');
        ASSERT_EQ(::send(fd, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
        uploads.push_back(fd);
    }
    std::this_thread::sleep_for(valgrind ? 3s : 500ms);

    const ExitCode code = server.stop(valgrind ? 120s : 20s);
    for (int fd : uploads) {
        ::close(fd);
    }
    EXPECT_EQ(code, 0) << (code == 99 ? "valgrind found an error: " : "") << server.stderrText();
}

} // namespace
} // namespace lunvik::test
