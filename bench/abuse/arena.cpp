#include "abuse/attack.h"
#include "support/cloud_fixture.h"

#include <algorithm>
#include <cmath>

namespace lunvik::bench::abuse {

int Arena::count(double base) const {
    return std::max(1, static_cast<int>(std::lround(base * scale)));
}

Clock::duration Arena::span(double seconds) const {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds * scale));
}

test::WsClient Arena::connect() const {
    test::WsClient client;
    client.connect(server.host(), server.port());
    return client;
}

std::pair<test::WsClient, test::Account> Arena::account(const std::string& prefix,
                                                        boost::json::object extra) const {
    test::WsClient client = connect();
    test::Account who = signUpPatiently(client, prefix);
    boost::json::object fields = test::registrationFields(who);
    for (auto& field : extra) {
        fields[field.key()] = std::move(field.value());
    }
    const auto reply = client.commit(test::uniqueBatchId(), {test::setWrite("users/" + who.uid, fields)});
    if (!test::errorCode(reply).empty()) {
        throw std::runtime_error("the profile of " + prefix + " was refused: " + test::toText(reply));
    }
    return {std::move(client), std::move(who)};
}

} // namespace lunvik::bench::abuse
