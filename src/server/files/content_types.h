// The content type of an object whose bytes do not say what they are, from its name.
#pragma once

#include <string>
#include <string_view>

namespace lunvik::server {

// Common document, archive and media types by the name's extension (case-insensitive), else
// application/octet-stream. Types a browser would run or render in place (HTML, SVG, scripts) are
// never given: a download stays a download. Images are told by their bytes only (FileStore::sniff).
[[nodiscard]] std::string typeByName(std::string_view name);

} // namespace lunvik::server
