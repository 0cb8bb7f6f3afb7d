#pragma once
// kovra::StandardCertificateManager: adds, finds, converts and deletes the certificates of the
// certificate cache, decides trust anchors, builds and verifies certificate chains and re-checks
// revocation over the whole store. Every status it decides is written back to the cache.
//
// What a status records (a stored status is returned again without new work):
//  * only what belongs to the certificate itself: a bad signature under its issuer (13), a region,
//    validity or permission outside its issuer's (15, 12, 18), revocation (16, also of an issuer);
//  * never what depends on the message or the moment: a missing issuer, a chain longer than the
//    caller allows, dubious revocation or the signature of the message that carried an implicit
//    certificate fail that call only, and the next call decides again;
//  * revoking a certificate reaches every certificate it issued, directly or below;
//  * a trust anchor is usable only while its signature verifies and it is not revoked.
//
// Serialised by the lock it is given (the station security management entity's; the chain stack
// and the revocation checker are shared by every verification): the entity holds it around every
// other operation, while the storing calls (addCertificate with persist, addTrustAnchor,
// deleteCertificate, deleteCertificateWith, hashCertificate, persistCertificatesWith, syncStore,
// clearCache) take it themselves around their checks and changes of memory only, never across a
// device write. Without a lock, for a single thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quern/octstr.h"
#include "ssme/certificate_cache.h"
#include "ssme/certificate_info.h"
#include "ssme/certificate_result_code.h"
#include "ssme/revocation_checker.h"
#include "v2xasn/ieee1609dot2.h"

namespace kovra {

namespace GetCertificateInfo {

// Result of a look-up: the status of the certificate found (its last entry), 1 when nothing was
// found, 0 when the identifier could not be converted, with copies of the certificates found.
struct Confirm {
    ResultCode resultCode = ResultCode::CertificateNotFound;
    std::vector<CertificateInfo> certificateInfos;
};

}  // namespace GetCertificateInfo

// Who names a certificate by a HashedId8. Certificates and messages (an issuer identifier, a
// digest signer, a CRL entry) name it by its digest alone. A caller of the station may also hold
// the HashedId8 its record had under an older digest rule, which still names it for that caller.
enum class IdSource { Data, Caller };

// Result of addTrustAnchor.
enum class AddTrustAnchorResult : std::int32_t {
    Stored = 0,            // stored as trust anchor and not revoked
    NotUsable = 1,         // not stored (the key database refused it), no key, or its signature cannot be checked
    // Refused: kept in memory only with its status (unless the store held it before, which is left
    // as it was), never written to the key database.
    Revoked = 2,           // revoked (status 16)
    SignatureInvalid = 3,  // its signature does not verify (status 13)
};

class StandardCertificateManager {
public:
    using CertificateInfo = GetCertificateInfo::CertificateInfo;
    using Status = GetCertificateInfo::ResultCode;
    using VerifyResult = VerifyCertificate::ResultCode;
    // The chain being verified, back the top. A popped link stays in place until the next push;
    // clear lets go of the decoded certificates and keeps the room of the octet strings for the
    // next chain, so that a chain of the usual length is built without allocating.
    class ChainStack {
    public:
        bool empty() const { return m_size == 0; }
        std::size_t size() const { return m_size; }
        CertificateInfo& back() { return m_links[m_size - 1]; }
        void pop_back() { --m_size; }
        void clear()
        {
            m_size = 0;
            for (auto& link : m_links)
                link.decodedCertificate.reset();
        }
        // A new top, to be assigned.
        CertificateInfo& push()
        {
            if (m_size == m_links.size())
                m_links.emplace_back();
            return m_links[m_size++];
        }

    private:
        std::vector<CertificateInfo> m_links;
        std::size_t m_size = 0;
    };

    static constexpr std::uint32_t kAnyChainLength = 0xFFFFFFFFu;

    // While it lives, chain verifications of the manager on the thread that made it do not hold
    // the missing or overdue CRL of one CRACA and series against a certificate (the CRL being
    // verified renews it; a listed certificate stays revoked). Statuses that rest on this
    // allowance are not written to the store, so other verifications decide as before.
    class CrlRenewal {
    public:
        // `cracaId`: the CRACA's HashedId3 (another length raises std::invalid_argument).
        CrlRenewal(const StandardCertificateManager& manager, const OctStr& cracaId, std::uint32_t crlSeries);
        // Every CRACA and series: for CRLs that were verified and accepted before, applied again.
        explicit CrlRenewal(const StandardCertificateManager& manager);
        ~CrlRenewal();
        CrlRenewal(const CrlRenewal&) = delete;
        CrlRenewal& operator=(const CrlRenewal&) = delete;
        // Some certificate passed thanks to it (and its status was therefore not recorded).
        bool used() const { return m_used; }

    private:
        friend class StandardCertificateManager;
        const StandardCertificateManager* m_manager;
        std::uint64_t m_key;
        bool m_used = false;
        CrlRenewal* m_outer;
    };

    StandardCertificateManager(const std::string& dbPath, StandardRevocationChecker& checker,
                               std::recursive_mutex* serialiser = nullptr);
    StandardCertificateManager(std::unique_ptr<CertificateDatabse> database, StandardRevocationChecker& checker,
                               std::recursive_mutex* serialiser = nullptr);

    // HashedId8 of the certificate, 0 when not added. `verified` marks the station's own
    // certificates (taken as verified); it never clears a revocation or a bad signature. With
    // `persist` the certificate is written before the answer, also one held in memory only so far
    // (a received one); a write the key database refuses gives 0, and a certificate this call
    // brought in goes again.
    std::uint64_t addCertificate(const OctStr& certificateOer, bool verified, bool persist);
    // The same with octets the caller gives up: a new memory-only record takes them.
    std::uint64_t addCertificate(OctStr&& certificateOer, bool verified, bool persist);
    std::uint64_t addCertificate(const void* certificateBase, bool verified, bool persist);
    AddTrustAnchorResult addTrustAnchor(const OctStr& certificateOer);
    // See CertificateCache::hold, release and persistWith.
    std::uint64_t holdCertificate(const OctStr& certificateOer) { return m_cache.hold(certificateOer); }
    void releaseCertificate(const OctStr& certificateOer) { m_cache.release(certificateOer); }
    void persistCertificatesWith(const std::vector<OctStr>& certificates, const KeyDB::Batch& others)
    {
        m_cache.persistWith(certificates, others);
    }
    // Every change made so far is on the device (CertificateCache::sync).
    void syncStore() { m_cache.sync(); }

    // The write of a trust anchor (adding or removing it) is done before these return: one that
    // the key database refuses is reported (NotUsable, false) and memory is left as the database.
    // Removals of other certificates are written behind.
    bool deleteCertificate(const std::uint64_t& hashedId8, IdSource source = IdSource::Data);
    bool deleteCertificate(CertIdType type, const OctStr& certId, IdSource source = IdSource::Data);
    // deleteCertificate written before the answer, with `others`, in one synced write (see
    // CertificateCache::eraseWith): false, with `others` written, when nothing is deleted; raises
    // when the write fails, with the store as it was.
    bool deleteCertificateWith(CertIdType type, const OctStr& certId, IdSource source, const KeyDB::Batch& others);
    // The certificate's digest; stores the certificate persistently. Empty when not stored.
    OctStr hashCertificate(const OctStr& certificateOer);

    std::uint64_t findHashedId8ByHashedId3(std::uint64_t hashedId3) const;
    OctStr getCertificateId(CertIdType type, const OctStr& certificateOer) const;
    GetCertificateInfo::Confirm getCertificateInfo(const std::uint64_t& hashedId8,
                                                   IdSource source = IdSource::Data) const;
    GetCertificateInfo::Confirm getCertificateInfo(const void* certificateBase) const;
    GetCertificateInfo::Confirm getCertificateInfo(CertIdType type, const OctStr& certId,
                                                   IdSource source = IdSource::Data) const;

    // Sets the status (written back when it changed); the verification result it stands for.
    VerifyResult updateCertificateInfo(CertificateInfo& info, Status status);
    // 10, 16 or 17.
    Status checkRevocation(const CertificateInfo& info) const;
    // 16 when an issuer of one of the certificates is revoked, otherwise 10.
    Status checkIssuerCertRevocation(const std::vector<OctStr>& certificates) const;
    bool clearCache();

    // Chain verification.
    Status generateChain(ChainStack& chain, CertificateInfo& certificate, std::uint32_t maxChainLength);
    // `signedData`: the decoded Ieee1609Dot2Data the certificate came with, or null.
    VerifyResult verifyCertificate(CertificateInfo& certificate, std::uint32_t maxChainLength, const void* signedData);
    VerifyResult verifyCertificate(const OctStr& certificateOer, std::uint32_t maxChainLength,
                                   const OctStr& signedDataOer);
    // The certificate whose region bounds `from`: `from` itself when it names a region, otherwise
    // the closest issuer that does, up to a self-signed certificate (one without a region permits
    // every location). An anchor that another certificate issued does not end the walk. Null when
    // it cannot be told: an issuer not stored, a record without its decoded certificate, or a walk
    // beyond the limit.
    DecodedCertificate regionHolder(const CertificateInfo& from) const;
    // 10, 13 or 18; fills in the reconstructed key of an implicit certificate.
    Status verifyCryptographic(CertificateInfo& certificate, const CertificateInfo& issuer, const void* signedData);
    // Without the serialising lock, before a chain check of the certificate on this thread: the
    // signature of an explicit certificate not verified yet is checked under its stored issuer, the
    // costly step of a new certificate's chain check, so that other verifications do not wait for
    // it. The chain check takes the outcome when it meets the same certificate under the same
    // issuer key; nothing is recorded from it otherwise.
    void precheckSignature(const CertificateInfo& certificate) const;
    void checkRevocationChain();

    CertificateCache& cache() { return m_cache; }
    StandardRevocationChecker& revocationChecker() { return m_checker; }

private:
    // The serialising lock, held (none without one).
    std::unique_lock<std::recursive_mutex> serialised() const;
    // The HashedId8 an identifier from the source stands for (see IdSource).
    std::uint64_t idOf(std::uint64_t hashedId8, IdSource source) const;
    std::uint64_t markAdded(std::uint64_t id, const OctStr& oer, bool verified);
    // addCertificate of a certificate already held, without the serialising lock; 0 when the call
    // has more to do than a look-up.
    std::uint64_t knownCarried(const OctStr& certificateOer, bool verified, bool persist);
    // addCertificate in memory, serialised; with a hold on the certificate when `holding` (its end
    // is the caller's). `brought`: the certificate was not in the store before. `owned`: the same
    // octets, which a new memory-only record may take.
    std::uint64_t addToMemory(const OctStr& certificateOer, bool verified, bool holding, bool& brought,
                              OctStr* owned = nullptr);
    // Makes a held certificate persistent in one synced write; false when the key database refuses it.
    bool certificateWritten(const OctStr& certificateOer, const char* outcome);
    // addTrustAnchor's checks, serialised: the refusal, or none with the anchor's record to write.
    std::optional<AddTrustAnchorResult> checkedAnchor(const OctStr& certificateOer, CertificateInfo& anchor);
    void keepRefusedAnchor(const OctStr& certificateOer, Status status);
    bool anchorRemovalWritten(const std::function<bool()>& stillThere);
    // A dubious certificate asks the revocation checker again; the status it has then.
    Status refreshDubious(CertificateInfo& info);
    // The certificate's key, reconstructed from its issuers when it is implicit; false when it
    // cannot be known.
    bool ensureKey(CertificateInfo& info, int depth = 0) const;
    // Region, validity and permissions of a link within its issuer's.
    Status checkWithinIssuer(const CertificateInfo& link, const CertificateInfo& issuer) const;
    // Empties the chain stack; the status is kept on its entries when it is the certificates' own.
    VerifyResult failChain(Status status);
    // The worst status among the issuers (16 over 13/15/18 over 17); 10 when none is bad.
    Status issuerChainStatus(const CertificateInfo& info) const;
    bool selfSignatureValid(const CertificateInfo& info) const;
    Status checkRevocation(const CertificateInfo& info, std::optional<std::uint64_t> renewedKey) const;
    // The renewal of this manager on this thread, or null.
    CrlRenewal* renewal() const;
    // checkRevocation for chain verification: with the allowance of a renewal, when there is one.
    Status chainRevocation(const CertificateInfo& info) const;
    // Sets the status; not written to the store once a renewal's allowance was used.
    void record(CertificateInfo& info, Status status);

    mutable CertificateCache m_cache;
    StandardRevocationChecker& m_checker;
    std::recursive_mutex* m_serialiser;
    ChainStack m_chain;
};

// Statuses that belong to the certificate itself and are kept with it.
bool isIntrinsicStatus(GetCertificateInfo::ResultCode status);

}  // namespace kovra
