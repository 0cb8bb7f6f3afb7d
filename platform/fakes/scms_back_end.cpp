/*
 * Answers a station's pseudonym certificate traffic for the fake SCMS by decoding what it sends
 * and replying with material signed by the test PKI. The constructor hands the fake its trust list
 * and registers three responders. An accepted request leaves its butterfly keys and hash behind,
 * and a download must quote that hash to get a batch made from those keys, so the request has to
 * come first. CRL answers depend on neither: they carry what revoke() has collected. One mutex
 * guards the keys, the settings and the Seen record, which responders and setters share.
 */
#include "scms_back_end.h"

#include <ctime>
#include <stdexcept>

#include "fake_scms_pki.hpp"
#include "quern/zip_manager.h"

namespace v2x_fake {

namespace ydt = v2xasn_ydt3957;
using testpki::Bytes;
using testpki::CertBuilder;
using testpki::Curve;
using testpki::Standard;

namespace {

// SEC 1 octets of a YD/T point (the x coordinate with its prefix, or both coordinates).
Bytes sec1(const ydt::ASN1T_EccP256CurvePoint& p)
{
    // The leading octet tells the form: 2 or 3 for x with an even or odd y, 4 for x followed by y.
    // Other choices carry no usable key, and the throw becomes a 400 in onRequest().
    switch (p.t) {
    case ydt::T_EccP256CurvePoint_compressed_y_0: return testpki::concat({2}, testpki::octets(*p.u.compressed_y_0));
    case ydt::T_EccP256CurvePoint_compressed_y_1: return testpki::concat({3}, testpki::octets(*p.u.compressed_y_1));
    case ydt::T_EccP256CurvePoint_uncompressed:
        return testpki::concat(testpki::concat({4}, testpki::octets(p.u.uncompressed->x)),
                               testpki::octets(p.u.uncompressed->y));
    default: throw std::invalid_argument("point form not usable for a key");
    }
}

ScmsAnswer fail(std::uint16_t code) { return ScmsAnswer::respond(code); }

// Byte for byte, so binary bodies keep their zero octets.
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

ScmsBackEnd::Pki ScmsBackEnd::Pki::make()
{
    Pki pki;
    // Issuers come first: each builder below takes the finished certificate of its issuer.
    pki.root = CertBuilder::root(Curve::Sm2, Standard::Ydt).build();
    pki.ca = CertBuilder::ca(pki.root).id(testpki::CertId::none()).build();
    pki.ra = CertBuilder::ra(pki.ca).build();
    pki.aca = CertBuilder::aca(pki.ca).build();
    pki.pca = CertBuilder::ca(pki.ca).name("pca").build();
    // entitled to the CRLs of its issuer (their CRACA), series 1
    pki.crlSigner = CertBuilder::crlSigner(pki.ca)
                        .appPermissions(std::vector<testpki::PsidSsp>{
                            {testpki::kYdtCrlAid, testpki::Ssp::opaque(testpki::crlSsp(true, {1}))}})
                        .build();
    return pki;
}

// The temporary hierarchy lives until the delegated constructor ends, which copies the certificate
// pointers out of it.
ScmsBackEnd::ScmsBackEnd(FakeScms& scms) : ScmsBackEnd(scms, Pki::make()) {}

ScmsBackEnd::ScmsBackEnd(FakeScms& scms, const Pki& pki)
    : root(pki.root), ca(pki.ca), ra(pki.ra), aca(pki.aca), pca(pki.pca), crlSigner(pki.crlSigner), m_scms(scms)
{
    // ctl() reads root, ca and pca, which the initializer list has set by now. The responders
    // below capture this, so the back end must stay alive as long as the fake may call them.
    scms.setCtlToken(ScmsPki::get().signedToken(text(ctl())));
    scms.setResponder(FakeScms::RequestType::PSEUDONYM_REQUEST, [this](const ScmsRequest& r) { return onRequest(r); });
    scms.setResponder(FakeScms::RequestType::PSEUDONYM_DOWNLOAD, [this](const ScmsRequest& r) { return onDownload(r); });
    scms.setResponder(FakeScms::RequestType::CRL, [this](const ScmsRequest& r) { return onCrl(r); });
}

Bytes ScmsBackEnd::ctl() const { return testpki::certificateChainSpdu({root, ca, pca}); }

void ScmsBackEnd::setDownloadDelay(std::uint32_t seconds)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_delay = seconds;
}

void ScmsBackEnd::signAcknowledgementsWith(testpki::CertPtr signer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Stays in force for all later acknowledgements until set again, unlike the one-time answer of
    // failNext().
    m_ackSigner = std::move(signer);
}

void ScmsBackEnd::revoke(const testpki::CertPtr& cert)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_revoked.push_back(cert);
}

void ScmsBackEnd::failNext(FakeScms::RequestType type, std::uint16_t code) { m_scms.script(type, fail(code)); }

ScmsBackEnd::Seen ScmsBackEnd::seen() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A copy made under the lock, so the caller's snapshot does not change with later traffic.
    return m_seen;
}

ScmsAnswer ScmsBackEnd::onRequest(const ScmsRequest& r)
{
    const Bytes request(r.payload.payloadRequest.begin(), r.payload.payloadRequest.end());
    std::lock_guard<std::mutex> lock(m_mutex);
    // Counted before any check, so refused requests are included.
    ++m_seen.requests;
    try {
        // A plain request (no signature in this profile): its structure and keys are checked.
        testpki::Decoded<ydt::ASN1T_V2XSecData> spdu(request);
        if (spdu->protocolVersion != 3 || spdu->content.t != ydt::T_V2XSecContent_unsecuredData)
            return fail(400);
        testpki::Decoded<ydt::ASN1T_ScmsPdu> pdu(testpki::octets(*spdu->content.u.unsecuredData));
        if (pdu->content.t != ydt::T_ScmsPdu_content_ee_ra ||
            pdu->content.u.ee_ra->t != ydt::T_EeRaInterfacePdu_eeRaCertRequest)
            return fail(400);
        const ydt::ASN1T_EeRaCertRequest& req = *pdu->content.u.ee_ra->u.eeRaCertRequest;
        // The presence flag and each choice tag are tested before the matching union member is
        // read; the order of these conditions matters.
        if (!req.m.additionalParamsPresent || req.additionalParams.t != ydt::T_AdditionalParams_original ||
            req.tbsCert.verifyKeyIndicator.t != ydt::T_VerificationKeyIndicator_verificationKey ||
            req.tbsCert.verifyKeyIndicator.u.verificationKey->t != ydt::T_PublicVerificationKey_ecsigSm2)
            return fail(400);
        const ydt::ASN1T_ButterflyParamsOriginal& o = *req.additionalParams.u.original;
        if (o.signingExpansion.t != ydt::T_ButterflyExpansion_sm4 || o.encryptionExpansion.t != ydt::T_ButterflyExpansion_sm4 ||
            o.encryptionKey.publicKey.t != ydt::T_BasePublicEncryptionKey_ecencSm2)
            return fail(400);
        // The new keys are complete before they are assigned. If a point is refused here, the keys
        // and hash of an earlier accepted request stay, and its download still works.
        m_keys = testpki::ButterflyKeys{
            testpki::Key::fromPublic(Curve::Sm2, sec1(*req.tbsCert.verifyKeyIndicator.u.verificationKey->u.ecsigSm2)),
            testpki::octets(*o.signingExpansion.u.sm4),
            testpki::Key::fromPublic(Curve::Sm2, sec1(*o.encryptionKey.publicKey.u.ecencSm2)),
            testpki::octets(*o.encryptionExpansion.u.sm4)};
    } catch (const std::exception&) {
        return fail(400);
    }
    // Taken over the request exactly as received, and only after it was accepted.
    m_seen.requestHash = testpki::hashedId8(testpki::digest(testpki::Hash::Sm3, request));
    m_seen.requested = true;

    // The structures below point at one another on the stack, so they must all live until encode()
    // has run.
    ydt::ASN1T_RaEeCertAck ack{};
    ack.version = 1;
    ack.generationTime = testpki::time32Now();
    ack.requestHash.numocts = 8;
    std::copy(m_seen.requestHash.begin(), m_seen.requestHash.end(), ack.requestHash.data);
    // With a clock at 1000 and the default delay of 2 the station is told 1002. The clock is read
    // a second time here, so the gap to generationTime can be a second more.
    ack.nextDlTime = testpki::time32Now() + m_delay;
    ydt::ASN1T_EeRaInterfacePdu eeRa{};
    eeRa.t = ydt::T_EeRaInterfacePdu_raEeCertAck;
    eeRa.u.raEeCertAck = &ack;
    ydt::ASN1T_ScmsPdu pdu{};
    pdu.version = 1;
    pdu.content.t = ydt::T_ScmsPdu_content_ee_ra;
    pdu.content.u.ee_ra = &eeRa;
    // The signer needs an issuer, as the chain below carries both certificates.
    const testpki::CertPtr signer = m_ackSigner ? m_ackSigner : ra;
    const Bytes signedAck = testpki::SignedDataBuilder(signer)
                                .chain({signer, signer->issuer})
                                .psid(kScmsAid)
                                .payloadData(testpki::unsecuredData(Standard::Ieee, testpki::encode(pdu)))
                                .build()
                                .oer;
    return ScmsAnswer::respond(200, text(signedAck));
}

ScmsAnswer ScmsBackEnd::onDownload(const ScmsRequest& r)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_seen.downloads;
    const Bytes hash(r.payload.requestHash.begin(), r.payload.requestHash.end());
    // Tested before the hash, so a station without an accepted request gets 415 rather than 414,
    // and m_keys is known to be set where it is dereferenced below.
    if (!m_seen.requested || !m_keys)
        return fail(415);  // no request of this station is known
    if (hash != m_seen.requestHash)
        return fail(414);
    const std::uint16_t i = r.payload.iPeriod;
    const testpki::Time32 now = testpki::time32Now();
    // in the CRL series of the CA's CRLs, so the composite CRL can revoke them
    auto batch = testpki::pseudonymBatch(CertBuilder::pseudonym(pca).craca(ca->hashedId3()).crlSeries(1), aca, *m_keys, i, 20, now + 7 * 86400, hash, now);
    kovra::ZipManager zip;
    m_seen.issued.clear();
    for (const auto& e : batch) {
        zip.addFile(e.name, kovra::OctStr(e.data.data(), static_cast<kovra::OctStr::size_type>(e.data.size())));
        // Entries without a certificate go into the archive but are not recorded as issued.
        if (e.cert)
            m_seen.issued.push_back(e.cert);
    }
    // Grows over all answered downloads, repeats included: period 5 fetched twice gives 5, 5.
    // Refused downloads show up in the downloads count alone.
    m_seen.downloadedIValues.push_back(i);
    const kovra::OctStr archive = zip.saveToMem();
    // The explicit length keeps zero bytes inside the archive from ending the string.
    return ScmsAnswer::respond(200, std::string(reinterpret_cast<const char*>(archive.data()), archive.size()));
}

ScmsAnswer ScmsBackEnd::onCrl(const ScmsRequest&)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    testpki::CrlBuilder crl(crlSigner);
    // each CRL newer than the last, as a station only takes a newer one
    crl.issueDate(testpki::time32Now() - 3600 + m_crlsIssued++);
    // The list is not emptied, so each CRL repeats the earlier revocations.
    for (const auto& c : m_revoked)
        crl.revoke(c);
    return ScmsAnswer::respond(200, text(testpki::compositeCrl({crl.build().oer})));
}

}  // namespace v2x_fake
