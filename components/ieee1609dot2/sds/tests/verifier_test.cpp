// The verification road: test-PKI messages (signed with OpenSSL) preprocessed and verified through a
// test-PKI chain to the trust anchor, and a table of mutated messages reaching each result code.
#include <functional>
#include <string>
#include <vector>

#include "verify_road_support.h"

namespace {

using namespace road_test;
using ssme_test::oct;
using ssme_test::oerOf;
using testpki::Duration;
using testpki::Time64;

// Time64 values count microseconds, so ten seconds from now is time64Now() + 10 * 1000000. The
// certificate validities and CRL times below are in whole seconds and don't use this factor.
constexpr std::uint64_t kSecond = 1000000;

// The preprocessor and the verifier work on one shared certificate store, *ssme. Preprocessing
// puts the certificates a message carries into that store, and the verifier looks the signer up
// there, so a test that skips preprocessing sees the signer as unknown.
class VerifierTest : public ssme_test::TrustTest {
protected:
    void SetUp() override
    {
        // Options are reset before the verifier is built and again after tear-down, so checks a
        // test switches off through changeOptions don't carry over into the next one.
        resetOptions();
        TrustTest::SetUp();
        verifier = std::make_unique<kovra::refactoring::StandardVerifier>(*ssme);
        preprocessor = std::make_unique<kovra::StandardPreprocessor>(*ssme);
    }
    void TearDown() override
    {
        // Both objects were built on *ssme, so they are released before the base class tears its
        // state down.
        verifier.reset();
        preprocessor.reset();
        TrustTest::TearDown();
        resetOptions();
    }
    // Puts a fresh root and CA into the store, but leaves out the end entity. That one gets there
    // through the preprocessing of a message that carries it. EXPECT is used because the fatal
    // ASSERT macros need a function returning void.
    Pki installed(Curve c)
    {
        Pki p = Pki::make(c);
        EXPECT_EQ(ssme->addTrustAnchor(oerOf(p.root)), kovra::AddTrustAnchorResult::Stored);
        add({p.ca});  // the station knows its authorities' CA
        return p;
    }
    kovra::Preprocessing::Result preprocess(Message& m)
    {
        // m.psid is the PSID the caller expects, not one read from the message. Rows that change
        // it must do so before this call.
        return preprocessor->secureDataPreprocessing(m.data, 0, false, m.psid);
    }
    // What the secure data service does with a received message.
    ResultCode receive(Message& m)
    {
        // The preprocessing result is dropped on purpose: a failure here doesn't stop the flow,
        // and the verifier reports its own code. An unknown digest, for example, gives
        // UNKNOWN_CERTIFICATE here and SPDU_PARSING_CERTIFICATE_NOT_FOUND from the verifier.
        preprocess(m);
        return verifier->verifySignedData(m.request());
    }
    std::unique_ptr<kovra::refactoring::StandardVerifier> verifier;
    std::unique_ptr<kovra::StandardPreprocessor> preprocessor;
};

TEST_F(VerifierTest, EverySignerKindVerifiesThroughTheChainOnBothCurves)
{
    for (const Curve c : {Curve::NistP256, Curve::Sm2}) {
        SCOPED_TRACE(testpki::curveName(c));
        // The second curve must not find certificates the first one left in the store.
        ssme->clearCache();
        const Pki p = installed(c);

        Message byCert(SignedDataBuilder(p.ee).payload(testpki::bytes("first")).build().oer);
        const auto pre = preprocess(byCert);
        EXPECT_EQ(pre.resultCode, kovra::Preprocessing::ResultCode::SUCCESS);
        // The signer id is the certificate's HashedId8 read as an integer, so it can be predicted
        // from the test certificate.
        EXPECT_EQ(pre.signerId, kovra::v2x_base::convertHashedId8ToInt(oct(p.ee->hashedId8())));
        // This success is what makes the digest message below acceptable. Swapping the two would
        // give SPDU_PARSING_CERTIFICATE_NOT_FOUND, because a digest must name a certificate that
        // has already been verified.
        EXPECT_EQ(verifier->verifySignedData(byCert.request()), ResultCode::SUCCESS);

        // The end entity is verified now: a digest names it.
        Message byDigest(SignedDataBuilder(p.ee).signer(SignerKind::Digest).build().oer);
        EXPECT_EQ(preprocess(byDigest).signerId, pre.signerId);
        EXPECT_EQ(verifier->verifySignedData(byDigest.request()), ResultCode::SUCCESS);

        const auto key = testpki::Key::generate(c);
        Message bySelf(SignedDataBuilder::self(key).psid(kPsid).build().oer);
        // A self-signed message names no certificate, so the verification key has to come from the
        // caller.
        bySelf.selfKey = keyOf(key);
        EXPECT_EQ(receive(bySelf), ResultCode::SUCCESS);
        // Another key is not the signer's.
        Message otherKey(SignedDataBuilder::self(key).psid(kPsid).build().oer);
        otherKey.selfKey = keyOf(testpki::Key::generate(c));
        EXPECT_EQ(receive(otherKey), ResultCode::SPDU_CRYPTO_VERIFICATION_FAILURE);
    }
}

// What a row may change besides its message.
struct Env {
    // References, not copies: a row's adjust step changes the very store and verifier that will
    // judge its message. An Env must therefore be made after the verifier has been replaced for
    // the row.
    kovra::StationSecurityManagementEntity& ssme;
    kovra::refactoring::StandardVerifier& verifier;
    // In seconds, like the CRL times computed from it.
    std::uint32_t now;
};

// One mutated message per row; the store holds the anchor (and what the row adds).
struct Row {
    std::string what;
    // The one code verifySignedData must return. It is compared exactly, so a row whose message
    // has two faults also pins down which check comes first.
    ResultCode expected;
    // Runs once per curve with the freshly installed PKI, and returns the encoded message.
    // Certificates made here are not in the store until preprocessing reads them from the message.
    std::function<testpki::Bytes(const Pki&)> build;
    // Runs on the decoded message before preprocessing, for what the bytes can't express: the
    // caller's inputs, the profile, the station's position, revocations. It may be left empty, and
    // the loop tests for that.
    std::function<void(Message&, Env&, const Pki&)> adjust = {};
};

TEST_F(VerifierTest, MutatedMessagesReachEachResultCode)
{
    using testpki::Region;
    // A function rather than a value, so the time is read when a row builds its certificate and
    // not when the table is made. The rows capture it by reference, which holds because they are
    // used inside this test alone.
    const auto soon = [] { return testpki::time32Now(); };
    // Without further calls the message carries the signer's certificate and a generation time but
    // no expiry or location. Several rows rest on this, such as the one where the caller supplies
    // a second generation time.
    const auto signedBy = [](const CertPtr& ee) { return SignedDataBuilder(ee); };
    // An end entity under the test CA with its own validity / permissions.
    const auto eeWith = [](const Pki& p, std::function<void(CertBuilder&)> edit) {
        // The edit is applied before build(), so the finished certificate is signed over the
        // changed content and differs from p.ee in just that respect.
        auto b = CertBuilder::endEntity(p.ca);
        edit(b);
        return b.build();
    };
    const std::vector<Row> rows = {
        {"genuine", ResultCode::SUCCESS, [&](const Pki& p) { return signedBy(p.ee).build().oer; }},
        {"generation time in the header and from the caller", ResultCode::INCONSISTENT_INPUT_PARAMETERS,
         [&](const Pki& p) { return signedBy(p.ee).build().oer; },
         [](Message& m, Env&, const Pki&) { m.generationTime = testpki::time64Now(); }},
        {"expiry time in the header and from the caller", ResultCode::INCONSISTENT_INPUT_PARAMETERS,
         [&](const Pki& p) { return signedBy(p.ee).expiryTime(testpki::time64Now() + 10 * kSecond).build().oer; },
         [](Message& m, Env&, const Pki&) { m.expiryTime = testpki::time64Now() + 10 * kSecond; }},
        {"unsecured data", ResultCode::SPDU_PARSING_INVALID_INPUT,
         [](const Pki&) { return testpki::unsecuredData(testpki::Standard::Ieee, testpki::bytes("x")); }},
        {"signer certificate the store does not hold", ResultCode::SPDU_PARSING_INVALID_INPUT,
         [&](const Pki& p) { return signedBy(eeWith(p, [](CertBuilder&) {})).build().oer; },
         [](Message& m, Env&, const Pki&) { m.profile.receiving.usePreprocessing = false; }},
        {"digest of a certificate never verified", ResultCode::SPDU_PARSING_CERTIFICATE_NOT_FOUND,
         [&](const Pki& p) { return signedBy(p.ee).signer(SignerKind::Digest).build().oer; }},
        {"no generation time with replay detection", ResultCode::SPDU_PARSING_GENERATION_TIME_NOT_AVAILABLE,
         [&](const Pki& p) { return signedBy(p.ee).generationTime(std::nullopt).build().oer; }},
        {"latitude marked unavailable", ResultCode::SPDU_PARSING_LOCATION_NOT_AVAILABLE,
         [&](const Pki& p) { return signedBy(p.ee).location(900000001, 1210000000, 0).build().oer; },
         [](Message& m, Env&, const Pki&) { m.profile.receiving.relevance.generationLocationDistance = true; }},
        {"chain to a root that is no trust anchor", ResultCode::SPDU_CERTIFICATE_CHAIN_ENDED_AT_UNTRUSTED_ROOT,
         [&](const Pki&) {
             // This PKI is complete and correctly signed but its root is not installed. The
             // message carries the whole chain up to the root, so no link is missing and the
             // absent anchor alone decides the result.
             const Pki other = Pki::make(Curve::NistP256);
             return signedBy(other.ee).chain({other.ee, other.ca, other.root}).build().oer;
         }},
        {"chain longer than the profile allows", ResultCode::SPDU_CERTIFICATE_CHAIN_WAS_TOO_LONG_FOR_IMPLEMENTATION,
         [&](const Pki& p) { return signedBy(p.ee).chain({p.ee, p.ca}).build().oer; },
         [](Message& m, Env&, const Pki&) { m.profile.receiving.maximumFullCertificateChainLength = 1; }},
        {"revoked signer", ResultCode::SPDU_CERTIFICATE_CERTIFICATE_REVOKED,
         [&](const Pki& p) { return signedBy(p.ee).chain({p.ee, p.ca}).build().oer; },
         [](Message&, Env& t, const Pki& p) {
             const OctStr craca = oct(p.ca->hashedId3());
             // The revocation names the end entity by HashedId10, and its CRL by the CA's
             // HashedId3 and series 1. The addRevocationInfo call must use the same pair. A failed
             // ASSERT leaves this lambda but not the test, so the row is still evaluated.
             ASSERT_TRUE(t.ssme.addHashIdBasedRevocation({oct(p.ee->hashedId10())}, craca, 1, p.ee->end));
             // Issued a minute ago with the next one due in an hour, so the CRL is current and the
             // row reaches "revoked" and not "overdue".
             t.ssme.addRevocationInfo(kovra::CRLType::FULL, 1, craca, t.now - 60, t.now + 3600);
         }},
        {"revocation information overdue", ResultCode::SPDU_CERTIFICATE_OVERDUE_CRL,
         [&](const Pki& p) { return signedBy(p.ee).chain({p.ee, p.ca}).build().oer; },
         [](Message&, Env& t, const Pki& p) {
             // The CRL was due for renewal 60 seconds ago. No certificate is revoked here: stale
             // information for the CA's series is enough to refuse the signer.
             t.ssme.addRevocationInfo(kovra::CRLType::FULL, 1, oct(p.ca->hashedId3()), t.now - 7200,
                                       t.now - 60);
         }},
        {"PSID the CA may not grant", ResultCode::SPDU_CERTIFICATE_INCONSISTENT_CHAIN_PERMISSIONS,
         [&](const Pki& p) {
             // A separate CA whose issue permissions name kPsid alone. The end entity below claims
             // 0x21, which its own certificate grants but its issuer could not.
             const auto ca = CertBuilder::ca(p.root)
                                 .issuePermissions(std::vector<testpki::GroupPermissions>{
                                     testpki::GroupPermissions::only({{kPsid, std::nullopt}}, 1, 0)})
                                 .build();
             const auto ee = CertBuilder::endEntity(ca)
                                 .appPermissions(std::vector<testpki::PsidSsp>{{0x21, std::nullopt}})
                                 .build();
             // Header, certificate and caller all say 0x21, so the PSID comparisons agree and the
             // chain permissions are the one thing left to fail. The CA is carried along because
             // installed() did not store it.
             return signedBy(ee).psid(0x21).chain({ee, ca}).build().oer;
         },
         [](Message& m, Env&, const Pki&) { m.psid = 0x21; }},
        {"hash algorithm of another signature", ResultCode::SPDU_CRYPTO_UNSUPPORTED_HASH_ALGORITHM,
         [&](const Pki& p) { return signedBy(p.ee).build().oer; },
         [](Message& m, Env&, const Pki&) { m.signedData().hashId = 1; /* sha384 */ }},
        {"signature corrupted", ResultCode::SPDU_CRYPTO_VERIFICATION_FAILURE,
         [&](const Pki& p) { return signedBy(p.ee).corruptSignature().build().oer; }},
        {"signer certificate signed by another key", ResultCode::SPDU_CRYPTO_VERIFICATION_FAILURE,
         [&](const Pki& p) {
             // The new key is on the CA's own curve, so the certificate still decodes and finds
             // its issuer. The fault shows up when the signature is checked, unlike in the next
             // row.
             const auto ee = eeWith(p, [&](CertBuilder& b) { b.signWith(testpki::Key::generate(p.ca->curve)); });
             return signedBy(ee).build().oer;
         }},
        // Its issuer identifier and its signature name two algorithms: the certificate is refused
        // as it is read.
        {"signer certificate signed with another algorithm than its issuer's", ResultCode::SPDU_PARSING_INVALID_INPUT,
         [&](const Pki& p) {
             // Takes whichever curve the CA does not use, so the mismatch exists in both passes of
             // the loop.
             const Curve other = p.ca->curve == Curve::Sm2 ? Curve::NistP256 : Curve::Sm2;
             const auto ee = eeWith(p, [&](CertBuilder& b) { b.signWith(testpki::Key::generate(other)); });
             return signedBy(ee).build().oer;
         }},
        {"generated before the certificate's start", ResultCode::SPDU_CONSISTENCY_FUTURE_CERTIFICATE_AT_GENERATION_TIME,
         [&](const Pki& p) {
             // Valid since 5 seconds ago, so the certificate is good now, while the message claims
             // to be 20 seconds old: 15 seconds before the certificate's start.
             const auto ee = eeWith(p, [&](CertBuilder& b) { b.validity(soon() - 5, Duration::hours(1)); });
             return signedBy(ee).generationTime(testpki::time64Now() - 20 * kSecond).build().oer;
         }},
        {"generated after the certificate's end", ResultCode::SPDU_CONSISTENCY_EXPIRED_CERTIFICATE_AT_GENERATION_TIME,
         [&](const Pki& p) {
             // Started 3600 seconds ago and lasted 1800, so it ended half an hour before the
             // message's default generation time.
             const auto ee = eeWith(p, [&](CertBuilder& b) { b.validity(soon() - 3600, Duration::seconds(1800)); });
             return signedBy(ee).build().oer;
         }},
        {"expiry before the certificate's start", ResultCode::SPDU_CONSISTENCY_EXPIRY_DATE_TOO_EARLY,
         [&](const Pki& p) {
             // The certificate started 100 seconds ago and the expiry lies 200 seconds back, 100
             // seconds too early. The expiry also precedes the generation time, so the expected
             // code shows that the certificate's period is compared before the two header times.
             const auto ee = eeWith(p, [&](CertBuilder& b) { b.validity(soon() - 100, Duration::hours(1)); });
             return signedBy(ee).expiryTime(testpki::time64Now() - 200 * kSecond).build().oer;
         }},
        {"expiry after the certificate's end", ResultCode::SPDU_CONSISTENCY_EXPIRY_DATE_TOO_LATE,
         [&](const Pki& p) {
             // Two hours from a start one hour ago end one hour from now. An expiry two hours
             // ahead is an hour past that, while the generation time still fits.
             const auto ee = eeWith(p, [&](CertBuilder& b) { b.validity(soon() - 3600, Duration::hours(2)); });
             return signedBy(ee).expiryTime(testpki::time64Now() + 7200 * kSecond).build().oer;
         }},
        {"required generation location missing", ResultCode::SPDU_CONSISTENCY_NO_LOCATION,
         [&](const Pki& p) { return signedBy(p.ee).build().oer; },
         [](Message& m, Env& t, const Pki&) {
             // Neither the header nor the caller gives a location. The distance test is switched
             // on and the station's position set as well, so the row shows that the consistency
             // step reports the gap before relevance is judged.
             m.profile.receiving.consistency.generationLocation = true;
             m.profile.receiving.relevance.generationLocationDistance = true;
             t.verifier.setLocation({310000000, 1210000000, 0});
         }},
        {"PSID the signer may not use", ResultCode::SPDU_CONSISTENCY_UNAUTHORIZED_PSID,
         [&](const Pki& p) { return signedBy(p.ee).psid(0x21).build().oer; },
         [](Message& m, Env&, const Pki&) { m.psid = 0x21; }},
        {"CA certificate signing data", ResultCode::SPDU_CONSISTENCY_UNAUTHORIZED_PSID,
         [&](const Pki& p) { return signedBy(p.ca).build().oer; }},
        {"header expiry before generation", ResultCode::SPDU_INTERNAL_CONSISTENCY_EXPIRY_TIME_BEFORE_GENERATION_TIME,
         [&](const Pki& p) {
             // The clock is read once, so the expiry is exactly one microsecond before the
             // generation. Two readings would blur the boundary.
             const Time64 t = testpki::time64Now();
             return signedBy(p.ee).generationTime(t).expiryTime(t - 1).build().oer;
         }},
        {"header PSID is not the caller's", ResultCode::SPDU_LOCAL_CONSISTENCY_PSIDS_DONT_MATCH,
         [&](const Pki& p) {
             // The signer may use both PSIDs, so it is authorised for the header's 0x21. The
             // caller's PSID keeps its default, and that difference is what must be refused.
             const auto ee = eeWith(p, [](CertBuilder& b) {
                 b.appPermissions(std::vector<testpki::PsidSsp>{{kPsid, std::nullopt}, {0x21, std::nullopt}});
             });
             return signedBy(ee).psid(0x21).build().oer;
         }},
        {"generated too long ago", ResultCode::SPDU_RELEVANCE_GENERATION_TIME_TOO_FAR_IN_PAST,
         [&](const Pki& p) { return signedBy(p.ee).generationTime(testpki::time64Now() - 120 * kSecond).build().oer; }},
        {"generated too far ahead", ResultCode::SPDU_RELEVANCE_GENERATION_TIME_TOO_FAR_IN_FUTURE,
         [&](const Pki& p) { return signedBy(p.ee).generationTime(testpki::time64Now() + 90 * kSecond).build().oer; }},
        {"expired message", ResultCode::SPDU_RELEVANCE_EXPIRY_TIME_IN_PAST,
         [&](const Pki& p) {
             // Generated two seconds ago and expired one second ago: the header times are in the
             // right order, so just the comparison with the present can fail.
             const Time64 t = testpki::time64Now();
             return signedBy(p.ee).generationTime(t - 2 * kSecond).expiryTime(t - kSecond).build().oer;
         }},
        {"too far away", ResultCode::SPDU_RELEVANCE_LOCATION_TOO_DISTANT,
         [&](const Pki& p) { return signedBy(p.ee).location(320000000, 1210000000, 0).build().oer; },
         [](Message& m, Env& t, const Pki&) {
             // The distance test needs both this switch and a station position. Coordinates are in
             // tenths of a microdegree, so the message at 320000000 is at 32 degrees north and the
             // station at 31, roughly 111 km apart.
             m.profile.receiving.relevance.generationLocationDistance = true;
             t.verifier.setLocation({310000000, 1210000000, 0});
         }},
        {"signer certificate expired now", ResultCode::SPDU_RELEVANCE_CERTIFICATE_EXPIRED,
         [&](const Pki& p) {
             // The certificate ran for one hour from two hours ago, so it ended an hour ago. With
             // a generation time in the header, the consistency step would refuse the message
             // first, so it is left out. Replay detection would then demand one, so adjust turns
             // that off.
             const auto ee = eeWith(p, [&](CertBuilder& b) { b.validity(soon() - 7200, Duration::hours(1)); });
             return signedBy(ee).generationTime(std::nullopt).build().oer;
         },
         [](Message& m, Env&, const Pki&) { m.profile.receiving.relevance.replayDetect = false; }},
    };
    for (const Curve c : {Curve::NistP256, Curve::Sm2}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(testpki::curveName(c)) + ": " + row.what);
            // Rows leave revocations, CRL data and certificates behind in the store. Clearing it
            // keeps one row from deciding the next.
            ssme->clearCache();
            // A position given through setLocation stays with the verifier, so each row gets a new
            // one that knows no position.
            verifier = std::make_unique<kovra::refactoring::StandardVerifier>(*ssme);
            Pki p = installed(c);
            Message m(row.build(p));
            Env env{*ssme, *verifier, now()};
            // This has to come before preprocessing, which reads m.psid, and before the test of
            // usePreprocessing, which a row may have switched off.
            if (row.adjust)
                row.adjust(m, env, p);
            // Without this step the carried certificate never enters the store, which is the whole
            // fault of the row "signer certificate the store does not hold".
            if (m.profile.receiving.usePreprocessing)
                preprocess(m);
            EXPECT_EQ(verifier->verifySignedData(m.request()), row.expected);
        }
    }
}

TEST_F(VerifierTest, OnlyAVerifiedSignatureEntersTheReplayTable)
{
    const Pki p = installed(Curve::NistP256);
    const auto genuine = SignedDataBuilder(p.ee).build();
    // A forged copy: the genuine signature over changed data.
    Message forged(genuine.oer);
    // One microsecond is enough to break the signature, while the times stay plausible. The
    // signature itself remains the genuine one.
    forged.signedData().tbsData.headerInfo.generationTime += 1;
    // The forgery comes first on purpose. If its signature were recorded before being verified,
    // the genuine message below would be refused as a replay.
    EXPECT_EQ(receive(forged), ResultCode::SPDU_CRYPTO_VERIFICATION_FAILURE);

    Message first(genuine.oer);
    EXPECT_EQ(receive(first), ResultCode::SUCCESS);
    Message again(genuine.oer);
    EXPECT_EQ(receive(again), ResultCode::SPDU_RELEVANCE_REPLAYED_SPDU);
    // Replay detection off: the copy passes.
    Message relaxed(genuine.oer);
    // The signature is still in the table at this point, so it is the profile's switch that lets
    // the copy pass.
    relaxed.profile.receiving.relevance.replayDetect = false;
    EXPECT_EQ(receive(relaxed), ResultCode::SUCCESS);
}

TEST_F(VerifierTest, CarriedCopyOfAStoredCertificateIsJudgedOnItsOwn)
{
    const Pki p = installed(Curve::NistP256);
    Message genuine(SignedDataBuilder(p.ee).build().oer);
    // Leaves p.ee in the store as verified, the state an altered copy might try to lean on.
    ASSERT_EQ(receive(genuine), ResultCode::SUCCESS);

    // The key holder claims another PSID with a copy of its certificate that no CA signed.
    const auto altered = CertBuilder::endEntity(p.ca)
                             .key(p.ee->key)
                             .appPermissions(std::vector<testpki::PsidSsp>{
                                 {kPsid, testpki::Ssp::bitmap({0xFF})}, {0x21, testpki::Ssp::bitmap({0x80})}})
                             .signWith(p.ee->key)
                             .build();
    // The message's own signature is valid under this key. What must fail is the signature on the
    // certificate, so a verifier that looked at the key alone would accept the message.
    Message forged(SignedDataBuilder(altered).psid(0x21).build().oer);
    forged.psid = 0x21;
    const auto pre = preprocess(forged);
    // The changed content gives another HashedId8, so the copy is a separate entry and does not
    // inherit the verified status of p.ee.
    EXPECT_EQ(pre.signerId, kovra::v2x_base::convertHashedId8ToInt(oct(altered->hashedId8())));
    EXPECT_NE(pre.signerId, kovra::v2x_base::convertHashedId8ToInt(oct(p.ee->hashedId8())));
    EXPECT_EQ(verifier->verifySignedData(forged.request()), ResultCode::SPDU_CRYPTO_VERIFICATION_FAILURE);
}

TEST_F(VerifierTest, SwitchedOffChecks)
{
    const Pki p = installed(Curve::NistP256);
    // A parse failure never passes, whatever the options say.
    changeOptions([](auto& opts) {
        opts.parseValidity = false;
        opts.chainConsistency = opts.dataConsistency = opts.dataRelevance = opts.dataSignature = false;
    });
    Message unsecured(testpki::unsecuredData(testpki::Standard::Ieee, testpki::bytes("x")));
    EXPECT_EQ(verifier->verifySignedData(unsecured.request()), ResultCode::SPDU_PARSING_INVALID_INPUT);
    // This message is well formed, but it was not preprocessed, so its signer is unknown to the
    // store.
    Message unknown(SignedDataBuilder(p.ee).build().oer);
    EXPECT_EQ(verifier->verifySignedData(unknown.request()), ResultCode::SPDU_PARSING_INVALID_INPUT);

    // Signature check off: a corrupted signature passes and is not remembered.
    resetOptions();
    changeOptions([](auto& opts) { opts.dataSignature = false; });
    const auto corrupted = SignedDataBuilder(p.ee).corruptSignature().build();
    Message bad(corrupted.oer);
    EXPECT_EQ(receive(bad), ResultCode::SUCCESS);
    resetOptions();
    Message badAgain(corrupted.oer);
    // The same bytes again, with all checks back on. A result of SPDU_RELEVANCE_REPLAYED_SPDU
    // would mean the unchecked signature had been recorded in the first round.
    EXPECT_EQ(receive(badAgain), ResultCode::SPDU_CRYPTO_VERIFICATION_FAILURE);

    // Digest of an unverified certificate: the ignored parse failure goes on without a signer,
    // which the chain refuses, the consistency step cannot judge, and the signature check fails.
    changeOptions([](auto& opts) { opts.parseValidity = false; });
    Message digest(SignedDataBuilder(CertBuilder::endEntity(p.ca).build()).signer(SignerKind::Digest).build().oer);
    EXPECT_EQ(verifier->verifySignedData(digest.request()), ResultCode::SPDU_CERTIFICATE_CHAIN_ENDED_AT_UNTRUSTED_ROOT);
    // Each changeOptions call edits the current options, so the switches add up: parsing and chain
    // are off here, and consistency joins them below. The same message thus gets one step further
    // each time.
    changeOptions([](auto& opts) { opts.chainConsistency = false; });
    // With no signer there is no certificate to compare the message with, so the consistency step
    // throws instead of returning a code.
    EXPECT_THROW(verifier->verifySignedData(digest.request()), std::logic_error);
    changeOptions([](auto& opts) { opts.dataConsistency = false; });
    EXPECT_EQ(verifier->verifySignedData(digest.request()), ResultCode::SPDU_CRYPTO_VERIFICATION_FAILURE);
}

// The checks are those of the request's station, else the verifier's own: two stations on one
// verifier each decide by their own, and nothing the process holds elsewhere changes that.
TEST_F(VerifierTest, EachRequestIsCheckedByItsOwnOptions)
{
    const Pki p = installed(Curve::NistP256);
    kovra::config::SecurityServicesConfig::VerificationOptions lax;
    lax.dataSignature = false;
    // One corrupted message serves all runs. Where the signature check is off it passes, otherwise
    // it fails, so the result tells which options were used. It is not reported as a replay,
    // because no run verifies its signature.
    const auto corrupted = SignedDataBuilder(p.ee).corruptSignature().build();
    const auto run = [&](kovra::refactoring::StandardVerifier& v, const auto* options, bool async) {
        Message m(corrupted.oer);
        preprocess(m);
        auto request = m.request();
        // A null pointer means the request brings no options, and the verifier falls back on its
        // own.
        request.options = options;
        // The asynchronous call must return the same code directly, even with no subscriber to
        // notify.
        return async ? v.verifySignedDataAsync(request) : v.verifySignedData(request);
    };
    const kovra::config::SecurityServicesConfig::VerificationOptions strict;
    kovra::refactoring::StandardVerifier laxStation(*ssme, lax);
    for (const bool async : {false, true}) {
        SCOPED_TRACE(async ? "async, nobody subscribed" : "sync");
        EXPECT_EQ(run(*verifier, &lax, async), ResultCode::SUCCESS);
        EXPECT_EQ(run(*verifier, &strict, async), ResultCode::SPDU_CRYPTO_VERIFICATION_FAILURE);
        // The cast is needed because the lambda's const auto* parameter can't be deduced from a
        // plain nullptr.
        EXPECT_EQ(run(*verifier, static_cast<const decltype(lax)*>(nullptr), async),
                  ResultCode::SPDU_CRYPTO_VERIFICATION_FAILURE);
        EXPECT_EQ(run(laxStation, static_cast<const decltype(lax)*>(nullptr), async), ResultCode::SUCCESS);
        EXPECT_EQ(run(laxStation, &strict, async), ResultCode::SPDU_CRYPTO_VERIFICATION_FAILURE);
    }
}

TEST_F(VerifierTest, StationPositionUnknownSkipsTheDistanceTest)
{
    const Pki p = installed(Curve::NistP256);
    // At 32 degrees south, with the distance test on but no position set for the station. There is
    // nothing to measure against, so the message is accepted.
    Message far(SignedDataBuilder(p.ee).location(-320000000, 1210000000, 0).build().oer);
    far.profile.receiving.relevance.generationLocationDistance = true;
    EXPECT_EQ(receive(far), ResultCode::SUCCESS);
    // The longitudes differ by 50000, or 0.005 degrees, which at this latitude gives the distance
    // noted and stays within the profile's limit.
    verifier->setLocation({-320000000, 1210050000, 0});  // about 470 m
    Message near(SignedDataBuilder(p.ee).location(-320000000, 1210000000, 0).build().oer);
    near.profile = far.profile;
    EXPECT_EQ(receive(near), ResultCode::SUCCESS);
    // The caller's location, given as OER, counts like the header's.
    Message byCaller(SignedDataBuilder(p.ee).build().oer);
    byCaller.profile = far.profile;
    // One degree of latitude from the station, roughly 111 km. The header has no location here, so
    // the refusal proves that the caller's value was decoded and used.
    v2xasn::ASN1T_ThreeDLocation where{-330000000, 1210000000, 0};
    const auto oer = testpki::encode(where);
    byCaller.location = oct(oer);
    EXPECT_EQ(receive(byCaller), ResultCode::SPDU_RELEVANCE_LOCATION_TOO_DISTANT);
}

TEST_F(VerifierTest, PreprocessorResults)
{
    using PCode = kovra::Preprocessing::ResultCode;
    const Pki p = installed(Curve::NistP256);
    // The SSP bytes 0xA0 and 0x01 have two bits and one bit set, which is where the count of 3
    // below comes from. PSID 0x21 is granted without an SSP.
    const auto ee = CertBuilder::endEntity(p.ca)
                        .appPermissions(std::vector<testpki::PsidSsp>{{kPsid, testpki::Ssp::bitmap({0xA0, 0x01})},
                                                                      {0x21, std::nullopt}})
                        .build();
    Message m(SignedDataBuilder(ee).chain({ee, p.ca}).location(310000000, -1210000000, 17).build().oer);
    auto r = preprocess(m);
    EXPECT_EQ(r.resultCode, PCode::SUCCESS);
    // The content types seen in these tests are 1 for unsecured, 2 for signed and 3 for encrypted
    // data.
    EXPECT_EQ(r.contentType, 2u);
    EXPECT_EQ(r.psid, kPsid);
    EXPECT_NE(r.generationTime, 0u);
    EXPECT_EQ(r.generationLocation.longitude, -1210000000);
    EXPECT_EQ(r.generationLocation.elevation, 17);
    EXPECT_EQ(r.ssp.count(), 3u);
    // Both carried certificates are in the store, not verified.
    EXPECT_EQ(statusOf(ee), ssme_test::Status::NotYetVerified);
    EXPECT_EQ(statusOf(p.ca), ssme_test::Status::NotYetVerified);

    // The caller's PSID is held against the signer certificate's permissions, not the header. 0x22
    // is not among them and is refused, while 0x21 succeeds below although the header says kPsid.
    EXPECT_EQ(preprocessor->secureDataPreprocessing(m.data, 0, false, 0x22).resultCode, PCode::INCONSISTENT_PSID);
    const auto noSsp = preprocessor->secureDataPreprocessing(m.data, 0, false, 0x21);
    EXPECT_EQ(noSsp.resultCode, PCode::SUCCESS);
    EXPECT_TRUE(noSsp.ssp.none());

    Message unknownDigest(SignedDataBuilder(CertBuilder::endEntity(p.ca).build()).signer(SignerKind::Digest).build().oer);
    EXPECT_EQ(preprocess(unknownDigest).resultCode, PCode::UNKNOWN_CERTIFICATE);
    Message encrypted(testpki::unsecuredData(testpki::Standard::Ieee, testpki::bytes("x")));
    EXPECT_EQ(preprocess(encrypted).contentType, 1u);
    // An std::any holding some other type must give a result code, not a bad_any_cast.
    EXPECT_EQ(preprocessor->secureDataPreprocessing(std::any(5), 0, false, 1).resultCode, PCode::INVALID_INPUT);
}

}  // namespace

namespace {

TEST_F(VerifierTest, HeaderGenerationAndExpiryMayBeEqual)
{
    const Pki p = installed(Curve::NistP256);
    // A few seconds ahead, inside the profile's future window: the relevance tests pass as well.
    const Time64 t = testpki::time64Now() + 5 * kSecond;
    Message equal(SignedDataBuilder(p.ee).generationTime(t).expiryTime(t).build().oer);
    EXPECT_EQ(receive(equal), ResultCode::SUCCESS);
    Message earlier(SignedDataBuilder(p.ee).generationTime(t).expiryTime(t - 1).build().oer);
    // One microsecond less is refused, so the boundary lies exactly at equality.
    EXPECT_EQ(receive(earlier), ResultCode::SPDU_INTERNAL_CONSISTENCY_EXPIRY_TIME_BEFORE_GENERATION_TIME);
}

TEST_F(VerifierTest, ReplayIsRememberedNoLongerThanTheCallersExpiry)
{
    // Stays in scope to the end of the test, because the clock is moved forward below.
    const kovra::HeldSystemTime held;
    const Pki p = installed(Curve::NistP256);
    // Taken from the station's own clock, the one setBaseTime shifts, so the message's age follows
    // the jump.
    const Time64 generated = kovra::getTime64();
    // No expiry in the header; the caller's expiry is 2 s away, the validity period 60 s.
    const auto genuine = SignedDataBuilder(p.ee).generationTime(generated).build();
    const auto arrive = [&] {
        Message m(genuine.oer);
        // With this check left on, the third arrival would be refused as expired, and it would not
        // show whether the replay entry is gone.
        m.profile.receiving.relevance.expiryTime = false;  // the copy is judged by replay alone
        // Allowed because the header has no expiry; giving both would be
        // INCONSISTENT_INPUT_PARAMETERS. The entry then lasts to 2 s after generation, so it has
        // lapsed at 10 s, where the 60 s validity period would have kept it.
        m.expiryTime = generated + 2 * kSecond;
        return receive(m);
    };
    ASSERT_EQ(arrive(), ResultCode::SUCCESS);
    EXPECT_EQ(arrive(), ResultCode::SPDU_RELEVANCE_REPLAYED_SPDU);
    // 10 s later the caller's expiry has passed: the signature is forgotten, though generation
    // time plus the validity period is still ahead.
    kovra::setBaseTime(kovra::getTimeFromBaseTime(nullptr) + 10);
    EXPECT_EQ(arrive(), ResultCode::SUCCESS);
}

// The key of an implicit certificate exists only after the chain step has reconstructed it.
TEST_F(VerifierTest, MessagesSignedUnderImplicitCertificates)
{
    for (const Curve c : {Curve::NistP256, Curve::Sm2}) {
        SCOPED_TRACE(testpki::curveName(c));
        ssme->clearCache();
        const Pki p = installed(c);
        const auto ee = CertBuilder::endEntity(p.ca).implicit().build();

        Message byCert(SignedDataBuilder(ee).payload(testpki::bytes("implicit")).build().oer);
        // Verifying the carried certificate also leaves it usable by digest, which the next
        // message depends on.
        EXPECT_EQ(receive(byCert), ResultCode::SUCCESS);
        Message byDigest(SignedDataBuilder(ee).signer(SignerKind::Digest).build().oer);
        EXPECT_EQ(receive(byDigest), ResultCode::SUCCESS);
        // The same certificate under another key's signature.
        const auto other = CertBuilder::endEntity(p.ca).implicit().build();
        // The message names ee but is signed with the private key of a different implicit
        // certificate, so the key reconstructed for ee must not match.
        Message forged(SignedDataBuilder(ee).signWith(other->key).build().oer);
        EXPECT_EQ(receive(forged), ResultCode::SPDU_CRYPTO_VERIFICATION_FAILURE);

        // Stored before its issuer was known: the key can only come from the chain step.
        const auto laterCa = CertBuilder::ca(p.root).build();
        const auto early = CertBuilder::endEntity(laterCa).implicit().build();
        Message beforeIssuer(SignedDataBuilder(early).build().oer);
        // At this point laterCa is not in the store, so the end entity is stored without a known
        // issuer. Adding the CA before this call would lose the case under test.
        preprocess(beforeIssuer);
        add({laterCa});
        EXPECT_EQ(verifier->verifySignedData(beforeIssuer.request()), ResultCode::SUCCESS);
    }
}

TEST_F(VerifierTest, PreprocessorOnEncryptedSelfSignedAndRevokedSigners)
{
    using PCode = kovra::Preprocessing::ResultCode;
    const Pki p = installed(Curve::NistP256);

    // Encrypted: only the content type; a recipient the store does not know stays unknown.
    const auto recipient =
        CertBuilder::endEntity(p.ca).encryptionKey(testpki::Key::generate(Curve::NistP256)).build();
    Message encrypted(testpki::EncryptedDataBuilder().to(testpki::Recipient::certificate(recipient)).build().oer);
    const auto enc = preprocess(encrypted);
    EXPECT_EQ(enc.resultCode, PCode::SUCCESS);
    EXPECT_EQ(enc.contentType, 3u);
    // PSID, signer and times lie inside the encrypted part, so they stay zero instead of being
    // reported as errors.
    EXPECT_EQ(enc.psid, 0u);
    EXPECT_EQ(enc.signerId, 0u);
    EXPECT_EQ(enc.generationTime, 0u);
    EXPECT_EQ(enc.expiryTime, 0u);
    EXPECT_TRUE(enc.ssp.none());
    // The recipient was named in the message, but preprocessing must not create a store entry for
    // it.
    EXPECT_EQ(statusOf(recipient), ssme_test::Status::CertificateNotFound);

    // Self-signed: the header, no signer.
    const auto key = testpki::Key::generate(Curve::NistP256);
    const Time64 t = testpki::time64Now();
    Message self(SignedDataBuilder::self(key).psid(kPsid).generationTime(t).expiryTime(t + kSecond).build().oer);
    const auto s = preprocess(self);
    EXPECT_EQ(s.resultCode, PCode::SUCCESS);
    EXPECT_EQ(s.contentType, 2u);
    EXPECT_EQ(s.psid, kPsid);
    EXPECT_EQ(s.generationTime, t);
    EXPECT_EQ(s.expiryTime, t + kSecond);
    EXPECT_EQ(s.signerId, 0u);
    EXPECT_TRUE(s.ssp.none());

    // A digest of a stored certificate that a CRL revoked: found, with its SSP; judging it is the
    // verifier's business.
    const auto ee = CertBuilder::endEntity(p.ca)
                        .appPermissions(std::vector<testpki::PsidSsp>{{kPsid, testpki::Ssp::bitmap({0xA0, 0x01})}})
                        .build();
    Message first(SignedDataBuilder(ee).chain({ee, p.ca}).build().oer);
    // The signer has to be verified before it is revoked. Otherwise the refusal at the end could
    // be blamed on a certificate that was never verified.
    ASSERT_EQ(receive(first), ResultCode::SUCCESS);
    const OctStr craca = oct(p.ca->hashedId3());
    ASSERT_TRUE(ssme->addHashIdBasedRevocation({oct(ee->hashedId10())}, craca, 1, ee->end));
    ssme->addRevocationInfo(kovra::CRLType::FULL, 1, craca, now() - 60, now() + 3600);
    ASSERT_EQ(statusOf(ee), ssme_test::Status::Revoked);
    Message byDigest(SignedDataBuilder(ee).signer(SignerKind::Digest).build().oer);
    const auto d = preprocess(byDigest);
    EXPECT_EQ(d.resultCode, PCode::SUCCESS);
    EXPECT_EQ(d.signerId, kovra::v2x_base::convertHashedId8ToInt(oct(ee->hashedId8())));
    EXPECT_EQ(d.ssp.count(), 3u);
    // A digest resolves to verified certificates, and revocation has taken that status away, so
    // the verifier answers "not found". The table's revoked signer, which carries its chain, gets
    // SPDU_CERTIFICATE_CERTIFICATE_REVOKED instead.
    EXPECT_EQ(verifier->verifySignedData(byDigest.request()), ResultCode::SPDU_PARSING_CERTIFICATE_NOT_FOUND);
}

}  // namespace
