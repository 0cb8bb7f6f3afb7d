#pragma once
// Shared by the hardware engine tests: both emulators started in a private directory, the HSM
// access settings written owner-only, and hardware configurations over the test key database.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <string>

#include "atlk/ecc_emulator.h"
#include "cryptofunction/crypto_engine_hw.h"
#include "engine_test_support.h"
#include "hed/hed_emulator.h"
#include "hed/hed_sdk.h"

namespace kovra::test {

inline constexpr std::array<std::uint8_t, 16> kTestPin = {0x31, 0x9A, 0x04, 0x7C, 0xE2, 0x55, 0x10, 0x8B,
                                                          0x6F, 0x23, 0xD1, 0x40, 0x99, 0x0E, 0xB7, 0x62};
inline constexpr char kTestPinHex[] = "319A047CE255108B6F23D140990EB762";
inline constexpr char kTestTransportKey[] = "Emulated-TK-0001";

inline void writeOwnerOnly(const std::string& path, const std::string& text, mode_t mode = 0600)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::fchmod(fd, mode), 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

// Releases every id of the HSM window in the process's key database, so each test starts with
// an empty module and no HSM ids in use.
inline void releaseHsmIds()
{
    auto db = KeyDB::inst(keyDbDir());
    for (std::uint32_t id = CryptoEngineHW::kFirstSlot; id < CryptoEngineHW::kFirstSlot + CryptoEngineHW::kSlotCount;
         ++id)
        db->delValue(id);
}

class HwFixture : public ::testing::Test {
protected:
    HwFixture()
    {
        ::mkdir((dir / "etc").c_str(), 0700);
        writeOwnerOnly(dir / "etc/hed_access.json",
                       std::string(R"({"pin": ")") + kTestPinHex + R"(", "transportKey": ")" + kTestTransportKey +
                           R"("})");
        hedemu::Settings s;
        s.dir = dir / "hsm";
        s.pin = kTestPin;
        std::copy(kTestTransportKey, kTestTransportKey + 16, s.transportKey.begin());
        hedemu::setup(s);
        eccemu::reset();
        releaseHsmIds();
    }
    ~HwFixture() override
    {
        releaseHsmIds();
        hedemu::teardown();
        eccemu::reset();
    }

    // HSM signing and hardware verification, as the built-in defaults ask.
    CryptoFunctionConfig hwConfig() const
    {
        CryptoFunctionConfig c;
        c.enableTraceLog = false;
        c.dbPath = keyDbDir();
        c.signHSM.configPath = dir / "etc";
        return c;
    }
    CryptoFunctionConfig verifyOnlyConfig() const
    {
        CryptoFunctionConfig c = hwConfig();
        c.signHSM.activate = false;
        return c;
    }

    quern_test::TempDir dir;
};

}  // namespace kovra::test
