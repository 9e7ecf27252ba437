#include "server/session/nats_rate_share.h"

#include "server/base/log.h"
#include "server/base/thread_name.h"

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

NatsRateShare::NatsRateShare(std::shared_ptr<nats::Link> link, std::chrono::milliseconds every)
    : _link(std::move(link)), _every(every) {}

NatsRateShare::~NatsRateShare() {
    stop();
}

void NatsRateShare::start(std::function<RatesTaken()> admitted,
                          std::function<void(const std::string& uid, const RateTaken&)> charge) {
    _admitted = std::move(admitted);
    _charge = std::move(charge);
    // An instance has counted what it admitted itself.
    _subscription.emplace(_link, kSubject, &NatsRateShare::onMessage, this,
                          /*skipOwn=*/true);
    _listens.emplace(_link, kListensSubject, &NatsRateShare::onListens, this, /*skipOwn=*/true);
    _thread = std::thread([this] {
        nameThisThread("rate-share");
        run();
    });
}

void NatsRateShare::stop() {
    {
        std::lock_guard lock(_mutex);
        _stopping = true;
    }
    _wake.notify_one();
    if (_thread.joinable()) {
        _thread.join();
    }
    _subscription.reset();
    _listens.reset();
}

void NatsRateShare::run() {
    std::unique_lock lock(_mutex);
    while (!_wake.wait_for(lock, _every, [this] { return _stopping; })) {
        lock.unlock();
        std::string text;
        std::string listens;
        for (const auto& [uid, taken] : _admitted()) {
            if (taken.commits > 0 || taken.bytes > 0) {
                text += uid + " " + std::to_string(taken.commits) + " " + std::to_string(taken.bytes) + "\n";
            }
            if (taken.listens > 0) {
                listens += uid + " " + std::to_string(taken.listens) + "\n";
            }
            if (text.size() >= kMessageBytes) {
                send(kSubject, text);
                text.clear();
            }
            if (listens.size() >= kMessageBytes) {
                send(kListensSubject, listens);
                listens.clear();
            }
        }
        if (!text.empty()) {
            send(kSubject, text);
        }
        if (!listens.empty()) {
            send(kListensSubject, listens);
        }
        lock.lock();
    }
}

void NatsRateShare::send(const char* subject, const std::string& text) {
    const natsStatus status = _link->publishTagged(subject, text);
    if (status != NATS_OK) {
        log::warn(std::string("rates: cannot tell the other instances: ") + natsStatus_GetText(status));
    }
}

// Each line of a message in turn, until `take` finds one malformed.
template <class Take> void NatsRateShare::eachLine(natsMsg* msg, Take take) {
    std::string_view text(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!take(line)) {
            noteMalformed();
            break;
        }
    }
    natsMsg_Destroy(msg);
}

void NatsRateShare::onMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* self) {
    auto* share = static_cast<NatsRateShare*>(self);
    share->eachLine(msg, [share](std::string_view line) {
        const auto first = line.find(' ');
        const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
        double commits = 0;
        double bytes = 0;
        if (second == std::string_view::npos || first == 0 ||
            !number(line.substr(first + 1, second - first - 1), commits) ||
            !number(line.substr(second + 1), bytes)) {
            return false;
        }
        share->_charge(std::string(line.substr(0, first)), RateTaken{commits, bytes, 0});
        return true;
    });
}

void NatsRateShare::onListens(natsConnection*, natsSubscription*, natsMsg* msg, void* self) {
    auto* share = static_cast<NatsRateShare*>(self);
    share->eachLine(msg, [share](std::string_view line) {
        const auto space = line.find(' ');
        double listens = 0;
        if (space == std::string_view::npos || space == 0 || !number(line.substr(space + 1), listens)) {
            return false;
        }
        share->_charge(std::string(line.substr(0, space)), RateTaken{0, 0, listens});
        return true;
    });
}

void NatsRateShare::noteMalformed() {
    if (_malformed.fetch_add(1) == 0) {
        log::warn("rates: a message from another instance is not a list of accounts; ignored");
    }
}

} // namespace lunvik::server
