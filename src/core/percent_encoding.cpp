/*
 * Turns text into URL-ready ASCII and back one byte at a time, with no regard to UTF-8, so
 * percentDecode restores whatever percentEncode was given.
 */
#include "core/percent_encoding.h"

namespace lunvik::core {

std::string percentEncode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        // A byte past 0x7F may be a negative char, and kHex[u >> 4] would then index before the
        // table.
        auto u = static_cast<unsigned char>(c);
        // ASCII only, whatever the locale: in a single-byte one isalnum() takes letters past 0x7F.
        const bool alnum = (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z');
        if (alnum || c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            // High half first: the space byte 0x20 becomes "%20".
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 15];
        }
    }
    return out;
}

std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // i + 2 is the index of the second digit, so "%4" is refused before a digit past the end
        // is read.
        if (i + 2 >= text.size()) {
            return std::nullopt;
        }
        int hi = hex(text[i + 1]);
        int lo = hex(text[i + 2]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

} // namespace lunvik::core
