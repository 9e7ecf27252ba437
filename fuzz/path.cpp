// Paths from outside (every request names one): parse refuses with core::Error or gives a path
// that keeps every promise of path.h; fromSegments agrees with parse on the same segments.
#include "core/path.h"

#include "fuzz_support.h"

#include <optional>

using namespace lunvik;

namespace {

// Feeds each input to core::Path by several routes and checks that they agree. The text is parsed
// whole, built from its pieces between slashes, and grown one child at a time; beyond that, it is
// cut at newlines so that a segment can itself hold a slash. A refusal becomes nullopt, so the
// routes can be compared by has_value(), and it must carry the code "invalid-argument". An
// exception that is not a core::Error goes through uncaught.
std::optional<core::Path> parse(std::string_view text) {
    try {
        return core::Path::parse(text);
    } catch (const core::Error& e) {
        LUNVIK_FUZZ_CHECK(e.code() == "invalid-argument");
        return std::nullopt;
    }
}

std::optional<core::Path> fromSegments(std::vector<std::string> segments) {
    try {
        return core::Path::fromSegments(std::move(segments));
    } catch (const core::Error& e) {
        LUNVIK_FUZZ_CHECK(e.code() == "invalid-argument");
        return std::nullopt;
    }
}

// Keeps empty parts, so "a//b" gives "a", "", "b", a trailing separator gives a last empty part,
// and empty text gives one empty part. Dropping them would hide from fromSegments and child the
// very segments that parse has to judge.
std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t at = text.find(separator, start);
        parts.emplace_back(
            text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) {
            return parts;
        }
        start = at + 1;
    }
}

// Needs a path of at least one segment, since it reads path[0] and path[path.size() - 1].
void checkPath(const core::Path& path) {
    LUNVIK_FUZZ_CHECK(path.size() >= 1 && path.size() <= core::kMaxPathSegments);
    LUNVIK_FUZZ_CHECK(path.str().size() <= core::kMaxPathBytes);
    LUNVIK_FUZZ_CHECK(path.isDocument() != path.isCollection());
    // Parity decides the kind: "a/b" has two segments and is a document, "a/b/c" has three and is
    // a collection.
    LUNVIK_FUZZ_CHECK(path.isDocument() == (path.size() % 2 == 0));
    std::string joined;
    for (const std::string& segment : path.segments()) {
        LUNVIK_FUZZ_CHECK(!segment.empty() && segment.size() <= core::kMaxSegmentBytes);
        LUNVIK_FUZZ_CHECK(segment != "." && segment != "..");
        for (const char c : segment) {
            // Where char is signed, a byte such as 0xC3 would compare as -61 and fail the 0x20
            // bound.
            const auto byte = static_cast<unsigned char>(c);
            LUNVIK_FUZZ_CHECK(byte != '/' && byte >= 0x20 && byte != 0x7F);
        }
        // An empty joined marks the first segment only because empty segments were ruled out
        // above.
        if (!joined.empty()) {
            joined += '/';
        }
        joined += segment;
    }
    LUNVIK_FUZZ_CHECK(joined == path.str());
    LUNVIK_FUZZ_CHECK(path.last() == path[path.size() - 1]);

    const std::optional<core::Path> again = parse(path.str());
    LUNVIK_FUZZ_CHECK(again && *again == path && again->segments() == path.segments());

    const core::Path parent = path.parent();
    if (path.size() == 1) {
        // The empty parent is neither kind, so it is checked here and not parsed again.
        LUNVIK_FUZZ_CHECK(parent.size() == 0 && parent.str().empty());
        LUNVIK_FUZZ_CHECK(!parent.isDocument() && !parent.isCollection());
    } else {
        LUNVIK_FUZZ_CHECK(parent.size() == path.size() - 1);
        // Dropping one segment flips the parity, and with it the kind.
        LUNVIK_FUZZ_CHECK(parent.isDocument() == path.isCollection());
        const core::Path rebuilt = parent.child(path.last());
        LUNVIK_FUZZ_CHECK(rebuilt == path && rebuilt.segments() == path.segments());
        const std::optional<core::Path> parsedParent = parse(parent.str());
        LUNVIK_FUZZ_CHECK(parsedParent && *parsedParent == parent &&
                          parsedParent->segments() == parent.segments());
    }
    // The root's child is a one-segment path.
    const core::Path first = core::Path().child(path[0]);
    LUNVIK_FUZZ_CHECK(first.size() == 1 && first.str() == path[0]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::text(data, size);
    const std::optional<core::Path> path = parse(text);
    if (path) {
        LUNVIK_FUZZ_CHECK(path->str() == text);
        checkPath(*path);
    }
    // The same segments given one by one are valid exactly when the text is.
    if (!text.empty()) {
        const std::optional<core::Path> built = fromSegments(split(text, '/'));
        LUNVIK_FUZZ_CHECK(built.has_value() == path.has_value());
        if (built) {
            LUNVIK_FUZZ_CHECK(*built == *path && built->segments() == path->segments());
        }
    }
    // Segments that may hold "/" themselves: a path of them never does.
    const std::optional<core::Path> other = fromSegments(split(text, '\n'));
    // For "a/b\nc" the first segment is "a/b"; were it accepted, the byte check in checkPath would
    // fail.
    if (other) {
        checkPath(*other);
    }
    // Growing a path one segment at a time checks each step as parse checks the whole.
    core::Path grown;
    bool ok = true;
    for (const std::string& segment : split(text, '/')) {
        try {
            grown = grown.child(segment);
        } catch (const core::Error& e) {
            LUNVIK_FUZZ_CHECK(e.code() == "invalid-argument");
            ok = false;
            break;
        }
    }
    // Empty text is exempt, as in the comparison above: split turns it into one empty segment.
    LUNVIK_FUZZ_CHECK(ok == path.has_value() || text.empty());
    if (ok && path) {
        LUNVIK_FUZZ_CHECK(grown == *path && grown.segments() == path->segments());
    }
    return 0;
}
