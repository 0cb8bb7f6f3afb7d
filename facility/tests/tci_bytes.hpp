// Golden bytes of test-control datagrams, written as hex text with spaces.
#ifndef FACILITY_TCI_BYTES_HPP
#define FACILITY_TCI_BYTES_HPP

#include <cstdint>
#include <string>
#include <vector>

inline std::vector<uint8_t> hex(const char *h)
{
    std::vector<uint8_t> out;
    for (const char *p = h; *p;) {
        if (*p == ' ') {
            p++;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoul(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return out;
}

#endif
