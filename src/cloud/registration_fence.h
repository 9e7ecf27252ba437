// Registration writes a fresh profile, which empties `tokens`. The home screen comes up as soon as
// the account exists and writes the device's push token to the same profile; that write must land
// after the fresh profile, or the token is lost. Registration holds this fence until its profile
// write has ended; the token write waits for it.
#pragma once

#include <qcoro/qcorotask.h>

namespace lunvik::cloud {

class DatabaseService;

class RegistrationFence {
public:
    // Held from before the account is created until the profile write has ended, failed or not.
    class Hold {
    public:
        explicit Hold(const DatabaseService* db);
        ~Hold();
        Hold(Hold&& other) noexcept;
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        Hold& operator=(Hold&&) = delete;

    private:
        const DatabaseService* _db;
    };

    [[nodiscard]] static Hold hold(const DatabaseService& db);
    // Completes once no registration on `db` holds the fence (at once when none does).
    static QCoro::Task<> cleared(const DatabaseService* db);
};

} // namespace lunvik::cloud
