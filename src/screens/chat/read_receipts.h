// Read receipts of one room: the marks of rows drawn close together go in one commit, since
// scrolling through history draws hundreds and a commit each would pass the account's write rate.
#pragma once

#include "cloud/auth.h"
#include "cloud/database.h"
#include "core/view.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QTimer>
#include <string>
#include <vector>

namespace lunvik::screens {

class ReadReceipts {
public:
    ReadReceipts(cloud::AuthService& auth, cloud::DatabaseService& db, QString roomId);
    // Rows drawn just before the room was left were seen too: their marks still go out.
    ~ReadReceipts();
    ReadReceipts(const ReadReceipts&) = delete;
    ReadReceipts& operator=(const ReadReceipts&) = delete;

    // Records the signed-in person in the message's seenBy, unless it holds them already.
    QCoro::Task<> mark(core::Document message);

    // Needs nothing of the screen: the marks of a room just left still go out.
    static QCoro::Task<> flush(cloud::DatabaseService* db, QString roomId, cloud::SessionUser me,
                               std::vector<std::string> ids);

private:
    void flushQueued();

    cloud::AuthService& _auth;
    cloud::DatabaseService& _db;
    const QString _roomId;
    std::vector<std::string> _queue;
    QTimer _timer;
};

} // namespace lunvik::screens
