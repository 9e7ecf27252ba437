// lunvik_campaign: the clients and the checker of the fault campaign (bench/campaign/campaign.sh).
//
//   lunvik_campaign accounts --server H:P --email E...
//   lunvik_campaign write    --server H:P --email E --log FILE [--first N] [--seconds S] [--reply-ms MS]
//   lunvik_campaign listen   --server H:P --email E --uid U... --state FILE --violations FILE [--seconds S]
//   lunvik_campaign signout  --proxy H:P --instance H:P... --email E --go FILE --heal FILE [--grace-ms MS]
//                            [--seconds S]
//   lunvik_campaign check    --pg CONNINFO --log FILE...
//   lunvik_campaign converge --pg CONNINFO --state FILE... --wait-ms MS
#include "modes.h"

#include <iostream>
#include <map>

int main(int argc, char** argv) {
    using namespace lunvik::campaign;
    const std::map<std::string, int (*)(const Args&)> modes = {
        {"accounts", runAccounts}, {"write", runWriter}, {"listen", runListener},
        {"signout", runSignout},   {"check", runCheck},  {"converge", runConverge}};
    const std::string mode = argc > 1 ? argv[1] : "";
    const auto it = modes.find(mode);
    if (it == modes.end()) {
        std::cerr
            << "usage: lunvik_campaign accounts|write|listen|signout|check|converge ... (see main.cpp)\n";
        return 2;
    }
    Args args;
    args.words.assign(argv + 2, argv + argc);
    try {
        return it->second(args);
    } catch (const std::invalid_argument& e) {
        std::cerr << "lunvik_campaign " << mode << ": " << e.what() << "\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "lunvik_campaign " << mode << ": " << e.what() << "\n";
        return 4;
    }
}
