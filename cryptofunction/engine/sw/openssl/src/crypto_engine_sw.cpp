/*
 * Carries out the engine's cryptographic operations in software, on OpenSSL and the swcrypto
 * helpers. Operations that make a key return its octets beside a new id and store nothing; the
 * base class's saveKey or holdKey puts them under that id, and keyed operations read them back
 * through readKey. Signing goes through a cache of prepared keys, checked against the key
 * database's change count. Verification goes through a cache of decoded public points and one
 * reusable point per thread and curve. The base class's threads run asynchronous verification, so
 * both caches and the counters are used from several threads at once.
 */
#include "cryptofunction/crypto_engine_sw.h"

#include <openssl/crypto.h>
#include <openssl/ecdsa.h>

#include <array>
#include <cstring>
#include <optional>

#include "quern/logger.h"
#include "swcrypto/butterfly.h"
#include "swcrypto/crypto_error.h"
#include "swcrypto/ec_keys.h"
#include "swcrypto/ecdsa.h"
#include "swcrypto/ecies.h"
#include "swcrypto/linkage.h"
#include "swcrypto/ossl_ptr.h"
#include "swcrypto/symm_cipher.h"
#include "swcrypto/x509_check.h"

namespace kovra {

namespace {

constexpr std::uint32_t kSymmKeyLength = 16;

SignType formOf(bool compressed) { return compressed ? SignType::COMPRESSED : SignType::UNCOMPRESSED; }

// EC key of the group holding d and d*G.
EcKeyPtr makeEcKey(const EC_GROUP* group, const BIGNUM* d)
{
    EcKeyPtr key(EC_KEY_new());
    EcPointPtr pub(EC_POINT_new(group));
    BnCtxPtr ctx(BN_CTX_new());
    // The group goes in first because OpenSSL refuses a private key for an EC_KEY without one; the
    // short-circuit keeps that order. Both setters copy, so the caller still owns group and d.
    if (!key || !pub || !ctx || EC_KEY_set_group(key.get(), group) != 1 || EC_KEY_set_private_key(key.get(), d) != 1)
        KOVRA_CRYPTO_FAIL("sign", FAILURE, "Cannot create EC key");
    // With d in the generator's place and no second point or multiplier, this computes d*G.
    if (EC_POINT_mul(group, pub.get(), d, nullptr, nullptr, ctx.get()) != 1)
        KOVRA_CRYPTO_FAIL("sign", FAILURE, "EC_POINT_mul failed");
    if (EC_KEY_set_public_key(key.get(), pub.get()) != 1)
        KOVRA_CRYPTO_FAIL("sign", FAILURE, "Cannot generate public key");
    return key;
}

}  // namespace

// What signing with one key needs, made once from its scalar: the key with its public point (its
// private key flagged constant-time by OpenSSL), and for SM2 the provider's key object.
struct CryptoEngineSW::SigningKey {
    SigningKey() = default;
    // A copy would spread the scalar to a second buffer; users share one object through shared_ptr
    // instead.
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;
    // Runs when the last shared_ptr goes, which may be after the cache has dropped the entry.
    // OPENSSL_cleanse is used because a plain memset just before the memory is released may be
    // optimised away.
    ~SigningKey() { OPENSSL_cleanse(scalar.data(), scalar.size()); }

    EccCurve curve{};
    OctStr scalar;  // as read, to tell the same key from a replaced one
    EcKeyPtr ecKey;
    // Null on curves other than SM2; sign reads it on the SM2 path alone.
    EvpPkeyPtr pkey;
    // Atomic because it is the one field still written once the entry is in the cache and shared
    // between threads.
    std::atomic<std::uint64_t> checkedAt{0};  // KeyDB::keyChanges() when the scalar was last read
};

// The point cache has its default size until init() applies the configured one; the signing-key
// cache keeps the size given here.
CryptoEngineSW::CryptoEngineSW()
    : m_pointCache(std::make_unique<PointCache>(kDefaultPointCacheSize)),
      m_signingKeys(std::make_unique<SigningKeyCache>(kSigningKeyCacheSize))
{
}

// Leaving the stop to the base destructor would be too late: by then this class's caches are
// destroyed and its verify override is no longer reached.
CryptoEngineSW::~CryptoEngineSW()
{
    // The workers call this engine's verify: they stop before the cache goes.
    try {
        stopVerifyThreads();
    } catch (...) {
        // An exception leaving a destructor would end the process through std::terminate, so it is
        // logged and goes no further.
        KOVRA_LOG_CRITICAL("CryptoFunction crashed: check destructor");
    }
}

// Needs m_config filled in first. It swaps the cache pointer without a lock and verify reads it
// without one, so no verification may be running meanwhile.
void CryptoEngineSW::init()
{
    // A size of 0 means no cache: every verification decodes its key.
    if (m_config.pkCacheSize == 0)
        m_pointCache.reset();
    else
        m_pointCache = std::make_unique<PointCache>(m_config.pkCacheSize);
}

std::string CryptoEngineSW::name() { return "SW_OSSL"; }

std::uint64_t CryptoEngineSW::pointCacheEntries() const { return m_pointCache ? m_pointCache->size() : 0; }

// ---- keys -------------------------------------------------------------------------------------

KeyIdAndOctets CryptoEngineSW::newPrivateKey(const EccCurve& curve, const PrivateKeyType& /*type*/)
{
    // The id is drawn once the key exists, so a failed generation takes none.
    OctStr key = newPrivKey(curve);
    return {newKeyId(), std::move(key)};
}

// Curve and type are not looked at: the octets go out unchanged beside a new id, so a caller that
// needs length or range checked does it beforehand.
KeyIdAndOctets CryptoEngineSW::importPrivateKey(const OctStr& key, const EccCurve& /*curve*/,
                                                const PrivateKeyType& /*type*/)
{
    return {newKeyId(), key};
}

// A key held in memory is found before the key database is asked, and the database's errors pass
// to the caller. The id says nothing of the curve, which is why callers name it separately.
OctStr CryptoEngineSW::exportPrivateKey(const std::uint32_t& keyId)
{
    OctStr out;
    readKey(keyId, out);
    return out;
}

void CryptoEngineSW::deletePrivateKey(const std::uint32_t& keyId)
{
    // The prepared key goes first. Should dropKey then throw, the stored octets are still there
    // and the next signature prepares the key again.
    m_signingKeys->remove(keyId);
    dropKey(keyId);
}

// Second step of a deletion written in a batch. Such a deletion does not pass through
// deletePrivateKey, so the prepared signing key is dropped here.
void CryptoEngineSW::keyDropped(std::uint32_t keyId)
{
    m_signingKeys->remove(keyId);
    CryptoEngine::keyDropped(keyId);
}

// Works the public point out from the private octets on each call; the signing-key cache is not
// consulted.
EccCurvePoint CryptoEngineSW::exportPublicKey(const std::uint32_t& keyId, const EccCurve& curve,
                                              const bool& compressed)
{
    return getPublicFromOctStr(exportPrivateKey(keyId), curve, formOf(compressed));
}

KeyIdAndOctets CryptoEngineSW::newSymmKey(const SymmName& /*name*/)
{
    // The name is ignored, so a generated key has 16 octets whichever cipher is named.
    OctStr key = random(kSymmKeyLength);
    return {newKeyId(), std::move(key)};
}

KeyIdAndOctets CryptoEngineSW::importSymmKey(const OctStr& key, const SymmName& /*name*/)
{
    return {newKeyId(), key};
}

// The name plays no part in the lookup, which is why the HMAC and cipher methods below can pass an
// empty SymmName.
OctStr CryptoEngineSW::exportSymmKey(const std::uint32_t& keyId, const SymmName& /*name*/)
{
    OctStr out;
    readKey(keyId, out);
    return out;
}

// Private and symmetric keys are read and dropped by id in the same way, so one deletion serves
// both.
void CryptoEngineSW::deleteSymmKey(const std::uint32_t& keyId, const SymmName& /*name*/) { deletePrivateKey(keyId); }

// ---- signatures -------------------------------------------------------------------------------

std::shared_ptr<const CryptoEngineSW::SigningKey> CryptoEngineSW::signingKey(std::uint32_t keyId, EccCurve curve)
{
    // Read before the scalar: a change that lands after the read makes the next use read again.
    const std::uint64_t changes = keyDB().keyChanges();
    // Being a shared_ptr, this keeps the entry usable even if another thread removes or replaces
    // it in the cache meanwhile.
    std::shared_ptr<SigningKey> held;
    // The cache is keyed by id alone. An entry made for another curve counts as a miss and is
    // replaced below, so one id used in turn on two curves is prepared anew at each switch.
    if (auto hit = m_signingKeys->get(keyId); hit && (*hit)->curve == curve)
        held = std::move(*hit);
    // The count covers the whole key database, not this key. An equal count means the scalar need
    // not be read; a different one means it must be read and compared, even if another key was the
    // one that changed.
    if (held && held->checkedAt.load(std::memory_order_acquire) == changes)
        return held;
    OctStr scalar;
    try {
        scalar = exportPrivateKey(keyId);
    } catch (...) {
        // While the key database waits to be opened again, a key read before signs on unless a
        // write that stood changed it since; a key that is gone is not kept here either.
        if (held && keyDB().reopenPending() &&
            !keyDB().keyChangedSince(keyId, held->checkedAt.load(std::memory_order_acquire)))
            return held;
        // The read failed and the exception above does not apply, so the entry goes too: otherwise
        // a key that can no longer be read could sign later.
        m_signingKeys->remove(keyId);
        throw;
    }
    // Sizes are compared first because CRYPTO_memcmp reads the same number of octets from both
    // sides. Its running time does not depend on where the secrets differ.
    if (held && held->scalar.size() == scalar.size() &&
        CRYPTO_memcmp(held->scalar.data(), scalar.data(), scalar.size()) == 0) {
        // Stores the count taken before the read, not the present one. If it was 7 and a write
        // made it 8 during the read, the entry is marked 7, and the next call sees 8 and reads
        // again.
        held->checkedAt.store(changes, std::memory_order_release);
        return held;
    }
    // No lock spans the build, so two threads that miss together may each prepare the key. Both
    // results are usable, and the later put decides which one stays cached.
    auto fresh = std::make_shared<SigningKey>();
    fresh->curve = curve;
    const auto& group = get_group(curve);
    const BnPtr d = OctStr2BN(scalar);
    fresh->ecKey = makeEcKey(group.get(), d.get());
    if (curve == EccCurve::SM2)
        fresh->pkey = signingPkey(fresh->ecKey.get());
    // The move empties the local scalar, so it must come after d has been computed from it.
    fresh->scalar = std::move(scalar);
    fresh->checkedAt.store(changes, std::memory_order_release);
    m_signingKeyBuilds.fetch_add(1, std::memory_order_relaxed);
    // Published only when complete, so no other thread sees a half-built key. A throw further up
    // leaves any older entry with its old count, and the next use checks it again.
    m_signingKeys->put(keyId, fresh);
    return fresh;
}

EccSignature CryptoEngineSW::sign(const std::uint32_t& keyId, const EccCurve& curve, const OctStr& message,
                                  const SignType& type, const OctStr& signerId)
{
    // Held to the end of the call: the raw pointers taken from it below stay valid even if the key
    // is deleted meanwhile.
    const auto key = signingKey(keyId, curve);
    if (curve == EccCurve::SM2)
        return sm2Sign(key->pkey.get(), EC_KEY_get0_public_key(key->ecKey.get()), curve, message, signerId, type);
    // The other forms carry R as a point with its y or the parity of y, which ECDSA_do_sign does
    // not return; it gives r and s alone. signerId matters on the SM2 path only.
    if (type != SignType::X_ONLY)
        return ecdsaSign(EC_KEY_get0_private_key(key->ecKey.get()), curve, message, type);

    // The octets are signed as a digest, with no hashing here. ECDSA takes no more leading bits
    // than the group order has: on a 256-bit curve, the first 32 octets of a 48-octet digest.
    const EcdsaSigPtr sig(ECDSA_do_sign(message.data(), static_cast<int>(message.size()), key->ecKey.get()));
    if (!sig)
        KOVRA_CRYPTO_FAIL("sign", FAILURE, "Cannot sign - ECDSA");
    // Borrowed from sig, which frees them; they must be converted before it goes out of scope.
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(sig.get(), &r, &s);
    // A BIGNUM keeps no leading zeros, so the conversion is given the width of the curve's field,
    // such as 256 bits, rather than the length of the value.
    const int bits = EC_GROUP_get_degree(EC_KEY_get0_group(key->ecKey.get()));
    EccSignature out;
    out.r.curve = curve;
    out.r.form = EccCurvePointForm::X_ONLY;
    out.r.point = BN2OctStr(r, bits);
    out.s = BN2OctStr(s, bits);
    return out;
}

namespace {

// A point of the curve's group for this thread's verifications: set from the key at hand for each
// one and put back to infinity after it, so it holds no key between calls.
EC_POINT* threadPoint(EccCurve curve, const EC_GROUP* group)
{
    // One slot per curve value, allocated at first use and owned by the thread. Callers must not
    // free the point, hand it to another thread or have two uses for one curve overlap on a
    // thread.
    thread_local std::array<EcPointPtr, 5> points;
    // A negative enum value would become a very large index, so the single check below covers both
    // ends of the range.
    const auto slot = static_cast<std::size_t>(curve);
    if (slot >= points.size())
        KOVRA_CRYPTO_FAIL("verify", INVALID_INPUT, "Unsupported curve");
    if (!points[slot]) {
        points[slot].reset(EC_POINT_new(group));
        if (!points[slot])
            KOVRA_CRYPTO_FAIL("verify", FAILURE, "EC_POINT_new failed");
    }
    return points[slot].get();
}

// Resets the point when the scope ends, by return or by exception. It owns neither pointer, so
// group and point must outlive it.
class PointInUse {
public:
    PointInUse(const EC_GROUP* group, EC_POINT* point) : m_group(group), m_point(point) {}
    ~PointInUse() { EC_POINT_set_to_infinity(m_group, m_point); }
    PointInUse(const PointInUse&) = delete;
    PointInUse& operator=(const PointInUse&) = delete;

private:
    const EC_GROUP* m_group;
    EC_POINT* m_point;
};

}  // namespace

void CryptoEngineSW::decodePoint(const EccCurvePoint& publicKey, EccCurve curve, EC_POINT* out)
{
    const auto& group = get_group(curve);
    EccCurvePoint2EC_POINT(publicKey, out, group.get(), threadBnCtx());
    // Counted after the conversion, so a key whose decoding throws is not counted. Cache hits do
    // not come through here.
    m_pointDecodes.fetch_add(1, std::memory_order_relaxed);
}

// Fills this thread's point with the key, from cached coordinates or by decoding, then checks the
// signature against it. A hit spares the decoding, which for a compressed key includes a modular
// square root to find y.
VerifyResult CryptoEngineSW::verify(const EccSignature& signature, const OctStr& message,
                                  const EccCurvePoint& publicKey, const OctStr& signerId)
{
    // The point is decoded in the group of the signature's curve, so that curve is part of the key,
    // with the form: keys with the same x and another y or curve never share an entry.
    const EccCurve curve = signature.r.curve;
    const auto& groupHolder = get_group(curve);
    const EC_GROUP* group = groupHolder.get();
    EC_POINT* key = threadPoint(curve, group);
    const PointInUse inUse(group, key);
    std::optional<PointKey> cacheKey;
    if (m_pointCache) {
        // The key is copied only when its curve differs from the signature's, to build the cache
        // key under the curve used for decoding.
        if (publicKey.curve == curve) {
            cacheKey = pointCacheKey(publicKey);
        } else {
            EccCurvePoint keyed = publicKey;
            keyed.curve = curve;
            cacheKey = pointCacheKey(keyed);
        }
    }
    const auto hit = cacheKey ? m_pointCache->get(*cacheKey) : std::nullopt;
    if (hit) {
        // These coordinates were taken from a point decoded earlier in this same group. A failure
        // here is therefore raised as an engine error, not reported as a bad signature.
        if (!setCheckedCoordinates(group, key, hit->xy.data(), hit->width, threadBnCtx()))
            KOVRA_CRYPTO_FAIL("verify", FAILURE, "Cannot set the public key");
    } else {
        decodePoint(publicKey, curve, key);
        if (cacheKey) {
            DecodedPoint decoded;
            // One form octet and two coordinates of at most 48 octets, 97 in all; a curve with
            // 32-octet coordinates fills 65.
            unsigned char octets[1 + 2 * 48];
            const std::size_t width = curveWidth(curve);
            // EC_POINT_point2oct returns 0 on failure. Any length but the expected one just leaves
            // the key uncached, and the verification goes on with the decoded point.
            if (EC_POINT_point2oct(group, key, POINT_CONVERSION_UNCOMPRESSED, octets, sizeof octets, threadBnCtx()) ==
                1 + 2 * width) {
                // Skips the leading form octet and keeps x followed by y. With a width of 32,
                // octets 1 to 64 are copied.
                std::memcpy(decoded.xy.data(), octets + 1, 2 * width);
                decoded.width = static_cast<std::uint8_t>(width);
                m_pointCache->put(*cacheKey, decoded);
            }
        }
    }
    const VerifyResult result = curve == EccCurve::SM2 ? sm2Verify(signature, message, key, signerId)
                                                       : ecdsaVerify(signature, message, key);
    // Drops the entry whether it was a hit or has just been added, so the next verification with
    // this key decodes it again. Other results leave the entry in place.
    if (result == VerifyResult::SPDU_CRYPTO_VERIFICATION_FAILURE && cacheKey)
        m_pointCache->remove(*cacheKey);
    return result;
}

VerifyResult CryptoEngineSW::verifyHWAccel(const EccSignature& signature, const OctStr& message,
                                         const EccCurvePoint& publicKey, const OctStr& signerId)
{
    // There is no separate hardware path in this engine; the call gives the same result as verify
    // and shares its cache.
    return verify(signature, message, publicKey, signerId);
}

// Running threads are stopped before the callback is installed, so subscribing again replaces the
// earlier callback instead of adding a second one.
bool CryptoEngineSW::subscribeVerifyAsync(const VerifyCallback& callback)
{
    restartVerifyThreads(m_config, callback);
    return true;
}

// A request the queue refuses has already been answered through the callback, so the caller must
// not answer it again.
bool CryptoEngineSW::verifyAsync(VerifyRequest&& request) { return enqueueVerifyRequest(std::move(request)); }

// Conversions that only drop or relabel octets are done directly. Those that need a y the input
// lacks, such as compressed to uncompressed, fall through to the decoding at the end.
EccCurvePoint CryptoEngineSW::convEccCurvePointForm(const EccCurvePoint& point, const SignType& type)
{
    const auto form = point.form;
    const bool uncompressed = form == EccCurvePointForm::UNCOMPRESSED;
    const bool compressed = form == EccCurvePointForm::COMPRESSED_Y_0 || form == EccCurvePointForm::COMPRESSED_Y_1;
    // An uncompressed point is x followed by y with no form octet. The length check also
    // guarantees that the calls to back() and substr() below work on a non-empty string split
    // exactly between x and y.
    if (uncompressed && (type == SignType::X_ONLY || type == SignType::COMPRESSED)) {
        // x is the first half; the halves must be whole coordinates of the curve.
        if (point.point.size() != 2 * curveWidth(point.curve))
            KOVRA_CRYPTO_FAIL("convEccCurvePointForm", INVALID_INPUT, "Invalid point length");
    }
    if (type == SignType::X_ONLY) {
        // A compressed point already holds x alone, with the parity of y in its form, so changing
        // the form is enough.
        if (form == EccCurvePointForm::X_ONLY || compressed)
            return {point.curve, EccCurvePointForm::X_ONLY, point.point};
        if (uncompressed)
            return {point.curve, EccCurvePointForm::X_ONLY, point.point.substr(0, point.point.size() / 2)};
    } else if (type == SignType::COMPRESSED) {
        if (compressed)
            return point;
        if (uncompressed) {
            // y is big-endian, so its last octet gives the parity: one ending in 0x07 is odd and
            // gives COMPRESSED_Y_1, one ending in 0x06 gives COMPRESSED_Y_0.
            const auto yForm =
                (point.point.back() & 1U) != 0 ? EccCurvePointForm::COMPRESSED_Y_1 : EccCurvePointForm::COMPRESSED_Y_0;
            return {point.curve, yForm, point.point.substr(0, point.point.size() / 2)};
        }
    } else if (uncompressed) {
        return point;
    }
    const auto& group = get_group(point.curve);
    BnCtxPtr ctx(BN_CTX_new());
    if (!ctx)
        KOVRA_CRYPTO_FAIL("convEccCurvePointForm", FAILURE, "BN_CTX_new failed");
    const EcPointPtr decoded = EccCurvePoint2EC_POINT(point, group.get(), ctx.get());
    return EC_POINT2EccCurvePoint(decoded.get(), nullptr, group.get(), point.curve, ctx.get(), type);
}

// ---- HMAC and ciphers ---------------------------------------------------------------------------

OctStr CryptoEngineSW::hmacSign(const HashName& hashName, const OctStr& message, const std::uint32_t& keyId,
                                const std::uint32_t& tagLen)
{
    // The kovra:: prefix is needed here and in the methods below: without it, name lookup stops at
    // the class's own member of that name.
    return kovra::hmacSign(hashName, message, exportSymmKey(keyId, SymmName{}), tagLen);
}

bool CryptoEngineSW::hmacVerify(const HashName& hashName, const OctStr& message, const OctStr& tag,
                                const std::uint32_t& keyId, const std::uint32_t& tagLen)
{
    return kovra::hmacVerify(hashName, message, tag, exportSymmKey(keyId, SymmName{}), tagLen);
}

OctStr CryptoEngineSW::hmacSignRawKey(const HashName& hashName, const OctStr& message, const OctStr& key,
                                      const std::uint32_t& tagLen)
{
    return kovra::hmacSign(hashName, message, key, tagLen);
}

bool CryptoEngineSW::hmacVerifyRawKey(const HashName& hashName, const OctStr& message, const OctStr& tag,
                                      const OctStr& key, const std::uint32_t& tagLen)
{
    return kovra::hmacVerify(hashName, message, tag, key, tagLen);
}

OctStr CryptoEngineSW::symmEncrypt(const SymmMode& mode, const OctStr& message, const std::uint32_t& keyId,
                                   const OctStr& iv, const OctStr& aad)
{
    return kovra::symmEncrypt(mode, message, exportSymmKey(keyId, SymmName{}), iv, aad);
}

OctStr CryptoEngineSW::symmDecrypt(const SymmMode& mode, const OctStr& cipher, const std::uint32_t& keyId,
                                   const OctStr& iv, const OctStr& aad)
{
    return kovra::symmDecrypt(mode, cipher, exportSymmKey(keyId, SymmName{}), iv, aad);
}

OctStr CryptoEngineSW::symmEncryptRawKey(const SymmMode& mode, const OctStr& message, const OctStr& key,
                                         const OctStr& iv, const OctStr& aad)
{
    return kovra::symmEncrypt(mode, message, key, iv, aad);
}

OctStr CryptoEngineSW::symmDecryptRawKey(const SymmMode& mode, const OctStr& cipher, const OctStr& key,
                                         const OctStr& iv, const OctStr& aad)
{
    return kovra::symmDecrypt(mode, cipher, key, iv, aad);
}

KDFResult CryptoEngineSW::kdf(const HashName& hashName, const OctStr& ss, const OctStr& kdp,
                              const std::int32_t& encKeyLen, const std::int32_t& macKeyLen)
{
    return kdf2(hashName, ss, kdp, encKeyLen, macKeyLen);
}

EciesRtn CryptoEngineSW::eciesEncrypt(const HashName& hashName, const EccCurvePoint& R, const OctStr& k,
                                      const bool& doCompress, const std::uint32_t& tagLen, const OctStr& P1,
                                      const OctStr& v)
{
    // An empty v asks for a fresh ephemeral key on the recipient's curve. A v that is given is
    // used as it is, so its caller must see that it is a scalar for that curve and is not reused.
    const OctStr ephemeral = v.empty() ? newPrivKey(R.curve) : v;
    return eciesEnc(hashName, R, k, ephemeral, doCompress, P1, tagLen);
}

OctStr CryptoEngineSW::eciesDecrypt(const HashName& hashName, const std::uint32_t& rId, const EccCurvePoint& V,
                                    const OctStr& C, const OctStr& T, const std::uint32_t& tagLen, const OctStr& P1)
{
    // One answer for every failure: a caller must not learn whether the key, the tag or the data was wrong.
    try {
        // The key is read inside the try, so an unknown rId gives the same error as a wrong tag.
        return eciesDec(hashName, V, C, T, exportPrivateKey(rId), P1, tagLen);
    } catch (...) {
        KOVRA_CRYPTO_FAIL("eciesDecrypt", FAILURE, "ECIES failed");
    }
}

// ---- butterfly keys and implicit certificates --------------------------------------------------

KeyIdAndOctets CryptoEngineSW::genCocoonPrivateKey(const std::uint32_t& caterPrivId, const EccCurve& curve,
                                                   const OctStr& ek, const std::uint32_t& i, const std::uint32_t& j,
                                                   const bool& forCert)
{
    const OctStr a = exportPrivateKey(caterPrivId);
    // genCocoonPublicKey derives its value from the same inputs. The two results form a pair only
    // when ek, i, j, forCert and the curve agree on both sides.
    const OctStr f = expansionFunction(ek, i, j, forCert, curve);
    const std::uint32_t id = newKeyId();
    return {id, getPrivateCocoon(a, f, curve)};
}

EccCurvePoint CryptoEngineSW::genCocoonPublicKey(const EccCurvePoint& caterPub, const OctStr& ek,
                                                 const std::uint32_t& i, const std::uint32_t& j, const bool& forCert)
{
    return getPublicCocoon(caterPub, expansionFunction(ek, i, j, forCert, caterPub.curve));
}

EccCurvePoint CryptoEngineSW::genImplicitPublicKeyReconVal(const EccCurvePoint& publicCocoon, const OctStr& r)
{
    return genImplicitReconPk(publicCocoon, r);
}

OctStr CryptoEngineSW::genImplicitCertUReconVal(const OctStr& tbsCert, const OctStr& issuerCert,
                                                const HashName& hashName)
{
    return genImplicitReconCertU(tbsCert, issuerCert, hashName);
}

OctStr CryptoEngineSW::genImplicitPrivateKeyReconVal(const OctStr& r, const std::uint32_t& pcaPrivId,
                                                     const OctStr& certU, const EccCurve& curve,
                                                     const HashName& hashName)
{
    return genImplicitReconSk(r, exportPrivateKey(pcaPrivId), certU, curve, hashName);
}

// Derives the cocoon key again from the caterpillar key, then combines it with r. The caller
// therefore needs only the caterpillar key's id, not a stored cocoon key.
KeyIdAndOctets CryptoEngineSW::genExplicitButterflyPrivateKey(const std::uint32_t& caterPrivId, const OctStr& ek,
                                                              const std::uint32_t& i, const std::uint32_t& j,
                                                              const bool& forCert, const OctStr& r,
                                                              const EccCurve& curve)
{
    const OctStr a = exportPrivateKey(caterPrivId);
    const OctStr b = getPrivateCocoon(a, expansionFunction(ek, i, j, forCert, curve), curve);
    const std::uint32_t id = newKeyId();
    return {id, getExplicitPrivateBfKey(r, b, curve)};
}

// Takes the same cocoon step as the explicit variant, then binds the result to the certificate
// through certU and the hash.
KeyIdAndOctets CryptoEngineSW::genImplicitButterflyPrivateKey(const std::uint32_t& caterPrivId, const OctStr& ek,
                                                              const std::uint32_t& i, const std::uint32_t& j,
                                                              const bool& forCert, const OctStr& reconSk,
                                                              const OctStr& certU, const EccCurve& curve,
                                                              const HashName& hashName)
{
    const OctStr a = exportPrivateKey(caterPrivId);
    const OctStr b = getPrivateCocoon(a, expansionFunction(ek, i, j, forCert, curve), curve);
    const std::uint32_t id = newKeyId();
    return {id, getImplicitPrivateBfKey(reconSk, b, certU, curve, hashName)};
}

EccCurvePoint CryptoEngineSW::genExplicitButterflyPublicKey(const EccCurvePoint& publicCocoon, const OctStr& r)
{
    return getExplicitPublicBfKey(publicCocoon, r);
}

// Public side of genImplicitButterflyPrivateKey: certU and hashName must be the same in both calls
// for the keys to match.
EccCurvePoint CryptoEngineSW::genImplicitButterflyPublicKey(const EccCurvePoint& reconPk, const EccCurvePoint& pcaPub,
                                                            const OctStr& certU, const HashName& hashName)
{
    return getImplicitPublicBfKey(reconPk, pcaPub, certU, hashName);
}

// Runs the same last step as genImplicitButterflyPrivateKey, but straight on the stored key, with
// no expansion by i and j.
KeyIdAndOctets CryptoEngineSW::genImplicitPrivateKey(const OctStr& reconSk, const std::uint32_t& privId,
                                                     const OctStr& certU, const EccCurve& curve,
                                                     const HashName& hashName)
{
    const OctStr k = exportPrivateKey(privId);
    const std::uint32_t id = newKeyId();
    return {id, getImplicitPrivateBfKey(reconSk, k, certU, curve, hashName)};
}

KeyIdAndOctets CryptoEngineSW::genExplicitPrivateKey(const OctStr& reconSk, const std::uint32_t& privId,
                                                     const EccCurve& curve)
{
    const OctStr k = exportPrivateKey(privId);
    const std::uint32_t id = newKeyId();
    // Uses the same helper as scalarAddition, with the stored key and reconSk as its two scalars.
    return {id, getPrivateCocoon(k, reconSk, curve)};
}

OctStr CryptoEngineSW::expansionFunction(const OctStr& ek, const std::uint32_t& i, const std::uint32_t& j,
                                         const bool& forCert, const EccCurve& curve)
{
    // The prefix matters: an unqualified call would match this member's own parameters and recurse
    // without end.
    return kovra::expansionFunction(ek, i, j, forCert, curve);
}

OctStr CryptoEngineSW::scalarAddition(const OctStr& a, const OctStr& b, const EccCurve& curve)
{
    return getPrivateCocoon(a, b, curve);
}

// ---- linkage values and the rest ----------------------------------------------------------------

OctStr CryptoEngineSW::genLinkageSeed(const OctStr& la_id, const OctStr& ls_prev, const HashName& hashName)
{
    // Each seed depends on the one before it, so a later seed is reached by feeding every result
    // back in as ls_prev.
    return genls(la_id, ls_prev, hashName);
}

OctStr CryptoEngineSW::genPreLinkageValue(const OctStr& la_id, const OctStr& ls_i, const std::uint8_t& j,
                                          const SymmMode& mode)
{
    return genplv(la_id, ls_i, j, mode);
}

OctStr CryptoEngineSW::genLinkageValue(const OctStr& plv1_i_j, const OctStr& plv2_i_j)
{
    return genlv(plv1_i_j, plv2_i_j);
}

OctStr CryptoEngineSW::random(const std::uint32_t& size) { return randomOctStr(size); }

OctStr CryptoEngineSW::hash(const HashName& hashName, const OctStr& in) { return generalHash(hashName, in); }

bool CryptoEngineSW::verifyX509(const std::string& certificate, const std::string& issuer)
{
    // Qualified for the same reason as expansionFunction: the member takes the same arguments and
    // would call itself. The JWT check below is alike.
    return kovra::verifyX509(certificate, issuer);
}

bool CryptoEngineSW::verifyJwtSignature(const OctStr& data, const std::string& signer, const OctStr& signature)
{
    return kovra::verifyJwtSignature(data, signer, signature);
}

OctStr CryptoEngineSW::getHedHsmIvd(IvdType /*type*/)
{
    // The base class declares this operation pure virtual, so it has to exist here; it raises
    // NOT_SUPPORTED whatever type is asked for.
    KOVRA_CRYPTO_FAIL("getHedHsmIvd", NOT_SUPPORTED, "getHedHsmIvd is only supported in HED.");
}

}  // namespace kovra
