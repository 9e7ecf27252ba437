#include "server/documents/bus/bus.h"

#include "core/codec.h"
#include "core/error.h"

#include <charconv>

namespace lunvik::server {
namespace {

// "<seq>\n", then per document "<path bytes> <text bytes>\n<path><text>"; no text is a delete (a
// stored document is never empty).
bool readNumber(std::string_view& in, char end, std::uint64_t& out) {
    const auto [next, ec] = std::from_chars(in.data(), in.data() + in.size(), out);
    if (ec != std::errc() || next == in.data() + in.size() || *next != end) {
        return false;
    }
    in.remove_prefix(static_cast<std::size_t>(next - in.data()) + 1);
    return true;
}

} // namespace

std::string encodeNotice(const CommitNotice& notice) {
    std::string out = std::to_string(notice.seq) + "\n";
    for (std::size_t i = 0; i < notice.updates.size(); ++i) {
        const auto& [path, data] = notice.updates[i];
        std::string text;
        if (data) {
            text = i < notice.texts.size() && !notice.texts[i].empty() ? notice.texts[i]
                                                                        : core::codec::serializeMap(*data);
        }
        const std::string p = path.str();
        out += std::to_string(p.size()) + " " + std::to_string(text.size()) + "\n";
        out += p;
        out += text;
    }
    return out;
}

std::optional<CommitNotice> decodeNotice(std::string_view in) {
    CommitNotice notice;
    if (!readNumber(in, '\n', notice.seq) || notice.seq == 0) {
        return std::nullopt;
    }
    try {
        while (!in.empty()) {
            std::uint64_t pathBytes = 0;
            std::uint64_t textBytes = 0;
            if (!readNumber(in, ' ', pathBytes) || !readNumber(in, '\n', textBytes) ||
                pathBytes + textBytes > in.size()) {
                return std::nullopt;
            }
            core::Path path = core::Path::parse(std::string(in.substr(0, pathBytes)));
            const std::string_view text = in.substr(pathBytes, textBytes);
            core::MapPtr data;
            if (!text.empty()) {
                data = std::make_shared<const core::Map>(core::codec::parseMap(text));
            }
            notice.updates.emplace_back(std::move(path), std::move(data));
            notice.texts.emplace_back(text);
            in.remove_prefix(pathBytes + textBytes);
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return notice;
}

// "G\n", then per notice "<bytes>\n" and its encodeNotice() bytes. A notice alone starts with a digit.
void appendNotice(std::string& message, std::string_view encoded) {
    if (message.empty()) {
        message = "G\n";
    }
    message += std::to_string(encoded.size());
    message += '\n';
    message += encoded;
}

std::optional<std::vector<CommitNotice>> decodeNotices(std::string_view in) {
    std::vector<CommitNotice> notices;
    if (!in.starts_with("G\n")) {
        std::optional<CommitNotice> one = decodeNotice(in);
        if (!one) {
            return std::nullopt;
        }
        notices.push_back(std::move(*one));
        return notices;
    }
    in.remove_prefix(2);
    while (!in.empty()) {
        std::uint64_t bytes = 0;
        if (!readNumber(in, '\n', bytes) || bytes > in.size()) {
            return std::nullopt;
        }
        std::optional<CommitNotice> one = decodeNotice(in.substr(0, bytes));
        if (!one) {
            return std::nullopt;
        }
        notices.push_back(std::move(*one));
        in.remove_prefix(bytes);
    }
    if (notices.empty()) {
        return std::nullopt;
    }
    return notices;
}

} // namespace lunvik::server
