/*
 * Keeps the revocation lists in force in memory and mirrored in one database record, so that they
 * survive a restart. Construction reads the record and feeds it to the same processing that new
 * lists go through, with flags in the shared Impl telving that processing whether it is reapplying
 * or storing. Every entry point that touches this state holds the Impl mutex for its whole run.
 * The mutex is not recursive, so code called under it must not call back into these public
 * methods.
 */
#include "crlve/crlve.h"

#include <algorithm>
#include <stdexcept>

#include "cryptofunction/crypto_function.h"
#include "crlve_impl.h"
#include "quern/logger.h"

namespace kovra {

// The first 8 digest octets are printed as 16 hex digits, enough to tell lists apart in a log.
std::string crlTag(const OctStr& oer)
{
    const OctStr digest = getCrypto()->hash(HashName::SHA256, oer);
    return fmt::format("size {}, SHA-256 {}", oer.size(), OctStr(digest.data(), 8).hexlify());
}

// ---------------------------------------------------------------------------------------------
// Repository

CrlveRepository::CrlveRepository(const std::string& path) : m_store(path) {}

OctStr CrlveRepository::getCompositeCrl() const
{
    const auto record = m_store.read(kRecordKey);
    if (!record)
        return {};
    const auto& bytes = record->bytes();
    return OctStr(bytes.data(), static_cast<OctStr::size_type>(bytes.size()));
}

bool CrlveRepository::storeCompositeCrl(const OctStr& compositeCrlOer)
{
    // The octets go in one by one because getCompositeCrl returns the record's bytes unchanged as
    // the OER.
    Serializer value;
    for (OctStr::size_type i = 0; i < compositeCrlOer.size(); ++i)
        value.serialize(compositeCrlOer[i]);
    return m_store.apply({{kRecordKey, value}}, true);
}

// ---------------------------------------------------------------------------------------------
// Entity

Crlve::Impl::Impl(SecureDataService& sds_, StationSecurityManagementEntity& ssme_, ProfileCache& profileCache_,
                  const std::string& repositoryPath, bool disableDeltaCrl_)
    : sds(sds_), ssme(ssme_), profileCache(profileCache_), disableDeltaCrl(disableDeltaCrl_),
      repository(std::make_unique<CrlveRepository>(repositoryPath))
{
}

// Deltas count even without a full CRL: a full one issued at 100 with deltas at 120 and 150 gives
// 150, and an empty series gives 0.
std::uint32_t Crlve::SeriesInForce::latestIssueDate() const
{
    std::uint32_t latest = full ? full->issueDate : 0;
    for (const auto& delta : deltas)
        latest = std::max(latest, delta.issueDate);
    return latest;
}

Crlve::Crlve(SecureDataService& sds, StationSecurityManagementEntity& ssme, ProfileCache& profileCache,
             const std::string& repositoryPath, bool disableDeltaCrl)
    : m_impl(std::make_unique<Impl>(sds, ssme, profileCache, repositoryPath, disableDeltaCrl))
{
    KOVRA_LOG_ENTRY();
    loadCrl();
}

// Defined here because unique_ptr needs the complete Impl to delete it.
Crlve::~Crlve() = default;

void Crlve::loadCrl()
{
    KOVRA_LOG_ENTRY();
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    const OctStr stored = m_impl->repository->getCompositeCrl();
    if (stored.empty())
        return;
    // What the record holds passed these checks before; it is applied, not written again.
    m_impl->reapplying = true;
    const bool applied = m_impl->processCompositeCrl(stored);
    m_impl->reapplying = false;
    if (!applied)
        KOVRA_LOG_WARN("Some stored CRLs were not applied again. C-CRL({})", crlTag(stored));
    // Reloading alone must not make the next storeCompositeCrl rewrite the record.
    m_impl->changed = false;
}

bool Crlve::storeCompositeCrl(const OctStr& compositeCrlOer)
{
    KOVRA_LOG_ENTRY();
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->storing = true;
    // Clears the flag on return and on exception. Declared after the lock, it is destroyed first,
    // so the flag changes while the mutex is still held.
    const struct Done {
        Impl& impl;
        ~Done() { impl.storing = false; }
    } done{*m_impl};
    try {
        bool accepted = m_impl->processCompositeCrl(compositeCrlOer);
        // CRLs a regional installation applied and no record holds yet.
        if (m_impl->changed) {
            // Composed from everything in force, not just this call's input, and written even when
            // part of that input was refused.
            const OctStr record = Impl::composeCrls(m_impl->inForce);
            if (!m_impl->repository->storeCompositeCrl(record)) {
                KOVRA_LOG_ERROR("Failed to store the C-CRL OER into the repository. [ OER: (size: {}) {} ]",
                                record.size(), crlTag(record));
                // The changed flag stays set, so the next call tries the write again.
                accepted = false;
            } else {
                m_impl->changed = false;
            }
        }
        return accepted;
    } catch (const std::exception& e) {
        KOVRA_LOG_ERROR("Failed to store the regional C-CRL. Reason: {}", e.what());
        return false;
    }
}

bool Crlve::storeRegionalCompositeCrl(const OctStr& compositeCrlOer)
{
    KOVRA_LOG_ENTRY();
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    // With storing false, accepted lists take effect without a write, and exceptions reach the
    // caller.
    return m_impl->processCompositeCrl(compositeCrlOer);
}

std::map<Crlve::SeriesKey, Crlve::SeriesInForce> Crlve::crlsInForce() const
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->inForce;
}

Profile Crlve::crlProfile(const Profile& base)
{
    Profile profile = base;
    auto& relevance = profile.receiving.relevance;
    relevance.replayDetect = false;
    relevance.generationTimeInPast = false;
    relevance.generationTimeInFuture = false;
    relevance.expiryTime = false;
    relevance.generationLocationDistance = false;
    // The signer must have been valid when it issued the CRL, which the entity checks itself.
    relevance.certificateExpiry = false;
    profile.receiving.consistency.generationLocation = false;
    return profile;
}

}  // namespace kovra
