// Table, selection and pseudonym change; enrolment handle, excluded set, bundle keys and clears.
#include "ee_cmh_manager/ee_cmh_manager.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "cert_util/cert_util.h"
#include "ee_internal.h"
#include "cert_util/ivalue_handler.h"
#include "cryptofunction/crypto_function.h"
#include "quern/exception.h"
#include "quern/keydb.h"
#include "quern/logger.h"
#include "quern/time_util.h"
#include "sds/standard_cmh_manager.h"
#include "ssme/station_security_management_entity.h"
#include "v2xbase/v2xbase.h"

namespace kovra {

using ee_detail::parseCmh;

namespace {

// The default branch names the fourth outcome. getCmhImpl passes only the four codes covered here;
// a new code would need its own case, or it would be logged under the wrong name.
const char* outcomeName(SecurityServiceResultCode code)
{
    switch (code) {
    case SecurityServiceResultCode::CurrentTimeBeforeCertificateValidityPeriod:
        return "CurrentTimeBeforeCertificateValidityPeriod";
    case SecurityServiceResultCode::CurrentTimeAfterCertificateValidityPeriod:
        return "CurrentTimeAfterCertificateValidityPeriod";
    case SecurityServiceResultCode::ExpiryTimeBeforeCertificateValidityPeriod:
        return "ExpiryTimeBeforeCertificateValidityPeriod";
    default:
        return "ExpiryTimeAfterCertificateValidityPeriod";
    }
}

}  // namespace

// The loading order matters: the enrolment handle is needed to clean the excluded set, and both
// decide which handles the tables may list. A record that cannot be read throws and so prevents
// construction.
EeCmhManager::EeCmhManager(const std::string& dataPath, StandardCmhManager& cmhs, StationSecurityManagementEntity& ssme,
                           std::uint32_t certType, std::uint16_t window, bool bundleMode)
    : m_cmhs(cmhs),
      m_ssme(ssme),
      m_db(KeyDB::inst(dataPath)),
      m_window(window),
      m_crypto(getCrypto()),
      m_codec(m_allocator, asn::Codec::OER),
      m_certType(cert_util::toEeCertType(certType)),
      m_bke(std::make_unique<BkeModule>(cmhs, ssme, m_db, window)),
      m_bundleMode(bundleMode)
{
    KOVRA_LOG_DEBUG("EE Cryptomaterial cache init");
    loadEnrollCmh();
    loadExcludedCmhs();
    // With a lifetime of 0 the expiry kept in the tables is the plain end of the certificate's
    // validity period.
    loadCmhFromDb(0);
    IValueHandler& iValues = IValueHandler::instance(*m_db);
    iValues.loadIListFromDb(IValueType::LOADED);
    iValues.loadIListFromDb(IValueType::DOWNLOADED);
    KOVRA_LOG_DEBUG("EE Cryptomaterial cache init done");
}

EeCmhManager::~EeCmhManager()
{
    // The module was built with references to the handle store, the SSME and the database, so it
    // is destroyed before the other members.
    m_bke.reset();
}

// The returned lock holds the mutex until the caller drops it. The mutex is not recursive, so a
// method that holds it must call the Impl forms and not the locking ones.
std::unique_lock<std::mutex> EeCmhManager::getCmhLock() const
{
    return std::unique_lock<std::mutex>(m_mutex);
}

std::uint32_t EeCmhManager::getCmh(std::uint32_t psid, std::uint32_t spduLifetime) const
{
    KOVRA_LOG_ENTRY();
    auto lock = getCmhLock();
    return getCmhImpl(psid, spduLifetime);
}

// Looks only at the front entry, the handle in use, and does not fall back to the next one. If
// that entry does not fit the time, the call throws with the reason, although another handle in
// the list might fit.
std::uint32_t EeCmhManager::getCmhImpl(std::uint32_t psid, std::uint32_t spduLifetime) const
{
    KOVRA_LOG_ENTRY();
    const auto it = m_tables.psidTable.find(psid);
    if (it == m_tables.psidTable.end() || it->second.empty())
        throw SysException(__func__, __LINE__, false, fmt::format("No Certificate Available for PSID ({})", psid));
    // The expiry in the entry already has the lifetime of the fill taken off, and the lifetime
    // asked for here is subtracted as well.
    const CmhInfo& current = it->second.front();
    // Signed 64-bit: a lifetime beyond the expiry time must not wrap into a valid window.
    const std::int64_t now = getTime32();
    const std::int64_t start = current.startTime;
    const std::int64_t expiry = current.expiryTime;
    const std::int64_t lifetime = spduLifetime;
    SecurityServiceResultCode outcome;
    // Example with start 100, expiry 500 and now 450: a lifetime of 50 passes because 500 - 50 is
    // not before 450, while a lifetime of 60 gives 440 and ends in
    // ExpiryTimeAfterCertificateValidityPeriod.
    if (start > now)
        outcome = SecurityServiceResultCode::CurrentTimeBeforeCertificateValidityPeriod;
    else if (expiry - lifetime >= now)
        return current.cmh;
    else if (now + lifetime < start)
        outcome = SecurityServiceResultCode::ExpiryTimeBeforeCertificateValidityPeriod;
    else if (expiry < now)
        outcome = SecurityServiceResultCode::CurrentTimeAfterCertificateValidityPeriod;
    else
        outcome = SecurityServiceResultCode::ExpiryTimeAfterCertificateValidityPeriod;
    throw SecurityServiceException(
        __func__, __LINE__,
        fmt::format("No Certificate Available for PSID ({}), ErrorCode: {} ({}), Current Time: {}, Start Time: {}, "
                    "Expiry Time: {}, SPDU Life Time: {}",
                    psid, outcomeName(outcome), static_cast<int>(outcome), getTime32(), current.startTime,
                    current.expiryTime, spduLifetime),
        outcome);
}

// For pseudonym certificates this may do nothing when this week's tables are still whole;
// reloadCmhFromDb forces the fill.
void EeCmhManager::loadCmhFromDb(std::uint32_t spduLifetime)
{
    KOVRA_LOG_ENTRY();
    auto lock = getCmhLock();
    loadCmhFromDbImpl(spduLifetime);
}

void EeCmhManager::reloadCmhFromDb(std::uint32_t spduLifetime)
{
    KOVRA_LOG_ENTRY();
    auto lock = getCmhLock();
    // Without the flag, loadPseudonymCertCmh would return early within a week that is already
    // loaded.
    m_tablesStale = true;
    loadCmhFromDbImpl(spduLifetime);
}

// The caller holds the lock. An unknown certificate type is only logged, and the tables stay as
// they are.
void EeCmhManager::loadCmhFromDbImpl(std::uint32_t spduLifetime)
{
    KOVRA_LOG_ENTRY();
    if (m_certType == lcm::EeCertType::PSEUDONYM)
        loadPseudonymCertCmh(spduLifetime);
    else if (m_certType == lcm::EeCertType::APPLICATION)
        loadAppCertCmh(spduLifetime);
    else
        KOVRA_LOG_ERROR("Loading cmh from db has been failed. Invalid certificate type was given.");
}

EeCmhManager::CmhSet EeCmhManager::getEeCmhsFromDb()
{
    KOVRA_LOG_ENTRY();
    return eeCmhsFromDb(m_excluded, m_enrollCmh);
}

// Takes the excluded set and the enrolment handle as arguments, so fillTables can work with values
// it has just read and not yet stored in the members.
EeCmhManager::CmhSet EeCmhManager::eeCmhsFromDb(const CmhSet& excluded, std::uint32_t enrollCmh)
{
    CmhSet out;
    // The keys come back without their prefix, so the rest of each key is the handle number
    // itself.
    for (const auto& [rest, value] : m_db->getPrefix("cmh:")) {
        const std::uint32_t cmh = parseCmh(rest);
        if (isEeCmh(cmh, excluded, enrollCmh))
            out.insert(cmh);
        else
            KOVRA_LOG_DEBUG("This cmh({}) is not ee cmh, skip load", cmh);
    }
    return out;
}

bool EeCmhManager::isEeCmh(std::uint32_t cmh)
{
    return isEeCmh(cmh, m_excluded, m_enrollCmh);
}

// An end-entity handle has both key and certificate and is neither excluded nor the enrolment
// handle. One still waiting for its certificate fails the status test and stays out of the tables.
bool EeCmhManager::isEeCmh(std::uint32_t cmh, const CmhSet& excluded, std::uint32_t enrollCmh)
{
    return m_cmhs.cmhGetStatus(cmh) == CmhStatus::KEY_AND_CERTIFICATE && excluded.count(cmh) == 0 &&
           cmh != enrollCmh;
}

// Searches the records and not the tables, so handles with expired or not yet valid certificates
// are found too. One that cannot be read is logged and skipped.
EeCmhManager::CmhSet EeCmhManager::findSigningCmhsOf(const OctStr& certificate)
{
    KOVRA_LOG_ENTRY();
    auto lock = getCmhLock();
    CmhSet out;
    for (const std::uint32_t cmh : getEeCmhsFromDb()) {
        try {
            if (!isDecryptCmh(cmh) && m_cmhs.cmhGetCertificate(cmh) == certificate)
                out.insert(cmh);
        } catch (const std::exception& e) {
            KOVRA_LOG_WARN("CMH({}) cannot be read: {}", cmh, e.what());
        }
    }
    return out;
}

std::vector<OctStr> EeCmhManager::getEeCertificatesFromDb()
{
    KOVRA_LOG_ENTRY();
    auto lock = getCmhLock();
    // The set drops repeats: a signing and a decryption handle that share one certificate give a
    // single entry.
    std::set<OctStr> out;
    for (const std::uint32_t cmh : getEeCmhsFromDb()) {
        try {
            out.insert(m_cmhs.cmhGetCertificate(cmh));
        } catch (const std::exception& e) {
            KOVRA_LOG_WARN("CMH({}) cannot be read: {}", cmh, e.what());
        }
    }
    return {out.begin(), out.end()};
}

// Must run after every change to the keys of psidTable, since the shuffle walks this list and
// looks its first PSID up with at(). The map is ordered, so the first entry is the smallest PSID.
void EeCmhManager::updatePsidList()
{
    KOVRA_LOG_ENTRY();
    m_psidList.clear();
    for (const auto& entry : m_tables.psidTable)
        m_psidList.push_back(entry.first);
}

std::vector<std::uint32_t> EeCmhManager::getAllPsid() const
{
    KOVRA_LOG_ENTRY();
    auto lock = getCmhLock();
    return m_psidList;
}

// Returns the handles listed for the PSID, without the retired ones. A PSID that is not in the
// table gives an empty set.
EeCmhManager::CmhSet EeCmhManager::getEeCmhs(std::uint32_t psid) const
{
    KOVRA_LOG_ENTRY();
    CmhSet out;
    const auto it = m_tables.psidTable.find(psid);
    if (it == m_tables.psidTable.end())
        return out;
    const std::uint32_t now = getTime32();
    // Entries can expire after the fill, so the expiry is tested again. The start needs no test,
    // as the fills list only certificates that have started.
    for (const CmhInfo& info : it->second)
        if (info.expiryTime >= now)
            out.insert(info.cmh);
    return out;
}

namespace {

// Returns a copy, which the caller can go on using after the lock is released and the tables
// change.
EeCmhManager::CmhSet lookUp(const std::map<std::uint64_t, EeCmhManager::CmhSet>& index, const OctStr& hashedId8,
                            const EeCmhManager::CmhSet& empty)
{
    const auto it = index.find(v2x_base::convertHashedId8ToInt(hashedId8));
    if (it != index.end())
        return it->second;
    KOVRA_LOG_WARN("No Ceritificate Available for hashed id8 ({})", hashedId8.hexlify());
    return empty;
}

}  // namespace

EeCmhManager::CmhSet EeCmhManager::getSignCmhFromHashedId8(const OctStr& hashedId8)
{
    KOVRA_LOG_ENTRY();
    auto lock = getCmhLock();
    // The result is ignored on purpose of availability: when a refill is not possible, the look-up
    // answers from the tables it has.
    refreshTables();
    return lookUp(m_tables.signIndex, hashedId8, m_emptySet);
}

EeCmhManager::CmhSet EeCmhManager::getDecryptCmhFromHashedId8(const OctStr& hashedId8)
{
    KOVRA_LOG_ENTRY();
    auto lock = getCmhLock();
    refreshTables();
    return lookUp(m_tables.decryptIndex, hashedId8, m_emptySet);
}

// Gives the signing handles first and the decryption handles second. Unlike the two look-ups
// above, it includes certificates that are not valid at present.
std::pair<EeCmhManager::CmhSet, EeCmhManager::CmhSet> EeCmhManager::handlesOf(const OctStr& hashedId8)
{
    KOVRA_LOG_ENTRY();
    auto lock = getCmhLock();
    const std::uint64_t id = v2x_base::convertHashedId8ToInt(hashedId8);
    if (m_certType != lcm::EeCertType::PSEUDONYM) {
        // The application fill keeps one certificate's handles in its tables: the records tell.
        std::pair<CmhSet, CmhSet> out;
        for (const std::uint32_t cmh : getEeCmhsFromDb()) {
            const OctStr certificate = m_cmhs.cmhGetCertificate(cmh);
            // The id is computed from the certificate bytes in each record, so it does not depend
            // on what the tables hold.
            if (GetCertificateInfo::buildCertificateInfo(certificate, false).id == id)
                (isDecryptCmh(cmh) ? out.second : out.first).insert(cmh);
        }
        return out;
    }
    // Stale tables could give an incomplete answer that looks complete, so the call throws here
    // instead.
    if (!refreshTables())
        throw SysException(__func__, __LINE__, false,
                           "The end-entity tables are stale and cannot be filled again now");
    const auto of = [&](const std::map<std::uint64_t, CmhSet>& held) {
        const auto it = held.find(id);
        return it == held.end() ? CmhSet{} : it->second;
    };
    return {of(m_tables.heldSign), of(m_tables.heldDecrypt)};
}

// There are two reasons to be stale: a change in this class set the flag, or the database has a
// different generation from the one the tables were read from.
bool EeCmhManager::tablesStale() const
{
    return m_tablesStale || m_db->generation() != m_filledAt;
}

// The kind of a handle follows from its key algorithm alone: the three encryption types listed
// here mean decryption, and everything else is treated as signing.
bool EeCmhManager::isDecryptCmh(std::uint32_t cmh)
{
    KOVRA_LOG_ENTRY();
    const PubkeyAlgorithmType algorithm = m_cmhs.cmhGetAlgorithmType(cmh);
    return algorithm == PubkeyAlgorithmType::eciesNistP256 || algorithm == PubkeyAlgorithmType::eciesBrainpoolP256r1 ||
           algorithm == PubkeyAlgorithmType::ecencSm2256;
}

std::pair<std::uint32_t, EccCurvePoint> EeCmhManager::getNewCmh(PubkeyAlgorithmType algorithm, bool compressed,
                                                                bool exclude)
{
    KOVRA_LOG_ENTRY();
    auto lock = getCmhLock();
    return getNewCmhImpl(algorithm, compressed, exclude);
}

namespace {

// Writes four bytes per handle, lowest byte first: handle 0x0102 becomes 02 01 00 00.
// readExcludedCmhs reads the same record back, so a change of layout has to be made on both sides.
std::string excludedRecord(const EeCmhManager::CmhSet& excluded)
{
    std::string value;
    for (const std::uint32_t cmh : excluded)
        for (int shift = 0; shift < 32; shift += 8)
            value.push_back(static_cast<char>((cmh >> shift) & 0xFF));
    return value;
}

}  // namespace

// The caller holds the lock. An excluded handle stays out of the end-entity tables even after it
// has received a certificate.
std::pair<std::uint32_t, EccCurvePoint> EeCmhManager::getNewCmhImpl(PubkeyAlgorithmType algorithm, bool compressed,
                                                                    bool exclude)
{
    KOVRA_LOG_ENTRY();
    const std::uint32_t cmh = m_cmhs.cmhNew();
    const EccCurvePoint publicKey = m_cmhs.cmhGenerateKeyPair(cmh, algorithm, compressed);
    if (exclude) {
        // The set changes once its record holds the handle; a refused write takes the handle back.
        CmhSet excluded = m_excluded;
        excluded.insert(cmh);
        try {
            m_db->put(kExcludedCmhsKey, excludedRecord(excluded));
        } catch (...) {
            // A failure while taking the handle back is only logged, so the caller sees the error
            // of the refused write and not the one from the clean-up.
            try {
                m_cmhs.cmhDelete(cmh);
            } catch (const std::exception& e) {
                KOVRA_LOG_WARN("The handle {} that could not be excluded stays: {}", cmh, e.what());
            }
            throw;
        }
        m_excluded = std::move(excluded);
    }
    return {cmh, publicKey};
}

// Position 0 is the handle in use for this PSID. The time is kept per PSID entry, so the same
// handle under another PSID has a time of its own. An unknown PSID or an empty list throws
// out_of_range.
void EeCmhManager::setLastTimeCertificateIncluded(std::uint32_t psid, std::uint64_t time64)
{
    KOVRA_LOG_ENTRY();
    auto lock = getCmhLock();
    m_tables.psidTable.at(psid).at(0).lastTimeCertificateIncluded = time64;
}

std::uint64_t EeCmhManager::getLastTimeCertificateIncluded(std::uint32_t psid) const
{
    KOVRA_LOG_ENTRY();
    auto lock = getCmhLock();
    return m_tables.psidTable.at(psid).at(0).lastTimeCertificateIncluded;
}

// Judges by the first PSID only. Retired handles count too: one listed and three retired make
// four, so a change is possible even though the list itself has run down to one.
bool EeCmhManager::isShuffleAvailable()
{
    KOVRA_LOG_ENTRY();
    if (!m_psidList.empty() && !m_tables.psidTable.empty()) {
        const std::uint32_t first = m_psidList.front();
        const auto used = m_tables.usedLists.find(first);
        const std::size_t n =
            m_tables.psidTable.at(first).size() + (used == m_tables.usedLists.end() ? 0 : used->second.size());
        // Types other than pseudonym pass with a single handle; shuffleCmh then leaves such a list
        // as it is.
        if (n > 1 || m_certType != lcm::EeCertType::PSEUDONYM)
            return true;
        KOVRA_LOG_DEBUG("The number of loaded certificate is less then 2. Shuffle require at least 2 certificates.");
        return false;
    }
    KOVRA_LOG_DEBUG("Certificate is not loaded. Check whether certificate is downloaded properly.");
    return false;
}

// Example for one PSID with [A, B]: the first call retires A and leaves [B]. The second retires B,
// finds the list empty and takes back [A, B]; B is last and barred from the draw, so A is used
// next.
bool EeCmhManager::shuffle()
{
    KOVRA_LOG_ENTRY();
    auto lock = getCmhLock();
    if (!isShuffleAvailable()) {
        KOVRA_LOG_DEBUG("Shuffle not available under current conditions.");
        return false;
    }
    KOVRA_LOG_INFO("Shuffling CMHs now");
    // Each PSID retires its current handle; a PSID that has used all of its handles starts again
    // from the ones it retired (only handles whose certificates carry that PSID).
    std::set<std::uint32_t> refilled;
    for (auto& [psid, list] : m_tables.psidTable) {
        if (list.empty())
            continue;
        m_tables.usedLists[psid].push_back(list.front());
        list.erase(list.begin());
        // The swap also empties the retired list, so a new round starts in which each handle can
        // be retired once more.
        if (list.empty()) {
            list.swap(m_tables.usedLists[psid]);
            refilled.insert(psid);
        }
    }
    // On failure the retirements above are not undone, so the handle in use may have changed
    // although the call returns false.
    if (!shuffleCmh(refilled)) {
        KOVRA_LOG_DEBUG("Shuffle cmh failed.");
        return false;
    }
    KOVRA_LOG_INFO("Shuffle completed successfully.");
    return true;
}

bool EeCmhManager::shuffleCmh()
{
    // With no PSID marked as refilled, the draw covers the whole list, including the entry now at
    // the front.
    return shuffleCmh({});
}

// Puts a randomly drawn entry at the front of each PSID's list. Every PSID draws for itself, so
// two PSIDs may end up using different certificates.
bool EeCmhManager::shuffleCmh(const std::set<std::uint32_t>& refilled)
{
    KOVRA_LOG_ENTRY();
    try {
        for (const std::uint32_t psid : m_psidList) {
            if (m_tables.psidTable.empty())
                break;
            const auto it = m_tables.psidTable.find(psid);
            if (it == m_tables.psidTable.end())
                continue;
            auto& list = it->second;
            KOVRA_LOG_DEBUG("Find cmh by psid success, cmh size: {}", list.size());
            // Lists of zero or one entry have nothing to draw. The test also keeps the subtraction
            // of 2 below from wrapping.
            if (list.size() <= 1)
                continue;
            // A list just refilled ends with the handle retired a moment ago: a change never
            // draws it again at once.
            const auto last = static_cast<std::uint32_t>(list.size() - (refilled.count(psid) != 0 ? 2 : 1));
            const std::uint32_t n = cert_util::randomGenerator(0, last);
            std::swap(list[0], list[n]);
        }
        KOVRA_LOG_DEBUG("Shuffle operation on CMH executed.");
        return true;
    } catch (const std::exception& e) {
        KOVRA_LOG_DEBUG("Shuffle operation on CMH failed. Reason: {}", e.what());
        return false;
    }
}

// The current handle of the first PSID stands for the whole station. An empty PSID list or a
// certificate that is not valid now throws, so false is returned only after the SSME was asked.
bool EeCmhManager::isEeRevoked()
{
    KOVRA_LOG_ENTRY();
    auto lock = getCmhLock();
    const std::uint32_t cmh = getCmhImpl(m_psidList.at(0), 0);
    const OctStr certificate = m_cmhs.cmhGetCertificate(cmh);
    return m_ssme.getCertificateInfo(CertIdType::CERTIFICATE, certificate).resultCode ==
           GetCertificateInfo::ResultCode::Revoked;
}

// Returns nothing when the SSME has no entry for the certificate. Errors from the store or the
// SSME pass through, and callers such as admitCmh treat them differently from an empty result.
std::optional<GetCertificateInfo::CertificateInfo> EeCmhManager::certificateOf(std::uint32_t cmh)
{
    const auto found = m_ssme.getCertificateInfo(CertIdType::CERTIFICATE, m_cmhs.cmhGetCertificate(cmh));
    if (found.certificateInfos.empty())
        return std::nullopt;
    return found.certificateInfos.back();
}

// ---- enrolment handle, excluded set, bundle keys, clears

void EeCmhManager::loadEnrollCmh()
{
    KOVRA_LOG_ENTRY();
    m_enrollCmh = readEnrollCmh();
}

// Returns 0 when there is no usable enrolment handle. The status separates the cases: below 0 the
// read failed, which throws, and above 0 no record exists. Treating a failed read as no record
// would list the enrolment handle among the end-entity ones.
std::uint32_t EeCmhManager::readEnrollCmh()
{
    int status = 0;
    const std::string text = m_db->get(kEnrollCmhKey, status);
    if (status < 0)
        throw SysException(__func__, __LINE__, false, "The enrolment CMH record cannot be read");
    if (status != 0) {
        KOVRA_LOG_DEBUG("Enroll cmh has not yet been generated. Public key algorithm type should be given at first.");
        return 0;
    }
    const std::uint32_t cmh = parseCmh(text);
    // A handle whose key is gone can never enrol or open a batch: the station has none.
    if (!holdsKey(cmh)) {
        // The record is read again on every pseudonym fill, so the handle is remembered and the
        // warning appears once and not each time.
        if (m_keylessEnrollCmh != cmh)
            KOVRA_LOG_WARN("The enrolment CMH({}) has no key in the key store: it counts as no enrolment handle.", cmh);
        m_keylessEnrollCmh = cmh;
        return 0;
    }
    return cmh;
}

// The record is checked before the key store is asked. An absent record gives false, while a
// failed read throws, so a database error is not mistaken for a lost key.
bool EeCmhManager::holdsKey(std::uint32_t cmh)
{
    int status = 0;
    m_db->get(CmhDbCache::recordKey(cmh), status);
    if (status < 0)
        throw SysException(__func__, __LINE__, false, fmt::format("The record of CMH({}) cannot be read", cmh));
    return status == 0 && m_cmhs.cmhHasPrivateKey(cmh);
}

// True if any end-entity handle has its private key, or else if both caterpillar handles have
// theirs, from which new certificates can still be opened.
bool EeCmhManager::holdsServingKey()
{
    KOVRA_LOG_ENTRY();
    auto lock = getCmhLock();
    for (const std::uint32_t cmh : getEeCmhsFromDb())
        if (m_cmhs.cmhHasPrivateKey(cmh))
            return true;
    // A batch is opened with both caterpillar keys.
    for (const std::string* record : {&BkeModule::kSignCaterpillarKey, &BkeModule::kEciesCaterpillarKey}) {
        int status = 0;
        const std::string text = m_db->get(*record, status);
        if (status < 0)
            throw SysException(__func__, __LINE__, false, "The caterpillar record cannot be read: " + *record);
        // One caterpillar key is not enough, so the first one that is absent settles the answer.
        if (status != 0 || !holdsKey(parseCmh(text)))
            return false;
    }
    return true;
}

// Unlike getEnrollCmh with an algorithm, this does not delete the former enrolment handle.
void EeCmhManager::setEnrollCmh(std::uint32_t cmh)
{
    KOVRA_LOG_ENTRY();
    auto lock = getCmhLock();
    // Memory names the handle once its record does.
    m_db->put(kEnrollCmhKey, std::to_string(cmh));
    m_enrollCmh = cmh;
}

// With an algorithm it replaces the enrolment handle by a new one with a fresh key pair; without
// one it returns the present handle and its public key.
std::pair<std::uint32_t, EccCurvePoint> EeCmhManager::getEnrollCmh(std::optional<PubkeyAlgorithmType> algorithm,
                                                                   bool compressed)
{
    KOVRA_LOG_ENTRY();
    std::uint32_t old = 0;
    {
        auto lock = getCmhLock();
        // Read in a block of its own, because deleteCmhs takes the lock itself and would block if
        // it were still held here.
        old = m_enrollCmh;
    }
    // The old handle goes before the new one is made, so an error further down leaves the station
    // without an enrolment handle.
    if (algorithm && old != 0)
        deleteCmhs({old});
    auto lock = getCmhLock();
    if (algorithm) {
        const auto created = getNewCmhImpl(*algorithm, compressed, false);
        // Memory names the handle once its record does; a refused record takes the handle back.
        try {
            m_db->put(kEnrollCmhKey, std::to_string(created.first));
        } catch (...) {
            try {
                m_cmhs.cmhDelete(created.first);
            } catch (const std::exception& e) {
                KOVRA_LOG_WARN("The enrolment handle {} whose record was refused stays: {}", created.first, e.what());
            }
            throw;
        }
        m_enrollCmh = created.first;
        return created;
    }
    if (m_enrollCmh != 0) {
        const EccCurve curve = cert_util::toEccCurve(m_cmhs.cmhGetAlgorithmType(m_enrollCmh));
        return {m_enrollCmh, m_crypto->exportPublicKey(m_cmhs.cmhGetKeyId(m_enrollCmh), curve, compressed)};
    }
    KOVRA_LOG_ERROR("Enroll cmh is not initialized. Public key Algorithm type should be given.");
    // Handle 0 tells the caller that nothing is enrolled; the point beside it is an empty
    // placeholder.
    return {0, EccCurvePoint{EccCurve::NISTP256, EccCurvePointForm::X_ONLY, OctStr{}}};
}

// Memory is cleared first and stays cleared if the record cannot be deleted. A record left behind
// does no harm once its handle has no key, because readEnrollCmh then counts it as none.
bool EeCmhManager::deleteEnrollCmh()
{
    KOVRA_LOG_ENTRY();
    m_enrollCmh = 0;
    try {
        m_db->del(kEnrollCmhKey);
    } catch (const std::exception& e) {
        KOVRA_LOG_WARN("The enrolment record could not be deleted: {}", e.what());
        return false;
    }
    return true;
}

void EeCmhManager::loadExcludedCmhs()
{
    KOVRA_LOG_ENTRY();
    // Needs m_enrollCmh to be set already, as the enrolment handle is removed from the set that is
    // read.
    m_excluded = readExcludedCmhs(m_enrollCmh);
}

EeCmhManager::CmhSet EeCmhManager::readExcludedCmhs(std::uint32_t enrollCmh)
{
    int status = 0;
    const std::string value = m_db->get(kExcludedCmhsKey, status);
    // A read that fails says nothing of the set: the tables are not filled without it.
    if (status < 0)
        throw SysException(__func__, __LINE__, false, "The excluded CMH record cannot be read");
    CmhSet excluded;
    // No record simply means that nothing has been excluded so far.
    if (status != 0)
        return excluded;
    for (const std::uint32_t cmh :
         cert_util::deserialize<std::uint32_t>(OctStr(value.data(), static_cast<OctStr::size_type>(value.size()))))
        excluded.insert(cmh);
    // The enrolment handle has its own test in isEeCmh and is not kept in this set.
    excluded.erase(enrollCmh);
    return excluded;
}

void EeCmhManager::saveExcludedCmhs()
{
    KOVRA_LOG_ENTRY();
    m_db->put(kExcludedCmhsKey, excludedRecord(m_excluded));
}

EeCmhManager::CmhSet EeCmhManager::getExcludedCmhs() const
{
    KOVRA_LOG_ENTRY();
    auto lock = getCmhLock();
    return m_excluded;
}

void EeCmhManager::loadBundleKeys(const config::LcmConfig::BootstrapTest::Keys& keys)
{
    KOVRA_LOG_ENTRY();
    auto lock = getCmhLock();
    // Taken after the table lock, the same order as in the other methods that need both. Reversing
    // it in one place could deadlock.
    std::lock_guard<std::mutex> module(m_bkeMutex);
    // An expansion key already in the database stops the import, so existing caterpillar keys are
    // not replaced and the certificates opened with them keep working.
    if (!m_db->getPrefix(BkeModule::kSignExpansionKey).empty()) {
        KOVRA_LOG_WARN("Caterpillar key is already been generated. Try after delete data folder.");
        return;
    }
    m_bke->importBundleKeys(unhexlify(keys.caterpillar.forSign), unhexlify(keys.caterpillar.forEcies),
                            keys.expansion.forSign, keys.expansion.forEcies);
    // The caterpillar keys are secrets: only the handles that hold them are named.
    KOVRA_LOG_INFO("Caterpillar key is imported. For Sign(cmh {}), For ECIES(cmh {})",
                   m_db->get(BkeModule::kSignCaterpillarKey), m_db->get(BkeModule::kEciesCaterpillarKey));
}

OctStr EeCmhManager::getExpansionKeyFromDb(KeyType type)
{
    KOVRA_LOG_ENTRY();
    auto lock = getCmhLock();
    std::lock_guard<std::mutex> module(m_bkeMutex);
    return m_bke->getExpansionKeyFromDb(type);
}

std::pair<std::uint32_t, EccCurvePoint> EeCmhManager::getCaterpillarCmhFromDb(KeyType type, bool compressed)
{
    KOVRA_LOG_ENTRY();
    auto lock = getCmhLock();
    std::lock_guard<std::mutex> module(m_bkeMutex);
    return m_bke->getCaterpillarCmhFromDb(type, compressed);
}

// Takes only the module's mutex: it waits for a running expansion but does not hold up look-ups in
// the tables.
OctStr EeCmhManager::acaDecryptOer(const OctStr& response, std::uint16_t i, std::uint16_t j)
{
    KOVRA_LOG_ENTRY();
    std::lock_guard<std::mutex> module(m_bkeMutex);
    return m_bke->acaDecryptOer(response, i, j);
}

// Clears the tables first, then the stored handles, then the batch keys. False means that one of
// the first two steps failed, and the expansion and caterpillar keys were then left alone.
bool EeCmhManager::cmhClear()
{
    KOVRA_LOG_ENTRY();
    auto lock = getCmhLock();
    std::lock_guard<std::mutex> module(m_bkeMutex);
    try {
        clearCmhCache();
        m_cmhs.cmhClear();
    } catch (const std::exception& e) {
        KOVRA_LOG_ERROR("Failed to clear all of CMHs. Reason: {}", e.what());
        return false;
    }
    // Stands outside the try block, so an error here reaches the caller as an exception and not as
    // false.
    m_bke->deleteExpansionKeysAndCaterpillarKeys();
    return true;
}

// Resets the state in memory and clears both i-value lists, but does not delete handles from the
// store. The next pseudonym fill reads the enrolment handle and the excluded set from their
// records again.
bool EeCmhManager::clearCache()
{
    KOVRA_LOG_ENTRY();
    m_tables = Tables{};
    m_psidList.clear();
    m_excluded.clear();
    m_enrollCmh = 0;
    // Together with the flag below, this makes the next pseudonym load run in full and not count
    // the week as loaded.
    m_lastLoadedIValue = 0;
    m_tablesStale = true;
    IValueHandler& iValues = IValueHandler::instance(*m_db);
    iValues.clearIList(IValueType::LOADED);
    iValues.clearIList(IValueType::DOWNLOADED);
    return true;
}

// Narrower than clearCache: the enrolment handle and the i-value lists are left as they are.
void EeCmhManager::clearCmhCache()
{
    KOVRA_LOG_ENTRY();
    // The excluded set reaches its record before the handles are cleared; a record that holds it
    // already is not written again.
    int status = 0;
    const std::string stored = m_db->get(kExcludedCmhsKey, status);
    // Any status other than 0 leads to a write, whether the record is absent or could not be read.
    // An error from that write ends cmhClear before any handle is cleared.
    if (status != 0 || stored != excludedRecord(m_excluded))
        saveExcludedCmhs();
    m_psidList.clear();
    m_tables = Tables{};
    m_excluded.clear();
    m_tablesStale = true;
}

}  // namespace kovra
