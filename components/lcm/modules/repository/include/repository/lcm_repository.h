#pragma once
// kovra::lcm::LcmRepository: the lifecycle manager's records in the key database of the data
// directory, each under a fixed key without prefix (other components read some of them by the same
// keys). Values are big-endian Serializer bytes; flags are records whose presence is the value;
// missing records read as defaults, never as errors.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "cmi/cmi_types.h"
#include "lcm/lcm_types.h"
#include "quern/octstr.h"
#include "system_service/repository.h"

namespace kovra::lcm {

// No component builds or reads these; their layout is fixed by the "scms_info" record.
struct CaInfo {
    OctStr id;
    std::string name;
    std::string url;
    std::uint8_t type = 0;
    friend bool operator==(const CaInfo&, const CaInfo&) = default;
};

struct ScmsInfo {
    CaInfo first;
    CaInfo second;
    friend bool operator==(const ScmsInfo&, const ScmsInfo&) = default;
};

class LcmRepository {
public:
    // Opens the store on path (created when missing; shared with every store of the process).
    explicit LcmRepository(const std::string& path);
    virtual ~LcmRepository();
    LcmRepository(const LcmRepository&) = delete;
    LcmRepository& operator=(const LcmRepository&) = delete;

    virtual std::string getRepositoryPath();
    // False when the record could not be written (so for every setter below that says so).
    // The state is one synced write: on the device with everything written before it when this
    // answers true.
    virtual bool setLcmState(LcmState state);
    virtual LcmState getLcmState();
    virtual bool setCmiStageStatus(CmiStage stage, CmiInstallStatus status);
    virtual CmiInstallStatus getCmiStageStatus(CmiStage stage);
    virtual bool setEeCertType(EeCertType type);
    virtual EeCertType getEeCertType();
    virtual void setCertRequested(bool requested);
    virtual bool isCertRequested();
    // Batches are stored as upper-case hexadecimal text of their bytes.
    virtual void setPcZipOer(std::uint16_t iValue, const OctStr& batch);
    virtual void setAcZipOer(std::uint16_t iValue, const OctStr& batch);
    // The stored hex text of the i-value's batch of the cached certificate type (one element), or none.
    virtual std::vector<OctStr> findDownloadedCertsWithIvalue(std::uint16_t iValue) const;
    virtual void setNextDlTime(std::uint32_t time);
    // What a request's acknowledgement tells, in one write: the next download time, the request's
    // hash and the requested flag set. False when the write fails, with nothing of it written.
    virtual bool recordCertRequest(std::uint32_t nextDlTime, const OctStr& requestHash);
    // A downloaded pseudonym batch of week iValue, in one write: the batch, the next download time
    // and the requested flag cleared. False when the write fails, with nothing of it written.
    virtual bool recordPseudonymBatch(std::uint16_t iValue, const OctStr& batch, std::uint32_t nextDlTime);
    virtual std::uint32_t getNextDlTime();
    virtual void setRequestHash(const OctStr& hash);
    virtual OctStr getRequestHash();
    virtual void setCrlOer(const OctStr& crl);
    virtual OctStr getCrlOer();
    virtual void setLastCrlRequestTime(std::uint32_t time);
    virtual std::uint32_t getLastCrlRequestTime();
    virtual void setCrlRetryCount(std::uint32_t count);
    virtual std::uint32_t getCrlRetryCount();
    // Synced; false when the write fails, with the stored ids left as they were.
    virtual bool setDownloadedCertIds(DownloadedCertType type, const std::vector<std::uint64_t>& ids);
    virtual std::vector<std::uint64_t> getDownloadedCertIds(DownloadedCertType type);
    virtual void setLastUpdatedTime(std::uint16_t policyId, std::uint32_t time);
    virtual std::uint32_t getLastUpdatedTime(std::uint16_t policyId);
    virtual void setRcaId8(const std::string& id);
    virtual std::string getRcaId8();
    virtual void setDcUrl(const std::string& url);
    virtual std::string getDcUrl();
    virtual void setMaUrl(const std::string& url);
    virtual std::string getMaUrl();
    virtual void setReEnrollmentCsr(const OctStr& csr);
    virtual OctStr getReEnrollmentCsr();
    virtual void setReEnrollRequestHash(const OctStr& hash);
    virtual OctStr getReEnrollRequestHash();
    virtual void setReEnrollNextDlTime(std::uint32_t time);
    virtual std::uint32_t getReEnrollNextDlTime();
    virtual void setScmsInfo(const ScmsInfo& info);
    virtual ScmsInfo getScmsInfo();
    virtual bool deleteKeys(const std::vector<std::string>& keys);
    // Deletes the lifecycle records (the fixed keys and key families of this class, the canonical
    // key's included) except the hard reset's mark; every other record of the database stays. The
    // cached certificate type stays. False at the first record that could not be listed or deleted.
    virtual bool deleteAll();
    // The mark of a hard reset under way: written before the reset destroys anything and removed
    // when it is done, so a start that finds it knows the records are half gone. One synced write:
    // on the device with everything written before it when this answers true. False when it
    // failed: the mark is then as the key database tells after the failure; a mark being set whose
    // storing the key database cannot tell (it waits to be opened again) is stored by its opening,
    // never taken back.
    bool setResetUnderWay(bool underWay);
    bool isResetUnderWay();
    // Every key of the database, whichever component wrote it.
    virtual std::vector<std::string> getAllKeys() const;
    // Deletes the canonical key's records ("canonical_cmh", "canonical_pub_key"); the store's result.
    bool deleteCanonicalKeyRecords();
    // One synced write, as setLcmState.
    virtual bool setCanonicalCmh(std::uint32_t cmh);
    virtual std::uint32_t getCanonicalCmh();
    virtual void setRequestScmh(std::uint32_t cmh);
    virtual std::uint32_t getRequestScmh();
    virtual void setAuthCertCmh(std::uint32_t cmh);
    virtual std::uint32_t getAuthCertCmh();
    virtual void setDuringCtlUpdate(bool during);
    virtual bool isDuringCtlUpdate();
    virtual void setCtlHash(const OctStr& hash);
    // An installed trust list: the ids of each kind and the list's hash in one synced write. False
    // when it fails, with nothing of it written.
    bool recordCtl(const std::vector<std::pair<DownloadedCertType, std::vector<std::uint64_t>>>& ids,
                   const OctStr& hash);
    virtual OctStr getCtlHash();

    std::string getRaUrl();
    void setRaUrl(const std::string& url);
    // Stored as hex text; read back as that text's characters.
    OctStr getCanonicalPublicKey();
    void setCanonicalPublicKey(const OctStr& key);
    bool isReceivedLocked();
    void setReceivedLocked(bool locked);

    // Keys of the records with a variable part.
    static std::string cmiStageStatusKey(CmiStage stage);
    static std::string certIdsKey(DownloadedCertType type);
    static std::string updatedTimeKey(std::uint16_t policyId);
    // True for a key this class writes (the canonical key's records included).
    static bool isLifecycleKey(const std::string& key);

private:
    bool write(const std::string& key, const Serializer& value);
    bool writeFlag(const std::string& key, bool set);
    bool readFlag(const std::string& key);
    std::uint8_t readU8(const std::string& key);
    std::uint32_t readU32(const std::string& key, bool logMissing = false);
    std::string readText(const std::string& key, bool logMissing = false);

    LevelDbRepository repository;
    std::atomic<EeCertType> eeCertType{EeCertType::PSEUDONYM};
    std::string repositoryPath;
};

}  // namespace kovra::lcm
