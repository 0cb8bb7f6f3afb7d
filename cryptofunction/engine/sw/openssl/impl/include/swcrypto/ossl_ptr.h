// Owned OpenSSL handles. Every OpenSSL object the crypto layer creates lives in one
// of these, so no path (exceptions included) leaks or double-frees it.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

namespace kovra {

// Declared but not defined, so an OsslPtr to a type without a line below fails to compile instead
// of falling back to delete.
template <typename T>
struct deleterOssl;

// The closing semicolon is left to each use of the macro.
#define KOVRA_OSSL_DELETER(T, fn)                      \
    template <>                                        \
    struct deleterOssl<T> {                            \
        void operator()(T* p) const noexcept { fn(p); } \
    }

// Clears the number before freeing it, since a BIGNUM here may hold a private key or a nonce.
KOVRA_OSSL_DELETER(BIGNUM, BN_clear_free);
KOVRA_OSSL_DELETER(EC_POINT, EC_POINT_free);
KOVRA_OSSL_DELETER(EC_GROUP, EC_GROUP_free);
KOVRA_OSSL_DELETER(BN_CTX, BN_CTX_free);
KOVRA_OSSL_DELETER(EC_KEY, EC_KEY_free);
KOVRA_OSSL_DELETER(ECDSA_SIG, ECDSA_SIG_free);
// Drops one reference; the key itself goes with the last one.
KOVRA_OSSL_DELETER(EVP_PKEY, EVP_PKEY_free);
KOVRA_OSSL_DELETER(EVP_PKEY_CTX, EVP_PKEY_CTX_free);
KOVRA_OSSL_DELETER(EVP_MD_CTX, EVP_MD_CTX_free);
KOVRA_OSSL_DELETER(EVP_CIPHER_CTX, EVP_CIPHER_CTX_free);
// Frees the whole chain, so a BIO pushed onto an owned one must not have an owner of its own.
KOVRA_OSSL_DELETER(BIO, BIO_free_all);
KOVRA_OSSL_DELETER(X509, X509_free);

#undef KOVRA_OSSL_DELETER

// Wrap only pointers the caller owns, never the result of an OpenSSL get0 call.
template <typename T>
using OsslPtr = std::unique_ptr<T, deleterOssl<T>>;

using BnPtr = OsslPtr<BIGNUM>;
using EcPointPtr = OsslPtr<EC_POINT>;
using BnCtxPtr = OsslPtr<BN_CTX>;
using EcKeyPtr = OsslPtr<EC_KEY>;
using EcdsaSigPtr = OsslPtr<ECDSA_SIG>;
using EvpPkeyPtr = OsslPtr<EVP_PKEY>;
using EvpPkeyCtxPtr = OsslPtr<EVP_PKEY_CTX>;
using EvpMdCtxPtr = OsslPtr<EVP_MD_CTX>;
using EvpCipherCtxPtr = OsslPtr<EVP_CIPHER_CTX>;
using BioPtr = OsslPtr<BIO>;
using X509Ptr = OsslPtr<X509>;

}  // namespace kovra
