// Load generator for lunvik-cloud: senders add chat messages to one room (pipelined, or at a fixed
// total rate) while listeners follow the room's live query. Prints acknowledged adds per second,
// commit latency, send-to-listener latency and the server's CPU time per add and per delivery.
// Loopback only; every run ends by itself.
//
//   lunvik_loadgen                       both presets, each on a fresh server of its own
//   lunvik_loadgen --preset fanout       one preset
//   lunvik_loadgen --url 127.0.0.1:8765 --senders 4 --listeners 50 --rate 500 --seconds 20
//   lunvik_loadgen --url A,B,C --server-pids 11,12,13 --backing-pids 21,22   CPU of a cluster run
//                                        elsewhere: its instances, and what they stand on
#include "lunvik_load.h"
#include "peers/peer.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using lunvik::bench::loadPreset;
using lunvik::bench::LoadSettings;
using lunvik::bench::runLoad;

void usage() {
    std::puts(
        "usage: lunvik_loadgen [--preset throughput|fanout] [--url HOST:PORT[,HOST:PORT...]]\n"
        "                      [--listener-url HOST:PORT] [--seconds N] [--senders M]\n"
        "                      [--listeners N] [--listener-accounts A] [--outstanding K] [--rate MSG_PER_S]\n"
        "                      [--limit L (0: none)] [--ids random|ordered] [--listener-threads T]\n"
        "                      [--server-threads N] [--server-cpus 0,1,...] [--server-flag --NAME=VALUE]...\n"
        "                      [--server-pids P,...] [--backing-pids P,...]\n"
        "Without arguments both presets run, each on a server of its own. Loopback addresses only.\n"
        "--server-threads, --server-cpus and --server-flag apply to the server a run starts itself (no\n"
        "--url): its network threads, the CPUs it is kept on, any other flag. With --url, --server-pids are the servers'\n"
        "processes whose CPU is measured, --backing-pids what they stand on (each with its children:\n"
        "postmasters, nats-servers), reported on a line of its own.");
}

// "1,2,3"; throws std::invalid_argument naming `flag` for anything else.
std::vector<int> numberList(const std::string& flag, const std::string& value) {
    std::vector<int> numbers;
    for (std::size_t at = 0; at <= value.size();) {
        const std::size_t comma = std::min(value.find(',', at), value.size());
        const std::string item = value.substr(at, comma - at);
        if (item.empty() || item.find_first_not_of("0123456789") != std::string::npos || item.size() > 9) {
            throw std::invalid_argument(flag + " wants numbers separated by commas, got '" + value + "'");
        }
        numbers.push_back(std::stoi(item));
        at = comma + 1;
    }
    return numbers;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.empty()) {
            int status = runLoad(loadPreset("throughput")).status;
            status |= runLoad(loadPreset("fanout")).status;
            return status;
        }
        LoadSettings settings;
        std::vector<int> serverPids;
        std::vector<int> backingPids;
        std::vector<std::pair<std::string, std::string>> given;
        for (std::size_t i = 0; i < args.size(); ++i) {
            if (args[i] == "--help" || args[i] == "-h") {
                usage();
                return 0;
            }
            if (i + 1 >= args.size()) {
                usage();
                return 2;
            }
            given.emplace_back(args[i], args[i + 1]);
            ++i;
        }
        for (const auto& [flag, value] : given) {
            if (flag == "--preset") {
                settings = loadPreset(value);
            }
        }
        for (const auto& [flag, value] : given) {
            if (flag == "--preset") {
                continue;
            } else if (flag == "--url") {
                // Several, comma-separated: the senders take them in turn.
                settings.url = value.substr(0, value.find(','));
                settings.senderUrls.clear();
                for (std::size_t at = 0; at <= value.size();) {
                    const std::size_t comma = std::min(value.find(',', at), value.size());
                    settings.senderUrls.push_back(value.substr(at, comma - at));
                    at = comma + 1;
                }
            } else if (flag == "--listener-url") {
                settings.listenerUrl = value;
            } else if (flag == "--seconds") {
                settings.seconds = std::clamp(std::stoi(value), 1, 3600);
            } else if (flag == "--senders") {
                settings.senders = std::clamp(std::stoi(value), 1, 1000);
            } else if (flag == "--listeners") {
                settings.listeners = std::clamp(std::stoi(value), 0, 20000);
            } else if (flag == "--listener-accounts") {
                settings.listenerAccounts = std::clamp(std::stoi(value), 1, 1000);
            } else if (flag == "--outstanding") {
                settings.outstanding = std::clamp(std::stoi(value), 1, 100000);
            } else if (flag == "--rate") {
                settings.rate = std::max(0.0, std::stod(value));
            } else if (flag == "--limit") {
                settings.listenLimit = std::clamp(std::stoi(value), 0, 100000);
            } else if (flag == "--listener-threads") {
                settings.listenerThreads = std::clamp(std::stoi(value), 1, 64);
            } else if (flag == "--server-threads") {
                settings.serverArgs.push_back("--threads");
                settings.serverArgs.push_back(std::to_string(std::clamp(std::stoi(value), 1, 1024)));
            } else if (flag == "--server-flag") {
                // One more flag (with its value, `--name=value`) for the server a run starts.
                settings.serverArgs.push_back(value);
            } else if (flag == "--server-cpus") {
                settings.serverCpus = numberList(flag, value);
            } else if (flag == "--server-pids") {
                serverPids = numberList(flag, value);
            } else if (flag == "--backing-pids") {
                backingPids = numberList(flag, value);
            } else if (flag == "--ids" && (value == "random" || value == "ordered")) {
                settings.orderedIds = value == "ordered";
            } else {
                std::fprintf(stderr, "unknown option %s\n", flag.c_str());
                usage();
                return 2;
            }
        }
        if ((!serverPids.empty() || !backingPids.empty()) && !settings.url) {
            std::fputs("--server-pids and --backing-pids go with --url\n", stderr);
            return 2;
        }
        if (!serverPids.empty()) {
            settings.serverCpu = [serverPids] {
                double total = 0;
                for (const int pid : serverPids) {
                    total += std::max(0.0, lunvik::bench::processCpuSeconds(pid));
                }
                return total;
            };
        }
        if (!backingPids.empty()) {
            settings.backingCpu = [backingPids] {
                double total = 0;
                for (const int pid : backingPids) {
                    total += lunvik::bench::processTreeCpuSeconds(pid);
                }
                return total;
            };
        }
        const auto figures = runLoad(settings);
        if (figures.status == 0 && !backingPids.empty()) {
            const auto& d = figures.durable;
            std::printf("   backing CPU: %.1f s in the window (%.0f%% of one core), %.1f us per durable add\n",
                        figures.backingCpuWindow, d.seconds > 0 ? 100.0 * figures.backingCpuWindow / d.seconds : 0.0,
                        d.acknowledged > 0 ? 1e6 * figures.backingCpuWindow / static_cast<double>(d.acknowledged)
                                           : 0.0);
        }
        return figures.status;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lunvik_loadgen: %s\n", e.what());
        return 1;
    }
}
