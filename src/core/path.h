// Paths of documents and collections: alternating collection names and document ids.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lunvik::core {

inline constexpr std::size_t kMaxPathBytes = 1024;
inline constexpr std::size_t kMaxSegmentBytes = 256;
inline constexpr std::size_t kMaxPathSegments = 16;

// A validated path. Segments are non-empty, hold no "/" and no control characters, are not "." or
// "..", and are valid UTF-8; the whole is bounded in bytes and depth. Odd segment count: a collection;
// even: a document. Parsing a bad path throws Error("invalid-argument").
class Path {
public:
    Path() = default;
    static Path parse(std::string_view text);
    static Path fromSegments(std::vector<std::string> segments);

    [[nodiscard]] bool isDocument() const { return !_segments.empty() && _segments.size() % 2 == 0; }
    [[nodiscard]] bool isCollection() const { return _segments.size() % 2 == 1; }
    [[nodiscard]] const std::vector<std::string>& segments() const { return _segments; }
    [[nodiscard]] std::size_t size() const { return _segments.size(); }
    [[nodiscard]] const std::string& operator[](std::size_t i) const { return _segments[i]; }
    // Last segment: the document id of a document path.
    [[nodiscard]] const std::string& last() const { return _segments.back(); }
    // The path without its last segment (a document's collection, a collection's parent document).
    [[nodiscard]] Path parent() const;
    // This path with one more segment; throws Error("invalid-argument") when that would be invalid.
    [[nodiscard]] Path child(std::string_view segment) const;
    // Segments joined by "/".
    [[nodiscard]] const std::string& str() const { return _text; }

    friend bool operator==(const Path& a, const Path& b) { return a._text == b._text; }
    friend auto operator<=>(const Path& a, const Path& b) { return a._text <=> b._text; }

private:
    std::vector<std::string> _segments;
    std::string _text;
};

} // namespace lunvik::core
