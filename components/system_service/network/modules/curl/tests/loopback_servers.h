#pragma once
// Real HTTP and HTTPS servers on 127.0.0.1 for the curl tests (loopback_server.py), with a test PKI made
// by the openssl command line in a temporary directory, a port that refuses connections and one that
// takes them and stays silent.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "network/curl/curl_global_handler.h"
#include "nexfac_run.hpp"
#include "system_service/scheduler.h"
#include "test_support.hpp"

namespace curl_test {

class LoopbackServers {
public:
    LoopbackServers()
    {
        const std::string pki = std::string("bash ") + CURL_TEST_DIR + "/make_test_pki.sh " + m_dir.path() + " " +
                                V2X_OPENSSL + " > " + m_dir / "pki.log" + " 2>&1";
        if (std::system(pki.c_str()) != 0)
            throw std::runtime_error("making the test PKI failed: see " + m_dir / "pki.log");
        const std::string portsFile = m_dir / "ports.json";
        m_pid = v2x_test::spawn({V2X_PYTHON, std::string(CURL_TEST_DIR) + "/loopback_server.py", m_dir.path(), portsFile},
                                m_dir / "server.log");
        if (!v2x_test::wait_for([&] { return std::ifstream(portsFile).good(); }, 30000))
            throw std::runtime_error("the loopback server did not start");
        std::ifstream in(portsFile);
        m_ports = nlohmann::json::parse(in);

        // Bound but not listening: connections are refused, and no other process can take the port.
        m_refused = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (m_refused < 0 || bind(m_refused, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            getsockname(m_refused, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("no refusing port");
        m_refusedPort = ntohs(addr.sin_port);

        // Listening but never accepting: the kernel completes the TCP handshake, nobody answers.
        m_silent = socket(AF_INET, SOCK_STREAM, 0);
        addr.sin_port = 0;
        len = sizeof addr;
        if (m_silent < 0 || bind(m_silent, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(m_silent, 16) != 0 ||
            getsockname(m_silent, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("no silent port");
        m_silentPort = ntohs(addr.sin_port);
    }

    ~LoopbackServers()
    {
        v2x_test::stop(m_pid);
        for (int fd : {m_refused, m_silent})
            if (fd >= 0)
                close(fd);
    }

    LoopbackServers(const LoopbackServers&) = delete;
    LoopbackServers& operator=(const LoopbackServers&) = delete;

    // server: "http", "https", "wronghost", "untrusted", "mtls"
    std::string url(const std::string& server, const std::string& path) const
    {
        const int port = m_ports.at(server).get<int>();
        return std::string(server == "http" ? "http" : "https") + "://127.0.0.1:" + std::to_string(port) + path;
    }
    std::string refusedUrl() const { return "http://127.0.0.1:" + std::to_string(m_refusedPort) + "/echo"; }
    // A TLS server that takes the connection and never says a word.
    std::string silentUrl() const { return "https://127.0.0.1:" + std::to_string(m_silentPort) + "/echo"; }
    // a file of the test PKI: ca.pem, client.pem, client.key, ...
    std::string pki(const std::string& name) const { return m_dir / name; }
    const v2x_test::TempDir& dir() const { return m_dir; }

private:
    v2x_test::TempDir m_dir{"curl_test"};
    pid_t m_pid = -1;
    nlohmann::json m_ports;
    int m_refused = -1;
    int m_refusedPort = 0;
    int m_silent = -1;
    int m_silentPort = 0;
};

// Base of the test suites: one set of servers per suite; no test leaves a transfer or an easy handle
// behind once its answers are in.
class LoopbackTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { servers = new LoopbackServers(); }
    static void TearDownTestSuite()
    {
        delete servers;
        servers = nullptr;
    }
    void TearDown() override { expectNothingLeft(); }
    static void expectNothingLeft()
    {
        auto& handler = kovra::network::curl::CurlGlobalHandler::getInstance();
        EXPECT_TRUE(v2x_test::wait_for([&] { return handler.getTransferCount() == 0; }, 30000));
        EXPECT_EQ(handler.getCurlHandleCount(), 0u);
    }

    static inline LoopbackServers* servers = nullptr;
};

// What one subscription received (finished transfers of the curl global handler, responses of a
// client), in order of arrival. T has the transfer's or request's id as `requestId`.
template <typename T, typename Source>
class Received {
public:
    explicit Received(Source& source) : m_source(source)
    {
        m_id = source.subscribe([this](auto& item) {
            if (hook)
                hook(item);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_items.push_back(item);
            m_cv.notify_all();
        });
    }
    ~Received() { m_source.unsubscribe(m_id); }
    Received(const Received&) = delete;
    Received& operator=(const Received&) = delete;

    // Takes the next item of this id, waiting for it (generously: the machine may be busy). Ids come
    // again once answered, so items are taken in order.
    T waitFor(std::uint32_t id)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        auto match = [&] {
            return std::find_if(m_items.begin(), m_items.end(), [&](const T& r) { return r.requestId == id; });
        };
        if (!m_cv.wait_for(lock, std::chrono::seconds(60), [&] { return match() != m_items.end(); }))
            throw std::runtime_error("nothing arrived for id " + std::to_string(id));
        const auto it = match();
        T item = *it;
        m_items.erase(it);
        return item;
    }
    // Items of this id not taken yet.
    std::size_t countOf(std::uint32_t id)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<std::size_t>(
            std::count_if(m_items.begin(), m_items.end(), [&](const T& r) { return r.requestId == id; }));
    }
    bool waitForCount(std::size_t n)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(120), [&] { return m_items.size() >= n; });
    }
    std::vector<T> all()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_items;
    }

    std::function<void(const T&)> hook;  // set before anything can arrive

private:
    Source& m_source;
    std::uint64_t m_id = 0;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<T> m_items;
};

// The process's scheduler with the library's two workers, stopped before the process exits (as the
// library's host does) so that the workers' per-thread OpenSSL state goes with them.
class ProcessScheduler : public ::testing::Environment {
public:
    void SetUp() override
    {
        kovra::Scheduler::getInstance().setThreadPoolSize(2);
        kovra::Scheduler::getInstance().start();
    }
    void TearDown() override { kovra::Scheduler::getInstance().stop(100); }
};
inline const auto* const kProcessScheduler = ::testing::AddGlobalTestEnvironment(new ProcessScheduler);

}  // namespace curl_test
