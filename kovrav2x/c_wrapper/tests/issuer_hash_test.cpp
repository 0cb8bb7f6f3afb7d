// Issuer identifiers and digests through the C interface in this process.
//
// A YD/T pseudonym whose issuer identifier names another hash than its SM2 issuer's (SM3), the
// digest kept: the issuer's signature does not cover the identifier, so such a copy still carries
// a valid signature but has another digest, and with it another HashedId8 and HashedId10: it is
// refused on every road, and the genuine one is not.
//
// Chains whose root is on a 384-bit curve and whose CA and tickets are on 256-bit ones, as other
// trust infrastructures make them: each certificate is named by the digest of its own key's curve
// (the CA by SHA-256 in its tickets' issuer identifiers), and every road works with them; the
// SHA-384 HashedId8 a store written before had for such a CA names it for the caller only.
#include "kov2x_sec.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "c_buffer_view.h"
#include "facade_config_support.h"
#include "ssme/certificate_database.h"
#include "ssme/certificate_info.h"
#include "test_support.hpp"
#include "testpki/testpki.hpp"
#include "v2xbase/v2xbase.h"
#include "zel_config/config_holder.h"

extern "C" int KOV2X_TEST_SetLifecycleState(void* handle, std::uint32_t state);

namespace {

using namespace testpki;

constexpr std::uint32_t kBundleCertificate = 7;
constexpr std::uint32_t kAid = 111;
constexpr std::uint32_t kPsid = 32;

// A station whose profile signs for one PSID, in the state of a loaded bundle, with a root.
class Station : public ::testing::Test {
protected:
    void open(std::uint32_t psid, const CertPtr& root)
    {
        auto cfg = facade_test::softwareConfig(
            dir.path(),
            R"({"securityProfileIdentification": {"name": "bsm", "psids": [)" + std::to_string(psid) + "]}}");
        dbPath = cfg.dbPath;
        ASSERT_TRUE(kovra::config::saveConfigInFile(cfg, dir.path() + "/zel.conf"));
        startStation();
        const KOV2X_SEC_Buffer rootBuffer = view(root->oer);
        ASSERT_EQ(KOV2X_SEC_InsertCertificate(h, &rootBuffer, nullptr, nullptr), 0);
    }
    void startStation()
    {
        ASSERT_EQ(KOV2X_SEC_Initialize((dir.path() + "/zel.conf").c_str(), &h), 0);
        ASSERT_EQ(KOV2X_TEST_SetLifecycleState(h, kBundleCertificate), 0);
    }
    void TearDown() override
    {
        if (h != nullptr) {
            EXPECT_EQ(KOV2X_SEC_Deinitialize(h), 0);
        }
    }

    // Parse and verify; the first code that is not 0.
    int parseAndVerify(const Bytes& message)
    {
        const KOV2X_SEC_Buffer in = view(message);
        KOV2X_SEC_SecMsgCtx ctx = 0;
        KOV2X_SEC_SecMsgSummary summary{};
        int rc = KOV2X_SEC_Parse(h, &in, &ctx, &summary, nullptr);
        if (rc == 0)
            rc = KOV2X_SEC_Verify(h, ctx);
        if (ctx != 0)
            KOV2X_SEC_DeleteSecMsgCtx(&ctx);
        return rc;
    }

    // Whether the store holds a certificate under the HashedId8.
    bool stored(const Bytes& hashedId8)
    {
        const KOV2X_SEC_Buffer id = view(hashedId8);
        KOV2X_SEC_BufferList found{};
        const bool any = KOV2X_SEC_GetCertificateFromId(h, &id, &found) == 0 && found.count != 0;
        KOV2X_SEC_DeleteBufferList(&found);
        return any;
    }

    // Signs the text for the PSID into `message`: with the station's own certificate, or with the
    // given certificate and key. The result code.
    int sign(std::uint32_t psid, const Bytes& text, Bytes& message, const CertPtr& with = nullptr)
    {
        std::vector<std::uint8_t> room(2048);
        KOV2X_SEC_Buffer out{};
        KOV2X_SEC_SetBuffer(&out, room.data(), static_cast<std::uint32_t>(room.size()));
        const KOV2X_SEC_Buffer payload = view(text);
        int rc = 0;
        if (with) {
            const Bytes key = with->key.privateKey();
            const KOV2X_SEC_Buffer certificate = view(with->oer);
            const KOV2X_SEC_Buffer keyBuffer = view(key);
            rc = KOV2X_SEC_Sign_CertAndKey(h, &payload, psid, KOV2X_SEC_SENDER_CERTIFICATE, &certificate, &keyBuffer,
                                           &out);
        } else {
            rc = KOV2X_SEC_Sign(h, &payload, psid, KOV2X_SEC_SENDER_CERTIFICATE, &out);
        }
        message.assign(room.data(), room.data() + (rc == 0 ? out.length : 0));
        return rc;
    }

    v2x_test::TempDir dir{"issuer_hash"};
    std::string dbPath;
    void* h = nullptr;
    const Time32 start = time32Now() - 86400;
};

class IssuerHash : public Station {
protected:
    void SetUp() override { open(kAid, root); }

    const CertPtr root = CertBuilder::root(Curve::Sm2, Standard::Ydt).validity(start, Duration::years(10)).build();
    const CertPtr pseudonym = CertBuilder::pseudonym(root).validity(start, Duration::hours(169)).build();
};

TEST_F(IssuerHash, ACopyNamingAnotherHashIsRefusedOnEveryRoad)
{
    ASSERT_EQ(pseudonym->hashAlg, Hash::Sm3);
    const Bytes key = pseudonym->key.privateKey();
    const KOV2X_SEC_Buffer keyBuffer = view(key);
    const Bytes text = bytes("issuer hash");

    // The genuine certificate last, so that its insertion as an anchor cannot help the copies.
    for (const std::optional<Hash> named : {std::optional<Hash>(Hash::Sha256), std::optional<Hash>(Hash::Sha384),
                                            std::optional<Hash>()}) {
        const bool genuine = !named;
        SCOPED_TRACE(genuine ? "genuine" : named == Hash::Sha256 ? "sha256AndDigest" : "sha384AndDigest");
        // The copy as another station would see it: its digest taken with the algorithm it names.
        auto copy = std::make_shared<Cert>(*pseudonym);
        if (!genuine) {
            copy->oer = withIssuerHash(pseudonym->oer, *named);
            copy->canonicalOer = canonicalCertificate(copy->oer);
            copy->hashAlg = *named;
            copy->hash = digest(*named, copy->canonicalOer);
            ASSERT_NE(copy->hashedId8(), pseudonym->hashedId8());
        }
        const KOV2X_SEC_Buffer certificate = view(copy->oer);

        // Carried by a message, signed with the key of the certificate.
        const Bytes received = SignedDataBuilder(copy).psid(kAid).payload(text).build().oer;
        EXPECT_EQ(parseAndVerify(received) == 0, genuine);

        // The certificate of a signature made here.
        Bytes message;
        const int signedRc = sign(kAid, text, message, copy);
        EXPECT_EQ(signedRc == 0, genuine) << signedRc;
        if (signedRc == 0) {
            EXPECT_EQ(parseAndVerify(message), 0);
        }

        // The station's crypto material, and a trust anchor.
        EXPECT_EQ(KOV2X_SEC_InsertCertificate(h, &certificate, &keyBuffer, nullptr) == 0, genuine);
        EXPECT_EQ(KOV2X_SEC_InsertCertificate(h, &certificate, nullptr, nullptr) == 0, genuine);

        EXPECT_EQ(stored(copy->hashedId8()), genuine);
    }
}

using MixedCurves = Station;

TEST_F(MixedCurves, TicketsOnA256BitCaUnderA384BitRootWorkOnEveryRoad)
{
    const CertPtr root = CertBuilder::root(Curve::BrainpoolP384r1).validity(start, Duration::years(10)).build();
    open(kPsid, root);
    const Bytes text = bytes("mixed curves");
    for (const Curve caCurve : {Curve::NistP256, Curve::BrainpoolP256r1}) {
        const CertPtr ca = CertBuilder::ca(root).curve(caCurve).build();
        ASSERT_EQ(ca->hashAlg, Hash::Sha256);
        for (const bool implicit : {false, true}) {
            SCOPED_TRACE(std::string(curveName(caCurve)) + (implicit ? " implicit" : " explicit"));
            const CertPtr ticket = CertBuilder::endEntity(ca).implicit(implicit).build();
            // Received: with the chain, then by digest alone.
            EXPECT_EQ(parseAndVerify(SignedDataBuilder(ticket).chain({ticket, ca}).payload(text).build().oer), 0);
            EXPECT_TRUE(stored(ca->hashedId8()));
            EXPECT_TRUE(stored(ticket->hashedId8()));
            EXPECT_EQ(parseAndVerify(SignedDataBuilder(ticket).signer(SignerKind::Digest).payload(text).build().oer), 0);

            // Signed here with the ticket and its key.
            Bytes message;
            EXPECT_EQ(sign(kPsid, text, message, ticket), 0);
            EXPECT_EQ(parseAndVerify(message), 0);

            // The station's own ticket, inserted with its key.
            const Bytes key = ticket->key.privateKey();
            const KOV2X_SEC_Buffer certificate = view(ticket->oer);
            const KOV2X_SEC_Buffer keyBuffer = view(key);
            ASSERT_EQ(KOV2X_SEC_InsertCertificate(h, &certificate, &keyBuffer, nullptr), 0);
            ASSERT_EQ(sign(kPsid, text, message), 0);
            EXPECT_EQ(parseAndVerify(message), 0);
        }
    }
}

// A store written while an explicit certificate was hashed with its issuer's algorithm holds a
// P-256 CA under a brainpoolP384r1 root by its SHA-384 HashedId8, which the next start moves under
// its digest. The HashedId8 it had names it for the caller (GetCertificateFromId, DeleteCertificate)
// and never as an issuer: a ticket copy whose issuer identifier carries it is refused.
TEST_F(MixedCurves, TheFormerDigestOfACaNamesItForTheCallerOnly)
{
    const CertPtr root = CertBuilder::root(Curve::BrainpoolP384r1).validity(start, Duration::years(10)).build();
    open(kPsid, root);
    const CertPtr ca = CertBuilder::ca(root).curve(Curve::NistP256).build();
    const Bytes former = digest(Hash::Sha384, ca->canonicalOer);
    {
        auto info = kovra::GetCertificateInfo::buildCertificateInfo(kovra::OctStr(ca->oer.data(), ca->oer.size()), false);
        info.status = kovra::GetCertificateInfo::ResultCode::Verified;
        info.hashedCertificate = kovra::OctStr(former.data(), former.size());
        const Bytes id10 = hashedId10(former), id8 = hashedId8(former), id3 = hashedId3(former);
        info.hashedId10 = kovra::OctStr(id10.data(), id10.size());
        info.hashedId8 = kovra::OctStr(id8.data(), id8.size());
        info.hashedId3 = kovra::OctStr(id3.data(), id3.size());
        info.id = kovra::v2x_base::convertHashedId8ToInt(info.hashedId8);
        ASSERT_TRUE(kovra::CertificateDatabse(dbPath).put(info));
    }
    ASSERT_EQ(KOV2X_SEC_Deinitialize(h), 0);
    h = nullptr;
    startStation();
    EXPECT_TRUE(stored(ca->hashedId8()));
    EXPECT_TRUE(stored(hashedId8(former)));

    const Bytes text = bytes("former digest");
    const CertPtr ticket = CertBuilder::endEntity(ca).build();
    auto copy = std::make_shared<Cert>(*ticket);
    Decoded<v2xasn::ASN1T_CertificateBase> decoded(ticket->oer);
    ASSERT_EQ(decoded->issuer.t, v2xasn::T_IssuerIdentifier_sha256AndDigest);
    const Bytes formerId8 = hashedId8(former);
    std::copy(formerId8.begin(), formerId8.end(), decoded->issuer.u.sha256AndDigest->data);
    copy->oer = encode(*decoded);
    copy->canonicalOer = canonicalCertificate(copy->oer);
    copy->hash = digest(Hash::Sha256, copy->canonicalOer);
    EXPECT_EQ(parseAndVerify(SignedDataBuilder(ticket).payload(text).build().oer), 0);
    EXPECT_NE(parseAndVerify(SignedDataBuilder(copy).payload(text).build().oer), 0);
    EXPECT_NE(parseAndVerify(SignedDataBuilder(copy).chain({copy, ca}).payload(text).build().oer), 0);

    const KOV2X_SEC_Buffer id = view(formerId8);
    EXPECT_EQ(KOV2X_SEC_DeleteCertificate(h, &id), 0);
    EXPECT_FALSE(stored(ca->hashedId8()));
}

}  // namespace
