/*
 * Answers version queries from string constants compiled in here. A caller either holds a
 * V2XPackageInfo object, or calls getVersion, which keeps one static object and looks the
 * requested kind up in its map. The function at the end is unrelated to versions: it passes its
 * type on to the object that getCrypto returns.
 */
#include "kovrav2x/version.h"

#include "cryptofunction/crypto_function.h"
#include "quern/logger.h"

namespace kovra {

class V2XPackageInfo_pimpl {
public:
    const std::string major = "5";
    const std::string minor = "3";
    const std::string patch = "39";
    const std::string suffix = "hotfix.1";
    const std::string commitId = "23457f44e";
    // Typed out whole, not joined from the parts above, so a new patch or suffix has to be entered
    // here as well.
    const std::string version = "5.3.39-hotfix.1";
    const std::string buildDate = "2025-Sep-08";

    const std::map<V2XPackageInfo::VersionDetail, std::string>& getDetailedVersion() const
    {
        using D = V2XPackageInfo::VersionDetail;
        // Process lifetime: constants.
        static const std::map<D, std::string> details = {
            {D::VERSION, version}, {D::MAJOR, major},   {D::MINOR, minor},
            {D::PATCH, patch},     {D::SUFFIX, suffix}, {D::COMMIT_ID, commitId},
        };
        return details;
    }
};

V2XPackageInfo::V2XPackageInfo()
    : m_pimpl(new V2XPackageInfo_pimpl, [](V2XPackageInfo_pimpl* p) { delete p; })
{
}

V2XPackageInfo::~V2XPackageInfo() = default;

std::string V2XPackageInfo::version() const { return m_pimpl->version; }
std::string V2XPackageInfo::buildDate() const { return m_pimpl->buildDate; }

const std::map<V2XPackageInfo::VersionDetail, std::string>& V2XPackageInfo::detailedVersion() const
{
    return m_pimpl->getDetailedVersion();
}

std::string getVersion(VersionType kind)
{
    KOVRA_LOG_ENTRY();
    static const V2XPackageInfo info;
    const auto value = static_cast<std::uint32_t>(kind);
    // Kinds 1 to 5 keep their number as the map key and anything else becomes 0, so 3 stays 3
    // while 9 is looked up as 0.
    const auto key = static_cast<V2XPackageInfo::VersionDetail>(value >= 1 && value <= 5 ? value : 0);
    const auto& details = info.detailedVersion();
    const auto it = details.find(key);
    if (it == details.end()) {
        KOVRA_LOG_ERROR("Failed to find version information for the specified type.");
        return {};
    }
    return it->second;
}

}  // namespace kovra

namespace kovra::brelin {

OctStr getHedHsmIvd(IvdType type)
{
    KOVRA_LOG_ENTRY();
    return getCrypto()->getHedHsmIvd(type);
}

}  // namespace kovra::brelin
