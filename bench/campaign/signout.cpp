// A session signed out during a round must be refused on every instance after the heal: one
// account, its session held open on every instance; signed out through the proxy once the fault
// is on (--go appears); after the heal (--heal appears) each held connection must be signed out
// and each instance must refuse a resume with the token. Prints one line:
//   signout: refused on K of N instances[; what was not]
#include "common.h"
#include "modes.h"

#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

namespace lunvik::campaign {

namespace {

bool waitFor(const std::string& file, std::chrono::steady_clock::time_point end) {
    while (!std::filesystem::exists(file)) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// Whether the held connection no longer acts for the session: closed, or a commit refused.
bool heldRefused(test::WsClient& held, const test::Account& me) {
    if (!held.isOpen()) {
        return true;
    }
    try {
        const auto reply =
            held.commit("signout-probe-" + std::to_string(wallMs()),
                        {test::setWrite("users/" + me.uid, {{"probe", 1}})}, test::Millis(10000));
        return test::errorCode(reply) == "unauthenticated";
    } catch (const std::exception&) {
        return !held.isOpen();
    }
}

} // namespace

int runSignout(const Args& args) {
    const Address proxy = parseAddress(args.require("--proxy"));
    std::vector<Address> instances;
    for (const auto& a : args.values("--instance")) {
        instances.push_back(parseAddress(a));
    }
    const std::string email = args.require("--email");
    const std::string go = args.require("--go");
    const std::string heal = args.require("--heal");
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::seconds(std::stoi(args.value("--seconds").value_or("300")));

    // The last round's fault may still be settling: tried again until the deadline.
    std::optional<test::Account> me;
    std::vector<test::WsClient> held(instances.size());
    for (std::string why; !me;) {
        try {
            test::WsClient account;
            account.connect(proxy.host, proxy.port);
            me = signInOrUp(account, email);
            for (std::size_t i = 0; i < instances.size(); ++i) {
                held[i] = test::WsClient();
                held[i].connect(instances[i].host, instances[i].port);
                (void)held[i].resume(me->token);
            }
        } catch (const std::exception& e) {
            me.reset();
            if (std::chrono::steady_clock::now() >= end) {
                std::cout << "signout: could not sign in and hold the session on every instance: " << e.what()
                          << std::endl;
                return 2;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    }
    if (!waitFor(go, end)) {
        std::cout << "signout: the round never began" << std::endl;
        return 2;
    }
    // Through the proxy, again and again until one instance takes it: the fault may be in the way.
    bool signedOut = false;
    while (!signedOut && std::chrono::steady_clock::now() < end) {
        try {
            test::WsClient c;
            c.connect(proxy.host, proxy.port);
            (void)c.resume(me->token);
            signedOut = test::errorCode(c.call("signOut", {}, test::Millis(10000))).empty();
        } catch (const std::exception&) {
        }
        if (!signedOut) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    }
    if (!waitFor(heal, end) || !signedOut) {
        std::cout << "signout: " << (signedOut ? "the heal never came" : "no instance took the sign-out")
                  << std::endl;
        return 2;
    }
    // The other instances hear of a sign-out over the bus: an open session may take as long as a
    // view to end (--grace-ms), polled; a resume is asked of the store and must fail at once.
    const auto grace = std::chrono::milliseconds(std::stoll(args.value("--grace-ms").value_or("6000")));
    const auto healed = std::chrono::steady_clock::now();
    std::size_t refused = 0;
    std::string notes;
    for (std::size_t i = 0; i < instances.size(); ++i) {
        bool heldOk = heldRefused(held[i], *me);
        while (!heldOk && std::chrono::steady_clock::now() < healed + grace) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            heldOk = heldRefused(held[i], *me);
        }
        bool resumeOk = false;
        try {
            test::WsClient c;
            c.connect(instances[i].host, instances[i].port);
            const auto reply = c.call("resume", {{"token", me->token}}, test::Millis(10000));
            resumeOk = !test::errorCode(reply).empty();
        } catch (const std::exception& e) {
            notes += "; instance " + std::to_string(i + 1) + " unreachable (" + e.what() + ")";
        }
        if (heldOk && resumeOk) {
            ++refused;
        } else {
            notes += "; instance " + std::to_string(i + 1) +
                     (heldOk ? "" : " kept the open session past the grace") +
                     (resumeOk ? "" : " took a resume");
        }
    }
    std::cout << "signout: refused on " << refused << " of " << instances.size() << " instances" << notes
              << std::endl;
    return refused == instances.size() ? 0 : 1;
}

} // namespace lunvik::campaign
