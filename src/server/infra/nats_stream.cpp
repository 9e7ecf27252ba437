#include "server/infra/nats_stream.h"

#include "core/error.h"
#include "server/base/log.h"

#include <algorithm>

namespace lunvik::server::nats {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

[[noreturn]] void refuse(natsStatus status, const StreamSettings& wanted, const std::string& step) {
    // The server's own words ("insufficient resources", "replicas > 1 not supported in
    // non-clustered mode") say more than the status.
    const char* detail = nats_GetLastError(nullptr);
    std::string what = "NATS, stream " + wanted.name + " (" + step + ", " + std::to_string(wanted.replicas) +
                       (wanted.replicas == 1 ? " replica" : " replicas") + "): " + natsStatus_GetText(status);
    if (detail != nullptr && *detail != '\0') {
        what += ": ";
        what += detail;
    }
    core::fail("unavailable", what);
}

struct InfoHolder {
    jsStreamInfo* info = nullptr;
    ~InfoHolder() {
        if (info != nullptr) {
            jsStreamInfo_Destroy(info);
        }
    }
};

} // namespace

StreamState ensureStream(jsCtx* js, const StreamSettings& wanted) {
    jsStreamConfig config;
    jsStreamConfig_Init(&config);
    config.Name = wanted.name.c_str();
    const char* subjects[] = {wanted.subject.c_str()};
    config.Subjects = subjects;
    config.SubjectsLen = 1;
    config.Storage = js_FileStorage;
    config.MaxAge = wanted.keep.count() * kNanosPerSecond;
    config.MaxBytes = wanted.maxBytes;
    config.Duplicates = std::min(wanted.duplicates, wanted.keep).count() * kNanosPerSecond;
    config.Replicas = wanted.replicas;

    StreamState state;
    InfoHolder existing;
    jsErrCode error = static_cast<jsErrCode>(0);
    natsStatus status = js_GetStreamInfo(&existing.info, js, wanted.name.c_str(), nullptr, &error);
    if (status == NATS_NOT_FOUND || error == JSStreamNotFoundErr) {
        InfoHolder made;
        error = static_cast<jsErrCode>(0);
        status = js_AddStream(&made.info, js, &config, nullptr, &error);
        if (status == NATS_OK) {
            state.made = true;
            state.replicas = made.info != nullptr ? static_cast<int>(made.info->Config->Replicas) : wanted.replicas;
            return state;
        }
        if (error != JSStreamNameExistErr) {
            refuse(status, wanted, "make");
        }
        // Another instance made it meanwhile: taken as it is, below.
        error = static_cast<jsErrCode>(0);
        status = js_GetStreamInfo(&existing.info, js, wanted.name.c_str(), nullptr, &error);
    }
    if (status != NATS_OK || existing.info == nullptr || existing.info->Config == nullptr) {
        refuse(status == NATS_OK ? NATS_ERR : status, wanted, "read");
    }
    state.replicas = static_cast<int>(existing.info->Config->Replicas);
    if (state.replicas >= wanted.replicas) {
        return state;
    }
    // The stream's own settings, whoever set them, with more replicas: an update with this
    // instance's settings would put back what an operator or another instance changed.
    jsStreamConfig raised = *existing.info->Config;
    raised.Replicas = wanted.replicas;
    InfoHolder updated;
    error = static_cast<jsErrCode>(0);
    status = js_UpdateStream(&updated.info, js, &raised, nullptr, &error);
    if (status != NATS_OK) {
        refuse(status, wanted, "raise replicas from " + std::to_string(state.replicas));
    }
    log::info("bus: stream " + wanted.name + " raised from " + std::to_string(state.replicas) + " to " +
              std::to_string(wanted.replicas) + " replicas");
    state.replicas = wanted.replicas;
    state.raised = true;
    return state;
}

} // namespace lunvik::server::nats
