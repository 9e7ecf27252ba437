// The load generator's run against lunvik-cloud: senders add chat messages to one room (pipelined,
// or at a fixed total rate) while listeners follow the room's live query. Used by lunvik_loadgen
// and by the side-by-side benchmark.
#pragma once

#include "peers/peer.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace lunvik::bench {

struct LoadSettings {
    std::string name = "custom";
    std::optional<std::string> url; // HOST:PORT of a running server; else one is started
    // Instances of a cluster the caller runs: senders take these in turn, listeners go to
    // `listenerUrl` (else to the first of them). Either replaces `url`.
    std::vector<std::string> senderUrls;
    std::optional<std::string> listenerUrl;
    // CPU seconds used so far by the servers behind `url` or `senderUrls`, and by what they stand on
    // (PostgreSQL, nats-server), read before and after the window; unset: not measured.
    std::function<double()> serverCpu;
    std::function<double()> backingCpu;
    int seconds = 10;
    int senders = 8;
    int listeners = 0;
    int listenerAccounts = 4; // listener connections share these accounts (sign-ups are slow on purpose)
    int outstanding = 32;     // commits in flight per sender
    double rate = 0;          // total messages per second; 0: as fast as acknowledgements allow
    int listenLimit = 50;     // 0: no limit
    bool orderedIds = false;  // see DurableShape::orderedIds
    bool quiet = false;       // no report lines, only the figures returned
    // For the server the run starts itself: flags after the run's own (`--threads 2`, say), and the
    // CPUs it is kept on (none: all).
    std::vector<std::string> serverArgs;
    std::vector<int> serverCpus;
    int listenerThreads = 0; // threads that read the listeners' frames; 0: one per 25 listeners, 1 to 8
};

struct LoadFigures {
    int status = 0; // 0: ran; else set-up failed
    // Server CPU is filled only for a server the run started itself, or with `serverCpu`.
    DurableResult durable;
    FanoutResult fanout;
    std::size_t changeFrameBytes = 0; // a change frame carrying one added message, as listeners get it
    long skippedSends = 0;            // paced sends dropped while `outstanding` commits were in flight
    // `backingCpu` over the window, and over the window and the drain.
    double backingCpuWindow = 0;
    double backingCpuDrained = 0;
    // The load generator's own threads over the window, each as a share of one core: a thread near
    // 1.0 was the limit, not the server.
    int listenerThreads = 0;
    double busiestListenerThread = 0;
    double senderThread = 0;
};

// "throughput" or "fanout"; throws std::invalid_argument for another name.
LoadSettings loadPreset(const std::string& name);

LoadFigures runLoad(const LoadSettings& settings);

} // namespace lunvik::bench
