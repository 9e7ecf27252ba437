// The NATS peer on its own: nats-server given the fan-out preset, one table line per run.
//
//   lunvik_nats_peer                                  both modes, the fan-out preset
//   lunvik_nats_peer --mode jetstream --listeners 2000 --rate 100
//   lunvik_nats_peer --io threads                     libnats' reader thread per connection instead
#include "nats_peer.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <nats/nats.h>
#include <string>
#include <vector>

namespace {

using lunvik::bench::FanoutShape;
using lunvik::bench::NatsClientOptions;
using lunvik::bench::NatsMode;

// Goes to stdout for a help request and for a malformed command line alike; the caller picks the
// exit code, 0 for help and 2 otherwise.
void usage() {
    std::puts(
        "usage: lunvik_nats_peer [--mode core|jetstream] [--listeners N] [--senders M] [--rate MSG_PER_S]\n"
        "                        [--seconds S] [--payload BYTES] [--io loop|threads] [--delivery-threads T]\n"
        "                        [--consumers bound|subscribe]\n"
        "Without --mode both modes run, each on a server of its own. Loopback only.");
}

// The column widths repeat those in printRow's table line, so a change to one format string has to
// be made in the other or the columns drift apart.
void printHeader() {
    std::printf("%-10s %6s %6s %8s %21s %8s %8s %8s %11s %14s %5s  %s\n", "system", "listen", "rate", "sent",
                "delivered/expected", "p50 ms", "p99 ms", "max ms", "srv us/dlv", "generator CPU", "thr",
                "durability");
}

// A run that took place gets its table line plus an indented detail line; a skipped one gets a
// single line with the reason, since its figures would all be zeros.
void printRow(const lunvik::bench::NatsFanoutRun& run, const FanoutShape& shape) {
    const auto& r = run.result;
    if (!r.skipped.empty()) {
        std::printf("%-10s skipped: %s\n", r.system.c_str(), r.skipped.c_str());
        return;
    }
    const std::string delivered = std::to_string(r.delivered) + "/" + std::to_string(r.expected);
    // The floor keeps both divisions by this value finite when the measured time is zero.
    const double measured = std::max(run.measuredSeconds, 1e-9);
    char cpu[32];
    // The percentage is of one core, so several busy threads can push it past 100: 5 s of CPU over
    // 10 s measured prints as 50%.
    std::snprintf(cpu, sizeof cpu, "%.2f s %3.0f%%", run.generatorCpuSeconds,
                  100.0 * run.generatorCpuSeconds / measured);
    std::printf("%-10s %6d %6.0f %8ld %21s %8.2f %8.2f %8.2f %11.2f %14s %5d  %s\n", r.system.c_str(),
                shape.listeners, shape.rate, r.sent, delivered.c_str(), r.delivery.p50Ms, r.delivery.p99Ms,
                r.delivery.maxMs, r.serverCpuMicrosPerDelivery(), cpu, run.generatorThreads,
                r.durability.c_str());
    // The machine may be shared: what else ran meanwhile colours every figure above.
    const double others =
        std::max(0.0, run.machineBusySeconds - r.serverCpuSeconds - run.generatorCpuSeconds);
    // Machine time includes the server and this process, so both are subtracted first, and the
    // result stops at zero in case the separate readings disagree. With 20 s busy, 6 s server and
    // 4 s generator over 10 s, others used 10 s, shown as 1.00 cores.
    std::printf("%-10s   %s; server CPU %.2f s in %.1f s (window and drain); other processes %.2f cores; "
                "setup %.1f s; skipped sends %ld",
                "", r.sustained(shape.rate) ? "kept up" : "did NOT keep up", r.serverCpuSeconds,
                run.measuredSeconds, others / measured, run.setupSeconds, run.skipped);
    // Selected by the result's system string, which must stay spelled exactly like this for the
    // acknowledgement counts to appear.
    if (r.system == "jetstream") {
        std::printf("; acknowledged %ld, refused or unanswered %ld", run.acknowledged, run.refused);
    }
    if (run.asyncErrors > 0) {
        std::printf("; asynchronous client errors %ld", run.asyncErrors);
    }
    std::printf("\n");
}

} // namespace

// Exit codes: 0 when no run threw, 1 when a run or number parsing threw, 2 for a usage error.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    FanoutShape shape;
    // Replaces the 400 bytes FanoutShape defaults to.
    shape.payloadBytes = 450;
    NatsClientOptions options;
    std::vector<NatsMode> modes{NatsMode::Core, NatsMode::JetStream};
    try {
        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string& flag = args[i];
            if (flag == "--help" || flag == "-h") {
                usage();
                return 0;
            }
            // Every flag except help takes a value, so a last argument without one is rejected
            // before its name is even looked at.
            if (i + 1 >= args.size()) {
                usage();
                return 2;
            }
            // Steps onto the value; the loop's own increment then moves to the next flag.
            const std::string& value = args[++i];
            if (flag == "--mode") {
                if (value == "core") {
                    modes = {NatsMode::Core};
                } else if (value == "jetstream") {
                    modes = {NatsMode::JetStream};
                } else {
                    usage();
                    return 2;
                }
            } else if (flag == "--listeners") {
                // Out-of-range numbers are pulled to the nearest bound without a message: 0
                // becomes 1 and 50000 becomes 20000. Text that is not a number makes std::stoi
                // throw, which ends in the outer handler with exit code 1.
                shape.listeners = std::clamp(std::stoi(value), 1, 20000);
            } else if (flag == "--senders") {
                shape.senders = std::clamp(std::stoi(value), 1, 1000);
            } else if (flag == "--rate") {
                shape.rate = std::clamp(std::stod(value), 0.1, 1e6);
            } else if (flag == "--seconds") {
                shape.seconds = std::clamp(std::stoi(value), 1, 3600);
            } else if (flag == "--payload") {
                // Clamped while still signed: -5 becomes 1, whereas casting first would turn it
                // into a huge size.
                shape.payloadBytes = static_cast<std::size_t>(std::clamp(std::stoi(value), 1, 1 << 20));
            } else if (flag == "--io") {
                if (value != "loop" && value != "threads") {
                    usage();
                    return 2;
                }
                options.eventLoop = value == "loop";
            } else if (flag == "--consumers") {
                if (value != "bound" && value != "subscribe") {
                    usage();
                    return 2;
                }
                options.librarySubscribe = value == "subscribe";
            } else if (flag == "--delivery-threads") {
                options.deliveryThreads = std::clamp(std::stoi(value), 1, 64);
            } else {
                std::fprintf(stderr, "unknown option %s\n", flag.c_str());
                usage();
                return 2;
            }
        }
        // Printed after parsing, so it shows the clamped values actually used.
        std::printf("== fan-out: %d sender(s), %d listener(s), %.0f msg/s in total, %zu-byte payload, %d s; "
                    "client I/O: %s, %d delivery thread(s)\n",
                    shape.senders, shape.listeners, shape.rate, shape.payloadBytes, shape.seconds,
                    options.eventLoop ? "one epoll thread" : "a reader thread per connection",
                    options.deliveryThreads);
        printHeader();
        // Shows the heading before the first run starts, even when stdout is a pipe and fully
        // buffered.
        std::fflush(stdout);
        int status = 0;
        for (const auto mode : modes) {
            // Caught per mode so that a failure in one still lets the next run; a skipped run does
            // not throw and leaves the status at 0.
            try {
                const auto run = lunvik::bench::runNatsFanoutDetailed(shape, mode, options);
                printRow(run, shape);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "%s: %s\n", mode == NatsMode::Core ? "nats-core" : "jetstream",
                             e.what());
                status = 1;
            }
            std::fflush(stdout);
        }
        // Tears down libnats' process-wide state, so it has to follow the last run.
        nats_Close();
        return status;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lunvik_nats_peer: %s\n", e.what());
        return 1;
    }
}
