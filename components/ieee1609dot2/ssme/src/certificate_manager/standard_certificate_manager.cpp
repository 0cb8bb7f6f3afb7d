#include <algorithm>
#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>

#include "quern/logger.h"
#include "ssme/certificate_manager.h"
#include "v2xbase/hash_certificate.h"
#include "v2xbase/region_na/v2xbase_verify_na.h"
#include "v2xbase/v2xbase.h"

namespace kovra {

namespace {

using CertificateInfo = GetCertificateInfo::CertificateInfo;
using Status = GetCertificateInfo::ResultCode;

CertificateInfo* withOer(std::vector<CertificateInfo>& infos, const OctStr& oer)
{
    const auto it = std::find_if(infos.begin(), infos.end(), [&](const CertificateInfo& i) { return i.certificate == oer; });
    return it == infos.end() ? nullptr : &*it;
}

const v2xasn::ASN1T_CertificateBase& decodedOf(const CertificateInfo& info)
{
    if (!info.decodedCertificate)
        throw std::logic_error("Holding data is null!");
    return *info.decodedCertificate;
}

// The last 8 octets of a HashedId10 (its first two are not compared).
OctStr hashedId8Of10(const OctStr& hashedId10)
{
    return hashedId10.size() > 8 ? hashedId10.substr(hashedId10.size() - 8) : hashedId10;
}

}  // namespace

bool isIntrinsicStatus(Status status)
{
    switch (status) {
    case Status::NotCryptographicallyValid:
    case Status::InconsistentPermissionsInChain:
    case Status::Revoked:
    case Status::UnsupportedCriticalInformationFields:
    case Status::InvalidEncoding:
        return true;
    default:
        return false;
    }
}

StandardCertificateManager::StandardCertificateManager(const std::string& dbPath, StandardRevocationChecker& checker,
                                                       std::recursive_mutex* serialiser)
    : m_cache(dbPath), m_checker(checker), m_serialiser(serialiser)
{
}

StandardCertificateManager::StandardCertificateManager(std::unique_ptr<CertificateDatabse> database,
                                                       StandardRevocationChecker& checker,
                                                       std::recursive_mutex* serialiser)
    : m_cache(std::move(database)), m_checker(checker), m_serialiser(serialiser)
{
}

std::unique_lock<std::recursive_mutex> StandardCertificateManager::serialised() const
{
    return m_serialiser != nullptr ? std::unique_lock<std::recursive_mutex>(*m_serialiser)
                                   : std::unique_lock<std::recursive_mutex>();
}

std::uint64_t StandardCertificateManager::markAdded(std::uint64_t id, const OctStr& oer, bool verified)
{
    m_cache.mark(oer, verified ? std::optional<Status>(Status::Verified) : std::nullopt,
                 m_checker.getLastReceivedInfoTime(), m_checker.getNextExpectedInfoTime());
    return id;
}

std::uint64_t StandardCertificateManager::addToMemory(const OctStr& certificateOer, bool verified, bool holding,
                                                      bool& brought, OctStr* owned)
{
    const std::uint64_t present = m_cache.findHashedId8ByCertOer(certificateOer);
    brought = present == 0;
    if (present == 0 && owned != nullptr && !holding) {
        // Marked as it is put: the octets may be the record's by the time the call returns.
        bool taken = false;
        const std::uint64_t id = m_cache.putTaking(
            std::move(*owned),
            {verified ? std::optional<Status>(Status::Verified) : std::nullopt, m_checker.getLastReceivedInfoTime(),
             m_checker.getNextExpectedInfoTime()},
            taken);
        return id == 0 || taken ? id : markAdded(id, certificateOer, verified);
    }
    if (present == 0) {
        const std::uint64_t id =
            holding ? m_cache.hold(certificateOer) : m_cache.put(certificateOer, false, false);
        return id == 0 ? 0 : markAdded(id, certificateOer, verified);
    }
    if (holding && m_cache.hold(certificateOer) == 0)
        return 0;
    if (verified) {
        auto infos = m_cache.get(present);
        CertificateInfo* entry = withOer(infos, certificateOer);
        // The flag stands for "own certificate, no chain check"; it never clears a revocation or
        // a signature that failed.
        if (entry != nullptr && entry->status != Status::Verified && entry->status != Status::Revoked &&
            entry->status != Status::NotCryptographicallyValid)
            updateCertificateInfo(*entry, Status::Verified);
    } else if (!holding) {
        m_cache.exists(present);  // a look-up keeps a memory-only entry fresh, as get does
    }
    return present;
}

std::uint64_t StandardCertificateManager::knownCarried(const OctStr& certificateOer, bool verified, bool persist)
{
    // Adding a certificate already held, neither vouched for nor to be kept, is a look-up: every
    // received message carrying a known certificate comes here, on many threads at once.
    return verified || persist ? 0 : m_cache.lookUp(certificateOer);
}

std::uint64_t StandardCertificateManager::addCertificate(const OctStr& certificateOer, bool verified, bool persist)
{
    KOVRA_LOG_ENTRY();
    if (const std::uint64_t known = knownCarried(certificateOer, verified, persist))
        return known;
    bool brought = false;
    std::uint64_t id = 0;
    {
        // Held until it is written when it is to be kept: a write the key database refuses takes
        // the certificate back only when this call brought it in and no other call has taken it
        // meanwhile, and it is not evicted before the write.
        const auto lock = serialised();
        id = addToMemory(certificateOer, verified, persist, brought);
    }
    if (!persist || id == 0)
        return id;
    // Whoever asks to keep it is answered once it is written, or refused with the store as it was.
    // The write runs without the serialising lock: verifications go on meanwhile.
    const bool written = m_cache.isPersistent(id) ||
                         certificateWritten(certificateOer, brought ? "it is not added" : "it stays in memory only");
    m_cache.release(certificateOer);
    return written ? id : 0;
}

std::uint64_t StandardCertificateManager::addCertificate(OctStr&& certificateOer, bool verified, bool persist)
{
    if (persist)
        return addCertificate(static_cast<const OctStr&>(certificateOer), verified, persist);
    KOVRA_LOG_ENTRY();
    if (const std::uint64_t known = knownCarried(certificateOer, verified, persist))
        return known;
    bool brought = false;
    const auto lock = serialised();
    return addToMemory(certificateOer, verified, false, brought, &certificateOer);
}

std::uint64_t StandardCertificateManager::addCertificate(const void* certificateBase, bool verified, bool persist)
{
    KOVRA_LOG_ENTRY();
    if (certificateBase == nullptr)
        return 0;
    auto& cert = *static_cast<v2xasn::ASN1T_CertificateBase*>(const_cast<void*>(certificateBase));
    const std::uint64_t present = m_cache.findHashedId8ByCert(cert);
    OctStr oer;
    if (present != 0) {
        auto infos = m_cache.get(present);
        if (!infos.empty())
            oer = infos.back().certificate;
    } else {
        try {
            oer = v2x_base::encodeCertificate(cert);
        } catch (const std::exception&) {
            return 0;
        }
    }
    return addCertificate(oer, verified, persist);
}

bool StandardCertificateManager::selfSignatureValid(const CertificateInfo& info) const
{
    const auto& cert = decodedOf(info);
    return cert.m.signaturePresent &&
           v2x_base::region_na::verifySignature(cert.signature, info.toBeSignedCertificate,
                                                info.hashedToBeSignedCertificate, OctStr(),
                                                info.verificationPublicKey) == ::kovra::VerifyResult::SUCCESS;
}

AddTrustAnchorResult StandardCertificateManager::addTrustAnchor(const OctStr& certificateOer)
{
    KOVRA_LOG_ENTRY();
    // The checks run on a record of the call's own: the store changes only for an anchor that is
    // taken, so a refused one never reaches the key database and a certificate stored before
    // stays as it was. They are serialised; the write of a taken anchor is not.
    CertificateInfo anchor;
    {
        const auto lock = serialised();
        const auto refused = checkedAnchor(certificateOer, anchor);
        if (refused)
            return *refused;
    }
    // Taken. The anchor's record takes the place of an ordinary one with the same OER in one write,
    // and memory changes only once it is written: a refused write leaves the store as it was, also
    // a certificate another call stored before.
    if (!m_cache.putWritten(anchor)) {
        KOVRA_LOG_ERROR("Certificate {} could not be written to the key database; the trust anchor is not taken.",
                        anchor.hashedId8);
        return AddTrustAnchorResult::NotUsable;
    }
    // A revocation installed while it was written did not see it in the store.
    const auto lock = serialised();
    if (checkRevocation(anchor) == Status::Revoked) {
        KOVRA_LOG_DEBUG("CertificateRevoked cert({})", certificateOer);
        checkRevocationChain();
        return AddTrustAnchorResult::Revoked;
    }
    return AddTrustAnchorResult::Stored;
}

std::optional<AddTrustAnchorResult> StandardCertificateManager::checkedAnchor(const OctStr& certificateOer,
                                                                              CertificateInfo& anchor)
{
    CertificateInfo candidate;
    try {
        candidate = GetCertificateInfo::buildCertificateInfo(certificateOer, true);
    } catch (const std::exception& e) {
        KOVRA_LOG_ERROR("Trust anchor cannot be read. cert({}) Error {}", certificateOer, e.what());
        return AddTrustAnchorResult::NotUsable;
    }
    if (candidate.id == 0)
        return AddTrustAnchorResult::NotUsable;
    const auto& cert = decodedOf(candidate);
    if (!ensureKey(candidate)) {
        KOVRA_LOG_DEBUG("TrustAnchor without verification key cert({})", certificateOer);
        return AddTrustAnchorResult::NotUsable;
    }
    candidate.nextExpectedInfoTime = m_checker.getNextExpectedInfoTime();
    candidate.lastReceivedInfoTime = m_checker.getLastReceivedInfoTime();

    bool signatureValid = true;
    if (cert.issuer.t == v2xasn::T_IssuerIdentifier_self) {
        signatureValid = selfSignatureValid(candidate);
    } else if (cert.type == v2xasn::CertificateType::explicit_) {
        // An anchor issued by another certificate is checked under that issuer; without it the
        // signature cannot be checked, and the anchor is not taken.
        auto issuers = m_cache.get(candidate.issuerId);
        if (issuers.empty() || !ensureKey(issuers.back())) {
            KOVRA_LOG_DEBUG("TrustAnchor issuer not known, signature not checked cert({})", certificateOer);
            return AddTrustAnchorResult::NotUsable;
        }
        signatureValid = verifyCryptographic(candidate, issuers.back(), nullptr) == Status::Verified;
    }
    if (!signatureValid) {
        KOVRA_LOG_DEBUG("CertificateDidNotVerify cert({})", certificateOer);
        keepRefusedAnchor(certificateOer, Status::NotCryptographicallyValid);
        return AddTrustAnchorResult::SignatureInvalid;
    }

    const Status revocation = checkRevocation(candidate);
    if (revocation == Status::Revoked) {
        KOVRA_LOG_DEBUG("CertificateRevoked cert({})", certificateOer);
        keepRefusedAnchor(certificateOer, Status::Revoked);
        checkRevocationChain();  // what it issued is revoked with it
        return AddTrustAnchorResult::Revoked;
    }

    anchor = candidate;
    // A trust anchor put again after a failure is usable again once it checks out.
    anchor.status = revocation == Status::Dubious ? Status::Dubious : Status::Verified;
    return std::nullopt;
}

// A refused anchor is kept in memory only, with the status that refused it, so that what it
// issued is refused for the same reason; a certificate the store held before is left as it is.
void StandardCertificateManager::keepRefusedAnchor(const OctStr& certificateOer, Status status)
{
    if (m_cache.findHashedId8ByCertOer(certificateOer) != 0)
        return;
    const std::uint64_t id = m_cache.put(certificateOer, true, false);
    auto infos = m_cache.get(id);
    CertificateInfo* entry = withOer(infos, certificateOer);
    if (entry == nullptr)
        return;
    entry->status = status;
    m_cache.update(*entry);
}

// A certificate a caller asked to keep (held in the store) is on the device before the answer, in one
// synced write: a refused write leaves it memory-only, which is logged with what becomes of it.
bool StandardCertificateManager::certificateWritten(const OctStr& certificateOer, const char* outcome)
{
    try {
        m_cache.persistWith({certificateOer}, KeyDB::Batch{});
        return true;
    } catch (const std::exception& e) {
        const std::uint64_t id = m_cache.findHashedId8ByCertOer(certificateOer);
        KOVRA_LOG_ERROR("Certificate {} could not be written to the key database; {}: {}",
                        id != 0 ? v2x_base::convertIntToHashedId8(id) : OctStr(), outcome, e.what());
        return false;
    }
}

// No longer trusting a root is a decision the caller is told of: a removal the key database
// refuses brings the anchor back (the cache's rule) and is reported as not done.
bool StandardCertificateManager::anchorRemovalWritten(const std::function<bool()>& stillThere)
{
    m_cache.flush();
    return !stillThere();
}

std::uint64_t StandardCertificateManager::idOf(std::uint64_t hashedId8, IdSource source) const
{
    return source == IdSource::Caller ? m_cache.idNamedByCaller(hashedId8) : hashedId8;
}

bool StandardCertificateManager::deleteCertificate(const std::uint64_t& named, IdSource source)
{
    KOVRA_LOG_ENTRY();
    std::uint64_t hashedId8 = 0;
    bool anchor = false;
    {
        const auto lock = serialised();
        hashedId8 = idOf(named, source);
        const auto infos = m_cache.get(hashedId8);
        anchor = std::any_of(infos.begin(), infos.end(), [](const CertificateInfo& i) { return i.isTrustAnchor; });
        if (!m_cache.erase(hashedId8))
            return false;
    }
    return !anchor || anchorRemovalWritten([&] { return m_cache.exists(hashedId8); });
}

bool StandardCertificateManager::deleteCertificate(CertIdType type, const OctStr& certId, IdSource source)
{
    KOVRA_LOG_ENTRY();
    switch (type) {
    case CertIdType::CERTIFICATE: {
        bool anchor = false;
        {
            const auto lock = serialised();
            auto infos = m_cache.get(certId);
            const CertificateInfo* entry = withOer(infos, certId);
            anchor = entry != nullptr && entry->isTrustAnchor;
            if (!m_cache.erase(certId))
                return false;
        }
        return !anchor || anchorRemovalWritten([&] { return m_cache.exists(certId); });
    }
    case CertIdType::HASHED_ID_8:
        return deleteCertificate(static_cast<std::uint64_t>(v2x_base::convertHashedId8ToInt(certId)), source);
    case CertIdType::HASHED_ID_10:
        return deleteCertificate(static_cast<std::uint64_t>(v2x_base::convertHashedId8ToInt(hashedId8Of10(certId))),
                                 source);
    default:
        KOVRA_LOG_DEBUG("Unsupported CertIdType ");
        return false;
    }
}

bool StandardCertificateManager::deleteCertificateWith(CertIdType type, const OctStr& certId, IdSource source,
                                                       const KeyDB::Batch& others)
{
    KOVRA_LOG_ENTRY();
    switch (type) {
    case CertIdType::CERTIFICATE:
        return m_cache.eraseWith(certId, others);
    case CertIdType::HASHED_ID_8:
        return m_cache.eraseWith(idOf(static_cast<std::uint64_t>(v2x_base::convertHashedId8ToInt(certId)), source),
                                 others);
    case CertIdType::HASHED_ID_10:
        return m_cache.eraseWith(
            idOf(static_cast<std::uint64_t>(v2x_base::convertHashedId8ToInt(hashedId8Of10(certId))), source), others);
    default:
        KOVRA_LOG_DEBUG("Unsupported CertIdType ");
        m_cache.eraseWith(std::uint64_t{0}, others);
        return false;
    }
}

OctStr StandardCertificateManager::hashCertificate(const OctStr& certificateOer)
{
    KOVRA_LOG_ENTRY();
    const std::uint64_t id = addCertificate(certificateOer, false, true);
    if (id == 0)
        return OctStr();
    auto infos = m_cache.get(id);
    const CertificateInfo* entry = withOer(infos, certificateOer);
    return entry == nullptr ? OctStr() : entry->hashedCertificate;
}

std::uint64_t StandardCertificateManager::findHashedId8ByHashedId3(std::uint64_t hashedId3) const
{
    for (const std::uint64_t id : m_cache.getAllHashedId8()) {
        if (id != 0 && (id & 0xFFFFFFu) == hashedId3)
            return id;
    }
    return 0;
}

OctStr StandardCertificateManager::getCertificateId(CertIdType type, const OctStr& certificateOer) const
{
    KOVRA_LOG_ENTRY();
    if (type == CertIdType::CERTIFICATE)
        return certificateOer;
    auto infos = m_cache.get(certificateOer);
    if (infos.empty()) {
        KOVRA_LOG_DEBUG("Did Not Stored Certcache cert({})", certificateOer);
        return OctStr();
    }
    switch (type) {
    case CertIdType::HASHED_ID_8:
        return infos.back().hashedId8;
    case CertIdType::HASHED_ID_3:
        return infos.back().hashedId3;
    case CertIdType::HASHED_ID_10: {
        const CertificateInfo* entry = withOer(infos, certificateOer);
        return entry == nullptr ? OctStr() : entry->hashedId10;
    }
    default:
        return OctStr();
    }
}

GetCertificateInfo::Confirm StandardCertificateManager::getCertificateInfo(const std::uint64_t& hashedId8,
                                                                           IdSource source) const
{
    KOVRA_LOG_ENTRY();
    auto infos = m_cache.get(idOf(hashedId8, source));
    if (infos.empty()) {
        KOVRA_LOG_DEBUG("CertificateNotFound certId({})", hashedId8);
        return {Status::CertificateNotFound, {}};
    }
    const Status status = infos.back().status;
    return {status, std::move(infos)};
}

GetCertificateInfo::Confirm StandardCertificateManager::getCertificateInfo(const void* certificateBase) const
{
    KOVRA_LOG_ENTRY();
    if (certificateBase == nullptr)
        return {Status::CertificateNotFound, {}};
    return getCertificateInfo(
        m_cache.findHashedId8ByCert(*static_cast<const v2xasn::ASN1T_CertificateBase*>(certificateBase)));
}

GetCertificateInfo::Confirm StandardCertificateManager::getCertificateInfo(CertIdType type, const OctStr& certId,
                                                                           IdSource source) const
{
    KOVRA_LOG_ENTRY();
    const std::string typeText = certIdTypeToString(type);
    std::uint64_t id = 0;
    std::vector<CertificateInfo> infos;
    try {
        switch (type) {
        case CertIdType::CERTIFICATE:
            // The records of the entry that holds these octets: one look-up, one copy.
            infos = m_cache.get(certId);
            id = infos.empty() ? 0 : infos.back().id;
            break;
        case CertIdType::HASHED_ID_3:
            id = findHashedId8ByHashedId3(v2x_base::convertHashedId3ToInt(certId));
            break;
        case CertIdType::HASHED_ID_8:
            id = v2x_base::convertHashedId8ToInt(certId);
            break;
        case CertIdType::HASHED_ID_10:
            id = v2x_base::convertHashedId8ToInt(hashedId8Of10(certId));
            break;
        default:
            id = 0;
            break;
        }
    } catch (const std::exception&) {
        KOVRA_LOG_DEBUG("InvalidInput type({}) \ncertId({})", static_cast<std::uint16_t>(type), certId);
        return {Status::InvalidInput, {}};
    }
    if (id == 0) {
        KOVRA_LOG_DEBUG("CertificateNotFound certIdType({}), certId({})", typeText, certId);
        return {Status::CertificateNotFound, {}};
    }
    if (type != CertIdType::CERTIFICATE)
        infos = m_cache.get(idOf(id, source));
    if (infos.empty()) {
        KOVRA_LOG_DEBUG("CertificateNotFound certIdType({}), certId({})", typeText, certId);
        return {Status::CertificateNotFound, {}};
    }
    if (type != CertIdType::CERTIFICATE || infos.size() == 1) {
        KOVRA_LOG_TRACE("Found certificate from cache. certIdType({}), certId({})", typeText, certId);
        const Status status = infos.back().status;
        return {status, std::move(infos)};
    }
    const CertificateInfo* entry = withOer(infos, certId);
    if (entry == nullptr) {
        KOVRA_LOG_DEBUG("CertificateNotFound certIdType({}), certId({})", typeText, certId);
        return {Status::CertificateNotFound, {}};
    }
    return {entry->status, {std::move(*entry)}};
}

VerifyCertificate::ResultCode StandardCertificateManager::updateCertificateInfo(CertificateInfo& info, Status status)
{
    if (info.status != status) {
        info.status = status;
        m_cache.update(info);
    }
    return GetCertificateInfo::toVerifyResultCode(status);
}

Status StandardCertificateManager::checkRevocation(const CertificateInfo& info) const
{
    return checkRevocation(info, std::nullopt);
}

Status StandardCertificateManager::checkRevocation(const CertificateInfo& info,
                                                   std::optional<std::uint64_t> renewedKey) const
{
    const auto& cert = decodedOf(info);
    const auto& craca = cert.toBeSigned.cracaId;
    const std::uint32_t cracaId = v2x_base::convertHashedId3ToInt(OctStr(craca.data, sizeof(craca.data)));
    if (m_cache.countUnder(cracaId) > 1) {
        KOVRA_LOG_DEBUG("Dubious - This certificate is dubious.(cracaId multiple exist)");
        return Status::Dubious;
    }
    return m_checker.checkRevocation(cert, info.hashedId10, info.certificate, renewedKey);
}

// ---------------------------------------------------------------------------------------------
// CRL renewal

namespace {

// Renewals of this thread, innermost first (linked through m_outer).
// Per thread, for the call under way.
thread_local StandardCertificateManager::CrlRenewal* t_renewals = nullptr;

}  // namespace

StandardCertificateManager::CrlRenewal::CrlRenewal(const StandardCertificateManager& manager, const OctStr& cracaId,
                                                   std::uint32_t crlSeries)
    : m_manager(&manager), m_key(makeRevocationKey(cracaId, crlSeries)), m_outer(t_renewals)
{
    t_renewals = this;
}

StandardCertificateManager::CrlRenewal::CrlRenewal(const StandardCertificateManager& manager)
    : m_manager(&manager), m_key(kEveryRevocationKey), m_outer(t_renewals)
{
    t_renewals = this;
}

StandardCertificateManager::CrlRenewal::~CrlRenewal()
{
    t_renewals = m_outer;
}

StandardCertificateManager::CrlRenewal* StandardCertificateManager::renewal() const
{
    for (CrlRenewal* r = t_renewals; r != nullptr; r = r->m_outer)
        if (r->m_manager == this)
            return r;
    return nullptr;
}

Status StandardCertificateManager::chainRevocation(const CertificateInfo& info) const
{
    const Status status = checkRevocation(info);
    CrlRenewal* const renewing = renewal();
    if (status != Status::Dubious || renewing == nullptr)
        return status;
    const Status allowed = checkRevocation(info, renewing->m_key);
    if (allowed == Status::Verified)
        renewing->m_used = true;
    return allowed;
}

void StandardCertificateManager::record(CertificateInfo& info, Status status)
{
    const CrlRenewal* const renewing = renewal();
    if (renewing != nullptr && renewing->m_used)
        info.status = status;
    else
        updateCertificateInfo(info, status);
}

Status StandardCertificateManager::checkIssuerCertRevocation(const std::vector<OctStr>& certificates) const
{
    KOVRA_LOG_ENTRY();
    for (const auto& oer : certificates) {
        const auto found = getCertificateInfo(CertIdType::CERTIFICATE, oer);
        if (found.certificateInfos.empty())
            continue;
        const CertificateInfo& info = found.certificateInfos.back();
        if (info.isTrustAnchor || info.issuerId == 0)
            continue;
        if (issuerChainStatus(info) == Status::Revoked)
            return Status::Revoked;
    }
    return Status::Verified;
}

bool StandardCertificateManager::clearCache()
{
    KOVRA_LOG_ENTRY();
    try {
        KOVRA_LOG_DEBUG("clear certificate cache start");
        if (!m_cache.clear()) {
            KOVRA_LOG_DEBUG("failed clear certificate cache, error : {}", "records left in the key database");
            return false;
        }
        KOVRA_LOG_DEBUG("clear certificate cache success");
        return true;
    } catch (const std::exception& e) {
        KOVRA_LOG_DEBUG("failed clear certificate cache, error : {}", e.what());
        return false;
    }
}

}  // namespace kovra
