#pragma once
// The fake SCMS's back end: real YD/T 3957 answers made with the test PKI from what the station
// sends. It reads the station's pseudonym certificate request (its caterpillar and expansion keys),
// acknowledges it with a signed RA acknowledgement carrying the next download time and the request's
// hash, answers a download that quotes that hash with twenty ACA responses encrypted to the
// station's butterfly keys (SM2 + SM4-CCM) and the batch information in a zip archive, and a CRL
// download with a composite CRL. The trust list goes out as a token of the fake's signer. Error codes
// the lifecycle reacts to (403, 408, 414, 415, 429, 4000) are answered on demand.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fake_scms.h"
#include "testpki/testpki.hpp"

namespace v2x_fake {

class ScmsBackEnd {
public:
    static constexpr std::uint64_t kScmsAid = testpki::kSecurityMgmtAid;

    // YD/T 3957 on SM2: root -> ca -> ra, aca, pca (the pseudonym CA), crl signer.
    struct Pki {
        testpki::CertPtr root, ca, ra, aca, pca, crlSigner;
        // A new hierarchy, with keys of its own.
        static Pki make();
    };

    // Installs its responders on the fake (CTL, request, download, CRL), with a hierarchy of its own
    // or the given one (the same authority across restarts of a station's process).
    explicit ScmsBackEnd(FakeScms& scms);
    ScmsBackEnd(FakeScms& scms, const Pki& pki);

    testpki::CertPtr root, ca, ra, aca, pca, crlSigner;

    // The trust list it hands out: root, ca, pca.
    testpki::Bytes ctl() const;
    // The announced next download time is now + this many seconds (default 2).
    void setDownloadDelay(std::uint32_t seconds);
    // Who signs the next acknowledgements (its issuer's certificate carried along); null: the RA.
    void signAcknowledgementsWith(testpki::CertPtr signer);
    // Certificates the next CRLs revoke.
    void revoke(const testpki::CertPtr& cert);
    // The next request of the type is answered with this code and no body.
    void failNext(FakeScms::RequestType type, std::uint16_t code);

    struct Seen {
        bool requested = false;
        testpki::Bytes requestHash;  // what the acknowledgement carried
        std::uint32_t requests = 0;
        std::uint32_t downloads = 0;
        std::vector<std::uint16_t> downloadedIValues;
        std::vector<testpki::CertPtr> issued;  // the certificates of the last batch
    };
    Seen seen() const;

private:
    ScmsAnswer onRequest(const ScmsRequest& r);
    ScmsAnswer onDownload(const ScmsRequest& r);
    ScmsAnswer onCrl(const ScmsRequest& r);

    FakeScms& m_scms;
    mutable std::mutex m_mutex;
    std::optional<testpki::ButterflyKeys> m_keys;
    std::uint32_t m_delay = 2;
    testpki::CertPtr m_ackSigner;
    std::uint32_t m_crlsIssued = 0;
    std::vector<testpki::CertPtr> m_revoked;
    Seen m_seen;
};

}  // namespace v2x_fake
