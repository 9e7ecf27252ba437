#include "server/push/admin_push.h"

#include "server/push/device_token.h"

#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sodium.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace lunvik::server {
namespace {

namespace json = boost::json;

constexpr std::size_t kMaxTokensPerSend = 1000;
constexpr std::size_t kAdminKeyBytes = 32;
constexpr std::size_t kMinAdminKeyChars = 32;

std::optional<std::string> optionalString(const json::object& o, std::string_view name, std::string& error) {
    const json::value* v = o.if_contains(name);
    if (!v || v->is_null()) {
        return std::nullopt;
    }
    if (!v->is_string()) {
        error = "\"" + std::string(name) + "\" must be a string";
        return std::nullopt;
    }
    return std::string(v->get_string());
}

} // namespace

std::variant<AdminPush, std::string> parseAdminPush(std::string_view body) {
    boost::system::error_code ec;
    json::value root = json::parse(body, ec);
    if (ec) {
        return "the body is not JSON: " + ec.message();
    }
    if (!root.is_object()) {
        return std::string("the body must be a JSON object");
    }
    const json::object& o = root.get_object();
    for (const auto& [key, value] : o) {
        if (key != "uid" && key != "tokens" && key != "notification" && key != "data") {
            return "unknown field \"" + std::string(key) + "\"";
        }
    }
    AdminPush push;
    std::string error;
    if (o.contains("uid") == o.contains("tokens")) {
        return std::string("give either \"uid\" or \"tokens\"");
    }
    if (const json::value* uid = o.if_contains("uid")) {
        if (!uid->is_string() || uid->get_string().empty()) {
            return std::string("\"uid\" must be a non-empty string");
        }
        push.uid = std::string(uid->get_string());
    } else {
        const json::value& tokens = o.at("tokens");
        if (!tokens.is_array() || tokens.get_array().empty() ||
            tokens.get_array().size() > kMaxTokensPerSend) {
            return "\"tokens\" must be an array of 1 to " + std::to_string(kMaxTokensPerSend) +
                   " device tokens";
        }
        for (const json::value& t : tokens.get_array()) {
            if (!t.is_string() || !isDeviceToken(t.get_string())) {
                return "\"tokens\" must hold device tokens (" + std::to_string(core::wire::kPushTokenChars) +
                       " lowercase hex characters)";
            }
            push.tokens.emplace_back(t.get_string());
        }
    }
    if (const json::value* n = o.if_contains("notification"); n && !n->is_null()) {
        if (!n->is_object()) {
            return std::string("\"notification\" must be an object");
        }
        for (const auto& [key, value] : n->get_object()) {
            if (key != "title" && key != "body") {
                return "unknown field \"notification." + std::string(key) + "\"";
            }
        }
        core::wire::PushNotification notification;
        notification.title = optionalString(n->get_object(), "title", error);
        notification.body = optionalString(n->get_object(), "body", error);
        if (!error.empty()) {
            return "notification: " + error;
        }
        push.notification = std::move(notification);
    }
    if (const json::value* d = o.if_contains("data"); d && !d->is_null()) {
        if (!d->is_object()) {
            return std::string("\"data\" must be an object of strings");
        }
        for (const auto& [key, value] : d->get_object()) {
            if (!value.is_string()) {
                return "\"data." + std::string(key) + "\" must be a string";
            }
            push.data.emplace(std::string(key), std::string(value.get_string()));
        }
    }
    return push;
}

std::string encodeAdminPush(const AdminPush& push) {
    json::object o;
    if (push.uid) {
        o.emplace("uid", *push.uid);
    } else {
        json::array tokens;
        for (const auto& t : push.tokens) {
            tokens.emplace_back(t);
        }
        o.emplace("tokens", std::move(tokens));
    }
    if (push.notification) {
        json::object n;
        if (push.notification->title) {
            n.emplace("title", *push.notification->title);
        }
        if (push.notification->body) {
            n.emplace("body", *push.notification->body);
        }
        o.emplace("notification", std::move(n));
    }
    if (!push.data.empty()) {
        json::object d;
        for (const auto& [k, v] : push.data) {
            d.emplace(k, v);
        }
        o.emplace("data", std::move(d));
    }
    return json::serialize(o);
}

std::string encodePushOutcome(const PushOutcome& outcome) {
    return json::serialize(json::object{{"delivered", outcome.delivered},
                                        {"queued", outcome.queued},
                                        {"dropped", outcome.dropped},
                                        {"evicted", outcome.evicted}});
}

// ---- the admin key ----

std::string loadOrCreateAdminKey(const std::filesystem::path& file) {
    requireSodium();
    const std::string where = file.string();
    int fd = ::open(where.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        unsigned char raw[kAdminKeyBytes];
        randombytes_buf(raw, sizeof raw);
        std::string key(sizeof raw * 2 + 1, '\0');
        sodium_bin2hex(key.data(), key.size(), raw, sizeof raw);
        sodium_memzero(raw, sizeof raw);
        key.back() = '\n';
        const bool written =
            ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
        ::close(fd);
        if (!written) {
            std::filesystem::remove(file);
            throw std::runtime_error("cannot write the admin key file " + where);
        }
        key.pop_back();
        return key;
    }
    if (errno != EEXIST) {
        throw std::runtime_error("cannot create the admin key file " + where + ": " + std::strerror(errno));
    }
    std::ifstream in(file);
    std::string key;
    if (!in || !std::getline(in, key)) {
        throw std::runtime_error("cannot read the admin key file " + where);
    }
    while (!key.empty() && (key.back() == '\r' || key.back() == ' ' || key.back() == '\t')) {
        key.pop_back();
    }
    if (key.size() < kMinAdminKeyChars) {
        throw std::runtime_error("the admin key in " + where + " is shorter than " +
                                 std::to_string(kMinAdminKeyChars) + " characters");
    }
    return key;
}

bool adminKeyMatches(std::string_view key, std::string_view offered) {
    requireSodium();
    // Hashes of equal length, so that neither the length nor a prefix shows in the time taken.
    unsigned char a[crypto_generichash_BYTES];
    unsigned char b[crypto_generichash_BYTES];
    crypto_generichash(a, sizeof a, reinterpret_cast<const unsigned char*>(key.data()), key.size(), nullptr,
                       0);
    crypto_generichash(b, sizeof b, reinterpret_cast<const unsigned char*>(offered.data()), offered.size(),
                       nullptr, 0);
    return !key.empty() && sodium_memcmp(a, b, sizeof a) == 0;
}

} // namespace lunvik::server
