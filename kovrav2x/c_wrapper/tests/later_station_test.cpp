// Stations one after another in one process. Station A starts with the switches of its
// configuration file and of the files beside it set one way, and ends; station B then starts in
// the same process with them set the other way, and answers as it does as the process's first
// station. Each row runs "B first" and "A, then B" in children forked from this process (which
// never starts a station); each child reports B's answers, and the two reports must agree. The
// library clock's offset is the process's (the C interface's time functions say so): B finds the
// shift A made.
#include "kov2x_sec.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "c_station_support.h"
#include "country_db_writer.hpp"
#include "facade_config_support.h"
#include "fake_scms.h"
#include "fake_scms_pki.hpp"
#include "forked_child.h"
#include "kovrav2x/security_services.h"
#include "kovrav2x/security_services_pimpl.h"
#include "scms_back_end.h"
#include "system_service/scheduler.h"
#include "test_support.hpp"
#include "testpki/bundle.hpp"
#include "zel_config/config_holder.h"

namespace {

using Config = kovra::config::SecurityServicesConfig;
using forked::Ended;
using forked::inChild;
using forked::Report;

constexpr std::uint32_t kAuthorised = 4;
constexpr std::uint32_t kBundleCertificate = 7;
constexpr std::uint32_t kTrmsVerificationError = 2001;
constexpr std::uint32_t kPsid = 111;
constexpr int kLimitMs = 20000;
constexpr long kTime32Epoch = 1072915200;  // 2004-01-01T00:00:00Z
// Two places in China (1/10 micro-degree): a station loads its certificates at home (a bundle's
// certificates are tried by a signing there) and signs at the place. The tables' squares (degrees:
// south, west, north, east): around both, or around home alone.
constexpr KOV2X_SEC_Location kHome{250000000, 950000000, 0};
constexpr KOV2X_SEC_Location kPlace{350000000, 1100000000, 0};
struct Square {
    double s, w, n, e;
};
constexpr Square kAroundThePlace{20, 90, 40, 120};
constexpr Square kAwayFromThePlace{20, 75, 30, 100};

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Written whole, readable by others but writable by its owner alone (whatever the umask).
void writeFile(const std::string& path, const std::string& text)
{
    v2x_test::make_dirs(std::filesystem::path(path).parent_path());
    v2x_test::write_file(path, text);
    std::filesystem::permissions(path, std::filesystem::perms(0644));
}

// A polygon file of one country (China) holding the square.
std::string polygonFile(const Square& q)
{
    return "{\"156\": [{\"lat\": " + std::to_string(q.s) + ", \"lng\": " + std::to_string(q.w) +
           "}, {\"lat\": " + std::to_string(q.n) + ", \"lng\": " + std::to_string(q.w) +
           "}, {\"lat\": " + std::to_string(q.n) + ", \"lng\": " + std::to_string(q.e) +
           "}, {\"lat\": " + std::to_string(q.s) + ", \"lng\": " + std::to_string(q.e) + "}]}";
}

// A country table where China is the square, and Mongolia lies north of it.
std::string countryTable(const Square& china)
{
    const auto fix = [](double deg, double range) { return testdb::toFixed(deg, range, 16); };
    const auto ring = [&](const Square& q) {
        return testdb::Ring{{fix(q.n, 90), fix(q.w, 180)}, {fix(q.n, 90), fix(q.e, 180)},
                            {fix(q.s, 90), fix(q.e, 180)}, {fix(q.s, 90), fix(q.w, 180)}};
    };
    const testdb::Bytes bytes = testdb::buildDatabase(
        {}, {{{"CN", "CHN", "China"}, {ring(china)}}, {{"MN", "MNG", "Mongolia"}, {ring({china.n + 1, 75, 60, 125})}}});
    return {bytes.begin(), bytes.end()};
}

// One station: its folder, its configuration and, while it runs, its handle.
struct Station {
    std::string folder;
    Config cfg;
    void* handle = nullptr;

    std::string conf() const { return folder + "/zel.conf"; }
    std::string lcm() const { return folder + "/lcm"; }

    // Written and started; the start's code.
    int start()
    {
        EXPECT_TRUE(kovra::config::saveConfigInFile(cfg, conf()));
        return KOV2X_SEC_Initialize(conf().c_str(), &handle);
    }
    void stop()
    {
        if (handle != nullptr)
            EXPECT_EQ(KOV2X_SEC_Deinitialize(handle), 0);
        handle = nullptr;
    }
    std::uint32_t state()
    {
        std::uint32_t s = 99;
        EXPECT_EQ(KOV2X_LCM_GetSecurityState(handle, &s), 0);
        return s;
    }
    // Bootstrapped until the state, within the limit.
    bool reaches(std::uint32_t wanted)
    {
        const int started = KOV2X_LCM_StartBootstrap(handle);
        EXPECT_EQ(started, 0);
        return started == 0 && v2x_test::wait_for([&] { return state() == wanted; }, kLimitMs);
    }
    // A message signed for kPsid (empty when refused) and the code.
    std::vector<std::uint8_t> sign(int& code, std::uint32_t sender = KOV2X_SEC_SENDER_CERTIFICATE)
    {
        static std::uint8_t payload[] = {'b', 's', 'm'};
        std::vector<std::uint8_t> room(4096);
        KOV2X_SEC_Buffer in{};
        KOV2X_SEC_Buffer out{};
        KOV2X_SEC_SetBuffer(&in, payload, sizeof payload);
        KOV2X_SEC_SetBuffer(&out, room.data(), static_cast<std::uint32_t>(room.size()));
        code = KOV2X_SEC_Sign(handle, &in, kPsid, sender, &out);
        return code == 0 ? std::vector<std::uint8_t>(out.data, out.data + out.length) : std::vector<std::uint8_t>();
    }
    // Parsed and verified here: the code, with the parse's summary.
    int verify(std::vector<std::uint8_t> bytes, KOV2X_SEC_SecMsgSummary* summary = nullptr)
    {
        KOV2X_SEC_Buffer in{};
        KOV2X_SEC_SetBuffer(&in, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
        KOV2X_SEC_SecMsgCtx ctx = 0;
        KOV2X_SEC_SecMsgSummary own{};
        const int parsed = KOV2X_SEC_Parse(handle, &in, &ctx, summary != nullptr ? summary : &own, nullptr);
        const int code = parsed == 0 ? KOV2X_SEC_Verify(handle, ctx) : parsed;
        KOV2X_SEC_DeleteSecMsgCtx(&ctx);
        return code;
    }
    // Seconds between the library clock and the system clock (Time32 without leap seconds).
    long clockOffset()
    {
        std::uint32_t t32 = 0;
        EXPECT_EQ(KOV2X_SEC_GetTime32(handle, &t32), 0);
        const long offset = static_cast<long>(t32) - (static_cast<long>(std::time(nullptr)) - kTime32Epoch);
        return std::labs(offset) <= 2 ? 0 : offset;  // a second may turn between the two readings
    }
};

// Everything the rows need, made in this process before any child.
class LaterStation : public ::testing::Test {
protected:
    void SetUp() override
    {
        // the children fork from here: this process must run no thread of a station
        ASSERT_EQ(std::distance(std::filesystem::directory_iterator("/proc/self/task"), {}), 1);
        v2x_fake::ScmsPki::get();
        bundleA = bundle("a");
        bundleB = bundle("b");
    }

    // A bundle of a test PKI of its own; its certificates limited to China when asked.
    testpki::BundleFiles bundle(const std::string& name, bool china = false)
    {
        testpki::BundleWriter writer;
        writer.seed(name).pseudonyms(1).appPermissions({{kPsid, std::nullopt}});
        if (china)
            writer.region(testpki::Region::country(156));
        return writer.write(dir / ("pki-" + name));
    }

    // A software station in its folder (in the child's own), its profile with `sending` settings.
    Station plain(const std::string& name, const std::string& sending = "{}")
    {
        Station s{base + "/" + name, {}, nullptr};
        v2x_test::make_dirs(s.folder);
        s.cfg = facade_test::softwareConfig(
            s.folder, R"({"securityProfileIdentification": {"name": "bundle", "psids": [111]}, "sending": )" + sending + "}");
        return s;
    }
    // A station that loads the bundle.
    Station bundled(const std::string& name, const testpki::BundleFiles& bundle, const std::string& sending = "{}")
    {
        Station s = plain(name, sending);
        c_station::bundleLifecycle(s.cfg, bundle);
        return s;
    }
    // A station of the fake SCMS, with these proxy settings and, when given, this trust file.
    Station scms(const std::string& name, const std::string& proxySettings, const std::string& trustFile)
    {
        Station s = plain(name);
        writeFile(s.lcm() + "/brelin.json", proxySettings);
        if (!trustFile.empty())
            writeFile(s.lcm() + "/root.tls", trustFile);
        c_station::scmsLifecycle(s.cfg, s.lcm());
        return s;
    }

    // What a row does: A's station and what it does while it runs; B's station, made after A's end
    // (it may change files A read), and B's answers.
    struct Row {
        const char* what;
        std::function<Station()> a;
        std::function<void(Station&)> useA;
        std::function<Station()> b;
        std::function<void(Station&, Report&)> answers;
        // Some of B's answers as the process's first station, as its files say they must be.
        std::map<std::string, std::string> firstAnswers = {};
    };

    // B's answers as the process's first station, and after A.
    std::pair<Ended, Ended> run(const Row& row)
    {
        const Ended first = inChild([&](Report& report) {
            base = dir / "first";
            Station b = row.b();
            row.answers(b, report);
            b.stop();
        });
        const Ended after = inChild([&](Report& report) {
            base = dir / "after";
            Station a = row.a();
            ASSERT_EQ(a.start(), 0);
            row.useA(a);
            a.stop();
            Station b = row.b();
            row.answers(b, report);
            b.stop();
        });
        EXPECT_TRUE(first.passed);
        EXPECT_TRUE(after.passed);
        return {first, after};
    }
    void expectSame(const Row& row)
    {
        SCOPED_TRACE(row.what);
        const auto [first, after] = run(row);
        EXPECT_FALSE(first.report.empty());
        for (const auto& [key, value] : row.firstAnswers)
            EXPECT_EQ(first.report.count(key) ? first.report.at(key) : "(none)", value) << key;
        EXPECT_EQ(after.report, first.report);
    }

    // A bundle station's certificates loaded at home.
    static bool loaded(Station& s)
    {
        EXPECT_EQ(KOV2X_SEC_SetLocation(s.handle, kHome), 0);
        return s.reaches(kBundleCertificate);
    }
    // A bundle station started and loaded.
    static void ready(Station& s)
    {
        ASSERT_EQ(s.start(), 0);
        ASSERT_TRUE(loaded(s)) << "state " << s.state();
    }
    // A station at kPlace signs: the code.
    static int signsAtThePlace(Station& s)
    {
        EXPECT_EQ(KOV2X_SEC_SetLocation(s.handle, kPlace), 0);
        int code = -1;
        s.sign(code);
        return code;
    }
    // The bootstrap against the fake SCMS: whether the back end's root was refused (2001), or the
    // station went on to its certificates.
    static void rootAnswers(Station& s, Report& report)
    {
        ASSERT_EQ(s.start(), 0);
        c_station::Results results;
        std::uint64_t subscription = 0;
        ASSERT_EQ(KOV2X_LCM_SubscribeLcmEvent(s.handle, c_station::Results::take, &results, &subscription), 0);
        ASSERT_EQ(KOV2X_LCM_StartBootstrap(s.handle), 0);
        v2x_test::wait_for([&] { return results.seen(kTrmsVerificationError) || s.state() == kAuthorised; }, kLimitMs);
        report.put("root-refused", results.seen(kTrmsVerificationError) ? "yes" : "no");
        EXPECT_EQ(KOV2X_LCM_UnsubscribeLcmEvent(s.handle, &subscription), 0);
    }

    v2x_test::TempDir dir{"later_station"};
    // Where a child makes its stations' folders: each child has its own.
    std::string base = dir / "alone";
    testpki::BundleFiles bundleA, bundleB;
};

// The verification checks of B's file, with A's all off; B's trust anchors and certificates are its
// bundle's, not A's (a message A signed is verified as B's first run verifies it); B's signer
// choice is its profile's (A includes its certificate every time, B once in ten minutes).
TEST_F(LaterStation, SignatureChecksTrustAnchorsAndProfiles)
{
    // A message of A's bundle certificate, as B is given it.
    const Ended signedByA = inChild([&](Report& report) {
        Station a = bundled("a0", bundleA);
        ready(a);
        int code = -1;
        const std::vector<std::uint8_t> message = a.sign(code);
        ASSERT_EQ(code, 0);
        std::string hex;
        for (std::uint8_t o : message)
            hex += "0123456789abcdef"[o >> 4], hex += "0123456789abcdef"[o & 15];
        report.put("hex", hex);
        a.stop();
    });
    ASSERT_TRUE(signedByA.passed);
    std::vector<std::uint8_t> fromA;
    const std::string& hex = signedByA.report.at("hex");
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        fromA.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));

    expectSame({"verificationOptions, dbPath, certBundle, profiles",
                [&] {
                    Station a = bundled("a", bundleA, R"({"simpleSignerIdentifierPolicy": {"minimumInterCertTime": 0}})");
                    auto& v = a.cfg.verificationOptions;
                    v.parseValidity = v.chainConsistency = v.dataConsistency = v.dataRelevance = v.dataSignature = false;
                    return a;
                },
                [&](Station& a) {
                    ASSERT_TRUE(loaded(a));
                    int code = -1;
                    std::vector<std::uint8_t> flipped = a.sign(code);
                    ASSERT_EQ(code, 0);
                    flipped.back() ^= 0x01;
                    EXPECT_EQ(a.verify(flipped), 0);
                    EXPECT_EQ(a.verify(fromA), 0);
                },
                [&] { return bundled("b", bundleB, R"({"simpleSignerIdentifierPolicy": {"minimumInterCertTime": 600000}})"); },
                [&](Station& b, Report& report) {
                    ready(b);
                    int code = -1;
                    std::vector<std::uint8_t> message = b.sign(code, KOV2X_SEC_SENDER_AUTO);
                    report.put("sign", code);
                    KOV2X_SEC_SecMsgSummary summary{};
                    report.put("own-message", b.verify(message, &summary));
                    report.put("first-signer", static_cast<long>(summary.signerType));
                    b.verify(b.sign(code, KOV2X_SEC_SENDER_AUTO), &summary);
                    report.put("second-signer", static_cast<long>(summary.signerType));
                    message.back() ^= 0x01;
                    report.put("flipped-signature", b.verify(message));
                    report.put("message-of-A", b.verify(fromA));
                },
                {{"sign", "0"}, {"own-message", "0"}, {"first-signer", "2"}, {"second-signer", "1"},
                 {"flipped-signature", "6017"}}});
}

// The generation-location check in polygon mode reads B's polygon file as it is when B runs: the
// file A read at the same path was mended in between, and China no longer holds the place.
TEST_F(LaterStation, ThePolygonFileAsItIsWhenTheStationRuns)
{
    const std::string polygons = dir / "polygons.json";
    const testpki::BundleFiles chinaA = bundle("china-a", true), chinaB = bundle("china-b", true);
    const auto station = [&](const std::string& name, const testpki::BundleFiles& bundle) {
        Station s = bundled(name, bundle);
        s.cfg.countryInspectionType = kovra::config::CountryInspectionType::polygonalRegion;
        s.cfg.countryDb = polygons;
        s.cfg.signatureOptions.locationValidity = true;
        return s;
    };
    expectSame({"countryInspectionType polygonalRegion, the polygon file",
                [&] {
                    writeFile(polygons, polygonFile(kAroundThePlace));
                    return station("a", chinaA);
                },
                [&](Station& a) {
                    ASSERT_TRUE(loaded(a));
                    EXPECT_EQ(signsAtThePlace(a), 0);
                },
                [&] {
                    writeFile(polygons, polygonFile(kAwayFromThePlace));
                    return station("b", chinaB);
                },
                [&](Station& b, Report& report) {
                    ready(b);
                    report.put("sign-at-the-place", signsAtThePlace(b));
                },
                {{"sign-at-the-place", "3020"}}});
}

// The country table is B's: in A's, China holds the place; in B's the place is Mongolia's.
TEST_F(LaterStation, TheCountryTableIsTheStationsOwn)
{
    const testpki::BundleFiles chinaA = bundle("china-a", true), chinaB = bundle("china-b", true);
    const auto station = [&](const std::string& name, const testpki::BundleFiles& bundle, const Square& china) {
        Station s = bundled(name, bundle);
        writeFile(s.folder + "/country16.bin", countryTable(china));
        s.cfg.countryDb = "country16.bin";
        s.cfg.signatureOptions.locationValidity = true;
        return s;
    };
    expectSame({"countryDb",
                [&] { return station("a", chinaA, kAroundThePlace); },
                [&](Station& a) {
                    ASSERT_TRUE(loaded(a));
                    EXPECT_EQ(signsAtThePlace(a), 0);
                },
                [&] { return station("b", chinaB, kAwayFromThePlace); },
                [&](Station& b, Report& report) {
                    ready(b);
                    report.put("sign-at-the-place", signsAtThePlace(b));
                },
                {{"sign-at-the-place", "3020"}}});
}

// A start on a missing file writes the built-in defaults, whatever A's file said (A: the signature
// check off, its own absolute key database folder).
TEST_F(LaterStation, AMissingFileGetsTheBuiltInDefaults)
{
    expectSame({"a missing configuration file",
                [&] {
                    Station a = bundled("a", bundleA);
                    a.cfg.verificationOptions.dataSignature = false;
                    return a;
                },
                [&](Station&) {},
                [&] { return plain("b"); },
                [&](Station& b, Report& report) {
                    // what the start wrote, read before a failing start removes it again
                    std::string written;
                    kovra::SecurityServicesPimpl::setStartHook([&](kovra::SecurityServicesPimpl::StartPoint point) {
                        if (point == kovra::SecurityServicesPimpl::StartPoint::stationFilesChecked)
                            written = slurp(b.conf());
                    });
                    const int code = KOV2X_SEC_Initialize(b.conf().c_str(), &b.handle);
                    kovra::SecurityServicesPimpl::setStartHook({});
                    if (code != 0)
                        b.handle = nullptr;
                    report.put("start", code);
                    // the settings A's file changed, and the whole text by its hash
                    const nlohmann::json file = nlohmann::json::parse(written, nullptr, false);
                    report.put("dbPath", file.is_object() ? file.value("dbPath", "") : "(no file)");
                    report.put("dataSignature",
                               file.is_object() ? file["verificationOptions"].value("dataSignature", true) ? "on" : "off"
                                                : "(no file)");
                    report.put("text", std::to_string(std::hash<std::string>()(written)));
                },
                {{"dbPath", "data"}, {"dataSignature", "on"}}});
}

// B logs into its own file, and A's file gets nothing of B's run.
TEST_F(LaterStation, TheLogOutputsAreTheStationsOwn)
{
    const auto station = [&](const std::string& name, const testpki::BundleFiles& bundle) {
        Station s = bundled(name, bundle);
        kovra::LogConfig file;
        file.type = "FILE";
        file.filename = s.folder + "/logs/zel";
        file.level = "info";
        s.cfg.logs = {file};
        return s;
    };
    expectSame({"logs",
                [&] { return station("a", bundleA); },
                [&](Station& a) { ASSERT_TRUE(loaded(a)); },
                [&] { return station("b", bundleB); },
                [&](Station& b, Report& report) {
                    const std::string logA = base + "/a/logs/zel.log";
                    const std::string before = slurp(logA);
                    ready(b);
                    b.stop();
                    report.put("Bs-log-written", slurp(b.folder + "/logs/zel.log").empty() ? "no" : "yes");
                    report.put("As-log-grew", slurp(logA) == before ? "no" : "yes");
                },
                {{"Bs-log-written", "yes"}}});
}

// The back end's root certificate: A's proxy settings skip its chain check (A takes a root nobody
// provisioned), B's keep it; A's trust file provisions the root, B has none. B refuses the root in
// both rows.
TEST_F(LaterStation, TheProxySettingsAndTrustFileAreTheStationsOwn)
{
    const auto& pki = v2x_fake::ScmsPki::get();
    std::unique_ptr<v2x_fake::FakeScms> fake;
    const auto serve = [&] {
        fake = std::make_unique<v2x_fake::FakeScms>();
        fake->setRootCertificate(pki.file("root.der"));
        fake->setCtlToken(pki.file("ctl_good.jwt"));
        fake->setHandle(7);
    };
    const auto tookTheRoot = [&](Station& a) {
        ASSERT_EQ(KOV2X_LCM_StartBootstrap(a.handle), 0);
        ASSERT_TRUE(v2x_test::wait_for([&] { return !fake->proxyRequests().empty(); }, kLimitMs));
    };
    // B's own settings keep the check, and B has no trust file.
    const auto rootRow = [&](const char* what, const std::string& proxySettingsOfA, const std::string& trustFileOfA) {
        return Row{what,
                   [&, proxySettingsOfA, trustFileOfA] {
                       serve();
                       return scms("a", proxySettingsOfA, trustFileOfA);
                   },
                   tookTheRoot,
                   [&] {
                       if (!fake)
                           serve();
                       return scms("b", R"({"connectionWaitTimeout": 5})", "");
                   },
                   rootAnswers,
                   {{"root-refused", "yes"}}};
    };
    expectSame(rootRow("lcm/brelin.json skipVerifyTRMSCertChain",
                       R"({"connectionWaitTimeout": 5, "skipVerifyTRMSCertChain": true})", ""));
    expectSame(rootRow("the TLS trust file (lcm.http.tls.caCertPath)", R"({"connectionWaitTimeout": 5})",
                       pki.file("root.pem")));
}

// B's certificates come from the SCMS for B: A enrolled first, and B with a key database of its own
// still asks for and loads its own batch.
TEST_F(LaterStation, TheScmsAnswersTheStationItself)
{
    const auto& pki = v2x_fake::ScmsPki::get();
    std::unique_ptr<v2x_fake::FakeScms> fake;
    std::unique_ptr<v2x_fake::ScmsBackEnd> backEnd;
    const auto serve = [&] {
        if (fake)
            return;
        fake = std::make_unique<v2x_fake::FakeScms>();
        fake->setRootCertificate(pki.file("root.der"));
        fake->setHandle(7);
        backEnd = std::make_unique<v2x_fake::ScmsBackEnd>(*fake);
        backEnd->setDownloadDelay(0);
    };
    const auto station = [&](const std::string& name) {
        serve();
        return scms(name, R"({"connectionWaitTimeout": 5})", pki.file("root.pem"));
    };
    expectSame({"lcm: certificates from the SCMS",
                [&] { return station("a"); },
                [&](Station& a) { ASSERT_TRUE(a.reaches(kAuthorised)); },
                [&] { return station("b"); },
                [&](Station& b, Report& report) {
                    const auto seen = backEnd->seen();
                    ASSERT_EQ(b.start(), 0);
                    report.put("authorised", b.reaches(kAuthorised) ? "yes" : "no");
                    report.put("requests", static_cast<long>(backEnd->seen().requests - seen.requests));
                    report.put("downloads", static_cast<long>(backEnd->seen().downloads - seen.downloads));
                    KOV2X_SEC_BufferList list{};
                    report.put("certificates", KOV2X_LCM_GetActiveEECertificates(b.handle, &list) == 0 ? list.count : 0);
                    KOV2X_SEC_DeleteBufferList(&list);
                },
                {{"authorised", "yes"}, {"requests", "1"}, {"downloads", "1"}}});
}

// Leap seconds and the hand-off job are B's file's; the clock offset is the process's: a shift A
// made stays for B.
TEST_F(LaterStation, LeapSecondsAndHandOffAreTheStationsTheClockOffsetIsTheProcesss)
{
    const auto timeAnswers = [](Station& b, Report& report) {
        ASSERT_EQ(b.start(), 0);
        report.put("clock-offset", b.clockOffset());
        const std::uint32_t job = kovra::convertFromHandle(b.handle)->impl().handOffJobId();
        report.put("hand-off-job", job == kovra::Scheduler::kInvalidId ? "no" : "yes");
    };
    expectSame({"leapSec, autoHandOff",
                [&] {
                    Station a = plain("a");
                    a.cfg.leapSec = 7;
                    a.cfg.autoHandOff = true;
                    return a;
                },
                [](Station& a) { EXPECT_EQ(a.clockOffset(), 7); },
                [&] { return plain("b"); },
                timeAnswers,
                {{"clock-offset", "0"}, {"hand-off-job", "no"}}});

    SCOPED_TRACE("the clock offset (KOV2X_SEC_ShiftTime)");
    const auto [first, after] = run({"shift", [&] { return plain("a"); },
                                     [](Station& a) { ASSERT_EQ(KOV2X_SEC_ShiftTime(a.handle, 1, KOV2X_SEC_TIME_DAYS), 0); },
                                     [&] { return plain("b"); }, timeAnswers});
    EXPECT_EQ(first.report.at("clock-offset"), "0");
    EXPECT_EQ(after.report.at("clock-offset"), "86400");
}

}  // namespace
