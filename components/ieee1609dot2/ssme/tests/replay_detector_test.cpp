// Replay detection on signed messages of the test PKI (signatures made and checked with
// OpenSSL): the keep-until boundary on a clock of the test's own, one signature in all its
// encodings ((r, n - s), every form of R), signatures that are merely similar, the table bound,
// and the order that keeps forged copies out of the table.

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <any>
#include <atomic>
#include <vector>

#include "ssme/cache_utils.h"
#include "ssme/replay_detector.h"
#include "testpki/testpki.hpp"

namespace {

using kovra::StandardReplayDetector;
using testpki::Bytes;
using testpki::CertBuilder;
using testpki::Curve;
using testpki::PointForm;
using testpki::SignedDataBuilder;
using testpki::SignedMessage;
using Message = testpki::Decoded<v2xasn::ASN1T_Ieee1609Dot2Data>;

std::any dataOf(Message& m)
{
    return std::any(&*m);
}

// A clock the test moves by hand.
struct TestClock {
    std::shared_ptr<std::atomic<std::uint64_t>> now = std::make_shared<std::atomic<std::uint64_t>>(1000);
    StandardReplayDetector::Clock clock() const
    {
        auto n = now;
        return [n] { return n->load(); };
    }
};

int nid(Curve c)
{
    switch (c) {
    case Curve::NistP384:
        return NID_secp384r1;
    case Curve::BrainpoolP256r1:
        return NID_brainpoolP256r1;
    case Curve::BrainpoolP384r1:
        return NID_brainpoolP384r1;
    case Curve::Sm2:
        return NID_sm2;
    default:
        return NID_X9_62_prime256v1;
    }
}

// n - s at the curve width, computed with OpenSSL.
Bytes negate(Curve c, const Bytes& s)
{
    EC_GROUP* g = EC_GROUP_new_by_curve_name(nid(c));
    BIGNUM* v = BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr);
    BIGNUM* out = BN_new();
    BN_sub(out, EC_GROUP_get0_order(g), v);
    Bytes bytes(s.size());
    BN_bn2binpad(out, bytes.data(), static_cast<int>(bytes.size()));
    BN_free(out);
    BN_free(v);
    EC_GROUP_free(g);
    return bytes;
}

// The s octets of the message's signature, whatever the choice.
std::pair<std::uint8_t*, std::size_t> sOf(Message& m)
{
    auto& sig = m->content.u.signedData->signature;
    switch (sig.t) {
    case 1:
        return {sig.u.ecdsaNistP256Signature->sSig.data, 32};
    case 2:
        return {sig.u.ecdsaBrainpoolP256r1Signature->sSig.data, 32};
    case 3:
        return {sig.u.ecdsaBrainpoolP384r1Signature->sSig.data, 48};
    case 4:
        return {sig.u.ecdsaNistP384Signature->sSig.data, 48};
    default:
        return {sig.u.sm2Signature->sSig.data, 32};
    }
}

// The first octet of R's x-coordinate (R sent x-only, the signer's default).
std::uint8_t* rxOf(Message& m)
{
    auto& sig = m->content.u.signedData->signature;
    switch (sig.t) {
    case 1:
        return sig.u.ecdsaNistP256Signature->rSig.u.x_only->data;
    case 2:
        return sig.u.ecdsaBrainpoolP256r1Signature->rSig.u.x_only->data;
    case 3:
        return sig.u.ecdsaBrainpoolP384r1Signature->rSig.u.x_only->data;
    default:
        return sig.u.ecdsaNistP384Signature->rSig.u.x_only->data;
    }
}

struct Signer {
    testpki::CertPtr cert;
    SignedMessage sign(const Bytes& payload, PointForm form = PointForm::XOnly) const
    {
        return SignedDataBuilder(cert).payload(payload).generationTime(5000).signatureForm(form).build();
    }
    // What the verifier does with a received message: the signature check with OpenSSL.
    bool verifies(Message& m, const SignedMessage& original) const
    {
        const auto [s, len] = sOf(m);
        testpki::Signature sig = original.signature;
        sig.s.assign(s, s + len);
        return testpki::verifyData(cert->key, testpki::encode(m->content.u.signedData->tbsData), original.signerHash,
                                   sig);
    }
};

Signer signer(Curve c)
{
    const auto root = CertBuilder::root(c).build();
    return {CertBuilder::endEntity(CertBuilder::ca(root).build()).build()};
}

TEST(ReplayDetector, KeepUntilBoundaryAndForgetting)
{
    const Signer p256 = signer(Curve::NistP256);
    Message m(p256.sign(testpki::bytes("bsm")).oer);
    TestClock clock;
    StandardReplayDetector detector(1000, clock.clock());
    struct Step {
        std::uint64_t now;
        std::uint64_t keepUntil;
        bool replay;
    };
    const std::vector<Step> steps = {
        {1000, 2000, false},  // first copy: remembered until 2000
        {1500, 9999, true},   // before its time (the stored time stays 2000)
        {2000, 9999, true},   // exactly at its time
        {2001, 9999, false},  // after it: forgotten, and this copy is not stored
        {2002, 5000, false},  // so the next is stored anew
        {2003, 5000, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.now);
        clock.now->store(step.now);
        EXPECT_EQ(detector.isReplay(0, dataOf(m)), step.replay);
        EXPECT_EQ(detector.replayDetection(0, dataOf(m), step.keepUntil), step.replay);
    }
}

// (r, n - s) verifies as well as (r, s), and R may be sent x-only, compressed or uncompressed:
// all of them are one signature. A signature sharing the last eight octets of s, or all of s, is
// another.
TEST(ReplayDetector, OneSignatureInEveryEncoding)
{
    for (const Curve c : {Curve::NistP256, Curve::BrainpoolP256r1, Curve::NistP384, Curve::BrainpoolP384r1}) {
        SCOPED_TRACE(testpki::curveName(c));
        const Signer s = signer(c);
        const SignedMessage original = s.sign(testpki::bytes("payload"));
        StandardReplayDetector detector(1000);
        const std::uint64_t keep = ~0ull;

        Message first(original.oer);
        ASSERT_TRUE(s.verifies(first, original));
        EXPECT_FALSE(detector.replayDetection(0, dataOf(first), keep));

        Message negated(original.oer);
        const auto [sp, len] = sOf(negated);
        const Bytes ns = negate(c, Bytes(sp, sp + len));
        std::copy(ns.begin(), ns.end(), sp);
        ASSERT_TRUE(s.verifies(negated, original)) << "(r, n - s) must verify for the case to matter";
        EXPECT_TRUE(detector.isReplay(0, dataOf(negated)));
        EXPECT_TRUE(detector.replayDetection(0, dataOf(negated), keep));

        for (const PointForm form : {PointForm::Compressed, PointForm::Uncompressed}) {
            const SignedMessage other = s.sign(testpki::bytes("payload"), form);
            ASSERT_NE(other.oer, original.oer);
            Message m(other.oer);
            EXPECT_TRUE(detector.replayDetection(0, dataOf(m), keep));
        }

        Message similar(original.oer);
        sOf(similar).first[0] ^= 0x01;  // same last eight octets, another signature
        EXPECT_FALSE(detector.replayDetection(0, dataOf(similar), keep));
        Message otherR(original.oer);
        rxOf(otherR)[0] ^= 0x01;  // the same s with another R
        EXPECT_FALSE(detector.replayDetection(0, dataOf(otherR), keep));
        EXPECT_EQ(detector.size(), 3u);

        // Replays are kept apart per context.
        EXPECT_FALSE(detector.replayDetection(7, dataOf(first), keep));
        EXPECT_TRUE(detector.replayDetection(7, dataOf(first), keep));

        // r and s are taken mod n: (1, 1) and (n + 1, n + 1), which still fit the width, are one
        // signature (neither verifies; the table keys only on the values).
        Message small(original.oer);
        Message wrapped(original.oer);
        const auto [smallS, width] = sOf(small);
        Bytes one(width - 1, 0);
        one.push_back(1);
        Bytes wrappedValue = negate(c, Bytes(width, 0));  // n
        for (std::size_t k = width; k-- > 0;)
            if (++wrappedValue[k] != 0)
                break;  // n + 1
        std::copy(one.begin(), one.end(), smallS);
        std::copy(one.begin(), one.end(), rxOf(small));
        std::copy(wrappedValue.begin(), wrappedValue.end(), sOf(wrapped).first);
        std::copy(wrappedValue.begin(), wrappedValue.end(), rxOf(wrapped));
        EXPECT_FALSE(detector.replayDetection(9, dataOf(small), keep));
        EXPECT_TRUE(detector.replayDetection(9, dataOf(wrapped), keep));
    }
}

TEST(ReplayDetector, Sm2SignaturesAreRemembered)
{
    const Signer s = signer(Curve::Sm2);
    const SignedMessage original = s.sign(testpki::bytes("sm2"));
    Message m(original.oer);
    ASSERT_TRUE(s.verifies(m, original));
    StandardReplayDetector detector(1000);
    EXPECT_FALSE(detector.replayDetection(0, dataOf(m), ~0ull));
    EXPECT_TRUE(detector.replayDetection(0, dataOf(m), ~0ull));
    Message other(s.sign(testpki::bytes("sm2 other")).oer);
    EXPECT_FALSE(detector.replayDetection(0, dataOf(other), ~0ull));
}

// A forged copy (the genuine signature over altered data) seen first must not enter the table:
// checked, refused by the signature check, never recorded; the genuine message then passes once.
TEST(ReplayDetector, ForgedCopyNeverEntersTheTable)
{
    const Signer s = signer(Curve::NistP256);
    const SignedMessage genuine = s.sign(testpki::bytes("brake"));
    Message forged(genuine.oer);
    auto& data = *forged->content.u.signedData->tbsData.payload.data->content.u.unsecuredData;
    const_cast<OSOCTET*>(data.data)[0] ^= 0x20;
    Message real(genuine.oer);

    StandardReplayDetector detector(1000);
    auto accept = [&](Message& m) {  // the verifier's order: look, verify, then record
        if (detector.isReplay(0, dataOf(m)))
            return false;
        if (!s.verifies(m, genuine))
            return false;
        return !detector.replayDetection(0, dataOf(m), ~0ull);
    };
    for (int i = 0; i < 100; ++i)
        EXPECT_FALSE(accept(forged));
    EXPECT_EQ(detector.size(), 0u);
    EXPECT_TRUE(accept(real));
    EXPECT_FALSE(accept(real));
    EXPECT_FALSE(accept(forged));  // and the forged copy is refused as a replay now
}

TEST(ReplayDetector, FullTableDropsTheLeastRecentAndCountsLiveDrops)
{
    const Signer s = signer(Curve::NistP256);
    std::vector<SignedMessage> signed_;
    for (int i = 0; i < 4; ++i)
        signed_.push_back(s.sign(testpki::bytes("m" + std::to_string(i))));
    std::vector<std::unique_ptr<Message>> m;
    for (const auto& x : signed_)
        m.push_back(std::make_unique<Message>(x.oer));
    TestClock clock;
    StandardReplayDetector detector(3, clock.clock());
    EXPECT_FALSE(detector.replayDetection(0, dataOf(*m[0]), 500));   // already past its time
    EXPECT_FALSE(detector.replayDetection(0, dataOf(*m[1]), 5000));
    EXPECT_FALSE(detector.replayDetection(0, dataOf(*m[2]), 5000));
    EXPECT_FALSE(detector.replayDetection(0, dataOf(*m[3]), 5000));  // drops m0: not live
    EXPECT_EQ(detector.liveEvictions(), 0u);
    EXPECT_TRUE(detector.replayDetection(0, dataOf(*m[1]), 5000));   // m1 most recent now
    EXPECT_FALSE(detector.replayDetection(0, dataOf(*m[0]), 5000));  // drops m2, still live
    EXPECT_EQ(detector.liveEvictions(), 1u);
    EXPECT_FALSE(detector.replayDetection(0, dataOf(*m[2]), 5000));  // its replay goes unnoticed
    EXPECT_EQ(detector.size(), 3u);
}

// What cannot be read is refused, never taken for a fresh message.
TEST(ReplayDetector, UnreadableDataIsRefused)
{
    const Signer s = signer(Curve::NistP256);
    const SignedMessage original = s.sign(testpki::bytes("x"));
    StandardReplayDetector detector(1000);

    Message unknownChoice(original.oer);
    unknownChoice->content.u.signedData->signature.t = 6;
    Message absent(original.oer);
    absent->content.u.signedData->signature.u.ecdsaNistP256Signature = nullptr;
    Message zero(original.oer);
    std::fill_n(sOf(zero).first, 32, 0);
    Message fill(original.oer);
    fill->content.u.signedData->signature.u.ecdsaNistP256Signature->rSig.t = 2;
    Message unsecured(testpki::unsecuredData(testpki::Standard::Ieee, testpki::bytes("plain")));
    for (Message* m : {&unknownChoice, &absent, &zero, &fill, &unsecured}) {
        EXPECT_TRUE(detector.isReplay(0, dataOf(*m)));
        EXPECT_TRUE(detector.replayDetection(0, dataOf(*m), ~0ull));
    }
    EXPECT_EQ(detector.size(), 0u);

    for (const std::any& wrong : {std::any(), std::any(5), std::any(static_cast<v2xasn::ASN1T_Ieee1609Dot2Data*>(nullptr)),
                                  std::any(std::string("x"))}) {
        try {
            detector.replayDetection(0, wrong, 1);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Unsupported data type.");
        }
        EXPECT_THROW(detector.isReplay(0, wrong), std::runtime_error);
    }
    EXPECT_THROW(detector.detectReplay(0, StandardReplayDetector::ReplayDetectionKey{}, 1), std::runtime_error);
}

// The bucket hashes: the last eight octets, the first of them least significant; equality by the
// compare functions, which look at the whole value.
TEST(CacheUtils, BucketHashesAndComparisons)
{
    namespace cu = kovra::cache_utils;
    const Signer p256 = signer(Curve::NistP256);
    const SignedMessage original = p256.sign(testpki::bytes("h"));
    Message a(original.oer);
    Message b(original.oer);
    const auto& sig = a->content.u.signedData->signature;
    const std::uint8_t* s = sig.u.ecdsaNistP256Signature->sSig.data;
    std::uint64_t expected = 0;
    for (int i = 7; i >= 0; --i)
        expected = (expected << 8) | s[24 + i];
    EXPECT_EQ(cu::hashSignature(sig), expected);
    EXPECT_TRUE(cu::compareSignature(sig, b->content.u.signedData->signature));
    sOf(b).first[0] ^= 1;
    EXPECT_EQ(cu::hashSignature(b->content.u.signedData->signature), expected);
    EXPECT_FALSE(cu::compareSignature(sig, b->content.u.signedData->signature));
    Message other(p256.sign(testpki::bytes("h"), PointForm::Compressed).oer);  // R in another form
    EXPECT_FALSE(cu::compareSignature(sig, other->content.u.signedData->signature));

    const Signer p384 = signer(Curve::NistP384);
    Message big(p384.sign(testpki::bytes("h")).oer);
    const auto& sig384 = big->content.u.signedData->signature;
    expected = 0;
    for (int i = 7; i >= 0; --i)
        expected = (expected << 8) | sig384.u.ecdsaNistP384Signature->sSig.data[40 + i];
    EXPECT_EQ(cu::hashSignature(sig384), expected);
    auto unknown = sig384;
    unknown.t = 9;
    EXPECT_EQ(cu::hashSignature(unknown), 0u);
    EXPECT_FALSE(cu::compareSignature(unknown, sig384));

    const auto root = CertBuilder::root(Curve::NistP256).build();
    const auto implicitEe = CertBuilder::endEntity(root).implicit().build();
    testpki::Decoded<v2xasn::ASN1T_CertificateBase> rootCert(root->oer), rootCopy(root->oer), ee(implicitEe->oer);
    const auto& key = rootCert->toBeSigned.verifyKeyIndicator;
    EXPECT_NE(cu::hashVerificationKeyIndicator(key), 0u);
    EXPECT_EQ(cu::hashVerificationKeyIndicator(key), cu::hashEccP256(*key.u.verificationKey->u.ecdsaNistP256));
    EXPECT_TRUE(cu::compareVerificationKeyIndicator(key, rootCopy->toBeSigned.verifyKeyIndicator));
    const auto& recon = ee->toBeSigned.verifyKeyIndicator;
    EXPECT_EQ(cu::hashVerificationKeyIndicator(recon), cu::hashEccP256(*recon.u.reconstructionValue));
    EXPECT_FALSE(cu::compareVerificationKeyIndicator(key, recon));
    auto fill = *recon.u.reconstructionValue;
    fill.t = 2;
    EXPECT_EQ(cu::hashEccP256(fill), 0u);
    EXPECT_FALSE(cu::compareEccP256(fill, fill));
}

// Verification keys on every curve: one key decoded twice is equal; another key of the curve, or
// the same octets labelled as a key of another curve, is not.
TEST(CacheUtils, VerificationKeysAreComparedOnEveryCurve)
{
    namespace cu = kovra::cache_utils;
    using Certificate = testpki::Decoded<v2xasn::ASN1T_CertificateBase>;
    struct Row {
        Curve curve;
        testpki::Standard standard;
        unsigned label;  // the key's alternative
        unsigned other;  // another curve's alternative of the same width
    };
    const std::vector<Row> rows = {
        {Curve::NistP256, testpki::Standard::Ieee, v2xasn::T_PublicVerificationKey_ecdsaNistP256,
         v2xasn::T_PublicVerificationKey_ecdsaBrainpoolP256r1},
        {Curve::BrainpoolP256r1, testpki::Standard::Ieee, v2xasn::T_PublicVerificationKey_ecdsaBrainpoolP256r1,
         v2xasn::T_PublicVerificationKey_ecsigSm2},
        {Curve::BrainpoolP384r1, testpki::Standard::Ieee, v2xasn::T_PublicVerificationKey_ecdsaBrainpoolP384r1,
         v2xasn::T_PublicVerificationKey_ecdsaNistP384},
        {Curve::NistP384, testpki::Standard::Ieee, v2xasn::T_PublicVerificationKey_ecdsaNistP384,
         v2xasn::T_PublicVerificationKey_ecdsaBrainpoolP384r1},
        {Curve::Sm2, testpki::Standard::Ydt, v2xasn::T_PublicVerificationKey_ecsigSm2,
         v2xasn::T_PublicVerificationKey_ecdsaNistP256},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testpki::curveName(row.curve));
        const auto one = CertBuilder::root(row.curve, row.standard).build();
        const auto another = CertBuilder::root(row.curve, row.standard).build();
        Certificate a(one->oer), same(one->oer), other(another->oer), relabelled(one->oer);
        const auto& key = a->toBeSigned.verifyKeyIndicator;
        ASSERT_EQ(key.t, v2xasn::T_VerificationKeyIndicator_verificationKey);
        ASSERT_EQ(key.u.verificationKey->t, row.label);
        EXPECT_TRUE(cu::compareVerificationKeyIndicator(key, same->toBeSigned.verifyKeyIndicator));
        EXPECT_EQ(cu::hashVerificationKeyIndicator(key), cu::hashVerificationKeyIndicator(same->toBeSigned.verifyKeyIndicator));
        EXPECT_NE(cu::hashVerificationKeyIndicator(key), 0u);
        EXPECT_FALSE(cu::compareVerificationKeyIndicator(key, other->toBeSigned.verifyKeyIndicator));
        relabelled->toBeSigned.verifyKeyIndicator.u.verificationKey->t = row.other;
        EXPECT_FALSE(cu::compareVerificationKeyIndicator(key, relabelled->toBeSigned.verifyKeyIndicator));
        EXPECT_FALSE(cu::compareVerificationKeyIndicator(relabelled->toBeSigned.verifyKeyIndicator, key));
    }
}

}  // namespace
