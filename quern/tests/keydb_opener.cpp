// Another process on a key database folder, for the tests of what one process leaves to another:
//   keydb_opener <folder> hold    opens the database, stores its record, prints "open" and keeps the
//                                 database open until its standard input ends
//   keydb_opener <folder> close   opens the database, stores its record, closes it and prints "closed"
// A database it cannot open prints "refused" and exits with 1.
#include <iostream>
#include <string>

#include "quern/keydb.h"
#include "quern/logging.h"

int main(int argc, char** argv)
{
    if (argc != 3 || (std::string(argv[2]) != "hold" && std::string(argv[2]) != "close")) {
        std::cerr << "usage: keydb_opener <folder> hold|close\n";
        return 2;
    }
    kovra::logger::logDeinit();  // standard output is for the one word
    try {
        kovra::KeyDB::inst(argv[1])->put("opener", "the record of another process");
    } catch (const std::exception&) {
        std::cout << "refused" << std::endl;
        return 1;
    }
    if (std::string(argv[2]) == "hold") {
        std::cout << "open" << std::endl;
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        kovra::KeyDB::reset();
    } else {
        kovra::KeyDB::reset();
        std::cout << "closed" << std::endl;
    }
    return 0;
}
