#include "cmi/bundle_loader.h"

#include "quern/file_util.h"
#include "quern/logger.h"
#include "quern/station_file.h"

namespace kovra::lcm {

namespace {
const StationFile::Item kBundle{"bundle folder", "lcm.certBundle.bundlePath", StationFile::Kind::folder,
                                StationFile::Use::read};
}  // namespace

bool BundleLoaderImpl::loadPseudonymCert(const std::string&, config::BundleType type)
{
    KOVRA_LOG_WARN("Not supported bundle type({}) to load pseudonym certificates.", static_cast<std::uint32_t>(type));
    return false;
}

bool BundleLoaderImpl::loadApplicationCert(const std::string&, config::BundleType)
{
    KOVRA_LOG_ENTRY();
    KOVRA_LOG_INFO("CAICT application cert for ydt3957 is loaded in the same way as the pseudonym cert.");
    return false;
}

std::vector<std::string> BundleLoaderImpl::findBundleCertWithIvalue(const std::string&, config::BundleType type,
                                                                    std::uint32_t) const
{
    KOVRA_LOG_TRACE("Not support the next bundle type: {}", static_cast<std::uint32_t>(type));
    return {};
}

BundleLoader::BundleLoader(CmiEndEntity& endEntity, std::unique_ptr<BundleLoaderImpl> impl)
    : endEntity(endEntity), impl(impl ? std::move(impl) : std::make_unique<BundleLoaderImpl>())
{
}

std::vector<std::string> BundleLoader::findBundleCertWithIvalue(const std::string& bundlePath, config::BundleType type,
                                                                std::uint32_t iValue) const
{
    KOVRA_LOG_ENTRY();
    return impl->findBundleCertWithIvalue(bundlePath, type, iValue);
}

bool BundleLoader::loadCertificate(const std::string& bundlePath, config::BundleType type, EeCertType certType)
{
    // What the bundle holds becomes trusted and signs: it is read only as the station's own.
    try {
        if (!StationFile::open(bundlePath, kBundle)) {
            KOVRA_LOG_WARN("Faild to load trusted certificate from path:{}", bundlePath);
            return false;
        }
    } catch (const StationFileRefused& e) {
        KOVRA_LOG_WARN("Faild to load trusted certificate from path:{}: the {}", bundlePath, e.what());
        return false;
    }
    if (!isSupportedBundleType(type)) {
        KOVRA_LOG_WARN("Not supported bundle type({}). Please check the configuration.", static_cast<std::uint32_t>(type));
        return false;
    }
    bool result = false;
    switch (certType) {
    case EeCertType::APPLICATION:
        KOVRA_LOG_DEBUG("Bundle AppCert Loading...");
        result = impl->loadApplicationCert(bundlePath, type);
        KOVRA_LOG_DEBUG("Bundle AppCert Loading...{}", result ? "Ok." : "Fail.");
        break;
    case EeCertType::IDENTIFICATION:
        KOVRA_LOG_DEBUG("Bundle IDCert Loading...");
        KOVRA_LOG_DEBUG("Bundle IDCert Loading...{}", "Fail.");
        break;
    case EeCertType::PSEUDONYM:
        KOVRA_LOG_DEBUG("Bundle PseudonymCert Loading...");
        result = impl->loadPseudonymCert(bundlePath, type);
        KOVRA_LOG_DEBUG("Bundle PseudonymCert Loading...{}", result ? "Ok." : "Fail.");
        break;
    default:
        KOVRA_LOG_DEBUG("Unknown EE cert. type({}).", static_cast<std::uint32_t>(certType));
        break;
    }
    endEntity.loadCmhFromDb(0);
    return result;
}

}  // namespace kovra::lcm
