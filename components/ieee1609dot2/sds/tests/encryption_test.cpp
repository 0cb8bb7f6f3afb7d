// Encrypter and decrypter against things they did not make: messages built and opened by the test
// PKI (OpenSSL ECIES / SM2 encryption and AES-CCM, CCM over SM4 blocks, the generated codec), the
// published ECIES and AES-CCM vectors, and certificates verified by the certificate store.
#include <gtest/gtest.h>

#include <ctime>

#include "quern/time_util.h"
#include "sds/standard_decrypter.h"
#include "sds/standard_encrypter.h"
#include "sds_test_support.h"

namespace sds_test {
namespace {

using kovra::DataEncryptionKeyType;
using kovra::DataType;
using kovra::PubkeyAlgorithmType;
using kovra::SymmKeyAlgorithmType;
using ERC = kovra::sec_params::EncryptedData::Confirm::ResultCode;
using DRC = kovra::sec_params::EncryptedDataDecryption::Confirm::ResultCode;
using Message = testpki::Decoded<v2xasn::ASN1T_Ieee1609Dot2Data>;
using testpki::Recipient;

// The curve and the ECIES or SM2 algorithm describe one key type, and data and pkiData name one
// cipher in two vocabularies. Our code is given one half of a row and the test PKI the other, so a
// row whose halves disagree fails in the round trips.
struct Suite {
    const char* name;
    testpki::Curve curve;
    PubkeyAlgorithmType encryption;
    SymmKeyAlgorithmType data;
    testpki::SymmAlg pkiData;
};

// Some tests pick rows by index. Row 0 has to stay AES-128-CCM with NIST P-256, because
// DecryptionCodes reaches straight into the eciesNistP256 alternative, and row 2 is the SM4 and
// SM2 suite of the large payload test. Add new suites at the end.
const Suite kSuites[] = {
    {"AES-128-CCM, ECIES P-256", testpki::Curve::NistP256, PubkeyAlgorithmType::eciesNistP256,
     SymmKeyAlgorithmType::aes128Ccm, testpki::SymmAlg::Aes128Ccm},
    {"AES-128-CCM, ECIES brainpoolP256r1", testpki::Curve::BrainpoolP256r1, PubkeyAlgorithmType::eciesBrainpoolP256r1,
     SymmKeyAlgorithmType::aes128Ccm, testpki::SymmAlg::Aes128Ccm},
    {"SM4-CCM, SM2 encryption", testpki::Curve::Sm2, PubkeyAlgorithmType::ecencSm2256, SymmKeyAlgorithmType::sm4Ccm,
     testpki::SymmAlg::Sm4Ccm},
};

// Splits a SEC1 encoded public key into the form and the bare coordinates that the library keeps
// apart.
kovra::EccCurvePoint pointOf(const testpki::Key& key, testpki::PointForm form)
{
    const testpki::Bytes sec1 = key.publicKey(form);
    kovra::EccCurvePoint p;
    p.curve = curveOf(key.curve());
    // The cast works because the enum values are taken to equal the SEC1 lead octets: 02 or 03 for
    // a compressed point by the parity of y, 04 for an uncompressed one.
    p.form = static_cast<kovra::EccCurvePointForm>(sec1.front());
    // Without the lead octet, a 256-bit curve leaves 32 octets of x for a compressed point, or 64
    // octets of x and y for an uncompressed one.
    p.point = oct(testpki::Bytes(sec1.begin() + 1, sec1.end()));
    return p;
}

OctStr fromHex(const char* text)
{
    return oct(testpki::unhex(text));
}

// Everything a request may carry; the defaults ask for a new data key and nothing else.
struct Request {
    OctStr payload = OctStr{'h', 'e', 'l', 'l', 'o'};
    // Raw data is wrapped into an unsecured Ieee1609Dot2Data before it is encrypted, so a
    // decrypted message yields that wrapper and not the bare payload. IEEE1609DOT2_DATA says that
    // the payload is such a message already.
    DataType dataType = DataType::RAW_DATA;
    DataEncryptionKeyType keyType = DataEncryptionKeyType::NEW_SYMMETRIC_CMH;
    // Names the data key for EXISTING_SYMMETRIC_CMH. With MESSAGE_KEY the tests put an arbitrary
    // number here and expect it to be ignored.
    std::uint32_t symmetricCmh = 0;
    // Addresses the message to whoever already shares the data key. That needs an existing handle:
    // with a new data key or a message key and no other recipient, the request is refused.
    bool psk = false;
    std::vector<std::uint32_t> symmetricRecipients;
    std::vector<OctStr> certificates;
    // The recipient's point and the hash of the signed data it came from. The receiver has to give
    // the same hash to decrypt, because the key wrap is bound to it.
    std::pair<kovra::EccCurvePoint, OctStr> signedData;
    kovra::EccCurvePoint responseKey;
    // The form the signed data point has to be in. A compressed point under the default is
    // refused, while the round trip test passes a compressed response key with the default and
    // expects success.
    kovra::EcPointFormatType format = kovra::EcPointFormatType::uncompressed;
};

// Puts an encrypter and a decrypter over the same ssme and cmhs, so a handle made through cmhs or
// returned by one of them can be used with the other.
class EncryptionTest : public HandleTest {
protected:
    void SetUp() override
    {
        // The base class has to run first, since ssme and cmhs are dereferenced in the next two
        // lines.
        HandleTest::SetUp();
        encrypter = std::make_unique<kovra::StandardEncrypter>(*ssme, *cmhs);
        decrypter = std::make_unique<kovra::StandardDecrypter>(*ssme, *cmhs);
    }
    void TearDown() override
    {
        // The base time is not part of the fixture and outlives it. One test moves it past a
        // certificate's expiry, and without this line the tests after it in the same process would
        // run at that later time.
        kovra::setBaseTime(std::time(nullptr));
        // Both objects were built on ssme and cmhs, so they go before the base class takes those
        // down.
        decrypter.reset();
        encrypter.reset();
        HandleTest::TearDown();
    }

    kovra::sec_params::EncryptedData::Confirm encrypt(const Request& r)
    {
        // The profile goes along with each call, so a test can change the algorithm between two
        // requests without building a new encrypter.
        return encrypter->encryptData(r.payload, r.dataType, r.keyType, r.symmetricCmh, r.psk, r.symmetricRecipients,
                                      r.certificates, r.signedData, r.responseKey, r.format, profile);
    }
    kovra::sec_params::EncryptedDataDecryption::Confirm decrypt(const OctStr& oer, std::uint32_t handle,
                                                                const OctStr& hash = {})
    {
        // The hash matters only for a signed data recipient; for the other recipient kinds the
        // tests leave it empty.
        return decrypter->decryptEncryptedData(oer, handle, hash);
    }

    // An end entity with an encryption key under a root the store trusts, verified by the store.
    testpki::CertPtr recipientCertificate(const Suite& s, const testpki::Key& key)
    {
        const auto root = testpki::CertBuilder::root(s.curve).build();
        const auto ca = testpki::CertBuilder::ca(root).build();
        auto ee = testpki::CertBuilder::endEntity(ca).encryptionKey(key, s.pkiData).build();
        // The anchor has to be in place before verify below, or the chain ends in a root that
        // nobody trusts. The checks here are EXPECT and not ASSERT because an ASSERT returns
        // without a value, which does not compile in a function that returns one.
        EXPECT_EQ(ssme->addTrustAnchor(oerOf(root)), kovra::AddTrustAnchorResult::Stored);
        add({ca, ee});
        EXPECT_EQ(verify(ee), ssme_test::Verify::Verified);
        return ee;
    }
    // The station's handle for the key: with the certificate, or the key alone.
    std::uint32_t stationHandle(const Suite& s, const testpki::Key& key, const testpki::CertPtr& cert = nullptr)
    {
        // Each call makes a fresh handle, so one key can stand behind several handles. The round
        // trip test uses this to open each public key recipient kind through a handle of its own.
        const std::uint32_t h = cmhs->cmhNew();
        if (cert)
            EXPECT_TRUE(cmhs->cmhStoreCertificateAndKey(h, oerOf(cert), oct(key.privateKey()), false));
        else
            EXPECT_TRUE(cmhs->cmhStoreKeyPair(h, s.encryption, oct(key.privateKey()), {}));
        return h;
    }

    // Counts database records by key prefix. The tests use "scmh:" for stored symmetric handles
    // and "cf:" for the keys of the crypto engine; equal counts before and after a step show that
    // nothing was left behind.
    std::size_t records(const std::string& prefix) { return keyDb()->getPrefix(prefix).size(); }
    // Reads the highest symmetric handle number handed out. The status is dropped because the
    // callers only compare one reading with a later one.
    std::string lastSymmetricHandle()
    {
        int status = 0;
        return keyDb()->get(kovra::StandardCmhManager::kLastScmhKey, status);
    }

    // Starts at its defaults for each test. Those fit suite 0, so only the tests that run another
    // suite set encryptionAlgorithm.
    kovra::Profile profile;
    std::unique_ptr<kovra::StandardEncrypter> encrypter;
    std::unique_ptr<kovra::StandardDecrypter> decrypter;
};

// One recipient kind of one suite: what our encrypter is given, the station handle our decrypter
// uses, and the same addressee for the test PKI.
struct Addressee {
    Request request;
    std::uint32_t handle = 0;
    // Filled for the signed data kind only; the other kinds hand an empty hash to decrypt.
    OctStr signedDataHash;
    Recipient pki;
    // Empty for the two symmetric kinds, where the test PKI opens the message with the secret
    // inside pki instead.
    std::optional<testpki::Key> privateKey;
};

TEST_F(EncryptionTest, EveryRecipientKindRoundTripsBothWays)
{
    for (const Suite& s : kSuites) {
        SCOPED_TRACE(s.name);
        // The request has no field for the curve or the cipher. The profile's algorithm decides
        // which curve is accepted and which cipher a new data key gets, so it has to follow the
        // suite before anything is encrypted.
        profile.securityManagement.encryptionAlgorithm = s.encryption;
        const testpki::Key stationKey = testpki::Key::fromSeed(s.curve, "station");
        const testpki::Bytes psk = testpki::unhex("000102030405060708090a0b0c0d0e0f");
        const testpki::Bytes kek = testpki::unhex("f0e0d0c0b0a090807060504030201000");
        // SHA-256 is used for the SM2 suite as well. Both sides are simply handed the same 32
        // octets.
        const testpki::Bytes signedDataHash = testpki::digest(testpki::Hash::Sha256, testpki::bytes("signed data"));
        const auto cert = recipientCertificate(s, stationKey);

        std::vector<std::pair<const char*, Addressee>> kinds;
        {
            Addressee a;
            // The handle is loaded with the same octets the test PKI gets, so the two sides share
            // the key without exchanging it.
            a.handle = cmhs->symmetricCmhNew(s.data, false, oct(psk));
            // Here the shared key encrypts the payload itself and nothing is wrapped, so the
            // request names the existing handle as its data key.
            a.request.keyType = DataEncryptionKeyType::EXISTING_SYMMETRIC_CMH;
            a.request.symmetricCmh = a.handle;
            a.request.psk = true;
            a.pki = Recipient::preSharedKey(psk);
            kinds.emplace_back("pre-shared key", a);
        }
        {
            Addressee a;
            a.handle = cmhs->symmetricCmhNew(s.data, false, oct(kek));
            // In contrast to the pre-shared key, this handle only wraps: the request keeps its
            // default of a new data key, which travels encrypted under kek.
            a.request.symmetricRecipients = {a.handle};
            a.pki = Recipient::symmetric(kek, s.pkiData);
            kinds.emplace_back("symmetric key", a);
        }
        {
            Addressee a;
            a.handle = stationHandle(s, stationKey, cert);
            a.request.certificates = {oerOf(cert)};
            a.pki = Recipient::certificate(cert);
            a.privateKey = stationKey;
            kinds.emplace_back("certificate", a);
        }
        {
            Addressee a;
            a.handle = stationHandle(s, stationKey);
            // The point is sent compressed, so format is changed to match on the next line; with
            // the default the request would be refused.
            a.request.signedData = {pointOf(stationKey, testpki::PointForm::Compressed), oct(signedDataHash)};
            a.request.format = kovra::EcPointFormatType::compressed;
            a.signedDataHash = oct(signedDataHash);
            a.pki = Recipient::signedData(stationKey, signedDataHash);
            a.privateKey = stationKey;
            kinds.emplace_back("signed data", a);
        }
        {
            Addressee a;
            a.handle = stationHandle(s, stationKey);
            // No hash accompanies this kind, so signedDataHash stays empty and the station needs
            // nothing but its private key.
            a.request.responseKey = pointOf(stationKey, testpki::PointForm::Compressed);
            a.pki = Recipient::responseKey(stationKey, testpki::PointForm::Compressed);
            a.privateKey = stationKey;
            kinds.emplace_back("response encryption key", a);
        }

        for (const auto& [kind, a] : kinds) {
            SCOPED_TRACE(kind);
            // Ours to the test PKI and to ourselves.
            const auto sent = encrypt(a.request);
            ASSERT_EQ(sent.resultCode, ERC::SUCCESS);
            // Zero means that no handle is returned. Apart from message keys, a successful request
            // has to name its data key so that an answer can use it.
            ASSERT_NE(sent.symmetricCmh, 0u);
            // The comparison is with the encoded wrapper, built by the test PKI on its own, so a
            // wrong wrapping of the raw payload shows up as well as a wrong cipher.
            const testpki::Bytes inner = testpki::unsecuredData(testpki::Standard::Ieee, bytesOf(a.request.payload));
            {
                Message m(bytesOf(sent.encryptedData));
                ASSERT_EQ(m->content.t, v2xasn::T_Ieee1609Dot2Content_encryptedData);
                // The choice has to follow the suite, although the request never names a cipher:
                // it comes from the profile for a new data key and from the handle for the
                // pre-shared key.
                EXPECT_EQ(m->content.u.encryptedData->ciphertext.t, s.data == SymmKeyAlgorithmType::sm4Ccm
                                                                         ? v2xasn::T_SymmetricCiphertext_sm4Ccm
                                                                         : v2xasn::T_SymmetricCiphertext_aes128ccm);
            }
            // Opening with the independent implementation comes first, because an error made alike
            // in our encrypter and decrypter would cancel out in the round trip below.
            EXPECT_EQ(testpki::decrypt(bytesOf(sent.encryptedData), testpki::Standard::Ieee, a.pki, a.privateKey),
                      inner);
            const auto opened = decrypt(sent.encryptedData, a.handle, a.signedDataHash);
            ASSERT_EQ(opened.resultCode, DRC::SUCCESS);
            EXPECT_EQ(opened.plaintext, oct(inner));

            // The test PKI's to ours.
            const auto made = testpki::EncryptedDataBuilder().algorithm(s.pkiData).to(a.pki).build();
            const auto received = decrypt(oct(made.oer), a.handle, a.signedDataHash);
            ASSERT_EQ(received.resultCode, DRC::SUCCESS);
            EXPECT_EQ(received.plaintext, oct(made.plaintext));
            EXPECT_NE(received.symmetricCmh, 0u);
            if (a.request.psk) {
                // Nothing was unwrapped, so no new handle is due: the data key is the one the
                // caller already holds.
                EXPECT_EQ(received.symmetricCmh, a.handle);
            }
        }
    }
}

// A message key serves one message and a forgotten data key goes with the decryption: neither
// leaves a handle, a key, nor a new highest handle number; the message opens for the test PKI and
// for the station. A message key is nobody's pre-shared key, and without a recipient it is refused.
TEST_F(EncryptionTest, MessageKeysAndForgottenKeysLeaveNothing)
{
    // The prefix has no colon, so the snapshot covers the highest number as well as the handle
    // records. A key that was created and then deleted would still show, because it would have
    // raised that number.
    const auto handleState = [] { return keyDb()->getPrefix("scmh"); };  // "scmh:<n>" and the highest number
    for (const Suite& s : kSuites) {
        SCOPED_TRACE(s.name);
        profile.securityManagement.encryptionAlgorithm = s.encryption;
        const testpki::Key stationKey = testpki::Key::fromSeed(s.curve, "station");
        const auto cert = recipientCertificate(s, stationKey);
        const std::uint32_t station = stationHandle(s, stationKey, cert);
        cmhs->symmetricCmhNew(s.data, true, {});  // a highest handle number to keep
        // The snapshots come after the station handle and the extra symmetric handle are made, so
        // that later differences can only stem from the requests below.
        const auto handles = handleState();
        const std::size_t engineKeys = records("cf:");

        Request r;
        r.keyType = DataEncryptionKeyType::MESSAGE_KEY;
        r.symmetricCmh = 4242;  // not looked at
        r.certificates = {oerOf(cert)};
        // The message key is wrapped for the certificate like any other data key. Only its
        // afterlife differs, which is why the call succeeds and still returns handle 0.
        const auto sent = encrypt(r);
        ASSERT_EQ(sent.resultCode, ERC::SUCCESS);
        EXPECT_EQ(sent.symmetricCmh, 0u);
        EXPECT_EQ(Message(bytesOf(sent.encryptedData))->content.u.encryptedData->ciphertext.t,
                  s.data == SymmKeyAlgorithmType::sm4Ccm ? v2xasn::T_SymmetricCiphertext_sm4Ccm
                                                         : v2xasn::T_SymmetricCiphertext_aes128ccm);
        const testpki::Bytes inner = testpki::unsecuredData(testpki::Standard::Ieee, bytesOf(r.payload));
        EXPECT_EQ(testpki::decrypt(bytesOf(sent.encryptedData), testpki::Standard::Ieee, Recipient::certificate(cert),
                                   stationKey),
                  inner);
        // FORGET returns the plaintext but gives up the recovered key, so the handle is 0 even
        // though the decryption succeeded.
        const auto opened = decrypter->decryptEncryptedData(sent.encryptedData, station, {}, kovra::RecoveredKey::FORGET);
        ASSERT_EQ(opened.resultCode, DRC::SUCCESS);
        EXPECT_EQ(opened.plaintext, oct(inner));
        EXPECT_EQ(opened.symmetricCmh, 0u);
        const auto made = testpki::EncryptedDataBuilder().algorithm(s.pkiData).to(Recipient::certificate(cert)).build();
        const auto received = decrypter->decryptEncryptedData(oct(made.oer), station, {}, kovra::RecoveredKey::FORGET);
        ASSERT_EQ(received.resultCode, DRC::SUCCESS);
        EXPECT_EQ(received.plaintext, oct(made.plaintext));
        EXPECT_EQ(received.symmetricCmh, 0u);

        // The copy still has its valid certificate, so the pre-shared key flag alone has to cause
        // the refusal.
        Request psk = r;
        psk.psk = true;
        EXPECT_EQ(encrypt(psk).resultCode, ERC::INCORRECT_INPUTS);
        Request nobody;
        nobody.keyType = DataEncryptionKeyType::MESSAGE_KEY;
        nobody.symmetricCmh = 4242;
        EXPECT_EQ(encrypt(nobody).resultCode, ERC::INCORRECT_INPUTS);
        // This compares the records themselves and not their number, and it runs after the two
        // refusals, so it covers the successful calls and the failed ones together.
        EXPECT_EQ(handleState(), handles);
        EXPECT_EQ(records("cf:"), engineKeys);
    }
}

// IEEE 1609.2 ECIES vectors #1 and #3 of the public SCMS crypto test vectors (fixed ephemeral key).
TEST_F(EncryptionTest, KeyWrapEqualsThePublishedEciesVectors)
{
    struct Case {
        // How the loop uses them: v is the ephemeral private key, k the data key to wrap, r and R
        // the recipient's private and public key. V, C and T are the expected ephemeral point,
        // wrapped key and tag.
        const char *v, *k, *p1, *r, *R, *V, *C, *T;
    };
    // Both cases use the same v, so V is the same in both, while C and T differ with the data key,
    // p1 and the recipient.
    const Case cases[] = {
        {"1384C31D6982D52BCA3BED8A7E60F52FECDAB44E5C0EA166815A8159E09FFB42", "9169155B08B07674CBADF75FB46A7B0D",
         "A6B7B52554B4203F7E3ACFDB3A3ED8674EE086CE5906A7CAC2F8A398306D3BE9",
         "060E41440A4E35154CA0EFCB52412145836AD032833E6BC781E533BF14851085",
         "8C5E20FE31935F6FA682A1F6D46E4468534FFEA1A698B14B0B12513EED8DEB11"
         "1270FEC2427E6A154DFCAE3368584396C8251A04E2AE7D87B016FF65D22D6F9E",
         "F45A99137B1BB2C150D6D8CF7292CA07DA68C003DAA766A9AF7F67F5EE916828"
         "F6A25216F44CB64A96C229AE00B479857B3B81C1319FB2ADF0E8DB2681769729",
         "A6342013D623AD6C5F6882469673AE33", "80E1D85D30F1BAE4ECF1A534A89A0786"},
        {"1384C31D6982D52BCA3BED8A7E60F52FECDAB44E5C0EA166815A8159E09FFB42", "687E9757DEBFD87B0C267330C183C7B6",
         "05BED5F867B89F30FE5552DF414B65B9DD4073FC385D14921C641A145AA12051",
         "DA5E1D853FCC5D0C162A245B9F29D38EB6059F0DB172FB7FDA6663B925E8C744",
         "8008B06FC4C9F9856048DA186E7DC390963D6A424E80B274FB75D12188D7D73F"
         "2774FB9600F27D7B3BBB2F7FCD8D2C96D4619EF9B4692C6A7C5733B5BAC8B27D",
         "F45A99137B1BB2C150D6D8CF7292CA07DA68C003DAA766A9AF7F67F5EE916828"
         "F6A25216F44CB64A96C229AE00B479857B3B81C1319FB2ADF0E8DB2681769729",
         "1F6346EDAEAF57561FC9604FEBEFF44E", "373C0FA7C52A0798EC36EADFE387C3EF"},
    };
    for (const auto& c : cases) {
        kovra::PublicKeyRecipientInfoParam param;
        param.dataKey = fromHex(c.k);
        param.p1 = fromHex(c.p1);
        // The identifier is the last 8 of the 32 octets of p1, in the way a HashedId8 is cut from
        // a SHA-256 hash. For the first case that is C2F8A398306D3BE9.
        param.recipientId = param.p1.substr(24, 8);
        param.publicKey = {kovra::EccCurve::NISTP256, kovra::EccCurvePointForm::UNCOMPRESSED, fromHex(c.R)};
        // Normally the ephemeral key is random for each wrap. Fixing it makes the output
        // repeatable, without which no comparison with a published vector is possible.
        param.ephemeralKey = fromHex(c.v);
        // Kept for the whole iteration, since info is built with it and is read and altered down
        // to the end of the loop body.
        kovra::asn::AsnAllocator allocator;
        v2xasn::ASN1T_PKRecipientInfo info{};
        ASSERT_TRUE(kovra::getPublicKeyRecipientInfoGenerator(kovra::EccCurve::NISTP256)(info, param, allocator));
        ASSERT_EQ(info.encKey.t, v2xasn::T_EncryptedDataEncryptionKey_eciesNistP256);
        const auto& wrapped = *info.encKey.u.eciesNistP256;
        // In OER the tag octet 0x84 is 0x80 for the context class plus alternative number 4. The
        // 64 octets of x and y follow without a length, because their sizes are fixed.
        EXPECT_EQ(testpki::encode(wrapped.v), testpki::concat({0x84}, testpki::unhex(c.V)));  // uncompressed choice
        EXPECT_EQ(oct(testpki::octets(wrapped.c)), fromHex(c.C));
        EXPECT_EQ(oct(testpki::octets(wrapped.t)), fromHex(c.T));
        EXPECT_EQ(oct(testpki::octets(info.recipientId)), param.recipientId);

        // The recipient's private key unwraps it; a changed tag does not.
        const std::uint32_t keyId =
            kovra::getCrypto()->importPrivateKey(fromHex(c.r), kovra::EccCurve::NISTP256, kovra::PrivateKeyType::ENCRYPTION);
        // The first member of the result is a status, 0 for success, and the second is the key.
        // The same p1 as for wrapping has to be given, since it enters the key derivation.
        EXPECT_EQ(kovra::getSymmetricKey(info, keyId, param.p1), std::make_pair(0u, param.dataKey));
        // This changes info in place, so it has to stay after the comparisons above. One flipped
        // bit in the tag must give status 4 instead of a wrong key.
        info.encKey.u.eciesNistP256->t.data[0] ^= 1;
        EXPECT_EQ(kovra::getSymmetricKey(info, keyId, param.p1).first, 4u);
        // The key was imported into the shared engine, so each case removes its own.
        kovra::getCrypto()->deletePrivateKey(keyId);
    }
}

// AES-128-CCM vector #1 of the public SCMS crypto test vectors: the payload step.
TEST_F(EncryptionTest, PayloadEqualsThePublishedAesCcmVector)
{
    const OctStr key = fromHex("E58D5C8F8C9ED9785679E08ABC7C8116");
    // The nonce of 12 octets is given by hand. That is why the test calls generateEncryptedData
    // directly, as encryptData has no parameter for it.
    const OctStr nonce = fromHex("A9F593C09EAEEA8BF0C1CF6A");
    const OctStr plain = fromHex(
        "0653B5714D1357F4995BDDACBE10873951A1EBA663718D1AF35D2F0D52C79DE49BE622C4A6D90647BA2B004C3E8AE422FD27063AFA"
        "19AD883DCCBD97D98B8B0461B5671E75F19701C24042B8D3AF79B9FF62BC448EF9440B1EA3F7E5C0F4BFEFE3E326E62D5EE4CB4B4C"
        "FFF30AD5F49A7981ABF71617245B96E522E1ADD78A");
    // CCM appends its 16-octet tag to the ciphertext, so the 127 octets of plain become 143 here.
    const OctStr expected = fromHex(
        "5F82B9FCE34B94835395DD89D71FB758D2A3907FBF2FD58994A2B9CF8725AF26F0B23853C27A06E35EE72CAD827713C18FA5DDA971"
        "D9BAA7B42A301FF60C6E4AD651C1BB6ED4F25F7D0FF387A11627934CD11F86984EA3AC969DDA9A020AD6424B0D393E3FB4B1119ADF"
        "5CDB012A59753E41D47E5E5A8C3A118ED407049B56D53BF56CB38C0B20A2502D1DA70B9761");
    // The type says that the payload is already a message, so it is encrypted exactly as given.
    // RAW_DATA would put a wrapper around it and the ciphertext could not match the vector.
    const OctStr oer =
        encrypter->generateEncryptedData(SymmKeyAlgorithmType::aes128Ccm, DataType::IEEE1609DOT2_DATA, key, nonce, plain);
    Message m(bytesOf(oer));
    const auto& ct = m->content.u.encryptedData->ciphertext;
    ASSERT_EQ(ct.t, v2xasn::T_SymmetricCiphertext_aes128ccm);
    EXPECT_EQ(oct(testpki::octets(ct.u.aes128ccm->nonce)), nonce);
    EXPECT_EQ(oct(testpki::octets(ct.u.aes128ccm->ccmCiphertext)), expected);
}

TEST_F(EncryptionTest, DecryptionCodes)
{
    const Suite& s = kSuites[0];
    const testpki::Key stationKey = testpki::Key::fromSeed(s.curve, "station");
    const std::uint32_t station = stationHandle(s, stationKey);
    const testpki::Bytes hash = testpki::digest(testpki::Hash::Sha256, testpki::bytes("signed data"));
    // Addressed by signed data, so each decryption below has to pass the same hash; a different
    // one would make the unwrapping fail whatever the case is meant to show.
    const Recipient me = Recipient::signedData(stationKey, hash);
    // Makes n recipients that the station cannot serve. Each gets its own key of 16 equal octets,
    // 01 for the first, 02 for the second and so on, so their key identifiers differ too.
    auto others = [](int n) {
        testpki::EncryptedDataBuilder b;
        for (int i = 0; i < n; ++i)
            b.to(Recipient::symmetric(testpki::Bytes(16, static_cast<std::uint8_t>(i + 1)), testpki::SymmAlg::Aes128Ccm));
        return b;
    };
    // Decodes the message, flips one bit in the tag of the wrapped key and encodes it again, so
    // the message stays well formed and only the unwrapping can fail. It expects the first
    // recipient to be a signed data one on P-256.
    auto withTag = [](const testpki::Bytes& oer) {
        Message m(oer);
        auto& pk = *m->content.u.encryptedData->recipients.elem[0].u.signedDataRecipInfo;
        pk.encKey.u.eciesNistP256->t.data[3] ^= 0x40;
        return testpki::encode(*m);
    };
    struct Case {
        const char* what;
        testpki::Bytes oer;
        DRC code;
    };
    // The rows follow the stages of a decryption. Seven others plus me make eight recipients, the
    // most that are accepted, and me comes last so that the search has to pass all the others;
    // eight others plus me make nine. The "xyz" row decrypts and authenticates correctly and fails
    // only when the result is decoded.
    const Case cases[] = {
        {"eight recipient infos", others(7).to(me).build().oer, DRC::SUCCESS},
        {"nine recipient infos", others(8).to(me).build().oer, DRC::UNSUPPORTED_CRITICAL_INFORMATION_FIELD},
        {"no recipient addresses the handle", others(3).build().oer, DRC::NO_DECRYPTION_KEY_AVAILABLE},
        {"no recipient info", testpki::EncryptedDataBuilder().build().oer, DRC::NO_DECRYPTION_KEY_AVAILABLE},
        {"wrapped key's tag changed", withTag(testpki::EncryptedDataBuilder().to(me).build().oer),
         DRC::COULD_NOT_DECRYPT_KEY},
        {"ciphertext corrupted", testpki::EncryptedDataBuilder().to(me).corruptCiphertext().build().oer,
         DRC::COULD_NOT_DECRYPT_DATA},
        {"payload tag corrupted", testpki::EncryptedDataBuilder().to(me).corruptTag().build().oer,
         DRC::COULD_NOT_DECRYPT_DATA},
        {"plaintext not a message", testpki::EncryptedDataBuilder().to(me).plaintext(testpki::bytes("xyz")).build().oer,
         DRC::INVALID_FORM_FOR_PLAINTEXT},
        {"not a message", testpki::bytes("garbage"), DRC::FAILURE},
        {"not encrypted data", testpki::unsecuredData(testpki::Standard::Ieee, testpki::bytes("x")), DRC::FAILURE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Read anew for each case, because a successful decryption may raise the number.
        const std::string last = lastSymmetricHandle();
        const auto r = decrypt(oct(c.oer), station, oct(hash));
        EXPECT_EQ(r.resultCode, c.code);
        // The checks below describe a failure: no plaintext, no handle and no number used up. A
        // success rightly returns the first two.
        if (c.code == DRC::SUCCESS)
            continue;
        EXPECT_TRUE(r.plaintext.empty());
        EXPECT_EQ(r.symmetricCmh, 0u);
        // A failure keeps no data key.
        EXPECT_EQ(lastSymmetricHandle(), last);
    }
    // A key wrapped under a key-encryption key that does not open it.
    const testpki::Bytes kek(16, 0x5a);
    const std::uint32_t symmetric = cmhs->symmetricCmhNew(SymmKeyAlgorithmType::aes128Ccm, false, oct(kek));
    Message wrapped(testpki::EncryptedDataBuilder().to(Recipient::symmetric(kek, testpki::SymmAlg::Aes128Ccm)).build().oer);
    // This field holds the encrypted key followed by its tag, so changing its first octet breaks
    // the authentication although the key-encryption key is the right one.
    auto& wrappedKey = wrapped->content.u.encryptedData->recipients.elem[0].u.symmRecipInfo->encKey.u.aes128ccm->ccmCiphertext;
    const_cast<OSOCTET*>(wrappedKey.data)[0] ^= 1;  // the decoded octets live in the message's arena
    EXPECT_EQ(decrypt(oct(testpki::encode(*wrapped)), symmetric).resultCode, DRC::COULD_NOT_DECRYPT_KEY);
    // A handle of neither store addresses nothing.
    EXPECT_EQ(decrypt(oct(testpki::EncryptedDataBuilder().to(me).build().oer), 4242, oct(hash)).resultCode,
              DRC::NO_DECRYPTION_KEY_AVAILABLE);
}

TEST_F(EncryptionTest, RecoveredDataKeyStaysInMemory)
{
    const Suite& s = kSuites[0];
    const testpki::Key stationKey = testpki::Key::fromSeed(s.curve, "station");
    const std::uint32_t station = stationHandle(s, stationKey);
    const Recipient me = Recipient::responseKey(stationKey);
    const auto made = testpki::EncryptedDataBuilder().to(me).build();

    // A stored symmetric handle takes number 1: the recovered keys' handles are new numbers.
    const std::uint32_t stored = cmhs->symmetricCmhNew(SymmKeyAlgorithmType::aes128Ccm, true, {});
    // The colon matters here: only the handle records are counted. The highest number is stored
    // beside them and may rise, which is what keeps the numbers unique after a restart.
    const std::size_t handleRecords = records("scmh:");
    const std::size_t engineKeys = records("cf:");
    // The same message is opened twice. Both calls recover the same data key, yet each has to get
    // a handle of its own.
    const auto first = decrypt(oct(made.oer), station);
    const auto second = decrypt(oct(made.oer), station);
    ASSERT_EQ(first.resultCode, DRC::SUCCESS);
    ASSERT_EQ(second.resultCode, DRC::SUCCESS);
    EXPECT_GT(first.symmetricCmh, stored);
    EXPECT_NE(first.symmetricCmh, second.symmetricCmh);
    EXPECT_TRUE(cmhs->symmetricCmhInMemory(first.symmetricCmh));
    // Neither a handle record nor an engine key may appear, since these keys are meant to live in
    // memory alone.
    EXPECT_EQ(records("scmh:"), handleRecords);
    EXPECT_EQ(records("cf:"), engineKeys);

    // The handle answers the sender under the same key.
    Request reply;
    reply.keyType = DataEncryptionKeyType::EXISTING_SYMMETRIC_CMH;
    reply.symmetricCmh = first.symmetricCmh;
    // The sender knows the data key it made, so the reply can treat it as pre-shared and needs no
    // recipient.
    reply.psk = true;
    const auto answer = encrypt(reply);
    ASSERT_EQ(answer.resultCode, ERC::SUCCESS);
    // Opening the reply with made.dataKey proves that the handle really holds the recovered key
    // and not a new one.
    EXPECT_EQ(testpki::decrypt(bytesOf(answer.encryptedData), testpki::Standard::Ieee,
                               Recipient::preSharedKey(made.dataKey)),
              testpki::unsecuredData(testpki::Standard::Ieee, bytesOf(reply.payload)));
    EXPECT_EQ(records("cf:"), engineKeys);

    // Gone with a restart, never reused.
    encrypter.reset();
    decrypter.reset();
    // A new manager over the same database stands for the restart: what was stored is still there,
    // what was only in memory is not. The encrypter and decrypter built on the old manager are
    // dropped first, and the rest of the test does without them.
    cmhs = std::make_unique<kovra::StandardCmhManager>(*ssme, ssme_test::dbPath());
    EXPECT_ANY_THROW(cmhs->symmetricCmhGet(first.symmetricCmh));
    EXPECT_GT(cmhs->symmetricCmhNew(SymmKeyAlgorithmType::aes128Ccm, true, {}), second.symmetricCmh);

    // At most kMaxMemoryKeys are kept, the oldest go first.
    std::vector<std::uint32_t> kept;
    // The loop runs to and including the limit, so it makes one key more than fits. Exactly the
    // first one has to give way, and kept[1] is the oldest survivor. All keys have the same
    // octets, so the limit counts handles and not distinct keys.
    for (std::size_t i = 0; i <= kovra::StandardCmhManager::kMaxMemoryKeys; ++i)
        kept.push_back(cmhs->symmetricCmhKeepInMemory(SymmKeyAlgorithmType::aes128Ccm, OctStr(OctStr::bytes_type(16, 7))));
    EXPECT_FALSE(cmhs->symmetricCmhInMemory(kept.front()));
    EXPECT_TRUE(cmhs->symmetricCmhInMemory(kept[1]));
    EXPECT_TRUE(cmhs->symmetricCmhInMemory(kept.back()));
}

TEST_F(EncryptionTest, RecipientCertificatesMustBeVerifiedAndCurrent)
{
    const Suite& s = kSuites[0];
    const testpki::Key key = testpki::Key::fromSeed(s.curve, "recipient");
    const auto root = testpki::CertBuilder::root(s.curve).build();
    const auto ca = testpki::CertBuilder::ca(root).build();
    const auto good = testpki::CertBuilder::endEntity(ca).encryptionKey(key, s.pkiData).build();
    // Passes verification but carries no key to encrypt to, so being verified is not enough.
    const auto noEncryptionKey = testpki::CertBuilder::endEntity(ca).build();
    // Never added to the store. It is issued by the trusted ca and has an encryption key, so only
    // its absence from the store can make it fail.
    const auto notStored = testpki::CertBuilder::endEntity(ca).name("elsewhere").encryptionKey(key).build();
    ASSERT_EQ(ssme->addTrustAnchor(oerOf(root)), kovra::AddTrustAnchorResult::Stored);
    add({ca, good, noEncryptionKey});
    ASSERT_EQ(verify(good), ssme_test::Verify::Verified);
    ASSERT_EQ(verify(noEncryptionKey), ssme_test::Verify::Verified);
    // Stored but never verified: its root is no trust anchor.
    const auto otherCa = testpki::CertBuilder::ca(testpki::CertBuilder::root(s.curve).build()).build();
    const auto unverified = testpki::CertBuilder::endEntity(otherCa).encryptionKey(key, s.pkiData).build();
    add({otherCa, unverified});

    Request r;
    // The usable certificate stands between the failing ones, so a failure before it must not stop
    // the request and those after it must still be reported. The failed ones come back in the
    // order given.
    r.certificates = {oerOf(unverified), oerOf(good), oerOf(noEncryptionKey), oerOf(notStored)};
    const std::size_t handleRecords = records("scmh:");
    const auto some = encrypt(r);
    EXPECT_EQ(some.resultCode, ERC::FAIL_ON_SOME_CERTIFICATES);
    EXPECT_EQ(some.failedCertificates,
              (std::vector<OctStr>{oerOf(unverified), oerOf(noEncryptionKey), oerOf(notStored)}));
    {
        Message m(bytesOf(some.encryptedData));
        const auto& recipients = m->content.u.encryptedData->recipients;
        ASSERT_EQ(recipients.n, 1u);
        // The identifier is compared too, because a count of one would not show that the remaining
        // recipient is the good certificate.
        EXPECT_EQ(testpki::octets(recipients.elem[0].u.certRecipInfo->recipientId), good->hashedId8());
    }
    // A partial failure still yields a message, so its new data key is kept.
    EXPECT_EQ(records("scmh:"), handleRecords + 1);

    // The same certificate once it has expired; every certificate failing leaves no new handle.
    kovra::setBaseTime(kovra::time32Totime(good->end) + 10);
    r.certificates = {oerOf(good), oerOf(unverified)};
    const auto none = encrypt(r);
    EXPECT_EQ(none.resultCode, ERC::FAIL_ON_ALL_CERTIFICATES);
    EXPECT_EQ(none.failedCertificates, r.certificates);
    EXPECT_TRUE(none.encryptedData.empty());
    EXPECT_EQ(none.symmetricCmh, 0u);
    // Still one more than at the start: that is the handle of the first request, and the failed
    // one has added nothing.
    EXPECT_EQ(records("scmh:"), handleRecords + 1);
}

TEST_F(EncryptionTest, RefusedRequestsLeaveNoHandle)
{
    // Both handles are made before the counts are taken, so they belong to the baseline.
    const std::uint32_t dataHandle = cmhs->symmetricCmhNew(SymmKeyAlgorithmType::aes128Ccm, true, {});
    const std::uint32_t kek = cmhs->symmetricCmhNew(SymmKeyAlgorithmType::aes128Ccm, true, {});
    const std::size_t handleRecords = records("scmh:");
    const std::size_t engineKeys = records("cf:");

    // With a new data key and no recipient nobody could open the message. Setting psk does not
    // help, as a key made just now is shared with nobody.
    Request empty;
    EXPECT_EQ(encrypt(empty).resultCode, ERC::INCORRECT_INPUTS);
    empty.psk = true;
    EXPECT_EQ(encrypt(empty).resultCode, ERC::INCORRECT_INPUTS);

    // The key wraps share the payload's nonce: the data key never wraps itself.
    Request self;
    self.keyType = DataEncryptionKeyType::EXISTING_SYMMETRIC_CMH;
    self.symmetricCmh = dataHandle;
    // The data handle stands second, after a valid wrapping key, so the whole list has to be
    // checked and not just its first entry.
    self.symmetricRecipients = {kek, dataHandle};
    const auto refused = encrypt(self);
    EXPECT_EQ(refused.resultCode, ERC::INCORRECT_INPUTS);
    EXPECT_TRUE(refused.encryptedData.empty());

    // A new data key for a request that then fails goes again.
    Request badPoint;
    const testpki::Key key = testpki::Key::fromSeed(testpki::Curve::NistP256, "x");
    badPoint.signedData = {pointOf(key, testpki::PointForm::Compressed), OctStr(OctStr::bytes_type(32, 1))};  // uncompressed asked
    EXPECT_EQ(encrypt(badPoint).resultCode, ERC::INCORRECT_INPUTS);
    // This point is uncompressed as asked, so the form check passes and only its curve is left as
    // the reason for the refusal.
    badPoint.signedData.first = pointOf(testpki::Key::fromSeed(testpki::Curve::BrainpoolP256r1, "x"),
                                        testpki::PointForm::Uncompressed);
    EXPECT_EQ(encrypt(badPoint).resultCode, ERC::INCORRECT_INPUTS);  // not the profile's curve
    // Both bad requests asked for a new data key, so neither a handle record nor an engine key may
    // remain from them.
    EXPECT_EQ(records("scmh:"), handleRecords);
    EXPECT_EQ(records("cf:"), engineKeys);

    // A given handle and no recipient at all: a message with an empty recipient list.
    Request bare;
    // The difference from the empty request above is that the caller already holds this key, so
    // the message can be opened even though it names nobody.
    bare.keyType = DataEncryptionKeyType::EXISTING_SYMMETRIC_CMH;
    bare.symmetricCmh = dataHandle;
    const auto made = encrypt(bare);
    ASSERT_EQ(made.resultCode, ERC::SUCCESS);
    EXPECT_EQ(made.symmetricCmh, dataHandle);
    EXPECT_EQ(Message(bytesOf(made.encryptedData))->content.u.encryptedData->recipients.n, 0u);
}

TEST_F(EncryptionTest, LargePayloadsRoundTrip)
{
    const Suite& s = kSuites[2];
    profile.securityManagement.encryptionAlgorithm = s.encryption;
    const testpki::Key key = testpki::Key::fromSeed(s.curve, "station");
    const auto cert = recipientCertificate(s, key);
    const std::uint32_t station = stationHandle(s, key, cert);
    // The second size crosses a step in the encoding. OER writes 1025 as 82 04 01, while 65536 is
    // the first length that needs three octets, 83 01 00 00.
    for (std::size_t size : {1025u, 65536u}) {
        SCOPED_TRACE(size);
        OctStr payload(OctStr::bytes_type(size, 0));
        // The values run 7, 38, 69 and on modulo 256. As 31 is odd, none repeats within 256
        // octets, so a block lost or swapped inside such a stretch changes the result.
        for (std::size_t i = 0; i < size; ++i)
            payload[i] = static_cast<std::uint8_t>(i * 31 + 7);
        const testpki::Bytes inner = testpki::unsecuredData(testpki::Standard::Ieee, bytesOf(payload));
        // A fresh encrypter each time: the message given encoded, then the raw payload it wraps.
        encrypter = std::make_unique<kovra::StandardEncrypter>(*ssme, *cmhs);
        // One type is passed through and the other is wrapped by the encrypter, so both rounds
        // have to give the same inner message.
        for (const auto& [dataType, given] : {std::pair{DataType::IEEE1609DOT2_DATA, oct(inner)},
                                              std::pair{DataType::RAW_DATA, payload}}) {
            Request r;
            r.payload = given;
            r.dataType = dataType;
            r.certificates = {oerOf(cert)};
            const auto sent = encrypt(r);
            ASSERT_EQ(sent.resultCode, ERC::SUCCESS);
            EXPECT_EQ(testpki::decrypt(bytesOf(sent.encryptedData), testpki::Standard::Ieee,
                                       Recipient::certificate(cert), key),
                      inner);
            const auto opened = decrypt(sent.encryptedData, station);
            ASSERT_EQ(opened.resultCode, DRC::SUCCESS);
            EXPECT_EQ(opened.plaintext, oct(inner));
        }
    }
}

}  // namespace
}  // namespace sds_test
