// A client's frame as the server reads it: refused with core::Error (ProtocolViolation when the
// connection must close), or decoded into a request that encodes and decodes to itself.
#include "core/codec.h"
#include "fuzz_support.h"

using namespace lunvik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view frame = fuzz::text(data, size);
    std::int64_t id = -2;
    core::wire::Request request;
    try {
        request = core::codec::decodeRequest(frame, id);
    } catch (const core::codec::ProtocolViolation& e) {
        LUNVIK_FUZZ_CHECK(e.code() == "malformed" || e.code() == "protocol");
        // Without an id there is nobody to answer; with one, it is a plain failure, not a violation.
        LUNVIK_FUZZ_CHECK(id == -1);
        return 0;
    } catch (const core::Error& e) {
        LUNVIK_FUZZ_CHECK(!e.code().empty());
        // A failure is answered under the frame's id, so it must be known by then.
        LUNVIK_FUZZ_CHECK(id >= 0);
        return 0;
    }
    LUNVIK_FUZZ_CHECK(id >= 0 && id == request.id);

    const std::string encoded = core::codec::encodeRequest(request);
    std::int64_t againId = -2;
    core::wire::Request again;
    try {
        again = core::codec::decodeRequest(encoded, againId);
    } catch (const core::Error& e) {
        std::fprintf(stderr, "re-encoded request refused (%s: %s): %s\n", e.code().c_str(), e.what(),
                     encoded.c_str());
        __builtin_trap();
    }
    LUNVIK_FUZZ_CHECK(againId == id);
    LUNVIK_FUZZ_CHECK(fuzz::identical(request, again));
    LUNVIK_FUZZ_CHECK(core::codec::encodeRequest(again) == encoded);
    return 0;
}
