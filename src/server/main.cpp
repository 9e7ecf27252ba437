// lunvik-cloud: accounts, documents with live queries, over HTTP and WebSocket on one port.
#include "server/accounts.h"
#include "server/engine.h"
#include "server/files.h"
#include "server/log.h"
#include "server/transport.h"

#include <CLI/CLI.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstdio>
#include <filesystem>
#include <iostream>

namespace {

using namespace lunvik::server;

// Splits at the last colon, so that the colons inside an IPv6 address stay with the host:
// "[::1]:8765" gives host "::1" and port 8765. Returns false without a colon, with an empty host,
// or with a port that is not a number from 0 to 65535. The host may already be overwritten by
// then, so a caller must not use the outputs after a false.
bool splitHostPort(const std::string& text, std::string& host, std::uint16_t& port) {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) {
        return false;
    }
    host = text.substr(0, colon);
    // The brackets only set an IPv6 address apart from its port. They go here because main hands
    // the bare host to isLoopbackAddress and to the transport.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    try {
        std::size_t used = 0;
        int value = std::stoi(text.substr(colon + 1), &used);
        // stoi stops quietly at the first character it cannot use, so the count of characters read
        // is compared with all that follows the colon: "80x" reads 2 of 3 and is refused.
        if (used != text.size() - colon - 1 || value < 0 || value > 65535) {
            return false;
        }
        port = static_cast<std::uint16_t>(value);
    } catch (const std::exception&) {
        // stoi throws when there is no number at all and when the number does not fit an int; both
        // are just a bad port to the caller.
        return false;
    }
    return !host.empty();
}

bool isLoopback(const std::string& host) {
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(host, ec);
    return !ec && address.is_loopback();
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"Lunvik Cloud: accounts, documents and live queries for Lunvik Chat"};
    std::string listen = "127.0.0.1:8765";
    std::string dataDir = "lunvik-data";
    std::string tlsCert;
    std::string tlsKey;
    bool behindProxy = false;
    std::string logLevel = "info";
    unsigned threads = 2;
    ThrottleOptions throttle;
    int lockoutSeconds = static_cast<int>(throttle.lockout.count());

    app.add_option("--listen", listen, "HOST:PORT to listen on; port 0 picks a free port")
        ->capture_default_str();
    app.add_option("--data-dir", dataDir, "folder of the embedded storage (created if missing)")
        ->capture_default_str();
    app.add_option("--tls-cert", tlsCert, "PEM certificate chain: serve https and wss");
    app.add_option("--tls-key", tlsKey, "PEM private key of the certificate");
    app.add_flag("--behind-tls-proxy", behindProxy,
                 "allow a plain listener off loopback because a TLS proxy stands in front of it");
    app.add_option("--log-level", logLevel, "debug, info, warn, error or off")->capture_default_str();
    app.add_option("--threads", threads, "network threads")
        ->capture_default_str()
        ->check(CLI::Range(1u, 64u));
    app.add_option("--signin-slow-after", throttle.slowAfter, "failed sign-ins before replies are slowed")
        ->capture_default_str();
    app.add_option("--signin-refuse-after", throttle.refuseAfter, "failed sign-ins before sign-in is refused")
        ->capture_default_str();
    app.add_option("--signin-lockout", lockoutSeconds, "seconds a refused e-mail or address stays refused")
        ->capture_default_str();
    FilesOptions files;
    std::string publicUrl;
    app.add_option("--max-object-bytes", files.maxObjectBytes, "largest object the file store takes")
        ->capture_default_str();
    app.add_option("--max-account-bytes", files.maxAccountBytes, "bytes of objects one account may keep")
        ->capture_default_str();
    app.add_option("--max-uploads-per-account", files.maxUploadsPerAccount, "uploads of one account at once")
        ->capture_default_str()
        ->check(CLI::Range(1u, 1024u));
    app.add_option("--public-url", publicUrl,
                   "HOST:PORT that download URLs name (default: the request's Host header)");
    CLI11_PARSE(app, argc, argv);

    log::Level level;
    if (!log::parseLevel(logLevel, level)) {
        std::cerr << "unknown log level: " << logLevel << "\n";
        return 2;
    }
    log::setLevel(level);
    throttle.lockout = std::chrono::seconds(lockoutSeconds);

    TransportOptions transportOptions;
    transportOptions.threads = threads;
    if (!splitHostPort(listen, transportOptions.host, transportOptions.port)) {
        std::cerr << "--listen wants HOST:PORT, got " << listen << "\n";
        return 2;
    }
    if (tlsCert.empty() != tlsKey.empty()) {
        std::cerr << "--tls-cert and --tls-key go together\n";
        return 2;
    }
    if (!tlsCert.empty()) {
        transportOptions.tlsCertificate = tlsCert;
        transportOptions.tlsKey = tlsKey;
    }
    // Passwords and session tokens must not cross a network in the clear.
    if (tlsCert.empty() && !behindProxy && !isLoopback(transportOptions.host)) {
        std::cerr << "refusing to listen on " << transportOptions.host
                  << " without TLS: give --tls-cert and --tls-key, or --behind-tls-proxy when a TLS proxy "
                     "stands in front\n";
        return 2;
    }

    if (!publicUrl.empty()) {
        // Accept a full origin too; the scheme always follows the listener.
        for (const char* scheme : {"https://", "http://"}) {
            if (publicUrl.rfind(scheme, 0) == 0) {
                publicUrl = publicUrl.substr(std::string(scheme).size());
            }
        }
        while (!publicUrl.empty() && publicUrl.back() == '/') {
            publicUrl.pop_back();
        }
        const bool plausible =
            !publicUrl.empty() &&
            publicUrl.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.-:[]") == std::string::npos;
        if (!plausible) {
            std::cerr << "--public-url wants HOST[:PORT], got " << publicUrl << "\n";
            return 2;
        }
        files.publicHost = publicUrl;
    }

    std::unique_ptr<Engine> engine;
    std::unique_ptr<FileStore> fileStore;
    std::unique_ptr<Accounts> accounts;
    std::unique_ptr<Transport> transport;
    try {
        std::filesystem::create_directories(dataDir);
        engine = std::make_unique<Engine>(EngineOptions{std::filesystem::path(dataDir) / "documents.sqlite"});
        AccountsOptions accountOptions;
        accountOptions.databaseFile = std::filesystem::path(dataDir) / "accounts.sqlite";
        accountOptions.throttle = throttle;
        accounts = std::make_unique<Accounts>(accountOptions);
        files.dataDir = dataDir;
        fileStore = std::make_unique<FileStore>(files);
        transport = std::make_unique<Transport>(transportOptions, *engine, *accounts, fileStore.get());
    } catch (const std::exception& e) {
        std::cerr << "lunvik-cloud cannot start: " << e.what() << "\n";
        return 1;
    }

    std::cout << transport->boundAddress() << std::endl;
    log::info("listening on " + std::string(transportOptions.tlsCertificate ? "wss://" : "ws://") +
              transport->boundAddress() + "/v1/ws, data in " + std::filesystem::absolute(dataDir).string());

    transport->run();

    // The network is stopped: let the engine finish queued commits, then close accounts, then the
    // sockets (in that order, so no late callback reaches a destroyed network loop).
    engine.reset();
    fileStore.reset();
    accounts.reset();
    transport.reset();
    log::info("stopped");
    return 0;
}
