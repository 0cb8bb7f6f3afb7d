/*
 * Starts the crypto facade for a test, loads and encodes certificate data, and recomputes keys and
 * signature checks from plain octets. Public points travel between the helpers as x || y, scalars
 * and signature halves as big-endian octets, and the curve value selects the OpenSSL group again
 * in each helper that needs one. newKeyPair and mulG produce keys and expected points, while
 * ecdsaVerify and sm2Verify rebuild the public key by putting 0x04 before x || y. Tests that use
 * the facade derive from CryptoTest; the OpenSSL helpers do not depend on it.
 */
#pragma once
// Shared by the V2X base tests: the crypto facade started once per test program, the codec
// vectors, and an oracle on raw OpenSSL calls (key pairs, point arithmetic, ECDSA and SM2
// verification) that shares no code with the library under test.

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "../asn/tests/asn_test_util.h"
#include "../../../cryptofunction/tests/engine_test_support.h"
#include "cryptofunction/crypto_function.h"
#include "quern/octstr.h"
#include "v2xbase/asn/asn_instances.h"

namespace v2xbase_test {

using kovra::EccCurve;
using kovra::OctStr;

// The software crypto facade, started at the first use and kept for the program.
inline void startCrypto()
{
    // The initialiser of a function-local static runs once, even with several threads calling. If
    // cryptoInit throws, the static stays uninitialised and the next call tries again.
    static const bool started = [] {
        kovra::cryptoInit(kovra::test::swConfig());
        return true;
    }();
    (void)started;
}

class CryptoTest : public ::testing::Test {
protected:
    // Runs before each test body but after the fixture's members are constructed, so a member
    // initialiser in a derived fixture cannot count on the facade. A derived SetUp has to call
    // this one.
    void SetUp() override { startCrypto(); }
};

using asn_test::messageOf;
using asn_test::vector;

// Octets of a file under the test data folder.
inline OctStr dataFile(const std::string& relPath)
{
    std::ifstream in(v2x_test::testdata_dir() + "/" + relPath, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The stream does not throw on a file it cannot open; it just yields no octets. An empty file
    // is therefore reported as missing too.
    if (bytes.empty())
        throw std::runtime_error("missing test data " + relPath);
    return OctStr(bytes.data(), static_cast<OctStr::size_type>(bytes.size()));
}

using CertHolder = kovra::asn::AsnHolder<v2xasn::ASN1C_Certificate, v2xasn::ASN1T_CertificateBase>;

inline OctStr encodeCert(CertHolder& holder)
{
    return holder.getCodec().encodeGrowing<v2xasn::ASN1C_Certificate, v2xasn::ASN1T_CertificateBase>(holder.data());
}

// ---- raw OpenSSL ----------------------------------------------------------------------------------

struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
struct PointFree {
    void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct GroupFree {
    void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct KeyFree {
    void operator()(EC_KEY* k) const { EC_KEY_free(k); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;
using Group = std::unique_ptr<EC_GROUP, GroupFree>;
using Key = std::unique_ptr<EC_KEY, KeyFree>;

// NISTP256 has no case of its own and comes out of the default, as does any value outside the
// enumeration, so a new curve needs its own case here.
inline int nidOf(EccCurve curve)
{
    switch (curve) {
    case EccCurve::NISTP384:
        return NID_secp384r1;
    case EccCurve::BRAINPOOLP256R1:
        return NID_brainpoolP256r1;
    case EccCurve::BRAINPOOLP384R1:
        return NID_brainpoolP384r1;
    case EccCurve::SM2:
        return NID_sm2;
    default:
        return NID_X9_62_prime256v1;
    }
}

// Returns a new group object that the caller owns. Points may pass between two such objects as
// long as both were made for the same curve.
inline Group group(EccCurve curve)
{
    return Group(EC_GROUP_new_by_curve_name(nidOf(curve)));
}

inline Bn bn(const OctStr& octets)
{
    return Bn(BN_bin2bn(octets.data(), static_cast<int>(octets.size()), nullptr));
}

// Pads with leading zeros to a fixed width: the value 5 at width 4 gives 00 00 00 05. Without the
// padding, a scalar with a zero top octet would come out short. The value has to fit the width.
inline OctStr octets(const BIGNUM* value, int width)
{
    OctStr out;
    out.resize(static_cast<OctStr::size_type>(width));
    BN_bn2binpad(value, out.data(), width);
    return out;
}

inline OctStr encodePoint(EccCurve curve, const EC_POINT* p, point_conversion_form_t form)
{
    auto g = group(curve);
    OctStr out;
    // The call with a null buffer returns just the length needed, 65 for an uncompressed point on
    // a 256-bit curve; the second call writes the octets.
    out.resize(static_cast<OctStr::size_type>(EC_POINT_point2oct(g.get(), p, form, nullptr, 0, nullptr)));
    EC_POINT_point2oct(g.get(), p, form, out.data(), out.size(), nullptr);
    return out;
}

inline Point decodePoint(EccCurve curve, const OctStr& sec1)
{
    auto g = group(curve);
    Point p(EC_POINT_new(g.get()));
    // Decoding also checks the curve equation, so a bad public key makes the verifiers throw
    // instead of returning false.
    if (EC_POINT_oct2point(g.get(), p.get(), sec1.data(), sec1.size(), nullptr) != 1)
        throw std::runtime_error("not a point of the curve");
    return p;
}

// x || y of the point whose SEC 1 encoding is given (any form).
inline OctStr uncompressedXY(EccCurve curve, const OctStr& sec1)
{
    const OctStr full = encodePoint(curve, decodePoint(curve, sec1).get(), POINT_CONVERSION_UNCOMPRESSED);
    return full.substr(1);
}

// d * G as x || y.
inline OctStr mulG(EccCurve curve, const OctStr& d)
{
    auto g = group(curve);
    Point p(EC_POINT_new(g.get()));
    auto scalar = bn(d);
    // The scalar in this position multiplies the generator; the null point and null second scalar
    // leave out the optional extra term.
    EC_POINT_mul(g.get(), p.get(), scalar.get(), nullptr, nullptr, nullptr);
    return encodePoint(curve, p.get(), POINT_CONVERSION_UNCOMPRESSED).substr(1);
}

struct KeyPair {
    EccCurve curve;
    OctStr d;   // scalar, curve width
    OctStr xy;  // public point x || y
};

inline KeyPair newKeyPair(EccCurve curve)
{
    Key key(EC_KEY_new_by_curve_name(nidOf(curve)));
    EC_KEY_generate_key(key.get());
    const int width = static_cast<int>(kovra::curveWidth(curve));
    KeyPair out{curve, octets(EC_KEY_get0_private_key(key.get()), width), {}};
    out.xy = encodePoint(curve, EC_KEY_get0_public_key(key.get()), POINT_CONVERSION_UNCOMPRESSED).substr(1);
    return out;
}

// ECDSA over a ready digest, public key x || y.
inline bool ecdsaVerify(EccCurve curve, const OctStr& xy, const OctStr& digest, const OctStr& r, const OctStr& s)
{
    Key key(EC_KEY_new_by_curve_name(nidOf(curve)));
    auto pub = decodePoint(curve, OctStr{0x04} + xy);
    EC_KEY_set_public_key(key.get(), pub.get());
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // ECDSA_SIG_set0 takes over both numbers, hence release(). ECDSA_SIG_free frees them later,
    // and keeping them in a Bn would free them twice.
    ECDSA_SIG_set0(sig, bn(r).release(), bn(s).release());
    const int ok = ECDSA_do_verify(digest.data(), static_cast<int>(digest.size()), sig, key.get());
    ECDSA_SIG_free(sig);
    // OpenSSL returns 1 for a valid signature, 0 for a wrong one and -1 on an error; the last two
    // both count as not verified.
    return ok == 1;
}

// SM2 over the message itself with `id` as the signer's identity (SM3).
inline bool sm2Verify(const OctStr& xy, const OctStr& message, const OctStr& id, const OctStr& r, const OctStr& s)
{
    Key key(EC_KEY_new_by_curve_name(NID_sm2));
    auto pub = decodePoint(EccCurve::SM2, OctStr{0x04} + xy);
    EC_KEY_set_public_key(key.get(), pub.get());
    EVP_PKEY* pkey = EVP_PKEY_new();
    // The set1 call takes its own reference, so key and pkey are released independently.
    EVP_PKEY_set1_EC_KEY(pkey, key.get());
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, bn(r).release(), bn(s).release());
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the buffer, which is why it is released with OPENSSL_free.
    // EVP verification expects the signature in this DER form, not as separate r and s.
    const int derLen = i2d_ECDSA_SIG(sig, &der);
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(pkey, nullptr);
    // The identity has to be set before verification starts, because SM2 digests a hash of
    // identity and public key ahead of the message. Attaching pctx to mctx makes the init call
    // below use this context, and pctx still has to be freed separately.
    EVP_PKEY_CTX_set1_id(pctx, id.data(), id.size());
    EVP_MD_CTX* mctx = EVP_MD_CTX_new();
    EVP_MD_CTX_set_pkey_ctx(mctx, pctx);
    int ok = EVP_DigestVerifyInit(mctx, nullptr, EVP_sm3(), nullptr, pkey);
    if (ok == 1)
        ok = EVP_DigestVerify(mctx, der, static_cast<size_t>(derLen), message.data(), message.size());
    EVP_MD_CTX_free(mctx);
    EVP_PKEY_CTX_free(pctx);
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    EVP_PKEY_free(pkey);
    return ok == 1;
}

// Also gives the digest of an empty string, 32 octets for SHA-256, which the null-hash tests rely
// on.
inline OctStr digest(const EVP_MD* md, const OctStr& data)
{
    OctStr out;
    out.resize(static_cast<OctStr::size_type>(EVP_MD_get_size(md)));
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
    return out;
}

inline OctStr sha256(const OctStr& data) { return digest(EVP_sha256(), data); }
inline OctStr sha384(const OctStr& data) { return digest(EVP_sha384(), data); }
inline OctStr sm3(const OctStr& data) { return digest(EVP_sm3(), data); }

}  // namespace v2xbase_test
