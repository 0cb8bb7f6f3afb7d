#include "cmi/bootstrap_cmi.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <optional>
#include <vector>

#include "bootstrap_test_authority.h"
#include "cert_util/cert_util.h"
#include "cert_util/ivalue_handler.h"
#include "quern/exception.h"
#include "quern/file_util.h"
#include "quern/keydb.h"
#include "quern/logger.h"
#include "quern/station_file.h"
#include "repository/lcm_repository.h"

namespace kovra::lcm {

namespace {

constexpr std::uint32_t kConfigService = 0xA000;
constexpr std::uint32_t kRequestService = 0xB000;
constexpr std::uint32_t kDownloadService = 0xC000;
constexpr std::uint32_t kCrlService = 0xD000;

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// "1a.zip" is the batch of 0x1a; "batch_1a.zip" too, but "11a.zip" (the batch of 0x11a) is not.
bool namesBatch(const std::string& name, const std::string& wanted)
{
    const std::string text = lower(name);
    if (text.size() < wanted.size() || text.compare(text.size() - wanted.size(), wanted.size(), wanted) != 0)
        return false;
    if (text.size() == wanted.size())
        return true;
    return std::isalnum(static_cast<unsigned char>(text[text.size() - wanted.size() - 1])) == 0;
}

// The bootstrap test mode's files under the lifecycle folder, opened as the station's own.
const StationFile::Item kBootstrapFolder{"bootstrap folder", "lcm.bootstrapTest.path", StationFile::Kind::folder,
                                         StationFile::Use::read};
const StationFile::Item kBootstrapFile{"bootstrap file", "", StationFile::Kind::file, StationFile::Use::read};

}  // namespace

BootstrapCmi::BootstrapCmi(LcmRepository& repository, config::LcmConfig& config, ProfileCache& profiles,
                           CmiSecureData& secureData, StationSecurityManagementEntity& ssme, CmiEndEntity& endEntity,
                           CmiCrlStore& crls, Scheduler& scheduler)
    : CmiImpl(repository, config, profiles, secureData, ssme, endEntity, crls, scheduler),
      config(config),
      endEntity(endEntity),
      keyDb(KeyDB::inst(repository.getRepositoryPath())),
      iValues(IValueHandler::instance(*keyDb))
{
}

std::string BootstrapCmi::findBatchFile(const std::string& folder, std::uint16_t iValue)
{
    const std::optional<StationFile> opened = StationFile::open(folder, kBootstrapFolder);
    if (!opened)
        throw SysException("findBatchFile", __LINE__, false, fmt::format("folder {} is not there", folder));
    const std::string wanted = fmt::format("{:x}.zip", iValue);
    for (const std::string& name : opened->names(StationFile::Kind::file, true)) {
        KOVRA_LOG_TRACE("Loading {}", name);
        if (namesBatch(name, wanted))
            return name;
    }
    return {};
}

OctStr BootstrapCmi::loadBatch()
{
    const std::string certDir =
        config.lcmFolder() + "/" + config.bootstrapTest.path.base + "/" + config.bootstrapTest.path.certDir;
    const std::uint16_t iValue = iValues.getToBeDownloadedIValue();
    try {
        const std::string name = findBatchFile(certDir, iValue);
        if (name.empty()) {
            KOVRA_LOG_WARN("Cannnot load bundle certificate for i value {:x}. Check your bundle cert files.", iValue);
            return {};
        }
        const std::optional<std::string> read = readStationFile(certDir + "/" + name, kBootstrapFile);
        if (!read)
            throw SysException("loadBatch", __LINE__, false, fmt::format("file {} is gone", name));
        const OctStr body = cert_util::strToOct(*read);
        if (body.empty()) {
            KOVRA_LOG_DEBUG("Cannnot load bundle certificate zip file content for i value {:x}. Check your bundle "
                            "cert files.",
                            iValue);
            return {};
        }
        KOVRA_LOG_INFO("Load bundle certificate zip file Success. (i_value: {}, Hex: {:X})", iValue, iValue);
        return body;
    } catch (const StationFileRefused& e) {
        KOVRA_LOG_ERROR("Cannot load bundle certificate file in {}: the {}", certDir, e.what());
    } catch (const SysException&) {
        KOVRA_LOG_WARN("Cannot load bundle certificate file in {}. Check your configuration or files", certDir);
    } catch (const std::exception& e) {
        KOVRA_LOG_ERROR("An error occured while loading bundle certificate. Reason: {}", e.what());
    }
    return {};
}

OctStr BootstrapCmi::loadBundleData(std::uint32_t serviceId)
{
    KOVRA_LOG_ENTRY();
    // The test authority's answers and the bootstrap keys are for the test mode only.
    if (!config.bootstrapTest.loadBundle) {
        KOVRA_LOG_WARN("Bootstrap bundle data is served in the bootstrap test mode only.");
        return {};
    }
    switch (serviceId) {
    case kConfigService: {
        KOVRA_LOG_DEBUG("Loading bundle CTL files...");
        const std::string ctl =
            config.lcmFolder() + "/" + config.bootstrapTest.path.base + "/" + config.bootstrapTest.path.ctl;
        try {
            const std::optional<std::string> read = readStationFile(ctl, kBootstrapFile);
            if (read)
                return cert_util::strToOct(*read);
            KOVRA_LOG_ERROR("Cannot load bundle ctl file named {}. Check your configuration or ctl file.", ctl);
        } catch (const StationFileRefused& e) {
            KOVRA_LOG_ERROR("Cannot load bundle ctl file named {}: the {}", ctl, e.what());
        } catch (const SysException&) {
            KOVRA_LOG_ERROR("Cannot load bundle ctl file named {}. Check your configuration or ctl file.", ctl);
        } catch (const std::exception& e) {
            KOVRA_LOG_ERROR("An error occured while loading bundle ctl. Reason: {}", e.what());
        }
        return {};
    }
    case kRequestService:
        KOVRA_LOG_DEBUG("Loading bundle pc response ack...");
        if (config.bootstrapTest.loadBundleKey)
            endEntity.loadBundleKeys();
        return unhexlify(bootstrap::kRaAck);
    case kDownloadService:
        KOVRA_LOG_DEBUG("Loading bundle certificate files...");
        return loadBatch();
    case kCrlService:
        KOVRA_LOG_DEBUG("Loading bundle crl response...");
        return unhexlify(bootstrap::kCrlResponse);
    default:
        KOVRA_LOG_WARN("Unknown bundle certificate type is requested. Id({}).", serviceId);
        return {};
    }
}

}  // namespace kovra::lcm
