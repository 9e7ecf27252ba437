#include "server/files/content_types.h"

#include <algorithm>
#include <array>
#include <utility>

namespace lunvik::server {

std::string typeByName(std::string_view name) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 30> kTypes{{
        {"7z", "application/x-7z-compressed"},
        {"csv", "text/csv; charset=utf-8"},
        {"doc", "application/msword"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"epub", "application/epub+zip"},
        {"gz", "application/gzip"},
        {"json", "application/json"},
        {"m4a", "audio/mp4"},
        {"md", "text/markdown; charset=utf-8"},
        {"mkv", "video/x-matroska"},
        {"mov", "video/quicktime"},
        {"mp3", "audio/mpeg"},
        {"mp4", "video/mp4"},
        {"odp", "application/vnd.oasis.opendocument.presentation"},
        {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
        {"odt", "application/vnd.oasis.opendocument.text"},
        {"ogg", "audio/ogg"},
        {"pdf", "application/pdf"},
        {"ppt", "application/vnd.ms-powerpoint"},
        {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {"rar", "application/vnd.rar"},
        {"rtf", "application/rtf"},
        {"tar", "application/x-tar"},
        {"txt", "text/plain; charset=utf-8"},
        {"wav", "audio/wav"},
        {"webm", "video/webm"},
        {"xls", "application/vnd.ms-excel"},
        {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"xz", "application/x-xz"},
        {"zip", "application/zip"},
    }};
    static_assert(std::is_sorted(kTypes.begin(), kTypes.end()));
    const std::string fallback = "application/octet-stream";
    const auto dot = name.rfind('.');
    const auto slash = name.rfind('/');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
        return fallback;
    }
    std::string extension(name.substr(dot + 1));
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    const auto it = std::lower_bound(kTypes.begin(), kTypes.end(), extension,
                                     [](const auto& entry, const std::string& e) { return entry.first < e; });
    return it != kTypes.end() && it->first == extension ? std::string(it->second) : fallback;
}

} // namespace lunvik::server
