// The frames the engine's parts answer with.
#pragma once

#include "core/codec.h"
#include "core/protocol.h"

#include <cstdint>
#include <memory>
#include <string>

namespace lunvik::server {

inline std::shared_ptr<const std::string> textFrame(std::string text) {
    return std::make_shared<const std::string>(std::move(text));
}

inline std::shared_ptr<const std::string> failureReply(std::int64_t id, core::wire::Failure failure) {
    return textFrame(core::codec::encodeReply({id, std::move(failure)}));
}

inline std::shared_ptr<const std::string> emptyReply(std::int64_t id) {
    return textFrame(core::codec::encodeReply({id, core::wire::ResultBody(core::wire::EmptyResult{})}));
}

} // namespace lunvik::server
