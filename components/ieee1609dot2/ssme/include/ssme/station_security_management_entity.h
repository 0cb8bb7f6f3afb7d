#pragma once
// kovra::StationSecurityManagementEntity: the certificate store and the checks that rest on it
// (certificate manager with chain verification, replay detector, revocation checker) behind one
// object. Every operation forwards to its component and returns that component's result.
//
// Safe to call from any thread: the chain stack and the revocation checker, and the store with
// them, are used under one lock for the whole of an operation (reentrant, so components may call
// back in), but for the device writes of the storing calls, which run outside it: no verification
// waits for a device write. Look-ups, holds and the region walk need the store alone, whose own
// lock serves them. Replay detection has a lock of its own and does not wait for the store.
// Look-ups return copies that stay valid whatever happens to the store afterwards.

#include <any>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quern/octstr.h"
#include "ssme/certificate_manager.h"
#include "ssme/certificate_result_code.h"
#include "ssme/replay_detector.h"
#include "ssme/revocation_checker.h"

namespace kovra {

struct P2pcdResponseGenerationIndication {
    bool flag = false;
    std::vector<std::uint64_t> hashedId8s;
};

class StationSecurityManagementEntity {
public:
    using CertificateInfo = GetCertificateInfo::CertificateInfo;

    // Loads every certificate stored under the key-database path.
    explicit StationSecurityManagementEntity(const std::string& dbPath);
    ~StationSecurityManagementEntity();
    StationSecurityManagementEntity(const StationSecurityManagementEntity&) = delete;
    StationSecurityManagementEntity& operator=(const StationSecurityManagementEntity&) = delete;

    OctStr getCertificateId(CertIdType type, const OctStr& certificateOer) const;
    // HashedId8 and HashedId10 look-ups and deletions: see IdSource.
    GetCertificateInfo::Confirm getCertificateInfo(const std::uint64_t& hashedId8,
                                                   IdSource source = IdSource::Data) const;
    GetCertificateInfo::Confirm getCertificateInfo(const void* certificateBase) const;
    GetCertificateInfo::Confirm getCertificateInfo(CertIdType type, const OctStr& certId,
                                                   IdSource source = IdSource::Data) const;

    AddTrustAnchorResult addTrustAnchor(const OctStr& certificateOer);
    std::uint64_t addCertificate(const OctStr& certificateOer, bool verified, bool persist);
    // The same with octets the caller gives up (a received certificate's record takes them).
    std::uint64_t addCertificate(OctStr&& certificateOer, bool verified, bool persist);
    std::uint64_t addCertificate(const void* certificateBase, bool verified, bool persist);
    // A call's hold on a certificate it works with, and its end: a memory-only certificate the
    // holds brought in goes with the last one, unless it became persistent (CertificateCache::hold).
    std::uint64_t holdCertificate(const OctStr& certificateOer);
    void releaseCertificate(const OctStr& certificateOer);
    // The certificates (in the store) made persistent in one synced write with `others`; raises
    // when the write fails, nothing of it written.
    void persistCertificatesWith(const std::vector<OctStr>& certificates, const KeyDB::Batch& others);
    // Every change of the store and of the key database made so far is on the device when this
    // returns: the answer of a call that reports something stored waits for it. Raises on failure.
    void syncStore();

    VerifyCertificate::ResultCode verifyCertificate(const OctStr& certificateOer, std::uint32_t maxChainLength,
                                                    const OctStr& signedDataOer);
    VerifyCertificate::ResultCode verifyCertificate(CertificateInfo& certificate, std::uint32_t maxChainLength,
                                                    const void* signedData);

    // See StandardCertificateManager::regionHolder: null when the region cannot be told.
    DecodedCertificate regionHolder(const CertificateInfo& from) const;

    bool deleteCertificate(const std::uint64_t& hashedId8, IdSource source = IdSource::Data);
    bool deleteCertificate(CertIdType type, const OctStr& certId, IdSource source = IdSource::Data);
    // See StandardCertificateManager::deleteCertificateWith.
    bool deleteCertificateWith(CertIdType type, const OctStr& certId, IdSource source, const KeyDB::Batch& others);
    OctStr hashCertificate(const OctStr& certificateOer);

    bool addHashIdBasedRevocation(const std::vector<OctStr>& hashedId10s, const OctStr& cracaId,
                                  std::uint32_t crlSeries, std::uint32_t expiry);
    bool addIndividualLinkageBasedRevocation(const OctStr& cracaId, std::uint32_t crlSeries,
                                             const LinkageRevocationInfo& info, bool single);
    // All individual linkage revocations of one CRL: their values computed without the entity's
    // lock, then installed under it at once (verification waits for a merge, never for the
    // computation). One answer per seed, as addIndividualLinkageBasedRevocation gives it.
    std::vector<bool> addIndividualLinkageBasedRevocations(const OctStr& cracaId, std::uint32_t crlSeries,
                                                           const std::vector<LinkageSeeds>& seeds);
    // The same in two steps, for a caller that stores the CRL in between: the values computed
    // without the entity's lock and nothing installed (`accepted` answers per seed; all refused
    // when the CRACA id or the series was), then installed at once. The caller serialises its
    // installs: no other linkage install may come between its two steps.
    PreparedLinkage prepareLinkageRevocations(const OctStr& cracaId, std::uint32_t crlSeries,
                                              const std::vector<LinkageSeeds>& seeds);
    void installLinkageRevocations(PreparedLinkage&& prepared);
    bool addGroupLinkageBasedRevocation(const OctStr& cracaId, std::uint32_t crlSeries,
                                        const GroupRevocationInfo& info);
    // Installs the CRL's times, then re-checks every stored certificate (also when the checker
    // refused the information).
    void addRevocationInfo(CRLType type, std::uint32_t crlSeries, const OctStr& cracaId, std::uint32_t issueDate,
                           std::uint32_t nextCrl);
    RevocationInfoStatus getRevocationInfoStatus(std::uint32_t crlSeries, const OctStr& cracaId) const;
    // For the verification of a CRL of this CRACA (HashedId3) and series on the calling thread,
    // while the result lives: see StandardCertificateManager::CrlRenewal.
    [[nodiscard]] StandardCertificateManager::CrlRenewal renewingCrl(const OctStr& cracaId, std::uint32_t crlSeries);
    // The same for every CRACA and series: stored CRLs, accepted before, applied again.
    [[nodiscard]] StandardCertificateManager::CrlRenewal reapplyingCrls();
    GetCertificateInfo::ResultCode checkIssuerCertRevocation(const std::vector<OctStr>& certificates) const;

    // See StandardReplayDetector::replayDetection: call after the signature verified.
    bool replayDetection(std::uint64_t replayContextId, const std::any& signedData, std::uint64_t keepUntil);

    // Empties the certificate store, then the revocation checker (left as it is when the store
    // could not be cleared).
    bool clearCache();

    // Peer-to-peer certificate distribution: not offered; empty answers.
    std::array<std::uint32_t, 3> p2pcdResponseGenerationService(bool, const std::vector<std::uint64_t>&);
    P2pcdResponseGenerationIndication p2pcdResponseGenerationIndication();
    void p2pcdConfiguration(std::uint64_t, std::uint64_t);
    std::int32_t incomingP2pcdInfo(std::uint64_t, const OctStr&, const OctStr&);
    OctStr outgoingP2pcdInfo(std::uint64_t, const OctStr&);

    // For tests and tools: the components (use them under no concurrent operation).
    StandardCertificateManager& certificateManager();
    StandardRevocationChecker& revocationChecker();
    StandardReplayDetector& replayDetector();

private:
    struct Impl;
    std::unique_ptr<Impl, void (*)(Impl*)> m_impl;
};

// The holds of one call that may fail part-way (a trust list, a bundle folder) on the certificates
// it works with, each ended when this object goes: a certificate the call brought in and did not
// keep leaves the store then, unless another call has stored it meanwhile. Such a call takes
// nothing back by hand, so it never removes what another call stored. Not for several threads.
class HeldCertificates {
public:
    explicit HeldCertificates(StationSecurityManagementEntity& ssme) : m_ssme(ssme) {}
    ~HeldCertificates();
    HeldCertificates(const HeldCertificates&) = delete;
    HeldCertificates& operator=(const HeldCertificates&) = delete;

    // Held once, however often asked; its HashedId8, 0 (nothing held) when the store refuses it.
    std::uint64_t hold(const OctStr& certificateOer);
    // Ends the hold now: the certificate goes at once when the call brought it in.
    void release(const OctStr& certificateOer);
    // The certificates (held) made persistent in one synced write; raises when that write fails,
    // nothing of it written.
    void keep(const std::vector<OctStr>& certificates);
    // Every certificate held, in the order of their first hold.
    std::vector<OctStr> held() const;

private:
    struct Held {
        OctStr certificate;
        std::uint64_t id = 0;
    };
    StationSecurityManagementEntity& m_ssme;
    std::vector<Held> m_held;
};

}  // namespace kovra
