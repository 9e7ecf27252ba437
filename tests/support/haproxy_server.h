// A private HAProxy in front of servers on 127.0.0.1: one HTTP frontend on a free loopback port,
// round robin over the backends that answer GET /healthz with 200, long timeouts for WebSockets.
#pragma once

#include "support/child_process.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace lunvik::test {

class HaproxyServer {
public:
    // The haproxy program (/usr/sbin, /usr/bin, /usr/local/bin, then PATH); "" when there is none.
    [[nodiscard]] static std::string binary();

    // Writes the configuration and starts haproxy in the foreground; returns once the frontend accepts
    // connections. Throws std::runtime_error (with the end of its log) when it does not come up.
    explicit HaproxyServer(std::vector<std::uint16_t> backendPorts);
    ~HaproxyServer(); // stops it and removes its folder
    HaproxyServer(const HaproxyServer&) = delete;
    HaproxyServer& operator=(const HaproxyServer&) = delete;

    // Starts it again after stop(), on the same port.
    void start();
    // SIGTERM (connections are cut at once), SIGKILL when it has not ended in 10 s.
    void stop();
    [[nodiscard]] bool running() const { return _process.running(); }

    [[nodiscard]] std::uint16_t port() const { return _port; }
    [[nodiscard]] pid_t pid() const { return _process.pid(); }
    [[nodiscard]] const std::filesystem::path& folder() const { return _folder->path(); }
    [[nodiscard]] std::filesystem::path configFile() const { return folder() / "haproxy.cfg"; }
    // The end of haproxy's log since its last start: warnings, and backends going down or up.
    [[nodiscard]] std::string logTail() const { return _process.logTail(); }

private:
    void writeConfig() const;
    bool launch();

    std::vector<std::uint16_t> _backendPorts;
    std::string _binary;
    std::unique_ptr<TempFolder> _folder;
    std::uint16_t _port = 0;
    ChildProcess _process;
};

} // namespace lunvik::test
