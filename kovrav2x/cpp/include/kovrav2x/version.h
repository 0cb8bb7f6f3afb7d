#pragma once
// The library's version, fixed when it is built.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "cryptofunction/crypto_types.h"
#include "quern/octstr.h"

namespace kovra {

// Argument of getVersion: 1-5 one part of the version, any other value the whole version text.
enum class VersionType : std::uint32_t {
    MAJOR = 1,
    MINOR = 2,
    PATCH = 3,
    SUFFIX = 4,
    COMMIT_ID = 5,
};

class V2XPackageInfo_pimpl;

class V2XPackageInfo {
public:
    enum class VersionDetail : std::uint32_t {
        VERSION = 0,
        MAJOR = 1,
        MINOR = 2,
        PATCH = 3,
        SUFFIX = 4,
        COMMIT_ID = 5,
    };

    V2XPackageInfo();
    ~V2XPackageInfo();
    V2XPackageInfo(const V2XPackageInfo&) = delete;
    V2XPackageInfo& operator=(const V2XPackageInfo&) = delete;

    std::string version() const;
    std::string buildDate() const;
    // One process-wide map, built once.
    const std::map<VersionDetail, std::string>& detailedVersion() const;

private:
    std::unique_ptr<V2XPackageInfo_pimpl, std::function<void(V2XPackageInfo_pimpl*)>> m_pimpl;
};

// The text of one kind (the whole version for kinds outside 1-5); empty, with an error line, when
// the map lacks it.
std::string getVersion(VersionType kind);

}  // namespace kovra

namespace kovra::brelin {

// The identification value of the kind read from the hardware security module (raw bytes); raises
// what the crypto facade raises (the software engine: not supported).
OctStr getHedHsmIvd(IvdType type);

}  // namespace kovra::brelin
