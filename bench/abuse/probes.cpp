#include "abuse/probes.h"

#include "bench_util.h"
#include "core/random_id.h"
#include "support/cloud_fixture.h"

#include <algorithm>
#include <boost/json.hpp>
#include <cmath>

namespace lunvik::bench::abuse {
namespace json = boost::json;

double rssMiB(pid_t pid) {
    return statusMiB("VmRSS", std::to_string(pid));
}

void RssSampler::start() {
    _peak = rssMiB(_pid);
    _running = true;
    _thread = std::thread([this] {
        while (_running) {
            const double now = rssMiB(_pid);
            if (now > _peak) {
                _peak = now;
            }
            std::this_thread::sleep_for(20ms);
        }
    });
}

void RssSampler::stop() {
    _running = false;
    if (_thread.joinable()) {
        _thread.join();
    }
}

test::Account signUpPatiently(test::WsClient& client, const std::string& prefix) {
    const auto giveUp = Clock::now() + 60s;
    for (;;) {
        try {
            return client.signUp(test::uniqueEmail(prefix), std::string(test::kPassword));
        } catch (const std::runtime_error& e) {
            if (std::string(e.what()).find("ERROR_TOO_MANY_REQUESTS") == std::string::npos ||
                Clock::now() > giveUp) {
                throw;
            }
            std::this_thread::sleep_for(1s);
        }
    }
}

Bystander::Bystander(const test::ServerProcess& server, double perSecond)
    : _period(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / perSecond))) {
    const auto accounts = static_cast<std::size_t>(std::ceil(perSecond / kPerAccountPerSecond));
    _clients.resize(std::max<std::size_t>(accounts, 1));
    for (test::WsClient& client : _clients) {
        client.connect(server.host(), server.port());
        _accounts.push_back(signUpPatiently(client, "bystander"));
    }
}

void Bystander::start() {
    _running = true;
    _thread = std::thread([this] { run(); });
}

void Bystander::nextPhase() {
    ++_phase;
}

void Bystander::settle() const {
    const auto giveUp = Clock::now() + 60s;
    for (;;) {
        const int inFlight = _inFlight;
        if (inFlight < 0 || inFlight >= _phase || !_running || Clock::now() > giveUp) {
            return;
        }
        std::this_thread::sleep_for(1ms);
    }
}

void Bystander::stop() {
    _running = false;
    if (_thread.joinable()) {
        _thread.join();
    }
}

std::vector<double> Bystander::samples(int first, int last) const {
    std::lock_guard lock(_mutex);
    std::vector<double> out;
    for (int i = std::max(first, 0); i <= last && i < static_cast<int>(_phases.size()); ++i) {
        out.insert(out.end(), _phases[i].begin(), _phases[i].end());
    }
    return out;
}

std::string Bystander::lost() const {
    std::lock_guard lock(_mutex);
    return _lost;
}

void Bystander::run() {
    const double periodMs = std::chrono::duration<double, std::milli>(_period).count();
    auto due = Clock::now();
    std::size_t next = 0;
    while (_running) {
        test::WsClient& client = _clients[next];
        const test::Account& account = _accounts[next];
        next = (next + 1) % _clients.size();
        std::this_thread::sleep_until(due);
        const int phase = _phase;
        _inFlight = phase;
        json::object reply;
        try {
            reply = client.commit(test::uniqueBatchId(),
                                  {test::setWrite("rooms/Oyun/messages/" + core::newDocumentId(),
                                                  test::messageFields(account, "selam"), false)},
                                  kCommitTimeout);
        } catch (const std::exception& e) {
            // The wait so far is a lower bound of this commit's latency.
            std::lock_guard lock(_mutex);
            _lost = e.what();
            record(phase, std::chrono::duration<double, std::milli>(Clock::now() - due).count(), periodMs);
            return;
        }
        _inFlight = -1;
        const auto now = Clock::now();
        if (!test::errorCode(reply).empty()) {
            ++_refused;
        } else {
            std::lock_guard lock(_mutex);
            record(phase, std::chrono::duration<double, std::milli>(now - due).count(), periodMs);
        }
        due += _period;
        if (due < now) {
            due = now;
        }
    }
}

void Bystander::record(int phase, double latency, double periodMs) {
    if (_phases.size() <= static_cast<std::size_t>(phase)) {
        _phases.resize(static_cast<std::size_t>(phase) + 1);
    }
    auto& samples = _phases[static_cast<std::size_t>(phase)];
    samples.push_back(latency);
    for (double held = latency - periodMs; held > 0; held -= periodMs) {
        samples.push_back(held);
    }
}

VictimDevice::VictimDevice(const test::ServerProcess& server) {
    _client.connect(server.host(), server.port());
    _account = signUpPatiently(_client, "victim");
    const auto reply = _client.call("pushRegister", {{"installation", core::randomHex(32)}});
    _token = test::str(test::resultOf(reply).at("pushToken"));
    // The profile lists the device as the client writes it: anybody signed in can read it.
    json::object fields = test::registrationFields(_account);
    fields["tokens"] = json::array{json::value(_token)};
    const auto written =
        _client.commit(test::uniqueBatchId(), {test::setWrite("users/" + _account.uid, fields)});
    if (!test::errorCode(written).empty()) {
        throw std::runtime_error("the victim's profile was refused: " + test::toText(written));
    }
}

void VictimDevice::start() {
    _running = true;
    _thread = std::thread([this] {
        while (_running) {
            if (!_client.isOpen()) {
                std::this_thread::sleep_for(50ms);
                continue;
            }
            const auto frame = _client.nextFrame(100ms);
            if (!frame) {
                continue;
            }
            const auto* event = frame->if_contains("event");
            if (event == nullptr || *event != "push") {
                continue;
            }
            ++_pushes;
            if (const auto* body = frame->at("message").as_object().if_contains("notification")) {
                if (const auto* text = body->as_object().if_contains("body")) {
                    std::lock_guard lock(_mutex);
                    _lastBody = test::str(*text).substr(0, 60);
                }
            }
        }
    });
}

void VictimDevice::stop() {
    _running = false;
    if (_thread.joinable()) {
        _thread.join();
    }
}

std::string VictimDevice::lastBody() const {
    std::lock_guard lock(_mutex);
    return _lastBody;
}

} // namespace lunvik::bench::abuse
