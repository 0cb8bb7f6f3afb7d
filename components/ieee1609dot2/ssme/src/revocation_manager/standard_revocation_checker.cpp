/*
 * Keeps revocation lists in memory and judges certificates against them. Two tables share one
 * 64-bit key built from the CRACA id and the CRL series: one holds hashed ids, the other sorted
 * linkage values per period. Linkage data arrives in two stages: prepareLinkage expands seeds
 * without touching the checker, then installLinkage merges the result. addRevocationInfo supplies
 * the CRL's times; until it has run for an entry, checkRevocation calls unlisted certificates of
 * that key dubious unless a matching renewed key is passed. The class takes no lock itself, so
 * callers must serialise access.
 */
#include "ssme/revocation_checker.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>

#include "cryptofunction/crypto_function.h"
#include "quern/logger.h"
#include "quern/time_util.h"
#include "v2xbase/v2xbase.h"

namespace kovra {

namespace {

using Status = RevocationInfoStatus::Status;
using ResultCode = GetCertificateInfo::ResultCode;

constexpr std::size_t kHashedId10Size = 10;
constexpr std::size_t kLinkageSeedSize = 16;

// The size check has to come before the copy, because the target is a fixed-size array and a
// longer input would run past its end. appendLinkageValues catches the exception and returns
// false.
LinkageValue toLinkageValue(const OctStr& octets)
{
    if (octets.size() != std::tuple_size_v<LinkageValue>)
        throw std::runtime_error("linkage value of " + std::to_string(octets.size()) + " octets");
    LinkageValue value{};
    std::copy(octets.begin(), octets.end(), value.begin());
    return value;
}

// `add` (sorted, without repeats) merged into `into` (the same) in one pass.
void unionInto(std::vector<LinkageValue>& into, const std::vector<LinkageValue>& add)
{
    if (add.empty())
        return;
    std::vector<LinkageValue> merged;
    merged.reserve(into.size() + add.size());
    // std::set_union needs both ranges sorted and yields a value present in both just once: {1, 3}
    // with {3, 5} gives {1, 3, 5}. The result stays sorted, which the binary search in
    // checkRevocation depends on.
    std::set_union(into.begin(), into.end(), add.begin(), add.end(), std::back_inserter(merged));
    into.swap(merged);
}

void sortUnique(std::vector<LinkageValue>& values)
{
    // std::unique drops neighbouring repeats only, so the sort has to come first.
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
}

// The values of periods iRev..min(iMax, lastPeriod), appended to `out` unsorted; false (with a
// warning) when the crypto layer fails, `out` then holding part of them.
bool appendLinkageValues(LinkageValueTable& out, const LinkageRevocationInfo& info, bool single,
                         std::uint32_t lastPeriod)
{
    const HashName hash = getHashName(info.seedEvolutionFunctionId);
    const SymmMode mode = getSymmMode(info.lvGenerationFunctionId);
    const std::uint32_t last = std::min<std::uint32_t>(info.iMax, lastPeriod);
    if (info.iRev > last)
        return true;
    try {
        auto crypto = getCrypto();
        if (!crypto)
            throw std::runtime_error("crypto facade not started");
        OctStr s1 = info.linkageSeed1;
        OctStr s2 = info.linkageSeed2;
        for (std::uint32_t i = info.iRev; i <= last; ++i) {
            // The given seeds belong to period iRev, and a later seed is reached by evolving one
            // step at a time. With iRev 5 and last 7 they are used as given for 5, evolved once
            // for 6 and again for 7.
            if (i != info.iRev) {
                s1 = crypto->genLinkageSeed(info.laId1, s1, hash);
                if (!single)
                    s2 = crypto->genLinkageSeed(info.laId2, s2, hash);
            }
            if (info.jMax == 0)
                continue;
            // Values go behind those already there, so a list is neither sorted nor free of
            // repeats until the caller runs sortUnique.
            auto& values = out[static_cast<std::uint16_t>(i)];
            values.reserve(values.size() + info.jMax);
            for (std::uint32_t j = 0; j < info.jMax; ++j) {
                const auto jByte = static_cast<std::uint8_t>(j);
                const OctStr plv1 = crypto->genPreLinkageValue(info.laId1, s1, jByte, mode);
                if (single) {
                    values.push_back(toLinkageValue(plv1));
                    continue;
                }
                const OctStr plv2 = crypto->genPreLinkageValue(info.laId2, s2, jByte, mode);
                values.push_back(toLinkageValue(crypto->genLinkageValue(plv1, plv2)));
            }
        }
    } catch (const std::exception& e) {
        KOVRA_LOG_WARN("Failed LinkageValue precomputation");
        KOVRA_LOG_DEBUG("precomputation error: {}", e.what());
        return false;
    }
    return true;
}

// Adds [start, end] to a set of merged closed intervals.
void addInterval(std::map<std::uint32_t, std::uint32_t>& intervals, std::uint32_t start, std::uint32_t end)
{
    // The last interval starting at or before `start` is the one that can touch from the left. The
    // + 1 also joins direct neighbours: with 10..20 stored, adding 21..30 gives 20 + 1 >= 21, so
    // both become 10..30.
    auto it = intervals.upper_bound(start);
    if (it != intervals.begin() && std::prev(it)->second + 1 >= start) {
        --it;
        start = it->first;
        end = std::max(end, it->second);
        it = intervals.erase(it);
    }
    // Swallows intervals to the right that overlap or adjoin. `end` can grow in each round, so the
    // test is made afresh: adding 5..9 to 8..12 and 13..15 first reaches 12, then 15.
    while (it != intervals.end() && it->first <= end + 1) {
        end = std::max(end, it->second);
        it = intervals.erase(it);
    }
    intervals.emplace(start, end);
}

bool inIntervals(const std::map<std::uint32_t, std::uint32_t>& intervals, std::uint32_t point)
{
    // The intervals do not overlap, so the last one starting at or before the point is the only
    // candidate.
    auto it = intervals.upper_bound(point);
    return it != intervals.begin() && std::prev(it)->second >= point;
}

OctStr fixedOctets(const OSOCTET* data, std::size_t size)
{
    return OctStr(data, static_cast<OctStr::size_type>(size));
}

}  // namespace

// Series 0 to 7, 30 and 256 are hash-based, 20 is linkage-based. Other numbers are INVALID: the
// hash and linkage add methods refuse them, and checkRevocation returns Verified without a lookup.
RevocationType getRevocationType(std::uint32_t crlSeries)
{
    if (crlSeries <= 7 || crlSeries == 30 || crlSeries == 256)
        return RevocationType::HASH_ID_BASED;
    if (crlSeries == 20)
        return RevocationType::LINKAGE_BASED;
    return RevocationType::INVALID;
}

// Puts the CRACA id above the 32 bits of the series, so an id that converts to 1 with series 20
// gives 0x100000014. The methods that are handed an id check its three octets before calling.
std::uint64_t makeRevocationKey(const OctStr& cracaId, std::uint32_t crlSeries)
{
    const std::uint64_t craca = v2x_base::convertHashedId3ToInt(cracaId);
    return (craca << 32) | crlSeries;
}

// An id matching no enumerator falls out of the switch; it is logged and SHA256 is used, so the
// computation goes on with that hash instead of being refused. getSymmMode follows the same
// pattern.
HashName getHashName(SeedEvolutionFunctionId id)
{
    switch (id) {
    case SeedEvolutionFunctionId::SHA256:
        return HashName::SHA256;
    case SeedEvolutionFunctionId::SM3:
        return HashName::SM3;
    }
    KOVRA_LOG_WARN("SeedEvolutionFunctionId indicating unknown function id({}). Using default(SHA256).",
                   static_cast<std::int32_t>(id));
    return HashName::SHA256;
}

SymmMode getSymmMode(LinkageValueGenerationFunctionId id)
{
    switch (id) {
    case LinkageValueGenerationFunctionId::AES_ECB128:
        return SymmMode::AES_128_ECB;
    case LinkageValueGenerationFunctionId::SM4_ECB:
        return SymmMode::SM4_ECB;
    }
    KOVRA_LOG_WARN(
        "LinkageValueGenerationFunctionId indicating unknown function id(SymmMode: {}). Using default(AES_ECB128).",
        static_cast<std::int32_t>(id));
    return SymmMode::AES_128_ECB;
}

// Computes into a table of its own first, so a failure part-way leaves `out` untouched. Lists
// already in `out` must be sorted and without repeats for the union to hold.
bool calculateLinkageValue(LinkageValueTable& out, const LinkageRevocationInfo& info, bool single,
                           std::uint32_t lastPeriod)
{
    KOVRA_LOG_ENTRY();
    LinkageValueTable computed;
    if (!appendLinkageValues(computed, info, single, lastPeriod))
        return false;
    for (auto& [i, values] : computed) {
        sortUnique(values);
        unionInto(out[i], values);
    }
    return true;
}

// Adds a group of hashed ids under one key, or none of them. Repeated calls for a key accumulate,
// and even an empty accepted group creates the entry, whose times then have to come from
// addRevocationInfo.
bool StandardRevocationChecker::addHashIdBasedRevocation(const std::vector<OctStr>& hashedId10s, const OctStr& cracaId,
                                                         std::uint32_t crlSeries, std::uint32_t expiry)
{
    KOVRA_LOG_ENTRY();
    if (cracaId.size() != 3) {
        KOVRA_LOG_WARN("crl_craca length is not 3");
        return false;
    }
    if (getRevocationType(crlSeries) != RevocationType::HASH_ID_BASED) {
        KOVRA_LOG_WARN("crl_series value is not hash_id_based RevocationType");
        return false;
    }
    const std::uint32_t now = getTime32();
    if (expiry < now) {
        KOVRA_LOG_WARN("Invalid expiry time.\n current : {} / expiry : {}", time32ToHuman(now), time32ToHuman(expiry));
        return false;
    }
    // The whole group is checked before anything is installed.
    for (const auto& id : hashedId10s) {
        if (id.size() != kHashedId10Size) {
            KOVRA_LOG_WARN("Invalid OctStr size identifiers");
            return false;
        }
    }
    auto& entry = hashIdEntries[makeRevocationKey(cracaId, crlSeries)];
    for (const auto& id : hashedId10s) {
        // An identifier keeps the latest expiry any CRL gave it.
        auto [it, added] = entry.hashedIds.emplace(id, expiry);
        // emplace leaves an existing id alone, hence the explicit maximum: with 100 stored, a new
        // 80 changes nothing and a new 150 raises it.
        if (!added)
            it->second = std::max(it->second, expiry);
    }
    return true;
}

// Runs both stages in one go for one set of seeds. The costly expansion happens inside this call,
// so a caller holding a lock keeps it that long; calling the stages separately avoids this.
bool StandardRevocationChecker::addIndividualLinkageBasedRevocation(const OctStr& cracaId, std::uint32_t crlSeries,
                                                                    const LinkageRevocationInfo& info, bool single)
{
    KOVRA_LOG_ENTRY();
    PreparedLinkage prepared = prepareLinkage(cracaId, crlSeries, {LinkageSeeds{info, single}}, maxLinkagePeriods,
                                              linkageRoom());
    const bool accepted = prepared.valid && prepared.accepted.front();
    installLinkage(std::move(prepared));
    return accepted;
}

// Works from its arguments alone, so it can run outside the lock that guards the checker. `valid`
// covers the batch (id length and series), `accepted[k]` the seeds at index k, so one bad set does
// not spoil the others. Room is spent in the order given: a large early set can leave later ones
// with periods left out.
PreparedLinkage StandardRevocationChecker::prepareLinkage(const OctStr& cracaId, std::uint32_t crlSeries,
                                                          const std::vector<LinkageSeeds>& seeds,
                                                          std::uint32_t maxPeriodsPerSeed, std::uint64_t room)
{
    KOVRA_LOG_ENTRY();
    PreparedLinkage prepared;
    prepared.accepted.assign(seeds.size(), false);
    if (cracaId.size() != 3) {
        KOVRA_LOG_WARN("crl_craca length is not 3");
        return prepared;
    }
    if (getRevocationType(crlSeries) != RevocationType::LINKAGE_BASED) {
        KOVRA_LOG_WARN("crl_series value is not linkage_based RevocationType");
        return prepared;
    }
    prepared.valid = true;
    prepared.key = makeRevocationKey(cracaId, crlSeries);
    for (std::size_t k = 0; k < seeds.size(); ++k) {
        const LinkageRevocationInfo& info = seeds[k].info;
        const bool single = seeds[k].single;
        // The flag has to agree with the data: single needs both second fields empty, otherwise
        // both must be filled. The first test alone would pass a half-filled pair when single is
        // false; the second stops it.
        if (single != (info.laId2.empty() && info.linkageSeed2.empty()) ||
            (!single && (info.laId2.empty() || info.linkageSeed2.empty()))) {
            KOVRA_LOG_WARN("InvalidInput is_single_la({}) la_id2({}) ls2({})", single, info.laId2, info.linkageSeed2);
            continue;
        }
        // An evolved seed of another length would be replaced by a random one further down.
        if (info.linkageSeed1.size() != kLinkageSeedSize || (!single && info.linkageSeed2.size() != kLinkageSeedSize)) {
            KOVRA_LOG_WARN("InvalidInput linkage seed of {} / {} octets", info.linkageSeed1.size(),
                           info.linkageSeed2.size());
            continue;
        }
        // There is nothing to compute, yet the seeds are in order and count as accepted. Leaving
        // here also keeps jMax from being zero in the division below and the subtraction for
        // `wanted` from wrapping.
        if (info.iRev > info.iMax || info.jMax == 0) {
            prepared.accepted[k] = true;
            continue;
        }
        // Bounded: at most maxPeriodsPerSeed periods per seed, and no more values than there is
        // room for; the periods left out are remembered as undecidable.
        const std::uint64_t left = room > prepared.charged ? room - prepared.charged : 0;
        // The division rounds down, so a period gets its full jMax values or none. With 100 values
        // of room left, jMax 20 and a limit of 50, periods is 5; for iRev 10 and iMax 19, wanted
        // is 10, lastPeriod is 14, and 15 to 19 are left out.
        const std::uint64_t periods = std::min<std::uint64_t>(maxPeriodsPerSeed, left / info.jMax);
        const std::uint32_t wanted = static_cast<std::uint32_t>(info.iMax) - info.iRev + 1;
        const std::uint32_t lastPeriod =
            periods == 0 ? 0 : info.iRev + static_cast<std::uint32_t>(std::min<std::uint64_t>(periods, wanted)) - 1;
        if (periods > 0) {
            // A seed whose computation fails adds nothing: its values are taken back.
            LinkageValueTable values;
            if (!appendLinkageValues(values, info, single, lastPeriod))
                continue;
            for (auto& [i, list] : values) {
                // Charged before repeats are removed, so the charge can exceed what is finally
                // kept but not fall short of it.
                prepared.charged += list.size();
                auto& into = prepared.values[i];
                into.insert(into.end(), list.begin(), list.end());
            }
        }
        if (periods < wanted) {
            // When no period was computed, lastPeriod is just 0, so the gap has to start at iRev
            // itself.
            const std::uint32_t firstLeftOut = periods == 0 ? info.iRev : lastPeriod + 1;
            prepared.leftOut.emplace_back(firstLeftOut, info.iMax);
            KOVRA_LOG_WARN("Linkage precomputation bounded: periods {} to {} of la_id1({}) left out, certificates of "
                           "those periods are dubious",
                           firstLeftOut, info.iMax, info.laId1);
        }
        prepared.accepted[k] = true;
    }
    for (auto& [i, values] : prepared.values)
        sortUnique(values);
    return prepared;
}

// Merges a prepared batch and consumes it. A batch without an accepted seed must not create an
// entry: an entry without times would turn unlisted certificates of that key from Verified to
// Dubious.
void StandardRevocationChecker::installLinkage(PreparedLinkage&& prepared)
{
    KOVRA_LOG_ENTRY();
    if (!prepared.valid ||
        std::none_of(prepared.accepted.begin(), prepared.accepted.end(), [](bool accepted) { return accepted; }))
        return;
    auto& entry = linkageEntries[prepared.key];
    for (auto& [i, values] : prepared.values) {
        auto& stored = entry.linkageValues[i];
        const std::size_t before = stored.size();
        // An empty stored list simply takes over the prepared one, which prepareLinkage has
        // already sorted.
        if (stored.empty())
            stored.swap(values);
        else
            unionInto(stored, values);
        // Counts the growth, not the input: 10 stored and 5 added with 2 in common make 13, so the
        // total rises by 3.
        storedLinkageValues += stored.size() - before;
    }
    // Gaps of several seeds share one set per key, so a period is undecidable once one of them
    // left it out, whatever the others computed.
    for (const auto& [start, end] : prepared.leftOut)
        addInterval(entry.uncomputedPeriods, start, end);
}

bool StandardRevocationChecker::addGroupLinkageBasedRevocation(const OctStr& /*cracaId*/, std::uint32_t /*crlSeries*/,
                                                               const GroupRevocationInfo& /*info*/)
{
    return true;
}

// Replaces the times of a key and creates its entry if nothing was listed under it before. The
// series picks the table; the CRL type is not consulted.
void StandardRevocationChecker::addRevocationInfo(CRLType /*type*/, std::uint32_t crlSeries, const OctStr& cracaId,
                                                  std::uint32_t issueDate, std::uint32_t nextCrl)
{
    KOVRA_LOG_ENTRY();
    lastReceivedInfoTime = issueDate;
    nextExpectedInfoTime = nextCrl;
    if (cracaId.size() != 3)
        throw std::invalid_argument("The length of given hashed_id3 OER is not 3.");
    const std::uint64_t key = makeRevocationKey(cracaId, crlSeries);
    switch (getRevocationType(crlSeries)) {
    case RevocationType::HASH_ID_BASED: {
        auto& entry = hashIdEntries[key];
        entry.issueDate = issueDate;
        entry.nextCrl = nextCrl;
        break;
    }
    case RevocationType::LINKAGE_BASED: {
        auto& entry = linkageEntries[key];
        entry.issueDate = issueDate;
        entry.nextCrl = nextCrl;
        break;
    }
    case RevocationType::INVALID:
        KOVRA_LOG_ERROR("Failed to add revocation info. Revocation type is invalid.");
        break;
    }
}

// Judges the times of one entry without looking at what it lists. A nextCrl equal to the current
// time still counts as current. The times are copied into the result in the last step alone, so
// the early returns leave them unset.
RevocationInfoStatus StandardRevocationChecker::getRevocationInfoStatus(std::uint32_t crlSeries,
                                                                        const OctStr& cracaId) const
{
    KOVRA_LOG_ENTRY();
    RevocationInfoStatus result;
    const RevocationType kind = getRevocationType(crlSeries);
    if (cracaId.size() != 3 || kind == RevocationType::INVALID) {
        KOVRA_LOG_WARN("Invalid Parameter craca_id.size : {}, revocationType : {}", cracaId.size(),
                       static_cast<std::int32_t>(kind));
        result.status = Status::INVALID_PARAMETER;
        return result;
    }
    const std::uint64_t key = makeRevocationKey(cracaId, crlSeries);
    std::uint32_t issueDate = 0;
    std::uint32_t nextCrl = 0;
    if (kind == RevocationType::HASH_ID_BASED) {
        const auto it = hashIdEntries.find(key);
        if (it == hashIdEntries.end()) {
            KOVRA_LOG_TRACE("There is no revocation inforamtion about the certificate.");
            result.status = Status::NO_INFORMATION;
            return result;
        }
        issueDate = it->second.issueDate;
        nextCrl = it->second.nextCrl;
    } else {
        const auto it = linkageEntries.find(key);
        if (it == linkageEntries.end()) {
            KOVRA_LOG_TRACE("There is no revocation inforamtion about the certificate.");
            result.status = Status::NO_INFORMATION;
            return result;
        }
        issueDate = it->second.issueDate;
        nextCrl = it->second.nextCrl;
    }
    const std::uint32_t now = getTime32();
    if (now < issueDate) {
        KOVRA_LOG_TRACE("Revocation info not issued yet.");
        result.status = Status::NOT_ISSUED_YET;
        return result;
    }
    // Entries installed before their CRL's times arrive stay VALID with both times 0.
    if ((issueDate != 0 || nextCrl != 0) && nextCrl < now) {
        KOVRA_LOG_TRACE("Revocation information expired.");
        result.status = Status::EXPIRED;
        return result;
    }
    result.issueDate = issueDate;
    result.nextCrl = nextCrl;
    return result;
}

// A listing gives Revoked before the times are looked at; a key without an entry gives Verified.
// `renewedKey` lifts the rule on overdue or missing times for one key, or for all with
// kEveryRevocationKey, but it lifts neither a listing nor an uncomputed period.
GetCertificateInfo::ResultCode StandardRevocationChecker::checkRevocation(const v2xasn::ASN1T_CertificateBase& certificate,
                                                                         const OctStr& hashedId10,
                                                                         const OctStr& certificateOer,
                                                                         std::optional<std::uint64_t> renewedKey) const
{
    KOVRA_LOG_ENTRY();
    const auto& tbs = certificate.toBeSigned;
    const OctStr cracaId = fixedOctets(tbs.cracaId.data, sizeof(tbs.cracaId.data));
    const std::uint32_t crlSeries = tbs.crlSeries;
    const RevocationType kind = getRevocationType(crlSeries);
    if (kind == RevocationType::INVALID) {
        KOVRA_LOG_TRACE("Revocation status: {}, skip revocation check", static_cast<std::int32_t>(Status::INVALID_PARAMETER));
        return ResultCode::Verified;
    }
    const std::uint64_t key = makeRevocationKey(cracaId, crlSeries);

    // A listed certificate is revoked, whatever the times of the CRL that listed it.
    bool uncomputed = false;
    if (kind == RevocationType::HASH_ID_BASED) {
        const auto it = hashIdEntries.find(key);
        if (it == hashIdEntries.end()) {
            KOVRA_LOG_DEBUG("There is no revocation inforamtion about the certificate({}).", certificateOer);
            return ResultCode::Verified;
        }
        if (it->second.hashedIds.count(hashedId10) != 0) {
            KOVRA_LOG_DEBUG("Revoked - This certificate has been revoked. cert({})", certificateOer);
            return ResultCode::Revoked;
        }
    } else {
        const auto it = linkageEntries.find(key);
        if (it == linkageEntries.end()) {
            KOVRA_LOG_DEBUG("There is no revocation inforamtion about the certificate({}).", certificateOer);
            return ResultCode::Verified;
        }
        // The tag selects the union member, so it is tested before the pointer is read. A
        // certificate without linkage data cannot match a value and goes on to the time checks.
        if (tbs.id.t == v2xasn::T_CertificateId_linkageData && tbs.id.u.linkageData != nullptr) {
            const auto& linkage = *tbs.id.u.linkageData;
            KOVRA_LOG_TRACE("Find iCert : {}", linkage.iCert);
            const auto values = it->second.linkageValues.find(linkage.iCert);
            if (values == it->second.linkageValues.end()) {
                KOVRA_LOG_DEBUG("Revocation info matched with i_cert({}) is not registered.", linkage.iCert);
            } else {
                LinkageValue value{};
                std::copy(std::begin(linkage.linkage_value.data), std::end(linkage.linkage_value.data), value.begin());
                // Relies on the lists being sorted; in an unsorted one a listed value could be
                // missed without an error.
                if (std::binary_search(values->second.begin(), values->second.end(), value)) {
                    KOVRA_LOG_DEBUG("Revoked - This certificate has been revoked. cert({})", certificateOer);
                    return ResultCode::Revoked;
                }
            }
            // Asked after the search, because a gap means that some values of the period are
            // absent, not all: a value that was computed still gives Revoked.
            uncomputed = inIntervals(it->second.uncomputedPeriods, linkage.iCert);
        }
    }

    const RevocationInfoStatus status = getRevocationInfoStatus(crlSeries, cracaId);
    if (status.status == Status::NOT_ISSUED_YET) {
        KOVRA_LOG_TRACE("Revocation status: {}, skip revocation check", static_cast<std::int32_t>(status.status));
        return ResultCode::Verified;
    }
    // Overdue (the next CRL's time has passed), or the entry still waits for its CRL's times.
    const bool overdue = status.status == Status::EXPIRED;
    const bool timesMissing = status.status == Status::VALID && status.issueDate == 0 && status.nextCrl == 0;
    if (overdue || timesMissing) {
        // An empty optional is unequal to both keys, so without a renewed key the answer is
        // Dubious. A matching key goes on to the uncomputed test below instead of returning
        // Verified at once.
        if (renewedKey != key && renewedKey != kEveryRevocationKey) {
            KOVRA_LOG_DEBUG("Dubious - This certificate is dubious. issue date: {}, next crl: {}, cert({})",
                            status.issueDate, status.nextCrl, certificateOer);
            return ResultCode::Dubious;
        }
        KOVRA_LOG_DEBUG("CRL of CRACA({}) series({}) overdue, not held against a CRL signer. cert({})",
                        cracaId.hexlify(), crlSeries, certificateOer);
    }
    if (uncomputed) {
        KOVRA_LOG_DEBUG("Dubious - linkage values of i_cert not computed. cert({})", certificateOer);
        return ResultCode::Dubious;
    }
    return ResultCode::Verified;
}

bool StandardRevocationChecker::clearCache()
{
    KOVRA_LOG_ENTRY();
    try {
        KOVRA_LOG_DEBUG("clear revocation checker start");
        linkageEntries.clear();
        hashIdEntries.clear();
        // Has to be reset with the tables, because installLinkage only ever adds to it.
        storedLinkageValues = 0;
        KOVRA_LOG_DEBUG("clear revocation checker success");
        return true;
    } catch (const std::exception& e) {
        KOVRA_LOG_DEBUG("failed clear revocation checker, error : {}", e.what());
        return false;
    }
}

// Stored values and recorded gaps stay as they are; the new limits do not trim them.
void StandardRevocationChecker::setLinkageLimits(std::uint32_t maxPeriodsPerSeed, std::uint64_t maxValues)
{
    maxLinkagePeriods = maxPeriodsPerSeed;
    maxLinkageValues = maxValues;
}

}  // namespace kovra
