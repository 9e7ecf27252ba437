// File names from URLs (the file store's query parameters): any text decodes or is refused, and
// every byte string survives encoding and decoding.
#include "core/percent_encoding.h"

#include "fuzz_support.h"

using namespace lunvik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::text(data, size);
    const std::string encoded = core::percentEncode(text);
    for (const char c : encoded) {
        const auto byte = static_cast<unsigned char>(c);
        LUNVIK_FUZZ_CHECK(byte > 0x20 && byte < 0x7F && c != '+' && c != '/' && c != '&' && c != '=');
    }
    const std::optional<std::string> back = core::percentDecode(encoded);
    LUNVIK_FUZZ_CHECK(back && *back == text);

    if (const std::optional<std::string> decoded = core::percentDecode(text)) {
        LUNVIK_FUZZ_CHECK(decoded->size() <= text.size());
        const std::optional<std::string> again = core::percentDecode(core::percentEncode(*decoded));
        LUNVIK_FUZZ_CHECK(again && *again == *decoded);
    } else {
        LUNVIK_FUZZ_CHECK(text.find('%') != std::string_view::npos);
    }
    return 0;
}
