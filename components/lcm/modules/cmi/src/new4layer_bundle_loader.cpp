/*
 * Loads a certificate bundle into the station: the configured trust lists first, then root and
 * infrastructure certificates, then the folders with the certificates and keys it signs with. The
 * order matters, because later steps rely on signers and issuers that earlier ones put into ssme.
 * A trust list that fails verification is logged and skipped, whereas a refused root,
 * infrastructure or signing certificate ends the load with false. Decoded structures stay in a
 * shared allocator until the loader that filled it returns; to-be-signed parts are encoded through
 * a second codec and allocator, which leaves the decoded list intact.
 */
#include "cmi/new4layer_bundle_loader.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <set>

#include "cert_util/cert_util.h"
#include "cryptofunction/crypto_function.h"
#include "ee_cmh_manager/ee_cmh_manager.h"
#include "profile/profile_cache.h"
#include "quern/file_util.h"
#include "quern/logger.h"
#include "quern/station_file.h"
#include "quern/time_util.h"
#include "repository/lcm_repository.h"
#include "sds/secure_data_service.h"
#include "ssme/station_security_management_entity.h"
#include "v2xasn/ieee1609dot2.h"
#include "v2xbase/asn/free_all_guard.h"
#include "v2xbase/region_cn/asn_convert_cn.h"
#include "v2xbase/region_cn/v2xbase_verify_cn.h"

namespace kovra::lcm {

namespace ydt = v2xasn_ydt3957;
namespace ieee = v2xasn;

namespace {

// Signed with each new bundle handle before its certificate is accepted.
constexpr const char* kBundleTestPayload = "0a0b0c";
// Chain length given to verifyCertificate for the certificates out of a TDCL; the bundle's own
// signing certificates use the limit of the default profile instead.
constexpr std::uint32_t kTdclChainLength = 8;

// Keeps a signer that cannot be found apart from a list that fails its check: callers log the
// first at debug level and the second as a warning, and go on to use a list only on Valid.
enum class ListCheck { NoSigner, Invalid, Valid };

// What the bundle loader reads decides what the station trusts and signs with: every folder and
// file is opened as the station's own (quern/station_file.h).
const StationFile::Item kBundleFolder{"bundle folder", "", StationFile::Kind::folder, StationFile::Use::read};
const StationFile::Item kBundleFile{"bundle file", "", StationFile::Kind::file, StationFile::Use::read};
// Kept apart from the bundle items so that an error tells which sort of path was at fault;
// readBytes and namesIn put the item's description into their message.
const StationFile::Item kTrustListFolder{"trust list folder", "lcm.certBundle.extraTrcls", StationFile::Kind::folder,
                                         StationFile::Use::read};
const StationFile::Item kTrustListFile{"trust list file", "lcm.certBundle.extraTrcls", StationFile::Kind::file,
                                       StationFile::Use::read};

// A bundle file is a certificate, a key or a trust list, far below this; a longer one is refused
// without being read whole.
constexpr std::size_t kMaxBundleFileSize = 4u << 20;

// Turns a missing file into an exception, where readStationFile itself just returns no value. An
// empty file is not an error here, so callers test the returned bytes for emptiness themselves.
OctStr readBytes(const std::string& path, const StationFile::Item& item = kBundleFile)
{
    const std::optional<std::string> text = readStationFile(path, item, kMaxBundleFileSize);
    if (!text)
        throw SysException("readBytes", __LINE__, false, fmt::format("{} {} is not there", item.what, path));
    return cert_util::strToOct(*text);
}

// The names of the files or folders of a folder that must be there, in ascending byte order.
std::vector<std::string> namesIn(const std::string& path, StationFile::Kind kind, bool skipHidden,
                                 const StationFile::Item& item = kBundleFolder)
{
    // A missing folder becomes an exception below, so an empty result can only mean that the
    // folder is there but holds nothing of the requested kind.
    const std::optional<StationFile> folder = StationFile::open(path, item);
    if (!folder)
        throw SysException("namesIn", __LINE__, true, fmt::format("{} {} is not there", item.what, path));
    return folder->names(kind, skipHidden);
}

// Matches the marker anywhere in the name and with exact case: "dev.txt" and "dev.privatekey.1"
// count as key files, "dev.TXT" does not. The other file of the folder is then taken as the
// certificate.
bool isKeyFile(const std::string& name)
{
    return name.find(".txt") != std::string::npos || name.find(".privatekey") != std::string::npos;
}

// The codec's work buffer at least `size` bytes while it lives, its previous size afterwards.
class BufferSizeGuard {
public:
    // Only ever grows the buffer. With 4096 bytes before and 8256 asked for, it becomes 8256 and
    // returns to 4096 at the end of the scope; with 16384 before, it stays as it is.
    BufferSizeGuard(asn::AsnCodec& codec, std::size_t size) : codec(codec), before(codec.bufferSize())
    {
        if (size > before)
            codec.resizeBuffer(static_cast<std::uint32_t>(size));
    }
    ~BufferSizeGuard() { codec.resizeBuffer(static_cast<std::uint32_t>(before)); }
    BufferSizeGuard(const BufferSizeGuard&) = delete;
    BufferSizeGuard& operator=(const BufferSizeGuard&) = delete;

private:
    asn::AsnCodec& codec;
    std::size_t before;
};

// A handle made in memory for one folder: stored by persist, else deleted with its key when it goes.
struct InMemoryHandle {
    explicit InMemoryHandle(SecureDataService& sds) : sds(sds), handle(sds.cmhNewInMemory()) {}
    ~InMemoryHandle()
    {
        if (kept)
            return;
        // A destructor must not let an exception out, since that would end the process, so a
        // failed delete is only logged.
        try {
            sds.cmhDelete(handle);
        } catch (const std::exception& e) {
            KOVRA_LOG_WARN("The handle {} of a refused bundle folder could not be dropped: {}", handle, e.what());
        }
    }
    InMemoryHandle(const InMemoryHandle&) = delete;
    InMemoryHandle& operator=(const InMemoryHandle&) = delete;
    void persist()
    {
        // The flag is set only after the write has returned. If cmhPersist throws, kept stays
        // false and the destructor still deletes the handle.
        sds.cmhPersist({handle});
        kept = true;
    }

    SecureDataService& sds;
    const std::uint32_t handle;
    bool kept = false;
};

}  // namespace

// Each codec works on its own allocator. That lets the encodeTbs functions free everything in
// tbsAllocator while a list decoded into allocator is still being read.
New4LayerBundleLoader::New4LayerBundleLoader(LcmRepository& repository, SecureDataService& sds,
                                             StationSecurityManagementEntity& ssme, EeCmhManager& eeCmhManager,
                                             ProfileCache& profiles, const config::LcmConfig& config,
                                             const StationContext& station)
    : repository(repository),
      sds(sds),
      ssme(ssme),
      eeCmhManager(eeCmhManager),
      profiles(profiles),
      config(config),
      station(station),
      codec(allocator, asn::Codec::OER),
      tbsCodec(tbsAllocator, asn::Codec::OER)
{
}

// Prints a decoded structure for a log message. A failure to print becomes part of the text, so
// that logging a refused certificate cannot throw and cut short the loop or function that reports
// it. The value must still be alive in the allocator, so call it before the caller's FreeAllGuard
// goes.
template <class C, class T>
std::string New4LayerBundleLoader::textOf(T& value)
{
    try {
        return codec.toString<C>(value);
    } catch (const std::exception& e) {
        return std::string("(not printable: ") + e.what() + ")";
    }
}

// Returns true only when every folder under dut was accepted and its id recorded. A missing
// rootca, infra or dut folder does not give false but throws out of namesIn. Nothing is rolled
// back on failure: trust anchors and folders accepted before the failing step stay loaded.
bool New4LayerBundleLoader::loadPseudonymCert(const std::string& bundlePath, config::BundleType type)
{
    KOVRA_LOG_ENTRY();
    if (type != config::BundleType::new4Layer) {
        KOVRA_LOG_WARN("Bundle type is not new4layer. Please check the certBundle option.");
        return false;
    }
    // Within one entry the TRCL comes before the TDCL, because the signer of the TDCL must already
    // be known and verified in ssme. Neither call returns a result, so a refused list does not
    // stop the bundle.
    for (const auto& trcl : config.certBundle.extraTrcls) {
        loadTrcl(config.fromConfigDir(trcl.trclaFilePath), config.fromConfigDir(trcl.trclFilePath),
                 config::BundleType::new4Layer);
        loadTdcl(config.fromConfigDir(trcl.tdclDirPath), config::BundleType::new4Layer);
    }
    // Roots and intermediate certificates go in before the dut folders, whose certificates are
    // checked against their chain as soon as they are read.
    if (!loadInfraCertFromBundle(bundlePath + "/rootca")) {
        KOVRA_LOG_WARN("Failed to load Root CA certificates from bundle certificate");
        return false;
    }
    if (!loadInfraCertFromBundle(bundlePath + "/infra")) {
        KOVRA_LOG_WARN("Failed to load Infra certificates from bundle certificate");
        return false;
    }
    const std::string dut = bundlePath + "/dut";
    const std::vector<std::string> folders = namesIn(dut, StationFile::Kind::folder, true);
    if (folders.empty()) {
        // trust without a certificate of its own to sign with is no bundle load
        KOVRA_LOG_WARN("No pseudonym certificate folder in {}", dut);
        return false;
    }
    // The ids of every folder loaded so far (each folder adds its own).
    std::vector<std::uint64_t> ids;
    for (const std::string& name : folders) {
        if (!parsePseudonymCertFromFile(dut, name, ids)) {
            KOVRA_LOG_WARN("Failed to parse pseudonym certificate from file.");
            return false;
        }
        // The whole list is written again after each folder: with folders a and b, first the id of
        // a is stored, then the ids of a and b. If b is refused, the record for a is already in
        // place.
        if (!repository.setDownloadedCertIds(DownloadedCertType::EE, ids)) {
            KOVRA_LOG_WARN("The ids of the bundle's pseudonym certificates cannot be stored.");
            return false;
        }
    }
    return true;
}

// Encodes the part of the list that the signature covers. An empty list gives empty bytes, which
// checkTrustList reports as Invalid once the signer is found.
OctStr New4LayerBundleLoader::encodeTbsRootCtlOer(ydt::ASN1T_ToBeSignedRootCtl& tbs)
{
    if (tbs.pkiCtlInfoList.n == 0) {
        KOVRA_LOG_WARN("The pkiCtlInfoList is empty");
        return {};
    }
    // The buffer is sized by the number of entries: 100 entries ask for 64 * 100 + 8192 = 14592
    // bytes. Guards unwind in reverse order, so the encoder's memory is freed first and the buffer
    // size is restored after that.
    BufferSizeGuard size(tbsCodec, 64u * tbs.pkiCtlInfoList.n + 8192u);
    asn::FreeAllGuard guard(tbsAllocator);
    return tbsCodec.encode<ydt::ASN1C_ToBeSignedRootCtl>(tbs);
}

// Counterpart of encodeTbsRootCtlOer for a TDCL, with the same sizing and the same empty result
// when there are no entries. The count is that of the outer groups, each of which may hold several
// certificates.
OctStr New4LayerBundleLoader::encodeTbsPkiCtlOer(ydt::ASN1T_ToBeSignedPkiCtl& tbs)
{
    if (tbs.pkiCertInfoList.n == 0) {
        KOVRA_LOG_WARN("The pkiCtlInfoList is empty");
        return {};
    }
    BufferSizeGuard size(tbsCodec, 64u * tbs.pkiCertInfoList.n + 8192u);
    asn::FreeAllGuard guard(tbsAllocator);
    return tbsCodec.encode<ydt::ASN1C_ToBeSignedPkiCtl>(tbs);
}

// The list's signer is the verified certificate its issuer digest names; the signature covers the
// to-be-signed OER, with the signer certificate's digest as the signer hash.
static ListCheck checkTrustList(StationSecurityManagementEntity& ssme, const OctStr& tbsOer,
                                const ydt::ASN1T_IssuerIdentifier& issuer, const ydt::ASN1T_Signature& signature)
{
    // Only these three choices carry a digest to look the signer up by. Any other choice, a
    // self-issued list included, ends as NoSigner.
    const bool digest = issuer.t == ydt::T_IssuerIdentifier_sha256AndDigest ||
                        issuer.t == ydt::T_IssuerIdentifier_sha384AndDigest ||
                        issuer.t == ydt::T_IssuerIdentifier_sm3AndDigest;
    if (!digest)
        return ListCheck::NoSigner;
    const auto found = ssme.getCertificateInfo(CertIdType::HASHED_ID_8, v2x_base::region_cn::getIssuerDigest(issuer));
    // The signer must itself be verified already; one that is merely known to ssme is treated as
    // if it were not there. The test for an empty result also makes the later call to back()
    // valid.
    if (found.certificateInfos.empty() || found.resultCode != GetCertificateInfo::ResultCode::Verified)
        return ListCheck::NoSigner;
    // Tested after the signer lookup, so an empty list from an unknown signer is NoSigner and one
    // from a known signer is Invalid.
    if (tbsOer.empty())
        return ListCheck::Invalid;
    const auto& signer = found.certificateInfos.back();
    // The hash function follows from the signature's own type, not from the digest type in the
    // issuer field.
    const OctStr dataHash = getCrypto()->hash(v2x_base::region_cn::getHashName(signature), tbsOer);
    const VerifyResult result = v2x_base::region_cn::verifySignature(signature, tbsOer, dataHash,
                                                                     signer.hashedCertificate,
                                                                     signer.verificationPublicKey);
    return result == VerifyResult::SUCCESS ? ListCheck::Valid : ListCheck::Invalid;
}

// Takes a TRCLA certificate as trust anchor and then, through the list it signs, further roots.
// Every failure ends in a log line and a return, including exceptions from reading and decoding,
// so the caller cannot tell whether anything was loaded.
void New4LayerBundleLoader::loadTrcl(const std::string& trclaPath, const std::string& trclPath,
                                     config::BundleType type)
{
    KOVRA_LOG_ENTRY();
    if (type != config::BundleType::new4Layer) {
        KOVRA_LOG_WARN("Bundle type is not new4layer, Please check the value of certBundle option.");
        return;
    }
    // Declared outside the try block because trclaCert, list and tbs are references into memory of
    // this allocator and must last until the final log message that prints them.
    asn::FreeAllGuard guard(allocator);
    try {
        // Both read before either is taken.
        const std::optional<std::string> trclaRead = readStationFile(trclaPath, kTrustListFile, kMaxBundleFileSize);
        if (!trclaRead) {
            KOVRA_LOG_DEBUG("trcla file does not exist: {}", trclaPath);
            return;
        }
        const std::optional<std::string> trclRead = readStationFile(trclPath, kTrustListFile, kMaxBundleFileSize);
        if (!trclRead) {
            KOVRA_LOG_DEBUG("trcl file does not exist: {}", trclPath);
            return;
        }
        const OctStr trcla = cert_util::strToOct(*trclaRead);
        if (trcla.empty()) {
            KOVRA_LOG_WARN("Trcla file is empty: {}", trclaPath);
            return;
        }
        auto& trclaCert = codec.decode<ydt::ASN1C_Certificate, ydt::ASN1T_CertificateBase>(trcla);
        // Only a self-issued certificate can serve as the anchor, so any other is turned away
        // before ssme is touched.
        if (trclaCert.issuer.t != ydt::T_IssuerIdentifier_self) {
            KOVRA_LOG_DEBUG("Type of trcla issuerIdentifier is not self");
            return;
        }
        // This has to come before the list is judged: checkTrustList finds the signer by looking
        // it up in ssme.
        if (ssme.addTrustAnchor(trcla) != AddTrustAnchorResult::Stored) {
            KOVRA_LOG_WARN("Failed to add trust anchor for certificate: {}", textOf<ydt::ASN1C_Certificate>(trclaCert));
            return;
        }
        const OctStr trcl = cert_util::strToOct(*trclRead);
        if (trcl.empty()) {
            KOVRA_LOG_WARN("Trcl file is empty: {}", trclPath);
            return;
        }
        auto& list = codec.decode<ydt::ASN1C_RootCtl, ydt::ASN1T_RootCtl>(trcl);
        auto& tbs = list.toBeSignedRootCtl;
        // The signature is checked over this fresh encoding, not over a slice of the file, so tbs
        // must not be changed between decoding and this line.
        const OctStr tbsOer = encodeTbsRootCtlOer(tbs);
        switch (checkTrustList(ssme, tbsOer, tbs.issuer, list.signature)) {
        case ListCheck::NoSigner:
            KOVRA_LOG_DEBUG("There is no certificate information");
            return;
        case ListCheck::Invalid:
            // Its roots would become trust anchors on an unchecked list.
            KOVRA_LOG_WARN("Failed to verify TRCL. Check TRCLA-TRCL pair.");
            return;
        case ListCheck::Valid:
            break;
        }
        // Reached only for a verified list. A root that cannot be stored is logged and the rest
        // are still tried.
        for (std::size_t i = 0; i < tbs.pkiCtlInfoList.n; ++i) {
            auto& root = tbs.pkiCtlInfoList.elem[i].rootCertificate;
            if (ssme.addTrustAnchor(codec.encode<ydt::ASN1C_Certificate>(root)) != AddTrustAnchorResult::Stored)
                KOVRA_LOG_WARN("Failed to add trust anchor for certificate: {}", textOf<ydt::ASN1C_Certificate>(root));
        }
    } catch (const std::exception& e) {
        KOVRA_LOG_WARN("Failed to load TRCL. Reason: {}", e.what());
    }
}

// Goes through every file of the folder and adds the certificates of each list that verifies. Each
// file stands alone: one that is unreadable, empty, badly encoded or wrongly signed is logged and
// the next is tried. A missing folder, though, throws to the caller, unlike the missing files in
// loadTrcl.
void New4LayerBundleLoader::loadTdcl(const std::string& tdclDir, config::BundleType type)
{
    KOVRA_LOG_ENTRY();
    if (type != config::BundleType::new4Layer) {
        KOVRA_LOG_WARN("Bundle type is not new4layer. Please check the value of certBundle option.");
        return;
    }
    const std::vector<std::string> files = namesIn(tdclDir, StationFile::Kind::file, false, kTrustListFolder);
    if (files.empty()) {
        KOVRA_LOG_DEBUG("No TDCL files in directory: {}", tdclDir);
        return;
    }
    // One guard covers the whole loop, so the decoded lists of all files stay in memory until the
    // function returns.
    asn::FreeAllGuard guard(allocator);
    for (const std::string& name : files) {
        KOVRA_LOG_DEBUG("Processing TDCL file: {}", name);
        OctStr data;
        try {
            data = readBytes(tdclDir + "/" + name, kTrustListFile);
        } catch (const std::exception& e) {
            KOVRA_LOG_WARN("Failed to read TDCL file '{}': {}", name, e.what());
            continue;
        }
        if (data.empty()) {
            KOVRA_LOG_WARN("TDCL file is empty: {}", name);
            continue;
        }
        // The held certificates belong to this block. If something throws halfway through a list,
        // held is destroyed before the handler runs and keep is never reached for that list.
        try {
            auto& list = codec.decode<ydt::ASN1C_PkiCtl, ydt::ASN1T_PkiCtl>(data);
            auto& tbs = list.toBeSignedPkiCtl;
            // Narrower than checkTrustList, which would also accept the two SHA digests as issuer.
            if (tbs.issuer.t != ydt::T_IssuerIdentifier_sm3AndDigest) {
                KOVRA_LOG_WARN("Unknown issuerId choice: {}", tbs.issuer.t);
                continue;
            }
            const OctStr tbsOer = encodeTbsPkiCtlOer(tbs);
            const ListCheck check = checkTrustList(ssme, tbsOer, tbs.issuer, list.signature);
            if (check == ListCheck::NoSigner) {
                KOVRA_LOG_DEBUG("No TRCLA certificate information found.");
                continue;
            }
            if (check == ListCheck::Invalid) {
                KOVRA_LOG_WARN("Failed to verify TDCL. Check TRCLA-TDCL pair.");
                KOVRA_LOG_WARN("Verifying TDCL could be omitted in a conformance test. skipping...");
                continue;
            }
            // Each certificate is held while its chain is checked; those that verify are kept in one
            // write. One that does not is let go, which takes it out of the store only when this list
            // brought it in and no other call has stored it.
            HeldCertificates held(ssme);
            std::vector<OctStr> verified;
            for (std::size_t i = 0; i < tbs.pkiCertInfoList.n; ++i) {
                auto& group = tbs.pkiCertInfoList.elem[i].certificate;
                for (std::size_t j = 0; j < group.n; ++j) {
                    auto& cert = group.elem[j];
                    const OctStr oer = codec.encode<ydt::ASN1C_Certificate>(cert);
                    // A self-issued certificate has no issuer to build a chain to. It becomes a
                    // trust anchor on the strength of the list's signature, and so bypasses both
                    // held and verified.
                    if (cert.issuer.t == ydt::T_IssuerIdentifier_self) {
                        if (ssme.addTrustAnchor(oer) != AddTrustAnchorResult::Stored)
                            KOVRA_LOG_WARN("Add trustanchor failed for the next certificate: \n {}",
                                           textOf<ydt::ASN1C_Certificate>(cert));
                        continue;
                    }
                    const std::uint64_t id = held.hold(oer);
                    // Zero is the failure value of hold, not a usable id.
                    if (id == 0) {
                        KOVRA_LOG_WARN("Failed to add certificate to SSME: {}", textOf<ydt::ASN1C_Certificate>(cert));
                        continue;
                    }
                    const auto result = ssme.verifyCertificate(oer, kTdclChainLength, OctStr());
                    if (result != VerifyCertificate::ResultCode::Verified) {
                        KOVRA_LOG_WARN("Verification failed for certificate ID: {:08X}. Deleting certificate. Result code: {}",
                                       id, static_cast<std::uint32_t>(result));
                        KOVRA_LOG_WARN("Certificate: {}", textOf<ydt::ASN1C_Certificate>(cert));
                        // A certificate that fails is given up at once and left out of verified,
                        // while the remaining ones of the list are still checked.
                        held.release(oer);
                        continue;
                    }
                    verified.push_back(oer);
                }
            }
            // Called once, after both loops. With five certificates of which one is self-issued
            // and one fails its chain check, three encodings are handed over here.
            held.keep(verified);
        } catch (const std::exception& e) {
            KOVRA_LOG_WARN("Failed to load the TDCL file named '{}': {}", name, e.what());
        }
    }
}

// Loads every file of a folder as a certificate and stops at the first one refused, so that the
// caller gives up the whole bundle. Certificates taken before that one stay in ssme. Files are
// read in ascending byte order of their names, hidden ones included.
bool New4LayerBundleLoader::loadInfraCertFromBundle(const std::string& folder)
{
    KOVRA_LOG_ENTRY();
    const std::vector<std::string> files = namesIn(folder, StationFile::Kind::file, false);
    // An empty folder is accepted; only a missing one is an error, and that is thrown by namesIn.
    if (files.empty())
        return true;
    asn::FreeAllGuard guard(allocator);
    for (const std::string& name : files) {
        OctStr data;
        try {
            data = readBytes(folder + "/" + name);
        } catch (const std::exception& e) {
            KOVRA_LOG_WARN("Failed to load trusted certificate. file name: {}, reason: {}", name, e.what());
            return false;
        }
        if (data.empty()) {
            KOVRA_LOG_WARN("Trusted certificate file is empty, Filename: {}", name);
            return false;
        }
        auto& cert = codec.decode<ieee::ASN1C_Certificate, ieee::ASN1T_CertificateBase>(data);
        // The issuer field decides, not the folder: in both rootca and infra a self-issued
        // certificate becomes a trust anchor and any other is added as an ordinary certificate.
        if (cert.issuer.t == ieee::T_IssuerIdentifier_self) {
            if (ssme.addTrustAnchor(codec.encode<ieee::ASN1C_Certificate>(cert)) != AddTrustAnchorResult::Stored) {
                KOVRA_LOG_WARN("Add trustanchor failed for the next certificate: \n {}",
                               textOf<ieee::ASN1C_Certificate>(cert));
                return false;
            }
        } else if (ssme.addCertificate(&cert, false, true) == 0) {
            KOVRA_LOG_WARN("Add a following certificate in the certificate chain failed : \n{}",
                           textOf<ieee::ASN1C_Certificate>(cert));
            return false;
        }
    }
    return true;
}

// Loads one certificate and its private key. Cheap checks on file names and contents come first,
// then the pair is put together in memory, tried out by signing and verifying, and only then
// stored. The id is appended to ids on success alone, so after a false return the list is as it
// was.
bool New4LayerBundleLoader::parsePseudonymCertFromFile(const std::string& dutPath, const std::string& name,
                                                       std::vector<std::uint64_t>& ids)
{
    KOVRA_LOG_ENTRY();
    const std::string folder = dutPath + "/" + name;
    const std::vector<std::string> files = namesIn(folder, StationFile::Kind::file, false);
    if (files.empty()) {
        KOVRA_LOG_WARN("Cert and Key file not exist");
        return false;
    }
    // Hidden files are counted too, so a stray dot file beside the certificate and key makes three
    // and the folder is refused.
    if (files.size() > 2) {
        KOVRA_LOG_WARN("Too many files in the cert dir(number of file : {}) [ Only 2 file(cert and key) ]", files.size());
        return false;
    }
    // Exactly one key file and one certificate file, whatever order their names sort in.
    const auto keyCount = std::count_if(files.begin(), files.end(), isKeyFile);
    // After this test there are exactly two files and one of them is a key. Two key files give a
    // count of 2 and two certificates a count of 0, and both are refused.
    if (files.size() == 1 || keyCount != 1) {
        KOVRA_LOG_WARN("Cert or key file not exist");
        return false;
    }
    // Since exactly one of the two is a key file, testing the first name settles both: for
    // "a.cert" and "b.txt" the key is files[1] and the certificate files[0].
    const std::string keyName = isKeyFile(files[0]) ? files[0] : files[1];
    const std::string certName = isKeyFile(files[0]) ? files[1] : files[0];
    KOVRA_LOG_DEBUG("File name: {}", certName);
    OctStr cert;
    try {
        cert = readBytes(folder + "/" + certName);
    } catch (const std::exception& e) {
        KOVRA_LOG_WARN("Failed to load pseudonym certificate. reason: {}", e.what());
        return false;
    }
    if (cert.empty()) {
        KOVRA_LOG_WARN("Certificate file is empty, Filename: {}", certName);
        return false;
    }
    KOVRA_LOG_DEBUG("File name: {}", keyName);
    OctStr key;
    try {
        key = readBytes(folder + "/" + keyName);
    } catch (const std::exception& e) {
        KOVRA_LOG_WARN("Failed to load sign key file. file name: {}, reason: {}", keyName, e.what());
        return false;
    }
    if (key.empty()) {
        KOVRA_LOG_WARN("Sign key file is empty, Filename: {}", keyName);
        return false;
    }

    // The certificate is held in the store, and the handle and its key stay in memory, until the
    // folder is accepted; one synced write then stores them all. A folder refused writes nothing,
    // and lets go of a certificate it brought in only while no other call has stored it.
    HeldCertificates held(ssme);
    // Held as not yet verified: a certificate marked verified would pass the chain check below
    // unchecked.
    const std::uint64_t id = held.hold(cert);
    if (id == 0) {
        KOVRA_LOG_ERROR("Failed to add certificate to SSME.");
        return false;
    }
    // Declared after held, so on an early return the handle is dropped first and the certificate
    // let go after it.
    InMemoryHandle cmh(sds);
    // Stays zero until holdPrivateKey has succeeded. The handler thus deletes the key only when it
    // was loaded but could not be attached to the handle; once attached, it goes with the handle.
    std::uint32_t keyId = 0;
    try {
        // The key read becomes the handle's key (no second copy is made).
        keyId = getCrypto()->holdPrivateKey(key, EccCurve::SM2, PrivateKeyType::SIGNING);
        sds.cmhStorePrivateKeyId(cmh.handle, PubkeyAlgorithmType::ecsigSm2256withSm3, keyId, false);
    } catch (const std::exception& e) {
        if (keyId != 0)
            getCrypto()->deletePrivateKey(keyId);
        KOVRA_LOG_ERROR("Failed to store key pair to cmh: {}", e.what());
        return false;
    }
    if (!sds.cmhStoreCertificate(cmh.handle, cert, PrivateKeyTransformation::NONE)) {
        KOVRA_LOG_ERROR("Failed to store ee certificate to cmh");
        return false;
    }
    // The trial comes before persist, so a key that cannot sign or a certificate whose chain does
    // not verify leaves no stored handle behind.
    if (!checkCertificateValidity(id, cmh.handle)) {
        KOVRA_LOG_ERROR("Failed to sign and verify bundle certificate");
        return false;
    }
    try {
        cmh.persist();
    } catch (const std::exception& e) {
        KOVRA_LOG_ERROR("The bundle certificate and its key could not be stored: {}", e.what());
        return false;
    }
    // The bundle's files are the source: a handle an earlier load left for this certificate goes, so
    // a load over surviving handles never holds the certificate twice.
    EeCmhManager::CmhSet older = eeCmhManager.findSigningCmhsOf(cert);
    // The new handle carries the same certificate, so it must be taken out of the set or the next
    // line could delete what was just stored. Older handles go only after persist has succeeded; a
    // failed write leaves them in place.
    older.erase(cmh.handle);
    eeCmhManager.deleteCmhs(older);
    ids.push_back(id);
    return true;
}

// Signs a test payload with the handle and passes the signed result to verifyCertificate together
// with the certificate, so one call judges the chain and the signature. It needs the certificate
// to be held in ssme and the handle to have its key and certificate already.
bool New4LayerBundleLoader::checkCertificateValidity(std::uint64_t hashedId8, std::uint32_t cmh)
{
    KOVRA_LOG_ENTRY();
    const auto found = ssme.getCertificateInfo(hashedId8);
    // NotYetVerified is accepted because the certificate was held that way just before; the
    // verdict comes from verifyCertificate further down.
    if (found.certificateInfos.empty() || (found.resultCode != GetCertificateInfo::ResultCode::Verified &&
                                           found.resultCode != GetCertificateInfo::ResultCode::NotYetVerified)) {
        KOVRA_LOG_DEBUG("There is no certificate information");
        return false;
    }
    const auto& info = found.certificateInfos.back();
    // Signing needs an application id, so a configuration whose profiles name none cannot load a
    // bundle. The set is ordered, so the lowest id is used: 32 out of 32 and 38.
    const std::set<std::uint32_t> psids = profiles.getAllPsids();
    if (psids.empty()) {
        KOVRA_LOG_DEBUG("Not found psid in ProfileCache. Please check your configuration about profiles.");
        return false;
    }
    Profile& profile = profiles.getDefaultProfile();
    const auto signedData = sds.signData(cmh, unhexlify(kBundleTestPayload), DataType::RAW_DATA, OctStr(),
                                         *psids.begin(), time32ToTime64(info.expiryTime),
                                         SignerIdentifierType::CERTIFICATE, false, 0, profile, station.countryTable,
                                         static_cast<SignData::CountryInspectionType>(station.countryInspection),
                                         true);
    // A failure to sign ends the check here, before verifyCertificate would be given a result that
    // holds no usable signature.
    if (signedData.resultCode != SignData::ResultCode::SUCCESS) {
        KOVRA_LOG_DEBUG("Certificate Sign failed, Sign result:{}", SignData::convertResultCodeToString(signedData.resultCode));
        return false;
    }
    const auto result = ssme.verifyCertificate(info.certificate, profile.receiving.maximumFullCertificateChainLength,
                                               signedData.signedData);
    if (result != VerifyCertificate::ResultCode::Verified) {
        KOVRA_LOG_DEBUG("Certificate Verification failed, Verify result:{}", static_cast<std::uint32_t>(result));
        return false;
    }
    KOVRA_LOG_DEBUG("Success sign and verify bundle certificate");
    return true;
}

}  // namespace kovra::lcm
