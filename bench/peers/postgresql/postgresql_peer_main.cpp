// The PostgreSQL peer on its own: starts a private PostgreSQL 15 (or takes a running one), gives it
// the throughput preset's load and prints one line.
//
//   lunvik_postgresql_peer [--senders N] [--outstanding K] [--seconds S]
//   lunvik_postgresql_peer --url CONNINFO [--server-pids PID,...]   a running server; its CPU is
//                                              that of the given postmasters and their children
#include "postgresql_peer.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    using lunvik::bench::DurableShape;
    const std::vector<std::string> args(argv + 1, argv + argc);
    DurableShape shape;
    std::string url;
    std::vector<pid_t> serverPids;
    try {
        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string& flag = args[i];
            if (flag == "--help" || flag == "-h" || i + 1 >= args.size()) {
                std::puts("usage: lunvik_postgresql_peer [--senders N] [--outstanding K] [--seconds S]\n"
                          "                              [--url CONNINFO [--server-pids PID,...]]");
                return flag == "--help" || flag == "-h" ? 0 : 2;
            }
            if (flag == "--url") {
                url = args[++i];
                continue;
            }
            if (flag == "--server-pids") {
                const std::string& list = args[++i];
                for (std::size_t at = 0; at <= list.size();) {
                    const std::size_t comma = std::min(list.find(',', at), list.size());
                    const std::string item = list.substr(at, comma - at);
                    if (item.empty() || item.find_first_not_of("0123456789") != std::string::npos ||
                        item.size() > 9) {
                        std::fprintf(stderr, "--server-pids wants process ids separated by commas, got '%s'\n",
                                     list.c_str());
                        return 2;
                    }
                    serverPids.push_back(static_cast<pid_t>(std::stoi(item)));
                    at = comma + 1;
                }
                continue;
            }
            const int value = std::stoi(args[++i]);
            if (flag == "--senders") {
                shape.senders = std::clamp(value, 1, 40);
            } else if (flag == "--outstanding") {
                shape.outstanding = std::clamp(value, 1, 10000);
            } else if (flag == "--seconds") {
                shape.seconds = std::clamp(value, 1, 3600);
            } else {
                std::fprintf(stderr, "unknown option %s\n", flag.c_str());
                return 2;
            }
        }
        if (!serverPids.empty() && url.empty()) {
            std::fputs("--server-pids goes with --url\n", stderr);
            return 2;
        }
        const auto r = url.empty() ? lunvik::bench::runPostgresqlDurable(shape)
                                   : lunvik::bench::runPostgresqlDurableAt(shape, url, serverPids);
        if (!r.skipped.empty()) {
            std::printf("%-10s skipped: %s\n", r.system.c_str(), r.skipped.c_str());
            return 0;
        }
        std::printf("%-10s %dx%d %4.1f s  %8.0f adds/s  commit p50 %6.2f ms  p99 %6.2f ms  max %6.2f ms  "
                    "server CPU %5.0f µs/add%s  %s\n",
                    r.system.c_str(), shape.senders, shape.outstanding, r.seconds, r.addsPerSecond,
                    r.commit.p50Ms, r.commit.p99Ms, r.commit.maxMs, r.serverCpuMicrosPerAdd(),
                    !url.empty() && serverPids.empty() ? " (not measured)" : "", r.durability.c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lunvik_postgresql_peer: %s\n", e.what());
        return 1;
    }
}
