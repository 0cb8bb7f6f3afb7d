// Forwarding off without an address; the wire form over UDP and TCP with one.
#include <gtest/gtest.h>

#include "test_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "MessageFrame.h"
#include "oss_api.h"
#include "qv2x_fwd.h"

namespace {

// Reads the first whitespace-delimited word of the vector file and turns two hex digits into one
// byte. A missing file gives an empty vector, which SetUp turns into a test failure.
std::vector<uint8_t> vector_bytes(const char *name)
{
    std::ifstream f(v2x_test::testdata_dir() + "/vectors/csae53/" + name);
    std::string hex;
    f >> hex;
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Binds to loopback with port 0, so the kernel picks a free port and getsockname reads it back for
// the init call. The caller closes the returned socket.
int listener(int type, int *port)
{
    int s = socket(AF_INET, type, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    if (bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&sa), &len) != 0 ||
        (type == SOCK_STREAM && listen(s, 1) != 0))
        return -1;
    *port = ntohs(sa.sin_port);
    return s;
}

// Decodes a stored vector into a frame value for the forwarder to encode again. The expected
// payload is the vector itself, so the tests also require that decoding and encoding reproduce its
// bytes.
class Fwd : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(ossinit(&world, &varna), 0);
        bytes = vector_bytes("bsm_edges_min.hex");
        ASSERT_FALSE(bytes.empty());
        int pdu = MessageFrame_PDU;
        OssBuf in{static_cast<long>(bytes.size()), bytes.data()};
        // With a null pointer the decoder allocates the value; TearDown gives it back through the
        // same world before ending it.
        void *v = nullptr;
        ASSERT_EQ(ossDecode(&world, &pdu, &in, &v), 0);
        frame = static_cast<MessageFrame *>(v);
    }
    void TearDown() override
    {
        // The forwarder's state is static and would carry over into the next test; the call does
        // nothing when forwarding is already off.
        deinit_qv2x_fwd_api();
        ossFreePDU(&world, MessageFrame_PDU, frame);
        ossterm(&world);
    }
    void expect_wire(const std::vector<uint8_t> &got, int tag)
    {
        // A wrong size returns from here, which keeps the indexing below in bounds.
        ASSERT_EQ(got.size(), bytes.size() + 3);
        EXPECT_EQ(got[0], tag);
        EXPECT_EQ(got[1] << 8 | got[2], static_cast<int>(bytes.size()));
        EXPECT_EQ(std::vector<uint8_t>(got.begin() + 3, got.end()), bytes);
    }

    OssGlobal world{};
    std::vector<uint8_t> bytes;
    MessageFrame *frame = nullptr;
};

TEST_F(Fwd, WithoutAddressForwardingIsOffAndSucceeds)
{
    EXPECT_EQ(init_qv2x_fwd_api(QV2X_FWD_UDP, 5200, nullptr), 0);
    EXPECT_EQ(qv2x_fwd_active(), 0);
    fwd_csae_to_qv2x(frame, QV2X_FWD_TAG_TX);  // a no-op
    EXPECT_EQ(init_qv2x_fwd_api(QV2X_FWD_TCP, 5200, ""), 0);
    EXPECT_EQ(qv2x_fwd_active(), 0);
}

TEST_F(Fwd, BadSettingsFail)
{
    EXPECT_EQ(init_qv2x_fwd_api(2, 5200, "127.0.0.1"), -1);
    EXPECT_EQ(init_qv2x_fwd_api(QV2X_FWD_UDP, 0, "127.0.0.1"), -1);
    // 70000 would wrap to port 4464 in 16 bits, so the range check has to come before the cast.
    EXPECT_EQ(init_qv2x_fwd_api(QV2X_FWD_UDP, 70000, "127.0.0.1"), -1);
    EXPECT_EQ(init_qv2x_fwd_api(QV2X_FWD_UDP, 5200, "300.1.1.1"), -1);
    // inet_pton takes dotted addresses and resolves no names.
    EXPECT_EQ(init_qv2x_fwd_api(QV2X_FWD_UDP, 5200, "localhost"), -1);
    EXPECT_EQ(qv2x_fwd_active(), 0);
}

TEST_F(Fwd, UdpCarriesTagLengthAndEncoding)
{
    int port = 0;
    int s = listener(SOCK_DGRAM, &port);
    ASSERT_GE(s, 0);
    ASSERT_EQ(init_qv2x_fwd_api(QV2X_FWD_UDP, port, "127.0.0.1"), 0);
    EXPECT_EQ(qv2x_fwd_active(), 1);
    fwd_csae_to_qv2x(frame, QV2X_FWD_TAG_RX);
    // Larger than the biggest forwarded datagram, 8192 + 3 octets, so recv cannot cut it.
    std::vector<uint8_t> got(9000);
    pollfd p{s, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    ssize_t n = recv(s, got.data(), got.size(), 0);
    ASSERT_GT(n, 0);
    got.resize(static_cast<size_t>(n));
    expect_wire(got, QV2X_FWD_TAG_RX);
    close(s);
}

TEST_F(Fwd, TcpCarriesTheSameForm)
{
    int port = 0;
    int l = listener(SOCK_STREAM, &port);
    ASSERT_GE(l, 0);
    ASSERT_EQ(init_qv2x_fwd_api(QV2X_FWD_TCP, port, "127.0.0.1"), 0);
    // The kernel completes the handshake from the listen backlog, so connecting first and
    // accepting afterwards works in one thread.
    int c = accept(l, nullptr, nullptr);
    ASSERT_GE(c, 0);
    fwd_csae_to_qv2x(frame, QV2X_FWD_TAG_TX);
    std::vector<uint8_t> got;
    uint8_t buf[512];
    pollfd p{c, POLLIN, 0};
    // TCP keeps no message boundaries, so the pieces are collected until the frame is complete or
    // two seconds pass without data.
    while (got.size() < bytes.size() + 3 && poll(&p, 1, 2000) == 1) {
        ssize_t n = recv(c, buf, sizeof(buf), 0);
        if (n <= 0)
            break;
        got.insert(got.end(), buf, buf + n);
    }
    expect_wire(got, QV2X_FWD_TAG_TX);
    close(c);
    close(l);
}

}  // namespace
