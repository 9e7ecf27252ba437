// The campaign client's modes, one file each.
#pragma once

#include "common.h"

namespace lunvik::campaign {

int runAccounts(const Args& args); // signs up writers, prints "EMAIL UID" lines
int runWriter(const Args& args);
int runListener(const Args& args);
int runSignout(const Args& args);
int runCheck(const Args& args);
int runConverge(const Args& args);

} // namespace lunvik::campaign
