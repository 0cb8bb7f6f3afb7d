/*
 * Changes the certificate identity a station signs with, in agreement with the subscribers. A
 * change asks every subscriber to prepare, then commits by checking the locks, reloading
 * certificate handles where needed and shuffling them, and finally tells the subscribers that it
 * was committed or aborted. One mutex, passed in from outside, covers the subscriptions and the
 * whole change; a second one covers the lock deadlines, so locks can be set while a change runs.
 * Callbacks run under the first mutex during a change, and must not call back into methods that
 * take it.
 */
#include "kovrav2x/identity_change.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <set>
#include <stdexcept>

#include "quern/logger.h"
#include "quern/time_util.h"
#include "ssme/station_security_management_entity.h"
#include "v2xbase/v2xbase_validity.h"

namespace kovra {

namespace {

// One counter for every facade object of the process. Accepted ids start at 1, so the refusal
// value 0 is never a subscription's id.
// Process lifetime: a counter.
std::atomic<std::uint64_t> g_nextSubscriptionId{1};

// Skips the refusal value should the counter ever wrap round to it.
std::uint64_t takeSubscriptionId()
{
    std::uint64_t id = g_nextSubscriptionId.fetch_add(1);
    while (id == IdentityChange::kRefused)
        id = g_nextSubscriptionId.fetch_add(1);
    return id;
}

// Copies the raw bytes, not hex text. The explicit size keeps zero bytes inside the id.
std::string bytesToString(const OctStr& bytes)
{
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

IdentityChange::IdentityChange(std::mutex& idChangeMutex, ProfileCache& profiles)
    : m_mutex(idChangeMutex), m_profiles(profiles)
{
}

// The pointers are stored as given, so both objects must live until they are replaced here. The
// mutex makes the swap wait for a running change.
void IdentityChange::attach(StationSecurityManagementEntity* ssme, IdentityMaterial* material)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ssme = ssme;
    m_material = material;
}

std::uint32_t IdentityChange::getSpduLifeTimeByPsid(std::uint32_t psid) const
{
    return m_profiles.getProfileByPsid(psid).sending.signedSPDULifetime;
}

// Goes from the PSID to a handle, to its certificate, to the certificate's hashed id. Whatever
// fails on the way, missing material included, ends as an empty string, so events can still be
// sent without an id.
std::string IdentityChange::getCurrentCertificateId(std::uint32_t psid) const
{
    KOVRA_LOG_ENTRY();
    try {
        if (m_material == nullptr || m_ssme == nullptr)
            throw std::runtime_error("no crypto material");
        const std::uint32_t cmh = m_material->getCmh(psid, getSpduLifeTimeByPsid(psid));
        KOVRA_LOG_DEBUG("Retrieved CMH for PSID: {}, CMH: {}", psid, cmh);
        const OctStr certificate = m_material->cmhGetCertificate(cmh);
        return bytesToString(m_ssme->getCertificateId(CertIdType::HASHED_ID_8, certificate));
    } catch (const std::exception& e) {
        KOVRA_LOG_DEBUG("Failed to get current certificate ID. Reason: {}", e.what());
        return {};
    }
}

// The first PSID's certificate stands for the whole station. With no material or no PSIDs the id
// is empty, and logEmpty decides whether that is logged.
std::string IdentityChange::stationCertificateId(bool logEmpty) const
{
    if (m_material == nullptr) {
        if (logEmpty)
            KOVRA_LOG_DEBUG("Failed to load psid list. Is empty.");
        return {};
    }
    const std::vector<std::uint32_t> psids = m_material->getAllPsid();
    if (psids.empty()) {
        if (logEmpty)
            KOVRA_LOG_DEBUG("Failed to load psid list. Is empty.");
        return {};
    }
    return getCurrentCertificateId(psids.front());
}

// The callback must answer true to a trial prepare and commit, both with the current id, before it
// is stored. A false from either returns kRefused and leaves no subscription. Both calls run
// before the mutex is taken.
std::uint64_t IdentityChange::subscribeIdChange(Callback callback, const std::basic_string<std::uint8_t>& subscriberId,
                                                void* userData, const void* owner)
{
    KOVRA_LOG_ENTRY();
    const std::string current = stationCertificateId(false);
    if (!callback(IdChangeEvent{kIdChangePrepare, current, subscriberId, userData}))
        return kRefused;
    if (!callback(IdChangeEvent{kIdChangeCommit, current, subscriberId, userData}))
        return kRefused;
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::uint64_t id = takeSubscriptionId();
    m_subscriptions.emplace(id, Subscription{std::move(callback), subscriberId, userData, owner});
    return id;
}

void IdentityChange::unsubscribeIdChange(std::uint64_t id)
{
    KOVRA_LOG_ENTRY();
    Subscription subscription;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_subscriptions.find(id);
        if (it == m_subscriptions.end()) {
            KOVRA_LOG_WARN("Subscription handle({}) not found.", id);
            return;
        }
        // A copy, so that the callback can run without the mutex while another thread may remove
        // the entry.
        subscription = it->second;
    }
    const std::string current = stationCertificateId(false);
    // A callback that answers false keeps its subscription.
    if (!subscription.callback(
            IdChangeEvent{kIdChangeUnsubscribe, current, subscription.subscriberId, subscription.userData}))
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Erasing by id does nothing if the entry was removed while the callback ran.
    m_subscriptions.erase(id);
}

// The caller holds m_mutex, which keeps the map unchanged during the loop. A false answer does not
// stop the loop: everyone hears the event.
void IdentityChange::notifyAll(std::int32_t event, const std::string& certificateId, std::vector<bool>* answers)
{
    for (auto& [id, subscription] : m_subscriptions) {
        const bool answer =
            subscription.callback(IdChangeEvent{event, certificateId, subscription.subscriberId, subscription.userData});
        if (answers != nullptr)
            answers->push_back(answer);
    }
}

// With answers of true, false, true, all three subscribers were asked to prepare, and all three
// then get the abort with the old id, the refusing one too. With no subscribers nothing objects
// and the commit is tried. The result is true only after a successful commit.
bool IdentityChange::triggerIdChange()
{
    KOVRA_LOG_ENTRY();
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string oldId = stationCertificateId(true);

    std::vector<bool> answers;
    notifyAll(kIdChangePrepare, oldId, &answers);
    bool prepared = true;
    for (const bool answer : answers) {
        if (!answer) {
            KOVRA_LOG_WARN("ID change preparation failed in callback.");
            prepared = false;
        }
    }
    if (!prepared) {
        KOVRA_LOG_INFO("ID change aborted by application layer.");
    } else {
        KOVRA_LOG_INFO("All callbacks prepared successfully. Committing ID change.");
        if (commitIdChange()) {
            KOVRA_LOG_INFO("ID change committed successfully.");
            // The id is read again here because the commit may have put another certificate in
            // use.
            notifyAll(kIdChangeCommit, stationCertificateId(false), nullptr);
            return true;
        }
        KOVRA_LOG_INFO("ID change aborted by security layer.");
    }
    notifyAll(kIdChangeAbort, oldId, nullptr);
    return false;
}

bool IdentityChange::commitIdChange()
{
    const std::uint32_t now = getTime32();
    const std::uint32_t until = lockedUntil();
    // A deadline is the first second at which a change may pass: a 10 second lock taken at 1000
    // refuses at 1009 and lets 1010 through.
    if (now < until) {
        KOVRA_LOG_INFO("ID change is locked until: {}", time32ToHuman(until));
        return false;
    }
    // Runs with m_mutex held but m_lockMutex free, so the hook may call lockId but not
    // setLockCheckedHook.
    if (m_lockCheckedHook)
        m_lockCheckedHook();
    {
        // Only deadlines that have run out: a lock taken since the check above stays.
        std::lock_guard<std::mutex> lock(m_lockMutex);
        std::erase_if(m_deadlines, [now](const auto& entry) { return entry.second <= now; });
    }
    // Exceptions derived from std::exception become a false result, so triggerIdChange still goes
    // on to send the abort.
    try {
        if (m_material == nullptr || m_ssme == nullptr)
            throw std::runtime_error("no crypto material");
        const std::vector<std::uint32_t> psids = m_material->getAllPsid();
        std::uint32_t lifetime = 0;
        // Stays true when no PSID is loaded: there is no handle to inspect, so a load is needed,
        // with a lifetime from the lowest profile PSID or else the default profile.
        bool reload = true;
        if (psids.empty()) {
            const std::set<std::uint32_t> profilePsids = m_profiles.getAllPsids();
            if (!profilePsids.empty()) {
                KOVRA_LOG_DEBUG("Using psid({}) to find SPDU life time in Profile Cache.", *profilePsids.begin());
                lifetime = getSpduLifeTimeByPsid(*profilePsids.begin());
            } else {
                KOVRA_LOG_DEBUG("Not found psids from Profile Cache. Using default profile.");
                lifetime = m_profiles.getDefaultProfile().sending.signedSPDULifetime;
            }
        } else {
            reload = false;
            bool anyVerified = false;
            for (const std::uint32_t psid : psids) {
                std::uint32_t cmh = 0;
                try {
                    cmh = m_material->getCmh(psid, getSpduLifeTimeByPsid(psid));
                } catch (...) {
                    reload = true;  // a PSID without a usable handle
                    break;
                }
                const OctStr certificate = m_material->cmhGetCertificate(cmh);
                const auto info = m_ssme->getCertificateInfo(CertIdType::CERTIFICATE, certificate);
                // An unverified certificate does not force a reload by itself. With one unverified
                // and one verified certificate in its period nothing is loaded; with both
                // unverified, anyVerified stays false and the check after the loop asks for the
                // load.
                if (info.resultCode != GetCertificateInfo::ResultCode::Verified)
                    continue;
                const auto& last = info.certificateInfos.back();
                if (!last.decodedCertificate)
                    throw std::logic_error("Holding data is null!");
                const auto& period = last.decodedCertificate->toBeSigned.validityPeriod;
                // Either end of the validity period can ask for a reload, and one such certificate
                // is enough for the whole station.
                if (!v2x_base::checkStartTime(now, period)) {
                    KOVRA_LOG_INFO("Validity period does not matched. start time: {} (current_time: {})",
                                   time32ToHuman(period.start), time32ToHuman(now));
                    reload = true;
                } else if (!v2x_base::checkEndTime(now, period)) {
                    if (!reload)
                        KOVRA_LOG_INFO("Hand-off certificates required.");
                    reload = true;
                }
                anyVerified = true;
            }
            if (!reload && !anyVerified)
                reload = true;  // no verified certificate at all
            if (reload) {
                KOVRA_LOG_DEBUG("Using psid({}) to find SPDU life time in Profile Cache.", psids.front());
                lifetime = getSpduLifeTimeByPsid(psids.front());
            }
        }
        if (reload) {
            KOVRA_LOG_DEBUG("Loading cmhs from DB with spdu_life_time({})", lifetime);
            m_material->loadCmhFromDb(lifetime);
            KOVRA_LOG_INFO("Finished hand-off certificates");
        }
        // The shuffle follows with or without a reload, and its answer decides whether the change
        // counts as committed.
        const bool ok = m_material->shuffle();
        if (!ok)
            KOVRA_LOG_WARN("Could not shuffle certificates. Id change failed.");
        return ok;
    } catch (const std::exception&) {
        KOVRA_LOG_WARN("No Ceritificate Available. Id change failed.");
        return false;
    }
}

// Each owner has one deadline, and a new call replaces it even with an earlier one: 10 seconds
// taken at 1000 and then 3 at 1002 end at 1005. It does not take m_mutex, so it need not wait for
// a running change.
void IdentityChange::lockId(std::uint8_t seconds, const void* owner)
{
    KOVRA_LOG_ENTRY();
    const std::uint32_t until = getTime32() + seconds;
    std::lock_guard<std::mutex> lock(m_lockMutex);
    m_deadlines[owner] = until;
}

// Lifts this owner's lock alone; a deadline of another owner still holds the identity.
void IdentityChange::unlockId(const void* owner)
{
    KOVRA_LOG_ENTRY();
    std::lock_guard<std::mutex> lock(m_lockMutex);
    m_deadlines.erase(owner);
}

// The latest deadline wins. Without any the result is 0, which no current time is below, so the
// identity is free.
std::uint32_t IdentityChange::lockedUntil() const
{
    std::lock_guard<std::mutex> lock(m_lockMutex);
    std::uint32_t until = 0;
    for (const auto& [owner, deadline] : m_deadlines)
        until = std::max(until, deadline);
    return until;
}

void IdentityChange::setLockCheckedHook(std::function<void()> hook)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lockCheckedHook = std::move(hook);
}

// Drops the subscriptions without sending an unsubscribe event, and leaves the lock deadlines in
// place.
void IdentityChange::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_subscriptions.clear();
}

// Matches by the owner pointer given at subscription. The callbacks are not asked, so unlike
// unsubscribeIdChange none can refuse.
void IdentityChange::removeSubscriptionsOf(const void* owner)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::erase_if(m_subscriptions, [owner](const auto& entry) { return entry.second.owner == owner; });
}

std::size_t IdentityChange::subscriptionCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_subscriptions.size();
}

}  // namespace kovra
