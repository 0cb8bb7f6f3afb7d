// One station's settings are its own: a second start in the process is taken only on the running
// station's settings (the verification checks and signature options aside, which each object
// applies by its own file), a refused start changes nothing of the running station, and what the
// process's record says later decides nothing a running station does. A station started after
// another has ended answers as the process's first station would: its log outputs, its country
// table and its services' settings are its own, and a start that fails leaves the clock offset as
// it found it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "country_db_writer.hpp"
#include "crlve/crlve.h"
#include "facade_config_support.h"
#include "kovrav2x/result_codes.h"
#include "kovrav2x/security_services.h"
#include "kovrav2x/security_services_pimpl.h"
#include "quern/time_util.h"
#include "ssme/station_security_management_entity.h"
#include "test_support.h"
#include "testpki/bundle.hpp"
#include "testpki/testpki.hpp"
#include "zel_config/config_holder.h"

namespace {

using kovra::OctStr;
using kovra::SecurityServices;
using Config = kovra::config::SecurityServicesConfig;

OctStr oct(const testpki::Bytes& b) { return OctStr(b.data(), static_cast<OctStr::size_type>(b.size())); }

class ReadyLifecycle : public kovra::FacadeLifecycle {
public:
    kovra::lcm::LcmState getCurrentState() override { return kovra::lcm::LcmState::BUNDLE_CERTIFICATE; }
    std::vector<OctStr> findDownloadedCertsWithIvalue(std::uint16_t) override { return {}; }
};

class StationSettings : public ::testing::Test {
protected:
    void SetUp() override
    {
        using namespace testpki;
        cfg = facade_test::softwareConfig(dir.path());
        const Time32 start = time32Now() - 86400;
        root = CertBuilder::root(Curve::NistP256).validity(start, Duration::years(10)).build();
        ee = CertBuilder::endEntity(root).validity(start, Duration::years(1)).build();
        // A message of ee whose signature's last octet is flipped (the signature ends the message).
        forged = SignedDataBuilder(ee).payload(bytes("bsm")).build().oer;
        forged.back() ^= 0x01;
        genuine = SignedDataBuilder(ee).payload(bytes("bsm")).build().oer;
    }

    // A started object, trusting root and ready to verify.
    std::unique_ptr<SecurityServices> start(const Config& record, const std::string& name)
    {
        EXPECT_TRUE(kovra::config::saveConfigInFile(record, dir / name));
        auto services = std::make_unique<SecurityServices>(dir / name, false);
        // stored once in the station's database; a later object finds it there
        services->insertCertificate(oct(root->oer), {}, {});
        services->impl().attachLifecycle(&lifecycle);
        services->impl().onLcmResult(kovra::lcm::LcmResultCode::SUCCESS);
        EXPECT_TRUE(services->impl().deviceReady());
        return services;
    }
    // The public code of one verification of bytes by services (PSID 32).
    static int verify(SecurityServices& services, const testpki::Bytes& bytes)
    {
        const auto parsed = services.parse(oct(bytes));
        if (parsed.message == nullptr)
            return -1;
        return static_cast<int>(kovra::publicVerifyCode(services.verify(*parsed.message, 32)));
    }

    v2x_test::TempDir dir{"station_settings"};
    Config cfg;
    ReadyLifecycle lifecycle;
    testpki::CertPtr root, ee;
    testpki::Bytes forged, genuine;
};

constexpr int kCryptoFailure = 6017;

// Station A keeps every check. A second object whose file switches the signature check off is
// taken (the checks are each object's own): it accepts the forged message, A refuses it, also
// once the second object has gone. The other way round the second object checks what A's file
// switched off.
TEST_F(StationSettings, EachObjectVerifiesWithTheChecksOfItsOwnFile)
{
    for (const bool firstChecks : {true, false}) {
        SCOPED_TRACE(firstChecks ? "A checks signatures, B does not" : "A does not check signatures, B does");
        Config a = cfg;
        a.verificationOptions.dataSignature = firstChecks;
        Config b = cfg;
        b.verificationOptions.dataSignature = !firstChecks;
        const int byA = firstChecks ? kCryptoFailure : 0;
        const int byB = firstChecks ? 0 : kCryptoFailure;

        auto first = start(a, "a.conf");
        ASSERT_EQ(verify(*first, forged), byA);
        auto second = start(b, "b.conf");
        EXPECT_EQ(&second->impl().sds(), &first->impl().sds()) << "the second start shares the station";
        EXPECT_EQ(verify(*first, forged), byA);
        EXPECT_EQ(verify(*second, forged), byB);
        EXPECT_EQ(verify(*first, genuine), 0);
        EXPECT_EQ(verify(*second, genuine), 0);
        second.reset();
        EXPECT_EQ(verify(*first, forged), byA);
        first.reset();
    }
}

// A record loaded or changed in the process later (a tool's load, another file) decides nothing a
// running station does.
TEST_F(StationSettings, TheProcessRecordChangedLaterDecidesNothing)
{
    auto station = start(cfg, "a.conf");
    ASSERT_EQ(verify(*station, forged), kCryptoFailure);
    Config lax = cfg;
    lax.verificationOptions.dataSignature = false;
    lax.verificationOptions.chainConsistency = false;
    ASSERT_TRUE(kovra::config::saveConfigInFile(lax, dir / "lax.conf"));
    ASSERT_TRUE(kovra::config::GlobalConfigHolder::getInstance().loadConfigFromFile(dir / "lax.conf"));
    EXPECT_EQ(verify(*station, forged), kCryptoFailure);
    kovra::config::GlobalConfigHolder::getInstance().update([](Config& held) { held.verificationOptions = {}; });
}

// Every setting of the shared station that changes what it decides, where it reads or writes, or
// what it trusts: a second start that asks for another value is refused with one line naming
// the setting, and leaves the running station, the process's record and its clock offset as
// they were; the second start with the running station's value is taken.
TEST_F(StationSettings, ASecondStartOnOtherStationSettingsIsRefusedAndChangesNothing)
{
    struct Row {
        const char* setting;  // as the refusal names it
        std::function<void(Config&)> other;
    };
    const Row rows[] = {
        {"dbPath", [&](Config& c) { c.dbPath = dir / "db2"; }},
        {"profileDir", [&](Config& c) { c.profileDir = dir / "profile2"; }},
        {"leapSec", [](Config& c) { c.leapSec = 5; }},
        {"maxChainLength", [](Config& c) { c.maxChainLength = 3; }},
        {"autoHandOff", [](Config& c) { c.autoHandOff = true; }},
        {"handOffOverlap", [](Config& c) { c.handOffOverlap = 30; }},
        {"countryInspectionType", [](Config& c) { c.countryInspectionType = kovra::config::CountryInspectionType::polygonalRegion; }},
        {"verificationOptions.parserMemoryQueueSize", [](Config& c) { c.verificationOptions.parserMemoryQueueSize = 7; }},
        {"lcm.disableDeltaCrl", [](Config& c) { c.lcm.disableDeltaCrl = true; }},
        {"lcm.autoUpdate", [](Config& c) { c.lcm.autoUpdate = !c.lcm.autoUpdate; }},
        {"lcm.lcmBasePath", [](Config& c) { c.lcm.lcmBasePath = "lcm2"; }},
        {"lcm.http.tls.verifyServer", [](Config& c) { c.lcm.http.tls.verifyServer = false; }},
        {"crypto.affinity.enable", [](Config& c) { c.crypto.affinity.enable = true; }},
        {"logs", [](Config& c) { c.logs.push_back({}); }},
    };
    auto& holder = kovra::config::GlobalConfigHolder::getInstance();
    const unsigned leap = kovra::getLeapSec();
    auto first = start(cfg, "a.conf");
    const auto published = holder.snapshot();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.setting);
        Config second = cfg;
        row.other(second);
        // with the signature check off as well: a refused start must not loosen the running one
        second.verificationOptions.dataSignature = false;
        ASSERT_TRUE(kovra::config::saveConfigInFile(second, dir / "b.conf"));
        quern_test::CapturedLog log;
        EXPECT_THROW(SecurityServices(dir / "b.conf", false), std::runtime_error);
        EXPECT_NE(log.text().find(std::string("its setting ") + row.setting + " differs"), std::string::npos)
            << log.text();
        EXPECT_EQ(verify(*first, forged), kCryptoFailure);
        EXPECT_EQ(verify(*first, genuine), 0);
        EXPECT_EQ(holder.snapshot(), published);
        EXPECT_EQ(kovra::getLeapSec(), leap);
        EXPECT_EQ(kovra::ProcessShare::count(), 1u);
    }
    // A file in another folder is another station (its relative paths are taken from there).
    {
        v2x_test::TempDir other{"station_settings_other"};
        ASSERT_TRUE(kovra::config::saveConfigInFile(cfg, other / "zel.conf"));
        quern_test::CapturedLog log;
        EXPECT_THROW(SecurityServices(other / "zel.conf", false), std::runtime_error);
        EXPECT_NE(log.text().find("its setting lcm.configDir differs"), std::string::npos) << log.text();
    }
    // The station's own folder reached through a link of the user's is the same station; another
    // folder reached through such a link is not.
    {
        v2x_test::TempDir links{"station_settings_links"};
        v2x_test::TempDir other{"station_settings_other"};
        ASSERT_EQ(::symlink(dir.path().c_str(), (links / "same").c_str()), 0);
        ASSERT_EQ(::symlink(other.path().c_str(), (links / "other").c_str()), 0);
        ASSERT_TRUE(kovra::config::saveConfigInFile(cfg, dir / "d.conf"));
        ASSERT_TRUE(kovra::config::saveConfigInFile(cfg, other / "d.conf"));
        EXPECT_THROW(SecurityServices(links / "other/d.conf", false), std::runtime_error);
        SecurityServices linked(links / "same/d.conf", false);
        EXPECT_EQ(kovra::ProcessShare::count(), 2u);
    }
    EXPECT_EQ(kovra::ProcessShare::count(), 1u);
    // The same settings are taken.
    Config same = cfg;
    same.verificationOptions.chainConsistency = false;
    same.signatureOptions.locationValidity = !cfg.signatureOptions.locationValidity;
    auto second = start(same, "c.conf");
    EXPECT_EQ(kovra::ProcessShare::count(), 2u);
    EXPECT_EQ(verify(*first, forged), kCryptoFailure);
}

// A second start refused by a later check publishes nothing: with a key database folder anyone may
// write (another one, or the running station's own made so meanwhile) it is refused, the running
// station keeps refusing the forged message, and a start on the running station's file is taken
// once the folder is mended.
TEST_F(StationSettings, ARefusedStartChangesNothingOfTheRunningStation)
{
    auto first = start(cfg, "a.conf");
    auto& holder = kovra::config::GlobalConfigHolder::getInstance();
    const auto published = holder.snapshot();
    const auto refused = [&](const Config& second) {
        ASSERT_TRUE(kovra::config::saveConfigInFile(second, dir / "b.conf"));
        EXPECT_THROW(SecurityServices(dir / "b.conf", false), std::runtime_error);
        EXPECT_EQ(verify(*first, forged), kCryptoFailure);
        EXPECT_EQ(holder.snapshot(), published);
        EXPECT_EQ(kovra::getLeapSec(), cfg.leapSec);
        EXPECT_EQ(kovra::ProcessShare::count(), 1u);
    };
    Config other = cfg;
    other.verificationOptions.dataSignature = false;
    other.dbPath = dir / "open";
    other.leapSec = 9;
    v2x_test::make_dirs(other.dbPath);
    ASSERT_EQ(::chmod(other.dbPath.c_str(), 0777), 0);
    refused(other);

    Config same = cfg;
    same.verificationOptions.dataSignature = false;
    ASSERT_EQ(::chmod(cfg.dbPath.c_str(), 0777), 0);
    refused(same);
    ASSERT_EQ(::chmod(cfg.dbPath.c_str(), 0700), 0);
    auto again = start(cfg, "a.conf");
    EXPECT_EQ(verify(*again, forged), kCryptoFailure);
    EXPECT_EQ(verify(*first, forged), kCryptoFailure);
}

// A table of one country covering a box (south, west, north, east in degrees), written owner-only
// at path.
void writeCountryTable(const std::string& path, const char* alpha2, const char* alpha3, const char* name, double south,
                       double west, double north, double east)
{
    const testdb::Bytes table =
        testdb::buildDatabase({}, {{{alpha2, alpha3, name}, {testdb::box(south, west, north, east)}}});
    v2x_test::make_dirs(std::filesystem::path(path).parent_path());
    v2x_test::write_file(path, std::string(table.begin(), table.end()));
}

std::size_t fileSize(const std::string& path)
{
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : static_cast<std::size_t>(size);
}

// Each station logs into the outputs its own file names, from its start: a station started after
// another has ended makes its own log file and writes nothing into the other's (nor makes the
// other's folder again once it was removed). Two objects on one station share its outputs, which
// stay open until the last of them ends.
TEST_F(StationSettings, EachStationLogsIntoItsOwnOutputs)
{
    v2x_test::TempDir a{"station_logs_a"}, b{"station_logs_b"};
    const auto logging = [](const std::string& folder) {
        Config c = facade_test::softwareConfig(folder);
        kovra::LogConfig log;
        log.type = "FILE";  // "logs/zel_security.log" beside the configuration
        log.level = "info";
        c.logs = {log};
        return c;
    };
    const Config first = logging(a.path());
    const Config later = logging(b.path());
    const std::string aLog = a / "logs/zel_security.log";
    const std::string bLog = b / "logs/zel_security.log";
    ASSERT_TRUE(kovra::config::saveConfigInFile(first, a / "zel.conf"));
    ASSERT_TRUE(kovra::config::saveConfigInFile(later, b / "zel.conf"));
    {
        SecurityServices station(a / "zel.conf", false);
        {
            SecurityServices second(a / "zel.conf", false);
        }
        const std::size_t before = fileSize(aLog);
        KOVRA_LOG_ERROR("marker after the second object");
        EXPECT_GT(fileSize(aLog), before) << "the station's outputs went with its second object";
    }
    const std::size_t aAfter = fileSize(aLog);
    ASSERT_GT(aAfter, 0u);
    {
        SecurityServices station(b / "zel.conf", false);
        KOVRA_LOG_ERROR("marker of the later station");
    }
    EXPECT_EQ(fileSize(aLog), aAfter);
    EXPECT_NE(v2x_test::read_text(bLog).find("marker of the later station"), std::string::npos);

    std::filesystem::remove_all(a / "logs");
    std::filesystem::remove_all(b / "logs");
    {
        SecurityServices station(b / "zel.conf", false);
        KOVRA_LOG_ERROR("marker once more");
    }
    EXPECT_FALSE(std::filesystem::exists(a / "logs"));
    EXPECT_NE(v2x_test::read_text(bLog).find("marker once more"), std::string::npos);
}

// The generation-location check uses the country table the station's file names: a station
// certified for China at a point its table gives to Mongolia signs nothing (3020); once its file is
// mended to name a table that gives the point to China, the next station of the process signs.
TEST_F(StationSettings, TheRegionCheckUsesTheTableTheStationsFileNames)
{
    constexpr int kInvalidGenerationLocation = 3020;
    writeCountryTable(dir / "tables/mongolia.bin", "MN", "MNG", "Mongolia", 41.5, 87, 52, 120);
    writeCountryTable(dir / "tables/china.bin", "CN", "CHN", "China", 18, 75, 50, 125);
    using namespace testpki;
    const Key enc = Key::generate(Curve::NistP256);
    const auto regional = CertBuilder::endEntity(root)
                              .validity(time32Now() - 86400, Duration::years(1))
                              .encryptionKey(enc, SymmAlg::Aes128Ccm)
                              .region(Region::country(156))
                              .build();
    const auto signAt45North105East = [&](const std::string& table) {
        Config c = cfg;
        c.countryDb = table;
        c.signatureOptions.locationValidity = true;
        auto station = start(c, "zel.conf");
        EXPECT_TRUE(station->insertCertificate(oct(regional->oer), oct(regional->key.privateKey()),
                                               oct(enc.privateKey())));
        station->setCurrentLocation({450000000, 1050000000, 0});
        return station->sign(32, OctStr{1}, kovra::SenderType::CERTIFICATE).resultCode;
    };
    EXPECT_EQ(signAt45North105East("tables/mongolia.bin"), kInvalidGenerationLocation);
    EXPECT_EQ(signAt45North105East("tables/china.bin"), 0);
    EXPECT_EQ(signAt45North105East("tables/mongolia.bin"), kInvalidGenerationLocation);
}

// A start that fails once its record's clock offset is set (here: bundle keys that are no
// hexadecimal) leaves the offset as it found it when it was the process's only start.
TEST_F(StationSettings, AFailedFirstStartPutsTheClockOffsetBack)
{
    kovra::setLeapSec(3);
    Config broken = cfg;
    broken.leapSec = 9;
    broken.lcm.bootstrapTest.loadBundleKey = true;
    broken.lcm.bootstrapTest.keys.caterpillar.forSign = "no hexadecimal";
    ASSERT_TRUE(kovra::config::saveConfigInFile(broken, dir / "broken.conf"));
    try {
        SecurityServices services(dir / "broken.conf", false);
        ADD_FAILURE() << "started";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Cryptomaterial load failed"), std::string::npos) << e.what();
    }
    EXPECT_EQ(kovra::getLeapSec(), 3u);
    EXPECT_EQ(kovra::ProcessShare::count(), 0u);
    kovra::setLeapSec(0);
}

// The CRL entity applies YD/T 3957 delta CRLs as the station's own file says (lcm.disableDeltaCrl),
// also right after a station that said the other.
TEST_F(StationSettings, DeltaCrlsAreAppliedAsTheStationsFileSays)
{
    using namespace testpki;
    const auto ydtRoot = CertBuilder::root(Curve::Sm2, Standard::Ydt)
                             .validity(time32Now() - 30 * 86400, Duration::years(10))
                             .build();
    const auto signer = CertBuilder::crlSigner(ydtRoot)
                            .appPermissions(std::vector<PsidSsp>{{kYdtCrlAid, Ssp::opaque(crlSsp(true, {1}))}})
                            .build();
    const auto member = CertBuilder::endEntity(CertBuilder::ca(ydtRoot).build()).craca(ydtRoot->hashedId3()).build();
    const auto delta = CrlBuilder(signer).delta().issueDate(time32Now() - 3600).revoke(member).build().oer;
    for (const bool disabled : {true, false, true}) {
        SCOPED_TRACE(disabled ? "delta CRLs switched off" : "delta CRLs applied");
        v2x_test::TempDir folder{"station_delta"};
        Config c = facade_test::softwareConfig(folder.path());
        c.lcm.disableDeltaCrl = disabled;
        ASSERT_TRUE(kovra::config::saveConfigInFile(c, folder / "zel.conf"));
        SecurityServices station(folder / "zel.conf", false);
        ASSERT_EQ(station.impl().ssme().addTrustAnchor(oct(ydtRoot->oer)), kovra::AddTrustAnchorResult::Stored);
        EXPECT_TRUE(station.impl().crlve().storeCompositeCrl(oct(compositeCrlContents({delta}))));
        EXPECT_EQ(station.impl().crlve().crlsInForce().empty(), disabled);
    }
}

// The services get the station's context at their construction, never the built-in one: a bundle
// station certified for China, at a point its own country table gives to China, passes the
// bundle's signing check (the built-in table is not there); the proxy's store is in the station's
// key database, not in the working directory.
TEST_F(StationSettings, TheLifecycleWorksWithTheStationsOwnContext)
{
    constexpr std::uint32_t kBundleCertificate = 7;
    const auto bundle = testpki::BundleWriter()
                            .pseudonyms(1)
                            .appPermissions({{32, std::nullopt}})
                            .region(testpki::Region::country(156))
                            .write(dir / "pki");
    writeCountryTable(dir / "tables/china.bin", "CN", "CHN", "China", 18, 75, 50, 125);
    Config c = cfg;
    c.countryDb = "tables/china.bin";
    c.lcm.certBundle.enableBundle = true;
    c.lcm.certBundle.bundleType = kovra::config::BundleType::new4Layer;
    c.lcm.certBundle.bundlePath = bundle.bundlePath;
    c.lcm.certBundle.extraTrcls = {{bundle.trclaFile, bundle.trclFile, bundle.tdclDir}};
    ASSERT_TRUE(kovra::config::saveConfigInFile(c, dir / "zel.conf"));
    v2x_test::TempDir cwd{"station_context_cwd"};
    v2x_test::WorkingDirectory here(cwd.path());
    SecurityServices station(dir / "zel.conf", false);
    station.setCurrentLocation({399000000, 1163000000, 0});
    station.startBootstrap();
    EXPECT_TRUE(v2x_test::wait_for(
        [&] { return station.getSecurityState() == kBundleCertificate; }, 15000));
    EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
}

}  // namespace
