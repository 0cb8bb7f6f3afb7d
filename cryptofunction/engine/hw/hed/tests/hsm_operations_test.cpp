// HSM key, signing, derivation, decryption and random operations of the HSM engine, checked
// against the software engine on the same keys.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "hw_test_support.h"
#include "quern/exception.h"

namespace kovra::test {
namespace {

// Runs a hardware engine behind the facade on the HSM emulator and compares its keys, signatures,
// derivations and decryptions with those of a software engine. Each test builds a fresh fixture,
// drives the facade, and then looks at the returned value, the exception, or the emulator's call
// trace and slot table. Failures are injected with failNext just before the call that should hit
// them. Key ids are predictable because the lowest free one is taken, so several expected messages
// contain literal ids and depend on the order of the calls before them.
const OctStr kCaterpillar = hex("3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8");

class HsmOps : public HwFixture {
protected:
    // The raw pointer is stored in the same expression that hands the new engine to the facade's
    // EnginePtr, so the fixture itself must not delete it. Clearing the trace comes after
    // setConfig, because tests such as ExhaustedSlotsCallNoHsmFunction expect a trace without the
    // start-up calls.
    HsmOps()
    {
        CryptoFunctionConfig c = hwConfig();
        c.testInstance = true;
        facade = std::make_unique<CryptoFunction>(CryptoFunction::EnginePtr(engine = new CryptoEngineHW()));
        facade->setConfig(c);
        hedemu::clearTrace();
    }
    // Ends the facade while the software engine is still alive. Left to reverse member order, the
    // software engine would be destroyed first.
    ~HsmOps() override { facade.reset(); }

    // Runs fn and checks the code of the CryptoException it must throw. An empty message means
    // that the text is not compared. An exception of another type is not caught here and fails the
    // calling test.
    template <typename Fn>
    static void expectCrypto(Fn fn, CryptoEValue code, const std::string& message = std::string())
    {
        try {
            fn();
            ADD_FAILURE() << "no exception";
        } catch (const CryptoException& e) {
            EXPECT_EQ(e.code(), code) << e.what();
            if (!message.empty()) {
                EXPECT_EQ(std::string(e.what()), message);
            }
        }
    }

    bool hedCalled(const std::string& call) const
    {
        // Kept in a local so that begin and end come from the same container.
        const auto t = hedemu::trace();
        return std::find(t.begin(), t.end(), call) != t.end();
    }

    // Points at the engine given to the facade and is valid as long as the facade lives. It
    // reaches methods that the tests call on the engine directly, such as exportPrivateKey.
    CryptoEngineHW* engine = nullptr;
    std::unique_ptr<CryptoFunction> facade;
    // The reference side of the comparisons. Its import and derivation methods return an id with
    // the private value, and the tests pass that pair to saveKey before using the id.
    CryptoEngineSW software;
};

// The ids trace the allocation: the refused P-384 request takes none, two keys get 1 and 2, and
// deleting 1 makes it the next id handed out again.
TEST_F(HsmOps, NewKeysTakeTheLowestFreeSlot)
{
    expectCrypto([&] { facade->newPrivateKey(EccCurve::NISTP384, PrivateKeyType::SIGNING); },
                 CryptoEValue::NOT_SUPPORTED, "[HED] - Curve not supported");
    const std::uint32_t first = facade->newPrivateKey(EccCurve::SM2, PrivateKeyType::SIGNING);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(facade->exportPublicKey(first, EccCurve::SM2, false).point.size(), 64u);
    const std::uint32_t second = facade->newPrivateKey(EccCurve::NISTP256, PrivateKeyType::ENCRYPTION);
    EXPECT_EQ(second, 2u);
    facade->deletePrivateKey(first);
    EXPECT_FALSE(hedemu::slotUsed(1));
    EXPECT_EQ(facade->newPrivateKey(EccCurve::SM2, PrivateKeyType::SIGNING), 1u);

    // With 1 and 2 in use the failing call is given id 3. The message prints the status in
    // decimal, 0x30000002 being 805306370, followed by that id. The next successful call must get
    // 3 again, or each failure would use up a slot.
    hedemu::failNext("api_generate_keypair", 0x30000002);
    expectCrypto([&] { facade->newPrivateKey(EccCurve::SM2, PrivateKeyType::SIGNING); },
                 CryptoEValue::HSM_ERROR_GENERAL, "newPrivateKey failed: 805306370, 3");
    EXPECT_EQ(facade->newPrivateKey(EccCurve::SM2, PrivateKeyType::SIGNING), 3u) << "the failed id was released";
}

TEST_F(HsmOps, ExhaustedSlotsCallNoHsmFunction)
{
    // Takes all the ids straight from the key database while the emulated HSM stays empty. The
    // refusal therefore has to come from the id allocation, before the HSM is asked, and it is a
    // SysException rather than a CryptoException.
    auto db = KeyDB::inst(keyDbDir());
    for (std::uint32_t k = 0; k < CryptoEngineHW::kSlotCount; ++k)
        db->getNewKeyIdSequential(CryptoEngineHW::kSlotCount, CryptoEngineHW::kFirstSlot);
    EXPECT_THROW(facade->newPrivateKey(EccCurve::SM2, PrivateKeyType::SIGNING), SysException);
    EXPECT_THROW(facade->importPrivateKey(kCaterpillar, EccCurve::SM2, PrivateKeyType::SIGNING), SysException);
    EXPECT_TRUE(hedemu::trace().empty());
}

TEST_F(HsmOps, ImportReturnsTheSoftwarePublicKeyAndFreesTheIdOnFailure)
{
    // A 48-byte key is refused by its length before an id is kept, since the next failure still
    // reports key id 1.
    expectCrypto([&] { facade->importPrivateKey(filled(48, 1), EccCurve::SM2, PrivateKeyType::SIGNING); },
                 CryptoEValue::INVALID_INPUT, "importPrivateKey: Only Supports curves of size 32 bytes");
    hedemu::failNext("api_import_key", 0x10006A84);
    expectCrypto([&] { facade->importPrivateKey(kCaterpillar, EccCurve::SM2, PrivateKeyType::SIGNING); },
                 CryptoEValue::FAILURE, "[HED] importPrivateKey failed. key id: 1, error(0x10006A84): SE_ERR_SPACSE_NOT_ENOUGH");
    // Gets id 1 once more, which shows that the failed api_import_key gave its id back.
    const std::uint32_t id = facade->importPrivateKey(kCaterpillar, EccCurve::SM2, PrivateKeyType::SIGNING);
    EXPECT_EQ(id, 1u);
    const EccCurvePoint pub = facade->exportPublicKey(id, EccCurve::SM2, false);
    EXPECT_EQ(pub.form, EccCurvePointForm::UNCOMPRESSED);
    // Both sides start from the same scalar, so equal points show that the HSM key was stored
    // unchanged and that the export uses the same 64-byte layout as the software.
    EXPECT_EQ(pub.point, getPublicFromOctStr(kCaterpillar, EccCurve::SM2, SignType::UNCOMPRESSED).point);
    const EccCurvePoint compressed = facade->exportPublicKey(id, EccCurve::SM2, true);
    // The compressed export holds the 32-byte X alone; the parity of Y is carried by the form, so
    // either of the two forms is accepted.
    EXPECT_TRUE(compressed.form == EccCurvePointForm::COMPRESSED_Y_0 ||
                compressed.form == EccCurvePointForm::COMPRESSED_Y_1);
    EXPECT_EQ(compressed.point.size(), 32u);
}

TEST_F(HsmOps, HsmSm2SignaturesVerifyInSoftware)
{
    const std::uint32_t id = facade->newPrivateKey(EccCurve::SM2, PrivateKeyType::SIGNING);
    const EccCurvePoint pub = facade->exportPublicKey(id, EccCurve::SM2, false);
    const OctStr message = filled(100, 0x33);
    // Covers an empty signer id, one of 16 bytes and one of 20. The signer id is part of what SM2
    // signs, so signing and verifying must be given the same one.
    for (const OctStr& signer : {OctStr(), hex("31323334353637383132333435363738"), filled(20, 0x41)}) {
        const EccSignature sig = facade->sign(id, EccCurve::SM2, message, SignType::X_ONLY, signer);
        EXPECT_EQ(sig.r.curve, EccCurve::SM2);
        EXPECT_EQ(sig.r.form, EccCurvePointForm::X_ONLY);
        EXPECT_EQ(sig.r.point.size(), sig.s.size());
        EXPECT_EQ(software.verify(sig, message, pub, signer), VerifyResult::SUCCESS);
        // The same signature over a message with other bytes must fail, which rules out a verifier
        // that accepts everything.
        EXPECT_NE(software.verify(sig, filled(100, 0x34), pub, signer), VerifyResult::SUCCESS);
    }
    expectCrypto([&] { facade->sign(id, EccCurve::SM2, message, SignType::COMPRESSED, OctStr()); },
                 CryptoEValue::INVALID_INPUT, "SM2 does not support SignType other than X_Only");
    expectCrypto([&] { facade->sign(id, EccCurve::SM2, message, SignType::X_ONLY, filled(129, 1)); },
                 CryptoEValue::INVALID_INPUT);
    hedemu::failNext("api_asym_sign", 0x30000001);
    expectCrypto([&] { facade->sign(id, EccCurve::SM2, message, SignType::X_ONLY, OctStr()); },
                 CryptoEValue::MISCELLANEOUS_ERROR, "[HED] api_asym_sign failed. error(0x30000001): SE_ERR_BUSY");
    // The status is injected into the call that computes the SM2 identity hash, so signing must
    // stop there instead of going on with a missing value.
    hedemu::failNext("api_sm2_get_za", 0x10006700);
    expectCrypto([&] { facade->sign(id, EccCurve::SM2, message, SignType::X_ONLY, OctStr()); }, CryptoEValue::FAILURE);

    const std::uint32_t p256 = facade->newPrivateKey(EccCurve::NISTP256, PrivateKeyType::SIGNING);
    // The sign type is checked before the curve, so even a P-256 key gets the SM2 text here. The
    // X_ONLY call that follows passes this check and reaches the curve refusal.
    expectCrypto([&] { facade->sign(p256, EccCurve::NISTP256, message, SignType::COMPRESSED, OctStr()); },
                 CryptoEValue::INVALID_INPUT, "SM2 does not support SignType other than X_Only");
    // No HSM path for P-256 signing: refused rather than answered with an empty signature.
    expectCrypto([&] { facade->sign(p256, EccCurve::NISTP256, message, SignType::X_ONLY, OctStr()); },
                 CryptoEValue::NOT_SUPPORTED);
}

// The HSM's derivations equal the software engine's on the same caterpillar key: the returned
// public keys agree, and the HSM's new key signs for the software-derived public key.
TEST_F(HsmOps, HsmDerivationsEqualTheSoftwareDerivations)
{
    const OctStr ek = hex("121D14216715E11D2D3787434A673B1B");
    for (EccCurve curve : {EccCurve::NISTP256, EccCurve::SM2}) {
        SCOPED_TRACE(static_cast<int>(curve));
        // The HSM keys of both rounds are kept while the software keys are deleted at the end of
        // each. Three HSM keys a round fill slots 1 to 3 for P-256 and 4 to 6 for SM2, which the
        // failure checks after the loop rely on.
        const std::uint32_t hsmCater = facade->importPrivateKey(kCaterpillar, curve, PrivateKeyType::SIGNING);
        const auto swCater = software.importPrivateKey(kCaterpillar, curve, PrivateKeyType::SIGNING);
        software.saveKey(swCater);

        const std::uint32_t cocoon = facade->genCocoonPrivateKey(hsmCater, curve, ek, 0x217D79E1, 0x11, true);
        const auto swCocoon = software.genCocoonPrivateKey(swCater.first, curve, ek, 0x217D79E1, 0x11, true);
        software.saveKey(swCocoon);
        // The HSM side gives out just a public key, so the software's derived private value is
        // turned into its public point for the comparison.
        EXPECT_EQ(facade->exportPublicKey(cocoon, curve, false).point,
                  getPublicFromOctStr(swCocoon.second, curve, SignType::UNCOMPRESSED).point);

        const OctStr r = hex("1FA86893A1AABE8A79F63360F4B6D5617380B4D84B8C260DD8D3D64163C874FD");
        const std::uint32_t explicitKey =
            facade->genExplicitButterflyPrivateKey(hsmCater, ek, 7, 3, false, r, curve);
        const auto swExplicit = software.genExplicitButterflyPrivateKey(swCater.first, ek, 7, 3, false, r, curve);
        software.saveKey(swExplicit);
        const EccCurvePoint pub = facade->exportPublicKey(explicitKey, curve, false);
        EXPECT_EQ(pub.point, getPublicFromOctStr(swExplicit.second, curve, SignType::UNCOMPRESSED).point);
        // Signing is limited to SM2 because the engine refuses P-256 signatures. A valid signature
        // proves that the private key in the slot matches the exported public key, which comparing
        // points alone would not.
        if (curve == EccCurve::SM2) {
            const OctStr message = filled(32, 0x5C);
            const EccSignature sig = facade->sign(explicitKey, curve, message, SignType::X_ONLY, OctStr());
            EXPECT_EQ(software.verify(sig, message, pub, OctStr()), VerifyResult::SUCCESS);
        }
        for (std::uint32_t id : {swCater.first, swCocoon.first, swExplicit.first})
            software.deletePrivateKey(id);
    }
    hedemu::failNext("v2x_private_key_multiply_add", 0x10009404);
    // Six slots are in use after the loop, so the next id is 7. Both failing derivations expect
    // it, so the first must release the id. Key 1, the P-256 caterpillar of the first round,
    // serves as their parent. The two expected texts differ in the space before the colon after
    // "key id".
    const std::uint32_t next = hedemu::usedSlots() + 1;
    expectCrypto([&] { facade->genCocoonPrivateKey(1, EccCurve::NISTP256, ek, 1, 1, true); }, CryptoEValue::FAILURE,
                 "[HED] v2x_private_key_multiply_add failed. key id : " + std::to_string(next) +
                     ", error(0x10009404): SE_ERR_ID_EXISTED");
    hedemu::failNext("v2x_private_key_multiply_add", 0x10009404);
    expectCrypto([&] { facade->genExplicitButterflyPrivateKey(1, ek, 1, 1, true, filled(32, 1), EccCurve::NISTP256); },
                 CryptoEValue::FAILURE,
                 "[HED] v2x_private_key_multiply_add failed. key id: " + std::to_string(next) +
                     ", error(0x10009404): SE_ERR_ID_EXISTED");
}

TEST_F(HsmOps, HsmSm2DecryptionEqualsSoftwareDecryption)
{
    const std::uint32_t hsmKey = facade->importPrivateKey(kCaterpillar, EccCurve::SM2, PrivateKeyType::ENCRYPTION);
    const auto swKey = software.importPrivateKey(kCaterpillar, EccCurve::SM2, PrivateKeyType::ENCRYPTION);
    software.saveKey(swKey);
    const EccCurvePoint recipient = facade->exportPublicKey(hsmKey, EccCurve::SM2, false);
    for (bool compress : {false, true}) {
        // Pairs the uncompressed point with 200 bytes of plaintext and the compressed one with 16,
        // so both point forms and two lengths are decrypted.
        const OctStr plain = filled(compress ? 16 : 200, 0x6D);
        const EciesRtn c = software.eciesEncrypt(HashName::SM3, recipient, plain, compress, 32, OctStr(), OctStr());
        EXPECT_EQ(facade->eciesDecrypt(HashName::SM3, hsmKey, c.V, c.C, c.T, 32, OctStr()), plain);
        EXPECT_EQ(software.eciesDecrypt(HashName::SM3, swKey.first, c.V, c.C, c.T, 32, OctStr()), plain);
    }
    software.deletePrivateKey(swKey.first);
    // Changes just the curve label and leaves the SM2 coordinates as they are, so the refusal must
    // rest on the label.
    EccCurvePoint p256 = recipient;
    p256.curve = EccCurve::NISTP256;
    expectCrypto([&] { facade->eciesDecrypt(HashName::SM3, hsmKey, p256, filled(1, 1), filled(32, 0), 32, OctStr()); },
                 CryptoEValue::FAILURE, "That curve is not supported");
    const EciesRtn c = software.eciesEncrypt(HashName::SM3, recipient, filled(8, 1), false, 32, OctStr(), OctStr());
    // Flipping one bit guarantees a tag that differs from the right one. The HSM's verification
    // status must surface as an exception, with no plaintext returned.
    OctStr badTag = c.T;
    badTag[0] ^= 1;
    expectCrypto([&] { facade->eciesDecrypt(HashName::SM3, hsmKey, c.V, c.C, badTag, 32, OctStr()); },
                 CryptoEValue::FAILURE, "[HED] api_asym_decrypt failed. error(0x10006A80): SE_ERR_VERIFY_FAILURE");
}

TEST_F(HsmOps, RandomAndIdentificationValues)
{
    EXPECT_EQ(facade->random(4).size(), 4u);
    EXPECT_EQ(facade->random(12).size(), 12u);
    EXPECT_EQ(facade->random(16).size(), 16u);
    hedemu::clearTrace();
    EXPECT_EQ(facade->random(40).size(), 40u);
    // 40 bytes are collected as 16, 16 and 8, hence three calls. The trace was cleared just
    // before, so the earlier requests do not count.
    EXPECT_EQ(hedemu::trace().size(), 3u) << "16 bytes a call";
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(facade->getHedHsmIvd(static_cast<IvdType>(t)).size(), 8u);
    // The value 9 is passed on to the HSM, whose own refusal is what the message reports.
    expectCrypto([&] { facade->getHedHsmIvd(static_cast<IvdType>(9)); }, CryptoEValue::FAILURE,
                 "[HED] api_get_IVD failed. error(0x10006A86): SE_ERR_P1P2_INVALID");
    hedemu::failNext("api_get_random", 0x30000003);
    expectCrypto([&] { facade->random(16); }, CryptoEValue::HSM_ERROR_ATR,
                 "[HED] api_get_random failed. error(0x30000003): SE_ERR_ATR");
}

TEST_F(HsmOps, FailedDeleteKeepsTheRecord)
{
    // The HSM key has to be deleted before its database record. If the record went first, a
    // refused delete would leave an occupied slot that no id leads to.
    const std::uint32_t id = facade->newPrivateKey(EccCurve::SM2, PrivateKeyType::SIGNING);
    hedemu::failNext("api_del_key", 0x10009403);
    expectCrypto([&] { facade->deletePrivateKey(id); }, CryptoEValue::FAILURE,
                 "[HED] api_del_key failed. key id: 1, error(0x10009403): SE_ERR_KEY_NOT_FOUND");
    EXPECT_EQ(facade->exportPublicKey(id, EccCurve::SM2, false).point.size(), 64u);
    EXPECT_TRUE(hedemu::slotUsed(1));
}

// The key database holds the public key of an HSM key; it never serves as a private scalar,
// and a symmetric key's deletion never reaches an HSM slot.
TEST_F(HsmOps, HsmKeyIdsAreNeverScalarsAndSymmetricDeletesSpareTheHsm)
{
    const std::uint32_t id = facade->newPrivateKey(EccCurve::SM2, PrivateKeyType::SIGNING);
    // Called on the engine itself. Using the stored public key as a private scalar would give a
    // wrong key without an error, so each of these three paths must refuse an HSM id.
    expectCrypto([&] { engine->exportPrivateKey(id); }, CryptoEValue::NOT_SUPPORTED);
    expectCrypto([&] { engine->genExplicitPrivateKey(filled(32, 2), id, EccCurve::SM2); },
                 CryptoEValue::NOT_SUPPORTED);
    expectCrypto([&] { engine->genImplicitPrivateKeyReconVal(filled(32, 2), id, filled(32, 3), EccCurve::SM2,
                                                             HashName::SM3); },
                 CryptoEValue::NOT_SUPPORTED);

    hedemu::clearTrace();
    // An HSM key id given to the symmetric delete is refused, and its slot stays occupied.
    expectCrypto([&] { facade->deleteSymmKey(id, SymmName::SM4_CCM_KEY); }, CryptoEValue::INVALID_INPUT);
    EXPECT_TRUE(hedemu::slotUsed(static_cast<std::uint8_t>(id)));
    const std::uint32_t symm = facade->newSymmKey(SymmName::SM4_CCM_KEY);
    // Symmetric ids carry the top bit, which keeps them apart from the small slot numbers of HSM
    // keys.
    EXPECT_NE(symm & 0x80000000u, 0u);
    facade->deleteSymmKey(symm, SymmName::SM4_CCM_KEY);
    EXPECT_FALSE(hedCalled("api_del_key"));
    EXPECT_TRUE(hedemu::slotUsed(static_cast<std::uint8_t>(id)));
}

}  // namespace
}  // namespace kovra::test
