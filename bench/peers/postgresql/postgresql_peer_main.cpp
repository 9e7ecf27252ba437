// The PostgreSQL peer on its own: starts a private PostgreSQL 15, gives it the throughput preset's
// load and prints one line.
//
//   lunvik_postgresql_peer [--senders N] [--outstanding K] [--seconds S]
#include "postgresql_peer.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

// Reads flags in pairs, runs the load once and prints the result. Exit code 0 covers a finished
// run, a skipped one and help; 2 means wrong usage and 1 an exception.
int main(int argc, char** argv) {
    using lunvik::bench::DurableShape;
    const std::vector<std::string> args(argv + 1, argv + argc);
    DurableShape shape;
    try {
        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string& flag = args[i];
            // A flag in last place has no value to read, so it gets the usage text too; this test
            // is what keeps the read of the next argument in range.
            if (flag == "--help" || flag == "-h" || i + 1 >= args.size()) {
                std::puts("usage: lunvik_postgresql_peer [--senders N] [--outstanding K] [--seconds S]");
                return flag == "--help" || flag == "-h" ? 0 : 2;
            }
            // Steps over the value, so the loop's own increment lands on the next flag. Text that
            // is no number throws and ends in the handler below.
            const int value = std::stoi(args[++i]);
            if (flag == "--senders") {
                // At most 40 senders, which with the admin connection stays under the 50
                // connections the server is started with.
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
        const auto r = lunvik::bench::runPostgresqlDurable(shape);
        if (!r.skipped.empty()) {
            std::printf("%-10s skipped: %s\n", r.system.c_str(), r.skipped.c_str());
            return 0;
        }
        std::printf("%-10s %dx%d %4.1f s  %8.0f adds/s  commit p50 %6.2f ms  p99 %6.2f ms  max %6.2f ms  "
                    "server CPU %5.0f µs/add  %s\n",
                    r.system.c_str(), shape.senders, shape.outstanding, r.seconds, r.addsPerSecond,
                    r.commit.p50Ms, r.commit.p99Ms, r.commit.maxMs, r.serverCpuMicrosPerAdd(),
                    r.durability.c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lunvik_postgresql_peer: %s\n", e.what());
        return 1;
    }
}
