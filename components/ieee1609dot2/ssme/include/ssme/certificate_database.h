#pragma once
// kovra::CertificateDatabse: the persistent half of the certificate store, as JSON records in the
// shared key database:
//   "cert_info_hashed_id:" + 16 upper-case hex digits of a HashedId8
//       -> JSON array (4-space indent) of the 19-member objects of every stored certificate with
//          that HashedId8, members in ascending name order ("former_id" as a 20th on a record
//          taken over from an older digest);
//   "cert_info_cert_oer:" + hex of a certificate's OER -> hex of its HashedId8.
// Used by the certificate cache only: read at its start, written by its write-behind thread.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quern/keydb.h"
#include "quern/octstr.h"
#include "ssme/certificate_info.h"

namespace kovra {

class CertificateDatabse {
public:
    using CertificateInfo = GetCertificateInfo::CertificateInfo;

    static const std::string kDbPrefix_hashed_id_;  // "cert_info_hashed_id:"
    static const std::string kDbPrefix_cert_oer_;   // "cert_info_cert_oer:"

    explicit CertificateDatabse(const std::string& path);
    virtual ~CertificateDatabse();
    CertificateDatabse(const CertificateDatabse&) = delete;
    CertificateDatabse& operator=(const CertificateDatabse&) = delete;

    // Stores (or replaces, matched by certificate OER) the object of the certificate in its
    // HashedId8 record and writes its OER index key, in one write (synced: on the device, with
    // everything written before, when it answers true); false on any failure.
    virtual bool put(const CertificateInfo& info, bool synced = false);
    // The records of the certificates (as put writes them), then `others`, in one synced write;
    // raises when it fails, with nothing of it written.
    virtual void putWith(const std::vector<CertificateInfo>& infos, const KeyDB::Batch& others);
    // The removal of what `recorded` says is stored, then `others`, in one synced write; raises when
    // it fails, with nothing of it written. Removed: one certificate of the record (`certificateOer`),
    // or, for an empty OER, the whole record with the OER index keys of its certificates (a record
    // that is not JSON, or has elements that cannot be read, goes as well, with the index keys that
    // name it). A read of the record or the index that fails raises. Nothing but `others` when not
    // `recorded`.
    void delWith(std::uint64_t hashedId8, const OctStr& certificateOer, bool recorded, const KeyDB::Batch& others);
    // Everything written before is on the device; raises when it fails.
    void sync() { m_db->sync(); }
    // Every certificate of the record, decoded; empty when there is none. A record that is not
    // JSON raises the parser's error; elements that cannot be read are skipped with a warning.
    std::vector<CertificateInfo> get(std::uint64_t hashedId8);
    // The record and the OER index keys of its certificates. A record that cannot be read is
    // removed as well (its index keys cannot be found then).
    virtual bool del(std::uint64_t hashedId8);
    // One certificate of the record; an empty OER means the whole record.
    virtual bool del(std::uint64_t hashedId8, const OctStr& certificateOer);
    // Every record of both kinds; false when one could not be removed.
    virtual bool clear();

    // HashedId8 of every record, ascending; keys that are not 16 hex digits are skipped with a
    // warning.
    std::vector<std::uint64_t> getAllId() const;
    // Every record that can be read, for the start of the cache: records and elements that
    // cannot be read are skipped with a warning, so one bad record does not stop the others. A
    // certificate whose digest is another one today is moved under its new HashedId8 (its record
    // there, its OER index and its removal from the old record in one write) and keeps the old one
    // as formerId.
    std::vector<std::pair<std::uint64_t, std::vector<CertificateInfo>>> loadAll();
    // 0 when the OER has no index key.
    std::uint64_t findHashedId8By(const OctStr& certificateOer) const;
    // Like get, without decoding the certificates.
    std::vector<CertificateInfo> getCertificateInfoOnlyOER(std::uint64_t hashedId8);
    std::vector<CertificateInfo> parseJsonString(const std::string& text);
    nlohmann::json convertCertificateInfoToJson(const CertificateInfo& info);
    // Reads the members (defaults for missing ones; a member of the wrong type raises) and
    // decodes the certificate.
    CertificateInfo convertJsonToCertificateInfo(const nlohmann::json& object);

    static std::string recordKey(std::uint64_t hashedId8);

private:
    // A write being built: record texts by HashedId8 (each read from the database on first use;
    // raises when it cannot be read) and OER index keys.
    struct Staged {
        std::map<std::uint64_t, nlohmann::json> records;
        std::vector<std::pair<std::string, std::string>> index;
    };
    nlohmann::json& stagedRecord(Staged& staged, std::uint64_t hashedId8);
    // The certificate's object in its record (replaced, matched by OER, or added) and its OER index.
    void stagePut(Staged& staged, const CertificateInfo& info);
    // The certificate's object out of the record (objects that cannot be read stay).
    void stageDrop(Staged& staged, std::uint64_t hashedId8, const OctStr& certificateOer);
    // Records first (an emptied one as its removal), then the index keys.
    static KeyDB::Batch batchOf(const Staged& staged);
    // `whole`, when given, is cleared when the text is no array or an element cannot be read.
    std::vector<CertificateInfo> parseElements(const std::string& text, bool decode, bool* whole = nullptr);
    // The record under `hashedId8`: empty when there is none; raises std::runtime_error when it
    // cannot be read, the parser's error when it is not JSON.
    std::vector<CertificateInfo> read(std::uint64_t hashedId8, bool decode, bool* whole = nullptr);
    // The OER index keys that name `hashedId8`; raises when the index cannot be listed.
    std::vector<std::string> indexKeysNaming(std::uint64_t hashedId8);
    CertificateInfo readObject(const nlohmann::json& object, bool decode);
    bool delLocked(std::uint64_t hashedId8);
    // The certificate's element of the record, its OER index key left alone.
    bool dropLocked(std::uint64_t hashedId8, const OctStr& certificateOer);

    std::shared_ptr<KeyDB> m_db;
    std::mutex m_mutex;  // one read-modify-write of a record at a time
};

}  // namespace kovra
