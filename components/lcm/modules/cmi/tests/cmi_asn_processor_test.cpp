// The SCMS message layer against messages of the test PKI (made with OpenSSL outside the library):
// the pseudonym certificate request decoded field by field, trust lists installed or refused, the
// RA's signed acknowledgement, certificate batches of twenty encrypted ACA responses, answers of
// signers other than the SCMS authority refused, and composite CRLs unwrapped. Signatures are
// checked through the real preprocessing and verification road.
#include "cmi/cmi_asn_processor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <thread>

#include "../../../../ieee1609dot2/ssme/tests/ssme_trust_support.h"
#include "cmi_pki_support.h"
#include "cmi_test_support.h"
#include "keydb_seams.h"
#include "test_support.h"
#include "zip_of_size.h"
#include "cryptofunction/crypto_function.h"
#include "profile/profile.h"
#include "quern/keydb.h"
#include "quern/string_util.h"
#include "quern/time_util.h"
#include "quern/zip_manager.h"
#include "repository/lcm_repository.h"
#include "sds/standard_preprocessor.h"
#include "sds/standard_verifier.h"
#include "testpki/testpki.hpp"
#include "zel_config/config.h"

using namespace kovra;
using namespace kovra::lcm;
using ssme_test::oct;
using ssme_test::oerOf;
using testpki::Bytes;
using testpki::CertBuilder;
using testpki::CertPtr;
using testpki::Curve;
using testpki::Standard;
namespace ydt = v2xasn_ydt3957;

using cmi_test::bytesOf;
using cmi_test::pointOf;
using cmi_test::RoadSecureData;

namespace {

// The PSID under which authority answers must be signed, and the default in the helpers below. The
// expected log lines show it in decimal as 3627.
constexpr std::uint64_t kScmsAid = testpki::kSecurityMgmtAid;

// An encoded ScmsPdu { ee-ra: raEeCertAck or raEeCertInfo }.
Bytes eeRaPdu(bool ack, const Bytes& requestHash, std::uint32_t nextDlTime)
{
    testpki::Arena a;
    // The outer PDU only points to the values declared here, so it must be encoded before the
    // function returns.
    ydt::ASN1T_EeRaInterfacePdu eeRa{};
    ydt::ASN1T_RaEeCertAck ackValue{};
    ydt::ASN1T_RaEeCertInfo info{};
    // Both forms carry the same hash and download time. The information form gives a test a
    // well-formed and correctly signed message that is still the wrong answer to a request.
    if (ack) {
        ackValue.version = 1;
        ackValue.generationTime = testpki::time32Now();
        ackValue.requestHash.numocts = 8;
        // The length field is fixed at 8 while the copy follows the size of requestHash, so
        // callers must pass exactly eight octets.
        std::copy(requestHash.begin(), requestHash.end(), ackValue.requestHash.data);
        ackValue.nextDlTime = nextDlTime;
        eeRa.t = ydt::T_EeRaInterfacePdu_raEeCertAck;
        eeRa.u.raEeCertAck = &ackValue;
    } else {
        info.version = 1;
        info.requestHash.numocts = 8;
        std::copy(requestHash.begin(), requestHash.end(), info.requestHash.data);
        info.nextDlTime = nextDlTime;
        eeRa.t = ydt::T_EeRaInterfacePdu_raEeCertInfo;
        eeRa.u.raEeCertInfo = &info;
    }
    ydt::ASN1T_ScmsPdu pdu{};
    pdu.version = 1;
    pdu.content.t = ydt::T_ScmsPdu_content_ee_ra;
    pdu.content.u.ee_ra = &eeRa;
    return testpki::encode(pdu);
}

// An AcaResponse (cubk) around signed data of the ACA.
Bytes acaResponseAround(const Bytes& signedData)
{
    testpki::Arena a;
    ydt::ASN1T_AcaResponse r{};
    r.t = ydt::T_AcaResponse_cubk;
    r.u.cubk = a.make<ydt::ASN1T_V2XSecData>();
    // The signed octets are decoded into the arena and encoded again as a member of the response.
    // The arena must live until the encoding is done, which it does as a local of this function.
    testpki::decodeOer(a, asn1Desc(r.u.cubk), signedData, r.u.cubk);
    return testpki::encode(r);
}

// The RA's acknowledgement (request hash 0102030405060708, next download 700000000) and an ACA
// answer, signed by the signer for the PSID with the signer and its issuer as the chain.
OctStr raAckBy(const CertPtr& signer, std::uint64_t psid = kScmsAid)
{
    // Three layers from the inside out: the acknowledgement PDU, unsecured data around it, and the
    // signature over that. The signer needs an issuer, since both certificates travel in the
    // chain; that is how the processor gets to know an RA it has not stored.
    return oct(testpki::SignedDataBuilder(signer)
                   .chain({signer, signer->issuer})
                   .psid(psid)
                   .payloadData(testpki::unsecuredData(
                       Standard::Ieee, eeRaPdu(true, testpki::unhex("0102030405060708"), 700000000)))
                   .build()
                   .oer);
}

OctStr acaAnswerBy(const CertPtr& signer, std::uint64_t psid = kScmsAid)
{
    // The payload is the single letter x and not an encrypted certificate. Tests that expect
    // SUCCESS for it therefore look only at the signature and the right of the signer to answer,
    // not at any certificate inside.
    return oct(acaResponseAround(testpki::SignedDataBuilder(signer)
                                     .chain({signer, signer->issuer})
                                     .psid(psid)
                                     .payload(testpki::bytes("x"))
                                     .build()
                                     .oer));
}

OctStr zipOf(const std::vector<testpki::BatchEntry>& entries)
{
    // Entry names are passed on unchanged, so a test can vary their case or leave entries out, and
    // the processor sees just that.
    ZipManager zip;
    for (const auto& e : entries)
        zip.addFile(e.name, oct(e.data));
    return zip.saveToMem();
}

// The batch archive, with filler, exactly `size` bytes long.
OctStr archiveOfSize(const std::vector<testpki::BatchEntry>& entries, std::size_t size)
{
    std::vector<std::pair<std::string, OctStr>> members;
    for (const auto& e : entries)
        members.emplace_back(e.name, oct(e.data));
    return quern_test::zipOfSize(members, size);
}

// Puts a CmiAsnProcessor on top of a real security entity, repository and key module, with a
// recording end entity in place of the station. The processor sees later changes to config and
// endEntity, which is how tests set the weeks to load, unusable keys or the station's own
// certificates after SetUp. What a call did is then read back from the repository, from the raw
// database records and from the list of loaded periods.
class ProcessorTest : public ssme_test::TrustTest {
protected:
    void SetUp() override
    {
        TrustTest::SetUp();
        repository = std::make_unique<LcmRepository>(ssme_test::dbPath());
        // The database is shared between tests, so a pending request, a list hash or certificate
        // ids of an earlier one have to go first. A leftover hash, for example, would make an
        // equal trust list be skipped.
        repository->deleteAll();
        road = std::make_unique<RoadSecureData>(*ssme);
        // Both expansion keys have to be in place before the key module is built from keys further
        // down. They differ, so a request that swapped signing and encryption would be noticed.
        keys.signExpansionKey = testpki::unhex("00112233445566778899aabbccddeeff");
        keys.encExpansionKey = testpki::unhex("ffeeddccbbaa99887766554433221100");
        // the responses are opened by the real end-entity module holding the test's encryption keys
        keyModule = std::make_unique<cmi_test::ButterflyKeyModule>(*ssme, ssme_test::dbPath(), keys, endEntity);
        processor = std::make_unique<CmiAsnProcessor>(*repository, config, endEntity, *road, *ssme);
    }
    void TearDown() override
    {
        // Taken down in the reverse order of construction: the processor uses the road and the
        // repository, and the road and the key module use the security entity that the base class
        // owns.
        processor.reset();
        keyModule.reset();
        road.reset();
        repository.reset();
        TrustTest::TearDown();
    }

    // root (a trust anchor) -> ca -> the ACA, the RA, the pseudonym CA and the enrolment CA, YD/T 3957
    // on SM2.
    struct Pki {
        CertPtr root, ca, aca, ra, pca, eca;
    };
    // Makes a new hierarchy on each call, so two calls give two unrelated roots. With anchor false
    // nothing is installed, and the test decides what the station knows. With anchor true the root
    // and the three CAs are installed as a trust list, while the ACA and the RA stay unknown to
    // the store and have to arrive with their answers.
    Pki pki(bool anchor = true)
    {
        Pki p;
        p.root = CertBuilder::root(Curve::Sm2, Standard::Ydt).build();
        p.ca = CertBuilder::ca(p.root).id(testpki::CertId::none()).build();
        p.aca = CertBuilder::aca(p.ca).build();
        p.ra = CertBuilder::ra(p.ca).build();
        p.pca = CertBuilder::ca(p.ca).name("pca").build();
        p.eca = CertBuilder::ca(p.ca).name("eca").build();
        // The list brings its own root, which is accepted only while the list counts as
        // authenticated. The flag is cleared again afterwards, so a test that needs it has to set
        // it itself.
        if (anchor) {
            // installed by an authenticated trust list: the root trusted, the CAs verified and recorded
            processor->setCtlAuthenticated(true);
            const CtlParseResult installed = processor->parseCtl(
                CmiStage::UPDATE_CTL, oct(testpki::certificateChainSpdu({p.root, p.ca, p.pca, p.eca})));
            processor->setCtlAuthenticated(false);
            EXPECT_EQ(installed.at(DownloadedCertType::CA).code, LcmResultCode::SUCCESS);
        }
        return p;
    }

    config::LcmConfig config;
    cmi_test::RecordingEndEntity endEntity;
    std::unique_ptr<RoadSecureData> road;
    std::unique_ptr<LcmRepository> repository;
    std::unique_ptr<CmiAsnProcessor> processor;
    // The caterpillar keys are new for each test; the two empty members are the expansion keys,
    // which SetUp fills in.
    testpki::ButterflyKeys keys{testpki::Key::generate(Curve::Sm2), {}, testpki::Key::generate(Curve::Sm2), {}};
    std::unique_ptr<cmi_test::ButterflyKeyModule> keyModule;
};

}  // namespace

TEST_F(ProcessorTest, TheCertificateRequestHoldsTheStationsButterflyParameters)
{
    // Times taken on both sides of the call bracket the generation time, so the check holds even
    // when the second changes in between.
    const std::uint32_t before = getTime32();
    const OctStr request = processor->generateAuthCertProvisioning(EeCertType::APPLICATION, ProvisionType::PLAIN, {}, {});
    const std::uint32_t after = getTime32();
    ASSERT_FALSE(request.empty());

    testpki::Decoded<ydt::ASN1T_V2XSecData> spdu(bytesOf(request));
    EXPECT_EQ(spdu->protocolVersion, 3);
    ASSERT_EQ(spdu->content.t, ydt::T_V2XSecContent_unsecuredData);
    // The ScmsPdu is an octet string inside the unsecured data and needs a decoding of its own.
    // The references taken below point into this object, which therefore has to stay alive to the
    // end of the test.
    testpki::Decoded<ydt::ASN1T_ScmsPdu> pdu(testpki::octets(*spdu->content.u.unsecuredData));
    EXPECT_EQ(pdu->version, 1);
    ASSERT_EQ(pdu->content.t, ydt::T_ScmsPdu_content_ee_ra);
    ASSERT_EQ(pdu->content.u.ee_ra->t, ydt::T_EeRaInterfacePdu_eeRaCertRequest);
    const ydt::ASN1T_EeRaCertRequest& r = *pdu->content.u.ee_ra->u.eeRaCertRequest;
    EXPECT_EQ(r.version, 1);
    EXPECT_GE(r.generationTime, before);
    EXPECT_LE(r.generationTime, after);
    EXPECT_EQ(r.type, ydt::CertificateType::explicit_);
    const ydt::ASN1T_ToBeSignedCertificate& tbs = r.tbsCert;
    EXPECT_EQ(tbs.id.t, ydt::T_CertificateId_none);
    EXPECT_EQ(testpki::octets(tbs.cracaId), Bytes(3, 0));
    EXPECT_EQ(tbs.crlSeries, 0);
    // the start of the current i-period (2020-01-06T20:00:00Z + whole weeks), one week and an hour
    const std::uint32_t origin = 505425600;
    // The integer division drops the part of the week already gone. At 3 weeks and 1000 seconds
    // after the origin it gives 3, so the period starts at origin + 3 * 604800 = 507240000.
    EXPECT_EQ(tbs.validityPeriod.start, origin + (r.generationTime - origin) / 604800 * 604800);
    EXPECT_EQ(tbs.validityPeriod.duration.t, ydt::T_Duration_hours);
    // Seven days of 24 hours are 168, and the extra hour makes consecutive weekly periods overlap.
    EXPECT_EQ(tbs.validityPeriod.duration.u.hours, 169);
    EXPECT_FALSE(tbs.m.regionPresent || tbs.m.assuranceLevelPresent || tbs.m.certIssuePermissionsPresent ||
                 tbs.m.certRequestPermissionsPresent || tbs.m.canRequestRolloverPresent || tbs.m.encryptionKeyPresent);
    ASSERT_TRUE(tbs.m.appPermissionsPresent);
    // The request was made for an application certificate and still asks for the AIDs 111 and 112,
    // both without an SSP.
    ASSERT_EQ(tbs.appPermissions.n, 2u);
    EXPECT_EQ(tbs.appPermissions.elem[0].aid, 111u);
    EXPECT_EQ(tbs.appPermissions.elem[1].aid, 112u);
    EXPECT_FALSE(tbs.appPermissions.elem[0].m.sspPresent || tbs.appPermissions.elem[1].m.sspPresent);
    ASSERT_EQ(tbs.verifyKeyIndicator.t, ydt::T_VerificationKeyIndicator_verificationKey);
    ASSERT_EQ(tbs.verifyKeyIndicator.u.verificationKey->t, ydt::T_PublicVerificationKey_ecsigSm2);
    // the signing caterpillar key, compressed; the encryption key as the station gave it
    const ydt::ASN1T_EccP256CurvePoint& signPoint = *tbs.verifyKeyIndicator.u.verificationKey->u.ecsigSm2;
    const Bytes signSec1 = keys.signCaterpillar.publicKey(testpki::PointForm::Compressed);
    // A compressed SEC1 point starts with 2 for an even y and 3 for an odd one, and the choice in
    // the message has to follow it. The key is random, so either can occur. The 32 octets after
    // that first one are x.
    EXPECT_EQ(signPoint.t, signSec1[0] == 2 ? ydt::T_EccP256CurvePoint_compressed_y_0 : ydt::T_EccP256CurvePoint_compressed_y_1);
    EXPECT_EQ(testpki::octets(*signPoint.u.compressed_y_0), Bytes(signSec1.begin() + 1, signSec1.end()));
    ASSERT_TRUE(r.m.additionalParamsPresent);
    ASSERT_EQ(r.additionalParams.t, ydt::T_AdditionalParams_original);
    const ydt::ASN1T_ButterflyParamsOriginal& o = *r.additionalParams.u.original;
    ASSERT_EQ(o.signingExpansion.t, ydt::T_ButterflyExpansion_sm4);
    EXPECT_EQ(testpki::octets(*o.signingExpansion.u.sm4), keys.signExpansionKey);
    ASSERT_EQ(o.encryptionExpansion.t, ydt::T_ButterflyExpansion_sm4);
    EXPECT_EQ(testpki::octets(*o.encryptionExpansion.u.sm4), keys.encExpansionKey);
    EXPECT_EQ(o.encryptionKey.supportedSymmAlg, ydt::SymmAlgorithm::sm4Ccm);
    ASSERT_EQ(o.encryptionKey.publicKey.t, ydt::T_BasePublicEncryptionKey_ecencSm2);
    const ydt::ASN1T_EccP256CurvePoint& encPoint = *o.encryptionKey.publicKey.u.ecencSm2;
    ASSERT_EQ(encPoint.t, ydt::T_EccP256CurvePoint_uncompressed);
    // The uncompressed SEC1 form is the octet 04 followed by x and y. Without that first octet it
    // equals the two coordinates of the message put together.
    const Bytes encSec1 = keys.encCaterpillar.publicKey(testpki::PointForm::Uncompressed);
    EXPECT_EQ(testpki::concat(testpki::octets(encPoint.u.uncompressed->x), testpki::octets(encPoint.u.uncompressed->y)),
              Bytes(encSec1.begin() + 1, encSec1.end()));
    EXPECT_FALSE(r.m.aaaAuthorizationInfoListPresent);

    // the same keys and period in a second request; a week later the period moves on by a week
    testpki::Decoded<ydt::ASN1T_V2XSecData> again(
        bytesOf(processor->generateAuthCertProvisioning(EeCertType::PSEUDONYM, ProvisionType::PLAIN, {}, {})));
    testpki::Decoded<ydt::ASN1T_ScmsPdu> againPdu(testpki::octets(*again->content.u.unsecuredData));
    const auto& r2 = *againPdu->content.u.ee_ra->u.eeRaCertRequest;
    EXPECT_EQ(r2.tbsCert.validityPeriod.start, tbs.validityPeriod.start);
    // Compares the whole encoded parameter block, which covers both expansion keys and the
    // encryption key at once.
    EXPECT_EQ(testpki::encode(*r2.additionalParams.u.original), testpki::encode(o));
    // Moves the clock one week ahead for a single request. It is set back before anything is
    // checked, so that later calls do not run in the wrong period.
    setBaseTime(time32Totime(getTime32()) + 604800);
    const OctStr later = processor->generateAuthCertProvisioning(EeCertType::PSEUDONYM, ProvisionType::PLAIN, {}, {});
    setBaseTime(std::time(nullptr));
    testpki::Decoded<ydt::ASN1T_V2XSecData> laterSpdu(bytesOf(later));
    testpki::Decoded<ydt::ASN1T_ScmsPdu> laterPdu(testpki::octets(*laterSpdu->content.u.unsecuredData));
    EXPECT_EQ(laterPdu->content.u.ee_ra->u.eeRaCertRequest->tbsCert.validityPeriod.start,
              tbs.validityPeriod.start + 604800);
}

TEST_F(ProcessorTest, NoRequestIsBuiltWhenOneIsPendingOrTheKeysAreUnusable)
{
    // A provision type other than PLAIN is refused before anything else has been made unusable.
    EXPECT_TRUE(processor->generateAuthCertProvisioning(EeCertType::PSEUDONYM, static_cast<ProvisionType>(1), {}, {}).empty());
    repository->setCertRequested(true);
    EXPECT_TRUE(processor->generateAuthCertProvisioning(EeCertType::PSEUDONYM, ProvisionType::PLAIN, {}, {}).empty());
    repository->setCertRequested(false);
    // Five octets where the expansion key needs sixteen. The good key is put back before the next
    // check, so that each refusal has one cause only.
    endEntity.signExpansion = OctStr("short", 5);
    EXPECT_TRUE(processor->generateAuthCertProvisioning(EeCertType::PSEUDONYM, ProvisionType::PLAIN, {}, {}).empty());
    endEntity.signExpansion = oct(keys.signExpansionKey);
    endEntity.encKey.second.point = OctStr();
    EXPECT_TRUE(processor->generateAuthCertProvisioning(EeCertType::PSEUDONYM, ProvisionType::PLAIN, {}, {}).empty());
    // the empty operations of this profile
    EXPECT_TRUE(processor->generateEnrollmentCsr("x").empty());
    EXPECT_TRUE(processor->generateAuthCertDownload({}, {}, OctStr("h", 1), 3).empty());
    EXPECT_TRUE(processor->parseCertFromEcaResponse(OctStr("x", 1)).values.empty());
    // One octet of garbage gives SUCCESS, which shows that this operation does not look at its
    // input in this profile.
    EXPECT_EQ(processor->extractCertFromAcaResponse(OctStr("x", 1), 1, 2).code, LcmResultCode::SUCCESS);
}

TEST_F(ProcessorTest, AnAuthenticatedTrustListIsInstalledOnce)
{
    const Pki p = pki(false);
    // The root stands between the CAs on purpose: its place in the list does not matter, and the
    // CA ids come back in the order of the list with the root taken out.
    const OctStr ctl = oct(testpki::certificateChainSpdu({p.ca, p.root, p.pca}));
    processor->setCtlAuthenticated(true);
    const CtlParseResult result = processor->parseCtl(CmiStage::UPDATE_CTL, ctl);
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result.at(DownloadedCertType::RCA).code, LcmResultCode::SUCCESS);
    EXPECT_EQ(result.at(DownloadedCertType::RCA).values, (std::vector<std::uint64_t>{ssme_test::idOf(p.root)}));
    EXPECT_EQ(result.at(DownloadedCertType::CA).code, LcmResultCode::SUCCESS);
    EXPECT_EQ(result.at(DownloadedCertType::CA).values,
              (std::vector<std::uint64_t>{ssme_test::idOf(p.ca), ssme_test::idOf(p.pca)}));
    EXPECT_EQ(repository->getDownloadedCertIds(DownloadedCertType::RCA), result.at(DownloadedCertType::RCA).values);
    EXPECT_EQ(repository->getDownloadedCertIds(DownloadedCertType::CA), result.at(DownloadedCertType::CA).values);
    // The hash covers the complete message as it was received, not the certificates in it, so it
    // is known before anything is decoded whether the list is a repeat.
    EXPECT_EQ(bytesOf(repository->getCtlHash()), testpki::digest(testpki::Hash::Sha256, bytesOf(ctl)));
    EXPECT_EQ(statusOf(p.pca), ssme_test::Status::Verified);

    // delivered again: skipped, nothing written
    repository->setDownloadedCertIds(DownloadedCertType::CA, {});
    // The CA ids were emptied just before. The empty answer and the ids that stay empty show that
    // the stored hash alone ended the call; taking the list again would have written them back.
    EXPECT_TRUE(processor->parseCtl(CmiStage::UPDATE_CTL, ctl).empty());
    EXPECT_TRUE(repository->getDownloadedCertIds(DownloadedCertType::CA).empty());
}

// The list's ids and its hash are one synced write: when it fails, the list answers a failure and
// leaves neither, so the same list is taken again.
TEST_F(ProcessorTest, ATrustListWhoseRecordsFailIsAnsweredAsAFailureAndTakenAgain)
{
    const Pki p = pki(false);
    const OctStr ctl = oct(testpki::certificateChainSpdu({p.ca, p.root, p.pca}));
    processor->setCtlAuthenticated(true);
    // The ids and the hash are refused in turn, because a failure of either must undo the other.
    // The second round also shows that the first left no hash behind, or the list would have been
    // skipped.
    for (const std::string failing : {"cert_ids", "ctl_hash"}) {
        SCOPED_TRACE(failing);
        // Matches any write whose key contains the text, which for the ids covers the roots as
        // well as the CAs.
        KeyDB::setSeam([failing](KeyDB::Access access, const std::string& key) {
            return access == KeyDB::Access::Write && key.find(failing) != std::string::npos ? KeyDB::Fate::Fail
                                                                                           : KeyDB::Fate::Go;
        });
        const CtlParseResult refused = processor->parseCtl(CmiStage::UPDATE_CTL, ctl);
        KeyDB::setSeam({});
        // An empty answer counts as a failure here, as does one with a single entry that is not
        // SUCCESS. Only a complete set of successes would mean that the lost write went unnoticed.
        bool success = !refused.empty();
        for (const auto& entry : refused)
            success = success && entry.second.code == LcmResultCode::SUCCESS;
        EXPECT_FALSE(success);
        EXPECT_TRUE(repository->getCtlHash().empty());
        EXPECT_TRUE(repository->getDownloadedCertIds(DownloadedCertType::CA).empty());
        EXPECT_TRUE(repository->getDownloadedCertIds(DownloadedCertType::RCA).empty());
    }
    std::vector<std::string> events;
    {
        // The log records only while it exists, so the events are copied out before the block ends
        // and hold the writes of this one call.
        quern_test::WriteLog log;
        const CtlParseResult taken = processor->parseCtl(CmiStage::UPDATE_CTL, ctl);
        events = log.events();
        ASSERT_EQ(taken.size(), 2u);
        EXPECT_EQ(taken.at(DownloadedCertType::CA).code, LcmResultCode::SUCCESS);
    }
    EXPECT_EQ(bytesOf(repository->getCtlHash()), testpki::digest(testpki::Hash::Sha256, bytesOf(ctl)));
    EXPECT_EQ(repository->getDownloadedCertIds(DownloadedCertType::CA).size(), 2u);
    // on the device before the answer
    const auto hash = std::find_if(events.rbegin(), events.rend(),
                                   [](const std::string& e) { return e.find("ctl_hash") != std::string::npos; });
    ASSERT_NE(hash, events.rend());
    // Both iterators run backwards, so the range from rbegin to hash holds the events after the
    // last write of the hash. Finding no sync there returns hash itself, and the check fails.
    EXPECT_NE(std::find(events.rbegin(), hash, std::string("sync")), hash);
}

TEST_F(ProcessorTest, ATrustListThatDoesNotVerifyInstallsNothing)
{
    // A refused list is answered under the CA type with no ids at all, so a caller can't mistake
    // part of the list for installed.
    const auto failed = [](const CtlParseResult& r) {
        return r.count(DownloadedCertType::CA) == 1 && r.at(DownloadedCertType::CA).code == LcmResultCode::VERIFICATION_FAILED &&
               r.at(DownloadedCertType::CA).values.empty();
    };
    const Pki p = pki(false);
    // an unauthenticated list cannot bring its own root: nothing of it stays
    processor->setCtlAuthenticated(false);
    EXPECT_TRUE(failed(processor->parseCtl(CmiStage::UPDATE_CTL, oct(testpki::certificateChainSpdu({p.root, p.ca})))));
    EXPECT_EQ(statusOf(p.root), ssme_test::Status::CertificateNotFound);
    EXPECT_EQ(statusOf(p.ca), ssme_test::Status::CertificateNotFound);
    EXPECT_TRUE(repository->getCtlHash().empty());
    EXPECT_TRUE(repository->getDownloadedCertIds(DownloadedCertType::CA).empty());

    // authenticated, but the CAs belong to another root: taken back as well
    processor->setCtlAuthenticated(true);
    // A second, unrelated hierarchy. The list below carries neither root, so being authenticated
    // does not help: neither CA can be chained to an anchor.
    const Pki other = pki(false);
    EXPECT_TRUE(failed(processor->parseCtl(CmiStage::UPDATE_CTL, oct(testpki::certificateChainSpdu({p.ca, other.pca})))));
    EXPECT_EQ(statusOf(p.ca), ssme_test::Status::CertificateNotFound);
    EXPECT_TRUE(repository->getCtlHash().empty());

    // other stage, garbage, a CRL where a chain belongs
    EXPECT_TRUE(failed(processor->parseCtl(CmiStage::ENROLL, oct(testpki::certificateChainSpdu({p.root})))));
    // Starts like a message with protocol version 3 and then breaks off into text, so it fails in
    // the decoder and not in the check of the signatures.
    EXPECT_TRUE(failed(processor->parseCtl(CmiStage::UPDATE_CTL, OctStr("\x03\x80\x05garbage", 10))));
    // This one decodes properly and is refused for its kind: a composite CRL where a certificate
    // chain has to be.
    EXPECT_TRUE(failed(processor->parseCtl(CmiStage::UPDATE_CTL, oct(testpki::compositeCrl({})))));

    // the root already trusted (from a signed root list): an unauthenticated list is fine
    processor->setCtlAuthenticated(false);
    // Once the root is an anchor of its own accord, the list no longer has to vouch for it, which
    // is why the same kind of unauthenticated list as in the first check now passes.
    ASSERT_EQ(ssme->addTrustAnchor(oerOf(p.root)), AddTrustAnchorResult::Stored);
    const CtlParseResult ok = processor->parseCtl(CmiStage::UPDATE_CTL, oct(testpki::certificateChainSpdu({p.root, p.ca})));
    EXPECT_EQ(ok.at(DownloadedCertType::CA).code, LcmResultCode::SUCCESS);
    EXPECT_EQ(ok.at(DownloadedCertType::RCA).values.size(), 1u);
    EXPECT_FALSE(repository->getCtlHash().empty());
}

// A trust list that fails lets go of what it brought in, but not of a certificate another call
// stored while the list was checked (on a thread of its own, when the first certificate of the
// list fails its chain): that one is there, also after a restart.
TEST_F(ProcessorTest, ACertificateStoredBesideAFailingTrustListStays)
{
    const Pki p = pki(false);
    const Pki other = pki(false);
    processor->setCtlAuthenticated(true);
    std::uint64_t storedBeside = 0;
    {
        // Runs the callback when the first chain failure is logged, which is after the list has
        // begun to be checked and before its certificates are taken back. The join makes sure that
        // the other certificate is stored before the parsing goes on.
        quern_test::OnLogLine midway("Failed to verify CA certificate from CTL", [&] {
            std::thread beside([&] { storedBeside = ssme->addCertificate(oerOf(p.ca), false, true); });
            beside.join();
        });
        const CtlParseResult failed =
            processor->parseCtl(CmiStage::UPDATE_CTL, oct(testpki::certificateChainSpdu({p.ca, other.pca})));
        EXPECT_EQ(failed.at(DownloadedCertType::CA).code, LcmResultCode::VERIFICATION_FAILED);
        // Without this a changed log text would let the test pass with nothing stored in between.
        ASSERT_TRUE(midway.fired());
    }
    ASSERT_EQ(storedBeside, ssme_test::idOf(p.ca));
    // This certificate came in with the list alone and has to go, while p.ca was in the list and
    // was also stored by the other call, so it has to stay.
    EXPECT_EQ(statusOf(other.pca), ssme_test::Status::CertificateNotFound);
    EXPECT_NE(statusOf(p.ca), ssme_test::Status::CertificateNotFound);

    // a restart: everything that holds the store goes, the store last
    processor.reset();
    keyModule.reset();
    road.reset();
    ssme.reset();
    // Opened anew from the same path, so the two checks below read what reached the database and
    // not what the old object held in memory.
    ssme = std::make_unique<StationSecurityManagementEntity>(ssme_test::dbPath());
    EXPECT_NE(statusOf(p.ca), ssme_test::Status::CertificateNotFound);
    EXPECT_EQ(statusOf(other.pca), ssme_test::Status::CertificateNotFound);
}

TEST_F(ProcessorTest, TheRaAcknowledgementSetsTheDownloadState)
{
    const Pki p = pki();
    const Bytes hash = testpki::unhex("0102030405060708");
    // One builder for the good answer and its variants: ack chooses between acknowledgement and
    // information, and corrupt damages only the signature, so that each row differs from the good
    // answer in one respect.
    const auto ackFrom = [&](const CertPtr& signer, bool ack, bool corrupt) {
        return oct(testpki::SignedDataBuilder(signer)
                       .chain({signer, p.ca})
                       .psid(kScmsAid)
                       .payloadData(testpki::unsecuredData(Standard::Ieee, eeRaPdu(ack, hash, 700000000)))
                       .corruptSignature(corrupt)
                       .build()
                       .oer);
    };
    // the RA's certificate comes with the acknowledgement: it is not in the store beforehand
    EXPECT_EQ(statusOf(p.ra), ssme_test::Status::CertificateNotFound);
    struct Row {
        const char* what;
        OctStr response;
        LcmResultCode code;
    };
    // The codes keep two causes apart. A broken signature is VERIFICATION_FAILED. A message that
    // can't be decoded, is not signed or has the wrong content is INVALID_RESPONSE, even when its
    // signature is good, as in the first row.
    const std::vector<Row> rows = {
        {"information instead of an acknowledgement", ackFrom(p.ra, false, false), LcmResultCode::INVALID_RESPONSE},
        {"bad signature", ackFrom(p.ra, true, true), LcmResultCode::VERIFICATION_FAILED},
        {"garbage", OctStr("\x03\x81\x00", 3), LcmResultCode::INVALID_RESPONSE},
        {"unsigned", oct(testpki::unsecuredData(Standard::Ieee, eeRaPdu(true, hash, 1))), LcmResultCode::INVALID_RESPONSE},
    };
    // None of the refused answers may leave a trace: each row finds the same untouched download
    // time, request flag and hash, and the good answer after them still succeeds.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(processor->parseRaProvisionResponse(row.response).code, row.code);
        EXPECT_EQ(repository->getNextDlTime(), 0u);
        EXPECT_FALSE(repository->isCertRequested());
        EXPECT_TRUE(repository->getRequestHash().empty());
    }
    const OctParseResult ok = processor->parseRaProvisionResponse(ackFrom(p.ra, true, false));
    EXPECT_EQ(ok.code, LcmResultCode::SUCCESS);
    EXPECT_TRUE(ok.values.empty());
    EXPECT_EQ(repository->getNextDlTime(), 700000000u);
    EXPECT_EQ(bytesOf(repository->getRequestHash()), hash);
    EXPECT_TRUE(repository->isCertRequested());
}

// The acknowledgement's records and a downloaded batch are each one write: when the key database
// refuses it, the call answers a failure, nothing of it is stored, and a batch is not loaded.
TEST_F(ProcessorTest, ARefusedAcknowledgementOrBatchRecordFailsItsCall)
{
    const Pki p = pki();
    // Refuses writes whose key begins with the prefix; rfind with position 0 matches at the start
    // only. The hook stays in place until it is replaced by an empty one, so each use below is
    // followed by that.
    const auto refusing = [](const std::string& prefix) {
        KeyDB::setSeam([prefix](KeyDB::Access access, const std::string& key) {
            return access == KeyDB::Access::Write && key.rfind(prefix, 0) == 0 ? KeyDB::Fate::Fail : KeyDB::Fate::Go;
        });
    };
    const Bytes hash = testpki::unhex("0102030405060708");
    const OctStr ack = oct(testpki::SignedDataBuilder(p.ra)
                               .chain({p.ra, p.ca})
                               .psid(kScmsAid)
                               .payloadData(testpki::unsecuredData(Standard::Ieee, eeRaPdu(true, hash, 700000000)))
                               .build()
                               .oer);
    refusing("request_hash");
    EXPECT_EQ(processor->parseRaProvisionResponse(ack).code, LcmResultCode::FAILURE);
    KeyDB::setSeam({});
    // Only the hash record was refused, yet the download time and the request flag are missing
    // too, as the three belong to one write.
    EXPECT_EQ(repository->getNextDlTime(), 0u);
    EXPECT_FALSE(repository->isCertRequested());
    EXPECT_TRUE(repository->getRequestHash().empty());

    config.weeksToLoad = 2;
    const auto i = static_cast<std::uint16_t>(time32ToIvalue(getTime32()));
    // Set before the batch so that the failure can be seen to leave it alone. A batch that is
    // taken clears it.
    repository->setCertRequested(true);
    const testpki::Time32 now = getTime32();
    const auto batch = testpki::pseudonymBatch(CertBuilder::pseudonym(p.pca), p.aca, keys, i, 20, now + 3600,
                                               testpki::unhex("0102030405060708"), now);
    refusing("pseudonym_cert_zip_oer_");
    EXPECT_EQ(processor->parseCertificateZipOer(zipOf(batch), i).code, LcmResultCode::FAILURE);
    KeyDB::setSeam({});
    EXPECT_TRUE(endEntity.loaded.empty());
    EXPECT_TRUE(repository->isCertRequested());
    EXPECT_EQ(repository->getNextDlTime(), 0u);
    // Starts as the opposite of what is expected, so the check can't pass merely because the
    // lookup left the variable as it was.
    bool found = true;
    ssme_test::rawRecord(fmt::format("pseudonym_cert_zip_oer_{:04X}", i), &found);
    EXPECT_FALSE(found);

    // both taken once the records can be written
    EXPECT_EQ(processor->parseRaProvisionResponse(ack).code, LcmResultCode::SUCCESS);
    EXPECT_EQ(processor->parseCertificateZipOer(zipOf(batch), i).code, LcmResultCode::SUCCESS);
    // The period is listed once: the refused attempt before it loaded nothing.
    EXPECT_EQ(endEntity.loaded, (std::vector<std::uint32_t>{i}));
}

// Only the SCMS authority answers: signed under the security management AID by a certificate whose
// opaque SSP for that AID is a ScmsSsp naming the role of the answer (the RA acknowledges, the ACA
// answers with certificates), that asks for no certificates itself, and that is a certificate of the
// trust list or one issued directly by a trust-list CA (not its ECA, not an elector, not the CA of
// end entities: one whose own SSP names aca, or the one that issued the station's own certificates,
// whatever it may issue). An answer of anyone else changes nothing and the log names the reason.
TEST_F(ProcessorTest, AnswersOfSignersOtherThanTheAuthorityAreRefused)
{
    using testpki::ScmsRole;
    const Pki p = pki();
    // Wraps an SSP as the only application permission of a certificate, under the security
    // management AID. An empty optional gives the permission without an SSP.
    const auto scmsAid = [](std::optional<testpki::Ssp> ssp) {
        return std::vector<testpki::PsidSsp>{{kScmsAid, std::move(ssp)}};
    };
    const auto roleSsp = [](ScmsRole role) { return testpki::Ssp::opaque(testpki::scmsSsp(role)); };
    const auto other = [](ScmsRole role) { return role == ScmsRole::Ra ? ScmsRole::Aca : ScmsRole::Ra; };
    const auto nameOf = [](ScmsRole role) { return role == ScmsRole::Ra ? "ra" : "aca"; };
    // known from messages; one recorded as an elector, one of the kind an unknown name gets (an issuer,
    // one that may issue CAs)
    const auto otherCa = CertBuilder::ca(p.ca).name("ica").build();
    const auto electorCa = CertBuilder::ca(p.ca).name("ica").build();
    const auto unknownKindCa = CertBuilder::ca(p.root).build();
    // an ACA on the list that issues certificates itself (its name gives the kind CA)
    const auto acaCa = CertBuilder::aca(p.ca).issuePermissions({{testpki::GroupPermissions::all()}}).build();
    add({otherCa, electorCa, unknownKindCa, acaCa});
    // Recorded under another kind, this certificate is known to the station and verifies, but it
    // must not count as a CA that issues authorities.
    repository->setDownloadedCertIds(DownloadedCertType::ELECTOR, {ssme_test::idOf(electorCa)});
    repository->setDownloadedCertIds(static_cast<DownloadedCertType>(8), {ssme_test::idOf(unknownKindCa)});
    // The list is read, extended and written back, because setting it replaces it: the CA, the
    // pseudonym CA and the enrolment CA have to stay on it.
    std::vector<std::uint64_t> cas = repository->getDownloadedCertIds(DownloadedCertType::CA);
    cas.push_back(ssme_test::idOf(acaCa));
    repository->setDownloadedCertIds(DownloadedCertType::CA, cas);
    // the station holds a pseudonym certificate of its own from the PCA, which issues "all"
    endEntity.eeCertificates = {oerOf(CertBuilder::pseudonym(p.pca).build())};
    const auto upper = [](const CertPtr& c) { return to_upper(testpki::hex(c->hashedId8())); };

    // Each row describes one kind of wrong signer and is run for both roles. The signer is
    // therefore a function of the role that the answer needs, and the expected reason is a pattern
    // that the roles are filled into.
    struct Row {
        std::string what;
        // the signer of an answer that needs the given role
        std::function<CertPtr(ScmsRole)> signer;
        // the log line's words: {0} the role the answer needs, {1} the other authority's role
        std::string log;
        std::uint64_t psid = kScmsAid;
    };
    // another station's pseudonym certificate that claims the role, as its request may ask
    const auto claiming = [&](const CertPtr& issuer, ScmsRole r) {
        return CertBuilder::pseudonym(issuer).appPermissions({{{111, std::nullopt}, {kScmsAid, roleSsp(r)}}}).build();
    };
    const std::string pcaIssues = "its issuer " + upper(p.pca) + " issued the station's own certificates: it issues "
                                                                  "end entities only";
    // The rows go from the certificate itself to its issuer: first a wrong AID, request
    // permissions and missing, malformed or foreign roles, then certificates with the proper role
    // whose issuer may not issue authorities. The later rows need the role to be right, or they
    // would be refused for the earlier reason and prove nothing about the issuer.
    const std::vector<Row> rows = {
        {"vehicle certificate under the CA, its own AID",
         [&](ScmsRole) { return CertBuilder::endEntity(p.ca).appPermissions({{{111, std::nullopt}}}).build(); },
         "signed for PSID 111 instead of 3627", 111},
        {"another station's enrolment certificate under the ECA, AID 3627 with the SSP ee",
         [&](ScmsRole) { return CertBuilder::enrolment(p.eca).appPermissions(scmsAid(roleSsp(ScmsRole::Ee))).build(); },
         "it holds certificate request permissions; the role {0} is missing"},
        {"another station's pseudonym certificate under the PCA, AIDs 111, 112 and 3627",
         [&](ScmsRole) {
             return CertBuilder::pseudonym(p.pca)
                 .appPermissions({{{111, std::nullopt}, {112, std::nullopt}, {kScmsAid, std::nullopt}}})
                 .build();
         },
         "its permission for AID 3627 carries no opaque SSP; the role {0} is missing"},
        {"end entity under the CA, AID 3627 with the SSP ee",
         [&](ScmsRole) { return CertBuilder::endEntity(p.ca).appPermissions(scmsAid(roleSsp(ScmsRole::Ee))).build(); },
         "its SSP names the role ee, not {0}"},
        {"the other authority",
         [&](ScmsRole r) { return (other(r) == ScmsRole::Ra ? CertBuilder::ra(p.ca) : CertBuilder::aca(p.ca)).build(); },
         "its SSP names the role {1}, not {0}"},
        {"the role in a bitmap SSP",
         [&](ScmsRole r) {
             return CertBuilder::endEntity(p.ca).appPermissions(scmsAid(testpki::Ssp::bitmap(testpki::scmsSsp(r)))).build();
         },
         "its permission for AID 3627 carries no opaque SSP; the role {0} is missing"},
        {"the SSP cut short",
         [&](ScmsRole r) {
             Bytes ssp = testpki::scmsSsp(r);
             ssp.pop_back();
             return CertBuilder::endEntity(p.ca).appPermissions(scmsAid(testpki::Ssp::opaque(ssp))).build();
         },
         "its SSP for AID 3627 is no ScmsSsp"},
        {"an octet after the SSP",
         [&](ScmsRole r) {
             // A decoder may stop at the end of the value and ignore what follows. This row makes
             // sure that an SSP with an octet left over is refused.
             Bytes ssp = testpki::scmsSsp(r);
             ssp.push_back(0);
             return CertBuilder::endEntity(p.ca).appPermissions(scmsAid(testpki::Ssp::opaque(ssp))).build();
         },
         "its SSP for AID 3627 is no ScmsSsp"},
        {"an SSP of version 2",
         [&](ScmsRole r) {
             Bytes ssp = testpki::scmsSsp(r);
             ssp.back() = 2;
             return CertBuilder::endEntity(p.ca).appPermissions(scmsAid(testpki::Ssp::opaque(ssp))).build();
         },
         "its SSP for AID 3627 is no ScmsSsp"},
        {"the role, with certificate request permissions",
         [&](ScmsRole r) {
             return CertBuilder::endEntity(p.ca)
                 .appPermissions(scmsAid(roleSsp(r)))
                 .requestPermissions({{testpki::GroupPermissions::all()}})
                 .build();
         },
         "it holds certificate request permissions; the role {0} is missing"},
        {"the role under the trust list's ECA",
         [&](ScmsRole r) { return CertBuilder::endEntity(p.eca).appPermissions(scmsAid(roleSsp(r))).build(); },
         "neither is a trust-list certificate that issues SCMS authorities"},
        {"the role under a CA recorded as an elector",
         [&](ScmsRole r) { return CertBuilder::endEntity(electorCa).appPermissions(scmsAid(roleSsp(r))).build(); },
         "neither is a trust-list certificate that issues SCMS authorities"},
        {"the role under a CA outside the trust list",
         [&](ScmsRole r) { return CertBuilder::endEntity(otherCa).appPermissions(scmsAid(roleSsp(r))).build(); },
         "neither is a trust-list certificate that issues SCMS authorities"},
        {"another station's pseudonym certificate under the PCA, AIDs 111 and 3627 with the role",
         [&](ScmsRole r) { return claiming(p.pca, r); }, pcaIssues},
        {"an authority's certificate that the PCA issued",
         [&](ScmsRole r) { return (r == ScmsRole::Ra ? CertBuilder::ra(p.pca) : CertBuilder::aca(p.pca)).build(); },
         pcaIssues},
        {"a pseudonym certificate under the listed ACA, AIDs 111 and 3627 with the role",
         [&](ScmsRole r) { return claiming(acaCa, r); },
         "its issuer " + upper(acaCa) + " holds the role aca: it issues end entities only"},
    };
    const Bytes hash = testpki::unhex("0102030405060708");
    // Five periods ahead, so that a batch that is accepted is stored without being loaded. The
    // stored record is what shows whether it was taken.
    const auto i = static_cast<std::uint16_t>(time32ToIvalue(getTime32()) + 5);
    const testpki::Time32 now = getTime32();
    const auto nothingWritten = [&] {
        EXPECT_EQ(repository->getNextDlTime(), 0u);
        EXPECT_FALSE(repository->isCertRequested());
        EXPECT_TRUE(repository->getRequestHash().empty());
        bool found = false;
        ssme_test::rawRecord(fmt::format("pseudonym_cert_zip_oer_{:04X}", i), &found);
        EXPECT_FALSE(found);
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        for (const ScmsRole role : {ScmsRole::Ra, ScmsRole::Aca}) {
            SCOPED_TRACE(nameOf(role));
            // The pattern is known only at run time, hence fmt::runtime. For the RA, "names the
            // role {1}, not {0}" becomes "names the role aca, not ra"; a row without placeholders
            // comes out unchanged.
            const std::string why = fmt::format(fmt::runtime(row.log), nameOf(role), nameOf(other(role)));
            const CertPtr signer = row.signer(role);
            // Takes the answer as a function so that a new log is open while it runs. The reason
            // has to come from this very answer and can't be left over from the one before.
            const auto refused = [&](const std::function<LcmResultCode()>& answer) {
                quern_test::CapturedLog log;
                EXPECT_EQ(answer(), LcmResultCode::VERIFICATION_FAILED);
                EXPECT_NE(log.text().find(why), std::string::npos) << log.text();
                nothingWritten();
            };
            // Only the acknowledgement is the RA's to give. The two checks after this branch are
            // for answers with certificates, which need the ACA.
            if (role == ScmsRole::Ra) {
                refused([&] { return processor->parseRaProvisionResponse(raAckBy(signer, row.psid)).code; });
                continue;
            }
            refused([&] { return processor->parseCertFromAcaResponse(acaAnswerBy(signer, row.psid)).code; });
            if (row.psid == kScmsAid) {  // the batch's answers are signed under the security management AID
                const auto batch =
                    testpki::pseudonymBatch(CertBuilder::pseudonym(p.pca), signer, keys, i, 20, now + 60, hash, now);
                refused([&] { return processor->parseCertificateZipOer(zipOf(batch), i).code; });
            }
        }
    }

    // the authority itself is heard, also under a CA whose name gives no known kind
    for (const CertPtr& ca : {p.ca, unknownKindCa}) {
        // Run after all the refusals, so it also shows that none of them left a state in which
        // proper authorities are turned away.
        EXPECT_EQ(processor->parseCertFromAcaResponse(acaAnswerBy(CertBuilder::aca(ca).build(), kScmsAid)).code,
                  LcmResultCode::SUCCESS);
        EXPECT_EQ(processor->parseRaProvisionResponse(raAckBy(CertBuilder::ra(ca).build())).code,
                  LcmResultCode::SUCCESS);
    }
    EXPECT_EQ(repository->getNextDlTime(), 700000000u);
    // the listed ACA answers itself, also when it issued the station's own certificates
    endEntity.eeCertificates.push_back(oerOf(CertBuilder::pseudonym(acaCa).build()));
    // The rule about the issuer of the station's own certificates concerns what stands under that
    // CA. Here the signer is itself on the trust list and states the role aca, so it is heard
    // although it has just become such an issuer.
    EXPECT_EQ(processor->parseCertFromAcaResponse(acaAnswerBy(acaCa, kScmsAid)).code, LcmResultCode::SUCCESS);
    const auto batch = testpki::pseudonymBatch(CertBuilder::pseudonym(acaCa), acaCa, keys, i, 20, now + 60, hash, now);
    EXPECT_EQ(processor->parseCertificateZipOer(zipOf(batch), i).code, LcmResultCode::SUCCESS);
    bool stored = false;
    ssme_test::rawRecord(fmt::format("pseudonym_cert_zip_oer_{:04X}", i), &stored);
    EXPECT_TRUE(stored);
}

// A listed CA whose issue permissions allow end entities only issues no RA or ACA: no certificate
// under it answers as either, whether the station holds certificates of its own or not yet, for
// every such CA and each of its certificates, whatever its name. One that may issue CAs issues the
// authorities, whatever its name.
TEST_F(ProcessorTest, ListedCasThatIssueEndEntitiesOnlyIssueNoAuthority)
{
    const Pki p = pki(false);
    // under the CA, one level less: end entities only; under the root: CAs as well
    const auto endEntitiesOnly = [&](const std::optional<std::string>& name) {
        // A CA under p.ca is one level further from the root than one under the root, and the
        // depth that is left for it allows end entities only. The test uses this instead of
        // writing the permissions out.
        return CertBuilder::ca(p.ca).id(name ? testpki::CertId::named(*name) : testpki::CertId::none()).build();
    };
    const auto issuingCas = [&](const std::optional<std::string>& name) {
        return CertBuilder::ca(p.root).id(name ? testpki::CertId::named(*name) : testpki::CertId::none()).build();
    };
    // Same name and same issuer as the pseudonym CA but another certificate, so a comparison with
    // the certificate that issued the station's own would not match it.
    const auto renewedPca = CertBuilder::ca(p.ca).name("pca").validity(getTime32(), testpki::Duration::years(1)).build();
    struct Row {
        std::string what;
        CertPtr ca;
        bool refused;
    };
    std::vector<Row> rows = {
        {"the pseudonym CA", p.pca, true},
        {"its renewed certificate", renewedPca, true},
        {"the CA of the authorities, without a name, as the stand-in SCMS's", p.ca, false},
    };
    // Many of these contain pca or aca as a word, as part of one or in other case, such as "Macau
    // CA" and "Academy CA". Each name is used for a CA that must be refused and for one that must
    // be heard, so a decision by name would fail one of the two.
    const std::vector<std::optional<std::string>> names = {
        "MyPCA", "CNPCA01", "V2XPCA", "pcaServer", "TestACA", "Pseudonym CA", "Authorization CA", std::nullopt,
        "ica-for-pca", "ica.aca.example", "ica", "Macau CA", "Academy CA", "sm2.pca01.example", "PCA-2", "Aca"};
    for (const auto& name : names) {
        const std::string quoted = name ? "\"" + *name + "\"" : std::string("without a name");
        rows.push_back({"end entities only, " + quoted, endEntitiesOnly(name), true});
        rows.push_back({"CAs as well, " + quoted, issuingCas(name), false});
    }
    std::vector<CertPtr> listed = {p.root, p.ca};
    // p.ca is already at the head of the list and is left out here, so that no certificate is sent
    // twice.
    for (const Row& row : rows)
        if (row.ca != p.ca)
            listed.push_back(row.ca);
    processor->setCtlAuthenticated(true);
    const CtlParseResult installed = processor->parseCtl(CmiStage::UPDATE_CTL, oct(testpki::certificateChainSpdu(listed)));
    std::size_t verified = 0;
    for (const auto& [type, entry] : installed)
        verified += entry.code == LcmResultCode::SUCCESS ? entry.values.size() : 0;
    // 16 names in two forms and the three rows above make 35 CAs, and with the root 36
    // certificates. If one were not installed, its answers would be refused for another reason
    // than the one under test.
    ASSERT_EQ(verified, listed.size());

    const testpki::Time32 now = getTime32();
    // a station that holds no certificate yet (first enrolment, after a hard reset), then one that
    // holds a pseudonym certificate under the pseudonym CA's first certificate
    for (const bool holdsOwn : {false, true}) {
        SCOPED_TRACE(holdsOwn ? "the station holds a pseudonym certificate" : "the station holds none");
        endEntity.eeCertificates.clear();
        if (holdsOwn)
            endEntity.eeCertificates.push_back(oerOf(CertBuilder::pseudonym(p.pca).build()));
        // The index is needed as well as the row, because it gives each row a period of its own
        // for the stored batch.
        for (std::size_t k = 0; k < rows.size(); ++k) {
            const Row& row = rows[k];
            SCOPED_TRACE(row.what);
            const LcmResultCode expected = row.refused ? LcmResultCode::VERIFICATION_FAILED : LcmResultCode::SUCCESS;
            quern_test::CapturedLog log;
            // An accepted acknowledgement sets the flag. Clearing it for each row keeps the check
            // below from seeing the result of the row before.
            repository->setCertRequested(false);
            EXPECT_EQ(processor->parseRaProvisionResponse(raAckBy(CertBuilder::ra(row.ca).build())).code, expected);
            EXPECT_EQ(repository->isCertRequested(), !row.refused);
            const CertPtr aca = CertBuilder::aca(row.ca).build();
            EXPECT_EQ(processor->parseCertFromAcaResponse(acaAnswerBy(aca)).code, expected);
            // a pseudonym certificate under the CA that claims the role
            const auto claiming = CertBuilder::pseudonym(row.ca)
                                      .appPermissions({{{111, std::nullopt},
                                                        {kScmsAid, testpki::Ssp::opaque(testpki::scmsSsp(testpki::ScmsRole::Ra))}}})
                                      .build();
            // The signer is a pseudonym certificate, and under a CA that may issue CAs it is heard
            // all the same: the stated role and the issuer decide, not the other permissions it
            // holds.
            EXPECT_EQ(processor->parseRaProvisionResponse(raAckBy(claiming)).code, expected);
            if (!holdsOwn) {
                // The row index moves the period on, so row 0 uses the current period + 5 and row
                // 34 uses + 39. Without that, a record stored for one row would be found for the
                // next.
                const auto i = static_cast<std::uint16_t>(time32ToIvalue(now) + 5 + k);  // stored, not loaded
                const auto batch = testpki::pseudonymBatch(CertBuilder::pseudonym(p.pca), aca, keys, i, 20, now + 60,
                                                           testpki::unhex("0102030405060708"), now);
                EXPECT_EQ(processor->parseCertificateZipOer(zipOf(batch), i).code, expected);
                bool stored = false;
                ssme_test::rawRecord(fmt::format("pseudonym_cert_zip_oer_{:04X}", i), &stored);
                EXPECT_EQ(stored, !row.refused);
            }
            // When the station holds a certificate of the pseudonym CA, that reason is logged in
            // place of the one about permissions. The renewed certificate did not issue it and
            // still gets the permission reason.
            if (row.refused && !(holdsOwn && row.ca == p.pca))
                EXPECT_NE(log.text().find("issues end entities only: its issue permissions allow no CA certificate "
                                          "below it"),
                          std::string::npos)
                    << log.text();
            else if (row.refused)
                EXPECT_NE(log.text().find("issued the station's own certificates"), std::string::npos) << log.text();
        }
    }
}

// Whether a listed CA issues the SCMS authorities is read from its issue permissions for the
// security management AID: the groups that name AID 3627, else those for all PSIDs, as the chain
// check takes them. A group for another PSID that allows CAs makes no authority of a certificate
// under a CA that issues end entities only for the AID, in either order of the groups.
TEST_F(ProcessorTest, TheGroupOfTheScmsAidDecidesWhetherACaIssuesAuthorities)
{
    using testpki::GroupPermissions;
    using testpki::ScmsRole;
    const Pki p = pki(false);
    // Gives one entry per PSID with no upper end, so each entry stands for that single PSID and
    // not for a range.
    const auto psids = [](std::initializer_list<std::uint64_t> list) {
        std::vector<testpki::PsidRange> out;
        for (const std::uint64_t psid : list)
            out.push_back({psid, std::nullopt});
        return out;
    };
    // The last argument makes the difference: with 0 the chain below the CA is a single
    // certificate, an end entity, and with 1 there may be one CA more in between.
    const GroupPermissions scmsEndEntities = GroupPermissions::only(psids({111, 112, kScmsAid}), 1, 0);
    const GroupPermissions otherCas = GroupPermissions::only(psids({200}), 1, 1);
    const GroupPermissions scmsCas = GroupPermissions::only(psids({kScmsAid}), 1, 1);
    const GroupPermissions otherEndEntities = GroupPermissions::only(psids({111, 112, 200}), 1, 0);
    struct Row {
        std::string what;
        std::vector<GroupPermissions> groups;
        bool refused;
    };
    // For the third row the group that names 3627 decides and allows end entities only; the wider
    // group for all PSIDs is not consulted, so the CA is refused. In the last row no group names
    // 3627, the group for all applies, and the CA is heard. The pairs in swapped order must agree
    // with each other.
    const std::vector<Row> rows = {
        {"end entities for 111, 112 and 3627, then CAs for 200", {scmsEndEntities, otherCas}, true},
        {"CAs for 200, then end entities for 111, 112 and 3627", {otherCas, scmsEndEntities}, true},
        {"end entities for 111, 112 and 3627, then CAs for all", {scmsEndEntities, GroupPermissions::all(1, 1)}, true},
        {"CAs for all, then end entities for 111, 112 and 3627", {GroupPermissions::all(1, 1), scmsEndEntities}, true},
        {"CAs for 3627, then end entities for 111, 112 and 200", {scmsCas, otherEndEntities}, false},
        {"end entities for 111, 112 and 200, then CAs for 3627", {otherEndEntities, scmsCas}, false},
        {"end entities for 111, 112 and 200, then CAs for all", {otherEndEntities, GroupPermissions::all(1, 1)}, false},
    };
    std::vector<CertPtr> listed = {p.root};
    std::vector<CertPtr> cas;
    for (const Row& row : rows) {
        // All of them carry the name pca and stand directly under the root, so neither the name
        // nor the depth can explain why one is refused and another heard.
        cas.push_back(CertBuilder::ca(p.root).name("pca").issuePermissions(row.groups).build());
        listed.push_back(cas.back());
    }
    processor->setCtlAuthenticated(true);
    const CtlParseResult installed = processor->parseCtl(CmiStage::UPDATE_CTL, oct(testpki::certificateChainSpdu(listed)));
    std::size_t verified = 0;
    for (const auto& [type, entry] : installed)
        verified += entry.code == LcmResultCode::SUCCESS ? entry.values.size() : 0;
    // Seven CAs and the root make eight. All have to be installed, the refused ones included:
    // their permissions are valid for a trust list and matter only when somebody under them
    // answers.
    ASSERT_EQ(verified, listed.size());

    for (std::size_t k = 0; k < rows.size(); ++k) {
        SCOPED_TRACE(rows[k].what);
        const LcmResultCode expected = rows[k].refused ? LcmResultCode::VERIFICATION_FAILED : LcmResultCode::SUCCESS;
        // a pseudonym certificate under the CA claiming the role, as a station's request may ask
        const auto claiming = [&](ScmsRole role) {
            // The signer's own permission for the AID is the same under every CA of the table,
            // which leaves the groups of its issuer as the only difference between the rows.
            return CertBuilder::pseudonym(cas[k])
                .appPermissions({{{111, std::nullopt}, {kScmsAid, testpki::Ssp::opaque(testpki::scmsSsp(role))}}})
                .build();
        };
        quern_test::CapturedLog log;
        repository->setCertRequested(false);
        EXPECT_EQ(processor->parseRaProvisionResponse(raAckBy(claiming(ScmsRole::Ra))).code, expected);
        EXPECT_EQ(repository->isCertRequested(), !rows[k].refused);
        EXPECT_EQ(processor->parseCertFromAcaResponse(acaAnswerBy(claiming(ScmsRole::Aca))).code, expected);
        // The text names the AID, which shows that the decision was made for 3627 and not for the
        // groups as a whole.
        if (rows[k].refused)
            EXPECT_NE(log.text().find("issues end entities only: its issue permissions allow no CA certificate below "
                                      "it for AID 3627"),
                      std::string::npos)
                << log.text();
    }
}

// What a listed CA's own ScmsSsp states decides before its issue permissions: a role that issues
// no SCMS authority is refused even where the CA may issue CAs, a root is heard only when it signed
// its own certificate, and the CA that issued the station's own certificates is refused whatever
// role it states.
TEST_F(ProcessorTest, AnIssuersOwnRoleDecidesBeforeItsPermissions)
{
    using testpki::ScmsRole;
    const Pki p = pki(false);
    // Takes the builder by value, so each caller can prepare the issuer and the issue permissions
    // first and have the stated role added last.
    const auto stating = [](CertBuilder builder, ScmsRole role) {
        return builder.appPermissions({{{kScmsAid, testpki::Ssp::opaque(testpki::scmsSsp(role))}}}).build();
    };
    // each allows CAs below it for every PSID
    const auto caStating = [&](ScmsRole role) {
        return stating(CertBuilder::ca(p.root).id(testpki::CertId::none()).issuePermissions(
                           {{testpki::GroupPermissions::all(1, 1)}}),
                       role);
    };
    struct Row {
        std::string what;
        CertPtr ca;
        std::string refusal;  // empty: heard
    };
    // Kept in variables because the same two certificates have to issue the station's own
    // certificates further down; another call would make a different CA.
    const CertPtr ownIca = caStating(ScmsRole::Ica);
    const CertPtr ownRoot = stating(CertBuilder::root(Curve::Sm2, Standard::Ydt), ScmsRole::Root);
    // The third row is a self-signed root that allows end entities only and is still heard, since
    // its role settles the matter before the permissions are read. The same permissions with the
    // same role are refused in the fifth row, where the certificate was issued by another root.
    std::vector<Row> rows = {
        {"ica", caStating(ScmsRole::Ica), ""},
        {"root, self-signed", stating(CertBuilder::root(Curve::Sm2, Standard::Ydt), ScmsRole::Root), ""},
        {"root, self-signed, issuing end entities only",
         stating(CertBuilder::root(Curve::Sm2, Standard::Ydt).issuePermissions({{testpki::GroupPermissions::all(1, 0)}}),
                 ScmsRole::Root),
         ""},
        {"root, issued by the root", caStating(ScmsRole::Root), "holds the role root but is not self-signed"},
        {"root, issued by the root, issuing end entities only",
         stating(CertBuilder::ca(p.root).id(testpki::CertId::none()).issuePermissions({{testpki::GroupPermissions::all(1, 0)}}),
                 ScmsRole::Root),
         "holds the role root but is not self-signed"},
        {"ica that issued the station's own certificates", ownIca, "issued the station's own certificates"},
        {"root that issued the station's own certificates", ownRoot, "issued the station's own certificates"},
    };
    // The issuers made for these allow CAs for every PSID, so going by the permissions alone would
    // accept each one. The role aca as an issuer is covered in
    // AnswersOfSignersOtherThanTheAuthorityAreRefused.
    const std::vector<std::pair<ScmsRole, std::string>> others = {
        {ScmsRole::Eca, "eca"}, {ScmsRole::Ra, "ra"}, {ScmsRole::Ma, "ma"}, {ScmsRole::Pg, "pg"},  {ScmsRole::Cra, "cra"},
        {ScmsRole::Dcm, "dcm"}, {ScmsRole::La, "la"}, {ScmsRole::Ee, "ee"},
    };
    for (const auto& [role, name] : others)
        rows.push_back({name, caStating(role), "holds the role " + name + ", which issues no SCMS authority"});
    std::vector<CertPtr> listed = {p.root};
    for (const Row& row : rows)
        listed.push_back(row.ca);
    processor->setCtlAuthenticated(true);
    const CtlParseResult installed = processor->parseCtl(CmiStage::UPDATE_CTL, oct(testpki::certificateChainSpdu(listed)));
    std::size_t verified = 0;
    for (const auto& [type, entry] : installed)
        verified += entry.code == LcmResultCode::SUCCESS ? entry.values.size() : 0;
    // Seven rows, eight further roles and the common root make 16 certificates, among them two
    // more self-signed roots that the authenticated list brings in.
    ASSERT_EQ(verified, listed.size());
    // One certificate from each of the two CAs is enough to make both of them issuers of the
    // station's own certificates, although their stated roles would be accepted otherwise.
    endEntity.eeCertificates = {oerOf(CertBuilder::pseudonym(ownIca).build()),
                                oerOf(CertBuilder::pseudonym(ownRoot).build())};

    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const LcmResultCode expected = row.refusal.empty() ? LcmResultCode::SUCCESS : LcmResultCode::VERIFICATION_FAILED;
        quern_test::CapturedLog log;
        repository->setCertRequested(false);
        EXPECT_EQ(processor->parseRaProvisionResponse(raAckBy(CertBuilder::ra(row.ca).build())).code, expected);
        EXPECT_EQ(repository->isCertRequested(), row.refusal.empty());
        EXPECT_EQ(processor->parseCertFromAcaResponse(acaAnswerBy(CertBuilder::aca(row.ca).build())).code, expected);
        // The id of the issuer is part of the expected text, so the reason has to be given for
        // this row's CA. An empty refusal means that the answer was accepted and there is no
        // reason to look for.
        if (!row.refusal.empty())
            EXPECT_NE(log.text().find("its issuer " + to_upper(testpki::hex(row.ca->hashedId8())) + " " + row.refusal),
                      std::string::npos)
                << log.text();
    }
}

TEST_F(ProcessorTest, ABatchOfTheCurrentPeriodIsDecryptedStoredAndLoaded)
{
    const Pki p = pki();
    config.weeksToLoad = 2;
    // The period that is running now, and so inside the two weeks to load. The same number goes
    // into the batch and into the call.
    const auto i = static_cast<std::uint16_t>(time32ToIvalue(getTime32()));
    repository->setCertRequested(true);
    const testpki::Time32 now = getTime32();
    auto batch = testpki::pseudonymBatch(CertBuilder::pseudonym(p.pca), p.aca, keys, i, 20, now + 3600,
                                         testpki::unhex("0102030405060708"), now);
    // names are compared without regard to case
    batch.back().name = fmt::format("{:X}.INFO", i);
    // One name is put in lower case and the information entry in upper case, so a comparison by
    // exact spelling would miss an entry and refuse the batch.
    batch[1].name = fmt::format("{:x}_1", i);

    const OctParseResult result = processor->parseCertificateZipOer(zipOf(batch), i);
    ASSERT_EQ(result.code, LcmResultCode::SUCCESS);
    EXPECT_EQ(endEntity.loaded, (std::vector<std::uint32_t>{i}));
    EXPECT_EQ(repository->getNextDlTime(), now + 3600);
    // Taking the batch answers the pending request, so the flag is cleared and the next request is
    // no longer blocked.
    EXPECT_FALSE(repository->isCertRequested());

    // the stored record: twenty [u32 length][plaintext] in order of j, as upper-case hexadecimal text
    bool found = false;
    // The record's name ends in the period as four upper-case hexadecimal digits, padded with
    // zeros: period 300 gives 012C.
    const std::string text = ssme_test::rawRecord(fmt::format("pseudonym_cert_zip_oer_{:04X}", i), &found);
    ASSERT_TRUE(found);
    const Bytes record = testpki::unhex(text);
    EXPECT_EQ(text, to_upper(text));
    std::size_t at = 0;
    for (std::uint32_t j = 0; j < 20; ++j) {
        SCOPED_TRACE(j);
        ASSERT_LE(at + 4, record.size());
        // The length is stored with the highest octet first: 00 00 01 2C is 1 * 256 + 44 = 300.
        // The check above makes sure that all four octets are there before they are read.
        const std::uint32_t length = (record[at] << 24) | (record[at + 1] << 16) | (record[at + 2] << 8) | record[at + 3];
        at += 4;
        ASSERT_LE(at + length, record.size());
        const Bytes plaintext(record.begin() + static_cast<std::ptrdiff_t>(at), record.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
        // The stored plaintext holds the certificate together with its key offset, in the order of
        // j, whatever the order or spelling of the archive's names.
        EXPECT_EQ(plaintext, testpki::acaCertResponse(batch[j].cert, batch[j].cert->keyOffset, now));
    }
    // Nothing may follow the twentieth entry.
    EXPECT_EQ(at, record.size());
}

TEST_F(ProcessorTest, ABatchOfALaterPeriodIsOnlyStored)
{
    const Pki p = pki();
    config.weeksToLoad = 2;
    const auto current = static_cast<std::uint16_t>(time32ToIvalue(getTime32()));
    const testpki::Time32 now = getTime32();
    // One period on each side: current + 2 is too far ahead for two weeks to load, and current - 1
    // is over. The casts are needed because the sums are of type int.
    for (std::uint16_t i : {static_cast<std::uint16_t>(current + 2), static_cast<std::uint16_t>(current - 1)}) {
        SCOPED_TRACE(i);
        auto batch = testpki::pseudonymBatch(CertBuilder::pseudonym(p.pca), p.aca, keys, i, 20, now + 60,
                                             testpki::unhex("0102030405060708"), now);
        EXPECT_EQ(processor->parseCertificateZipOer(zipOf(batch), i).code, LcmResultCode::SUCCESS);
        bool found = false;
        ssme_test::rawRecord(fmt::format("pseudonym_cert_zip_oer_{:04X}", i), &found);
        EXPECT_TRUE(found);
    }
    // Checked after both periods, so neither of them may have been handed to the end entity.
    EXPECT_TRUE(endEntity.loaded.empty());
}

TEST_F(ProcessorTest, ABrokenBatchStoresNothing)
{
    const Pki p = pki();
    const auto i = static_cast<std::uint16_t>(time32ToIvalue(getTime32()) + 5);
    const testpki::Time32 now = getTime32();
    // Built once and copied for each row, so a row differs from a batch that would be accepted
    // only by its own edit.
    const auto good = testpki::pseudonymBatch(CertBuilder::pseudonym(p.pca), p.aca, keys, i, 20, now + 60,
                                              testpki::unhex("0102030405060708"), now);
    struct Row {
        const char* what;
        std::function<void(std::vector<testpki::BatchEntry>&)> edit;
        LcmResultCode code;
    };
    // Elements 0 to 19 are the responses and the last one is the information entry. Erasing
    // element 19 thus leaves nineteen certificates with the information still in place, while
    // pop_back removes the information alone. The broken signature is in the twentieth response,
    // so nineteen good ones before it must not be enough to store anything.
    const std::vector<Row> rows = {
        {"nineteen certificates", [](auto& b) { b.erase(b.begin() + 19); }, LcmResultCode::INVALID_RESPONSE},
        {"no information entry", [](auto& b) { b.pop_back(); }, LcmResultCode::INVALID_RESPONSE},
        {"twentieth signature broken", [](auto& b) { b[19].data[b[19].data.size() - 1] ^= 1; },
         LcmResultCode::VERIFICATION_FAILED},
        {"next download time 0",
         [&](auto& b) { b.back().data = testpki::raEeCertInfo(i, testpki::unhex("0102030405060708"), 0, now); },
         LcmResultCode::INVALID_RESPONSE},
        {"a response for another kind of recipient",
         [&](auto& b) {
             // Encrypted for a holder of a pre-shared key instead of the butterfly key. The
             // signature around it is the ACA's, so the refusal comes from the content and the
             // code is INVALID_RESPONSE.
             const Bytes encrypted = testpki::EncryptedDataBuilder(Standard::Ydt)
                                         .algorithm(testpki::SymmAlg::Sm4Ccm)
                                         .plaintext(testpki::bytes("certificate"))
                                         .to(testpki::Recipient::preSharedKey(Bytes(16, 7)))
                                         .build()
                                         .oer;
             b[3].data = acaResponseAround(
                 testpki::SignedDataBuilder(p.aca).psid(kScmsAid).payload(encrypted).build().oer);
         },
         LcmResultCode::INVALID_RESPONSE},
        {"not a zip archive", [](auto& b) { b.clear(); }, LcmResultCode::INVALID_RESPONSE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto batch = good;
        row.edit(batch);
        // An emptied batch stands for the row without an archive: eight octets that begin with the
        // mark of a zip entry and then break off.
        const OctStr archive = batch.empty() ? OctStr("PK\x03\x04junk", 8) : zipOf(batch);
        EXPECT_EQ(processor->parseCertificateZipOer(archive, i).code, row.code);
        bool found = false;
        ssme_test::rawRecord(fmt::format("pseudonym_cert_zip_oer_{:04X}", i), &found);
        EXPECT_FALSE(found);
        EXPECT_EQ(repository->getNextDlTime(), 0u);
    }
}

// A batch archive up to 4 MiB is opened; one byte more is refused before it is read.
TEST_F(ProcessorTest, BatchArchivesAreReadUpToFourMebibytes)
{
    const Pki p = pki();
    const auto i = static_cast<std::uint16_t>(time32ToIvalue(getTime32()) + 5);  // stored, not loaded
    const testpki::Time32 now = getTime32();
    const auto batch = testpki::pseudonymBatch(CertBuilder::pseudonym(p.pca), p.aca, keys, i, 20, now + 60,
                                               testpki::unhex("0102030405060708"), now);
    const std::string key = fmt::format("pseudonym_cert_zip_oer_{:04X}", i);
    {
        // Made from a batch that is good in itself, so its size is the only reason to refuse it.
        // The block frees this archive before the next one is built.
        const OctStr tooLarge = archiveOfSize(batch, CmiAsnProcessor::kMaxArchiveSize + 1);
        ASSERT_EQ(tooLarge.size(), CmiAsnProcessor::kMaxArchiveSize + 1);
        quern_test::CapturedLog log;
        EXPECT_EQ(processor->parseCertificateZipOer(tooLarge, i).code, LcmResultCode::INVALID_RESPONSE);
        // The limit is 4 * 1024 * 1024 = 4194304, and the message names the size received as well,
        // one more than that.
        EXPECT_NE(log.text().find("Certificate batch of 4194305 bytes is larger than 4194304 bytes; refused."),
                  std::string::npos);
        bool found = true;
        ssme_test::rawRecord(key, &found);
        EXPECT_FALSE(found);
        EXPECT_EQ(repository->getNextDlTime(), 0u);
    }
    // The same batch at exactly the limit is taken, which shows that the limit itself is still
    // allowed and that the filler does no harm.
    const OctStr largest = archiveOfSize(batch, CmiAsnProcessor::kMaxArchiveSize);
    ASSERT_EQ(largest.size(), CmiAsnProcessor::kMaxArchiveSize);
    EXPECT_EQ(processor->parseCertificateZipOer(largest, i).code, LcmResultCode::SUCCESS);
    bool found = false;
    ssme_test::rawRecord(key, &found);
    EXPECT_TRUE(found);
    EXPECT_EQ(repository->getNextDlTime(), now + 60);
}

TEST_F(ProcessorTest, CompositeCrlsAreUnwrapped)
{
    const Pki p = pki();
    const CertPtr signer = CertBuilder::crlSigner(p.root).build();
    std::vector<Bytes> crls;
    for (int k = 0; k < 20; ++k)  // about 5000 octets: longer than the encode buffer
        crls.push_back(testpki::CrlBuilder(signer).crlSerial(static_cast<std::uint32_t>(k + 1)).revoke(p.aca).build().oer);
    const Bytes response = testpki::compositeCrl(crls);
    // Makes sure that the response really is larger than the 1024 octets of the encode buffer;
    // with a smaller one the growth of the buffer would not be tested.
    ASSERT_GT(response.size(), 5000u);
    const OctParseResult result = processor->parseCrlResponse(oct(response));
    ASSERT_EQ(result.code, LcmResultCode::SUCCESS);
    ASSERT_EQ(result.values.size(), 1u);
    // the CompositeCrl part of the response, as OER
    testpki::Decoded<ydt::ASN1T_V2XSecData> spdu(response);
    testpki::Decoded<ydt::ASN1T_ScmsPdu> pdu(testpki::octets(*spdu->content.u.unsecuredData));
    // The result is a single value, the CompositeCrl encoded again on its own without the two
    // layers around it, and it has to equal the test PKI's encoding octet for octet.
    EXPECT_EQ(bytesOf(result.values[0]), testpki::encode(*pdu->content.u.cert->u.compositeCrl));
    // The buffer had to grow for this response and is back at its normal size afterwards.
    EXPECT_EQ(processor->encodeBufferSize(), 1024u);

    // nothing to install
    const OctParseResult empty = processor->parseCrlResponse(oct(testpki::unsecuredData(Standard::Ydt, {})));
    // An empty payload means that there is no CRL to install. It is answered as a success without
    // values, unlike the wrong kinds of message below.
    EXPECT_EQ(empty.code, LcmResultCode::SUCCESS);
    EXPECT_TRUE(empty.values.empty());
    // a trust list, signed data and garbage are no CRL response
    for (const Bytes& wrong : {testpki::certificateChainSpdu({p.root}),
                               testpki::SignedDataBuilder(p.aca).psid(kScmsAid).build().oer, Bytes{1, 2, 3}})
        EXPECT_EQ(processor->parseCrlResponse(oct(wrong)).code, LcmResultCode::INVALID_RESPONSE);
    // The size is the same after the refusals too, so no way out of the call leaves a larger
    // buffer behind.
    EXPECT_EQ(processor->encodeBufferSize(), 1024u);
}

TEST_F(ProcessorTest, TheNextDownloadTimeIsReadFromTheInformationEntry)
{
    EXPECT_EQ(processor->extractNextDlTime(oct(testpki::raEeCertInfo(3, Bytes(8, 1), 123456, 1))), 123456u);
    // 0 stands for "no time could be read". A batch whose information entry gives 0 is refused for
    // the same reason, as ABrokenBatchStoresNothing shows.
    EXPECT_EQ(processor->extractNextDlTime(OctStr("\x03\x80", 2)), 0u);
    // An acknowledgement also holds a next download time, here 5, but it is the wrong message for
    // an information entry, and its value must not be used.
    EXPECT_EQ(processor->extractNextDlTime(oct(testpki::unsecuredData(Standard::Ieee, eeRaPdu(true, Bytes(8, 1), 5)))), 0u);
}

