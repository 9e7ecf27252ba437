#include "server/app/flags.h"

#include "core/write.h"
#include "server/base/cores.h"
#include "server/infra/nats_link.h"

#include <CLI/CLI.hpp>
#include <cmath>
#include <iostream>

namespace lunvik::server {
namespace {

bool splitHostPort(const std::string& text, std::string& host, std::uint16_t& port) {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) {
        return false;
    }
    host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    try {
        std::size_t used = 0;
        int value = std::stoi(text.substr(colon + 1), &used);
        if (used != text.size() - colon - 1 || value < 0 || value > 65535) {
            return false;
        }
        port = static_cast<std::uint16_t>(value);
    } catch (const std::exception&) {
        return false;
    }
    return !host.empty();
}

} // namespace

CommandLine parseCommandLine(int argc, char** argv) {
    CommandLine line;
    ServerFlags& server = line.server;
    const auto refused = [&line] {
        line.run = CommandLine::Run::Exit;
        line.exitCode = 2;
        return std::move(line);
    };
    CLI::App app{"Lunvik Cloud: accounts, documents and live queries for Lunvik Chat"};
    std::string listen = "127.0.0.1:8765";
    std::string& dataDir = server.dataDir;
    std::string tlsCert;
    std::string tlsKey;
    bool behindProxy = false;
    std::string logLevel = "info";
    unsigned threads = defaultNetworkThreads();
    ThrottleOptions& throttle = server.accounts.throttle;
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
    app.add_option("--signin-lockout", lockoutSeconds, "seconds a refused e-mail stays refused")
        ->capture_default_str();
    long long addressDelayMs = throttle.addressMaxDelay.count();
    long long addressWindowSeconds = throttle.addressWindow.count();
    app.add_option("--signin-address-slow-after", throttle.addressSlowAfter,
                   "failed sign-ins from one address before its attempts wait")
        ->capture_default_str()
        ->check(CLI::Range(0, 1'000'000));
    app.add_option("--signin-address-max-delay", addressDelayMs,
                   "longest wait, in milliseconds, of a sign-in from a slowed address")
        ->capture_default_str()
        ->check(CLI::Range(0LL, 600'000LL));
    app.add_option("--signin-address-in-flight", throttle.addressInFlight,
                   "sign-ins from a slowed address that may wait or be checked at once")
        ->capture_default_str()
        ->check(CLI::Range(1, 10'000));
    app.add_option("--signin-address-window", addressWindowSeconds,
                   "seconds a failed sign-in counts against its address")
        ->capture_default_str()
        ->check(CLI::Range(1LL, 7LL * 24 * 3600));
    AccountsOptions& accountOptions = server.accounts;
    long long signUpWindowSeconds = accountOptions.signUpWindow.count();
    long long sessionIdleSeconds = accountOptions.sessionIdleLimit.count();
    long long refusalWaitMs = accountOptions.refusalWait.count();
    app.add_option("--signups-per-address", accountOptions.signUpsPerAddress,
                   "sign-ups from one address per --signup-window (0: no limit)")
        ->capture_default_str()
        ->check(CLI::Range(0, 1'000'000'000));
    app.add_option("--signup-window", signUpWindowSeconds, "seconds of the sign-up limit per address")
        ->capture_default_str()
        ->check(CLI::Range(1LL, 7LL * 24 * 3600));
    app.add_option("--refusal-wait", refusalWaitMs,
                   "milliseconds before a sign-up or sign-in refused as too many is answered")
        ->capture_default_str()
        ->check(CLI::Range(0LL, 60'000LL));
    app.add_option("--session-idle-limit", sessionIdleSeconds,
                   "seconds a session lives unused (also on a connection that stays open)")
        ->capture_default_str()
        ->check(CLI::Range(1LL, 10LL * 365 * 24 * 3600));
    EngineOptions& engineOptions = server.engine;
    app.add_option("--max-listens-per-connection", engineOptions.maxListensPerConnection,
                   "live queries one connection may hold at once")
        ->capture_default_str()
        ->check(CLI::Range(std::size_t{1}, std::size_t{1'000'000}));
    app.add_option("--max-writes-per-batch", engineOptions.maxWritesPerBatch,
                   "writes one commit may hold (at most the protocol's 500)")
        ->capture_default_str()
        ->check(CLI::Range(std::size_t{1}, lunvik::core::kMaxBatchWrites));
    app.add_option("--max-batch-bytes", engineOptions.maxBatchBytes,
                   "bytes of documents one commit may write, each write counted after its transforms")
        ->capture_default_str()
        ->check(CLI::Range(std::size_t{1024}, std::size_t{1} << 40));
    app.add_option("--max-account-document-bytes", engineOptions.maxAccountBytes,
                   "stored bytes of the documents one account created (0: no bound)")
        ->capture_default_str();
    AccountRateOptions& rateOptions = server.transport.rates;
    app.add_option("--account-commits-per-second", rateOptions.commitsPerSecond,
                   "commits one account may make per second, over all its connections (0: no bound)")
        ->capture_default_str()
        ->check(CLI::NonNegativeNumber);
    app.add_option("--account-commit-burst", rateOptions.commitBurst, "commits one account may make at once")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("--account-bytes-per-second", rateOptions.bytesPerSecond,
                   "bytes of commit requests one account may send per second (0: no bound)")
        ->capture_default_str()
        ->check(CLI::NonNegativeNumber);
    app.add_option("--account-bytes-burst", rateOptions.bytesBurst,
                   "bytes of commit requests one account may send at once")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("--account-listens-per-second", rateOptions.listensPerSecond,
                   "listens and pages older one account may ask for per second (0: no bound)")
        ->capture_default_str()
        ->check(CLI::NonNegativeNumber);
    app.add_option("--account-listen-burst", rateOptions.listenBurst,
                   "listens and pages older one account may ask for at once")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    std::size_t maxOutgoingBytes = TransportOptions{}.maxOutgoingBytes;
    app.add_option("--max-outgoing-bytes", maxOutgoingBytes,
                   "bytes waiting for one connection before it is closed as a slow consumer")
        ->capture_default_str()
        ->check(CLI::Range(std::size_t{1} << 16, std::size_t{1} << 40));
    FilesOptions& files = server.files;
    std::string publicUrl;
    app.add_option("--max-object-bytes", files.maxObjectBytes, "largest object the file store takes")
        ->capture_default_str();
    app.add_option("--max-account-bytes", files.maxAccountBytes, "bytes of objects one account may keep")
        ->capture_default_str();
    app.add_option("--max-uploads-per-account", files.maxUploadsPerAccount, "uploads of one account at once")
        ->capture_default_str()
        ->check(CLI::Range(1u, 1024u));
    app.add_option("--max-transfers-per-address", files.transfers.maxPerAddress,
                   "uploads and downloads from one address at once (an IPv6 /64 is one address)")
        ->capture_default_str()
        ->check(CLI::Range(1u, 1u << 20));
    app.add_option("--max-transfers", files.transfers.maxTotal, "uploads and downloads at once in all")
        ->capture_default_str()
        ->check(CLI::Range(1u, 1u << 20));
    app.add_option("--transfer-min-rate", files.transfers.minBytesPerSecond,
                   "bytes a second a transfer must move on average after its grace (0: no minimum)")
        ->capture_default_str();
    double transferGraceSeconds = static_cast<double>(files.transfers.grace.count()) / 1000.0;
    app.add_option("--transfer-grace", transferGraceSeconds,
                   "seconds a transfer may move nothing, at its start and at any time")
        ->capture_default_str()
        ->check(CLI::Range(0.1, 86400.0));
    app.add_option("--file-copy-rate", files.copyBytesPerSecond,
                   "bytes a second an instance writes uploads into PostgreSQL, all together (cluster only; "
                   "0: no bound)")
        ->capture_default_str();
    app.add_option("--public-url", publicUrl,
                   "HOST:PORT that download URLs name, and the only host messages may link to (default: the "
                   "request's Host header when it is the address reached, and the listen address)");
    std::string& adminKeyFile = server.adminKeyFile;
    PushOptions& pushOptions = server.push;
    long long pushTtlSeconds = pushOptions.timeToLive.count();
    bool noFriendRequestPush = false;
    app.add_option(
        "--admin-key-file", adminKeyFile,
        "key of POST /v1/admin/push and GET /metrics (default: admin.key in the data folder, made at "
        "first start)");
    bool metricsPublic = false;
    app.add_flag(
        "--metrics-public", metricsPublic,
        "serve GET /metrics (Prometheus text format) to anyone; by default it wants the admin key as "
        "Authorization: Bearer");
    app.add_option("--push-queue-per-device", pushOptions.maxQueuedPerDevice,
                   "messages kept for a device that is not connected (the oldest goes first)")
        ->capture_default_str()
        ->check(CLI::Range(std::size_t{1}, std::size_t{100000}));
    app.add_option("--push-queue-bytes-per-device", pushOptions.maxQueuedBytesPerDevice,
                   "bytes of messages kept for a device that is not connected (the oldest goes first)")
        ->capture_default_str()
        ->check(CLI::Range(std::size_t{1024}, std::size_t{1} << 30));
    app.add_option("--push-queue-bytes", pushOptions.maxQueuedBytesInAll,
                   "bytes of messages kept for all devices that are not connected (the oldest goes first)")
        ->capture_default_str()
        ->check(CLI::Range(std::size_t{1024}, std::size_t{1} << 40));
    app.add_option("--max-devices-per-account", pushOptions.devices.maxDevicesPerAccount,
                   "devices that receive one person's notices (the oldest sign-in goes first)")
        ->capture_default_str()
        ->check(CLI::Range(std::size_t{1}, std::size_t{1000}));
    app.add_option("--push-ttl", pushTtlSeconds, "seconds a message waits for its device")
        ->capture_default_str()
        ->check(CLI::Range(1LL, 365LL * 24 * 3600));
    app.add_flag("--no-friend-request-push", noFriendRequestPush,
                 "do not notify a person's devices of a new friend request");
    std::string storeUrl;
    std::string busUrl;
    long long busGapWaitMs = engineOptions.busGapWait.count();
    int streamReplicas = 1;
    app.add_option("--store", storeUrl,
                   "postgresql://USER@HOST:PORT/DB: keep documents, accounts, files and push in PostgreSQL, "
                   "shared by several instances (default: SQLite and files in the data folder)");
    app.add_option("--bus", busUrl,
                   "nats://HOST:PORT: the NATS server (JetStream) the instances of --store share; several of "
                   "one NATS cluster separated by commas");
    app.add_option("--bus-gap-wait", busGapWaitMs,
                   "milliseconds a commit missing on the bus is waited for before the live queries are read "
                   "again from the store")
        ->capture_default_str()
        ->check(CLI::Range(10LL, 600'000LL));
    const postgresql::Timeouts pgDefaults;
    long long startWaitSeconds = server.startWait.count();
    long long settleWaitMs = engineOptions.settleWait.count();
    long long statementTimeoutMs = pgDefaults.statement.count();
    long long idleTransactionMs = pgDefaults.idleInTransaction.count();
    long long replyTimeoutMs = pgDefaults.reply.count();
    long long connectTimeoutSeconds = pgDefaults.connect.count();
    long long keepaliveIdleSeconds = pgDefaults.keepaliveIdle.count();
    long long keepaliveIntervalSeconds = pgDefaults.keepaliveInterval.count();
    int keepaliveCount = pgDefaults.keepaliveCount;
    app.add_option("--start-wait", startWaitSeconds,
                   "with --store: seconds start-up keeps trying while PostgreSQL is away or read-only or the "
                   "bus cannot be used, with a growing pause between tries (0: give up at once)")
        ->capture_default_str()
        ->check(CLI::Range(0LL, 24LL * 3600));
    app.add_option("--commit-settle-wait", settleWaitMs,
                   "with --store: milliseconds a commit whose answer PostgreSQL lost waits for the store to "
                   "tell whether it was done, before it is answered unavailable")
        ->capture_default_str()
        ->check(CLI::Range(0LL, 600'000LL));
    app.add_option("--store-statement-timeout", statementTimeoutMs,
                   "milliseconds PostgreSQL lets one statement of an instance run (0: no bound)")
        ->capture_default_str()
        ->check(CLI::Range(0LL, 3'600'000LL));
    app.add_option("--store-idle-transaction-timeout", idleTransactionMs,
                   "milliseconds PostgreSQL keeps a transaction of an instance open while it is idle (0: no "
                   "bound)")
        ->capture_default_str()
        ->check(CLI::Range(0LL, 3'600'000LL));
    app.add_option(
           "--store-reply-timeout", replyTimeoutMs,
           "milliseconds an instance waits for any answer of PostgreSQL before it takes the connection "
           "for lost (0: for ever); more than --store-statement-timeout")
        ->capture_default_str()
        ->check(CLI::Range(0LL, 3'600'000LL));
    app.add_option("--store-connect-timeout", connectTimeoutSeconds,
                   "seconds a connection to PostgreSQL may take (unless --store's URL says connect_timeout)")
        ->capture_default_str()
        ->check(CLI::Range(1LL, 3600LL));
    app.add_option("--store-keepalive-idle", keepaliveIdleSeconds,
                   "seconds of silence on a PostgreSQL connection before TCP keepalives probe it (both ends)")
        ->capture_default_str()
        ->check(CLI::Range(1LL, 3600LL));
    app.add_option("--store-keepalive-interval", keepaliveIntervalSeconds, "seconds between those probes")
        ->capture_default_str()
        ->check(CLI::Range(1LL, 600LL));
    app.add_option("--store-keepalive-count", keepaliveCount,
                   "probes unanswered before the connection is lost; also bounds data sent and not "
                   "acknowledged, to idle + interval x count seconds")
        ->capture_default_str()
        ->check(CLI::Range(1, 100));
    app.add_option("--bus-stream-replicas", streamReplicas,
                   "copies of the bus's JetStream streams (commits, sign-outs) on the nodes of a NATS cluster; "
                   "a stream that has more keeps them")
        ->capture_default_str()
        ->check(CLI::Range(1, 5));

    PushCommand& pushCommand = line.push;
    CLI::App* pushApp = app.add_subcommand("push", "send one push message through a running server");
    pushApp->add_option("--server", pushCommand.server, "the server's http:// or https:// address")
        ->capture_default_str();
    pushApp->add_option("--admin-key-file", pushCommand.keyFile,
                        "the server's admin key file (default: admin.key in --data-dir)");
    pushApp->add_option("--data-dir", dataDir, "the server's data folder")->capture_default_str();
    auto* uidOption = pushApp->add_option("--uid", pushCommand.uid, "send to the devices of this user");
    pushApp->add_option("--token", pushCommand.tokens, "send to this device token (repeatable)")
        ->excludes(uidOption);
    pushApp->add_option("--title", pushCommand.title, "the notification's title");
    pushApp->add_option("--body", pushCommand.body, "the notification's text");
    pushApp->add_option("--data", pushCommand.data, "KEY=VALUE carried with the message (repeatable)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        line.exitCode = app.exit(e);
        return line;
    }
    if (*pushApp) {
        line.run = CommandLine::Run::Push;
        return line;
    }
    pushOptions.timeToLive = std::chrono::seconds(pushTtlSeconds);
    const bool cluster = !storeUrl.empty();
    if (cluster && storeUrl.rfind("postgresql://", 0) != 0 && storeUrl.rfind("postgres://", 0) != 0) {
        std::cerr << "--store wants a postgresql:// URL\n";
        return refused();
    }
    // Instances that share a store learn of each other's commits only through the bus.
    if (cluster != !busUrl.empty()) {
        std::cerr << "--store and --bus go together\n";
        return refused();
    }
    for (const std::string& server : busUrl.empty() ? std::vector<std::string>{} : nats::serverList(busUrl)) {
        if (server.rfind("nats://", 0) != 0) {
            std::cerr << "--bus wants a nats:// URL, or several separated by commas\n";
            return refused();
        }
    }
    engineOptions.busGapWait = std::chrono::milliseconds(busGapWaitMs);
    engineOptions.settleWait = std::chrono::milliseconds(settleWaitMs);
    server.startWait = std::chrono::seconds(startWaitSeconds);
    postgresql::Timeouts storeTimeouts;
    storeTimeouts.statement = std::chrono::milliseconds(statementTimeoutMs);
    storeTimeouts.idleInTransaction = std::chrono::milliseconds(idleTransactionMs);
    storeTimeouts.reply = std::chrono::milliseconds(replyTimeoutMs);
    storeTimeouts.connect = std::chrono::seconds(connectTimeoutSeconds);
    storeTimeouts.keepaliveIdle = std::chrono::seconds(keepaliveIdleSeconds);
    storeTimeouts.keepaliveInterval = std::chrono::seconds(keepaliveIntervalSeconds);
    storeTimeouts.keepaliveCount = keepaliveCount;
    // An answer cut short before the server's own bound would turn every slow statement into a
    // lost connection, and a commit into one in doubt.
    if (replyTimeoutMs != 0 && (statementTimeoutMs == 0 || replyTimeoutMs <= statementTimeoutMs)) {
        std::cerr << "--store-reply-timeout must be more than --store-statement-timeout (or 0)\n";
        return refused();
    }

    if (!log::parseLevel(logLevel, server.logLevel)) {
        std::cerr << "unknown log level: " << logLevel << "\n";
        return refused();
    }
    throttle.lockout = std::chrono::seconds(lockoutSeconds);
    throttle.addressMaxDelay = std::chrono::milliseconds(addressDelayMs);
    throttle.addressWindow = std::chrono::seconds(addressWindowSeconds);
    accountOptions.signUpWindow = std::chrono::seconds(signUpWindowSeconds);
    accountOptions.sessionIdleLimit = std::chrono::seconds(sessionIdleSeconds);
    accountOptions.refusalWait = std::chrono::milliseconds(refusalWaitMs);

    TransportOptions& transportOptions = server.transport;
    transportOptions.threads = threads;
    transportOptions.maxOutgoingBytes = maxOutgoingBytes;
    transportOptions.trustForwardedFor = behindProxy;
    transportOptions.metricsPublic = metricsPublic;
    if (!splitHostPort(listen, transportOptions.host, transportOptions.port)) {
        std::cerr << "--listen wants HOST:PORT, got " << listen << "\n";
        return refused();
    }
    if (tlsCert.empty() != tlsKey.empty()) {
        std::cerr << "--tls-cert and --tls-key go together\n";
        return refused();
    }
    if (!tlsCert.empty()) {
        transportOptions.tlsCertificate = tlsCert;
        transportOptions.tlsKey = tlsKey;
    }
    // Passwords and session tokens must not cross a network in the clear.
    if (tlsCert.empty() && !behindProxy && !isLoopbackAddress(transportOptions.host)) {
        std::cerr << "refusing to listen on " << transportOptions.host
                  << " without TLS: give --tls-cert and --tls-key, or --behind-tls-proxy when a TLS proxy "
                     "stands in front\n";
        return refused();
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
            return refused();
        }
        files.publicHost = publicUrl;
    }
    files.transfers.grace = std::chrono::milliseconds(std::llround(transferGraceSeconds * 1000.0));
    server.friendRequestPush = !noFriendRequestPush;
    server.backends = {storeUrl, busUrl, storeTimeouts, streamReplicas};
    line.run = CommandLine::Run::Server;
    return line;
}

} // namespace lunvik::server
