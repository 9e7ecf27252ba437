// Which hosts a connection's messages may link to: only what names this server for certain.
#include "server/net/file_hosts.h"

#include <gtest/gtest.h>

namespace {

using lunvik::server::FileHosts;
using lunvik::server::fileHostsFor;
using lunvik::server::LocalEnd;

struct Case {
    const char* what;
    std::optional<std::string> publicHost;
    std::string hostHeader;
    LocalEnd local;
    std::string bound;
    FileHosts expected;
};

const LocalEnd kLoopback{"127.0.0.1", 8765, false};

TEST(FileHosts, OnlyWhatNamesThisServerForCertain) {
    const Case cases[] = {
        {"the address reached",
         std::nullopt,
         "127.0.0.1:8765",
         kLoopback,
         "127.0.0.1:8765",
         {"127.0.0.1:8765"}},
        {"localhost on loopback",
         std::nullopt,
         "localhost:8765",
         kLoopback,
         "127.0.0.1:8765",
         {"localhost:8765", "127.0.0.1:8765"}},
        {"localhost off loopback",
         std::nullopt,
         "localhost:8765",
         {"10.0.0.11", 8765, false},
         "10.0.0.11:8765",
         {"10.0.0.11:8765"}},
        {"a name the server cannot check",
         std::nullopt,
         "tracker.example:8765",
         kLoopback,
         "127.0.0.1:8765",
         {"127.0.0.1:8765"}},
        {"another address",
         std::nullopt,
         "192.168.1.1:8765",
         kLoopback,
         "127.0.0.1:8765",
         {"127.0.0.1:8765"}},
        {"another port (a proxy's)",
         std::nullopt,
         "127.0.0.1:443",
         kLoopback,
         "127.0.0.1:8765",
         {"127.0.0.1:8765"}},
        {"no port where the listener is on 80",
         std::nullopt,
         "10.0.0.11",
         {"10.0.0.11", 80, false},
         "0.0.0.0:80",
         {"10.0.0.11"}},
        {"no port means 443 with TLS", std::nullopt, "10.0.0.11", {"10.0.0.11", 80, true}, "0.0.0.0:80", {}},
        {"an IPv6 literal", std::nullopt, "[::1]:8765", {"::1", 8765, false}, "[::1]:8765", {"[::1]:8765"}},
        {"an IPv6 literal without brackets",
         std::nullopt,
         "::1",
         {"::1", 80, false},
         "[::1]:80",
         {"[::1]:80"}},
        {"a wildcard listen address", std::nullopt, "", {"10.0.0.11", 8765, false}, "0.0.0.0:8765", {}},
        {"the IPv6 wildcard", std::nullopt, "", {"10.0.0.11", 8765, false}, "[::]:8765", {}},
        {"a user in the Host",
         std::nullopt,
         "x@127.0.0.1:8765",
         kLoopback,
         "127.0.0.1:8765",
         {"127.0.0.1:8765"}},
        {"an empty port", std::nullopt, "127.0.0.1:", kLoopback, "127.0.0.1:8765", {"127.0.0.1:8765"}},
        {"--public-url and nothing else",
         "chat.example.test:443",
         "127.0.0.1:8765",
         kLoopback,
         "127.0.0.1:8765",
         {"chat.example.test:443"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fileHostsFor(c.publicHost, c.hostHeader, c.local, c.bound), c.expected) << c.what;
    }
}

} // namespace
