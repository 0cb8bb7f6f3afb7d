#pragma once
// Shared by the proxy tests: the process scheduler running, the software crypto facade, a private
// key database per test, the back end's material and recorders of what reaches a handler.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "cmi/cmi_types.h"
#include "engine_test_support.h"
#include "fake_scms_pki.hpp"
#include "quern/string_util.h"
#include "system_service/repository.h"
#include "system_service/scheduler.h"
#include "test_support.hpp"

namespace proxy_test {

using namespace std::chrono_literals;
using kovra::lcm::LcmResultCode;
using kovra::lcm::NetworkOperationResponseCode;

class ProcessScheduler : public ::testing::Environment {
public:
    void SetUp() override
    {
        kovra::Scheduler::getInstance().setThreadPoolSize(2);
        kovra::Scheduler::getInstance().start();
        kovra::cryptoInit(kovra::test::swConfig());
    }
    void TearDown() override { kovra::Scheduler::getInstance().stop(100); }
};

inline std::uint32_t pairOf(LcmResultCode code, std::uint16_t response)
{
    return kovra::lcm::packingLcmResultPair(code, static_cast<NetworkOperationResponseCode>(response));
}

// One outcome as a handler or subscriber saw it.
struct Outcome {
    std::uint32_t requestId = 0;
    std::uint32_t result = 0;
    std::string body;
    bool operator==(const Outcome&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Outcome& o)
{
    return out << "{" << o.requestId << ", " << (o.result >> 16) << "|" << (o.result & 0xFFFF) << ", \""
               << o.body.substr(0, 40) << "\"}";
}

class Outcomes {
public:
    void add(Outcome o)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_list.push_back(std::move(o));
        m_cv.notify_all();
    }
    bool waitFor(std::size_t n, std::chrono::milliseconds limit = 10s)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, limit, [&] { return m_list.size() >= n; });
    }
    std::vector<Outcome> list()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_list;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_list.clear();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Outcome> m_list;
};

// The process has one key database (the crypto facade's): the proxy's records start empty in every
// test.
inline std::string freshProxyStore()
{
    const std::string path = kovra::test::keyDbDir();
    kovra::LevelDbRepository(path).deleteKeys(
        {"rca_pem", "rca_pem_verified", "rca_pem_hashedid8", "rca_pem_unchecked"});
    return path;
}

inline const v2x_fake::ScmsPki& pki()
{
    return v2x_fake::ScmsPki::get();
}

// A root as the proxy delivers it.
inline std::vector<std::uint8_t> der(const std::string& name)
{
    const std::string bytes = pki().file(name + ".der");
    return {bytes.begin(), bytes.end()};
}

inline std::string ctlPayload()
{
    return pki().file("ctl_payload.bin");
}

inline void writeFile(const std::string& path, const std::string& text)
{
    v2x_test::write_file(path, text);
}

// The hashed id of a root as the listener computes it, made by the openssl command line: SM3 over
// the one-line PEM text, last 8 bytes.
inline std::uint64_t opensslHashedId(const v2x_test::TempDir& dir, const std::string& pem)
{
    writeFile(dir / "hash_input", pem);
    const std::string command = "openssl dgst -sm3 -r '" + (dir / "hash_input") + "' > '" + (dir / "hash_output") + "'";
    if (std::system(command.c_str()) != 0)
        return 0;
    std::ifstream in(dir / "hash_output");
    std::string hex;
    in >> hex;
    return hex.size() == 64 ? std::stoull(hex.substr(48), nullptr, 16) : 0;
}

}  // namespace proxy_test
