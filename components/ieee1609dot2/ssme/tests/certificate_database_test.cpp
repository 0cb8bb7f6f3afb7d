// The certificate records in the key database: their text read back raw and parsed here, the
// record operations on shared HashedId8 records, defaults and bad members, and a start with bad
// records next to good ones.

#include "ssme_test_support.h"

#include <nlohmann/json.hpp>

#include "../../../../quern/tests/test_support.h"
#include "quern/string_util.h"
#include "ssme/certificate_cache.h"
#include "ssme/certificate_database.h"
#include "testpki/testpki.hpp"

namespace {

using namespace ssme_test;
using kovra::CertificateCache;
using kovra::CertificateDatabse;
using kovra::GetCertificateInfo::buildCertificateInfo;
using kovra::GetCertificateInfo::CertificateInfo;
using kovra::GetCertificateInfo::ResultCode;
using nlohmann::json;

const std::vector<std::string> kMembers = {
    "certificate", "expiry_time", "hashed_certificate", "hashed_id10", "hashed_id3", "hashed_id8",
    "hashed_issuer_id8", "hashed_tobesigned_certificate", "id", "is_trust_anchor", "issuer_id",
    "last_received_info_time", "next_expected_info_time", "start_time", "status", "tobesigned_certificate",
    "verification_public_key_curve", "verification_public_key_form", "verification_public_key_point",
};

class DatabaseTest : public StoreTest {
protected:
    CertificateDatabse db{dbPath()};
};

TEST_F(DatabaseTest, RecordTextIsTheSortedIndentedObjectArray)
{
    const auto root = testpki::CertBuilder::root(testpki::Curve::NistP256).build();
    const auto ee = testpki::CertBuilder::endEntity(testpki::CertBuilder::ca(root).build()).build();
    CertificateInfo info = buildCertificateInfo(oct(ee->oer), false);
    info.status = ResultCode::Revoked;
    info.lastReceivedInfoTime = 7;
    info.nextExpectedInfoTime = 4000000000u;
    ASSERT_TRUE(db.put(info));
    ASSERT_TRUE(db.put(buildCertificateInfo(oct(root->oer), true)));

    bool found = false;
    const std::string text = rawRecord("cert_info_hashed_id:" + oct(ee->hashedId8()).hexlify(), &found);
    ASSERT_TRUE(found);
    // Four-space indent, members in ascending order, exactly the 19 of them.
    EXPECT_EQ(text.rfind("[\n    {\n        \"certificate\": \"", 0), 0u) << text;
    std::size_t last = 0;
    for (const auto& name : kMembers) {
        const auto at = text.find("\"" + name + "\":");
        ASSERT_NE(at, std::string::npos) << name;
        EXPECT_GT(at, last) << name;
        last = at;
    }
    const json array = json::parse(text);
    ASSERT_TRUE(array.is_array());
    ASSERT_EQ(array.size(), 1u);
    const json& o = array[0];
    EXPECT_EQ(o.size(), kMembers.size());
    EXPECT_EQ(o["certificate"], oct(ee->oer).hexlify());
    EXPECT_EQ(o["tobesigned_certificate"], oct(ee->canonicalTbsOer).hexlify());
    EXPECT_EQ(o["hashed_certificate"], oct(ee->hash).hexlify());
    EXPECT_EQ(o["hashed_tobesigned_certificate"], oct(testpki::digest(testpki::Hash::Sha256, ee->canonicalTbsOer)).hexlify());
    EXPECT_EQ(o["hashed_id10"], oct(ee->hashedId10()).hexlify());
    EXPECT_EQ(o["hashed_id8"], oct(ee->hashedId8()).hexlify());
    EXPECT_EQ(o["hashed_id3"], oct(ee->hashedId3()).hexlify());
    EXPECT_EQ(o["hashed_issuer_id8"], oct(ee->issuer->hashedId8()).hexlify());
    EXPECT_EQ(o["id"], info.id);
    EXPECT_EQ(o["issuer_id"], info.issuerId);
    EXPECT_EQ(o["is_trust_anchor"], false);
    EXPECT_EQ(o["verification_public_key_curve"], 0);
    const int form = o["verification_public_key_form"];
    EXPECT_TRUE(form == 2 || form == 3);
    EXPECT_EQ(o["verification_public_key_point"], oct(ee->key.publicKey(testpki::PointForm::XOnly)).hexlify());
    EXPECT_EQ(o["status"], 16);
    EXPECT_EQ(o["last_received_info_time"], 7);
    EXPECT_EQ(o["next_expected_info_time"], 4000000000u);
    EXPECT_EQ(o["start_time"], ee->start);
    EXPECT_EQ(o["expiry_time"], ee->end);
    for (const auto& name : {"certificate", "hashed_id8", "verification_public_key_point"}) {
        const std::string hex = o[name];
        EXPECT_EQ(hex, kovra::to_upper(hex)) << name;
    }
    EXPECT_EQ(rawRecord(oerKey(oct(ee->oer))), oct(ee->hashedId8()).hexlify());
    EXPECT_EQ(db.findHashedId8By(oct(ee->oer)), info.id);

    // A self-signed certificate has no issuer.
    const json rootRecord = json::parse(rawRecord(recordKey(buildCertificateInfo(oct(root->oer), true).id)));
    EXPECT_EQ(rootRecord[0]["hashed_issuer_id8"], "");
    EXPECT_EQ(rootRecord[0]["issuer_id"], 0);
    EXPECT_EQ(rootRecord[0]["is_trust_anchor"], true);
    EXPECT_EQ(rootRecord[0]["status"], 10);

    // Read back: equal fields, certificate decoded.
    const auto back = db.get(info.id);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].certificate, info.certificate);
    EXPECT_EQ(back[0].hashedCertificate, info.hashedCertificate);
    EXPECT_EQ(back[0].verificationPublicKey.point, info.verificationPublicKey.point);
    EXPECT_EQ(back[0].verificationPublicKey.form, info.verificationPublicKey.form);
    EXPECT_EQ(back[0].status, ResultCode::Revoked);
    EXPECT_EQ(back[0].nextExpectedInfoTime, 4000000000u);
    ASSERT_TRUE(back[0].decodedCertificate);
    EXPECT_EQ(back[0].decodedCertificate->toBeSigned.validityPeriod.start, ee->start);
    EXPECT_EQ(db.getCertificateInfoOnlyOER(info.id).at(0).decodedCertificate, nullptr);
    EXPECT_EQ(db.getAllId().size(), 2u);
}

// Two certificates under one HashedId8 (a collision, made here by giving the second the first's
// id): one record of two objects in the order first put.
TEST_F(DatabaseTest, SharedRecordPutReplaceAndDelete)
{
    auto certs = certificateVariants(3);
    CertificateInfo a = buildCertificateInfo(certs[0], false);
    CertificateInfo b = buildCertificateInfo(certs[1], false);
    CertificateInfo other = buildCertificateInfo(certs[2], false);
    b.id = a.id;
    b.hashedId8 = a.hashedId8;
    ASSERT_TRUE(db.put(a));
    ASSERT_TRUE(db.put(b));
    auto both = db.get(a.id);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].certificate, a.certificate);
    EXPECT_EQ(both[1].certificate, b.certificate);

    a.status = ResultCode::NotCryptographicallyValid;  // replaced in place
    ASSERT_TRUE(db.put(a));
    both = db.get(a.id);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].status, ResultCode::NotCryptographicallyValid);

    ASSERT_TRUE(db.del(a.id, a.certificate));
    ASSERT_EQ(db.get(a.id).size(), 1u);
    EXPECT_EQ(db.get(a.id)[0].certificate, b.certificate);
    bool found = true;
    rawRecord(oerKey(a.certificate), &found);
    EXPECT_FALSE(found);
    ASSERT_TRUE(db.del(a.id, other.certificate));  // not in the record: it stays
    EXPECT_EQ(db.get(a.id).size(), 1u);
    ASSERT_TRUE(db.del(a.id, b.certificate));  // the last one: the record goes
    rawRecord(recordKey(a.id), &found);
    EXPECT_FALSE(found);

    // The empty OER removes the record and the index keys of all its certificates.
    ASSERT_TRUE(db.put(a));
    ASSERT_TRUE(db.put(b));
    ASSERT_TRUE(db.del(a.id, OctStr()));
    EXPECT_EQ(storedKeys(), 0u);
}

// The removal of a whole record by its HashedId8 whose read fails (the key database closed, or the
// device failing) raises and removes nothing, the caller's records included; a record that reads
// but cannot be parsed, whole or in part, goes with every OER index key that names it.
TEST_F(DatabaseTest, ARemovalWhoseReadFailsRemovesNothing)
{
    using kovra::KeyDB;
    const auto certs = certificateVariants(3);
    const CertificateInfo a = buildCertificateInfo(certs[0], false);
    CertificateInfo b = buildCertificateInfo(certs[1], false);
    b.id = a.id;
    b.hashedId8 = a.hashedId8;
    const CertificateInfo other = buildCertificateInfo(certs[2], false);
    ASSERT_TRUE(db.put(a));
    ASSERT_TRUE(db.put(b));
    ASSERT_TRUE(db.put(other));
    KeyDB::Batch others;
    others.put("removal_test_other", "1");
    const auto before = keyDb()->getPrefix("");
    KeyDB::setSeam([&](KeyDB::Access access, const std::string& key) {
        return access == KeyDB::Access::Read && key == recordKey(a.id) ? KeyDB::Fate::Fail : KeyDB::Fate::Go;
    });
    EXPECT_THROW(db.delWith(a.id, OctStr(), true, others), std::exception);
    KeyDB::setSeam({});
    EXPECT_EQ(keyDb()->getPrefix(""), before);

    // Unreadable: not JSON, and an array with an element that cannot be read.
    json undecodable = db.convertCertificateInfoToJson(b);
    undecodable["status"] = "not a number";
    const std::string texts[] = {"not json",
                                 json::array({db.convertCertificateInfoToJson(a), undecodable}).dump(4)};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 20));
        ASSERT_TRUE(db.put(a));
        ASSERT_TRUE(db.put(b));
        keyDb()->put(recordKey(a.id), text);
        db.delWith(a.id, OctStr(), true, others);
        bool found = true;
        for (const std::string& key : {recordKey(a.id), oerKey(a.certificate), oerKey(b.certificate)}) {
            rawRecord(key, &found);
            EXPECT_FALSE(found) << key;
        }
        EXPECT_EQ(rawRecord(oerKey(other.certificate)), other.hashedId8.hexlify());
        EXPECT_EQ(rawRecord("removal_test_other"), "1");
        keyDb()->del("removal_test_other");
    }
}

TEST_F(DatabaseTest, DefaultsAndBadMembers)
{
    const CertificateInfo info = buildCertificateInfo(realCertificate(), false);
    json object = db.convertCertificateInfoToJson(info);
    object.erase("status");
    object.erase("verification_public_key_point");
    object["verification_public_key_curve"] = 3;
    object["verification_public_key_form"] = 4;
    const CertificateInfo read = db.convertJsonToCertificateInfo(object);
    EXPECT_EQ(read.status, ResultCode::NotYetVerified);
    EXPECT_TRUE(read.verificationPublicKey.point.empty());
    EXPECT_EQ(read.verificationPublicKey.curve, kovra::EccCurve::NISTP256);
    EXPECT_EQ(read.verificationPublicKey.form, kovra::EccCurvePointForm::X_ONLY);
    EXPECT_EQ(read.id, kRealId);

    // Members of the wrong type (or range) skip their element; the others are read.
    const json good = db.convertCertificateInfoToJson(info);
    std::vector<json> bad;
    for (const auto& [name, value] : std::vector<std::pair<std::string, json>>{
             {"status", "10"}, {"status", 1.5}, {"status", 4294967296ll}, {"id", -1}, {"start_time", 4294967296ll},
             {"is_trust_anchor", 1}, {"certificate", 5}, {"certificate", "00"}, {"verification_public_key_form", 1}}) {
        json element = good;
        element[name] = value;
        bad.push_back(element);
    }
    quern_test::CapturedLog log(spdlog::level::warn);
    for (const auto& element : bad) {
        const auto read = db.parseJsonString(json::array({element, good}).dump());
        ASSERT_EQ(read.size(), 1u) << element.dump();
        EXPECT_EQ(read[0].id, kRealId);
    }
    EXPECT_NE(log.text().find("Failed to load certificate info data stored in db."), std::string::npos);
    EXPECT_TRUE(db.parseJsonString("{}").empty());
    EXPECT_THROW(db.parseJsonString("not json"), std::exception);
}

TEST_F(DatabaseTest, MissingRecordReadsEmptyWithoutLogging)
{
    quern_test::CapturedLog log(spdlog::level::trace);
    EXPECT_TRUE(db.get(0x0102030405060708ull).empty());
    EXPECT_TRUE(db.getCertificateInfoOnlyOER(0x0102030405060708ull).empty());
    EXPECT_EQ(db.findHashedId8By(realCertificate()), 0u);
    EXPECT_EQ(log.text().find("0102030405060708"), std::string::npos) << log.text();
}

// One bad record does not stop the start: the cache comes up with every readable certificate and
// says what it skipped.
TEST_F(DatabaseTest, BadRecordsAreSkippedAtStart)
{
    const auto certs = certificateVariants(3);
    const CertificateInfo good = buildCertificateInfo(certs[0], true);
    ASSERT_TRUE(db.put(good));
    const CertificateInfo second = buildCertificateInfo(certs[1], false);
    const CertificateInfo third = buildCertificateInfo(certs[2], false);
    auto db_ = keyDb();
    db_->put(recordKey(second.id), "not json");
    db_->put("cert_info_hashed_id:XYZ", "[]");
    db_->put("cert_info_hashed_id:01", "[]");
    json undecodable = db.convertCertificateInfoToJson(third);
    undecodable["certificate"] = "8003";
    db_->put(recordKey(third.id), json::array({undecodable}).dump());
    json elsewhere = db.convertCertificateInfoToJson(second);  // filed under another id
    db_->put(recordKey(0x1111111111111111ull), json::array({elsewhere}).dump());

    quern_test::CapturedLog log(spdlog::level::warn);
    CertificateCache cache(dbPath());
    EXPECT_EQ(cache.getAllHashedId8(), (std::set<std::uint64_t>{0, good.id}));
    ASSERT_EQ(cache.get(good.id).size(), 1u);
    EXPECT_EQ(cache.get(good.id)[0].status, ResultCode::Verified);
    EXPECT_TRUE(cache.isPersistent(good.id));
    for (const auto* what : {"bad key", "unreadable certificate record", "another HashedId8",
                             "Failed to load certificate info data stored in db."})
        EXPECT_NE(log.text().find(what), std::string::npos) << what << "\n" << log.text();
}

// A record written while an explicit certificate under an issuer on another curve was hashed with
// its issuer's algorithm moves at a start under the certificate's digest: the new record, its OER
// index and the old record's removal are one write. Cut off there (a failing write or a power cut
// at any of them), the next start finds the station as before and moves it then; a store where an
// earlier start wrote the new record but not the index gets its index repaired.
TEST_F(DatabaseTest, AMoveUnderTheDigestIsOneWrite)
{
    using kovra::KeyDB;
    const auto root = testpki::CertBuilder::root(testpki::Curve::BrainpoolP384r1).build();
    const auto ca = testpki::CertBuilder::ca(root).curve(testpki::Curve::NistP256).build();
    const testpki::Bytes former = testpki::digest(testpki::Hash::Sha384, ca->canonicalOer);
    const std::uint64_t formerId = kovra::v2x_base::convertHashedId8ToInt(oct(testpki::hashedId8(former)));
    const std::uint64_t id = kovra::v2x_base::convertHashedId8ToInt(oct(ca->hashedId8()));
    // The store as the older digest left it; with `halfMoved` the new record written as well.
    const auto writeOld = [&](bool halfMoved) {
        ASSERT_TRUE(db.clear());
        CertificateInfo info = buildCertificateInfo(oct(ca->oer), false);
        CertificateInfo moved = info;
        moved.formerId = formerId;
        info.hashedCertificate = oct(former);
        info.hashedId10 = oct(testpki::hashedId10(former));
        info.hashedId8 = oct(testpki::hashedId8(former));
        info.hashedId3 = oct(testpki::hashedId3(former));
        info.id = formerId;
        ASSERT_TRUE(db.put(info));
        if (halfMoved) {
            keyDb()->put(recordKey(id), json::array({db.convertCertificateInfoToJson(moved)}).dump(4));
        }
    };
    bool found = false;
    const auto movedWhole = [&] {
        rawRecord(recordKey(id), &found);
        EXPECT_TRUE(found);
        rawRecord(recordKey(formerId), &found);
        EXPECT_FALSE(found);
        EXPECT_EQ(rawRecord(oerKey(oct(ca->oer))), oct(ca->hashedId8()).hexlify());
    };

    writeOld(true);
    db.loadAll();
    movedWhole();

    // The writes of a move.
    std::vector<std::string> writes;
    writeOld(false);
    KeyDB::setSeam([&](KeyDB::Access access, const std::string& key) {
        if (access != KeyDB::Access::Read)
            writes.push_back(key);
        return KeyDB::Fate::Go;
    });
    db.loadAll();
    KeyDB::setSeam({});
    movedWhole();
    ASSERT_FALSE(writes.empty());
    for (std::size_t k = 0; k < writes.size(); ++k) {
        for (const KeyDB::Fate fate : {KeyDB::Fate::Fail, KeyDB::Fate::Lose}) {
            SCOPED_TRACE(testing::Message() << (fate == KeyDB::Fate::Fail ? "failing" : "cut before") << " write "
                                            << k << " (" << writes[k] << ")");
            writeOld(false);
            const auto before = keyDb()->getPrefix("");
            std::size_t seen = 0;
            KeyDB::setSeam([&](KeyDB::Access access, const std::string&) {
                if (access == KeyDB::Access::Read)
                    return KeyDB::Fate::Go;
                const std::size_t index = seen++;
                if (fate == KeyDB::Fate::Fail)
                    return index == k ? fate : KeyDB::Fate::Go;
                return index >= k ? fate : KeyDB::Fate::Go;
            });
            db.loadAll();
            KeyDB::setSeam({});
            EXPECT_EQ(keyDb()->getPrefix(""), before);
            db.loadAll();
            movedWhole();
        }
    }
}

}  // namespace
