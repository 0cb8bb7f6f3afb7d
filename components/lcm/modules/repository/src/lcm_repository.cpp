/*
 * Turns each lifecycle value into bytes under its own key in the process-wide key database and
 * back again. Setters build a Serializer and store it in one of two ways: through write or
 * writeFlag for a single record, or through repository.apply where several records must change
 * together or the change must be synced. Getters go through readU8, readU32, readText or
 * repository.read and cast or convert the result. The one value held in memory besides the path is
 * the certificate type, which decides where findDownloadedCertsWithIvalue looks. isLifecycleKey
 * recognises every key written here, and deleteAll relies on it to leave foreign records alone.
 */
#include "repository/lcm_repository.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "cert_util/cert_util.h"
#include "quern/exception.h"
#include "quern/logger.h"

namespace kovra::lcm {

namespace {

// Record key names (constants).
const std::string kLcmState = "lcm_state";
// A prefix, not a whole key: cmiStageStatusKey adds the stage number in brackets. The bare name is
// no lifecycle key, so deleteAll leaves a record of that name.
const std::string kCmiStageStatus = "cmi_stage_status";
const std::string kCertType = "cert_type";
const std::string kCertRequested = "cert_requested";
// The batch keys are written under names from cert_util::getPcZipOerKey and getAcZipOerKey; this
// prefix and the next serve only to recognise them. They must agree with cert_util, or deleteAll
// would leave the batches behind.
const std::string kPcZipOer = "pseudonym_cert_zip_oer_";
const std::string kAcZipOer = "application_cert_zip_oer_";
const std::string kNextDlTime = "next_dl_time";
const std::string kRequestHash = "request_hash";
const std::string kCrlStr = "crl_str";
const std::string kCrlRequestTime = "crl_request_time";
const std::string kCrlRetryCount = "crl_retry_count";
// Followed by one raw byte holding the certificate type, not by its digits.
const std::string kCertIds = "cert_ids";
// Followed by the policy id in decimal.
const std::string kUpdatedTime = "updated_time";
const std::string kRcaId8 = "ectl_rca_id8";
const std::string kDcUrl = "dc_url";
const std::string kRaUrl = "ra_url";
const std::string kMaUrl = "ma_url";
const std::string kReEnrollCsr = "re_enroll_csr";
const std::string kReEnrollHash = "re_enroll_hash";
const std::string kNextEnrollTime = "next_enroll_time";
const std::string kScmsInfo = "scms_info";
const std::string kCanonicalCmh = "canonical_cmh";
const std::string kCanonicalPubKey = "canonical_pub_key";
const std::string kReqScmh = "req_scmh";
const std::string kAuthCertCmh = "auth_cert_cmh";
// Holds the flag of setDuringCtlUpdate and isDuringCtlUpdate.
const std::string kOnlyCtl = "only_ctl";
const std::string kCtlHash = "ctl_hash";
const std::string kReceiveLock = "receive_lock";
// Not a lifecycle key: deleteAll, which a reset calls, must leave it for the reset's end.
const std::string kResetUnderWay = "hard_reset_under_way";

// The records of the lifecycle with a fixed key.
const std::array<const std::string*, 23> kFixedKeys = {
    &kLcmState,   &kCertType,       &kCertRequested,  &kNextDlTime,    &kRequestHash, &kCrlStr,
    &kCrlRequestTime, &kCrlRetryCount, &kRcaId8,      &kDcUrl,         &kRaUrl,       &kMaUrl,
    &kReEnrollCsr, &kReEnrollHash,  &kNextEnrollTime, &kScmsInfo,      &kCanonicalCmh, &kCanonicalPubKey,
    &kReqScmh,    &kAuthCertCmh,    &kOnlyCtl,        &kCtlHash,       &kReceiveLock};

// A text equal to the prefix passes too, so callers must check what follows it.
bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Tests the characters in [from, to). An empty range is false, which is how a bare prefix such as
// "updated_time" fails to count as a key.
bool allOf(const std::string& text, std::size_t from, std::size_t to, int (*test)(int))
{
    if (from >= to)
        return false;
    // The cast to unsigned char is needed because std::isdigit is undefined for negative values,
    // and a key may hold bytes above 0x7F where char is signed.
    return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(from), text.begin() + static_cast<std::ptrdiff_t>(to),
                       [test](char c) { return test(static_cast<unsigned char>(c)) != 0; });
}

// Lower-case digits fail on purpose of the match: batch keys carry upper-case ones, as in "00A3"
// for i-value 163.
int isUpperHex(int c) { return std::isdigit(c) != 0 || (c >= 'A' && c <= 'F'); }

// Stores the bytes with no length before them: the record's own size is the length, so "id8" takes
// three bytes. A text that shares its record with other fields needs a length of its own, as in
// setScmsInfo.
Serializer bytesValue(const std::string& bytes)
{
    Serializer s;
    s.serialize(bytes);
    return s;
}

// Four big-endian bytes, so 0x01020304 is stored as 01 02 03 04; readU32 is the counterpart.
Serializer u32Value(std::uint32_t v)
{
    Serializer s;
    s.serialize(v);
    return s;
}

// Counterpart of bytesValue: takes the whole record as text, zero bytes included.
std::string textOf(Serializer& s)
{
    std::string out;
    s.deserialize(out);
    return out;
}

}  // namespace

// The stored certificate type is not read here. Until getEeCertType finds a record or
// setEeCertType succeeds, findDownloadedCertsWithIvalue works with the PSEUDONYM default.
LcmRepository::LcmRepository(const std::string& path) : repository(path), repositoryPath(path) { KOVRA_LOG_ENTRY(); }

LcmRepository::~LcmRepository() { KOVRA_LOG_ENTRY(); }

// Stage value 12 gives "cmi_stage_status[12]". The number is part of the stored key, so
// renumbering a stage would orphan its record.
std::string LcmRepository::cmiStageStatusKey(CmiStage stage)
{
    return fmt::format("{}[{}]", kCmiStageStatus, static_cast<unsigned>(static_cast<std::uint8_t>(stage)));
}

// The type is appended as a raw byte: value 7 gives the nine-byte key "cert_ids" plus 0x07, and
// value 0 gives a key ending in a zero byte. Such a key must be handled with its length, never as
// a C string.
std::string LcmRepository::certIdsKey(DownloadedCertType type)
{
    return kCertIds + static_cast<char>(static_cast<std::uint8_t>(type));
}

// Policy 0xa000 gives "updated_time40960"; a 16-bit id takes at most five digits.
std::string LcmRepository::updatedTimeKey(std::uint16_t policyId) { return kUpdatedTime + std::to_string(policyId); }

// Compares with the fixed keys first, then checks the families by prefix and by the exact shape of
// the rest. The shape matters because other components keep records in the same database, and
// whatever passes here is deleted by deleteAll. A key family added to this class must be added
// here as well, or its records outlive a reset.
bool LcmRepository::isLifecycleKey(const std::string& key)
{
    for (const auto* fixed : kFixedKeys) {
        if (key == *fixed)
            return true;
    }
    // For "cmi_stage_status[12]" the size is 20 and the prefix 16, so the digits are at 17 and 18
    // and 20 - 16 - 2 = 2 of them are counted. Three are enough for a stage, which is one byte.
    // Empty brackets fail in allOf.
    if (startsWith(key, kCmiStageStatus + "[") && key.back() == ']')
        return allOf(key, kCmiStageStatus.size() + 1, key.size() - 1, [](int c) { return std::isdigit(c); }) &&
               key.size() - kCmiStageStatus.size() - 2 <= 3;
    // Every value of the last byte is accepted, whether or not a type has it; "cert_ids_long"
    // fails by its length.
    if (startsWith(key, kCertIds) && key.size() == kCertIds.size() + 1)
        return true;
    // Five digits cover the largest id, 65535. "updated_time_x" fails at its underscore.
    if (startsWith(key, kUpdatedTime))
        return allOf(key, kUpdatedTime.size(), key.size(), [](int c) { return std::isdigit(c); }) &&
               key.size() - kUpdatedTime.size() <= 5;
    // An i-value is written with four digits, padded with zeros; a longer run of upper-case hex
    // digits is accepted too.
    if (startsWith(key, kPcZipOer))
        return key.size() - kPcZipOer.size() >= 4 && allOf(key, kPcZipOer.size(), key.size(), isUpperHex);
    if (startsWith(key, kAcZipOer))
        return key.size() - kAcZipOer.size() >= 4 && allOf(key, kAcZipOer.size(), key.size(), isUpperHex);
    return false;
}

// Only setCmiStageStatus and setEeCertType hand this result on; the setters that return nothing
// drop it.
bool LcmRepository::write(const std::string& key, const Serializer& value) { return writeRecord(repository, key, value); }

// Setting stores a record without content; clearing removes it, and clearing an absent flag writes
// nothing.
bool LcmRepository::writeFlag(const std::string& key, bool set) { return writeFlagRecord(repository, key, set); }

// The record's content is not looked at, so a flag record with any bytes counts as set.
bool LcmRepository::readFlag(const std::string& key) { return repository.read(key).has_value(); }

// A missing or empty record gives 0, so the enumerator with value 0 is what the enum getters
// answer by default.
std::uint8_t LcmRepository::readU8(const std::string& key)
{
    std::uint8_t v = 0;
    if (auto rec = repository.read(key))
        rec->deserialize(v);
    return v;
}

// A missing record and one too short for four bytes both give 0, so a caller cannot tell them from
// a stored 0. Only the missing one is logged, and only when logMissing is set.
std::uint32_t LcmRepository::readU32(const std::string& key, bool logMissing)
{
    std::uint32_t v = 0;
    if (auto rec = repository.read(key))
        rec->deserialize(v);
    else if (logMissing)
        KOVRA_LOG_DEBUG("Failed to read data from data base");
    return v;
}

// An empty result means either no record or an empty one.
std::string LcmRepository::readText(const std::string& key, bool logMissing)
{
    if (auto rec = repository.read(key))
        return textOf(*rec);
    if (logMissing)
        KOVRA_LOG_DEBUG("Failed to read data from data base");
    return {};
}

std::string LcmRepository::getRepositoryPath() { return repositoryPath; }

bool LcmRepository::setLcmState(LcmState state)
{
    KOVRA_LOG_ENTRY();
    Serializer s;
    s.serialize(static_cast<std::uint8_t>(state));
    // The true asks for the sync, so the state goes through apply directly instead of through
    // write.
    return repository.apply({{kLcmState, s}}, true);
}

LcmState LcmRepository::getLcmState()
{
    KOVRA_LOG_ENTRY();
    return static_cast<LcmState>(readU8(kLcmState));
}

bool LcmRepository::setCmiStageStatus(CmiStage stage, CmiInstallStatus status)
{
    KOVRA_LOG_ENTRY();
    Serializer s;
    s.serialize(static_cast<std::uint8_t>(status));
    return write(cmiStageStatusKey(stage), s);
}

// A stage never recorded reads as value 0, NOT_DOWNLOADED.
CmiInstallStatus LcmRepository::getCmiStageStatus(CmiStage stage)
{
    KOVRA_LOG_ENTRY();
    return static_cast<CmiInstallStatus>(readU8(cmiStageStatusKey(stage)));
}

bool LcmRepository::setEeCertType(EeCertType type)
{
    KOVRA_LOG_ENTRY();
    Serializer s;
    s.serialize(static_cast<std::uint8_t>(type));
    // The cached type follows the record: a refused write leaves it as stored.
    const bool written = write(kCertType, s);
    if (written)
        eeCertType = type;
    return written;
}

// Reading has a side effect: a type found in the record becomes the cached one that
// findDownloadedCertsWithIvalue uses.
EeCertType LcmRepository::getEeCertType()
{
    KOVRA_LOG_ENTRY();
    auto rec = repository.read(kCertType);
    // The cache is left alone here, so after deleteAll this answers NONE while batches are still
    // looked up by the type known before.
    if (!rec)
        return EeCertType::NONE;
    std::uint8_t v = 0;
    rec->deserialize(v);
    eeCertType = static_cast<EeCertType>(v);
    return static_cast<EeCertType>(v);
}

void LcmRepository::setCertRequested(bool requested)
{
    KOVRA_LOG_ENTRY();
    writeFlag(kCertRequested, requested);
}

bool LcmRepository::isCertRequested()
{
    KOVRA_LOG_ENTRY();
    return readFlag(kCertRequested);
}

// The bytes 01 AB are stored as the four characters "01AB", so a batch takes twice its size. An
// earlier batch of the same i-value is replaced.
void LcmRepository::setPcZipOer(std::uint16_t iValue, const OctStr& batch)
{
    KOVRA_LOG_ENTRY();
    write(cert_util::getPcZipOerKey(iValue), bytesValue(batch.hexlify()));
}

void LcmRepository::setAcZipOer(std::uint16_t iValue, const OctStr& batch)
{
    KOVRA_LOG_ENTRY();
    write(cert_util::getAcZipOerKey(iValue), bytesValue(batch.hexlify()));
}

// Looks only under the key of the cached type; a batch of the other kind with the same i-value is
// not reported. The stored type is not consulted, so a caller that needs it must call
// getEeCertType first.
std::vector<OctStr> LcmRepository::findDownloadedCertsWithIvalue(std::uint16_t iValue) const
{
    KOVRA_LOG_ENTRY();
    // The atomic is read once, so the key and the log line below speak of the same type even if
    // another thread changes it meanwhile.
    const EeCertType type = eeCertType;
    std::string key;
    if (type == EeCertType::PSEUDONYM)
        key = cert_util::getPcZipOerKey(iValue);
    else if (type == EeCertType::APPLICATION)
        key = cert_util::getAcZipOerKey(iValue);
    else
        KOVRA_LOG_DEBUG("Getting Cert Zip Oer Key is not supported for the following cert type: {}",
                        convertEeCertTypeToString(type));
    auto rec = repository.read(key);
    if (!rec) {
        KOVRA_LOG_DEBUG("Failed to read cert zip from the lcm repository with the key({}). Returning empty Oer", key);
        return {};
    }
    // The characters are returned undecoded: a batch of 01 AC comes back as the four bytes '0',
    // '1', 'A', 'C', and the caller has to turn the hex into bytes.
    return {cert_util::strToOct(textOf(*rec))};
}

void LcmRepository::setNextDlTime(std::uint32_t time)
{
    KOVRA_LOG_ENTRY();
    write(kNextDlTime, u32Value(time));
}

bool LcmRepository::recordCertRequest(std::uint32_t nextDlTime, const OctStr& requestHash)
{
    KOVRA_LOG_ENTRY();
    // The empty Serializer is the flag record itself. Hash and time have the same layout as in
    // setRequestHash and setNextDlTime, so the ordinary getters read them.
    return repository.apply({{kNextDlTime, u32Value(nextDlTime)},
                             {kRequestHash, bytesValue(cert_util::OctToStr(requestHash))},
                             {kCertRequested, Serializer()}});
}

bool LcmRepository::recordPseudonymBatch(std::uint16_t iValue, const OctStr& batch, std::uint32_t nextDlTime)
{
    KOVRA_LOG_ENTRY();
    // std::nullopt stands for deletion, which clears the requested flag together with storing the
    // batch. Done in separate steps, a stop in between could leave a stored batch still marked as
    // requested.
    return repository.apply({{cert_util::getPcZipOerKey(iValue), bytesValue(batch.hexlify())},
                             {kNextDlTime, u32Value(nextDlTime)},
                             {kCertRequested, std::nullopt}});
}

std::uint32_t LcmRepository::getNextDlTime()
{
    KOVRA_LOG_ENTRY();
    return readU32(kNextDlTime);
}

// Hashes are stored as raw bytes, unlike the batches: 00 11 22 is a three-byte record.
void LcmRepository::setRequestHash(const OctStr& hash)
{
    KOVRA_LOG_ENTRY();
    write(kRequestHash, bytesValue(cert_util::OctToStr(hash)));
}

OctStr LcmRepository::getRequestHash()
{
    KOVRA_LOG_ENTRY();
    return cert_util::strToOct(readText(kRequestHash));
}

void LcmRepository::setCrlOer(const OctStr& crl)
{
    KOVRA_LOG_ENTRY();
    write(kCrlStr, bytesValue(cert_util::OctToStr(crl)));
}

OctStr LcmRepository::getCrlOer()
{
    KOVRA_LOG_ENTRY();
    return cert_util::strToOct(readText(kCrlStr));
}

void LcmRepository::setLastCrlRequestTime(std::uint32_t time)
{
    KOVRA_LOG_ENTRY();
    write(kCrlRequestTime, u32Value(time));
}

std::uint32_t LcmRepository::getLastCrlRequestTime()
{
    KOVRA_LOG_ENTRY();
    return readU32(kCrlRequestTime);
}

void LcmRepository::setCrlRetryCount(std::uint32_t count)
{
    KOVRA_LOG_ENTRY();
    write(kCrlRetryCount, u32Value(count));
}

std::uint32_t LcmRepository::getCrlRetryCount()
{
    KOVRA_LOG_ENTRY();
    return readU32(kCrlRetryCount);
}

namespace {

// Eight big-endian bytes for each id, in the given order and without a count, so two ids make 16
// bytes. The cast fixes the overload, since std::uint64_t may be unsigned long, and matches the
// type getDownloadedCertIds reads into. No ids give an empty record, which reads back like a
// missing one.
Serializer idsValue(const std::vector<std::uint64_t>& ids)
{
    Serializer s;
    for (const std::uint64_t id : ids)
        s.serialize(static_cast<unsigned long long>(id));
    return s;
}

}  // namespace

// The list replaces the stored one; nothing is merged or checked for duplicates.
bool LcmRepository::setDownloadedCertIds(DownloadedCertType type, const std::vector<std::uint64_t>& ids)
{
    KOVRA_LOG_ENTRY();
    return repository.apply({{certIdsKey(type), idsValue(ids)}}, true);
}

// Two kinds of ids make three changes, the hash being the last. Kinds that are not in ids keep the
// lists they had, so a caller that wants one emptied must pass it with an empty vector.
bool LcmRepository::recordCtl(const std::vector<std::pair<DownloadedCertType, std::vector<std::uint64_t>>>& ids,
                              const OctStr& hash)
{
    KOVRA_LOG_ENTRY();
    std::vector<std::pair<std::string, std::optional<Serializer>>> changes;
    for (const auto& [type, values] : ids)
        changes.emplace_back(certIdsKey(type), idsValue(values));
    changes.emplace_back(kCtlHash, bytesValue(cert_util::OctToStr(hash)));
    return repository.apply(changes, true);
}

std::vector<std::uint64_t> LcmRepository::getDownloadedCertIds(DownloadedCertType type)
{
    KOVRA_LOG_ENTRY();
    std::vector<std::uint64_t> ids;
    auto rec = repository.read(certIdsKey(type));
    if (!rec)
        return ids;
    // The size alone tells the number of ids: 12 bytes give 12 / 8 = 1 id and a rest of 4, which
    // is warned about and not read.
    const std::size_t size = rec->bytes().size();
    if (size % 8 != 0)
        // a damaged record: the incomplete last id is no id (reading it would invent bytes)
        KOVRA_LOG_WARN("Certificate id record of type {} has {} bytes; ignoring the last {}",
                       convertDownloadedCertTypeToString(type), size, size % 8);
    for (std::size_t k = 0; k < size / 8; ++k) {
        unsigned long long id = 0;
        rec->deserialize(id);
        ids.push_back(id);
    }
    return ids;
}

void LcmRepository::setLastUpdatedTime(std::uint16_t policyId, std::uint32_t time)
{
    KOVRA_LOG_ENTRY();
    write(updatedTimeKey(policyId), u32Value(time));
    KOVRA_LOG_TRACE("Policy: {}, time: {}", policyId, time);
}

// Gives 0 for a policy without a record; the trace line appears only when there is one.
std::uint32_t LcmRepository::getLastUpdatedTime(std::uint16_t policyId)
{
    KOVRA_LOG_ENTRY();
    auto rec = repository.read(updatedTimeKey(policyId));
    if (!rec)
        return 0;
    std::uint32_t time = 0;
    rec->deserialize(time);
    KOVRA_LOG_TRACE("Policy: {}, time: {}", policyId, time);
    return time;
}

void LcmRepository::setRcaId8(const std::string& id)
{
    KOVRA_LOG_ENTRY();
    write(kRcaId8, bytesValue(id));
}

std::string LcmRepository::getRcaId8()
{
    KOVRA_LOG_ENTRY();
    return readText(kRcaId8);
}

void LcmRepository::setDcUrl(const std::string& url)
{
    KOVRA_LOG_ENTRY();
    write(kDcUrl, bytesValue(url));
    KOVRA_LOG_TRACE("DC url({}) saved to the device", url);
}

std::string LcmRepository::getDcUrl()
{
    KOVRA_LOG_ENTRY();
    return readText(kDcUrl);
}

std::string LcmRepository::getRaUrl()
{
    KOVRA_LOG_ENTRY();
    return readText(kRaUrl);
}

void LcmRepository::setRaUrl(const std::string& url)
{
    KOVRA_LOG_ENTRY();
    write(kRaUrl, bytesValue(url));
}

void LcmRepository::setMaUrl(const std::string& url)
{
    KOVRA_LOG_ENTRY();
    write(kMaUrl, bytesValue(url));
}

std::string LcmRepository::getMaUrl()
{
    KOVRA_LOG_ENTRY();
    return readText(kMaUrl);
}

void LcmRepository::setReEnrollmentCsr(const OctStr& csr)
{
    KOVRA_LOG_ENTRY();
    write(kReEnrollCsr, bytesValue(cert_util::OctToStr(csr)));
}

OctStr LcmRepository::getReEnrollmentCsr()
{
    KOVRA_LOG_ENTRY();
    return cert_util::strToOct(readText(kReEnrollCsr));
}

void LcmRepository::setReEnrollRequestHash(const OctStr& hash)
{
    KOVRA_LOG_ENTRY();
    write(kReEnrollHash, bytesValue(cert_util::OctToStr(hash)));
}

OctStr LcmRepository::getReEnrollRequestHash()
{
    KOVRA_LOG_ENTRY();
    return cert_util::strToOct(readText(kReEnrollHash));
}

// Kept apart from "next_dl_time", as the re-enrollment hash is from "request_hash", so a
// re-enrollment and a certificate request do not overwrite each other's values.
void LcmRepository::setReEnrollNextDlTime(std::uint32_t time)
{
    KOVRA_LOG_ENTRY();
    write(kNextEnrollTime, u32Value(time));
}

std::uint32_t LcmRepository::getReEnrollNextDlTime()
{
    KOVRA_LOG_ENTRY();
    return readU32(kNextEnrollTime);
}

// Writes the first entry, then the second. Each has id, name and url, every one behind a four-byte
// length, and then one type byte. An entry with empty fields takes 3 * 4 + 1 = 13 bytes, so the
// smallest record has 26. getScmsInfo must read in the same order.
void LcmRepository::setScmsInfo(const ScmsInfo& info)
{
    KOVRA_LOG_ENTRY();
    Serializer s;
    for (const CaInfo* ca : {&info.first, &info.second}) {
        const std::string id = cert_util::OctToStr(ca->id);
        s.serialize(static_cast<std::uint32_t>(id.size())).serialize(id);
        s.serialize(static_cast<std::uint32_t>(ca->name.size())).serialize(ca->name);
        s.serialize(static_cast<std::uint32_t>(ca->url.size())).serialize(ca->url);
        s.serialize(ca->type);
    }
    write(kScmsInfo, s);
}

ScmsInfo LcmRepository::getScmsInfo()
{
    KOVRA_LOG_ENTRY();
    ScmsInfo info;
    auto rec = repository.read(kScmsInfo);
    if (!rec)
        return info;
    // Short fields are completed with zero bytes; a length beyond the record's end marks it damaged
    // (and must not make us allocate whatever a damaged length says).
    auto field = [&rec](std::string& out) {
        std::uint32_t length = 0;
        rec->deserialize(length);
        // A length equal to what is left is fine: a length of 2 followed by "ab" passes, a length
        // of 3 before the same two bytes does not.
        if (length > rec->remaining())
            return false;
        rec->deserialize(out, length);
        return true;
    };
    for (CaInfo* ca : {&info.first, &info.second}) {
        std::string id;
        // The fields are read in the order setScmsInfo wrote them, and the first damaged one stops
        // the reading.
        if (!field(id) || !field(ca->name) || !field(ca->url)) {
            KOVRA_LOG_WARN("Record {} is damaged: a length runs past its end", kScmsInfo);
            // A fresh value, because info may already hold fields read before the damage was met.
            return ScmsInfo{};
        }
        ca->id = cert_util::strToOct(id);
        rec->deserialize(ca->type);
    }
    return info;
}

// Takes the keys as they are, without asking isLifecycleKey, so it can delete records of other
// components too. A key without a record is no failure.
bool LcmRepository::deleteKeys(const std::vector<std::string>& keys)
{
    KOVRA_LOG_ENTRY();
    return repository.deleteKeys(keys);
}

bool LcmRepository::deleteAll()
{
    KOVRA_LOG_ENTRY();
    // A listing that fails deletes nothing and says so: an empty one would pass for a cleared store.
    std::optional<std::vector<std::string>> all = repository.listKeys();
    if (!all) {
        KOVRA_LOG_ERROR("Listing the lifecycle records failed: none was deleted");
        return false;
    }
    // The canonical key's records go too: every reset that clears this store also deletes every
    // handle and private key, the canonical one with them, and a record naming a deleted key would
    // block a new one for good. A configured key is imported again at the next use.
    std::vector<std::string> keys;
    // Goes by the shape of the key, so no list of the stages, policies or i-values ever used is
    // needed. The reset's mark does not pass the test and stays.
    for (auto& key : *all) {
        if (isLifecycleKey(key))
            keys.push_back(std::move(key));
    }
    return repository.deleteKeys(keys);
}

// Where a decision rests on the listing having succeeded, use listKeys instead, as deleteAll does.
std::vector<std::string> LcmRepository::getAllKeys() const { return repository.getAllKeys(); }

bool LcmRepository::setResetUnderWay(bool underWay)
{
    KOVRA_LOG_ENTRY();
    // A mark whose storing is in doubt stands: the reset it marks is answered as pending, and is
    // finished by whatever finds the mark.
    return repository.apply({{kResetUnderWay, underWay ? std::optional<Serializer>(Serializer()) : std::nullopt}}, true,
                            underWay);
}

// Uses holds and not readFlag because holds has a third answer, an empty optional for a record
// that could not be checked. Callers must be ready for the SysException.
bool LcmRepository::isResetUnderWay()
{
    KOVRA_LOG_ENTRY();
    // Never "no reset" for a mark that cannot be read: a reset it marks would be taken for none.
    const std::optional<bool> marked = repository.holds(kResetUnderWay);
    if (!marked)
        throw SysException(__func__, __LINE__, false, "whether a hard reset is under way cannot be read");
    return *marked;
}

// Both records go in one call, so the handle and the public key are not left to separate deletions
// by the caller.
bool LcmRepository::deleteCanonicalKeyRecords()
{
    KOVRA_LOG_ENTRY();
    return repository.deleteKeys({kCanonicalCmh, kCanonicalPubKey});
}

bool LcmRepository::setCanonicalCmh(std::uint32_t cmh)
{
    KOVRA_LOG_ENTRY();
    return repository.apply({{kCanonicalCmh, u32Value(cmh)}}, true);
}

// 0 means that no usable handle is stored; only a missing record is logged.
std::uint32_t LcmRepository::getCanonicalCmh()
{
    KOVRA_LOG_ENTRY();
    return readU32(kCanonicalCmh, true);
}

// Returns hex characters, not key bytes: a key 01 AB comes back as '0', '1', 'A', 'B'. Passing
// this result to setCanonicalPublicKey would encode it a second time.
OctStr LcmRepository::getCanonicalPublicKey()
{
    KOVRA_LOG_ENTRY();
    return cert_util::strToOct(readText(kCanonicalPubKey, true));
}

void LcmRepository::setCanonicalPublicKey(const OctStr& key)
{
    KOVRA_LOG_ENTRY();
    write(kCanonicalPubKey, bytesValue(key.hexlify()));
}

void LcmRepository::setRequestScmh(std::uint32_t cmh)
{
    KOVRA_LOG_ENTRY();
    write(kReqScmh, u32Value(cmh));
}

std::uint32_t LcmRepository::getRequestScmh()
{
    KOVRA_LOG_ENTRY();
    return readU32(kReqScmh, true);
}

void LcmRepository::setAuthCertCmh(std::uint32_t cmh)
{
    KOVRA_LOG_ENTRY();
    write(kAuthCertCmh, u32Value(cmh));
}

std::uint32_t LcmRepository::getAuthCertCmh()
{
    KOVRA_LOG_ENTRY();
    return readU32(kAuthCertCmh, true);
}

void LcmRepository::setDuringCtlUpdate(bool during)
{
    KOVRA_LOG_ENTRY();
    writeFlag(kOnlyCtl, during);
}

bool LcmRepository::isDuringCtlUpdate()
{
    KOVRA_LOG_ENTRY();
    return readFlag(kOnlyCtl);
}

// Changes the hash alone; recordCtl is the way to store it together with the ids it belongs to.
void LcmRepository::setCtlHash(const OctStr& hash)
{
    KOVRA_LOG_ENTRY();
    write(kCtlHash, bytesValue(cert_util::OctToStr(hash)));
}

OctStr LcmRepository::getCtlHash()
{
    KOVRA_LOG_ENTRY();
    return cert_util::strToOct(readText(kCtlHash));
}

bool LcmRepository::isReceivedLocked()
{
    KOVRA_LOG_ENTRY();
    return readFlag(kReceiveLock);
}

void LcmRepository::setReceivedLocked(bool locked)
{
    KOVRA_LOG_ENTRY();
    writeFlag(kReceiveLock, locked);
}

}  // namespace kovra::lcm
