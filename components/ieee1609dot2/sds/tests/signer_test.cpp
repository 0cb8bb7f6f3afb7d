// The signer against things it did not make: test-PKI certificates (OpenSSL), the project's
// generated codec reading the message, and OpenSSL verifying the signature over the to-be-signed
// data with the conventions of IEEE 1609.2 / YD/T 3957.
#include <gtest/gtest.h>

#include <ctime>

#include "quern/time_util.h"
#include "sds/standard_signer.h"
#include "sds_test_support.h"

namespace sds_test {
namespace {

using kovra::DataType;
using kovra::SignerIdentifierType;
using RC = kovra::SignData::ResultCode;
using Status = kovra::GetCertificateInfo::ResultCode;
using Message = testpki::Decoded<v2xasn::ASN1T_Ieee1609Dot2Data>;

// Gets the x coordinate out of a generated curve point choice; a template because the 256-bit and
// 384-bit signatures use different point types. The three handled forms carry x alone or x with
// one parity bit of y in the tag, and the parity is dropped because an ECDSA r value is just x.
// Any other form gives an empty string.
template <class Point>
testpki::Bytes xOf(const Point& p)
{
    switch (p.t) {
    case 1:
        return testpki::octets(*p.u.x_only);
    case 3:
        return testpki::octets(*p.u.compressed_y_0);
    case 4:
        return testpki::octets(*p.u.compressed_y_1);
    default:
        return {};
    }
}

// r and s of the message's signature, read from the decoded value.
testpki::Signature signatureOf(const v2xasn::ASN1T_Signature& sig, testpki::Curve curve)
{
    testpki::Signature out;
    // The curve comes from the caller's key, not from the message, so a message that claims
    // another curve does not steer the check.
    out.curve = curve;
    switch (sig.t) {
    case v2xasn::T_Signature_ecdsaNistP256Signature:
    // Both 256-bit ECDSA choices share one signature structure, so the Brainpool case can be read
    // through the NIST member of the union. The two 384-bit choices below are paired the same way.
    case v2xasn::T_Signature_ecdsaBrainpoolP256r1Signature:
        out.r = xOf(sig.u.ecdsaNistP256Signature->rSig);
        out.s = testpki::octets(sig.u.ecdsaNistP256Signature->sSig);
        break;
    case v2xasn::T_Signature_ecdsaBrainpoolP384r1Signature:
    case v2xasn::T_Signature_ecdsaNistP384Signature:
        out.r = xOf(sig.u.ecdsaNistP384Signature->rSig);
        out.s = testpki::octets(sig.u.ecdsaNistP384Signature->sSig);
        break;
    case v2xasn::T_Signature_sm2Signature:
        // An SM2 r is a plain octet string in the message, not a curve point, so it does not go
        // through xOf.
        out.r = testpki::octets(sig.u.sm2Signature->rSig);
        out.s = testpki::octets(sig.u.sm2Signature->sSig);
        break;
    // An unknown choice leaves r and s as they were constructed; expectVerifies compares the
    // choice with the key's curve separately.
    default:
        break;
    }
    return out;
}

// Maps a key's curve to the signature choice the message has to carry. A curve without its own
// case falls to the NIST P-256 choice, so a new curve needs a case here before its tests mean
// anything.
std::uint32_t signatureChoiceOf(testpki::Curve c)
{
    switch (c) {
    case testpki::Curve::BrainpoolP256r1:
        return v2xasn::T_Signature_ecdsaBrainpoolP256r1Signature;
    case testpki::Curve::BrainpoolP384r1:
        return v2xasn::T_Signature_ecdsaBrainpoolP384r1Signature;
    case testpki::Curve::NistP384:
        return v2xasn::T_Signature_ecdsaNistP384Signature;
    case testpki::Curve::Sm2:
        return v2xasn::T_Signature_sm2Signature;
    default:
        return v2xasn::T_Signature_ecdsaNistP256Signature;
    }
}

// Fixture that holds one signer over the base fixture's certificate store (ssme) and key store
// (cmhs). Tests change profile or the stores, call sign(), and hand the result to expectVerifies
// or chainOf, which decode it independently of the signer.
class SignerTest : public HandleTest {
protected:
    void SetUp() override
    {
        HandleTest::SetUp();
        // The signer is built on the two objects behind ssme and cmhs, so the base SetUp has to
        // run first.
        signer = std::make_unique<kovra::StandardSigner>(*ssme, *cmhs);
    }
    void TearDown() override
    {
        // ResultCodes moves the base time of the process. Setting it back here keeps a test that
        // stopped early from shifting the clock for the next one.
        kovra::setBaseTime(std::time(nullptr));
        // Reverse order of SetUp: the signer goes before the stores it was built on.
        signer.reset();
        HandleTest::TearDown();
    }

    // Shortcut to signData with raw payload and PSID 0x20. It passes the profile member as it
    // stands at the time of the call, so a test changes profile first and then signs. An empty
    // payload with an empty extHash is the "nothing to sign" input.
    kovra::SignData::Confirm sign(std::uint32_t handle, SignerIdentifierType type, const OctStr& payload = OctStr{1, 2, 3},
                                  std::uint64_t expiry = 0, bool locationValidity = false,
                                  const OctStr& extHash = {}, bool p2pcd = false)
    {
        return signer->signData(handle, payload, DataType::RAW_DATA, extHash, 0x20, expiry, type, p2pcd, 0, profile,
                                "", kovra::SignData::CountryInspectionType::POLYGONAL_REGION, locationValidity);
    }

    // The message decodes with the generated codec, and OpenSSL verifies its signature over the
    // to-be-signed data with the signer certificate's digest (none for self).
    void expectVerifies(const OctStr& oer, const testpki::Key& key, const testpki::Bytes& signerHash)
    {
        // The decoded value has to outlive sd, which refers into it. A failing ASSERT here leaves
        // just this helper, not the calling test, so the caller goes on with its next statement.
        Message m(bytesOf(oer));
        ASSERT_EQ(m->protocolVersion, 3);
        ASSERT_EQ(m->content.t, v2xasn::T_Ieee1609Dot2Content_signedData);
        // content.u is a union, so signedData may be read only after the check of content.t above.
        const auto& sd = *m->content.u.signedData;
        EXPECT_EQ(sd.signature.t, signatureChoiceOf(key.curve()));
        EXPECT_EQ(sd.hashId, static_cast<std::uint32_t>(testpki::hashOf(key.curve())));
        // The to-be-signed data is encoded again from the decoded value. The signature fits only
        // if this gives the same octets the signer signed, so the check also covers the signer's
        // encoding.
        const testpki::Bytes tbs = testpki::encode(sd.tbsData);
        EXPECT_TRUE(testpki::verifyData(key, tbs, signerHash, signatureOf(sd.signature, key.curve())));
        // One octet of the to-be-signed data changed: the signature no longer fits.
        testpki::Bytes changed = tbs;
        // Flipping one bit shows that verifyData can fail at all; without this, a helper that
        // accepts everything would go unnoticed.
        changed.back() ^= 1;
        EXPECT_FALSE(testpki::verifyData(key, changed, signerHash, signatureOf(sd.signature, key.curve())));
    }

    // Returns the certificates attached to a message, in message order, each encoded again so that
    // it can be compared with canonicalOer. It returns a value, which rules out ASSERT macros,
    // since those need a void function.
    std::vector<testpki::Bytes> chainOf(const OctStr& oer)
    {
        Message m(bytesOf(oer));
        std::vector<testpki::Bytes> out;
        const auto& signer = m->content.u.signedData->signer;
        EXPECT_EQ(signer.t, v2xasn::T_SignerIdentifier_certificate);
        for (std::uint32_t i = 0; i < signer.u.certificate->n; ++i)
            out.push_back(testpki::encode(signer.u.certificate->elem[i]));
        return out;
    }

    // Passed to signData by sign() on each call. A test that changes it and then needs the
    // defaults again assigns {}.
    kovra::Profile profile;
    std::unique_ptr<kovra::StandardSigner> signer;
    // The signing certificate of the ResultCodes case now running. The prepare steps read it when
    // they run, because the table is built before any of these certificates exist.
    testpki::CertPtr lastEe;
};

// Signs with the three signer kinds on four curves. The digest and certificate kinds are checked
// against the certificate's hash, the self kind against an empty one, because that input to the
// signature differs between them.
TEST_F(SignerTest, EverySignerKindVerifiesOnEveryCurve)
{
    for (auto curve : {testpki::Curve::NistP256, testpki::Curve::Sm2, testpki::Curve::BrainpoolP256r1,
                       testpki::Curve::NistP384}) {
        SCOPED_TRACE(testpki::curveName(curve));
        const auto p = pki(curve);
        const std::uint32_t h = certifiedHandle(p.ee);

        const auto digest = sign(h, SignerIdentifierType::DIGEST);
        ASSERT_EQ(digest.resultCode, RC::SUCCESS);
        expectVerifies(digest.signedData, p.ee->key, p.ee->hash);
        // Decoded a second time because expectVerifies keeps its decoded message to itself. The
        // signer field must hold the 8-octet short form of the certificate hash, while the
        // signature used the full hash.
        Message dm(bytesOf(digest.signedData));
        ASSERT_EQ(dm->content.u.signedData->signer.t, v2xasn::T_SignerIdentifier_digest);
        EXPECT_EQ(testpki::octets(*dm->content.u.signedData->signer.u.digest), p.ee->hashedId8());

        // With three certificates in the chain these lengths attach one, three and two of them.
        // The signature must verify against the same end-entity hash each time, since the attached
        // issuers are not part of that input.
        for (std::int16_t length : {1, 0, -1}) {
            SCOPED_TRACE(length);
            profile.sending.simpleSignerIdentifierPolicy.signerIdentifierCertChainLength = length;
            const auto signedWithChain = sign(h, SignerIdentifierType::CERTIFICATE);
            ASSERT_EQ(signedWithChain.resultCode, RC::SUCCESS);
            expectVerifies(signedWithChain.signedData, p.ee->key, p.ee->hash);
        }
        // Drops the chain length of -1 left by the loop, so the self-signed call and the next
        // curve start from the default profile.
        profile = {};

        const auto keyOnly = testpki::Key::generate(curve);
        // This handle gets a key pair and no certificate. That matters: a handle with a
        // certificate is refused for SELF with NO_PUBLIC_KEY_PROVIDED, as ResultCodes shows.
        const std::uint32_t self = cmhs->cmhNew();
        ASSERT_TRUE(cmhs->cmhStoreKeyPair(self, signingAlgorithmOf(curve), oct(keyOnly.privateKey()), {}));
        const auto selfSigned = sign(self, SignerIdentifierType::SELF);
        ASSERT_EQ(selfSigned.resultCode, RC::SUCCESS);
        expectVerifies(selfSigned.signedData, keyOnly, {});
    }
}

// Pins how the requested length selects certificates. A positive n keeps the first n counted from
// the end entity, 0 keeps the whole chain, and a negative n drops that many from the root end.
TEST_F(SignerTest, ChainFollowsTheRequestedLength)
{
    const auto p = pki();
    const std::uint32_t h = certifiedHandle(p.ee);
    const auto ee = p.ee->canonicalOer;
    const auto ca = p.ca->canonicalOer;
    const auto root = p.root->canonicalOer;
    struct Case {
        std::int16_t length;
        RC code;
        std::vector<testpki::Bytes> chain;
    };
    // The chain has three certificates. Length 2 keeps ee and ca; -1 leaves 3 - 1 = 2, the same
    // pair; -2 leaves ee. Length -3 would leave none and 4 asks for more than exist, so both are
    // refused. The value -32768 is the smallest int16_t, whose positive counterpart does not fit
    // that type.
    const std::vector<Case> cases = {
        {1, RC::SUCCESS, {ee}},
        {2, RC::SUCCESS, {ee, ca}},
        {3, RC::SUCCESS, {ee, ca, root}},
        {0, RC::SUCCESS, {ee, ca, root}},
        {-1, RC::SUCCESS, {ee, ca}},
        {-2, RC::SUCCESS, {ee}},
        {4, RC::INCORRECT_REQUESTED_CERTIFICATE_CHAIN_LENGTH_FOR_IMPLEMENTATION, {}},
        {-3, RC::INCORRECT_REQUESTED_CERTIFICATE_CHAIN_LENGTH_FOR_IMPLEMENTATION, {}},
        // Fewer certificates than a negative length removes: refused, nothing allocated.
        {-4, RC::INCORRECT_REQUESTED_CERTIFICATE_CHAIN_LENGTH_FOR_IMPLEMENTATION, {}},
        {-32768, RC::INCORRECT_REQUESTED_CERTIFICATE_CHAIN_LENGTH_FOR_IMPLEMENTATION, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        profile.sending.simpleSignerIdentifierPolicy.signerIdentifierCertChainLength = c.length;
        const auto result = sign(h, SignerIdentifierType::CERTIFICATE);
        // An ASSERT, because chainOf below would otherwise try to decode the empty output of a
        // refused call.
        ASSERT_EQ(result.resultCode, c.code);
        if (c.code == RC::SUCCESS)
            EXPECT_EQ(chainOf(result.signedData), c.chain);
        else
            EXPECT_TRUE(result.signedData.empty());
    }
}

// Follows one signer through a full header, a bare header with an external hash, an embedded
// message and a large payload, with two failing calls in between. The order matters: the last
// checks depend on the failures and the growth that came before them.
TEST_F(SignerTest, HeaderAndPayload)
{
    const auto p = pki();
    const std::uint32_t h = certifiedHandle(p.ee);
    // Latitude and longitude are in tenths of a microdegree, so these are 35.6 and 139.7 degrees.
    // The three values must appear unchanged in the header.
    signer->setLocation({356000000, 1397000000, 321});
    // The generation time is taken inside signData and cannot be predicted, so the test brackets
    // it between two clock readings.
    const std::uint64_t before = kovra::getTime64();
    // Time64 counts microseconds, so 10'000'000 puts the expiry ten seconds ahead.
    const std::uint64_t expiry = before + 10'000'000;
    const auto full = sign(h, SignerIdentifierType::DIGEST, kovra::OctStr{'a', 'b', 'c'}, expiry);
    const std::uint64_t after = kovra::getTime64();
    ASSERT_EQ(full.resultCode, RC::SUCCESS);
    {
        Message m(bytesOf(full.signedData));
        const auto& tbs = m->content.u.signedData->tbsData;
        const auto& hdr = tbs.headerInfo;
        EXPECT_EQ(hdr.psid, 0x20u);
        // Optional header fields are valid only when their presence bit is set, hence an ASSERT on
        // the bit before the value is read.
        ASSERT_TRUE(hdr.m.generationTimePresent);
        EXPECT_GE(hdr.generationTime, before);
        EXPECT_LE(hdr.generationTime, after);
        ASSERT_TRUE(hdr.m.expiryTimePresent);
        EXPECT_EQ(hdr.expiryTime, expiry);
        ASSERT_TRUE(hdr.m.generationLocationPresent);
        EXPECT_EQ(hdr.generationLocation.latitude, 356000000);
        EXPECT_EQ(hdr.generationLocation.longitude, 1397000000);
        EXPECT_EQ(hdr.generationLocation.elevation, 321);
        ASSERT_TRUE(tbs.payload.m.dataPresent);
        EXPECT_FALSE(tbs.payload.m.extDataHashPresent);
        // Raw data is not signed as bare octets: the signer wraps it in an unsecured
        // Ieee1609Dot2Data, so the comparison is with the wrapped form of "abc".
        EXPECT_EQ(testpki::encode(*tbs.payload.data), testpki::unsecuredData(testpki::Standard::Ieee, testpki::bytes("abc")));
    }

    // Switches off: only the PSID; an external hash without payload.
    profile.sending.setGenerationTimeInSecurityHeaders = false;
    profile.sending.setExpiryTimeInSecurityHeaders = false;
    profile.sending.setGenerationLocationInSecurityHeaders = false;
    const testpki::Bytes ext = testpki::digest(testpki::Hash::Sha256, testpki::bytes("external"));
    // The payload is empty here. The external hash alone is enough input, and the message then has
    // to carry the hash and no data field.
    const auto bare = sign(h, SignerIdentifierType::DIGEST, {}, 0, false, oct(ext));
    ASSERT_EQ(bare.resultCode, RC::SUCCESS);
    {
        Message m(bytesOf(bare.signedData));
        const auto& tbs = m->content.u.signedData->tbsData;
        EXPECT_FALSE(tbs.headerInfo.m.generationTimePresent || tbs.headerInfo.m.expiryTimePresent ||
                     tbs.headerInfo.m.generationLocationPresent);
        EXPECT_FALSE(tbs.payload.m.dataPresent);
        ASSERT_TRUE(tbs.payload.m.extDataHashPresent);
        EXPECT_EQ(tbs.payload.extDataHash.t, v2xasn::T_HashedData_sha256HashedData);
        EXPECT_EQ(testpki::octets(*tbs.payload.extDataHash.u.sha256HashedData), ext);
    }
    expectVerifies(bare.signedData, p.ee->key, p.ee->hash);

    // A wrong hash length leaves signData with the conversion's error.
    profile.sending.externalDataHashAlgorithm = kovra::ExternalDataHashAlgorithmType::sha384;
    EXPECT_THROW(sign(h, SignerIdentifierType::DIGEST, {}, 0, false, oct(ext)), std::runtime_error);

    // An encoded Ieee1609Dot2Data is embedded whole; a large payload grows the buffer for one call.
    profile = {};
    // This input already is an Ieee1609Dot2Data, so the decoded payload must equal it exactly,
    // with no second wrapper around it.
    const testpki::Bytes inner = testpki::unsecuredData(testpki::Standard::Ieee, testpki::Bytes(5000, 0x5A));
    // Calls signData directly because sign() fixes the data type to RAW_DATA.
    const auto embedded =
        signer->signData(h, oct(inner), DataType::IEEE1609DOT2_DATA, {}, 0x20, 0, SignerIdentifierType::DIGEST, false,
                         0, profile, "", kovra::SignData::CountryInspectionType::COUNTRY_DB, false);
    ASSERT_EQ(embedded.resultCode, RC::SUCCESS);
    {
        Message m(bytesOf(embedded.signedData));
        EXPECT_EQ(testpki::encode(*m->content.u.signedData->tbsData.payload.data), inner);
    }
    // Two octets of FF do not decode as an Ieee1609Dot2Data. Bad content of this type raises an
    // exception instead of giving a result code.
    EXPECT_THROW(signer->signData(h, OctStr{0xFF, 0xFF}, DataType::IEEE1609DOT2_DATA, {}, 0x20, 0,
                                  SignerIdentifierType::DIGEST, false, 0, profile, "",
                                  kovra::SignData::CountryInspectionType::COUNTRY_DB, false),
                 std::invalid_argument);
    // The signer stays usable after a failure, and earlier results stay valid.
    const auto again = sign(h, SignerIdentifierType::DIGEST, OctStr(testpki::Bytes(70000, 1).data(), 70000));
    ASSERT_EQ(again.resultCode, RC::SUCCESS);
    expectVerifies(again.signedData, p.ee->key, p.ee->hash);
    // embedded was produced before the failed call and the larger message. Checking it again shows
    // that its octets were not overwritten by later use of the signer.
    expectVerifies(embedded.signedData, p.ee->key, p.ee->hash);
}

// Every result code the signer raises, each from its own situation.
TEST_F(SignerTest, ResultCodes)
{
    // Runs a table of situations through one loop, then handles the cases that need another kind
    // of handle. The loop gives each case a new certificate, handle and profile, so what one case
    // spoils does not reach the next.
    const auto p = pki();
    // A circle of 1000 metres around latitude 0, longitude 0, used by the region checks near the
    // end of the test.
    const auto regional = testpki::CertBuilder::endEntity(p.ca)
                              .region(testpki::Region::circle({0, 0}, 1000))
                              .build();
    const auto enc = testpki::Key::generate(testpki::Curve::NistP256);
    const auto encryptionCert = testpki::CertBuilder::endEntity(p.ca).encryptionKey(enc).build();
    const std::uint64_t start = kovra::time32ToTime64(p.ee->start);
    const std::uint64_t end = kovra::time32ToTime64(p.ee->end);

    // Builds a prepare step that overwrites the stored verdict on lastEe, so a code like REVOKED
    // can be provoked without a revocation list or a really damaged certificate. The inner lambda
    // takes status by value because it runs long after this call has returned.
    const auto withStatus = [&](Status status) {
        return [this, status](std::uint32_t) {
            auto found = ssme->getCertificateInfo(kovra::CertIdType::CERTIFICATE, oerOf(lastEe));
            ASSERT_FALSE(found.certificateInfos.empty());
            ssme->certificateManager().updateCertificateInfo(found.certificateInfos.back(), status);
        };
    };
    // One situation: prepare changes the stores, the clock or the profile and may be empty; call
    // does the signing and returns what the loop compares with code.
    struct Case {
        const char* name;
        RC code;
        std::function<void(std::uint32_t)> prepare;
        std::function<kovra::SignData::Confirm(std::uint32_t)> call;
    };
    const auto digestOf = [this](std::uint32_t h) { return sign(h, SignerIdentifierType::DIGEST); };
    // The clock cases move the base time ten seconds outside the certificate's period, and the
    // expiry cases use 10'000'000 microseconds, the same ten seconds. The case that removes the
    // issuer changes something shared by all cases, and the loop repairs it afterwards.
    const std::vector<Case> cases = {
        {"no payload, no external hash", RC::MISSING_INPUT, {},
         [this](std::uint32_t h) { return sign(h, SignerIdentifierType::DIGEST, {}); }},
        {"p2pcd", RC::UNSUPPORTED_CRITICAL_INFORMATION_FIELDS, {},
         [this](std::uint32_t h) { return sign(h, SignerIdentifierType::DIGEST, {1}, 0, false, {}, true); }},
        {"unknown external hash algorithm", RC::UNSUPPORTED_CRITICAL_INFORMATION_FIELDS,
         [this](std::uint32_t) { profile.sending.externalDataHashAlgorithm = static_cast<kovra::ExternalDataHashAlgorithmType>(7); },
         [this](std::uint32_t h) { return sign(h, SignerIdentifierType::DIGEST, {}, 0, false, OctStr(testpki::Bytes(32, 1).data(), 32)); }},
        {"self with a certificate", RC::NO_PUBLIC_KEY_PROVIDED, {},
         [this](std::uint32_t h) { return sign(h, SignerIdentifierType::SELF); }},
        {"trust anchor missing", RC::NO_TRUST_ANCHOR, withStatus(Status::NoTrustAnchor), digestOf},
        {"chain too long", RC::CHAIN_TOO_LONG_FOR_IMPLEMENTATION, withStatus(Status::ChainTooLongForImplementation), digestOf},
        {"bad signature", RC::NOT_CRYPTOGRAPHICALLY_VALID, withStatus(Status::NotCryptographicallyValid), digestOf},
        {"permissions", RC::INCONSISTENT_PERMISSIONS_IN_CHAIN, withStatus(Status::InconsistentPermissionsInChain), digestOf},
        {"revoked", RC::REVOKED, withStatus(Status::Revoked), digestOf},
        {"dubious", RC::DUBIOUS, withStatus(Status::Dubious), digestOf},
        {"unsupported fields", RC::UNSUPPORTED_CRITICAL_INFORMATION_FIELDS,
         withStatus(Status::UnsupportedCriticalInformationFields), digestOf},
        {"invalid encoding", RC::INVALID_ENCODING, withStatus(Status::InvalidEncoding), digestOf},
        {"before the validity period", RC::CURRENT_TIME_BEFORE_CERTIFICATE_VALIDITY_PERIOD,
         [&](std::uint32_t) { kovra::setBaseTime(kovra::time32Totime(p.ee->start) - 10); }, digestOf},
        {"after the validity period", RC::CURRENT_TIME_AFTER_CERTIFICATE_VALIDITY_PERIOD,
         [&](std::uint32_t) { kovra::setBaseTime(kovra::time32Totime(p.ee->end) + 10); }, digestOf},
        {"expiry before the period", RC::EXPIRY_TIME_BEFORE_CERTIFICATE_VALIDITY_PERIOD, {},
         [&, this](std::uint32_t h) { return sign(h, SignerIdentifierType::DIGEST, {1}, start - 10'000'000); }},
        {"expiry after the period", RC::EXPIRY_TIME_AFTER_CERTIFICATE_VALIDITY_PERIOD, {},
         [&, this](std::uint32_t h) { return sign(h, SignerIdentifierType::DIGEST, {1}, end + 10'000'000); }},
        {"chain longer than the store knows", RC::INCORRECT_REQUESTED_CERTIFICATE_CHAIN_LENGTH_FOR_IMPLEMENTATION,
         [this](std::uint32_t) { profile.sending.simpleSignerIdentifierPolicy.signerIdentifierCertChainLength = 5; },
         [this](std::uint32_t h) { return sign(h, SignerIdentifierType::CERTIFICATE); }},
        {"issuer gone: the last check finds no chain", RC::NOT_ENOUGH_INFORMATION_TO_CONSTRUCT_CHAIN,
         [&, this](std::uint32_t) {
             // With both gone, the signer has to add the signing certificate again, as
             // UnknownSigningCertificateIsAdded shows, but now finds no issuer for it.
             ssme->deleteCertificate(kovra::CertIdType::CERTIFICATE, oerOf(lastEe));
             ssme->deleteCertificate(kovra::CertIdType::CERTIFICATE, oerOf(p.ca));
         },
         digestOf},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new certificate per case, because withStatus changes the stored entry: a certificate
        // marked Revoked would make the cases after it fail for the wrong reason.
        lastEe = testpki::CertBuilder::endEntity(p.ca).build();
        const std::uint32_t h = certifiedHandle(lastEe);
        profile = {};
        if (c.prepare)
            c.prepare(h);
        const auto result = c.call(h);
        // The clock goes back before anything else is done, so the next case builds its
        // certificate at the real time.
        kovra::setBaseTime(std::time(nullptr));
        EXPECT_EQ(result.resultCode, c.code) << kovra::SignData::convertResultCodeToString(result.resultCode);
        EXPECT_TRUE(result.signedData.empty());
        // Puts the CA back, since the handles used after the loop hold certificates issued by it.
        if (c.code == RC::NOT_ENOUGH_INFORMATION_TO_CONSTRUCT_CHAIN)
            ssme->addCertificate(oerOf(p.ca), false, false);
    }

    // Certificate or digest signers need a certificate; an encryption key does not sign.
    const std::uint32_t keyOnly = handleWithKeyOf(p.ee);
    EXPECT_EQ(sign(keyOnly, SignerIdentifierType::DIGEST).resultCode, RC::NO_CERTIFICATE_PROVIDED);
    EXPECT_EQ(sign(keyOnly, SignerIdentifierType::CERTIFICATE).resultCode, RC::NO_CERTIFICATE_PROVIDED);
    // This handle does have a certificate and the matching key, but the key is for encryption, so
    // the answer is INCORRECT_INPUT and not NO_CERTIFICATE_PROVIDED.
    const std::uint32_t encHandle = cmhs->cmhNew();
    ASSERT_TRUE(cmhs->cmhStoreCertificateAndKey(encHandle, oerOf(encryptionCert), oct(enc.privateKey()), false));
    EXPECT_EQ(sign(encHandle, SignerIdentifierType::DIGEST).resultCode, RC::INCORRECT_INPUT);

    // Outside the certificate's region (with the check switched on), inside it, and off.
    const std::uint32_t reg = certifiedHandle(regional);
    // 50 degrees north and east, thousands of kilometres from the circle. The same location is
    // refused with the check on and accepted with it off.
    signer->setLocation({500000000, 500000000, 0});
    EXPECT_EQ(sign(reg, SignerIdentifierType::DIGEST, {1}, 0, true).resultCode, RC::INVALID_GENERATION_LOCATION);
    EXPECT_EQ(sign(reg, SignerIdentifierType::DIGEST, {1}, 0, false).resultCode, RC::SUCCESS);
    // Ten units are one microdegree, a fraction of a metre from the centre and well within the
    // 1000 metres.
    signer->setLocation({10, 10, 0});
    EXPECT_EQ(sign(reg, SignerIdentifierType::DIGEST, {1}, 0, true).resultCode, RC::SUCCESS);

    // Misuse by the caller, an undefined signer type or an unknown handle, is raised as
    // SysException, unlike the conditions above that come back as result codes.
    EXPECT_THROW(sign(reg, static_cast<SignerIdentifierType>(3)), kovra::SysException);
    EXPECT_THROW(sign(999, SignerIdentifierType::DIGEST), kovra::SysException);
    EXPECT_EQ(kovra::SignData::convertResultCodeToString(RC::INCORRECT_REQUESTED_CERTIFICATE_CHAIN_LENGTH_FOR_IMPLEMENTATION),
              "INCORRECT_REQUESTED_CERTIFICATE_CHAIN_LENGTH_FOR_IMPLEMENTATION");
    EXPECT_EQ(kovra::SignData::convertResultCodeToString(static_cast<RC>(25)), "UNKNOWN");
}

// root -> caA (5 km circle) -> caB (no region) -> the station's certificate (no region), with the
// location check on: caA's region bounds the station. While caA is not stored (deleted, or evicted
// from the recent list) its region cannot be told and no location is inside; with caA back, the
// answers are those of the region again.
TEST_F(SignerTest, RegionHolderMissingFromTheStoreRefusesEveryLocation)
{
    using ssme_test::Removal;
    const testpki::TwoDLocation city = ssme_test::kCity.center;
    const testpki::TwoDLocation away = ssme_test::kAway.center;
    // Sets the position and signs with the location check on. The position stays in the signer
    // afterwards, so the later call without the check runs with the city position from the last
    // signAt.
    const auto signAt = [this](const testpki::TwoDLocation& where, std::uint32_t h) {
        signer->setLocation({where.latitude, where.longitude, 0});
        return sign(h, SignerIdentifierType::DIGEST, {1}, 0, true).resultCode;
    };
    // Each way of losing caA gets a newly built chain, so the second round does not meet leftovers
    // of the first.
    for (const Removal road : {Removal::Deleted, Removal::Evicted}) {
        SCOPED_TRACE(ssme_test::removalName(road));
        const auto [root, caA, caB, ee] = ssme_test::regionChain(std::nullopt);
        ASSERT_EQ(ssme->addTrustAnchor(oerOf(root)), kovra::AddTrustAnchorResult::Stored);
        add({caA, caB});
        const std::uint32_t h = certifiedHandle(ee);
        // The starting point: the region must tell the two places apart before caA is removed, or
        // the refusals below would prove nothing.
        ASSERT_EQ(signAt(away, h), RC::INVALID_GENERATION_LOCATION);
        ASSERT_EQ(signAt(city, h), RC::SUCCESS);

        remove(caA, road, caB, ee);
        EXPECT_EQ(signAt(away, h), RC::INVALID_GENERATION_LOCATION);
        // The telling check: this place was accepted a moment ago, so the refusal comes from the
        // missing region and not from the position.
        EXPECT_EQ(signAt(city, h), RC::INVALID_GENERATION_LOCATION);
        // Without the check, the station still signs.
        EXPECT_EQ(sign(h, SignerIdentifierType::DIGEST).resultCode, RC::SUCCESS);

        add({caA});
        EXPECT_EQ(signAt(away, h), RC::INVALID_GENERATION_LOCATION);
        EXPECT_EQ(signAt(city, h), RC::SUCCESS);
    }
}

// root -> caA (5 km circle) -> 33 CAs without a region -> the station's certificate (no region): the
// walk up to caA is longer than it may go, so the region cannot be told, even inside caA's circle.
// Each CA is verified under the one before, so that only the region walk is long.
TEST_F(SignerTest, RegionHolderBeyondTheWalkLimitRefusesEveryLocation)
{
    constexpr int kRegionless = 33;
    // The allowance of kRegionless + 2 = 35 matches the certificates below the root: caA, the 33
    // CAs and the station's own. This leaves room for the long chain in the root's permissions.
    const auto root = testpki::CertBuilder::root()
                          .issuePermissions(std::vector<testpki::GroupPermissions>{
                              testpki::GroupPermissions::all(1, kRegionless + 2)})
                          .build();
    // issuer moves down the chain: it starts as caA, the one certificate with a region, and after
    // the loop is the last CA without one, which issues the station's certificate.
    testpki::CertPtr issuer = testpki::CertBuilder::ca(root).region(ssme_test::kCity).build();
    ASSERT_EQ(ssme->addTrustAnchor(oerOf(root)), kovra::AddTrustAnchorResult::Stored);
    add({issuer});
    ASSERT_EQ(verify(issuer), ssme_test::Verify::Verified);
    for (int i = 0; i < kRegionless; ++i) {
        issuer = testpki::CertBuilder::ca(issuer).build();
        add({issuer});
        ASSERT_EQ(verify(issuer), ssme_test::Verify::Verified);
    }
    const std::uint32_t h = certifiedHandle(testpki::CertBuilder::endEntity(issuer).build());
    // The centre of caA's circle, so the refusal below cannot be blamed on the position.
    signer->setLocation({ssme_test::kCity.center.latitude, ssme_test::kCity.center.longitude, 0});
    EXPECT_EQ(sign(h, SignerIdentifierType::DIGEST, {1}, 0, true).resultCode, RC::INVALID_GENERATION_LOCATION);
    // Same handle, same place, check off: success shows that the long chain itself does not stop
    // the signer.
    EXPECT_EQ(sign(h, SignerIdentifierType::DIGEST, {1}, 0, false).resultCode, RC::SUCCESS);
}

// The input is judged before the handle: nothing to sign is MISSING_INPUT whatever the handle,
// even one that does not exist.
TEST_F(SignerTest, MissingInputComesBeforeTheHandle)
{
    // A number well away from the handle just issued. The last expectation confirms that it does
    // not exist, because with a payload the same number raises SysException.
    const std::uint32_t unknown = cmhs->cmhNew() + 1000;
    EXPECT_EQ(sign(unknown, SignerIdentifierType::DIGEST, {}).resultCode, RC::MISSING_INPUT);
    EXPECT_EQ(sign(unknown, SignerIdentifierType::SELF, {}).resultCode, RC::MISSING_INPUT);
    EXPECT_THROW(sign(unknown, SignerIdentifierType::DIGEST), kovra::SysException);
}

// A certificate the store does not know yet is added (not verified) and signing goes on.
TEST_F(SignerTest, UnknownSigningCertificateIsAdded)
{
    const auto p = pki();
    const std::uint32_t h = certifiedHandle(p.ee);
    // The handle keeps its certificate; just the store forgets it. The status check that follows
    // makes sure the signer really starts without the entry.
    ssme->deleteCertificate(kovra::CertIdType::CERTIFICATE, oerOf(p.ee));
    ASSERT_EQ(statusOf(p.ee), Status::CertificateNotFound);
    const auto result = sign(h, SignerIdentifierType::DIGEST);
    ASSERT_EQ(result.resultCode, RC::SUCCESS);
    // Tests merely that an entry exists again, since the certificate is added without being
    // verified and its exact status is not the point here.
    EXPECT_NE(statusOf(p.ee), Status::CertificateNotFound);
    expectVerifies(result.signedData, p.ee->key, p.ee->hash);
}

}  // namespace
}  // namespace sds_test
