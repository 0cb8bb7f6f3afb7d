// Test support for users of the simulated radio: polling with a limit, datagrams to a Unix
// socket, and frames as another station would put them on the medium.
#ifndef RADIO_SDK_TESTING_HPP
#define RADIO_SDK_TESTING_HPP

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace simradio_testing {

// The default limit is generous: a busy machine may take seconds for what takes milliseconds.
template <typename F> bool wait_for(F cond, std::chrono::milliseconds limit = std::chrono::milliseconds(20000))
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline bool send_datagram(const std::string &path, const void *data, size_t len)
{
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    if (fd < 0)
        return false;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    bool ok = sendto(fd, data, len, 0, reinterpret_cast<sockaddr *>(&a), sizeof a) == static_cast<ssize_t>(len);
    close(fd);
    return ok;
}

// The station socket of the only station in a medium directory ("" when there is none).
inline std::string node_socket(const std::string &medium_dir)
{
    std::string node;
    for (const auto &e : std::filesystem::directory_iterator(medium_dir))
        node = e.path().string();
    return node;
}

// A frame of the medium, written field by field (little-endian), independently of the SDK's encoder.
struct Frame {
    uint8_t type = 2; // 1 SPS, 2 ad hoc
    uint8_t family = 3;
    uint32_t src = 0x10001, dst = 0xffffff, counter = 42;
    int16_t power_q8 = 160;
    uint32_t resv_id = 0, resv_interval = 0, resv_size = 0;
    size_t length = 10;
    uint8_t fill = 0xab;

    std::vector<uint8_t> bytes() const
    {
        std::vector<uint8_t> b(48 + length, fill);
        std::fill(b.begin(), b.begin() + 48, 0);
        auto le32 = [&b](size_t at, uint32_t v) {
            for (int i = 0; i < 4; i++)
                b[at + i] = static_cast<uint8_t>(v >> (8 * i));
        };
        le32(0, 0x31465253u);
        b[4] = 1;
        b[5] = type;
        b[6] = family;
        le32(8, src);
        le32(12, dst);
        le32(16, counter);
        b[20] = static_cast<uint8_t>(static_cast<uint16_t>(power_q8) & 0xff);
        b[21] = static_cast<uint8_t>(static_cast<uint16_t>(power_q8) >> 8);
        le32(24, resv_id);
        le32(28, resv_interval);
        le32(32, resv_size);
        le32(44, static_cast<uint32_t>(length));
        return b;
    }
};

} // namespace simradio_testing

#endif
