// What the campaign's client modes share: their command line, the wall clock their logs use, and
// the shape of a writer's batches, which the writer commits and the checker reads back.
#pragma once

#include "support/ws_client.h"

#include <boost/json/array.hpp>
#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lunvik::campaign {

// Every campaign account has it; the accounts live only in the run's own database.
inline constexpr const char* kPassword = "campaign-pass-7";
// Public, so that any signed-in listener may read every writer's messages.
inline constexpr const char* kMessages = "rooms/Oyun/messages";

struct Args {
    std::vector<std::string> words; // after the mode

    [[nodiscard]] std::optional<std::string> value(const std::string& name) const;
    [[nodiscard]] std::string require(const std::string& name) const; // throws naming the flag
    [[nodiscard]] std::vector<std::string> values(const std::string& name) const;
    [[nodiscard]] bool flag(const std::string& name) const;
};

struct Address {
    std::string host;
    std::uint16_t port = 0;
};
// HOST:PORT; throws std::invalid_argument on anything else.
[[nodiscard]] Address parseAddress(const std::string& text);

[[nodiscard]] std::int64_t wallMs();

// Calls `take(kind, rest)` for each line of a log or state file: its first word and a stream of
// the others.
void forEachRecord(const std::string& file,
                   const std::function<void(const std::string&, std::istream&)>& take);

// Appends a line and flushes it, so that a reader of the file sees whole lines.
void appendLine(const std::string& file, const std::string& line);
// Replaces `file` with `text` in one rename, so that a reader never sees half of it.
void writeWhole(const std::string& file, const std::string& text);

// Signs in, or up the first time; throws with the reply when neither works.
test::Account signInOrUp(test::WsClient& client, const std::string& email);

// Batch n of a writer: two messages, "<uid>-<n>" and "<uid>-<n>-b" (one without the other is a
// batch in part). A batch resent under the same id after an unknown outcome writes "<uid>-<n>-r"
// instead: finding both the first message and that one means one id was applied twice. Messages,
// not a growing profile, so that no document nears its size bound in a long campaign.
[[nodiscard]] std::string messageId(const std::string& uid, std::int64_t n, std::string_view part = "");
[[nodiscard]] boost::json::array originalWrites(const test::Account& me, std::int64_t n);
[[nodiscard]] boost::json::array resendWrites(const test::Account& me, std::int64_t n);

// Stable across processes: the listeners and the checker compare results by it.
[[nodiscard]] std::uint64_t digestOf(const std::string& id, std::uint64_t seq);

} // namespace lunvik::campaign
