#pragma once
// Shared by the management-interface tests: an HTTP client the test answers by hand, stand-ins of
// the services the interface calls that record what they were asked, and a recorder of the
// interface's responses.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cmi/cmi.h"
#include "cmi/cmi_asn_processor_base.h"
#include "cmi/cmi_ports.h"
#include "network/http_client_base.h"

namespace cmi_test {

using kovra::OctStr;

// Records every request; ids are scripted (else 1, 2, ...); the test delivers the answers.
class ManualClient : public kovra::network::HttpClientBase {
public:
    struct Sent {
        kovra::network::RestfulApiMethod method;
        kovra::network::HttpRequestData data;
        std::uint32_t id;
    };

    explicit ManualClient(std::uint32_t typeId = kovra::network::kDefaultClientTypeId) { setClientTypeId(typeId); }

    std::uint32_t request(kovra::network::RestfulApiMethod method, const kovra::network::HttpRequestData& data) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::uint32_t id = ++counter;
        if (!ids.empty()) {
            id = ids.front();
            ids.pop_front();
        }
        sent.push_back({method, data, id});
        if (answerAtOnce) {
            // The answer is on its way before the request has returned to its sender.
            helpers.emplace_back([this, id] { answer(id, 200); });
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return id;
    }
    ~ManualClient() override { joinHelpers(); }
    void joinHelpers()
    {
        std::vector<std::thread> done;
        {
            std::lock_guard<std::mutex> lock(mutex);
            done.swap(helpers);
        }
        for (auto& t : done)
            t.join();
    }
    std::atomic<bool> answerAtOnce{false};
    void setHttpOptions(const kovra::network::HttpOptions& o) override { options = o; }
    kovra::network::HttpOptions& getHttpOptions() override { return options; }

    // Delivers an answer on the calling thread, as a client's worker would.
    void answer(std::uint32_t id, std::uint32_t resultPair, const std::string& body = "x")
    {
        invokeEvent(id, kovra::network::HttpResponseData{resultPair, {{"h", "v"}}, body});
    }
    void nextIds(std::initializer_list<std::uint32_t> list)
    {
        std::lock_guard<std::mutex> lock(mutex);
        ids.insert(ids.end(), list);
    }
    std::vector<Sent> requests()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return sent;
    }

private:
    std::mutex mutex;
    std::deque<std::uint32_t> ids;
    std::vector<Sent> sent;
    std::vector<std::thread> helpers;
    std::uint32_t counter = 0;
    kovra::network::HttpOptions options;
};

// The station's own material as the interface asks for it.
class RecordingEndEntity : public kovra::lcm::CmiEndEntity {
public:
    std::pair<std::uint32_t, kovra::EccCurvePoint> getCaterpillarCmhFromDb(kovra::lcm::CaterpillarKeyType type,
                                                                           bool) override
    {
        return type == kovra::lcm::CaterpillarKeyType::SIGNING ? signKey : encKey;
    }
    OctStr getExpansionKeyFromDb(kovra::lcm::CaterpillarKeyType type) override
    {
        return type == kovra::lcm::CaterpillarKeyType::SIGNING ? signExpansion : encExpansion;
    }
    OctStr acaDecryptOer(const OctStr& response, std::uint16_t i, std::uint16_t j) override
    {
        if (!decrypt)
            throw std::runtime_error("no decryption in this test");
        return decrypt(response, i, j);
    }
    bool loadPseudonymCertificate(std::uint32_t iValue, std::uint32_t) override
    {
        loaded.push_back(iValue);
        return loadResult;
    }
    std::vector<std::uint32_t> getAllPsid() override { return psids; }
    std::set<std::uint32_t> getEeCmhs(std::uint32_t psid) override
    {
        auto it = cmhs.find(psid);
        return it == cmhs.end() ? std::set<std::uint32_t>{} : it->second;
    }
    std::vector<OctStr> getEeCertificates() override { return eeCertificates; }
    void cmhClear() override { ++cleared; }
    void loadBundleKeys() override { ++bundleKeysLoaded; }
    void loadCmhFromDb(std::uint32_t) override { ++reloaded; }

    std::pair<std::uint32_t, kovra::EccCurvePoint> signKey, encKey;
    OctStr signExpansion, encExpansion;
    std::function<OctStr(const OctStr&, std::uint16_t, std::uint16_t)> decrypt;
    bool loadResult = true;
    std::vector<std::uint32_t> loaded;
    std::vector<std::uint32_t> psids;
    std::map<std::uint32_t, std::set<std::uint32_t>> cmhs;
    std::vector<OctStr> eeCertificates;
    std::atomic<int> cleared{0};
    std::atomic<int> bundleKeysLoaded{0};
    std::atomic<int> reloaded{0};
};

// Handles: status and certificate per handle, key ids by handle; verification from a function.
class ScriptedSecureData : public kovra::lcm::CmiSecureData {
public:
    std::uint32_t preprocessAndVerify(const OctStr& data, std::uint32_t psid) override
    {
        return verify ? verify(data, psid) : 0;
    }
    std::uint32_t cmhGetKeyId(std::uint32_t cmh) override { return keyIds.at(cmh); }
    std::uint32_t cmhGetStatus(std::uint32_t cmh) override { return status.at(cmh); }
    OctStr cmhGetCertificate(std::uint32_t cmh) override { return certificates.at(cmh); }

    std::function<std::uint32_t(const OctStr&, std::uint32_t)> verify;
    std::map<std::uint32_t, std::uint32_t> keyIds, status;
    std::map<std::uint32_t, OctStr> certificates;
};

class RecordingCrls : public kovra::lcm::CmiCrlStore {
public:
    bool storeCompositeCrl(const OctStr& crl) override
    {
        stored.push_back(crl);
        return stored.size() != refuseAt;
    }
    std::vector<OctStr> stored;
    std::size_t refuseAt = 0;  // 1-based; 0: none refused
};

// The interface's responses as its subscribers get them (on a scheduler worker), waited for by count:
// no wall-clock bound that a busy machine breaks, only a limit for a response that never comes.
class Responses {
public:
    void attach(kovra::lcm::Cmi& cmi)
    {
        cmi.subscribe([this](const kovra::lcm::CmiResponse& r) {
            std::lock_guard<std::mutex> lock(mutex);
            list.push_back(r);
            arrived.notify_all();
        });
    }
    std::size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return list.size();
    }
    // The first response after the first `before` ones that `match` accepts; a response of service
    // 0xFFFF if none came within `limit`.
    kovra::lcm::CmiResponse waitFor(
        std::size_t before, std::chrono::seconds limit,
        const std::function<bool(const kovra::lcm::CmiResponse&)>& match = [](const kovra::lcm::CmiResponse&) {
            return true;
        })
    {
        std::unique_lock<std::mutex> lock(mutex);
        const auto found = [&] {
            for (std::size_t k = before; k < list.size(); ++k)
                if (match(list[k]))
                    return k + 1;
            return std::size_t{0};
        };
        arrived.wait_for(lock, limit, [&] { return found() != 0; });
        const std::size_t at = found();
        return at != 0 ? list[at - 1] : kovra::lcm::CmiResponse{0xFFFF, kovra::lcm::CmiStage::UNKNOWN};
    }

private:
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<kovra::lcm::CmiResponse> list;
};

}  // namespace cmi_test
