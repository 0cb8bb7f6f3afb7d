/*
 * Checks signatures against the public key of a PEM certificate: verifyX509 for a certificate
 * signed by its issuer, verifyJwtSignature for an ECDSA signature over a digest. Unreadable
 * certificates and signatures that do not match both give false.
 */
#include "swcrypto/x509_check.h"

#include <openssl/ecdsa.h>
#include <openssl/pem.h>

#include <climits>

#include "swcrypto/ossl_ptr.h"

namespace kovra {
namespace {

X509Ptr readCert(const std::string& pem) {
    // BIO_new_mem_buf takes an int length, so larger input is refused before the cast.
    if (pem.empty() || pem.size() > INT_MAX) return nullptr;
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return nullptr;
    return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

}  // namespace

bool verifyX509(const std::string& certPem, const std::string& issuerPem) {
    X509Ptr issuer = readCert(issuerPem);
    if (!issuer) return false;
    EvpPkeyPtr key(X509_get_pubkey(issuer.get()));
    X509Ptr cert = readCert(certPem);
    if (!key || !cert) return false;
    return X509_verify(cert.get(), key.get()) == 1;
}

bool verifyJwtSignature(const OctStr& digest, const std::string& signerPem, const OctStr& signature) {
    if (digest.empty() || signerPem.empty()) return false;
    if (signature.size() != 32 && signature.size() != 64) return false;
    X509Ptr cert = readCert(signerPem);
    if (!cert) return false;
    EvpPkeyPtr key(X509_get_pubkey(cert.get()));
    if (!key) return false;
    EcKeyPtr ec(EVP_PKEY_get1_EC_KEY(key.get()));
    if (!ec) return false;
    // The signature is r followed by s at equal width: 64 bytes split into 32 and 32.
    const int half = static_cast<int>(signature.size() / 2);
    EcdsaSigPtr sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(signature.data(), half, nullptr);
    BIGNUM* s = BN_bin2bn(signature.data() + half, half, nullptr);
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        // ECDSA_SIG_set0 takes ownership of r and s only on success, so they are freed here;
        // BN_free accepts null.
        BN_free(r);
        BN_free(s);
        return false;
    }
    return ECDSA_do_verify(digest.data(), static_cast<int>(digest.size()), sig.get(), ec.get()) == 1;
}

}  // namespace kovra
