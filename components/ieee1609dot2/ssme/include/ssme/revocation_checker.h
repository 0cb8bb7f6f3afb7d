#pragma once
// kovra::StandardRevocationChecker: the revocation entries installed from verified CRLs, and the
// answer for one certificate: revoked (16), dubious (17) or not revoked (10).
//
// Entries belong to one CRL series of one CRACA (its HashedId3). Hash-id entries list the
// HashedId10 of revoked certificates, each with its own expiry; linkage entries hold linkage
// values computed in advance from the seeds of a CRL, per period i, so a certificate's
// LinkageData is a table look-up. Nothing is persisted: the CRL entity installs the stored CRL
// again at start.
//
// Rules that keep the answer on the safe side:
//  * a listed certificate is revoked whatever the times of its CRL;
//  * once a CRL of the CRACA and series was received, a certificate it does not list is dubious
//    when that CRL's next-CRL time has passed (or no times were given yet); a series that never
//    had a CRL leaves the certificate as not revoked, so a fresh station works before its first
//    CRL;
//  * the table follows the CRL series, not the certificate's identifier kind: a hash-id series
//    is searched for every certificate;
//  * identifiers only accumulate: a later CRL adds to what is installed and never shortens an
//    identifier's expiry; a group holding a malformed identifier is refused whole;
//  * linkage precomputation is bounded per seed and per checker; periods left out by the bound
//    make certificates of those periods dubious instead of not revoked.
//
// No lock: the station security management entity serialises its callers.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "cryptofunction/crypto_types.h"
#include "quern/octstr.h"
#include "ssme/certificate_result_code.h"
#include "v2xasn/ieee1609dot2.h"

namespace kovra {

enum class RevocationType : std::int32_t {
    HASH_ID_BASED = 0,
    LINKAGE_BASED = 1,
    INVALID = 2,
};

// Series 0-7, 30 and 256 are hash-id based, 20 linkage based, the rest invalid.
RevocationType getRevocationType(std::uint32_t crlSeries);

// CRACA HashedId3 (3 octets, first most significant) in the upper 32 bits, the series in the
// lower. Another CRACA length raises std::invalid_argument.
std::uint64_t makeRevocationKey(const OctStr& cracaId, std::uint32_t crlSeries);
// Stands for every revocation key where one is excused (see checkRevocation); never a real key,
// whose CRACA id leaves the top octet 0.
inline constexpr std::uint64_t kEveryRevocationKey = ~std::uint64_t{0};

enum class SeedEvolutionFunctionId : std::int32_t {
    SHA256 = 0,
    SM3 = 1,
};

enum class LinkageValueGenerationFunctionId : std::int32_t {
    AES_ECB128 = 0,
    SM4_ECB = 1,
};

// Unknown ids fall back to SHA-256 / AES-128-ECB with a warning.
HashName getHashName(SeedEvolutionFunctionId id);
SymmMode getSymmMode(LinkageValueGenerationFunctionId id);

// Kind of a CRL as its caller names it; the revocation kind always follows from the series.
enum class CRLType : std::int32_t {
    FULL = 0,
    DELTA = 1,
};

// One individual linkage revocation: the seeds of period iRev of one or two linkage
// authorities; periods iRev..iMax, j from 0 to jMax - 1.
struct LinkageRevocationInfo {
    SeedEvolutionFunctionId seedEvolutionFunctionId = SeedEvolutionFunctionId::SHA256;
    LinkageValueGenerationFunctionId lvGenerationFunctionId = LinkageValueGenerationFunctionId::AES_ECB128;
    std::uint16_t iRev = 0;
    std::uint16_t iMax = 0;
    std::uint8_t jMax = 0;
    OctStr linkageSeed1;
    OctStr laId1;
    OctStr linkageSeed2;  // empty for a single linkage authority
    OctStr laId2;         // empty for a single linkage authority
};

// Group linkage revocations are accepted and not applied.
struct GroupRevocationInfo {
    std::uint16_t iRev = 0;
    std::uint16_t iMax = 0;
    OctStr jValue;
    OctStr laId1;
    OctStr linkageSeed1;
    OctStr laId2;
    OctStr linkageSeed2;
};

struct RevocationInfoStatus {
    enum class Status : std::int32_t {
        VALID = 0,
        INVALID_PARAMETER = 1,
        EXPIRED = 2,  // the next CRL is overdue
        NOT_ISSUED_YET = 3,
        NO_INFORMATION = 4,
    };
    Status status = Status::VALID;
    std::uint64_t issueDate = 0;  // both times 0 unless VALID
    std::uint64_t nextCrl = 0;
};

// A linkage value: 9 octets.
using LinkageValue = std::array<std::uint8_t, 9>;
// Period i to its linkage values, each list sorted and without repeats.
using LinkageValueTable = std::unordered_map<std::uint16_t, std::vector<LinkageValue>>;

// One individual linkage revocation of a CRL with the kind of its seeds.
struct LinkageSeeds {
    LinkageRevocationInfo info;
    bool single = false;  // one linkage authority
};

// The linkage values of a CRL's individual revocations, computed apart from the checker by
// StandardRevocationChecker::prepareLinkage and installed at once by installLinkage.
struct PreparedLinkage {
    bool valid = false;                          // the CRACA id and the series were accepted
    std::uint64_t key = 0;                       // their revocation key
    std::vector<bool> accepted;                  // per seed, as addIndividualLinkageBasedRevocation answers
    LinkageValueTable values;                    // per period: sorted, without repeats
    std::vector<std::pair<std::uint32_t, std::uint32_t>> leftOut;  // periods the bounds left out
    std::uint64_t charged = 0;                   // values computed, repeats included
};

// The linkage values of periods iRev..min(iMax, lastPeriod) and j = 0..jMax-1 through the crypto
// facade, merged into `out`: with `single` the first authority's pre-linkage values, otherwise
// the XOR of both authorities'. Nothing is merged when a computation fails (false, with a
// warning). iRev above iMax computes nothing and gives true.
bool calculateLinkageValue(LinkageValueTable& out, const LinkageRevocationInfo& info, bool single,
                           std::uint32_t lastPeriod = 0xFFFFu);

class StandardRevocationChecker {
public:
    using ResultCode = GetCertificateInfo::ResultCode;

    // Default bounds of linkage precomputation: periods per seed, and values per checker (about
    // 40 MB at the most).
    static constexpr std::uint32_t kDefaultMaxLinkagePeriods = 64;
    static constexpr std::uint64_t kDefaultMaxLinkageValues = std::uint64_t{1} << 22;

    struct HashBaseRevocationInfo {
        std::uint32_t issueDate = 0;
        std::uint32_t nextCrl = 0;
        std::map<OctStr, std::uint32_t> hashedIds;  // HashedId10 to its expiry
    };

    struct LinkageBaseRevocationInfo {
        std::uint32_t issueDate = 0;
        std::uint32_t nextCrl = 0;
        LinkageValueTable linkageValues;
        // Periods some seed covers but whose values the bounds left out: start to end, merged.
        std::map<std::uint32_t, std::uint32_t> uncomputedPeriods;
    };

    StandardRevocationChecker() = default;

    // True when every identifier was added. Refused whole (nothing changes) when the CRACA id is
    // not 3 octets, the series is not hash-id based, the expiry has passed, or any identifier is
    // not 10 octets.
    bool addHashIdBasedRevocation(const std::vector<OctStr>& hashedId10s, const OctStr& cracaId,
                                  std::uint32_t crlSeries, std::uint32_t expiry);
    // True when the values were computed (or the bounds left the seed's periods out, which makes
    // those periods dubious).
    bool addIndividualLinkageBasedRevocation(const OctStr& cracaId, std::uint32_t crlSeries,
                                             const LinkageRevocationInfo& info, bool single);
    // The same for all of a CRL's seeds in two steps, so that a large CRL costs one sort and one
    // merge per period, and the computation needs no lock: prepareLinkage reads nothing of a
    // checker (the bounds are given: periods per seed and the values the checker may still take,
    // linkageRoom()), checks and bounds each seed as above and charges the room with every value
    // it computes; installLinkage then adds the values of every accepted seed at once. Installs
    // that prepare from the same room are to be serialised by their caller.
    static PreparedLinkage prepareLinkage(const OctStr& cracaId, std::uint32_t crlSeries,
                                          const std::vector<LinkageSeeds>& seeds, std::uint32_t maxPeriodsPerSeed,
                                          std::uint64_t room);
    void installLinkage(PreparedLinkage&& prepared);
    std::uint64_t linkageRoom() const
    {
        return maxLinkageValues > storedLinkageValues ? maxLinkageValues - storedLinkageValues : 0;
    }
    std::uint32_t linkagePeriodsPerSeed() const { return maxLinkagePeriods; }
    bool addGroupLinkageBasedRevocation(const OctStr& cracaId, std::uint32_t crlSeries,
                                        const GroupRevocationInfo& info);
    // Issue and next-CRL time of the CRL of the CRACA and series. A CRACA id that is not 3 octets
    // raises std::invalid_argument.
    void addRevocationInfo(CRLType type, std::uint32_t crlSeries, const OctStr& cracaId, std::uint32_t issueDate,
                           std::uint32_t nextCrl);
    RevocationInfoStatus getRevocationInfoStatus(std::uint32_t crlSeries, const OctStr& cracaId) const;

    // 10, 16 or 17 for the certificate (its HashedId10 and OER given apart, the OER for log lines
    // only). `renewedKey`: a revocation key whose missing or overdue CRL is not held against the
    // certificate (a CRL that renews it is being verified), or kEveryRevocationKey for every key
    // (stored CRLs accepted before are applied again); a listed certificate stays revoked.
    ResultCode checkRevocation(const v2xasn::ASN1T_CertificateBase& certificate, const OctStr& hashedId10,
                               const OctStr& certificateOer,
                               std::optional<std::uint64_t> renewedKey = std::nullopt) const;

    std::uint32_t getLastReceivedInfoTime() const { return lastReceivedInfoTime; }
    std::uint32_t getNextExpectedInfoTime() const { return nextExpectedInfoTime; }

    bool clearCache();

    void setLinkageLimits(std::uint32_t maxPeriodsPerSeed, std::uint64_t maxValues);
    std::uint64_t linkageValueCount() const { return storedLinkageValues; }

private:
    std::uint32_t lastReceivedInfoTime = 0;
    std::uint32_t nextExpectedInfoTime = 0;
    std::unordered_map<std::uint64_t, LinkageBaseRevocationInfo> linkageEntries;
    std::unordered_map<std::uint64_t, HashBaseRevocationInfo> hashIdEntries;

    std::uint32_t maxLinkagePeriods = kDefaultMaxLinkagePeriods;
    std::uint64_t maxLinkageValues = kDefaultMaxLinkageValues;
    std::uint64_t storedLinkageValues = 0;
};

}  // namespace kovra
