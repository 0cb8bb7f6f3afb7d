// Verification checks: tables of the Part's bounds, and the signer look-ups over a certificate
// store holding test-PKI certificates.
#include <gtest/gtest.h>

#include <ctime>

#include "quern/time_util.h"
#include "sds/sds_verifier_utils.h"
#include "sds_test_support.h"

namespace sds_test {
namespace {

namespace u = kovra::sds_verifier_utils;
using RC = kovra::sec_params::SignedDataVerification::Confirm::ResultCode;
using V = kovra::VerifyCertificate::ResultCode;
using kovra::ThreeDLocation;

// The conversion is lossy. Unsupported critical fields, an invalid encoding and an unlisted value
// share one result, so a caller cannot tell them apart afterwards.
TEST(VerifierUtils, StoreResultsAsVerificationResults)
{
    // The last row casts 99 to the enumeration, so a store result without a row of its own has to
    // reach a fallback that reports an error. Without that row, a conversion answering SUCCESS by
    // default would go unnoticed.
    const std::vector<std::pair<V, RC>> table = {
        {V::Verified, RC::SUCCESS},
        {V::NoTrustAnchor, RC::SPDU_CERTIFICATE_CHAIN_ENDED_AT_UNTRUSTED_ROOT},
        {V::ChainTooLongForImplementation, RC::SPDU_CERTIFICATE_CHAIN_WAS_TOO_LONG_FOR_IMPLEMENTATION},
        {V::NotCryptographicallyValid, RC::SPDU_CRYPTO_VERIFICATION_FAILURE},
        {V::InconsistentPermissionsInChain, RC::SPDU_CERTIFICATE_INCONSISTENT_CHAIN_PERMISSIONS},
        {V::Revoked, RC::SPDU_CERTIFICATE_CERTIFICATE_REVOKED},
        {V::Dubious, RC::SPDU_CERTIFICATE_OVERDUE_CRL},
        {V::UnsupportedCriticalInformationFields, RC::SPDU_CERTIFICATE_CHAIN_NOT_ENOUGH_INFORMATION_TO_CONSTRUCT_CHAIN},
        {V::InvalidEncoding, RC::SPDU_CERTIFICATE_CHAIN_NOT_ENOUGH_INFORMATION_TO_CONSTRUCT_CHAIN},
        {static_cast<V>(99), RC::SPDU_CERTIFICATE_CHAIN_NOT_ENOUGH_INFORMATION_TO_CONSTRUCT_CHAIN},
    };
    for (const auto& [in, out] : table)
        EXPECT_EQ(u::convertSsmeRcToSdsRc(in), out) << static_cast<int>(in);
}

TEST(VerifierUtils, AlgorithmsToCurvesAndKeyKinds)
{
    using A = kovra::PubkeyAlgorithmType;
    using C = kovra::EccCurve;
    using K = kovra::PrivateKeyType;
    // The algorithm fixes both the curve and the use of the key. NIST P-256 therefore appears
    // twice, once as SIGNING and once as ENCRYPTION, and a mapping keyed on the curve alone could
    // not satisfy the table.
    const std::vector<std::tuple<A, C, K>> table = {
        {A::ecdsaNistP256withSha256, C::NISTP256, K::SIGNING},
        {A::ecdsaNistP384r1withSha384, C::NISTP384, K::SIGNING},
        {A::ecdsaBrainpoolP256r1withSha256, C::BRAINPOOLP256R1, K::SIGNING},
        {A::ecdsaBrainpoolP384r1withSha384, C::BRAINPOOLP384R1, K::SIGNING},
        {A::ecsigSm2256withSm3, C::SM2, K::SIGNING},
        {A::eciesNistP256, C::NISTP256, K::ENCRYPTION},
        {A::eciesBrainpoolP256r1, C::BRAINPOOLP256R1, K::ENCRYPTION},
        {A::ecencSm2256, C::SM2, K::ENCRYPTION},
    };
    for (const auto& [a, c, k] : table)
        EXPECT_EQ(kovra::algTypeToCFTypes(a), std::make_pair(c, k));
    // The cast value 8 must raise instead of falling back to some curve, since a key would
    // otherwise be handled on the wrong one.
    EXPECT_THROW(kovra::algTypeToCFTypes(static_cast<A>(8)), std::invalid_argument);
}

// Every header-time test on, a validity period of 30 s and no future allowed.
kovra::Profile headerTimesProfile()
{
    // Both periods are in seconds while the header times compared with them are in microseconds.
    // The flags are set here explicitly, so the tests do not rest on the defaults of Profile.
    kovra::Profile profile;
    auto& r = profile.receiving.relevance;
    r.generationTimeInPast = r.generationTimeInFuture = r.expiryTime = true;
    profile.receiving.validityPeriod = 30;
    profile.receiving.acceptableFutureDataPeriod = 0;
    return profile;
}

TEST(VerifierUtils, HeaderTimes)
{
    kovra::Profile profile = headerTimesProfile();
    // A reference into the profile, so the flags changed through it further down take effect in
    // the later calls.
    auto& r = profile.receiving.relevance;
    // Read once, while the library clock runs on during the test. The row two seconds ahead
    // therefore holds only if its check runs within two seconds of this line.
    const std::uint64_t now = kovra::getTime64();
    const std::uint64_t s = 1'000'000;
    struct Case {
        std::uint64_t generation, expiry;
        RC code;
    };
    // Margins of two seconds keep the table independent of the time the test takes.
    const std::vector<Case> cases = {
        {now - 28 * s, 0, RC::SUCCESS},
        {now - 32 * s, 0, RC::SPDU_RELEVANCE_GENERATION_TIME_TOO_FAR_IN_PAST},
        {now + 2 * s, 0, RC::SPDU_RELEVANCE_GENERATION_TIME_TOO_FAR_IN_FUTURE},
        {now, now + 10 * s, RC::SUCCESS},
        {now, now - 2 * s, RC::SPDU_RELEVANCE_EXPIRY_TIME_IN_PAST},
        // Without a generation time the expiry time still counts.
        {0, now - 2 * s, RC::SPDU_RELEVANCE_EXPIRY_TIME_IN_PAST},
        {0, 0, RC::SUCCESS},
    };
    // Zero stands for an absent time in both columns. Rows with expiry 0 are not taken as long
    // expired, and the row with two zeros passes although all three tests are on.
    for (const auto& c : cases)
        EXPECT_EQ(u::checkHeaderInfoOption(profile, c.generation, c.expiry), c.code) << c.generation << " " << c.expiry;

    // With the flags off, even times of 1 microsecond, far in the past on both counts, are
    // accepted.
    r.generationTimeInPast = r.generationTimeInFuture = r.expiryTime = false;
    EXPECT_EQ(u::checkHeaderInfoOption(profile, 1, 1), RC::SUCCESS);
    // Expiry is switched on alone, which shows that it does not depend on the two generation-time
    // flags.
    r.expiryTime = true;
    EXPECT_EQ(u::checkHeaderInfoOption(profile, 0, 1), RC::SPDU_RELEVANCE_EXPIRY_TIME_IN_PAST);
}

// Each bound at the very microsecond: the library clock held, so "now" is known exactly.
TEST(VerifierUtils, HeaderTimesAtTheirBounds)
{
    // Constructed before now is read, and named so that it lives to the end of the test. An
    // unnamed temporary would be destroyed at the end of its own statement.
    const kovra::HeldSystemTime held;
    kovra::Profile profile = headerTimesProfile();
    const std::uint64_t now = kovra::getTime64();
    const std::uint64_t s = 1'000'000;
    struct Case {
        const char* what;
        std::uint64_t generation, expiry;
        RC code;
    };
    // The bounds are inclusive: an age of 30,000,000 microseconds passes and 30,000,001 does not,
    // and a message whose expiry equals now is still accepted. The expired row moves the
    // generation time back too, so that it does not lie after the expiry.
    const std::vector<Case> cases = {
        {"exactly validityPeriod old", now - 30 * s, 0, RC::SUCCESS},
        {"a microsecond older", now - 30 * s - 1, 0, RC::SPDU_RELEVANCE_GENERATION_TIME_TOO_FAR_IN_PAST},
        {"generated now, no future allowed", now, 0, RC::SUCCESS},
        {"a microsecond ahead", now + 1, 0, RC::SPDU_RELEVANCE_GENERATION_TIME_TOO_FAR_IN_FUTURE},
        {"expiring now", now, now, RC::SUCCESS},
        {"expired a microsecond ago", now - 1, now - 1, RC::SPDU_RELEVANCE_EXPIRY_TIME_IN_PAST},
    };
    for (const auto& c : cases)
        EXPECT_EQ(u::checkHeaderInfoOption(profile, c.generation, c.expiry), c.code) << c.what;

    // The allowance shifts only the upper bound, which stays inclusive: now + 5,000,000
    // microseconds passes and one more is too far ahead.
    profile.receiving.acceptableFutureDataPeriod = 5;
    EXPECT_EQ(u::checkHeaderInfoOption(profile, now + 5 * s, 0), RC::SUCCESS);
    EXPECT_EQ(u::checkHeaderInfoOption(profile, now + 5 * s + 1, 0), RC::SPDU_RELEVANCE_GENERATION_TIME_TOO_FAR_IN_FUTURE);
}

TEST(VerifierUtils, LocationRangeAndDistance)
{
    kovra::Profile profile;
    profile.receiving.relevance.generationLocationDistance = true;
    // Coordinates count in units of 1e-7 degree, so 900000000 is 90 degrees and 1800000000 is 180.
    // Latitude accepts both of its ends. Longitude refuses -180 but accepts +180, which is the
    // same meridian, so its range is open at the lower end.
    const std::vector<std::pair<ThreeDLocation, RC>> ranges = {
        {{900000001, 0, 0}, RC::SPDU_PARSING_LOCATION_NOT_AVAILABLE},
        {{-900000001, 0, 0}, RC::SPDU_PARSING_LOCATION_NOT_AVAILABLE},
        {{900000000, 0, 0}, RC::SUCCESS},
        {{-900000000, 0, 0}, RC::SUCCESS},
        {{0, -1800000000, 0}, RC::SPDU_PARSING_LOCATION_NOT_AVAILABLE},
        {{0, 1800000001, 0}, RC::SPDU_PARSING_LOCATION_NOT_AVAILABLE},
        {{0, 1800000000, 0}, RC::SUCCESS},
        {{0, -1799999999, 0}, RC::SUCCESS},
    };
    for (const auto& [loc, code] : ranges)
        EXPECT_EQ(u::checkLocationAvailable(profile, loc), code) << loc.latitude << "," << loc.longitude;

    profile.receiving.validityDistance = 0;
    // A limit of 0 still accepts an equal position, so the distance may equal the limit. The
    // elevations, 5 and 900, differ without any effect: only latitude and longitude count.
    EXPECT_EQ(u::checkDistance(profile, {10, 20, 5}, {10, 20, 900}), RC::SUCCESS);
    // 99,980 units of longitude near the equator are about 1.1 km, well over the limit of 0.
    EXPECT_EQ(u::checkDistance(profile, {10, 20, 0}, {10, 100000, 0}), RC::SPDU_RELEVANCE_LOCATION_TOO_DISTANT);
    // 0.001 degree of latitude: 111.19 m on a sphere of 12742 km.
    profile.receiving.validityDistance = 112;
    EXPECT_EQ(u::checkDistance(profile, {0, 0, 0}, {10000, 0, 0}), RC::SUCCESS);
    profile.receiving.validityDistance = 111;
    // The fraction of a metre counts. Cut down to 111, the distance of 111.19 m would equal the
    // limit and pass.
    EXPECT_EQ(u::checkDistance(profile, {0, 0, 0}, {10000, 0, 0}), RC::SPDU_RELEVANCE_LOCATION_TOO_DISTANT);
    // One flag governs both checks. With it off, a quarter of the globe is not too distant, and a
    // latitude out of range is not reported as unavailable either.
    profile.receiving.relevance.generationLocationDistance = false;
    EXPECT_EQ(u::checkDistance(profile, {0, 0, 0}, {900000000, 0, 0}), RC::SUCCESS);
    EXPECT_EQ(u::checkLocationAvailable(profile, {900000001, 0, 0}), RC::SUCCESS);
}

// Adds nothing to HandleTest. The name gives the look-up tests a suite of their own, because
// GoogleTest does not allow TEST and TEST_F to share one suite.
class SignerLookupTest : public HandleTest {};

TEST_F(SignerLookupTest, PsidPermissions)
{
    const auto p = pki();
    const auto ee = testpki::CertBuilder::endEntity(p.ca).appPermissions(std::vector<testpki::PsidSsp>{{0x20, std::nullopt}, {0x8F, std::nullopt}}).build();
    const auto none = testpki::CertBuilder::enrolment(p.ca).build();  // no appPermissions
    const auto empty = testpki::CertBuilder::endEntity(p.ca)
                           .editIeee([](v2xasn::ASN1T_ToBeSignedCertificate& tbs, testpki::Arena&) {
                               // Only the count is cleared, so the list stays present but empty.
                               // This is a different case from the enrolment certificate, which
                               // has no list at all, and both must be refused.
                               tbs.appPermissions.n = 0;
                           })
                           .build();
    const testpki::Decoded<v2xasn::ASN1T_CertificateBase> e(ee->oer), n(none->oer), z(empty->oer);
    EXPECT_TRUE(u::checkPsidAppPermissions(0x20, *e));
    EXPECT_TRUE(u::checkPsidAppPermissions(0x8F, *e));
    // 0x21 lies between the two listed values, so the check has to match listed entries and not a
    // range.
    EXPECT_FALSE(u::checkPsidAppPermissions(0x21, *e));
    // Without application permissions a certificate signs no data.
    EXPECT_FALSE(u::checkPsidAppPermissions(0x20, *n));
    EXPECT_FALSE(u::checkPsidAppPermissions(0x20, *z));
}

TEST_F(SignerLookupTest, CertificateExpiryAgainstNow)
{
    const auto p = pki();
    const testpki::Decoded<v2xasn::ASN1T_CertificateBase> ee(p.ee->oer);
    kovra::Profile profile;
    // Zero as the third argument means that no generation time is given. The freshly built
    // certificate is inside its validity period by the current clock.
    EXPECT_EQ(u::checkCertificateExpiry(profile, *ee, 0), RC::SUCCESS);
    // Moves the library clock ten seconds past the certificate's end. Expiry is judged by that
    // clock, so the third argument makes no difference to the two results below.
    kovra::setBaseTime(kovra::time32Totime(p.ee->end) + 10);
    EXPECT_EQ(u::checkCertificateExpiry(profile, *ee, 0), RC::SPDU_RELEVANCE_CERTIFICATE_EXPIRED);
    EXPECT_EQ(u::checkCertificateExpiry(profile, *ee, 5), RC::SPDU_RELEVANCE_CERTIFICATE_EXPIRED);
    // Now the clock stands ten seconds before the start. Only the call with 0 reports a future
    // certificate; with a non-zero third argument this function leaves the start of validity
    // unjudged.
    kovra::setBaseTime(kovra::time32Totime(p.ee->start) - 10);
    EXPECT_EQ(u::checkCertificateExpiry(profile, *ee, 0), RC::SPDU_CONSISTENCY_FUTURE_CERTIFICATE_AT_GENERATION_TIME);
    EXPECT_EQ(u::checkCertificateExpiry(profile, *ee, 5), RC::SUCCESS);
    profile.receiving.relevance.certificateExpiry = false;
    EXPECT_EQ(u::checkCertificateExpiry(profile, *ee, 0), RC::SUCCESS);
    // The base time is global to the library and outlives the test, so it has to be put back or
    // later tests would run on a shifted clock. The checks above are EXPECTs, so a failing one
    // does not skip this line.
    kovra::setBaseTime(std::time(nullptr));
}

TEST_F(SignerLookupTest, SignerByCertificateAndByDigest)
{
    const auto p = pki();
    const auto unverified = testpki::CertBuilder::endEntity(p.ca).build();
    // Both certificates go into the store but only p.ee is verified afterwards. The difference
    // between the two look-ups below rests on that.
    add({p.ee, unverified});
    ASSERT_EQ(verify(p.ee), ssme_test::Verify::Verified);

    kovra::GetCertificateInfo::CertificateInfo info;
    kovra::EccCurvePoint key;
    // Certificate signer: found whatever its status.
    const testpki::Decoded<v2xasn::ASN1T_SequenceOfCertificate> seq(
        testpki::encode(*testpki::Decoded<v2xasn::ASN1T_Ieee1609Dot2Data>(
                             testpki::SignedDataBuilder(unverified).build().oer)
                             ->content.u.signedData->signer.u.certificate));
    // The list comes from a signed message, decoded and with its signer part encoded again, so the
    // look-up gets the structure a received message would give it. On success it fills both info
    // and key.
    ASSERT_EQ(u::setSignerIdentifierCertificate(info, key, *seq, *ssme), RC::SUCCESS);
    EXPECT_EQ(bytesOf(info.hashedId8), unverified->hashedId8());
    EXPECT_EQ(sec1(key), unverified->key.publicKey(testpki::PointForm::Compressed));

    // Value initialisation leaves a count of zero: a signer that announces certificates but
    // carries none.
    v2xasn::ASN1T_SequenceOfCertificate emptySeq{};
    // Clears the digest left by the successful look-up. Otherwise the emptiness checks below could
    // not show that a refused look-up leaves info unfilled.
    info = {};
    EXPECT_EQ(u::setSignerIdentifierCertificate(info, key, emptySeq, *ssme), RC::SPDU_PARSING_INVALID_INPUT);
    // Issued by the same CA but never added to the store. A valid issuer is not enough: the
    // certificate itself has to be known.
    const auto stranger = testpki::CertBuilder::endEntity(p.ca).build();
    const testpki::Decoded<v2xasn::ASN1T_SequenceOfCertificate> strangerSeq(
        testpki::encode(*testpki::Decoded<v2xasn::ASN1T_Ieee1609Dot2Data>(
                             testpki::SignedDataBuilder(stranger).build().oer)
                             ->content.u.signedData->signer.u.certificate));
    EXPECT_EQ(u::setSignerIdentifierCertificate(info, key, *strangerSeq, *ssme), RC::SPDU_PARSING_INVALID_INPUT);
    EXPECT_TRUE(info.hashedId8.empty());
    // A stored certificate's key under other permissions is another certificate.
    const auto altered = testpki::CertBuilder::endEntity(p.ca)
                             .key(unverified->key)
                             .appPermissions(std::vector<testpki::PsidSsp>{{0x20, std::nullopt}, {0x8F, std::nullopt}})
                             .build();
    const testpki::Decoded<v2xasn::ASN1T_SequenceOfCertificate> alteredSeq(
        testpki::encode(*testpki::Decoded<v2xasn::ASN1T_Ieee1609Dot2Data>(
                             testpki::SignedDataBuilder(altered).build().oer)
                             ->content.u.signedData->signer.u.certificate));
    // A look-up by public key alone would find the unverified certificate here and lend its stored
    // identity to other permissions.
    EXPECT_EQ(u::setSignerIdentifierCertificate(info, key, *alteredSeq, *ssme), RC::SPDU_PARSING_INVALID_INPUT);
    EXPECT_TRUE(info.hashedId8.empty());

    // Digest signer: only a verified certificate.
    ASSERT_EQ(u::setSignerIdentifierDigest(info, key, oct(p.ee->hashedId8()), *ssme), RC::SUCCESS);
    EXPECT_EQ(bytesOf(info.hashedId8), p.ee->hashedId8());
    // Cleared again, so that the final emptiness check covers the three refused digests.
    info = {};
    // This certificate is in the store, as the look-up by certificate showed, yet it gets the same
    // answer as the stranger, which is absent. The result code does not separate unverified from
    // unknown.
    EXPECT_EQ(u::setSignerIdentifierDigest(info, key, oct(unverified->hashedId8()), *ssme),
              RC::SPDU_PARSING_CERTIFICATE_NOT_FOUND);
    EXPECT_EQ(u::setSignerIdentifierDigest(info, key, oct(stranger->hashedId8()), *ssme),
              RC::SPDU_PARSING_CERTIFICATE_NOT_FOUND);
    // A digest of two octets instead of eight is simply not found; it neither matches by prefix
    // nor raises.
    EXPECT_EQ(u::setSignerIdentifierDigest(info, key, OctStr{1, 2}, *ssme), RC::SPDU_PARSING_CERTIFICATE_NOT_FOUND);
    EXPECT_TRUE(info.hashedId8.empty());
}

}  // namespace
}  // namespace sds_test
