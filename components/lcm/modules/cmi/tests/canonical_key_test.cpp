/*
 * Checks how a station's canonical key is generated, imported, looked up and refused, over a real
 * handle manager, key database and crypto module. A test adjusts config, lets key() build the
 * CanonicalKey on first use, and compares the returned DER with what the openssl command line
 * reads and with the point exported through the recorded handle. The repository record links the
 * steps: 0 means no key, and it outlives canonical.reset(), which plays the part of a restart.
 * StoreMaterial stands between the key and the handle manager, counting new handles and refusing a
 * store on demand.
 */
#include "cmi/canonical_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "../../../../ieee1609dot2/sds/tests/sds_test_support.h"
#include "cmi/cmi.h"
#include "cmi/ee_canonical_key_material.h"
#include "ee_cmh_manager/ee_cmh_manager.h"
#include "keydb_seams.h"
#include "repository/lcm_repository.h"
#include "test_support.h"

namespace {

using kovra::EccCurvePoint;
using kovra::OctStr;
using kovra::PubkeyAlgorithmType;
using kovra::config::LcmConfig;
using kovra::lcm::CanonicalKey;

// The handle store as the end-entity manager hands it over: new handles get a fresh key pair, and
// excluded ones are remembered.
class StoreMaterial : public kovra::lcm::CanonicalKeyMaterial {
public:
    // Only the reference is kept, so the handle manager has to outlive this object; the fixture
    // drops the material before the base teardown for that reason.
    explicit StoreMaterial(kovra::StandardCmhManager& cmhs) : cmhs(cmhs) {}
    std::pair<std::uint32_t, EccCurvePoint> getNewCmh(PubkeyAlgorithmType algorithm, bool compressed,
                                                      bool exclude) override
    {
        // Counted before any work is done, so created is the number of handles asked for,
        // including those that are deleted again later.
        ++created;
        const std::uint32_t cmh = cmhs.cmhNew();
        const EccCurvePoint point = cmhs.cmhGenerateKeyPair(cmh, algorithm, compressed);
        if (exclude)
            excluded.insert(cmh);
        return {cmh, point};
    }
    void deleteCmhs(const std::set<std::uint32_t>& set) override
    {
        // The excluded set is left untouched, so a test can still take the number of a deleted
        // handle from it and check that cmhGet throws.
        for (auto cmh : set)
            cmhs.cmhDelete(cmh);
    }
    bool cmhStoreKeyPair(std::uint32_t cmh, PubkeyAlgorithmType algorithm, const OctStr& key,
                         const EccCurvePoint& point) override
    {
        // With refuseStore set the manager is not called at all. The handle then still holds the
        // pair made in getNewCmh, and it is up to the caller to delete it.
        return !refuseStore && cmhs.cmhStoreKeyPair(cmh, algorithm, key, point);
    }
    std::uint32_t cmhGetKeyId(std::uint32_t cmh) override { return cmhs.cmhGetKeyId(cmh); }
    bool cmhHasPrivateKey(std::uint32_t cmh) override { return cmhs.cmhHasPrivateKey(cmh); }

    kovra::StandardCmhManager& cmhs;
    // Atomic because ConcurrentRequestsCreateOneKey works on one key from four threads.
    std::atomic<int> created{0};
    std::set<std::uint32_t> excluded;
    bool refuseStore = false;
};

// Writes two lower-case digits and the separator for each byte, so the text also ends in a
// separator: the bytes 0a ff with ':' become "0a:ff:". The import has to cope with that last one.
std::string hexWith(const testpki::Bytes& bytes, char separator)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
        out += separator;
    }
    return out;
}

class CanonicalKeyTest : public sds_test::HandleTest {
protected:
    void SetUp() override
    {
        HandleTest::SetUp();
        material = std::make_unique<StoreMaterial>(*cmhs);
        // The repository shares the program's one key database: start without a recorded key.
        repository = std::make_unique<kovra::lcm::LcmRepository>(ssme_test::dbPath());
        // 0 is the value for "no key recorded". Without this a key left by an earlier test would
        // be found, and nothing would be generated or imported.
        repository->setCanonicalCmh(0);
        config.activate = true;
        config.importCanonicalKey = false;
        config.canonicalId = "station-7";
    }
    void TearDown() override
    {
        // The key was built over *material, and the material refers to the handle manager of the
        // base class, so they go in this order and before the base teardown.
        canonical.reset();
        material.reset();
        HandleTest::TearDown();
    }
    CanonicalKey& key()
    {
        // Built on first use so that a test can change config beforehand. Changes made afterwards
        // are seen too, as the tests that switch activate or the algorithm between two calls rely
        // on. The lazy creation is not synchronised, so a test with threads must call key() once
        // before starting them.
        if (!canonical)
            canonical = std::make_unique<CanonicalKey>(config, *repository, *material, out);
        return *canonical;
    }
    // The DER read back by the openssl command line, written out as PEM (empty when refused).
    std::string opensslPem(const OctStr& der)
    {
        const std::string in = dir.path() + "/key.der";
        const std::string pem = dir.path() + "/key.pem";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before openssl opens it.
        std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(der.data()),
                                                  static_cast<std::streamsize>(der.size()));
        const std::string command =
            "openssl pkey -pubin -inform DER -in '" + in + "' -outform PEM -out '" + pem + "' 2>/dev/null";
        // A DER that openssl rejects, an empty one included, ends as an empty string and so can't
        // equal the PEM of a real key.
        if (std::system(command.c_str()) != 0)
            return {};
        std::stringstream text;
        text << std::ifstream(pem).rdbuf();
        return text.str();
    }
    // The station's own view of the recorded key (independent of the canonical conversion).
    testpki::Key recordedKey(testpki::Curve curve = testpki::Curve::NistP256)
    {
        // Goes from the record to the handle to the key id and exports the point from the crypto
        // module, so a wrong record or a wrong DER shows up as a mismatch with the canonical form.
        const auto point = kovra::getCrypto()->exportPublicKey(
            cmhs->cmhGetKeyId(repository->getCanonicalCmh()), sds_test::curveOf(curve), false);
        return testpki::Key::fromPublic(curve, sds_test::sec1(point));
    }

    quern_test::TempDir dir;
    LcmConfig::CanonicalInfo config;
    std::unique_ptr<StoreMaterial> material;
    std::unique_ptr<kovra::lcm::LcmRepository> repository;
    std::ostringstream out;
    std::unique_ptr<CanonicalKey> canonical;
};

TEST_F(CanonicalKeyTest, GeneratedP256KeyIsTheDerThatOpensslReads)
{
    const OctStr first = key().genCanonicalKey();
    const std::uint32_t cmh = repository->getCanonicalCmh();
    ASSERT_NE(cmh, 0u);
    EXPECT_EQ(material->excluded, std::set<std::uint32_t>{cmh});
    // A P-256 public key in DER is 26 octets of header, algorithm and curve identifiers followed
    // by the 65 octets of the uncompressed point, 91 in total.
    ASSERT_EQ(first.size(), 91u);
    EXPECT_EQ(opensslPem(first), recordedKey().publicPem());
    std::string hex = first.hexlify();
    for (auto& c : hex)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The position must be 0: the output has to begin with this text, bold and underlined by the
    // terminal codes, with the key in upper-case hexadecimal.
    EXPECT_EQ(out.str().find("\x1b[1;4mNew canonical public key has been generated : " + hex +
                             "\x1b[0m\n\x1b[1;4mUsed public key : [NISTP256|"),
              0u)
        << out.str();

    // Asked again, and after a restart: the same key, reported as already there.
    out.str("");
    EXPECT_EQ(key().genCanonicalKey(), first);
    canonical.reset();
    EXPECT_EQ(key().genCanonicalKey(), first);
    // One handle for three calls, one of them on a new CanonicalKey object, shows that the key is
    // found through the record and not remembered in memory alone.
    EXPECT_EQ(material->created.load(), 1);
    EXPECT_EQ(repository->getCanonicalCmh(), cmh);
    EXPECT_NE(out.str().find("Canonical public key is already in the device : " + hex), std::string::npos);
    EXPECT_EQ(key().getCanonicalInfo(), std::make_pair(std::string("station-7"), first));
}

TEST_F(CanonicalKeyTest, ConfiguredSecretKeyIsImportedWhateverTheSeparators)
{
    for (char separator : {' ', ':'}) {
        SCOPED_TRACE(separator);
        // Clears the record and the object so that the second separator imports its own secret
        // instead of finding the key of the first round.
        repository->setCanonicalCmh(0);
        canonical.reset();
        out.str("");
        const testpki::Key secret = testpki::Key::generate(testpki::Curve::NistP256);
        config.importCanonicalKey = true;
        config.secretKey = hexWith(secret.privateKey(), separator);
        quern_test::CapturedLog log;

        const OctStr canonicalKey = key().genCanonicalKey();
        EXPECT_EQ(opensslPem(canonicalKey), secret.publicPem());
        // An imported key is announced with the words for an existing key, not with those for a
        // newly generated one.
        EXPECT_NE(out.str().find("already in the device"), std::string::npos);
        EXPECT_TRUE(material->excluded.count(repository->getCanonicalCmh()));
        // The private key appears nowhere.
        EXPECT_EQ(out.str().find(config.secretKey.substr(0, 8)), std::string::npos);
        // Eight characters are the first three bytes with the two separators between them, such as
        // "0a ff 12". Only this configured spelling is searched for.
        EXPECT_EQ(log.text().find(config.secretKey.substr(0, 8)), std::string::npos);
    }
}

TEST_F(CanonicalKeyTest, InfoImportsButNeverGenerates)
{
    struct Case {
        const char* name;
        bool import;
        bool refuse;
        bool expectKey;
    };
    // The refused case comes second on purpose: the first creates no handle, so the excluded set
    // holds exactly one entry when the refused handle is looked up below.
    for (const Case& c : {Case{"import off", false, false, false}, Case{"import refused", true, true, false},
                          Case{"import on", true, false, true}}) {
        SCOPED_TRACE(c.name);
        repository->setCanonicalCmh(0);
        canonical.reset();
        const testpki::Key secret = testpki::Key::generate(testpki::Curve::NistP256);
        config.activate = false;  // not looked at
        config.importCanonicalKey = c.import;
        config.secretKey = hexWith(secret.privateKey(), ' ');
        material->refuseStore = c.refuse;
        // The material is shared by the three cases and its counter keeps running, so each case is
        // judged by the difference.
        const int createdBefore = material->created.load();
        quern_test::CapturedLog log;

        const auto [id, publicKey] = key().getCanonicalInfo();
        EXPECT_EQ(id, "station-7");
        if (c.expectKey) {
            EXPECT_EQ(opensslPem(publicKey), secret.publicPem());
        } else {
            EXPECT_TRUE(publicKey.empty());
            EXPECT_EQ(repository->getCanonicalCmh(), 0u);
            EXPECT_NE(log.text().find("Failed to get Canonical public key from the device.\nPlease check"),
                      std::string::npos);
        }
        if (c.refuse) {
            // The handle made for the import is gone again.
            EXPECT_NE(log.text().find("Failed to store private key for Canonical Public Key Generation."),
                      std::string::npos);
            EXPECT_THROW(cmhs->cmhGet(*material->excluded.rbegin()), std::exception);
        }
        // A refused import still asks for one handle, while with the import off none is created:
        // looking up the information never falls back to generating a key.
        EXPECT_EQ(material->created.load() - createdBefore, c.import ? 1 : 0);
        EXPECT_TRUE(out.str().empty());
    }
}

TEST_F(CanonicalKeyTest, RefusedImportFallsBackToANewKey)
{
    config.importCanonicalKey = true;
    config.secretKey = hexWith(testpki::Key::generate(testpki::Curve::NistP256).privateKey(), ' ');
    material->refuseStore = true;
    const OctStr generated = key().genCanonicalKey();
    // One handle went to the refused import and the second to the key generated in its place.
    EXPECT_EQ(material->created.load(), 2);
    EXPECT_NE(out.str().find("New canonical public key has been generated"), std::string::npos);
    EXPECT_EQ(opensslPem(generated), recordedKey().publicPem());
}

// A recorded key deleted behind its record (a reset that stopped part-way) counts as none, with a
// warning: the information has no key, and the next generation makes a new one in its place.
TEST_F(CanonicalKeyTest, ARecordedKeyThatIsGoneCountsAsNone)
{
    const OctStr first = key().genCanonicalKey();
    const std::uint32_t cmh = repository->getCanonicalCmh();
    ASSERT_NE(cmh, 0u);
    // Removes the key under the handle while the handle and the record stay, which is the state
    // the lookup has to recognise.
    kovra::getCrypto()->deletePrivateKey(cmhs->cmhGetKeyId(cmh));
    canonical.reset();
    quern_test::CapturedLog log;
    EXPECT_EQ(key().getCanonicalInfo(), std::make_pair(std::string("station-7"), OctStr()));
    EXPECT_NE(log.text().find("The recorded canonical key (CMH " + std::to_string(cmh) +
                              ") is no longer in the key store; it counts as none."),
              std::string::npos)
        << log.text();
    // Still the handle of the first generation: the lookup reported the loss without making a
    // replacement.
    EXPECT_EQ(material->created.load(), 1);

    out.str("");
    const OctStr second = key().genCanonicalKey();
    ASSERT_EQ(second.size(), 91u);
    EXPECT_NE(second, first);
    EXPECT_NE(out.str().find("New canonical public key has been generated"), std::string::npos);
    EXPECT_NE(repository->getCanonicalCmh(), cmh);
    EXPECT_EQ(opensslPem(second), recordedKey().publicPem());
    EXPECT_EQ(key().getCanonicalInfo().second, second);
}

// A canonical key is handed out once its record is on the device: a record the key database
// refuses gives no key and takes the new handle back; a recorded one is synced before it is shown.
TEST_F(CanonicalKeyTest, AKeyIsShownOnceItsRecordIsOnTheDevice)
{
    const std::size_t handles = ssme_test::keyDb()->getPrefix("cmh:").size();
    // Fails only the write of the canonical_cmh record. The handle's own records still go through,
    // so there is something to take back afterwards.
    kovra::KeyDB::setSeam([](kovra::KeyDB::Access access, const std::string& record) {
        return access == kovra::KeyDB::Access::Write && record == "canonical_cmh" ? kovra::KeyDB::Fate::Fail
                                                                                : kovra::KeyDB::Fate::Go;
    });
    EXPECT_TRUE(key().genCanonicalKey().empty());
    kovra::KeyDB::setSeam({});
    EXPECT_EQ(out.str().find("canonical public key"), std::string::npos) << out.str();
    EXPECT_EQ(repository->getCanonicalCmh(), 0u);
    // The same number of cmh: records as before the call means that the handle made for the
    // unrecorded key has been deleted.
    EXPECT_EQ(ssme_test::keyDb()->getPrefix("cmh:").size(), handles);

    std::vector<std::string> events;
    {
        quern_test::WriteLog log;
        EXPECT_EQ(key().genCanonicalKey().size(), 91u);
        events = log.events();
    }
    const auto recorded = std::find(events.begin(), events.end(), "canonical_cmh");
    ASSERT_NE(recorded, events.end());
    // The search starts at the record's own event, so a sync that came before it does not count.
    EXPECT_NE(std::find(recorded, events.end(), "sync"), events.end()) << "the record is not synced";
    EXPECT_NE(repository->getCanonicalCmh(), 0u);
}

// The same for an imported key: a refused record hands out no key, neither from the generation
// nor from the information, and the handle made for the import goes again.
TEST_F(CanonicalKeyTest, AnImportedKeyWhoseRecordIsRefusedIsNotHandedOut)
{
    const testpki::Key secret = testpki::Key::generate(testpki::Curve::NistP256);
    config.importCanonicalKey = true;
    config.secretKey = hexWith(secret.privateKey(), ' ');
    const std::size_t handles = ssme_test::keyDb()->getPrefix("cmh:").size();
    kovra::KeyDB::setSeam([](kovra::KeyDB::Access access, const std::string& record) {
        return access == kovra::KeyDB::Access::Write && record == "canonical_cmh" ? kovra::KeyDB::Fate::Fail
                                                                                : kovra::KeyDB::Fate::Go;
    });
    EXPECT_TRUE(key().getCanonicalInfo().second.empty());
    EXPECT_EQ(material->created.load(), 1);
    // This call may import and also fall back to generating; whatever handles it asked for have to
    // be gone as well, as the loop over the excluded set checks.
    EXPECT_TRUE(key().genCanonicalKey().empty());
    kovra::KeyDB::setSeam({});
    EXPECT_EQ(out.str().find("canonical public key"), std::string::npos) << out.str();
    EXPECT_EQ(repository->getCanonicalCmh(), 0u);
    EXPECT_EQ(ssme_test::keyDb()->getPrefix("cmh:").size(), handles);
    for (const std::uint32_t cmh : material->excluded)
        EXPECT_THROW(cmhs->cmhGet(cmh), std::exception) << cmh;

    // recorded once the record can be written
    EXPECT_EQ(opensslPem(key().getCanonicalInfo().second), secret.publicPem());
}

TEST_F(CanonicalKeyTest, DisabledOrWithoutCanonicalFormGivesEmpty)
{
    config.activate = false;
    EXPECT_TRUE(key().genCanonicalKey().empty());
    EXPECT_TRUE(out.str().empty());
    EXPECT_EQ(material->created.load(), 0);
    EXPECT_EQ(repository->getCanonicalCmh(), 0u);

    // P-384 has no canonical form: the key is made and kept, its canonical form stays empty.
    config.activate = true;
    config.signingKeyAlgorithm = PubkeyAlgorithmType::ecdsaNistP384r1withSha384;
    EXPECT_TRUE(key().genCanonicalKey().empty());
    EXPECT_NE(repository->getCanonicalCmh(), 0u);
    // The second call finds the recorded P-384 key again. The empty result is not taken for a
    // missing key, or created would rise above 1.
    EXPECT_TRUE(key().genCanonicalKey().empty());
    EXPECT_TRUE(key().getCanonicalInfo().second.empty());
    EXPECT_EQ(material->created.load(), 1);
}

TEST_F(CanonicalKeyTest, BrainpoolKeysHaveTheirCurveInTheDer)
{
    for (auto [algorithm, curve] :
         {std::pair{PubkeyAlgorithmType::ecdsaBrainpoolP256r1withSha256, testpki::Curve::BrainpoolP256r1},
          std::pair{PubkeyAlgorithmType::ecdsaBrainpoolP384r1withSha384, testpki::Curve::BrainpoolP384r1}}) {
        // Each curve needs a cleared record, since a key already recorded is returned whatever
        // algorithm is configured.
        repository->setCanonicalCmh(0);
        canonical.reset();
        config.signingKeyAlgorithm = algorithm;
        const OctStr der = key().genCanonicalKey();
        EXPECT_EQ(opensslPem(der), recordedKey(curve).publicPem());
    }
}

TEST_F(CanonicalKeyTest, ConcurrentRequestsCreateOneKey)
{
    std::vector<OctStr> results(4);
    // Builds the object before the threads start, because key() itself does not lock.
    key();
    {
        // The jthreads join when this block ends, so the results are complete before they are
        // read. Each thread writes to its own element of a vector that no longer changes size.
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < results.size(); ++i)
            threads.emplace_back([&, i] { results[i] = i % 2 ? key().genCanonicalKey() : key().getCanonicalInfo().second; });
    }
    EXPECT_EQ(material->created.load(), 1);
    const OctStr recorded = key().getCanonicalInfo().second;
    ASSERT_EQ(recorded.size(), 91u);
    // Only the odd elements come from genCanonicalKey. The even ones are lookups, which may have
    // run before the key existed and are allowed to be empty.
    for (std::size_t i = 1; i < results.size(); i += 2)
        EXPECT_EQ(results[i], recorded);
}

// An interface without jobs: only its canonical key operations are used.
class KeyOnlyCmi : public kovra::lcm::Cmi {
public:
    std::set<std::uint32_t> requestCmiJob(std::uint32_t, kovra::lcm::CmiStage) override { return {}; }
};

TEST_F(CanonicalKeyTest, TheInterfaceForwardsToOneKeyOverTheEndEntityMaterial)
{
    kovra::EeCmhManager ee(ssme_test::dbPath(), *cmhs, *ssme, 1, 3, false);
    kovra::lcm::EeCanonicalKeyMaterial eeMaterial(ee, *cmhs);
    // Declared after the material and the manager so that it is destroyed first, along with the
    // key it will own.
    KeyOnlyCmi cmi;
    // no key set: nothing to hand out
    EXPECT_TRUE(cmi.genCanonicalKey().empty());
    EXPECT_EQ(cmi.getCanonicalInfo(), std::make_pair(std::string(), OctStr()));
    EXPECT_EQ(cmi.importCanonicalPrivateKey(), 0u);

    cmi.setCanonicalKey(std::make_unique<CanonicalKey>(config, *repository, eeMaterial, out));
    const OctStr der = cmi.genCanonicalKey();
    ASSERT_EQ(der.size(), 91u);
    EXPECT_EQ(opensslPem(der), recordedKey().publicPem());
    const std::uint32_t cmh = repository->getCanonicalCmh();
    // the end-entity material keeps the handle out of signing
    EXPECT_EQ(ee.getExcludedCmhs().count(cmh), 1u);
    EXPECT_EQ(cmi.getCanonicalInfo(), std::make_pair(std::string("station-7"), der));

    // the import through the interface records the configured key, kept out of signing too
    const testpki::Key secret = testpki::Key::generate(testpki::Curve::NistP256);
    config.secretKey = hexWith(secret.privateKey(), ':');
    // Imports although importCanonicalKey is off and a key is already recorded: the record moves
    // to the new handle, and the old one stays until it is deleted below.
    const std::uint32_t imported = cmi.importCanonicalPrivateKey();
    ASSERT_NE(imported, 0u);
    EXPECT_EQ(ee.getExcludedCmhs().count(imported), 1u);
    EXPECT_TRUE(recordedKey().samePublic(secret));
    // The key database is shared by the program, so both handles and the record are removed by
    // hand.
    ee.deleteCmhs({cmh, imported});
    repository->setCanonicalCmh(0);
}

}  // namespace
