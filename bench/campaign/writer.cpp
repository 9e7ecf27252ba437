// A writer: batches under its own ids through one address, each outcome logged as it comes.
//
//   uid U                          once
//   ack N SEQ WALL orig|resend     batch N acknowledged (WALL: ms since the epoch)
//   fail N WHY WALL                batch N answered with an error, or no answer came (WHY: lost)
//   down WALL / recovered DOWN WALL
//
// After a lost answer the batch goes again under its id, with the resend's writes, until one is
// acknowledged: the server must then answer it as the first application when that happened.
#include "common.h"
#include "modes.h"

#include <boost/json.hpp>
#include <chrono>
#include <csignal>
#include <iostream>
#include <thread>

namespace lunvik::campaign {

namespace {

volatile std::sig_atomic_t stopping = 0;

std::string ackLine(std::int64_t n, const boost::json::object& reply, bool resend) {
    const auto seq = test::resultOf(reply).at("seq").to_number<std::uint64_t>();
    return "ack " + std::to_string(n) + " " + std::to_string(seq) + " " + std::to_string(wallMs()) +
           (resend ? " resend" : " orig");
}

} // namespace

int runWriter(const Args& args) {
    const Address address = parseAddress(args.require("--server"));
    const std::string email = args.require("--email");
    const std::string log = args.require("--log");
    const int seconds = std::stoi(args.value("--seconds").value_or("120"));
    const auto replyWait = test::Millis(std::stoi(args.value("--reply-ms").value_or("10000")));
    // The numbers go on from an earlier run's log, so that every batch id is new.
    const std::int64_t first = std::stoll(args.value("--first").value_or("1"));
    std::signal(SIGTERM, [](int) { stopping = 1; });

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::optional<test::Account> me;
    std::int64_t n = first;
    bool resend = false;
    std::int64_t downMs = 0;
    while (stopping == 0 && std::chrono::steady_clock::now() < deadline) {
        try {
            test::WsClient client;
            client.connect(address.host, address.port);
            if (!me) {
                me = signInOrUp(client, email);
                appendLine(log, "uid " + me->uid);
            } else {
                (void)client.resume(me->token);
            }
            while (stopping == 0 && std::chrono::steady_clock::now() < deadline) {
                boost::json::object reply;
                try {
                    reply = client.commit("b" + std::to_string(n),
                                          resend ? resendWrites(*me, n) : originalWrites(*me, n), replyWait);
                } catch (const std::exception&) {
                    appendLine(log, "fail " + std::to_string(n) + " lost " + std::to_string(wallMs()));
                    resend = true;
                    throw;
                }
                const std::string code = test::errorCode(reply);
                if (!code.empty()) {
                    // Sent again as a resend: should the failed try have been applied after all, the
                    // check sees it answered as done, or applied twice.
                    appendLine(log,
                               "fail " + std::to_string(n) + " " + code + " " + std::to_string(wallMs()));
                    resend = true;
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    continue;
                }
                appendLine(log, ackLine(n, reply, resend));
                if (downMs != 0) {
                    appendLine(log, "recovered " + std::to_string(downMs) + " " + std::to_string(wallMs()));
                    downMs = 0;
                }
                resend = false;
                ++n;
            }
        } catch (const std::exception& e) {
            if (downMs == 0) {
                downMs = wallMs();
                appendLine(log, "down " + std::to_string(downMs));
            }
            if (!me) {
                std::cerr << "writer " << email << ": " << e.what() << "\n";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    return 0;
}

} // namespace lunvik::campaign
