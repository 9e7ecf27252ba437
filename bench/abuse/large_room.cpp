#include "abuse/large_room.h"

#include "abuse/probes.h"
#include "support/cloud_fixture.h"

#include <boost/json.hpp>

namespace lunvik::bench::abuse {

boost::json::object chatQuery(const std::string& room) {
    return {{"collection", "rooms/" + room + "/messages"},
            {"orderBy", boost::json::array{"timestamp", "desc"}}};
}

void seedLargeRoom(const std::filesystem::path& dataDir, const std::string& room, int messages,
                   std::size_t textBytes) {
    test::ServerOptions options;
    options.logLevel = "warn";
    options.dataDir = dataDir;
    options.extraArgs = {"--account-bytes-per-second", "0", "--account-commits-per-second", "0"};
    test::ServerProcess server(options);
    test::WsClient client;
    client.connect(server.host(), server.port());
    const test::Account seeder = signUpPatiently(client, "seeder");
    // Within the default 4 MiB a batch may hold, each message counted as stored.
    const std::size_t perBatch = std::max<std::size_t>(1, (4u << 20) / (textBytes + 1024));
    const std::string text(textBytes, 's');
    for (int written = 0; written < messages;) {
        boost::json::array writes;
        for (std::size_t i = 0; i < perBatch && written < messages; ++i, ++written) {
            writes.push_back(test::setWrite("rooms/" + room + "/messages/" + test::newDocumentId(),
                                            test::messageFields(seeder, text), false));
        }
        const auto reply = client.commit(test::uniqueBatchId(), std::move(writes), 60s);
        if (!test::errorCode(reply).empty()) {
            throw std::runtime_error("the seeding commit was refused: " + test::toText(reply).substr(0, 300));
        }
    }
    client.close();
    if (const int exit = server.stop(std::chrono::seconds(30)); exit != 0) {
        throw std::runtime_error("the seeding server exited with " + std::to_string(exit));
    }
}

} // namespace lunvik::bench::abuse
