/*
 * Keeps certificates in a key-value database as JSON arrays, one record per 8-byte hashed id, next
 * to an index that leads from a certificate's encoded bytes to that id. Reads turn a record into
 * entries one element at a time, so a bad element costs only itself. Batched changes load the
 * records they touch into a Staged, alter them there and write records and index together. Methods
 * that change the database hold m_mutex from the first read to the last write, while the plain
 * lookups take no lock. At start, loadAll also moves certificates whose digest has changed to the
 * matching record.
 */
#include "ssme/certificate_database.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <map>
#include <stdexcept>

#include "quern/json_util.h"
#include "quern/keydb.h"
#include "quern/logger.h"
#include "v2xbase/v2xbase.h"

namespace kovra {

// Listings return keys without their prefix, and the code puts it back to rebuild a full key.
// Changing either string cuts off the data already stored under it, since lookups, listings and
// clear all start from these two values.
const std::string CertificateDatabse::kDbPrefix_hashed_id_ = "cert_info_hashed_id:";
const std::string CertificateDatabse::kDbPrefix_cert_oer_ = "cert_info_cert_oer:";

namespace {

using nlohmann::json;

std::string oerKey(const OctStr& certificateOer)
{
    return CertificateDatabse::kDbPrefix_cert_oer_ + certificateOer.hexlify();
}

// ---- members of a stored object: a missing member reads as its default, a member of another
// type (or out of range) raises, which skips the element.

const json* member(const json& object, const char* name)
{
    // The returned pointer refers into the object itself, so it may be used only while that object
    // lives unchanged. A member that is present but null is still found, and the typed readers
    // below then raise instead of taking the default.
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// The callers use the value right after their check with no else branch, so this must not return.
// The exception ends the reading of the whole element, not just of one member.
[[noreturn]] void wrongType(const char* name)
{
    throw std::invalid_argument(fmt::format("Member \"{}\" of a stored certificate has the wrong type.", name));
}

OctStr hexMember(const json& object, const char* name)
{
    const json* value = member(object, name);
    if (value == nullptr)
        return {};
    if (!value->is_string())
        wrongType(name);
    return unhexlify(value->get<std::string>());
}

// The limit is inclusive. With the 32-bit maximum, 4294967295 is accepted while 4294967296 raises.
// So do -1 and 1.0, because the parser does not class them as unsigned numbers.
std::uint64_t unsignedMember(const json& object, const char* name, std::uint64_t max)
{
    const json* value = member(object, name);
    if (value == nullptr)
        return 0;
    if (!value->is_number_unsigned() || value->get<std::uint64_t>() > max)
        wrongType(name);
    return value->get<std::uint64_t>();
}

bool boolMember(const json& object, const char* name)
{
    const json* value = member(object, name);
    if (value == nullptr)
        return false;
    if (!value->is_boolean())
        wrongType(name);
    return value->get<bool>();
}

// The status is stored as a signed 32-bit number, but the JSON library keeps parsed non-negative
// integers as unsigned and negative ones as signed, so both kinds must be read. 2147483647 passes
// and 2147483648 raises.
GetCertificateInfo::ResultCode statusMember(const json& object)
{
    const json* value = member(object, "status");
    if (value == nullptr)
        return GetCertificateInfo::ResultCode::NotYetVerified;
    std::int64_t status = 0;
    // This test has to come first: is_number_integer is also true for unsigned values, and a huge
    // one read as a signed 64-bit number would come out negative.
    if (value->is_number_unsigned()) {
        if (value->get<std::uint64_t>() > std::numeric_limits<std::int32_t>::max())
            wrongType("status");
        status = static_cast<std::int64_t>(value->get<std::uint64_t>());
    } else if (value->is_number_integer()) {
        // Parsed negative numbers arrive here, and so do positive ones in an object just built by
        // convertCertificateInfoToJson, which writes a signed 32-bit value. Such a value cannot
        // exceed the upper limit, so only the lower one is checked.
        status = value->get<std::int64_t>();
        if (status < std::numeric_limits<std::int32_t>::min())
            wrongType("status");
    } else {
        wrongType("status");
    }
    return static_cast<GetCertificateInfo::ResultCode>(status);
}

EccCurvePoint keyMember(const json& object)
{
    EccCurvePoint key{};
    key.point = hexMember(object, "verification_public_key_point");
    if (key.point.empty())
        return key;  // curve and form are not read without a point
    // Curve and form may be 0 to 4, and a missing one reads as 0. A form of 1 is refused as well
    // although it lies in that range, which leaves 0, 2, 3 and 4.
    const auto curve = unsignedMember(object, "verification_public_key_curve", 4);
    const auto form = unsignedMember(object, "verification_public_key_form", 4);
    if (form == 1)
        wrongType("verification_public_key_form");
    key.curve = static_cast<EccCurve>(curve);
    key.form = static_cast<EccCurvePointForm>(form);
    return key;
}

// Eight bytes written as two hex digits each make 16 characters. The listings test the rest of a
// key with this before they convert it to an id.
bool isHex16(const std::string& text)
{
    if (text.size() != 16)
        return false;
    // The cast matters where char is signed: passing a negative value to isxdigit is undefined
    // behaviour.
    for (const char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

}  // namespace

CertificateDatabse::CertificateDatabse(const std::string& path) : m_db(KeyDB::inst(path)) {}

CertificateDatabse::~CertificateDatabse() = default;

std::string CertificateDatabse::recordKey(std::uint64_t hashedId8)
{
    return kDbPrefix_hashed_id_ + v2x_base::convertIntToHashedId8(hashedId8).hexlify();
}

// The member names are the stored format and must match those in readObject, where a renamed
// member would silently read as its default. The decoded certificate is not written, because it
// can be rebuilt from the encoded bytes.
json CertificateDatabse::convertCertificateInfoToJson(const CertificateInfo& info)
{
    json object = json::object();
    object["certificate"] = info.certificate.hexlify();
    object["tobesigned_certificate"] = info.toBeSignedCertificate.hexlify();
    object["hashed_certificate"] = info.hashedCertificate.hexlify();
    object["hashed_tobesigned_certificate"] = info.hashedToBeSignedCertificate.hexlify();
    object["hashed_id10"] = info.hashedId10.hexlify();
    object["hashed_id8"] = info.hashedId8.hexlify();
    object["hashed_id3"] = info.hashedId3.hexlify();
    object["hashed_issuer_id8"] = info.hashedIssuerId8.hexlify();
    object["id"] = info.id;
    object["issuer_id"] = info.issuerId;
    object["is_trust_anchor"] = info.isTrustAnchor;
    object["verification_public_key_curve"] = static_cast<std::uint32_t>(info.verificationPublicKey.curve);
    object["verification_public_key_form"] = static_cast<std::uint32_t>(info.verificationPublicKey.form);
    object["verification_public_key_point"] = info.verificationPublicKey.point.hexlify();
    object["status"] = static_cast<std::int32_t>(info.status);
    object["last_received_info_time"] = info.lastReceivedInfoTime;
    object["next_expected_info_time"] = info.nextExpectedInfoTime;
    object["start_time"] = info.startTime;
    object["expiry_time"] = info.expiryTime;
    // Leaving out a zero loses nothing, since a missing former_id reads back as 0.
    if (info.formerId != 0)
        object["former_id"] = info.formerId;
    return object;
}

// Raises on the first member that does not fit, so a caller gets a complete entry or none. With
// decode false the decoded certificate stays at its default, which is enough where only the
// encoded bytes are compared or copied.
CertificateDatabse::CertificateInfo CertificateDatabse::readObject(const json& object, bool decode)
{
    if (!object.is_object())
        throw std::invalid_argument("A stored certificate is not an object.");
    constexpr std::uint64_t u32 = std::numeric_limits<std::uint32_t>::max();
    constexpr std::uint64_t u64 = std::numeric_limits<std::uint64_t>::max();
    CertificateInfo info;
    info.certificate = hexMember(object, "certificate");
    info.verificationPublicKey = keyMember(object);
    info.toBeSignedCertificate = hexMember(object, "tobesigned_certificate");
    info.hashedCertificate = hexMember(object, "hashed_certificate");
    info.hashedToBeSignedCertificate = hexMember(object, "hashed_tobesigned_certificate");
    info.hashedId10 = hexMember(object, "hashed_id10");
    info.hashedId8 = hexMember(object, "hashed_id8");
    info.hashedId3 = hexMember(object, "hashed_id3");
    info.hashedIssuerId8 = hexMember(object, "hashed_issuer_id8");
    info.id = unsignedMember(object, "id", u64);
    info.issuerId = unsignedMember(object, "issuer_id", u64);
    info.isTrustAnchor = boolMember(object, "is_trust_anchor");
    info.status = statusMember(object);
    // The limit passed along guarantees that the cast to 32 bits cuts nothing off.
    info.lastReceivedInfoTime = static_cast<std::uint32_t>(unsignedMember(object, "last_received_info_time", u32));
    info.nextExpectedInfoTime = static_cast<std::uint32_t>(unsignedMember(object, "next_expected_info_time", u32));
    info.startTime = static_cast<std::uint32_t>(unsignedMember(object, "start_time", u32));
    info.expiryTime = static_cast<std::uint32_t>(unsignedMember(object, "expiry_time", u32));
    info.formerId = unsignedMember(object, "former_id", u64);
    if (decode)
        info.decodedCertificate = decodeCertificate(info.certificate);
    return info;
}

CertificateDatabse::CertificateInfo CertificateDatabse::convertJsonToCertificateInfo(const json& object)
{
    return readObject(object, true);
}

// Gives back the elements that can be read and skips the others. The flag behind whole is only
// ever cleared, so the caller must set it to true first. For three elements with a bad second one,
// the result has two entries and the flag is false. An exception from parsing the text itself is
// not caught here and reaches the caller.
std::vector<CertificateDatabse::CertificateInfo> CertificateDatabse::parseElements(const std::string& text, bool decode,
                                                                                   bool* whole)
{
    const json array = stringToJson(text);
    std::vector<CertificateInfo> out;
    if (!array.is_array()) {
        if (whole != nullptr)
            *whole = false;
        return out;
    }
    for (const auto& element : array) {
        try {
            out.push_back(readObject(element, decode));
        } catch (const std::exception& e) {
            KOVRA_LOG_WARN("Failed to load certificate info data stored in db. ({})", e.what());
            if (whole != nullptr)
                *whole = false;
        }
    }
    return out;
}

std::vector<CertificateDatabse::CertificateInfo> CertificateDatabse::parseJsonString(const std::string& text)
{
    return parseElements(text, true);
}

std::vector<CertificateDatabse::CertificateInfo> CertificateDatabse::read(std::uint64_t hashedId8, bool decode, bool* whole)
{
    int status = 0;
    const std::string text = m_db->get(recordKey(hashedId8), status);
    // A status of 1 counts as no record and gives an empty list, which is not an error.
    if (status == 1)
        return {};
    // The exception type carries meaning: delWith takes a runtime_error as a failed read and
    // removes nothing, but takes other exceptions as a record that cannot be understood and
    // removes it.
    if (status != 0)
        throw std::runtime_error("Failed to read " + recordKey(hashedId8));
    return parseElements(text, decode, whole);
}

// Goes through the entire index, so its cost grows with the number of stored certificates. It
// serves as the fallback when a record no longer tells which certificates it held.
std::vector<std::string> CertificateDatabse::indexKeysNaming(std::uint64_t hashedId8)
{
    const std::string id = v2x_base::convertIntToHashedId8(hashedId8).hexlify();
    std::vector<std::string> keys;
    for (const auto& [rest, value] : m_db->getPrefix(kDbPrefix_cert_oer_)) {
        // The sizes are compared first because std::equal reads as many characters from id as
        // value has. Case is ignored, so the match does not depend on how the hex digits were
        // written.
        const bool naming = value.size() == id.size() && std::equal(value.begin(), value.end(), id.begin(), [](char a, char b) {
                                return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
                            });
        if (naming)
            keys.push_back(kDbPrefix_cert_oer_ + rest);
    }
    return keys;
}

std::vector<CertificateDatabse::CertificateInfo> CertificateDatabse::get(std::uint64_t hashedId8)
{
    return read(hashedId8, true);
}

std::vector<CertificateDatabse::CertificateInfo> CertificateDatabse::getCertificateInfoOnlyOER(std::uint64_t hashedId8)
{
    return read(hashedId8, false);
}

// The first use of an id reads its record, and later uses get the same array from memory. Several
// changes to one record within a batch therefore build on each other instead of the last one
// overwriting the rest.
json& CertificateDatabse::stagedRecord(Staged& staged, std::uint64_t hashedId8)
{
    const auto found = staged.records.find(hashedId8);
    if (found != staged.records.end())
        return found->second;
    int status = 0;
    const std::string text = m_db->get(recordKey(hashedId8), status);
    // As in read, a failed read raises runtime_error, while a record that is not an array raises
    // another type below. delWith relies on the difference.
    if (status != 0 && status != 1)
        throw std::runtime_error("record read failed");
    json array = status == 0 ? stringToJson(text) : json::array();
    if (!array.is_array())
        throw std::invalid_argument("record is not an array");
    return staged.records.emplace(hashedId8, std::move(array)).first->second;
}

// A certificate with the same encoded bytes is replaced where it stands, otherwise the new one is
// appended. The record is chosen by info.id but the index value comes from info.hashedId8, so both
// must name the same id.
void CertificateDatabse::stagePut(Staged& staged, const CertificateInfo& info)
{
    json& array = stagedRecord(staged, info.id);
    bool replaced = false;
    for (auto& element : array) {
        // An unreadable element met before a match raises out of this method, and the callers then
        // write nothing for this change.
        if (readObject(element, false).certificate == info.certificate) {
            element = convertCertificateInfoToJson(info);
            replaced = true;
            break;
        }
    }
    if (!replaced)
        array.push_back(convertCertificateInfoToJson(info));
    staged.index.emplace_back(oerKey(info.certificate), info.hashedId8.hexlify());
}

// Elements that cannot be read are kept as they are, because they cannot be shown to be the
// certificate in question: dropping A from A, unreadable, B leaves unreadable, B. The index is not
// touched here, so the caller has to delete or redirect the entry.
void CertificateDatabse::stageDrop(Staged& staged, std::uint64_t hashedId8, const OctStr& certificateOer)
{
    json& array = stagedRecord(staged, hashedId8);
    json remaining = json::array();
    for (auto& element : array) {
        bool same = false;
        try {
            same = readObject(element, false).certificate == certificateOer;
        } catch (const std::exception&) {
        }
        if (!same)
            remaining.push_back(std::move(element));
    }
    array = std::move(remaining);
}

// A record left without elements becomes a deletion, so no empty array is stored. Index entries
// can only be added through a Staged; a caller that wants one gone adds the deletion to the batch
// itself.
KeyDB::Batch CertificateDatabse::batchOf(const Staged& staged)
{
    KeyDB::Batch batch;
    for (const auto& [id, array] : staged.records) {
        if (array.empty())
            batch.del(recordKey(id));
        else
            batch.put(recordKey(id), jsonToStr(array));
    }
    for (const auto& [key, value] : staged.index)
        batch.put(key, value);
    return batch;
}

// The lock spans reading and writing, otherwise two calls for the same record could each start
// from the old array and one change would be lost. Every standard exception ends as false.
bool CertificateDatabse::put(const CertificateInfo& info, bool synced)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    try {
        Staged staged;
        stagePut(staged, info);
        m_db->write(batchOf(staged), synced);
        return true;
    } catch (const std::exception& e) {
        KOVRA_LOG_DEBUG("Failed to insert data into db. Key: {}, Reason: {}", recordKey(info.id), e.what());
        return false;
    }
}

// Unlike put, this lets exceptions out, and one bad entry prevents the whole write. The operations
// in others go into the same synced write as the certificates.
void CertificateDatabse::putWith(const std::vector<CertificateInfo>& infos, const KeyDB::Batch& others)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Staged staged;
    for (const CertificateInfo& info : infos)
        stagePut(staged, info);
    KeyDB::Batch batch = batchOf(staged);
    batch.append(others);
    m_db->write(batch, true);
}

// There are three cases. Without recorded, only others is written. With recorded and no
// certificate bytes, the whole record and its index entries go. With bytes, just that certificate
// and its index entry go.
void CertificateDatabse::delWith(std::uint64_t hashedId8, const OctStr& certificateOer, bool recorded,
                                 const KeyDB::Batch& others)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    KeyDB::Batch batch;
    if (recorded && certificateOer.empty()) {
        std::vector<CertificateInfo> entries;
        bool whole = true;
        // The runtime_error handler must stand first. That type is also a std::exception, and in
        // the general handler a failed read would be taken for an unreadable record and lead to
        // its removal.
        try {
            entries = read(hashedId8, false, &whole);
        } catch (const std::runtime_error&) {
            throw;  // a failed read: nothing is known of the record, and nothing is removed
        } catch (const std::exception& e) {
            KOVRA_LOG_WARN("Removing an unreadable certificate record {}: {}", recordKey(hashedId8), e.what());
            whole = false;
        }
        batch.del(recordKey(hashedId8));
        for (const auto& entry : entries)
            batch.del(oerKey(entry.certificate));
        // The index keys of what could not be read are found by what they name (a failed listing
        // raises: nothing is removed).
        if (!whole)
            for (const std::string& key : indexKeysNaming(hashedId8))
                batch.del(key);
    } else if (recorded) {
        Staged staged;
        try {
            stageDrop(staged, hashedId8, certificateOer);
            batch = batchOf(staged);
        } catch (const std::runtime_error&) {
            throw;  // a failed read: nothing is known of the record
        } catch (const std::exception& e) {
            // Nothing of an unreadable record can be kept or found again.
            KOVRA_LOG_WARN("Removing an unreadable certificate record {}: {}", recordKey(hashedId8), e.what());
            batch = KeyDB::Batch();
            batch.del(recordKey(hashedId8));
        }
        // Added only now because both paths above assign a new batch, which would discard an
        // earlier entry.
        batch.del(oerKey(certificateOer));
    }
    batch.append(others);
    m_db->write(batch, true);
}

// The caller must already hold m_mutex.
bool CertificateDatabse::delLocked(std::uint64_t hashedId8)
{
    const std::string key = recordKey(hashedId8);
    try {
        std::vector<CertificateInfo> entries;
        try {
            // The entries have to be read before the record is deleted, since they supply the
            // certificate bytes from which the index keys are built.
            entries = getCertificateInfoOnlyOER(hashedId8);
        } catch (const std::exception& e) {
            KOVRA_LOG_WARN("Removing an unreadable certificate record {}: {}", key, e.what());
        }
        m_db->del(key);
        for (const auto& entry : entries)
            m_db->del(oerKey(entry.certificate));
        return true;
    } catch (const std::exception& e) {
        KOVRA_LOG_DEBUG("Failed to remove data in db. Key: {}, Reason: {}", key, e.what());
        return false;
    }
}

bool CertificateDatabse::del(std::uint64_t hashedId8)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return delLocked(hashedId8);
}

bool CertificateDatabse::del(std::uint64_t hashedId8, const OctStr& certificateOer)
{
    // This has to happen before locking: the other overload locks m_mutex itself, and a std::mutex
    // must not be locked twice by one thread.
    if (certificateOer.empty())
        return del(hashedId8);
    std::lock_guard<std::mutex> lock(m_mutex);
    try {
        m_db->del(oerKey(certificateOer));
    } catch (const std::exception& e) {
        KOVRA_LOG_DEBUG("Failed to remove data in db. Key: {}, Reason: {}", recordKey(hashedId8), e.what());
        return false;
    }
    return dropLocked(hashedId8, certificateOer);
}

// Expects m_mutex to be held and leaves the index to the caller. With A and B stored, dropping A
// rewrites the record with B alone, and dropping B after that deletes the record.
bool CertificateDatabse::dropLocked(std::uint64_t hashedId8, const OctStr& certificateOer)
{
    const std::string key = recordKey(hashedId8);
    try {
        std::vector<CertificateInfo> entries;
        try {
            entries = getCertificateInfoOnlyOER(hashedId8);
        } catch (const std::exception& e) {
            // Nothing of an unreadable record can be kept or found again.
            KOVRA_LOG_WARN("Removing an unreadable certificate record {}: {}", key, e.what());
            m_db->del(key);
            return true;
        }
        json remaining = json::array();
        for (const auto& entry : entries) {
            if (entry.certificate == certificateOer)
                continue;
            try {
                remaining.push_back(convertCertificateInfoToJson(entry));
            } catch (const std::exception& e) {
                KOVRA_LOG_WARN("Failed to store certificate info data into db. ({})", e.what());
            }
        }
        if (remaining.empty())
            m_db->del(key);
        else
            m_db->overWrite(key, jsonToStr(remaining));
        return true;
    } catch (const std::exception& e) {
        KOVRA_LOG_DEBUG("Failed to remove data in db. Key: {}, Reason: {}", key, e.what());
        return false;
    }
}

// The two prefixes are handled separately, so a failure in one still lets the other be cleared.
// The result is true only if both went through.
bool CertificateDatabse::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    bool ok = true;
    for (const auto* prefix : {&kDbPrefix_hashed_id_, &kDbPrefix_cert_oer_}) {
        try {
            for (const auto& [rest, value] : m_db->getPrefix(*prefix)) {
                (void)value;
                m_db->del(*prefix + rest);
            }
        } catch (const std::exception& e) {
            KOVRA_LOG_ERROR("Failed to remove the certificate records ({}): {}", *prefix, e.what());
            ok = false;
        }
    }
    return ok;
}

// Looks at the keys alone, so an id is listed even if its record cannot be read.
std::vector<std::uint64_t> CertificateDatabse::getAllId() const
{
    std::vector<std::uint64_t> ids;
    for (const auto& [rest, value] : m_db->getPrefix(kDbPrefix_hashed_id_)) {
        (void)value;
        if (!isHex16(rest)) {
            KOVRA_LOG_WARN("Skipping the certificate record with a bad key: {}{}", kDbPrefix_hashed_id_, rest);
            continue;
        }
        ids.push_back(v2x_base::convertHashedId8ToInt(unhexlify(rest)));
    }
    return ids;
}

// Works in two passes. The first sorts the readable entries into those that stay and those whose
// digest changed. The second moves the latter, once all staying entries are known, because it must
// see whether a certificate is already present under its new id. The result is ordered by id.
std::vector<std::pair<std::uint64_t, std::vector<CertificateDatabse::CertificateInfo>>> CertificateDatabse::loadAll()
{
    std::map<std::uint64_t, std::vector<CertificateInfo>> loaded;
    // Certificates whose digest is another one now, with the HashedId8 of their record.
    std::vector<std::pair<std::uint64_t, CertificateInfo>> moved;
    for (const auto& [rest, text] : m_db->getPrefix(kDbPrefix_hashed_id_)) {
        if (!isHex16(rest)) {
            KOVRA_LOG_WARN("Skipping the certificate record with a bad key: {}{}", kDbPrefix_hashed_id_, rest);
            continue;
        }
        const std::uint64_t id = v2x_base::convertHashedId8ToInt(unhexlify(rest));
        std::vector<CertificateInfo> entries;
        try {
            for (auto& entry : parseElements(text, true)) {
                // The id inside the entry must agree with the key it was found under. A mismatch
                // is only left out of the result; the stored record is not changed.
                if (entry.id != id) {
                    KOVRA_LOG_WARN("Skipping a certificate stored under another HashedId8: {} in {}{}",
                                   v2x_base::convertIntToHashedId8(entry.id), kDbPrefix_hashed_id_, rest);
                    continue;
                }
                entries.push_back(std::move(entry));
            }
        } catch (const std::exception& e) {
            KOVRA_LOG_WARN("Skipping the unreadable certificate record {}{}: {}", kDbPrefix_hashed_id_, rest, e.what());
            continue;
        }
        // Id 0 is not loaded. It is also what a missing id member reads as and what
        // findHashedId8By returns when it finds nothing.
        if (id == 0)
            continue;
        for (auto& entry : entries) {
            bool retaken = false;
            try {
                retaken = GetCertificateInfo::retakeDigest(entry);
            } catch (const std::exception& e) {
                KOVRA_LOG_WARN("The digest of certificate {} cannot be taken again; it stays as stored: {}",
                               v2x_base::convertIntToHashedId8(id), e.what());
            }
            // From here entry.id is the new id, so the old one is stored beside the entry; the
            // second pass needs it to find the record to clean up.
            if (retaken)
                moved.emplace_back(id, std::move(entry));
            else
                loaded[id].push_back(std::move(entry));
        }
    }
    for (auto& [record, moving] : moved) {
        CertificateInfo& entry = moving;
        const OctStr was = v2x_base::convertIntToHashedId8(record);
        const OctStr now = v2x_base::convertIntToHashedId8(entry.id);
        auto& under = loaded[entry.id];
        // Written under its digest by an earlier start that was cut off before the old record went.
        const bool written = std::any_of(under.begin(), under.end(),
                                         [&](const CertificateInfo& i) { return i.certificate == entry.certificate; });
        // The record under the digest, its index and the old record's removal in one write: a start
        // cut off in the middle leaves all of them as they were, or all done.
        try {
            std::lock_guard<std::mutex> lock(m_mutex);
            Staged staged;
            // The copy already under the digest stays as it is, and only the index is pointed at
            // it again. In the other case, take a certificate moving from id 5 to id 9: stagePut
            // adds it to record 9 and sets its index to 9, then stageDrop takes it out of record
            // 5, which batchOf deletes if nothing is left in it.
            if (written)
                staged.index.emplace_back(oerKey(entry.certificate), entry.hashedId8.hexlify());
            else
                stagePut(staged, entry);
            stageDrop(staged, record, entry.certificate);
            // Each certificate gets its own write, so one failure does not stop the others. The
            // write is not synced: if it is lost, the old record is still there and the next start
            // repeats the move.
            m_db->write(batchOf(staged), false);
            KOVRA_LOG_INFO("Certificate {} is stored under its digest {} now.", was, now);
        } catch (const std::exception& e) {
            KOVRA_LOG_WARN("Certificate {} could not be moved under its digest {}; the next start tries again: {}", was,
                           now, e.what());
        }
        // The entry is returned under its new id even if the move in the database failed.
        if (!written)
            under.push_back(std::move(entry));
    }
    std::vector<std::pair<std::uint64_t, std::vector<CertificateInfo>>> out;
    for (auto& [id, entries] : loaded)
        if (!entries.empty())
            out.emplace_back(id, std::move(entries));
    return out;
}

// Answers from the index alone, without checking that the record exists. The result is 0 both for
// an unknown certificate and for a failed read, so a caller cannot tell the two apart.
std::uint64_t CertificateDatabse::findHashedId8By(const OctStr& certificateOer) const
{
    int status = 0;
    const std::string text = m_db->get(oerKey(certificateOer), status);
    if (status != 0)
        return 0;
    return v2x_base::convertHashedId8ToInt(unhexlify(text));
}

}  // namespace kovra
