/*
 * Fronts one crypto engine for the rest of the program: calls are passed on to the engine, and
 * with tracing on their arguments and results go to the log. `setConfig` has to run first, since
 * it chooses the engine when none was given and the forwarding methods use the engine without
 * checking for it. Calls that make a key get an id with its octets from the engine, put them in
 * memory or in the key database through `store`, and hand back just the id, by which later calls
 * name the key. The end of the file keeps one shared instance for the process, made by
 * `cryptoInit`, fetched with `getCrypto` and let go by `cryptoDeinit`, and two separate instances
 * for tests.
 */
#include "cryptofunction/crypto_function.h"

#include <mutex>

#include "cryptofunction/crypto_engine_hw.h"
#include "cryptofunction/crypto_engine_sw.h"
#include "quern/exception.h"
#include "quern/file_util.h"
#include "quern/logger.h"

namespace kovra {

namespace {

using Confirm = sec_params::SignedDataVerification::Confirm::ResultCode;

// Enumerations go to the log as their numbers, so a trace line needs no name table for them.
int num(auto e) { return static_cast<int>(e); }
// Writes the whole value, so it is for public data; keys, seeds and plaintexts to be encrypted go
// through `secret` instead.
std::string hex(const OctStr& o) { return o.hexlify(); }
// Secrets stay out of the log: only their length is written.
std::string secret(const OctStr& o) { return fmt::format("<{} bytes, not shown>", o.size()); }

}  // namespace

// The arguments are evaluated only when tracing is on, so a call on the message path builds no hex
// strings otherwise. They must therefore have no side effects the method relies on. The
// `do`/`while (0)` makes it one statement, usable under an `if` without braces; it needs
// `tracing()` in scope, hence member functions.
#define CF_TRACE(...)                  \
    do {                               \
        if (tracing())                 \
            KOVRA_LOG_TRACE(__VA_ARGS__); \
    } while (0)

// The engine goes first, while the other members still exist: its destructor joins the
// verification threads and answers the requests left in the queue, which can still run the
// subscribed callback.
CryptoFunction::~CryptoFunction() { engine.reset(); }

bool CryptoFunction::tracing() const
{
    // Both switches are needed: the configuration must ask for traces and the logger must let that
    // level through. With the first one off the logger is not asked.
    return config.enableTraceLog && logger::shouldLog(spdlog::level::trace);
}

// Can be called again: the first call settles the engine, later ones only hand it the new
// settings. Failure shows as an exception, not in the return value.
bool CryptoFunction::setConfig(const CryptoFunctionConfig& newConfig)
{
    // An engine given to the constructor, or chosen by an earlier call, is kept whatever the new
    // flags say. Otherwise `signHSM` is looked at first, so with both hardware flags on the result
    // is `CryptoEngineHW`, not `CryptoEngineHWVerify`.
    if (!engine) {
        // A hardware engine that cannot start fails the start-up (configure throws): keys that
        // belong in the HSM never end up in software.
        if (newConfig.signHSM.activate)
            engine.reset(new CryptoEngineHW());
        else if (newConfig.verifyHWAccelerator.activate)
            engine.reset(new CryptoEngineHWVerify());
        else
            engine.reset(new CryptoEngineSW());
        KOVRA_LOG_DEBUG("Engine generated: {}", engine->name());
    }
    // The facade keeps its own copy because `tracing` and `verify` read it on each call. It is set
    // before the engine is configured, so it already holds the new settings if `configure` throws;
    // the engine stays in place too, and a repeated call configures that same one.
    config = newConfig;
    engine->configure(newConfig);
    return true;
}

// Gives an empty string before an engine exists, so it can be asked ahead of `setConfig`.
std::string CryptoFunction::typeName() { return engine ? engine->name() : std::string(); }

// `Held` puts the octets in the engine's memory only: they are lost with the engine unless the key
// is kept later. Otherwise they are written to the key database before this returns. The id comes
// back in both cases, so callers can wrap the engine call that made the key.
std::uint32_t CryptoFunction::store(const KeyIdAndOctets& idAndKey, KeyPlace place)
{
    if (place == KeyPlace::Held)
        engine->holdKey(idAndKey);
    else
        engine->saveKey(idAndKey);
    return idAndKey.first;
}

// Asks for the uncompressed form. The key is looked up by its id, so this works only after `store`
// has put it somewhere; the callers here use it for trace lines.
std::string CryptoFunction::publicHex(std::uint32_t keyId, EccCurve curve)
{
    return hex(engine->exportPublicKey(keyId, curve, false).point);
}

// ---- keys -------------------------------------------------------------------------------------

std::uint32_t CryptoFunction::newPrivateKey(const EccCurve& curve, const PrivateKeyType& type, KeyPlace place)
{
    CF_TRACE("[New private key] \n curve: {} \n type: {}", num(curve), num(type));
    const std::uint32_t id = store(engine->newPrivateKey(curve, type), place);
    // Must follow `store`, because `publicHex` finds the key by id. Written as a plain `if`, and
    // the public key is derived only when a trace will show it, which spares an engine call on
    // normal runs.
    if (tracing())
        KOVRA_LOG_TRACE("[New private key RESULT] \n keyId: {} \n pubkey: {}", id, publicHex(id, curve));
    return id;
}

std::uint32_t CryptoFunction::importPrivateKey(const OctStr& key, const EccCurve& curve, const PrivateKeyType& type)
{
    const std::uint32_t id = store(engine->importPrivateKey(key, curve, type));
    if (tracing())
        KOVRA_LOG_TRACE("[Import private key] \n key: {} \n curve: {} \n type: {} \n pubkey: {}", secret(key),
                        num(curve), num(type), publicHex(id, curve));
    return id;
}

// Imports a key that is not yet to survive a restart. It is usable by id at once; `keepPrivateKey`
// writes it to the database, or `keepPrivateKeyIn` and `privateKeyKept` do so as part of a larger
// write.
std::uint32_t CryptoFunction::holdPrivateKey(const OctStr& key, const EccCurve& curve, const PrivateKeyType& type)
{
    const std::uint32_t id = store(engine->importPrivateKey(key, curve, type), KeyPlace::Held);
    if (tracing())
        KOVRA_LOG_TRACE("[Hold private key] \n key: {} \n curve: {} \n type: {} \n pubkey: {}", secret(key),
                        num(curve), num(type), publicHex(id, curve));
    return id;
}

// The engine writes the held octets to the database first and wipes the memory copy only after the
// write succeeded. An id that is not held, for instance one already stored, is left as it is.
void CryptoFunction::keepPrivateKey(const std::uint32_t& keyId)
{
    CF_TRACE("[Keep private key] \n keyId: {}", keyId);
    engine->keepKey(keyId);
}

// Adds the held key to the caller's batch, so that it reaches the database together with other
// changes. Returns false and leaves the batch alone when the id is not held. The memory copy stays
// until `privateKeyKept`, so the key remains usable if the batch is never written.
bool CryptoFunction::keepPrivateKeyIn(const std::uint32_t& keyId, KeyDB::Batch& batch)
{
    CF_TRACE("[Keep private key in a batch] \n keyId: {}", keyId);
    return engine->keepKeyIn(keyId, batch);
}

// To be called once the batch from `keepPrivateKeyIn` has been written: it wipes and drops the
// memory copy, which until that write is the only one. An id that is not held changes nothing.
void CryptoFunction::privateKeyKept(const std::uint32_t& keyId) { engine->keptKey(keyId); }

OctStr CryptoFunction::exportPrivateKey(const std::uint32_t& keyId)
{
    OctStr key = engine->exportPrivateKey(keyId);
    CF_TRACE("[Export private key] \n keyId: {} \n key: {}", keyId, secret(key));
    return key;
}

void CryptoFunction::deletePrivateKey(const std::uint32_t& keyId)
{
    CF_TRACE("[Delete private key] \n keyId: {}", keyId);
    engine->deletePrivateKey(keyId);
}

// First half of a deletion that shares a write with other changes. A key that is only held has no
// database entry, so nothing is added to the batch for it. The key itself goes in the second half,
// `privateKeyDeleted`, after the batch has been written.
void CryptoFunction::deletePrivateKeyIn(const std::uint32_t& keyId, KeyDB::Batch& batch)
{
    CF_TRACE("[Delete private key in a batch] \n keyId: {}", keyId);
    engine->dropKeyIn(keyId, batch);
}

// Second half of the deletion: wipes the held copy, if there is one, and then releases the id in
// the key database. Before the batch is written this would be too early, as a failed write would
// leave the stored key in place with its id released.
void CryptoFunction::privateKeyDeleted(const std::uint32_t& keyId) { engine->keyDropped(keyId); }

bool CryptoFunction::hasPrivateKey(const std::uint32_t& keyId)
{
    // True for a key held in memory as well as for a stored one; the engine looks in memory first.
    return engine->hasKey(keyId);
}

EccCurvePoint CryptoFunction::exportPublicKey(const std::uint32_t& keyId, const EccCurve& curve,
                                              const bool& compressed)
{
    EccCurvePoint point = engine->exportPublicKey(keyId, curve, compressed);
    CF_TRACE("[Export public key] \n keyId: {} \n curve: {} \n form: {} \n point: {}", keyId, num(curve),
             num(point.form), hex(point.point));
    return point;
}

std::uint32_t CryptoFunction::newSymmKey(const SymmName& name)
{
    CF_TRACE("[New symmetric key] \n name: {}", num(name));
    // Symmetric keys take no `KeyPlace` here, so they go where `store` puts a key by default. The
    // same holds for `importSymmKey`.
    return store(engine->newSymmKey(name));
}

std::uint32_t CryptoFunction::importSymmKey(const OctStr& key, const SymmName& name)
{
    CF_TRACE("[Import symmetric key] \n key: {} \n name: {}", secret(key), num(name));
    return store(engine->importSymmKey(key, name));
}

OctStr CryptoFunction::exportSymmKey(const std::uint32_t& keyId, const SymmName& name)
{
    OctStr key = engine->exportSymmKey(keyId, name);
    CF_TRACE("[Export symmetric key] \n keyId: {} \n name: {} \n key: {}", keyId, num(name), secret(key));
    return key;
}

void CryptoFunction::deleteSymmKey(const std::uint32_t& keyId, const SymmName& name)
{
    CF_TRACE("[Delete symmetric key] \n keyId: {} \n name: {}", keyId, num(name));
    engine->deleteSymmKey(keyId, name);
}

// ---- signatures -------------------------------------------------------------------------------

EccSignature CryptoFunction::sign(const std::uint32_t& keyId, const EccCurve& curve, const OctStr& message,
                                  const SignType& signType, const OctStr& ida)
{
    // The message and `ida` are logged in full, as the signature is below; of the private key only
    // the id appears.
    CF_TRACE("[Sign] \n keyId: {} \n message: {} \n ida: {} \n curve: {}", keyId, hex(message), hex(ida), num(curve));
    EccSignature signature = engine->sign(keyId, curve, message, signType, ida);
    if (tracing())
        KOVRA_LOG_TRACE("[Sign RESULT] \n sig r: {} \n sig s: {} \n pubkey: {}", hex(signature.r.point),
                        hex(signature.s), publicHex(keyId, curve));
    return signature;
}

VerifyResult CryptoFunction::verify(const EccSignature& signature, const OctStr& message,
                                    const EccCurvePoint& publicKey, const OctStr& ida)
{
    CF_TRACE("[Verify] \n sig r: {} \n sig s: {} \n message: {} \n pubkey: {} \n ida: {} \n curve: {}",
             hex(signature.r.point), hex(signature.s), hex(message), hex(publicKey.point), hex(ida),
             num(publicKey.curve));
    // The configuration decides this, not the type of the engine: with `signHSM` on and
    // `verifyHWAccelerator` off the call still goes to the engine's `verify`. The consumer threads
    // make the same choice for queued requests.
    const VerifyResult result = config.verifyHWAccelerator.activate
                                    ? engine->verifyHWAccel(signature, message, publicKey, ida)
                                    : engine->verify(signature, message, publicKey, ida);
    CF_TRACE("[Verify RESULT] {}", sec_params::SignedDataVerification::Confirm::convertResultCodeToString(result));
    return result;
}

// The result arrives through the callback given to `subscribeVerifyAsync`, together with
// `userData`, by which the caller recognises its request. What `userData` points to must stay
// alive until then.
bool CryptoFunction::verifyAsync(const EccSignature& signature, const OctStr& message, const EccCurvePoint& publicKey,
                                 void* userData, const OctStr& ida)
{
    CF_TRACE("[VerifyAsync] \n sig r: {} \n sig s: {} \n message: {} \n pubkey: {} \n ida: {} \n curve: {}",
             hex(signature.r.point), hex(signature.s), hex(message), hex(publicKey.point), hex(ida),
             num(publicKey.curve));
    // The braces follow the field order of `VerifyRequest`, not the parameter order of this
    // method. `message` and `ida` have the same type, so swapping them would compile and make
    // verifications fail. The fields are held by value because a consumer thread reads them after
    // this method has returned.
    return engine->verifyAsync(VerifyRequest{message, signature, publicKey, ida, userData});
}

void CryptoFunction::subscribeVerifyAsync(const VerifyCallback& callback) { engine->subscribeVerifyAsync(callback); }

// For a request the caller turns away itself: the callback is run with `NOT_VERIFIED` on the
// calling thread, before this returns, and the queue is not involved. Without a callback nothing
// happens. An exception from the callback reaches the caller here, whereas the consumer threads
// catch and log it.
void CryptoFunction::refuseVerifyAsync(void* userData)
{
    CF_TRACE("[VerifyAsync refused]");
    engine->refuseVerifyRequest(userData);
}

// ---- HMAC, digests and the rest ----------------------------------------------------------------

OctStr CryptoFunction::hmacSign(const HashName& hashName, const OctStr& message, const std::uint32_t& keyId,
                                const std::uint32_t& tagLen)
{
    OctStr tag = engine->hmacSign(hashName, message, keyId, tagLen);
    CF_TRACE("[HMAC sign] \n hashName: {} \n message: {} \n keyId: {} \n tagLen: {} \n ret: {}", num(hashName),
             hex(message), keyId, tagLen, hex(tag));
    return tag;
}

bool CryptoFunction::hmacVerify(const HashName& hashName, const OctStr& message, const OctStr& tag,
                                const std::uint32_t& keyId, const std::uint32_t& tagLen)
{
    CF_TRACE("[HMAC verify] \n hashName: {} \n message: {} \n tag: {} \n keyId: {} \n tagLen: {}", num(hashName),
             hex(message), hex(tag), keyId, tagLen);
    const bool ok = engine->hmacVerify(hashName, message, tag, keyId, tagLen);
    CF_TRACE("[HMAC verify RESULT] {}", ok);
    return ok;
}

OctStr CryptoFunction::hmacSignRawKey(const HashName& hashName, const OctStr& message, const OctStr& key,
                                      const std::uint32_t& tagLen)
{
    // The raw-key variants pass the octets straight to the engine: nothing is stored and there is
    // no id to delete afterwards.
    OctStr tag = engine->hmacSignRawKey(hashName, message, key, tagLen);
    CF_TRACE("[HMAC sign rawkey] \n hashName: {} \n message: {} \n key: {} \n tagLen: {} \n ret: {}", num(hashName),
             hex(message), secret(key), tagLen, hex(tag));
    return tag;
}

bool CryptoFunction::hmacVerifyRawKey(const HashName& hashName, const OctStr& message, const OctStr& tag,
                                      const OctStr& key, const std::uint32_t& tagLen)
{
    // No id exists in this variant; the `keyId` field of the line shows the length of the raw key.
    CF_TRACE("[HMAC verify rawkey] \n hashName: {} \n message: {} \n tag: {} \n keyId: {} \n tagLen: {}",
             num(hashName), hex(message), hex(tag), secret(key), tagLen);
    const bool ok = engine->hmacVerifyRawKey(hashName, message, tag, key, tagLen);
    CF_TRACE("[HMAC verify rawkey RESULT] {}", ok);
    return ok;
}

OctStr CryptoFunction::hash(const HashName& hashName, const OctStr& data)
{
    OctStr digest = engine->hash(hashName, data);
    CF_TRACE("[Hash] \n in: {} \n hashName: {} \n ret: {}", hex(data), num(hashName), hex(digest));
    return digest;
}

OctStr CryptoFunction::random(const std::uint32_t& size)
{
    OctStr bytes = engine->random(size);
    // Only the length is logged, since random bytes may well become a key or a nonce.
    CF_TRACE("[Random] \n size: {} \n ret: {}", size, secret(bytes));
    return bytes;
}

EccCurvePoint CryptoFunction::convEccCurvePointForm(const EccCurvePoint& point, const SignType& type)
{
    EccCurvePoint converted = engine->convEccCurvePointForm(point, type);
    CF_TRACE("[Convert point] \n point: {} \n type: {} \n converted: {}", hex(point.point), num(type),
             hex(converted.point));
    return converted;
}

bool CryptoFunction::verifyX509(const std::string& certificate, const std::string& issuer)
{
    const bool ok = engine->verifyX509(certificate, issuer);
    // Shows the two certificates but not the outcome, which only the caller sees.
    CF_TRACE("[Verify X509] \n certificate: \n {} \n issuer: \n {}", certificate, issuer);
    return ok;
}

bool CryptoFunction::verifyJwtSignature(const OctStr& data, const std::string& signer, const OctStr& signature)
{
    CF_TRACE("[Verify JWT signature] \n data: {} \n signer: {} \n signature: {}", hex(data), signer, hex(signature));
    return engine->verifyJwtSignature(data, signer, signature);
}

OctStr CryptoFunction::getHedHsmIvd(IvdType type)
{
    OctStr ivd = engine->getHedHsmIvd(type);
    CF_TRACE("[Get HED HSM IVD] \n IVD value: {}", hex(ivd));
    return ivd;
}

// ---- butterfly keys and implicit certificates --------------------------------------------------

std::uint32_t CryptoFunction::genCocoonPrivateKey(const std::uint32_t& caterPrivId, const EccCurve& curve,
                                                  const OctStr& ek, const std::uint32_t& i, const std::uint32_t& j,
                                                  const bool& forCert, KeyPlace place)
{
    CF_TRACE("[Generate cocoon private key] \n caterPrivId: {} \n curve: {} \n ek: {} \n i: {} \n j: {} \n forCert: {}",
             caterPrivId, num(curve), secret(ek), i, j, forCert);
    // The private key belongs to the point that `genCocoonPublicKey` computes only if both sides
    // use the same `ek`, `i`, `j` and `forCert`, with the caterpillar public key matching
    // `caterPrivId`. This is why the two sides need not exchange the derived keys.
    const std::uint32_t id = store(engine->genCocoonPrivateKey(caterPrivId, curve, ek, i, j, forCert), place);
    if (tracing())
        KOVRA_LOG_TRACE("[Generate cocoon private key RESULT] \n cocoonPrivateKeyId: {} \n cocoonPubKey: {}", id,
                        publicHex(id, curve));
    return id;
}

EccCurvePoint CryptoFunction::genCocoonPublicKey(const EccCurvePoint& caterPub, const OctStr& ek,
                                                 const std::uint32_t& i, const std::uint32_t& j, const bool& forCert)
{
    // Works on points alone: no private key is needed and nothing is stored, so there is no id to
    // return.
    EccCurvePoint out = engine->genCocoonPublicKey(caterPub, ek, i, j, forCert);
    CF_TRACE("[genCocoonPublicKey] \n caterPub: {} \n ek: {} \n i: {} \n j: {} \n forCert: {}", hex(caterPub.point),
             secret(ek), i, j, forCert);
    return out;
}

std::uint32_t CryptoFunction::genExplicitButterflyPrivateKey(const std::uint32_t& caterPrivId, const OctStr& ek,
                                                             const std::uint32_t& i, const std::uint32_t& j,
                                                             const bool& forCert, const OctStr& r,
                                                             const EccCurve& curve, KeyPlace place)
{
    CF_TRACE("[Get explicit butterfly private key] \n caterPrivId: {} \n ek: {} \n i: {} \n j: {} \n forCert: {} \n "
             "r: {} \n curve: {}",
             caterPrivId, secret(ek), i, j, forCert, secret(r), num(curve));
    const std::uint32_t id =
        store(engine->genExplicitButterflyPrivateKey(caterPrivId, ek, i, j, forCert, r, curve), place);
    if (tracing())
        KOVRA_LOG_TRACE("[Get explicit butterfly private key RESULT] \n id: {} \n pubkey: {}", id,
                        publicHex(id, curve));
    return id;
}

std::uint32_t CryptoFunction::genImplicitButterflyPrivateKey(const std::uint32_t& caterPrivId, const OctStr& ek,
                                                             const std::uint32_t& i, const std::uint32_t& j,
                                                             const bool& forCert, const OctStr& reconSk,
                                                             const OctStr& certU, const EccCurve& curve,
                                                             const HashName& hashName)
{
    CF_TRACE("[Get implicit butterfly private key] \n caterPrivId: {} \n ek: {} \n i: {} \n j: {} \n forCert: {} \n "
             "reconSk: {} \n certU: {} \n curve: {} \n hashName: {}",
             caterPrivId, secret(ek), i, j, forCert, secret(reconSk), hex(certU), num(curve), num(hashName));
    // This one takes no `KeyPlace`, unlike the explicit variant, so the key goes where `store`
    // puts it by default.
    const std::uint32_t id = store(
        engine->genImplicitButterflyPrivateKey(caterPrivId, ek, i, j, forCert, reconSk, certU, curve, hashName));
    if (tracing())
        KOVRA_LOG_TRACE("[Get implicit butterfly private key RESULT] \n id: {} \n pubkey: {}", id,
                        publicHex(id, curve));
    return id;
}

EccCurvePoint CryptoFunction::genExplicitButterflyPublicKey(const EccCurvePoint& publicCocoon, const OctStr& r)
{
    EccCurvePoint out = engine->genExplicitButterflyPublicKey(publicCocoon, r);
    CF_TRACE("[genExplicitButterflyPublicKey] \n publicCocoon: {} \n r: {} \n BKE pk: {}", hex(publicCocoon.point),
             secret(r), hex(out.point));
    return out;
}

EccCurvePoint CryptoFunction::genImplicitButterflyPublicKey(const EccCurvePoint& reconPk, const EccCurvePoint& pcaPub,
                                                            const OctStr& certU, const HashName& hashName)
{
    // An implicit certificate carries a reconstruction point instead of the public key. The key is
    // recovered from that point, the issuer's public key and a hash bound to the certificate, so
    // `certU` and `hashName` must be those the issuer used; otherwise the resulting point matches
    // no private key anyone holds.
    EccCurvePoint out = engine->genImplicitButterflyPublicKey(reconPk, pcaPub, certU, hashName);
    CF_TRACE("[genImplicitButterflyPublicKey] \n reconPk: {} \n pcaPub: {} \n certU: {} \n hashName: {} \n BKE PK: {}",
             hex(reconPk.point), hex(pcaPub.point), hex(certU), num(hashName), hex(out.point));
    return out;
}

EccCurvePoint CryptoFunction::genImplicitPublicKeyReconVal(const EccCurvePoint& publicCocoon, const OctStr& r)
{
    EccCurvePoint out = engine->genImplicitPublicKeyReconVal(publicCocoon, r);
    CF_TRACE("[genImplicitPublicKeyReconVal] \n publicCocoon: {} \n r: {} \n reconVal: {}", hex(publicCocoon.point),
             secret(r), hex(out.point));
    return out;
}

OctStr CryptoFunction::genImplicitCertUReconVal(const OctStr& tbsCert, const OctStr& issuerCert,
                                                const HashName& hashName)
{
    // Supplies the `certU` that the other implicit-certificate calls take. The issuer's
    // certificate goes in as well, so the same content under another issuer gives a different
    // value. It is made from certificates, hence logged in full.
    OctStr out = engine->genImplicitCertUReconVal(tbsCert, issuerCert, hashName);
    CF_TRACE("[genImplicitCertUReconVal] \n tbsCert: {} \n issuerCert: {} \n hashName: {} \n ReconVal: {}",
             hex(tbsCert), hex(issuerCert), num(hashName), hex(out));
    return out;
}

OctStr CryptoFunction::genImplicitPrivateKeyReconVal(const OctStr& r, const std::uint32_t& pcaPrivId,
                                                     const OctStr& certU, const EccCurve& curve,
                                                     const HashName& hashName)
{
    // The issuer's step: `pcaPrivId` names its private key and `r` is the secret that also went
    // into `genImplicitPublicKeyReconVal`. The outcome is what the certificate holder passes as
    // `reconSk`, so it is returned as octets rather than stored, and the log gets only its length.
    OctStr out = engine->genImplicitPrivateKeyReconVal(r, pcaPrivId, certU, curve, hashName);
    CF_TRACE("[Generate impl recon] \n curve: {} \n r: {} \n pcaPrivId: {} \n certU: {} \n hashName: {} \n ret: {}",
             num(curve), secret(r), pcaPrivId, hex(certU), num(hashName), secret(out));
    return out;
}

std::uint32_t CryptoFunction::genExplicitPrivateKey(const OctStr& reconSk, const std::uint32_t& privId,
                                                    const EccCurve& curve, KeyPlace place)
{
    CF_TRACE("[Get Explicit private key] \n reconSk: {} \n privId: {} \n curve: {}", secret(reconSk), privId,
             num(curve));
    // Makes a new key under a new id from the one named by `privId`. This method does not ask for
    // the old key to be deleted; that is up to the caller.
    const std::uint32_t id = store(engine->genExplicitPrivateKey(reconSk, privId, curve), place);
    if (tracing())
        KOVRA_LOG_TRACE("[Get Explicit private key RESULT] \n id: {} \n pubkey: {}", id, publicHex(id, curve));
    return id;
}

std::uint32_t CryptoFunction::genImplicitPrivateKey(const OctStr& reconSk, const std::uint32_t& privId,
                                                    const OctStr& certU, const EccCurve& curve,
                                                    const HashName& hashName, KeyPlace place)
{
    CF_TRACE("[Get implicit private key] \n reconSk: {} \n privId: {} \n certU: {} \n curve: {} \n hashName: {}",
             secret(reconSk), privId, hex(certU), num(curve), num(hashName));
    // As in the explicit case the result is stored under its own id, but here `certU` and
    // `hashName` enter the derivation, so the key fits this one certificate only.
    const std::uint32_t id = store(engine->genImplicitPrivateKey(reconSk, privId, certU, curve, hashName), place);
    if (tracing())
        KOVRA_LOG_TRACE("[Get implicit private key RESULT] \n id: {} \n pubkey: {}", id, publicHex(id, curve));
    return id;
}

// ---- key derivation, ciphers, ECIES ---------------------------------------------------------------

KDFResult CryptoFunction::kdf(const HashName& hashName, const OctStr& ss, const OctStr& kdp,
                              const std::int32_t& encKeyLen, const std::int32_t& macKeyLen)
{
    KDFResult out = engine->kdf(hashName, ss, kdp, encKeyLen, macKeyLen);
    // The engine returns two keys, one for the MAC and one for the cipher, and neither is stored
    // here. Both appear by length alone, as does the shared secret `ss`; `kdp` is written in full.
    CF_TRACE("[KDF] \n hashName: {} \n ss: {} \n kdp: {} \n encKeyLen: {} \n macKeyLen: {} \n retMacKey: {} \n "
             "retSymmKey: {}",
             num(hashName), secret(ss), hex(kdp), encKeyLen, macKeyLen, secret(out.macKey), secret(out.symmKey));
    return out;
}

OctStr CryptoFunction::symmEncrypt(const SymmMode& mode, const OctStr& message, const std::uint32_t& keyId,
                                   const OctStr& iv, const OctStr& aad)
{
    OctStr out = engine->symmEncrypt(mode, message, keyId, iv, aad);
    // The plaintext is logged by length and the ciphertext in full; the decrypting methods do the
    // reverse with their input and output.
    CF_TRACE("[Symmetric encrypt] \n mode: {} \n message: {} \n keyId: {} \n iv: {} \n aad: {} \n ret: {}", num(mode),
             secret(message), keyId, hex(iv), hex(aad), hex(out));
    return out;
}

OctStr CryptoFunction::symmDecrypt(const SymmMode& mode, const OctStr& cipher, const std::uint32_t& keyId,
                                   const OctStr& iv, const OctStr& aad)
{
    OctStr out = engine->symmDecrypt(mode, cipher, keyId, iv, aad);
    CF_TRACE("[Symmetric decrypt] \n mode: {} \n cipher: {} \n keyId: {} \n iv: {} \n aad: {} \n ret: {}", num(mode),
             hex(cipher), keyId, hex(iv), hex(aad), secret(out));
    return out;
}

OctStr CryptoFunction::symmEncryptRawKey(const SymmMode& mode, const OctStr& message, const OctStr& key,
                                         const OctStr& iv, const OctStr& aad)
{
    OctStr out = engine->symmEncryptRawKey(mode, message, key, iv, aad);
    CF_TRACE("[Symmetric encrypt rawkey] \n mode: {} \n message: {} \n keyId: {} \n iv: {} \n aad: {} \n ret: {}",
             num(mode), secret(message), secret(key), hex(iv), hex(aad), hex(out));
    return out;
}

OctStr CryptoFunction::symmDecryptRawKey(const SymmMode& mode, const OctStr& cipher, const OctStr& key,
                                         const OctStr& iv, const OctStr& aad)
{
    OctStr out = engine->symmDecryptRawKey(mode, cipher, key, iv, aad);
    CF_TRACE("[Symmetric decrypt rawkey] \n mode: {} \n cipher: {} \n keyId: {} \n iv: {} \n aad: {} \n ret: {}",
             num(mode), hex(cipher), secret(key), hex(iv), hex(aad), secret(out));
    return out;
}

// Settles the P1 value that goes into ECIES, and rejects settings SM2 has no use for. Encryption
// and decryption both call it with the caller's P1, so leaving P1 out on both sides gives the same
// value on both. Throws before the engine has touched any key.
OctStr CryptoFunction::eciesP1(const HashName& hashName, const OctStr& P1, const std::uint32_t& tagLen)
{
    if (hashName == HashName::SM3) {
        // Checked before the tag length, so a call with both wrong is told about P1.
        if (!P1.empty())
            throw CryptoException(__FUNCTION__, __LINE__, false, CryptoEValue::INVALID_INPUT,
                                  fmt::format("SM2 Encryption does not use P1 parameter. P1: {}", hex(P1)));
        // An SM3 digest has 32 bytes and the tag is the whole digest, so a shorter tag such as 16
        // is refused rather than cut.
        if (tagLen != 32)
            throw CryptoException(__FUNCTION__, __LINE__, false, CryptoEValue::INVALID_INPUT,
                                  fmt::format("SM2 Encryption supports tagLen 32 only, not {}", tagLen));
        // Empty at this point, because the check above let nothing else through.
        return P1;
    }
    // Without a P1 the digest of empty input stands in for it: with SHA-256 an empty P1 becomes 32
    // bytes, while a P1 of 5 bytes is passed on unchanged. The engine is called directly, so no
    // hash trace appears between the ECIES lines.
    return P1.empty() ? engine->hash(hashName, OctStr()) : P1;
}

EciesRtn CryptoFunction::eciesEncrypt(const HashName& hashName, const EccCurvePoint& R, const OctStr& k,
                                      const bool& doCompress, const std::uint32_t& tagLen, const OctStr& P1,
                                      const OctStr& v)
{
    CF_TRACE("[ECIES encrypt] \n hashName: {} \n R: {} \n k: {} \n doCompress: {} \n v: {} \n P1: {} \n tagLen: {}",
             num(hashName), hex(R.point), secret(k), doCompress, secret(v), hex(P1), tagLen);
    // The trace above shows P1 as the caller gave it; the engine gets the settled value. Note that
    // the engine takes `tagLen` before P1, as this method does, while `eciesP1` takes P1 first.
    const OctStr p1 = eciesP1(hashName, P1, tagLen);
    EciesRtn out = engine->eciesEncrypt(hashName, R, k, doCompress, tagLen, p1, v);
    // These three parts, V, C and T, are what `eciesDecrypt` needs besides the recipient's private
    // key, and none of them is secret. The wrapped `k` is logged only by its length.
    CF_TRACE("[ECIES encrypt RESULT] \n V: {} \n C: {} \n T: {}", hex(out.V.point), hex(out.C), hex(out.T));
    return out;
}

OctStr CryptoFunction::eciesDecrypt(const HashName& hashName, const std::uint32_t& rId, const EccCurvePoint& V,
                                    const OctStr& C, const OctStr& T, const std::uint32_t& tagLen, const OctStr& P1)
{
    CF_TRACE("[ECIES decrypt] \n hashName: {} \n rId: {} \n V: {} \n C: {} \n T: {} \n P1: {} \n tagLen: {}",
             num(hashName), rId, hex(V.point), hex(C), hex(T), hex(P1), tagLen);
    const OctStr p1 = eciesP1(hashName, P1, tagLen);
    // `rId` names the private key belonging to the point R used for encryption. The hash, tag
    // length and P1 must also be those of the encrypting side.
    OctStr k = engine->eciesDecrypt(hashName, rId, V, C, T, tagLen, p1);
    CF_TRACE("[ECIES decrypt RESULT] \n k: {}", secret(k));
    return k;
}

// ---- linkage values -------------------------------------------------------------------------------

OctStr CryptoFunction::genLinkageSeed(const OctStr& laId, const OctStr& lsPrev, const HashName& hashName)
{
    // Seeds form a chain: the result can be passed as `lsPrev` to obtain the next one. Whoever has
    // one seed can compute the later ones, so both the input and the output are logged by length
    // only.
    OctStr out = engine->genLinkageSeed(laId, lsPrev, hashName);
    CF_TRACE("[genLinkageSeed] \n la_id: {} \n ls_prev: {} \n hashName: {}, retLS: {}", hex(laId), secret(lsPrev),
             num(hashName), secret(out));
    return out;
}

OctStr CryptoFunction::genPreLinkageValue(const OctStr& laId, const OctStr& lsI, const std::uint8_t& j,
                                          const SymmMode& mode)
{
    // Refused before the engine is called: a pre-linkage value comes from the bare block cipher,
    // so a mode that needs an IV or makes a tag has no place here. The two accepted modes are
    // AES-128 and SM4 in ECB.
    if (mode != SymmMode::AES_128_ECB && mode != SymmMode::SM4_ECB)
        throw CryptoException(__FUNCTION__, __LINE__, false, CryptoEValue::INVALID_INPUT,
                              "Only ECB related modes are permitted");
    OctStr out = engine->genPreLinkageValue(laId, lsI, j, mode);
    CF_TRACE("[genPreLinkageValue] \n la_id: {} \n ls_i: {} \n j: {} \n SymmMode: {} \n retPLV: {}", hex(laId),
             secret(lsI), static_cast<unsigned>(j), num(mode), hex(out));
    return out;
}

OctStr CryptoFunction::genLinkageValue(const OctStr& plv1, const OctStr& plv2)
{
    // Joins the pre-linkage values of two linkage authorities; both must have been made for the
    // same period and the same `j`, or the result will not match the one in the certificate.
    OctStr out = engine->genLinkageValue(plv1, plv2);
    CF_TRACE("[genLinkageValue] \n plv1_i_j: {} \n plv2_i_j: {} \n retLV: {}", hex(plv1), hex(plv2), hex(out));
    return out;
}

// ---- process-wide facade ----------------------------------------------------------------------------

namespace {
// Process lifetime: made by a start from its file's crypto settings, reset at the station's end.
std::shared_ptr<CryptoFunction> g_crypto;
// Serialises `cryptoInit` and `cryptoDeinit` against each other, so that two starts at once make
// one instance. `getCrypto` does not take it.
std::mutex g_cryptoMutex;
}  // namespace

// With no engine given, `setConfig` chooses one from the flags in `config`.
void cryptoInit(const CryptoFunctionConfig& config) { cryptoInit(nullptr, config); }

// Lets the caller supply the engine; the flags in `config` then no longer choose one, though the
// engine is still configured with them.
void cryptoInit(CryptoFunction::EnginePtr engine, const CryptoFunctionConfig& config)
{
    std::lock_guard<std::mutex> lock(g_cryptoMutex);
    KOVRA_LOG_INFO("cryptoInit called");
    // A second start without `cryptoDeinit` in between returns quietly: the running instance keeps
    // its settings, and the given engine and `config` are not used.
    if (g_crypto)
        return;
    try {
        auto facade = std::make_shared<CryptoFunction>(std::move(engine));
        facade->setConfig(config);
        // Published only after `setConfig` has succeeded. If it throws, the half-made facade goes
        // with its local pointer, `g_crypto` stays empty and `cryptoInit` can be tried again.
        g_crypto = std::move(facade);
    } catch (const CryptoException&) {
        // Passed on unchanged so that callers can still tell a crypto failure by its type and
        // text; anything else becomes a `SysException` with a general message.
        throw;
    } catch (...) {
        throw SysException("cryptoInit", __LINE__, true, "CryptoFunction init failed");
    }
}

// The returned handle shares ownership: a caller that still has one can finish its work after
// `cryptoDeinit`, since the facade lives until the last handle is gone. Throws when there is no
// instance, so the result is never null.
std::shared_ptr<CryptoFunction> getCrypto()
{
    // No lock: start-up and shut-down never overlap a caller (the security services see to that).
    std::shared_ptr<CryptoFunction> handle = g_crypto;
    if (!handle)
        throw SysException("getCrypto", __LINE__, true, "getCrypto() is called before cryptoInit()");
    return handle;
}

void cryptoDeinit()
{
    std::lock_guard<std::mutex> lock(g_cryptoMutex);
    if (g_crypto) {
        KOVRA_LOG_DEBUG("cryptoDeinit called");
        // Drops the process's own reference. If it is the last one, the engine is destroyed here,
        // which joins its verification threads while `g_cryptoMutex` is held; a verification
        // callback must therefore not call `cryptoInit` or `cryptoDeinit`, or both threads would
        // wait for each other. Afterwards `cryptoInit` can make a new instance.
        g_crypto.reset();
    }
}

namespace {

// Shared by the two test instances below. `unconfigured` refers to the caller's static flag, so
// the setup is done once for each instance and later calls return it unchanged.
CryptoFunction* configureAdapter(CryptoFunction& instance, bool& unconfigured, CryptoFunctionConfig& config)
{
    if (!unconfigured)
        return &instance;
    // The directory has to exist before `setConfig`, because configuring the engine opens the key
    // database at this path.
    if (!isDirExist(config.dbPath)) {
        KOVRA_LOG_INFO("Making test keystore with path : {}", config.dbPath);
        makePath(config.dbPath);
    }
    instance.setConfig(config);
    // Cleared last: if `setConfig` throws, the flag stays set and the next call tries the setup
    // again.
    unconfigured = false;
    return &instance;
}

}  // namespace

// The configuration of the first successful call counts; that of later calls is ignored. It is
// taken by value, so the changes made to it below do not reach the caller's copy.
CryptoFunction* CryptoFunctionAdapter::getCryptoFunctionSWInstance(CryptoFunctionConfig config)
{
    // Process lifetime: for tests; the library never calls it.
    static CryptoFunction instance;
    static bool unconfigured = true;
    if (!unconfigured)
        return &instance;
    // With this set the engine starts no verification threads, so requests queued for asynchronous
    // verification wait until the engine is destroyed and are then answered as not verified. The
    // two flags cleared below lead `setConfig` to the software engine.
    config.testInstance = true;
    config.signHSM.activate = false;
    config.verifyHWAccelerator.activate = false;
    return configureAdapter(instance, unconfigured, config);
}

CryptoFunction* CryptoFunctionAdapter::getCryptoFunctionHWInstance(CryptoFunctionConfig config)
{
    // Process lifetime: for tests; the library never calls it.
    static CryptoFunction instance;
    // Separate from the flag of the software instance: the two can exist side by side, each with
    // its own engine and its own first configuration.
    static bool unconfigured = true;
    if (!unconfigured)
        return &instance;
    // Selects `CryptoEngineHW`, as `setConfig` looks at this flag first; the flag on the next line
    // then sends `verify` to the accelerator. `testInstance` is left as the caller set it, so this
    // instance may run verification threads.
    config.signHSM.activate = true;
    config.verifyHWAccelerator.activate = true;
    return configureAdapter(instance, unconfigured, config);
}

}  // namespace kovra
