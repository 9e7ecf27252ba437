// nats-server 2.9 given the fan-out preset's load: a server of its own on a free loopback port,
// publishers and one subscriber connection per listener over libnats, either plain publish/subscribe
// or a JetStream stream on file storage with one push consumer per listener.
#pragma once

#include "peer.h"

namespace lunvik::bench {

enum class NatsMode { Core, JetStream };

// How this process drives its own connections. The defaults are the cheapest found: one epoll thread
// reads every socket and takes each listener's messages off its synchronous subscription right after
// the read. Without the loop, libnats reads with a thread per connection and hands messages to its
// shared delivery pool.
struct NatsClientOptions {
    bool eventLoop = true;   // false: libnats' own reader thread per connection
    int deliveryThreads = 1; // size of libnats' shared message delivery pool (callbacks without the loop)
    int maxInFlight = 64;    // JetStream: unacknowledged publishes per sender before sends are skipped
    // JetStream: each listener creates its consumer with js_Subscribe, which gives every listener
    // connection libnats' request/reply subscription and its delivery thread. Off: the consumers are
    // created from one connection and each listener subscribes to its consumer's delivery subject.
    bool librarySubscribe = false;
};

// The result plus what only the standalone runner prints.
struct NatsFanoutRun {
    FanoutResult result;
    long skipped = 0;               // paced sends not made: in-flight bound reached or publish refused
    long acknowledged = 0;          // JetStream: window publishes the stream acknowledged
    long refused = 0;               // JetStream: window publishes answered with an error or lost
    long asyncErrors = 0;           // slow consumer and other asynchronous client errors
    double measuredSeconds = 0;     // from window start to the end of the drain
    double generatorCpuSeconds = 0; // this process, over measuredSeconds
    double machineBusySeconds = 0;  // all processes on all cores, over measuredSeconds (shared machines)
    int generatorThreads = 0;       // threads of this process during the window
    double setupSeconds = 0;        // connecting and subscribing
};

// Starts a private server, runs `shape` against it and stops it again. Returns a result with
// `skipped` set when nats-server is not installed; throws std::runtime_error when the server cannot
// be started or the load cannot be set up (the server is stopped and its folder removed either way).
FanoutResult runNatsFanout(const FanoutShape& shape, NatsMode mode);

NatsFanoutRun runNatsFanoutDetailed(const FanoutShape& shape, NatsMode mode,
                                    const NatsClientOptions& options = {});

} // namespace lunvik::bench
