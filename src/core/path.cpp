/*
 * Builds slash-separated paths and refuses malformed ones. A Path holds its segments and the
 * joined text side by side, and each function here that makes one keeps the two in step. parse(),
 * fromSegments() and child() check what they are given against the limits on count, segment and
 * total size, and throw an invalid-argument error through badPath(). parent() checks nothing,
 * since it only shortens a path that already exists.
 */
#include "core/path.h"

#include "core/error.h"

namespace lunvik::core {

namespace {

// `why` is a fragment without a final period: the prefix and the period are added here.
[[noreturn]] void badPath(const std::string& why) {
    fail("invalid-argument", "Invalid path: " + why + ".");
}

// Length of the UTF-8 sequence starting at s[i], or 0 when it is malformed (overlong forms,
// surrogates and code points above U+10FFFF included).
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
    // Plain char may be signed, and bytes from 0x80 up would then compare as negative.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    std::size_t length = 0;
    unsigned char minSecond = 0x80;
    unsigned char maxSecond = 0xBF;
    if (b0 < 0x80) {
        return 1;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        if (b0 == 0xE0) {
            minSecond = 0xA0; // overlong
        } else if (b0 == 0xED) {
            maxSecond = 0x9F; // surrogates
        }
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        if (b0 == 0xF0) {
            minSecond = 0x90; // overlong
        } else if (b0 == 0xF4) {
            maxSecond = 0x8F; // above U+10FFFF
        }
    } else {
        return 0;
    }
    // Must precede the reads below, which would run past the end of a cut-off sequence.
    if (i + length > s.size()) {
        return 0;
    }
    if (byte(i + 1) < minSecond || byte(i + 1) > maxSecond) {
        return 0;
    }
    for (std::size_t k = 2; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            return 0;
        }
    }
    return length;
}

// `position` is 1-based, for messages people read.
void validateSegment(std::string_view segment, std::size_t position) {
    const std::string where = "segment " + std::to_string(position);
    if (segment.empty()) {
        badPath(where + " is empty (no leading, trailing or double \"/\")");
    }
    if (segment == "." || segment == "..") {
        badPath(where + " is \".\" or \"..\"");
    }
    if (segment.size() > kMaxSegmentBytes) {
        badPath(where + " is longer than " + std::to_string(kMaxSegmentBytes) + " bytes");
    }
    // Steps by whole characters, so the tests for "/" and control characters see first bytes only.
    for (std::size_t i = 0; i < segment.size();) {
        const auto c = static_cast<unsigned char>(segment[i]);
        // parse() splits at slashes and cannot bring one here, but fromSegments() and child() can,
        // and the joined text would then read as more segments than the path has.
        if (c == '/') {
            badPath(where + " contains \"/\"");
        }
        if (c < 0x20 || c == 0x7F) {
            badPath(where + " contains a control character");
        }
        const std::size_t length = utf8SequenceLength(segment, i);
        if (length == 0) {
            badPath(where + " is not valid UTF-8");
        }
        i += length;
    }
}

void checkCount(std::size_t count) {
    if (count > kMaxPathSegments) {
        badPath("more than " + std::to_string(kMaxPathSegments) + " segments");
    }
}

void checkTotal(std::size_t bytes) {
    if (bytes > kMaxPathBytes) {
        badPath("longer than " + std::to_string(kMaxPathBytes) + " bytes");
    }
}

} // namespace

Path Path::parse(std::string_view text) {
    if (text.empty()) {
        badPath("the path is empty");
    }
    // Done before the splitting, so an overlong text is refused without scanning it.
    checkTotal(text.size());
    Path path;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = text.find('/', start);
        // Empty pieces are kept for validateSegment() to refuse: "a/" yields "a" and then an empty
        // segment 2, since substr() at the very end is valid.
        const std::string_view segment =
            text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        checkCount(path._segments.size() + 1);
        validateSegment(segment, path._segments.size() + 1);
        path._segments.emplace_back(segment);
        if (slash == std::string_view::npos) {
            break;
        }
        start = slash + 1;
    }
    path._text = std::string(text);
    return path;
}

Path Path::fromSegments(std::vector<std::string> segments) {
    if (segments.empty()) {
        badPath("the path is empty");
    }
    checkCount(segments.size());
    // Cannot wrap, as the empty list was refused above. For "a" and "bc" the total is 1 + 1 + 2 =
    // 4, the length of "a/bc".
    std::size_t total = segments.size() - 1; // the slashes
    for (std::size_t i = 0; i < segments.size(); ++i) {
        validateSegment(segments[i], i + 1);
        total += segments[i].size();
    }
    checkTotal(total);
    Path path;
    path._text.reserve(total);
    for (const std::string& s : segments) {
        // Empty text means the first segment, which holds because validated segments are never
        // empty.
        if (!path._text.empty()) {
            path._text += '/';
        }
        path._text += s;
    }
    path._segments = std::move(segments);
    return path;
}

Path Path::parent() const {
    Path path;
    // A path of one segment, or an empty one, has the empty path as its parent.
    if (_segments.size() <= 1) {
        return path;
    }
    path._segments.assign(_segments.begin(), _segments.end() - 1);
    // Cuts the last segment and its slash: "rooms/r1" keeps 8 - 2 - 1 = 5 bytes, "rooms".
    path._text = _text.substr(0, _text.size() - _segments.back().size() - 1);
    return path;
}

// Leaves this path as it is and returns an extended copy. On an empty path the segment becomes the
// whole text, with no slash before it.
Path Path::child(std::string_view segment) const {
    checkCount(_segments.size() + 1);
    validateSegment(segment, _segments.size() + 1);
    const std::size_t total = _text.empty() ? segment.size() : _text.size() + 1 + segment.size();
    checkTotal(total);
    Path path = *this;
    path._segments.emplace_back(segment);
    if (!path._text.empty()) {
        path._text += '/';
    }
    path._text += segment;
    return path;
}

} // namespace lunvik::core
