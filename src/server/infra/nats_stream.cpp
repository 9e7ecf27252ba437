#include "server/infra/nats_stream.h"

#include "core/error.h"
#include "server/base/log.h"

#include <algorithm>

namespace lunvik::server::nats {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

[[noreturn]] void refuse(natsStatus status, const StreamSpec& spec, const std::string& step) {
    // The server's own words ("insufficient resources", "replicas > 1 not supported in
    // non-clustered mode") say more than the status.
    const char* detail = nats_GetLastError(nullptr);
    std::string what = "NATS, stream " + spec.name + " (" + step + ", " + std::to_string(spec.replicas) +
                       (spec.replicas == 1 ? " replica" : " replicas") + "): " + natsStatus_GetText(status);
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

StreamState ensureStream(jsCtx* js, const StreamSpec& spec) {
    jsStreamConfig config;
    jsStreamConfig_Init(&config);
    config.Name = spec.name.c_str();
    const char* subjects[] = {spec.subject.c_str()};
    config.Subjects = subjects;
    config.SubjectsLen = 1;
    config.Storage = js_FileStorage;
    config.MaxAge = spec.keep.count() * kNanosPerSecond;
    config.MaxBytes = spec.maxBytes;
    config.Duplicates = std::min(spec.duplicates, spec.keep).count() * kNanosPerSecond;
    config.Replicas = spec.replicas;

    StreamState state;
    InfoHolder existing;
    jsErrCode error = static_cast<jsErrCode>(0);
    natsStatus status = js_GetStreamInfo(&existing.info, js, spec.name.c_str(), nullptr, &error);
    if (status == NATS_NOT_FOUND || error == JSStreamNotFoundErr) {
        InfoHolder made;
        error = static_cast<jsErrCode>(0);
        status = js_AddStream(&made.info, js, &config, nullptr, &error);
        if (status == NATS_OK) {
            state.made = true;
            state.replicas = made.info != nullptr ? static_cast<int>(made.info->Config->Replicas) : spec.replicas;
            return state;
        }
        if (error != JSStreamNameExistErr) {
            refuse(status, spec, "make");
        }
        // Another instance made it meanwhile: taken as it is, below.
        error = static_cast<jsErrCode>(0);
        status = js_GetStreamInfo(&existing.info, js, spec.name.c_str(), nullptr, &error);
    }
    if (status != NATS_OK || existing.info == nullptr || existing.info->Config == nullptr) {
        refuse(status == NATS_OK ? NATS_ERR : status, spec, "read");
    }
    state.replicas = static_cast<int>(existing.info->Config->Replicas);
    if (state.replicas >= spec.replicas) {
        return state;
    }
    // The stream's own settings, whoever set them, with more replicas: an update with this
    // instance's settings would put back what an operator or another instance changed.
    jsStreamConfig raised = *existing.info->Config;
    raised.Replicas = spec.replicas;
    InfoHolder updated;
    error = static_cast<jsErrCode>(0);
    status = js_UpdateStream(&updated.info, js, &raised, nullptr, &error);
    if (status != NATS_OK) {
        refuse(status, spec, "raise replicas from " + std::to_string(state.replicas));
    }
    log::info("bus: stream " + spec.name + " raised from " + std::to_string(state.replicas) + " to " +
              std::to_string(spec.replicas) + " replicas");
    state.replicas = spec.replicas;
    state.raised = true;
    return state;
}

} // namespace lunvik::server::nats
