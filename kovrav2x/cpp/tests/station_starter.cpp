// Another process that starts a station, for the tests of what one start meets of another and of
// a station run by another user:
//   station_starter <zel.conf> [checked] [as <uid>]
// With "as" it runs as that user and group from the beginning. With "checked" it says "paused"
// once its start has checked the station's files (a key database folder that was there not yet
// locked) and goes on at the next line on its standard input. A start that succeeds stores the
// record "starter" in the key database and says "started"; the station stops when the standard
// input ends. A start that fails says "refused: " and the reason, and exits with 1.
#include <grp.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <exception>
#include <iostream>
#include <string>

#include "kovrav2x/security_services.h"
#include "kovrav2x/security_services_pimpl.h"
#include "quern/keydb.h"
#include "quern/logging.h"

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::cerr << "usage: station_starter <zel.conf> [checked] [as <uid>]\n";
        return 2;
    }
    bool pause = false;
    for (int i = 2; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "checked") {
            pause = true;
        } else if (word == "as" && i + 1 < argc) {
            const auto id = static_cast<uid_t>(std::stoul(argv[++i]));
            if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0) {
                std::cout << "refused: cannot become uid " << id << std::endl;
                return 1;
            }
            ::prctl(PR_SET_DUMPABLE, 1);  // the leak check looks at the process from outside
        } else {
            std::cerr << "station_starter: unknown word " << word << "\n";
            return 2;
        }
    }
    kovra::logger::logDeinit();  // standard output is for the program's words
    if (pause)
        kovra::SecurityServicesPimpl::setStartHook([](kovra::SecurityServicesPimpl::StartPoint point) {
            if (point != kovra::SecurityServicesPimpl::StartPoint::stationFilesChecked)
                return;
            std::cout << "paused" << std::endl;
            std::string line;
            std::getline(std::cin, line);
        });
    try {
        kovra::SecurityServices services(argv[1], false);
        kovra::KeyDB::inst("")->put("starter", "the record of another start");
        std::cout << "started" << std::endl;
        std::string line;
        while (std::getline(std::cin, line)) {
        }
    } catch (const std::exception& e) {
        std::cout << "refused: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
