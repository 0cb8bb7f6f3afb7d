// Batch loads by i-value, the fills of the tables from the handle records, and the clean-ups.
#include <algorithm>
#include <exception>
#include <functional>
#include <stdexcept>
#include <vector>

#include "cert_util/cert_util.h"
#include "cert_util/ivalue_handler.h"
#include "cryptofunction/crypto_function.h"
#include "ee_cmh_manager/ee_cmh_manager.h"
#include "ee_internal.h"
#include "quern/exception.h"
#include "quern/keydb.h"
#include "quern/logger.h"
#include "quern/time_util.h"
#include "sds/standard_cmh_manager.h"
#include "ssme/station_security_management_entity.h"
#include "v2xbase/region_na/asn_convert_na.h"
#include "v2xbase/v2xbase.h"

namespace kovra {

namespace {

// Usable time window of one certificate. The expiry is signed and 64 bits wide because the SPDU
// lifetime can be larger than the end time: an end of 1000 with a lifetime of 1500 gives -500,
// which an unsigned 32-bit field would turn into a time far ahead.
struct Validity {
    std::uint32_t start = 0;
    std::int64_t expiry = 0;  // end of the period minus the SPDU lifetime; may lie before the start
};

// The decoded certificate is dereferenced without a test, so callers check the pointer first, as
// admitCmh and loadAppCertCmh do.
Validity validityOf(const GetCertificateInfo::CertificateInfo& info, std::uint32_t spduLifetime)
{
    const auto& period = info.decodedCertificate->toBeSigned.validityPeriod;
    // The end is widened before the lifetime comes off it, so the difference can drop below zero
    // instead of wrapping.
    return {period.start,
            static_cast<std::int64_t>(v2x_base::region_na::addTime(period.start, period.duration)) - spduLifetime};
}

// The PSIDs of the certificate's appPermissions in its order (those beyond 32 bits cannot be asked for).
std::vector<std::uint32_t> psidsOf(const GetCertificateInfo::CertificateInfo& info)
{
    std::vector<std::uint32_t> out;
    const auto& tbs = info.decodedCertificate->toBeSigned;
    // Application permissions are optional in a certificate. Without them the result is empty:
    // admitCmh then lists the handle under no PSID, and loadAppCertCmh does not switch to it.
    if (!tbs.m.appPermissionsPresent)
        return out;
    for (OSUINT32 k = 0; k < tbs.appPermissions.n; ++k) {
        const auto psid = tbs.appPermissions.elem[k].psid;
        // A plain cast would file a PSID of 0x100000020 under 0x20 and so offer the certificate
        // for a PSID it does not carry.
        if (psid <= 0xFFFFFFFFu)
            out.push_back(static_cast<std::uint32_t>(psid));
    }
    return out;
}

}  // namespace

// The window starts at the current i-value and counts it: with current 100 and a window of 3, the
// values 100, 101 and 102 can be loaded.
bool EeCmhManager::loadable(std::uint32_t iValue) const
{
    const std::uint32_t current = IValueHandler::instance(*m_db).getCurrentIValue();
    const std::uint32_t last = current + m_window - 1;
    // With a window of 0 and a current i-value of 0, last wraps to 0xFFFFFFFF and the range test
    // alone would accept every value, hence the separate test of the window.
    if (iValue >= current && iValue <= last && m_window != 0)
        return true;
    KOVRA_LOG_DEBUG("Requested to load i-value({}, HEX: {:X}), but it is not in the loadable range({} ~ {}, HEX: "
                    "{:X} ~ {:X}).",
                    iValue, iValue, current, last, current, last);
    return false;
}

// The type and the window are checked before deleteOldCmhs runs, so a refused request deletes
// nothing. False also means that the expansion itself reported a failure; exceptions from it reach
// the caller.
bool EeCmhManager::loadPseudonymCertificate(std::uint32_t iValue, std::uint32_t spduLifetime)
{
    KOVRA_LOG_ENTRY();
    auto lock = getCmhLock();
    if (m_certType != lcm::EeCertType::PSEUDONYM)
        return false;
    if (!loadable(iValue))
        return false;
    deleteOldCmhs();
    // expandAndRefill expects the lock free. It runs the expansion without it, so that look-ups
    // can go on meanwhile, and takes it again for the refill.
    lock.unlock();
    KOVRA_LOG_DEBUG("Delete old cmhs success");
    return expandAndRefill(
        lock, [&](BkeModule& bke) { return bke.loadPseudonymCertificate(static_cast<std::uint16_t>(iValue)); },
        spduLifetime);
}

// Works like the pseudonym load but also needs an enrolment handle with a stored certificate,
// because the expansion is given that certificate.
bool EeCmhManager::loadApplicationCertificate(std::uint32_t iValue, std::uint32_t spduLifetime)
{
    KOVRA_LOG_ENTRY();
    auto lock = getCmhLock();
    if (m_enrollCmh == 0 || m_certType != lcm::EeCertType::APPLICATION)
        return false;
    // A copy taken under the lock. The lambda below refers to it while the lock is free, when
    // another thread may delete or replace the enrolment handle.
    const OctStr enrolment = m_cmhs.cmhGetCertificate(m_enrollCmh);
    if (enrolment.empty())
        return false;
    if (!loadable(iValue))
        return false;
    deleteOldCmhs();
    lock.unlock();
    return expandAndRefill(
        lock, [&](BkeModule& bke) { return bke.loadApplicationCertificate(static_cast<std::uint16_t>(iValue), enrolment); },
        spduLifetime);
}

// Enters with the lock free and leaves with it held, on a throw as well; the caller's unique_lock
// then releases it. In bundle mode no expansion runs, loaded stays true and only the refill
// happens.
bool EeCmhManager::expandAndRefill(std::unique_lock<std::mutex>& lock, const std::function<bool(BkeModule&)>& expand,
                                   std::uint32_t spduLifetime)
{
    bool loaded = true;
    std::exception_ptr failure;
    if (m_bundleMode) {
        KOVRA_LOG_DEBUG("Bundle mode enabled. Skip loading scenario when certificate given as a zip oer.");
    } else {
        // This mutex is released at the end of the block, before the table lock is taken again.
        // loadBundleKeys and cmhClear take the table lock first and this one second, so waiting
        // for the table lock while holding this one could deadlock.
        std::lock_guard<std::mutex> expansion(m_bkeMutex);
        try {
            loaded = expand(*m_bke);
        } catch (...) {
            // The exception is kept rather than passed on at once, because the tables must first
            // be marked stale under the lock.
            failure = std::current_exception();
        }
    }
    lock.lock();
    // A batch reaches the handle records whole or not at all, so a fill while the lock was free
    // took none of its handles. Whatever the outcome, the next fill reads the records, also
    // within a week already loaded.
    m_tablesStale = true;
    if (failure)
        std::rethrow_exception(failure);
    if (!loaded)
        return false;
    loadCmhFromDbImpl(spduLifetime);
    return true;
}

// Skips the work when the tables are whole, not empty and filled for the current week. An empty
// loadedList never counts as loaded, so each call then reads the records again.
void EeCmhManager::loadPseudonymCertCmh(std::uint32_t spduLifetime)
{
    KOVRA_LOG_ENTRY();
    // The week is read once, before the fill. If it turns while the tables are being filled, the
    // older number is recorded and the next call fills again.
    const std::uint32_t iValue = time32ToIvalue(getTime32());
    if (!tablesStale() && !m_tables.loadedList.empty() && iValue == m_lastLoadedIValue)
        return;
    KOVRA_LOG_DEBUG("Loading CMH from DB...");
    fillTables(spduLifetime);
    KOVRA_LOG_DEBUG("CMH Loaded");
    // Only a fill that ran to its end counts for the week.
    m_lastLoadedIValue = iValue;
    // The fill has already called updatePsidList, which isShuffleAvailable and shuffleCmh depend
    // on. With a single usable handle there is nothing to draw from, and the order stays as
    // filled.
    if (isShuffleAvailable()) {
        shuffleCmh();
        KOVRA_LOG_DEBUG("CMH Shuffled");
    } else {
        KOVRA_LOG_DEBUG("CMH Shuffle not available skip shuffle cmh");
    }
}

// Builds new tables beside the current ones and swaps them in only if the database stayed open
// under the same generation throughout. Handles that admitCmh deletes on the way are gone even
// when the fill itself is given up.
void EeCmhManager::fillTables(std::uint32_t spduLifetime)
{
    // A read that fails because another thread's failed write closed the database, or while it
    // is opened again, must not leave a handle out of tables that then count as complete.
    for (int attempt = 1;; ++attempt) {
        // Read before the first record and compared after the last one. admitCmh swallows read
        // errors, so this comparison is what tells a closed database from a record that is bad in
        // itself.
        const std::uint64_t generation = m_db->generation();
        if (m_db->reopenPending())
            throw SysException(__func__, __LINE__, false,
                               "The key database is closed after a failed write: the tables stay as they were");
        // Both values stay local until the fill succeeds. The enrolment handle comes first because
        // the excluded set is cleaned of it, and both decide which handles are candidates.
        const std::uint32_t enrollCmh = readEnrollCmh();
        const CmhSet excluded = readExcludedCmhs(enrollCmh);
        const CmhSet candidates = eeCmhsFromDb(excluded, enrollCmh);
        KOVRA_LOG_DEBUG("Cmh list size: {}", candidates.size());
        Tables fresh;
        for (const std::uint32_t cmh : candidates)
            admitCmh(cmh, spduLifetime, fresh);
        if (!m_db->reopenPending() && m_db->generation() == generation) {
            // Every listed handle was read from one open database: a handle left out then is one
            // whose record cannot be used, which a start leaves out as well.
            m_tables = std::move(fresh);
            m_enrollCmh = enrollCmh;
            m_excluded = excluded;
            // tablesStale compares this generation with the database's later on, and refreshTables
            // repeats the fill with the lifetime kept here.
            m_filledAt = generation;
            m_filledLifetime = spduLifetime;
            // Cleared only now, since a deletion inside admitCmh sets the flag while the loop
            // runs. The new tables do not hold such a handle, so they are whole.
            m_tablesStale = false;
            updatePsidList();
            return;
        }
        // A database that is open again under a new generation is worth another pass. The third
        // pass that ends with a changed generation gives up, so the loop cannot run forever.
        if (m_db->reopenPending() || attempt == 3)
            throw SysException(__func__, __LINE__, false,
                               "The key database closed while the tables were filled: they stay as they were");
    }
}

// Refills stale pseudonym tables on a look-up while keeping each PSID's handle in use and its
// retired ones. False means that the tables are still stale: the index look-ups then answer from
// them, while handlesOf refuses to. The application type is not refilled here, because its fill
// deletes handles.
bool EeCmhManager::refreshTables()
{
    if (!tablesStale())
        return true;
    if (m_certType != lcm::EeCertType::PSEUDONYM || m_db->reopenPending())
        return false;
    // fillTables replaces m_tables as a whole, so the former order and the retired lists have to
    // be copied out first.
    Tables old = m_tables;
    try {
        fillTables(m_filledLifetime);
    } catch (const std::exception& e) {
        KOVRA_LOG_WARN("The end-entity tables stay stale: {}", e.what());
        return false;
    }
    // Not the week's load: that one still fills and shuffles when its week comes (a look-up's fill
    // counting for it would leave the week's lists unshuffled). Not a pseudonym change either: the
    // entry in use leads its list again, and retired ones stay retired.
    for (auto& entry : m_tables.psidTable) {
        const std::uint32_t psid = entry.first;
        auto& list = entry.second;
        const auto listed = [&](const CmhInfo& info) {
            return std::find_if(list.begin(), list.end(), [&](const CmhInfo& e) { return e.cmh == info.cmh; });
        };
        // Example: the old list was [A, B] with C retired, and the fill gives [C, B, A, D]. C
        // moves to the retired list, which leaves [B, A, D], and the rotation below then yields
        // [A, B, D].
        if (const auto used = old.usedLists.find(psid); used != old.usedLists.end()) {
            for (const CmhInfo& info : used->second) {
                const auto it = listed(info);
                // A retired handle that the new fill no longer lists, because it was deleted or
                // has expired, is dropped here.
                if (it == list.end())
                    continue;
                // The freshly filled entry is kept, not the old one, so its times match the
                // lifetime of this fill.
                m_tables.usedLists[psid].push_back(*it);
                list.erase(it);
            }
            // If every handle of the PSID had been retired, they come back as the list. Otherwise
            // getCmhImpl would find nothing for a PSID that still has usable handles.
            if (list.empty())
                list.swap(m_tables.usedLists[psid]);
        }
        // The rotation moves only the entry in use to the front and leaves the others in their
        // order. If that entry is no longer listed, whatever stands first is used.
        if (const auto current = old.psidTable.find(psid); current != old.psidTable.end() && !current->second.empty())
            if (const auto it = listed(current->second.front()); it != list.end())
                std::rotate(list.begin(), it, it + 1);
    }
    return true;
}

// Sorts one handle into the given tables. Gone means it was deleted, Unreadable means an error
// kept it out, and Taken covers the rest, including a handle whose certificate is not valid now
// and which therefore enters only the held index.
EeCmhManager::Admission EeCmhManager::admitCmh(std::uint32_t cmh, std::uint32_t spduLifetime, Tables& into)
{
    // One unreadable handle is left out; the others still load.
    try {
        if (dropKeyless(cmh))
            return Admission::Gone;
        const auto info = certificateOf(cmh);
        if (!info) {
            // A handle whose certificate the SSME returns no entry for is deleted from the store,
            // not just skipped. An exception during the look-up leads to Unreadable instead and
            // keeps the handle.
            deleteCmhsImpl({cmh});
            KOVRA_LOG_WARN("CMH({}) has been deleted because of no certificate info. in SSME.", cmh);
            return Admission::Gone;
        }
        if (!info->decodedCertificate)
            throw std::logic_error("Holding data is null!");
        const bool decrypting = isDecryptCmh(cmh);
        // The held index is filled before the time checks, so handlesOf also finds certificates
        // that are expired or not yet started. A handle already there ends the work, which keeps
        // takeCmhs from adding a second entry to the PSID lists.
        if (!(decrypting ? into.heldDecrypt : into.heldSign)[info->id].insert(cmh).second)
            return Admission::Taken;  // in the tables already
        const Validity validity = validityOf(*info, spduLifetime);
        KOVRA_LOG_DEBUG("certificate start time: {}, human readable: {}", validity.start,
                        time32ToHuman(validity.start));
        // time32ToHuman gets an unsigned value, so a negative expiry is printed as a dash instead
        // of being cast into a false date.
        KOVRA_LOG_DEBUG("certificate expiry time: {}, human readable: {}", validity.expiry,
                        validity.expiry < 0 ? std::string("-") : time32ToHuman(static_cast<std::uint32_t>(validity.expiry)));
        const std::int64_t now = getTime32();
        if (now < validity.start)
            return Admission::Taken;
        // The expiry second itself still counts: with an expiry of 900, the handle is taken at 900
        // and left out at 901.
        if (now > validity.expiry) {
            KOVRA_LOG_DEBUG("CMH({}) is not valid for the current time", cmh);
            return Admission::Taken;
        }
        // Decryption handles go into an index of their own and never into the PSID lists, from
        // which signing handles are drawn.
        if (decrypting) {
            into.decryptIndex[info->id].insert(cmh);
            return Admission::Taken;
        }
        // The cast keeps the value: the check above has shown that the expiry is not before now,
        // so it cannot be negative.
        const CmhInfo entry{cmh, 0, time32ToIvalue(validity.start), validity.start,
                            static_cast<std::uint32_t>(validity.expiry)};
        // Collected before the first insertion, so an error here leaves no signing entry without
        // its PSIDs.
        const auto psids = psidsOf(*info);
        into.signIndex[info->id].insert(cmh);
        into.loadedList.push_back(entry);
        KOVRA_LOG_DEBUG("CMH({}) push to cache", cmh);
        // Each PSID gets its own copy of the entry. A certificate with two PSIDs stands in two
        // lists and can be retired in one while it is still in use in the other.
        for (const std::uint32_t psid : psids)
            into.psidTable[psid].push_back(entry);
        return Admission::Taken;
    } catch (const std::exception& e) {
        KOVRA_LOG_WARN("CMH({}) cannot be loaded: {}", cmh, e.what());
        return Admission::Unreadable;
    }
}

// Adds newly stored handles without a full fill where possible. They join the end of their PSID
// lists, so a handle already in use stays at the front.
void EeCmhManager::takeCmhs(const CmhSet& cmhs, std::uint32_t spduLifetime)
{
    KOVRA_LOG_ENTRY();
    auto lock = getCmhLock();
    // Tables filled this week and left whole since are extended; otherwise the fill that is due
    // runs (the application fill chooses among every handle).
    if (m_certType != lcm::EeCertType::PSEUDONYM || tablesStale() ||
        time32ToIvalue(getTime32()) != m_lastLoadedIValue) {
        m_tablesStale = true;
        loadCmhFromDbImpl(spduLifetime);
        return;
    }
    for (const std::uint32_t cmh : cmhs)
        if (isEeCmh(cmh) && admitCmh(cmh, spduLifetime, m_tables) == Admission::Unreadable)
            m_tablesStale = true;  // a stored handle missing: the next fill reads the records
    // A handle dropped on the way leaves the tables stale as well: the next fill reads the records.
    updatePsidList();
}

// For handles whose records are already gone: only the tables are adjusted, and nothing is deleted
// from the store here. The application type then chooses again among the remaining handles.
void EeCmhManager::dropDeletedCmhs(const CmhSet& cmhs, std::uint32_t spduLifetime)
{
    KOVRA_LOG_ENTRY();
    // forgetCmhs marks the tables stale each time, so the former flag is saved here and put back
    // after the call.
    auto lock = getCmhLock();
    // Whole tables stay whole: what left them is what left the records.
    const bool stale = m_tablesStale;
    forgetCmhs(cmhs);
    m_tablesStale = stale;
    if (m_certType != lcm::EeCertType::PSEUDONYM)
        loadCmhFromDbImpl(spduLifetime);
}

// Switches the application tables to the handle with the latest expiry and deletes the other
// candidates. Nothing is replaced or deleted for that switch until the chosen certificate is known
// to be valid now and to carry a PSID.
void EeCmhManager::loadAppCertCmh(std::uint32_t spduLifetime)
{
    KOVRA_LOG_ENTRY();
    const CmhSet candidates = getEeCmhsFromDb();
    if (candidates.empty()) {
        KOVRA_LOG_WARN("No certificate to load. Skipped...");
        return;
    }
    if (candidates.size() == 1 && !m_tables.psidTable.empty()) {
        KOVRA_LOG_WARN("Only one certificate exist. Skipped...");
        return;
    }
    const std::int64_t now = getTime32();
    // Starting at 0 with a strict comparison means that an expiry of zero or less is never chosen,
    // and that of two equal expiries the first one met wins.
    std::int64_t best = 0;
    std::uint32_t chosen = 0;
    CmhSet others;
    for (const std::uint32_t cmh : candidates) {
        if (dropKeyless(cmh))
            continue;
        // Noted before the certificate is looked up, so a handle without certificate info is
        // deleted too once another one has been chosen.
        others.insert(cmh);
        const auto info = certificateOf(cmh);
        if (!info) {
            KOVRA_LOG_WARN("Failed to get certificate info from the device. Cmh({})", cmh);
            continue;
        }
        // Unlike in admitCmh, this exception is not caught here: it ends the load before any
        // switch.
        if (!info->decodedCertificate)
            throw std::logic_error("Holding data is null!");
        const std::int64_t expiry = validityOf(*info, spduLifetime).expiry;
        if (expiry > best) {
            best = expiry;
            chosen = cmh;
        }
    }
    if (chosen == 0 || best < now)
        return;
    const auto info = certificateOf(chosen);
    if (!info || !info->decodedCertificate)
        return;
    const Validity validity = validityOf(*info, spduLifetime);
    // The latest expiry may belong to a certificate that has not started. The call then ends
    // without a switch, and the table and the other handles stay as they are.
    if (validity.start > now || validity.expiry < now)
        return;
    // Built separately, so a certificate without usable PSIDs leaves the current table in place.
    std::map<std::uint32_t, std::vector<CmhInfo>> table;
    const CmhInfo entry{chosen, 0, time32ToIvalue(validity.start), validity.start,
                        static_cast<std::uint32_t>(validity.expiry)};
    for (const std::uint32_t psid : psidsOf(*info))
        table[psid] = {entry};
    if (table.empty())
        return;
    m_tables.psidTable = std::move(table);
    // Retired entries belong to handles about to go: they must never come back.
    m_tables.usedLists.clear();
    others.erase(chosen);
    // Runs after the new table is in place. If a deletion throws, the chosen handle can already be
    // found.
    deleteCmhsImpl(others);
    updatePsidList();
    KOVRA_LOG_INFO("Cmh has been shuffled.");
}

// Returns true when the handle was deleted, so the loops that call it can move on. The deletion
// also takes it out of the tables and the excluded set.
bool EeCmhManager::dropKeyless(std::uint32_t cmh)
{
    if (m_cmhs.cmhHasPrivateKey(cmh))
        return false;
    deleteCmhsImpl({cmh});
    KOVRA_LOG_WARN("CMH({}) has been deleted because its private key is not in the key store.", cmh);
    return true;
}

// Makes room before a batch load, and only when at least as many i-values are loaded as the window
// holds. With a window of 3, current 100 and loaded values 98, 99 and 100, the range is 100 to
// 102, so 98 and 99 are dropped and 100 stays.
void EeCmhManager::deleteOldCmhs()
{
    KOVRA_LOG_ENTRY();
    IValueHandler& iValues = IValueHandler::instance(*m_db);
    const IValueHandler::IList loaded = iValues.readIList(IValueType::LOADED);
    if (loaded.size() < m_window)
        return;
    const std::uint16_t current = iValues.getCurrentIValue();
    const auto last = static_cast<std::uint16_t>(current + m_window - 1);
    KOVRA_LOG_DEBUG("No loadable key space. Deleting keys out of range. Loadable range: {} ~ {}, HEX: {:X} ~ {:X}",
                    current, last, current, last);
    IValueHandler::IList dropped;
    for (const std::uint16_t i : loaded) {
        if (i < current || i > last) {
            KOVRA_LOG_DEBUG("Loaded keys with i-value({}, HEX: {:X}) will be deleted.", i, i);
            dropped.insert(i);
        }
    }
    KOVRA_LOG_DEBUG("{} i-values will be deleted.", dropped.size());
    iValues.deleteIList(IValueType::LOADED, dropped);
    // Handles are chosen by the start time of their certificates, not by the dropped list, so one
    // outside the range goes even if its i-value was not listed as loaded.
    deleteCmhsImpl(findUnscopedEeCmhsFromDb(current, last, getEeCmhsFromDb()));
}

// Only collects handles; the caller deletes them. What cannot be judged is left out of the result,
// so a failed read never leads to a deletion.
EeCmhManager::CmhSet EeCmhManager::findUnscopedEeCmhsFromDb(std::uint16_t first, std::uint16_t last,
                                                            const CmhSet& cmhs)
{
    KOVRA_LOG_ENTRY();
    CmhSet out;
    for (const std::uint32_t cmh : cmhs) {
        if (cmh == m_enrollCmh)
            continue;
        std::uint32_t start = 0;
        try {
            const auto info = certificateOf(cmh);
            if (!info) {
                KOVRA_LOG_WARN("CMH({}) has no certificate info. in SSME.", cmh);
                continue;
            }
            if (!info->decodedCertificate)
                throw std::logic_error("Holding data is null!");
            start = info->decodedCertificate->toBeSigned.validityPeriod.start;
        } catch (const std::exception& e) {
            KOVRA_LOG_WARN("Failed to inspecting cmh({}) is expired or not. Reason: {}", cmh, e.what());
            continue;
        }
        // A certificate that starts before the i-value origin has no week: it is left alone, so
        // that one such handle does not stop every later batch load.
        if (start < kIValueOrigin) {
            KOVRA_LOG_WARN("CMH({}) is skipped: its certificate starts at {}, before the i-value origin.", cmh,
                           time32ToHuman(start));
            continue;
        }
        // Only the week in which the certificate starts counts, not its end. For a range of 100 to
        // 102, a start in week 99 or 103 puts the handle into the result.
        const std::uint16_t j = time32ToIvalue(start);
        if (j > last || j < first) {
            out.insert(cmh);
            KOVRA_LOG_DEBUG("CMH({}) will be deleted. I-Value({}, HEX: {:X}) is out of range({} ~ {}, HEX: {} ~ {}).",
                            cmh, j, j, first, last, first, last);
        }
    }
    KOVRA_LOG_DEBUG("Collected removable CMH size: {}", out.size());
    return out;
}

void EeCmhManager::deleteDuplicateCmh()
{
    KOVRA_LOG_ENTRY();
    const CmhSet candidates = getEeCmhsFromDb();
    if (candidates.empty())
        return;
    // Certificates are compared by their full bytes, and the first handle met with a given
    // certificate is kept.
    std::vector<OctStr> seen;
    CmhSet marked;
    for (const std::uint32_t cmh : candidates) {
        try {
            const OctStr certificate = m_cmhs.cmhGetCertificate(cmh);
            const bool duplicate = std::find(seen.begin(), seen.end(), certificate) != seen.end();
            if (duplicate && !isDecryptCmh(cmh))
                marked.insert(cmh);
            else
                seen.push_back(certificate);
        } catch (const std::exception&) {
            marked.insert(cmh);
        }
    }
    deleteCmhsImpl(marked);
}

// Locking form for outside callers. Code that already holds the lock calls deleteCmhsImpl, because
// taking the same std::mutex twice in one thread is not allowed.
void EeCmhManager::deleteCmhs(const CmhSet& cmhs)
{
    KOVRA_LOG_ENTRY();
    auto lock = getCmhLock();
    deleteCmhsImpl(cmhs);
}

// The caller holds the lock. Handles leave the store first and the tables afterwards, and the
// excluded record is written once at the end.
void EeCmhManager::deleteCmhsImpl(const CmhSet& cmhs)
{
    KOVRA_LOG_ENTRY();
    if (cmhs.empty())
        return;
    try {
        for (const std::uint32_t cmh : cmhs) {
            KOVRA_LOG_DEBUG("Deleting CMH: {}", cmh);
            m_cmhs.cmhDelete(cmh);
            KOVRA_LOG_TRACE("Delete success, cmh({})", cmh);
            m_excluded.erase(cmh);
            // The enrolment record must go with its handle, or the next start would read a handle
            // that has been deleted.
            if (cmh == m_enrollCmh) {
                deleteEnrollCmh();
                KOVRA_LOG_DEBUG("Deleted CMH({}) was for an enrollment certificate.", cmh);
            }
        }
    } catch (...) {
        // After an error part of the set may still be stored, yet all of it leaves the tables.
        // They are then marked stale, so the next pseudonym fill brings back what survived.
        forgetCmhs(cmhs);
        throw;
    }
    forgetCmhs(cmhs);
    saveExcludedCmhs();
}

// Touches memory only. PSID keys stay even when their lists become empty, which is why getCmhImpl
// and shuffle test for empty lists.
void EeCmhManager::forgetCmhs(const CmhSet& cmhs)
{
    const auto gone = [&](const CmhInfo& info) { return cmhs.count(info.cmh) != 0; };
    for (auto& [psid, list] : m_tables.psidTable)
        std::erase_if(list, gone);
    for (auto& [psid, list] : m_tables.usedLists)
        std::erase_if(list, gone);
    std::erase_if(m_tables.loadedList, gone);
    for (auto* index : {&m_tables.signIndex, &m_tables.decryptIndex, &m_tables.heldSign, &m_tables.heldDecrypt})
        for (auto& [id, set] : *index)
            for (const std::uint32_t cmh : cmhs)
                set.erase(cmh);
    m_tablesStale = true;
}

// Stores the certificate without listing the handle in the tables; that is left to takeCmhs or a
// reload.
bool EeCmhManager::cmhStoreCertificate(std::uint32_t cmh, const OctStr& certificate,
                                       PrivateKeyTransformation transformation)
{
    KOVRA_LOG_ENTRY();
    auto lock = getCmhLock();
    return m_cmhs.cmhStoreCertificate(cmh, certificate, transformation);
}

// The key of the given handle serves as input for a new private key, and the certificate is
// attached to a new handle. False means the certificate was refused; errors are thrown after the
// new key and handle have been cleaned up.
bool EeCmhManager::cmhStoreImplicitCertificate(std::uint32_t cmh, const OctStr& certificate,
                                               const OctStr& reconstructionValue,
                                               PrivateKeyTransformation transformation)
{
    KOVRA_LOG_ENTRY();
    auto lock = getCmhLock();
    ee_detail::HeapRelease release{m_allocator};
    auto& decoded = m_codec.decode<v2xasn::ASN1C_Certificate, v2xasn::ASN1T_CertificateBase>(certificate);
    const auto& indicator = decoded.toBeSigned.verifyKeyIndicator;
    // An explicit certificate carries a finished key instead of a reconstruction value, so there
    // is nothing to rebuild from.
    if (indicator.t != v2xasn::T_VerificationKeyIndicator_reconstructionValue ||
        indicator.u.reconstructionValue == nullptr) {
        KOVRA_LOG_ERROR("Implicit certificate cannot be verified!");
        return false;
    }
    const auto issuer = m_ssme.getCertificateInfo(
        v2x_base::convertHashedId8ToInt(v2x_base::region_na::getIssuerDigest(decoded.issuer)));
    if (issuer.certificateInfos.empty()) {
        KOVRA_LOG_ERROR("Implicit certificate cannot be verified!");
        return false;
    }
    const GetCertificateInfo::CertificateInfo& issuerInfo = issuer.certificateInfos.back();
    const GetCertificateInfo::CertificateInfo own = GetCertificateInfo::buildCertificateInfo(certificate, false);
    // The hash of the own to-be-signed part comes first and the issuer's hash second. The public
    // and the private derivation below must get the same value and the same hash function, or the
    // two keys would not match.
    const OctStr certU = own.hashedToBeSignedCertificate + issuerInfo.hashedCertificate;
    // The reconstruction value is a point of the issuer key's curve.
    const EccCurvePoint reconstruction =
        v2x_base::region_na::getEccCurvePoint(*indicator.u.reconstructionValue, issuerInfo.verificationPublicKey.curve);
    const HashName hash = v2x_base::region_na::getHashName(decoded.issuer);
    const EccCurvePoint publicKey =
        m_crypto->genImplicitButterflyPublicKey(reconstruction, issuerInfo.verificationPublicKey, certU, hash);
    // The new handle and its key stay in memory until the certificate is attached: a refusal writes
    // nothing, and one write stores handle, key and certificate.
    const std::uint32_t keyId = m_crypto->genImplicitPrivateKey(reconstructionValue, m_cmhs.cmhGetKeyId(cmh), certU,
                                                                reconstruction.curve, hash, KeyPlace::Held);
    // These values tell the handler what exists: 0 means no handle yet, and bound means that the
    // key belongs to the handle. Before that point the key has to be deleted by its own id.
    std::uint32_t created = 0;
    bool bound = false;
    bool stored = false;
    try {
        created = m_cmhs.cmhNewInMemory();
        m_cmhs.cmhStorePrivateKeyId(created, cert_util::toVerificationAlgorithmType(publicKey.curve), keyId, false);
        bound = true;
        // The store verifies the chain and that the reconstructed key is the certificate's.
        stored = m_cmhs.cmhStoreCertificate(created, certificate, transformation);
        if (stored)
            m_cmhs.cmhPersist(created);
    } catch (...) {
        if (!bound)
            m_crypto->deletePrivateKey(keyId);
        if (created != 0)
            m_cmhs.cmhDelete(created);
        throw;
    }
    if (!stored) {
        KOVRA_LOG_ERROR("Implicit certificate cannot be verified!");
        // Reached when the store refused the certificate. Nothing was persisted, so only the
        // handle in memory has to go.
        m_cmhs.cmhDelete(created);
    }
    return stored;
}

}  // namespace kovra
