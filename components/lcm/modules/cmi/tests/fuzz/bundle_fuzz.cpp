// A bundle folder from outside, read by the four-layer bundle loader into a fresh station (certificate
// store, handles and lifecycle records emptied before each input). The input is a list of files,
// each [kind][length, 2 bytes, little end first][bytes]:
//   0 the TRCLA, 1 the TRCL, 2 a TDCL file, 3 a root CA file, 4 an infrastructure file,
//   5 the certificate of a new pseudonym folder, 6 the key file of the last pseudonym folder.
// Whatever the bundle holds, a handle it leaves with a certificate must be usable signing material:
// the certificate verified in the store and the handle's key the certificate's key; and the
// downloaded certificate ids recorded are those of such handles.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "../../../../../../cryptofunction/tests/fuzz_crypto_support.h"
#include "cmi/new4layer_bundle_loader.h"
#include "cryptofunction/crypto_function.h"
#include "ee_cmh_manager/ee_cmh_manager.h"
#include "profile/profile_cache.h"
#include "quern/keydb.h"
#include "quern/logging.h"
#include "repository/lcm_repository.h"
#include "sds/cmh.h"
#include "sds/secure_data_service.h"
#include "ssme/station_security_management_entity.h"

namespace {

using namespace kovra;
namespace fs = std::filesystem;

void require(bool condition)
{
    if (!condition)
        std::abort();
}

struct Station {
    std::string db;
    StationSecurityManagementEntity ssme;
    SecureDataService sds;
    lcm::LcmRepository repository;
    EeCmhManager ee;
    ProfileCache profiles;
    config::LcmConfig config;
    lcm::New4LayerBundleLoader loader;
    explicit Station(const std::string& path)
        : db(path),
          ssme(path),
          sds(ssme, path),
          repository(path),
          ee(path, sds.cmhManager(), ssme, 1, 3, true),
          loader(repository, sds, ssme, ee, profiles, config, lcm::StationContext{path, {}, {}})
    {
        Profile profile;
        profile.securityProfileIdentification.name = "bundle";
        profile.securityProfileIdentification.psids = {111};
        profiles.add(profile);
    }
};

Station* g_station = nullptr;
fs::path g_dir;

void writeFile(const fs::path& path, const std::uint8_t* data, std::size_t size)
{
    v2x_test::make_dirs(path.parent_path());
    v2x_test::write_file(path, std::string(reinterpret_cast<const char*>(data), size));
}

// The handles holding a certificate.
std::set<std::uint32_t> certifiedHandles()
{
    std::set<std::uint32_t> out;
    for (const auto& [rest, value] : KeyDB::inst(g_station->db)->getPrefix("cmh:")) {
        (void)value;
        const auto cmh = static_cast<std::uint32_t>(std::stoul(rest));
        if (g_station->sds.cmhGetStatus(cmh) == CmhStatus::KEY_AND_CERTIFICATE)
            out.insert(cmh);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    logger::logDeinit();
    const std::string& db = test::startFuzzCrypto("bundle_fuzz");
    g_dir = fs::path(db).parent_path() / "bundle";
    g_station = new Station(db);
    g_station->config.certBundle.extraTrcls = {{(g_dir / "trcl/TRCLA.oer").string(), (g_dir / "trcl/TRCL.oer").string(),
                                                (g_dir / "tdcl").string()}};
    std::atexit([] { delete g_station; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    g_station->sds.cmhClear();
    require(g_station->ssme.clearCache());
    g_station->repository.deleteAll();
    fs::remove_all(g_dir);
    for (const char* folder : {"tdcl", "rootca", "infra", "dut"})
        v2x_test::make_dirs(g_dir / folder);
    int files = 0;
    int pseudonyms = 0;
    std::size_t at = 0;
    while (at + 3 <= size && files < 64) {
        const std::uint8_t kind = data[at];
        const std::size_t length = data[at + 1] | (static_cast<std::size_t>(data[at + 2]) << 8);
        at += 3;
        if (length > size - at)
            break;
        const std::uint8_t* bytes = data + at;
        at += length;
        const std::string n = std::to_string(files++);
        const fs::path dut = g_dir / "dut" / std::to_string(pseudonyms);
        switch (kind) {
        case 0: writeFile(g_dir / "trcl/TRCLA.oer", bytes, length); break;
        case 1: writeFile(g_dir / "trcl/TRCL.oer", bytes, length); break;
        case 2: writeFile(g_dir / "tdcl" / n, bytes, length); break;
        case 3: writeFile(g_dir / "rootca" / n, bytes, length); break;
        case 4: writeFile(g_dir / "infra" / n, bytes, length); break;
        case 5: writeFile(g_dir / "dut" / std::to_string(++pseudonyms) / "cert.oer", bytes, length); break;
        case 6: writeFile(dut / "key.privatekey", bytes, length); break;
        default: break;
        }
    }
    try {
        g_station->loader.loadPseudonymCert(g_dir.string(), config::BundleType::new4Layer);
    } catch (const std::exception&) {
        // files the loader's folder reading refuses end the load (the interface reports false)
    }
    std::set<std::uint64_t> usable;
    for (const std::uint32_t cmh : certifiedHandles()) {
        const OctStr certificate = g_station->sds.cmhGetCertificate(cmh);
        const auto found = g_station->ssme.getCertificateInfo(CertIdType::CERTIFICATE, certificate);
        require(!found.certificateInfos.empty() && found.resultCode == GetCertificateInfo::ResultCode::Verified);
        const auto& info = found.certificateInfos.back();
        const EccCurvePoint key = getCrypto()->exportPublicKey(g_station->sds.cmhGetKeyId(cmh),
                                                               info.verificationPublicKey.curve, false);
        const EccCurvePoint expected = info.verificationPublicKey;
        require(samePublicKey(key, expected));
        usable.insert(info.id);
    }
    for (const std::uint64_t id : g_station->repository.getDownloadedCertIds(lcm::DownloadedCertType::EE))
        require(usable.count(id) == 1);
    return 0;
}
