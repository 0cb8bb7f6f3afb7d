/*
 * Offers one interface to certificate storage, revocation checks and replay detection, forwarding
 * to three components owned by Impl. Revocation tables are reached under the recursive mutex taken
 * here, while many certificate calls go straight to the manager, which was given the same mutex.
 * Linkage seeds are expanded outside that mutex and installed under it, and a second mutex can
 * keep whole installs in sequence. HeldCertificates sits on top of the interface and ends its
 * remaining holds when destroyed.
 */
#include "ssme/station_security_management_entity.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "quern/logger.h"

namespace kovra {

// Members are built in this order and destroyed in reverse: the manager refers to the checker,
// which therefore comes first here.
struct StationSecurityManagementEntity::Impl {
    // The manager receives the address of the mutex and can lock it itself. Calls made from here
    // with the mutex already held can then re-enter it, which a plain mutex would not allow.
    explicit Impl(const std::string& dbPath) : manager(dbPath, checker, &mutex) {}

    // Store, chain stack and revocation checker. Never held across a device write: the storing
    // calls take it themselves, around their checks and changes of memory (see
    // StandardCertificateManager).
    mutable std::recursive_mutex mutex;
    // One linkage install at a time: each prepares its values from the room the last one left.
    std::mutex linkageInstall;
    StandardRevocationChecker checker;
    StandardCertificateManager manager;
    StandardReplayDetector replayDetector;
};

StationSecurityManagementEntity::StationSecurityManagementEntity(const std::string& dbPath)
    : m_impl(new Impl(dbPath), [](Impl* impl) { delete impl; })
{
}

StationSecurityManagementEntity::~StationSecurityManagementEntity() = default;

// Declares a local named `lock` that holds the mutex until the enclosing scope ends, so its place
// in a function decides which steps run unlocked.
#define SSME_LOCKED std::lock_guard<std::recursive_mutex> lock(m_impl->mutex)

OctStr StationSecurityManagementEntity::getCertificateId(CertIdType type, const OctStr& certificateOer) const
{
    return m_impl->manager.getCertificateId(type, certificateOer);
}

GetCertificateInfo::Confirm StationSecurityManagementEntity::getCertificateInfo(const std::uint64_t& hashedId8,
                                                                                IdSource source) const
{
    return m_impl->manager.getCertificateInfo(hashedId8, source);
}

GetCertificateInfo::Confirm StationSecurityManagementEntity::getCertificateInfo(const void* certificateBase) const
{
    return m_impl->manager.getCertificateInfo(certificateBase);
}

GetCertificateInfo::Confirm StationSecurityManagementEntity::getCertificateInfo(CertIdType type,
                                                                                const OctStr& certId,
                                                                                IdSource source) const
{
    return m_impl->manager.getCertificateInfo(type, certId, source);
}

// Not under SSME_LOCKED, like the other storing calls below: a lock taken here would stay held
// across the manager's device write, even if the manager released its own.
AddTrustAnchorResult StationSecurityManagementEntity::addTrustAnchor(const OctStr& certificateOer)
{
    return m_impl->manager.addTrustAnchor(certificateOer);
}

std::uint64_t StationSecurityManagementEntity::addCertificate(const OctStr& certificateOer, bool verified,
                                                              bool persist)
{
    return m_impl->manager.addCertificate(certificateOer, verified, persist);
}

std::uint64_t StationSecurityManagementEntity::addCertificate(OctStr&& certificateOer, bool verified, bool persist)
{
    // The named parameter is an lvalue inside the function; without std::move the const reference
    // overload would be chosen.
    return m_impl->manager.addCertificate(std::move(certificateOer), verified, persist);
}

std::uint64_t StationSecurityManagementEntity::addCertificate(const void* certificateBase, bool verified,
                                                              bool persist)
{
    return m_impl->manager.addCertificate(certificateBase, verified, persist);
}

std::uint64_t StationSecurityManagementEntity::holdCertificate(const OctStr& certificateOer)
{
    return m_impl->manager.holdCertificate(certificateOer);
}

void StationSecurityManagementEntity::releaseCertificate(const OctStr& certificateOer)
{
    m_impl->manager.releaseCertificate(certificateOer);
}

void StationSecurityManagementEntity::persistCertificatesWith(const std::vector<OctStr>& certificates,
                                                              const KeyDB::Batch& others)
{
    m_impl->manager.persistCertificatesWith(certificates, others);
}

void StationSecurityManagementEntity::syncStore()
{
    m_impl->manager.syncStore();
}

// The lookup by full encoding gives precheckSignature a record to work on before the mutex is
// taken. A certificate that is not found skips that step; the result comes from the locked call
// either way.
VerifyCertificate::ResultCode StationSecurityManagementEntity::verifyCertificate(const OctStr& certificateOer,
                                                                                 std::uint32_t maxChainLength,
                                                                                 const OctStr& signedDataOer)
{
    const auto found = m_impl->manager.getCertificateInfo(CertIdType::CERTIFICATE, certificateOer);
    if (!found.certificateInfos.empty())
        m_impl->manager.precheckSignature(found.certificateInfos.back());
    SSME_LOCKED;
    return m_impl->manager.verifyCertificate(certificateOer, maxChainLength, signedDataOer);
}

// The record is read and prechecked before the mutex is taken, so two threads must not share one.
VerifyCertificate::ResultCode StationSecurityManagementEntity::verifyCertificate(CertificateInfo& certificate,
                                                                                 std::uint32_t maxChainLength,
                                                                                 const void* signedData)
{
    // A chain found verified is answered from the caller's own record, which nothing else reads or
    // changes: no lock for the common case of a known signer.
    if (certificate.status == GetCertificateInfo::ResultCode::Verified)
        return VerifyCertificate::ResultCode::Verified;
    // A new certificate's signature is checked before the lock: verifications wait for no other's.
    m_impl->manager.precheckSignature(certificate);
    SSME_LOCKED;
    return m_impl->manager.verifyCertificate(certificate, maxChainLength, signedData);
}

DecodedCertificate StationSecurityManagementEntity::regionHolder(const CertificateInfo& from) const
{
    return m_impl->manager.regionHolder(from);
}

bool StationSecurityManagementEntity::deleteCertificate(const std::uint64_t& hashedId8, IdSource source)
{
    return m_impl->manager.deleteCertificate(hashedId8, source);
}

bool StationSecurityManagementEntity::deleteCertificate(CertIdType type, const OctStr& certId, IdSource source)
{
    return m_impl->manager.deleteCertificate(type, certId, source);
}

bool StationSecurityManagementEntity::deleteCertificateWith(CertIdType type, const OctStr& certId, IdSource source,
                                                            const KeyDB::Batch& others)
{
    return m_impl->manager.deleteCertificateWith(type, certId, source, others);
}

OctStr StationSecurityManagementEntity::hashCertificate(const OctStr& certificateOer)
{
    return m_impl->manager.hashCertificate(certificateOer);
}

bool StationSecurityManagementEntity::addHashIdBasedRevocation(const std::vector<OctStr>& hashedId10s,
                                                               const OctStr& cracaId, std::uint32_t crlSeries,
                                                               std::uint32_t expiry)
{
    SSME_LOCKED;
    return m_impl->checker.addHashIdBasedRevocation(hashedId10s, cracaId, crlSeries, expiry);
}

// The list form returns one answer per set of seeds, even for a refused batch, so front() exists
// here.
bool StationSecurityManagementEntity::addIndividualLinkageBasedRevocation(const OctStr& cracaId,
                                                                          std::uint32_t crlSeries,
                                                                          const LinkageRevocationInfo& info,
                                                                          bool single)
{
    return addIndividualLinkageBasedRevocations(cracaId, crlSeries, {LinkageSeeds{info, single}}).front();
}

// Holds linkageInstall over both stages, so another call of this method cannot use up the room
// between them. The order is linkageInstall first, then the mutex inside the two calls; entering
// with the mutex already held would reverse it and could deadlock.
std::vector<bool> StationSecurityManagementEntity::addIndividualLinkageBasedRevocations(
    const OctStr& cracaId, std::uint32_t crlSeries, const std::vector<LinkageSeeds>& seeds)
{
    std::lock_guard<std::mutex> install(m_impl->linkageInstall);
    PreparedLinkage prepared = prepareLinkageRevocations(cracaId, crlSeries, seeds);
    // Copied before the batch is moved away. An empty seed list gives an empty answer and installs
    // nothing.
    std::vector<bool> accepted = prepared.accepted;
    installLinkageRevocations(std::move(prepared));
    return accepted;
}

// Takes the mutex just to read two limits, then expands the seeds unlocked, so other locked calls
// do not wait for the computation. The room is a snapshot: a caller pairing this with
// installLinkageRevocations itself has to keep other installs from coming between.
PreparedLinkage StationSecurityManagementEntity::prepareLinkageRevocations(const OctStr& cracaId,
                                                                           std::uint32_t crlSeries,
                                                                           const std::vector<LinkageSeeds>& seeds)
{
    std::uint32_t periods = 0;
    std::uint64_t room = 0;
    {
        SSME_LOCKED;
        periods = m_impl->checker.linkagePeriodsPerSeed();
        room = m_impl->checker.linkageRoom();
    }
    PreparedLinkage prepared = StandardRevocationChecker::prepareLinkage(cracaId, crlSeries, seeds, periods, room);
    if (!prepared.valid)
        prepared.accepted.assign(seeds.size(), false);
    return prepared;
}

void StationSecurityManagementEntity::installLinkageRevocations(PreparedLinkage&& prepared)
{
    SSME_LOCKED;
    m_impl->checker.installLinkage(std::move(prepared));
}

bool StationSecurityManagementEntity::addGroupLinkageBasedRevocation(const OctStr& cracaId, std::uint32_t crlSeries,
                                                                     const GroupRevocationInfo& info)
{
    SSME_LOCKED;
    return m_impl->checker.addGroupLinkageBasedRevocation(cracaId, crlSeries, info);
}

// The chain check follows the new times under the same lock, so it works on the updated entry and
// no other locked call comes between. Listings meant to count in it must be installed before this
// call. If the checker throws for an id that is not three octets long, the check is not reached.
void StationSecurityManagementEntity::addRevocationInfo(CRLType type, std::uint32_t crlSeries, const OctStr& cracaId,
                                                        std::uint32_t issueDate, std::uint32_t nextCrl)
{
    SSME_LOCKED;
    m_impl->checker.addRevocationInfo(type, crlSeries, cracaId, issueDate, nextCrl);
    m_impl->manager.checkRevocationChain();
}

RevocationInfoStatus StationSecurityManagementEntity::getRevocationInfoStatus(std::uint32_t crlSeries,
                                                                              const OctStr& cracaId) const
{
    SSME_LOCKED;
    return m_impl->checker.getRevocationInfoStatus(crlSeries, cracaId);
}

// The object is built directly in the caller's variable under C++17 rules, with no copy or move on
// the way.
StandardCertificateManager::CrlRenewal StationSecurityManagementEntity::renewingCrl(const OctStr& cracaId,
                                                                                  std::uint32_t crlSeries)
{
    // Thread-bound, no shared state: no lock.
    return StandardCertificateManager::CrlRenewal(m_impl->manager, cracaId, crlSeries);
}

StandardCertificateManager::CrlRenewal StationSecurityManagementEntity::reapplyingCrls()
{
    return StandardCertificateManager::CrlRenewal(m_impl->manager);
}

GetCertificateInfo::ResultCode StationSecurityManagementEntity::checkIssuerCertRevocation(
    const std::vector<OctStr>& certificates) const
{
    SSME_LOCKED;
    return m_impl->manager.checkIssuerCertRevocation(certificates);
}

// Runs outside the mutex: the detector is built without a reference to the store, the chain stack
// or the checker.
bool StationSecurityManagementEntity::replayDetection(std::uint64_t replayContextId, const std::any& signedData,
                                                      std::uint64_t keepUntil)
{
    return m_impl->replayDetector.replayDetection(replayContextId, signedData, keepUntil);
}

// If the manager reports failure, the checker keeps its entries. The mutex is taken here for the
// second half alone, so another thread can run between the two.
bool StationSecurityManagementEntity::clearCache()
{
    if (!m_impl->manager.clearCache())
        return false;
    SSME_LOCKED;
    return m_impl->checker.clearCache();
}

std::array<std::uint32_t, 3> StationSecurityManagementEntity::p2pcdResponseGenerationService(
    bool, const std::vector<std::uint64_t>&)
{
    return {0, 0, 0};
}

P2pcdResponseGenerationIndication StationSecurityManagementEntity::p2pcdResponseGenerationIndication()
{
    return {};
}

void StationSecurityManagementEntity::p2pcdConfiguration(std::uint64_t, std::uint64_t) {}

std::int32_t StationSecurityManagementEntity::incomingP2pcdInfo(std::uint64_t, const OctStr&, const OctStr&)
{
    return 0;
}

OctStr StationSecurityManagementEntity::outgoingP2pcdInfo(std::uint64_t, const OctStr&)
{
    return OctStr();
}

StandardCertificateManager& StationSecurityManagementEntity::certificateManager()
{
    return m_impl->manager;
}

// Calls through this reference bypass SSME_LOCKED, so callers on several threads have to arrange
// the locking themselves.
StandardRevocationChecker& StationSecurityManagementEntity::revocationChecker()
{
    return m_impl->checker;
}

StandardReplayDetector& StationSecurityManagementEntity::replayDetector()
{
    return m_impl->replayDetector;
}

// An exception leaving a destructor would end the program, so a failed release is logged and the
// loop goes on to the next certificate.
HeldCertificates::~HeldCertificates()
{
    for (const Held& held : m_held) {
        try {
            m_ssme.releaseCertificate(held.certificate);
        } catch (const std::exception& e) {
            KOVRA_LOG_ERROR("The hold on certificate {} could not be ended: {}", held.certificate, e.what());
        }
    }
}

// Holds a certificate at most once per object; asking again returns the first id. An id of 0 is
// passed back without being listed, so no release follows for it.
std::uint64_t HeldCertificates::hold(const OctStr& certificateOer)
{
    const auto known = std::find_if(m_held.begin(), m_held.end(),
                                    [&](const Held& held) { return held.certificate == certificateOer; });
    if (known != m_held.end())
        return known->id;
    const std::uint64_t id = m_ssme.holdCertificate(certificateOer);
    if (id != 0)
        m_held.push_back({certificateOer, id});
    return id;
}

// Holds are not counted: two calls of hold for one certificate end with one release. A certificate
// not listed here is ignored, so this object ends no hold it did not make.
void HeldCertificates::release(const OctStr& certificateOer)
{
    const auto known = std::find_if(m_held.begin(), m_held.end(),
                                    [&](const Held& held) { return held.certificate == certificateOer; });
    if (known == m_held.end())
        return;
    // Erased first, so that if releaseCertificate throws, the destructor does not try the same
    // hold again.
    m_held.erase(known);
    m_ssme.releaseCertificate(certificateOer);
}

// Persisting does not end a hold: the certificates stay listed until release or destruction. The
// empty batch adds no other records.
void HeldCertificates::keep(const std::vector<OctStr>& certificates)
{
    if (!certificates.empty())
        m_ssme.persistCertificatesWith(certificates, KeyDB::Batch{});
}

// Returns copies in the order the holds were made, so a caller can walk the result while releasing
// certificates.
std::vector<OctStr> HeldCertificates::held() const
{
    std::vector<OctStr> out;
    out.reserve(m_held.size());
    for (const Held& held : m_held)
        out.push_back(held.certificate);
    return out;
}

}  // namespace kovra
