#include "server/session/rate_share.h"

#include "server/base/log.h"
#include "server/session/account_rates.h"

#include <charconv>
#include <string_view>

namespace lunvik::server {
namespace {

// A message is lines of "UID COMMITS BYTES"; a few hundred kilobytes at most, so that a busy second
// of many accounts goes as several.
constexpr std::size_t kMessageBytes = 256 * 1024;

bool number(std::string_view text, double& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && out >= 0;
}

} // namespace

RateShare::RateShare(const std::string& url, AccountRates& rates, std::chrono::milliseconds every)
    // An instance has counted what it admitted itself.
    : _rates(rates), _every(every), _link(url, {.name = "lunvik-cloud rates", .noEcho = true}) {
    _link.subscribe(kSubject, &RateShare::onMessage, this);
    _thread = std::thread([this] { run(); });
}

RateShare::~RateShare() {
    {
        std::lock_guard lock(_mutex);
        _stopping = true;
    }
    _wake.notify_one();
    if (_thread.joinable()) {
        _thread.join();
    }
    _link.unsubscribeAll();
}

void RateShare::run() {
    std::unique_lock lock(_mutex);
    while (!_wake.wait_for(lock, _every, [this] { return _stopping; })) {
        lock.unlock();
        std::string text;
        for (const auto& [uid, taken] : _rates.takeAdmitted()) {
            text += uid + " " + std::to_string(taken.commits) + " " + std::to_string(taken.bytes) + "\n";
            if (text.size() >= kMessageBytes) {
                send(text);
                text.clear();
            }
        }
        if (!text.empty()) {
            send(text);
        }
        lock.lock();
    }
}

void RateShare::send(const std::string& text) {
    const natsStatus status = _link.publish(kSubject, text);
    if (status != NATS_OK) {
        log::warn(std::string("rates: cannot tell the other instances: ") + natsStatus_GetText(status));
    }
}

void RateShare::onMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* self) {
    auto* share = static_cast<RateShare*>(self);
    std::string_view text(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        const auto first = line.find(' ');
        const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
        double commits = 0;
        double bytes = 0;
        if (second == std::string_view::npos || first == 0 || !number(line.substr(first + 1, second - first - 1), commits) ||
            !number(line.substr(second + 1), bytes)) {
            if (share->_malformed.fetch_add(1) == 0) {
                log::warn("rates: a message from another instance is not a list of accounts; ignored");
            }
            break;
        }
        share->_rates.charge(std::string(line.substr(0, first)), commits, bytes);
    }
    natsMsg_Destroy(msg);
}

} // namespace lunvik::server
