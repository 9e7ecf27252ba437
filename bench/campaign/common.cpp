#include "common.h"

#include "support/cloud_fixture.h"

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace lunvik::campaign {

namespace json = boost::json;

std::optional<std::string> Args::value(const std::string& name) const {
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        if (words[i] == name) {
            return words[i + 1];
        }
    }
    return std::nullopt;
}

std::string Args::require(const std::string& name) const {
    auto v = value(name);
    if (!v || v->empty()) {
        throw std::invalid_argument(name + " is required");
    }
    return *v;
}

std::vector<std::string> Args::values(const std::string& name) const {
    std::vector<std::string> out;
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        if (words[i] == name) {
            out.push_back(words[i + 1]);
        }
    }
    return out;
}

bool Args::flag(const std::string& name) const {
    for (const auto& w : words) {
        if (w == name) {
            return true;
        }
    }
    return false;
}

Address parseAddress(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        throw std::invalid_argument("not HOST:PORT: " + text);
    }
    const std::string digits = text.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
        throw std::invalid_argument("not HOST:PORT: " + text);
    }
    const long port = std::stol(digits);
    if (port < 1 || port > 65535) {
        throw std::invalid_argument("port out of range: " + text);
    }
    return {text.substr(0, colon), static_cast<std::uint16_t>(port)};
}

std::int64_t wallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void forEachRecord(const std::string& file,
                   const std::function<void(const std::string&, std::istream&)>& take) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        take(kind, words);
    }
}

void appendLine(const std::string& file, const std::string& line) {
    std::ofstream out(file, std::ios::app);
    out << line << '\n';
    out.flush();
    if (!out) {
        throw std::runtime_error("cannot write " + file);
    }
}

void writeWhole(const std::string& file, const std::string& text) {
    const std::string temporary = file + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << text;
        if (!out) {
            throw std::runtime_error("cannot write " + temporary);
        }
    }
    std::filesystem::rename(temporary, file);
}

test::Account signInOrUp(test::WsClient& client, const std::string& email) {
    auto accountOf = [&](const json::object& reply) {
        test::Account account;
        account.user = reply.at("result").at("user").as_object();
        account.uid = std::string(account.user.at("uid").as_string());
        account.email = email;
        account.token = std::string(reply.at("result").at("token").as_string());
        return account;
    };
    const auto in = client.call("signIn", {{"email", email}, {"password", kPassword}}, test::Millis(30000));
    if (test::errorCode(in).empty()) {
        return accountOf(in);
    }
    const auto up = client.call("signUp", {{"email", email}, {"password", kPassword}}, test::Millis(30000));
    if (test::errorCode(up).empty()) {
        return accountOf(up);
    }
    throw std::runtime_error("cannot sign in or up as " + email + ": " + test::toText(up));
}

std::string messageId(const std::string& uid, std::int64_t n, std::string_view part) {
    return uid + "-" + std::to_string(n) + (part.empty() ? "" : "-" + std::string(part));
}

namespace {

json::object messageWrite(const test::Account& me, std::int64_t n, std::string_view part) {
    return test::setWrite(std::string(kMessages) + "/" + messageId(me.uid, n, part),
                          test::messageFields(me, "batch " + std::to_string(n) + std::string(part)), false);
}

} // namespace

json::array originalWrites(const test::Account& me, std::int64_t n) {
    return {messageWrite(me, n, ""), messageWrite(me, n, "b")};
}

json::array resendWrites(const test::Account& me, std::int64_t n) {
    return {messageWrite(me, n, "r")};
}

std::uint64_t digestOf(const std::string& id, std::uint64_t seq) {
    // FNV-1a over the id and the seq; the results are summed, so order does not matter.
    std::uint64_t h = 1469598103934665603ULL;
    auto mix = [&](unsigned char c) {
        h ^= c;
        h *= 1099511628211ULL;
    };
    for (const char c : id) {
        mix(static_cast<unsigned char>(c));
    }
    for (int i = 0; i < 8; ++i) {
        mix(static_cast<unsigned char>(seq >> (8 * i)));
    }
    return h;
}

} // namespace lunvik::campaign
