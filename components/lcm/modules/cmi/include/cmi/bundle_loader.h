#pragma once
// kovra::lcm::BundleLoader: the entry to bundle mode, where trust lists, CA certificates and the
// station's own pseudonym certificates come from a local folder instead of the SCMS. The front checks
// the folder and the bundle type, dispatches by certificate type and has the end-entity material
// reload its handles afterwards; BundleLoaderImpl reads the folders of this SCMS profile.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cmi/cmi_ports.h"
#include "cmi/cmi_types.h"

namespace kovra::lcm {

// The loaders of this profile's bundle folders. The trust-list and certificate folders are read by
// a subclass; this class answers what the profile does not load.
class BundleLoaderImpl {
public:
    virtual ~BundleLoaderImpl() = default;
    virtual bool loadPseudonymCert(const std::string& bundlePath, config::BundleType type);
    // Application certificates load like pseudonym ones in this profile: nothing is read here.
    virtual bool loadApplicationCert(const std::string& bundlePath, config::BundleType type);
    // No bundle certificates per i-value in this profile.
    virtual std::vector<std::string> findBundleCertWithIvalue(const std::string& bundlePath, config::BundleType type,
                                                              std::uint32_t iValue) const;
    // There is no cache.
    virtual void clearCache() {}
};

class BundleLoader {
public:
    BundleLoader(CmiEndEntity& endEntity, std::unique_ptr<BundleLoaderImpl> impl);
    BundleLoader(const BundleLoader&) = delete;
    BundleLoader& operator=(const BundleLoader&) = delete;

    const std::set<config::BundleType>& getSupportingBundleTypes() const { return supportedBundleTypes(); }
    bool isSupportedBundleType(config::BundleType type) const { return supportedBundleTypes().count(type) != 0; }
    void clearCache() { impl->clearCache(); }
    std::vector<std::string> findBundleCertWithIvalue(const std::string& bundlePath, config::BundleType type,
                                                      std::uint32_t iValue) const;
    // One whole load; the station's handles are reloaded after every outcome once the checks passed.
    bool loadCertificate(const std::string& bundlePath, config::BundleType type, EeCertType certType);

    // The profile's loaders (a subclass replaces them).
    void setImpl(std::unique_ptr<BundleLoaderImpl> next) { impl = std::move(next); }

private:
    CmiEndEntity& endEntity;
    std::unique_ptr<BundleLoaderImpl> impl;
};

}  // namespace kovra::lcm
