#include "server/net/admin_push_route.h"

#include "core/error.h"
#include "core/path.h"
#include "server/base/log.h"
#include "server/documents/engine.h"
#include "server/push/push.h"

namespace lunvik::server::net {

// POST /v1/admin/push: an operator's message to a person's devices or to device tokens.
awaitable<http::response<http::string_body>> serveAdminPush(const http::request<http::string_body>& request,
                                                            const Services& services,
                                                            asio::any_io_executor ex) {
    const unsigned version = request.version();
    const bool keepAlive = request.keep_alive();
    if (auto refused = refusedWithoutAdminKey(request, services.options.adminKey)) {
        co_return std::move(*refused);
    }
    auto parsed = parseAdminPush(request.body());
    if (auto* error = std::get_if<std::string>(&parsed)) {
        co_return errorResponse(version, 400, "invalid-argument", *error, keepAlive);
    }
    AdminPush& push = std::get<AdminPush>(parsed);
    PushHub& hub = *services.push;
    core::wire::PushMessage message = newPushMessage(std::move(push.notification), std::move(push.data));
    PushOutcome outcome;
    if (!push.uid) {
        outcome = hub.send(push.tokens, message);
    } else {
        std::optional<core::Path> profile;
        try {
            profile = core::Path::parse("users/" + *push.uid);
        } catch (const core::Error&) {
        }
        if (!profile || profile->parent().str() != "users") {
            co_return errorResponse(version, 400, "invalid-argument", "\"uid\" is not a user id.", keepAlive);
        }
        StrandSlot<std::optional<PushOutcome>> wait(ex);
        std::function<void(std::optional<PushOutcome>)> done = wait.poster();
        // To the devices that signed in as the person: the profile only says that the person exists
        // (its `tokens` are anybody's to list).
        std::function<void(core::MapPtr)> send = [&hub, uid = *push.uid, message,
                                                  done](core::MapPtr document) {
            done(document ? std::optional<PushOutcome>(hub.sendToUser(uid, message)) : std::nullopt);
        };
        services.engine.read(std::move(*profile), std::move(send));
        std::optional<PushOutcome> sent = co_await wait.result();
        if (!sent) {
            co_return errorResponse(version, 404, "not-found", "No profile for this uid.", keepAlive);
        }
        outcome = *sent;
    }
    log::info("push: admin message " + message.messageId + " delivered to " +
              std::to_string(outcome.delivered) + ", queued for " + std::to_string(outcome.queued) +
              " devices");
    http::response<http::string_body> response{http::status::ok, version};
    commonHeaders(response, keepAlive);
    response.set(http::field::content_type, "application/json");
    response.set(http::field::cache_control, "no-store");
    response.body() = encodePushOutcome(outcome) + "\n";
    response.prepare_payload();
    co_return response;
}

} // namespace lunvik::server::net
