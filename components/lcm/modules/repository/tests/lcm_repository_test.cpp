/*
 * Checks LcmRepository against a real key database in a temporary directory, both through its own
 * getters and by looking at the raw bytes of each record. Tests plant damaged or foreign records
 * with putRaw, make chosen accesses fail with KeyDB::setSeam, and reopen the database with
 * KeyDB::reset. The expected keys and bytes are written out literally, so a change of the stored
 * format fails here even when setter and getter still agree with each other. The seam and the
 * database are shared by the whole process, so a test removes its seam before it checks the
 * outcome.
 */
#include "repository/lcm_repository.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "keydb_damage.h"
#include "keydb_seams.h"
#include "quern/keydb.h"
#include "test_support.h"

using namespace kovra;
using namespace kovra::lcm;

namespace {

// Gives each test its own directory and a key database that no earlier test has left open.
class LcmRepositoryTest : public ::testing::Test {
protected:
    void SetUp() override { KeyDB::reset(); }
    // Runs before the member dir is destroyed, so the database is closed while its directory still
    // exists.
    void TearDown() override { KeyDB::reset(); }

    // The raw stored value of a key as upper-case hex, or "<none>".
    std::string stored(const std::string& key)
    {
        int status = 0;
        const std::string value = KeyDB::inst(path())->get(key, status);
        if (status != 0)
            return "<none>";
        // Built with the explicit size, so that zero bytes inside a value are kept.
        return OctStr(value.data(), static_cast<OctStr::size_type>(value.size())).hexlify();
    }
    // Goes past LcmRepository, for records that it would not write itself: damaged ones and those
    // of other components.
    void putRaw(const std::string& key, const std::string& value) { KeyDB::inst(path())->put(key, value); }

    std::string path() const { return dir.path() + "/data"; }
    quern_test::TempDir dir;
};

// The hex of the characters themselves: "id8" gives "696438". For values already stored as hex
// text this means a second encoding, so "01AB" is expected as "30314142".
std::string hexOf(const std::string& text)
{
    return OctStr(text.data(), static_cast<OctStr::size_type>(text.size())).hexlify();
}

}  // namespace

// Calls the getters on a database without records and expects a default from each, never an error.
TEST_F(LcmRepositoryTest, EmptyDatabaseGivesDefaults)
{
    LcmRepository repo(path());
    EXPECT_EQ(repo.getRepositoryPath(), path());
    EXPECT_EQ(repo.getLcmState(), LcmState::BEFORE_INITIALIZATION);
    EXPECT_EQ(repo.getCmiStageStatus(CmiStage::ENROLL), CmiInstallStatus::NOT_DOWNLOADED);
    // NONE comes from the missing record; the cached type, which is PSEUDONYM at this point, is
    // not what this getter answers.
    EXPECT_EQ(repo.getEeCertType(), EeCertType::NONE);
    EXPECT_FALSE(repo.isCertRequested());
    EXPECT_FALSE(repo.isDuringCtlUpdate());
    EXPECT_FALSE(repo.isReceivedLocked());
    EXPECT_EQ(repo.getNextDlTime(), 0u);
    EXPECT_EQ(repo.getCrlRetryCount(), 0u);
    EXPECT_EQ(repo.getLastCrlRequestTime(), 0u);
    EXPECT_EQ(repo.getReEnrollNextDlTime(), 0u);
    EXPECT_TRUE(repo.getRequestHash().empty());
    EXPECT_TRUE(repo.getCtlHash().empty());
    EXPECT_TRUE(repo.getCrlOer().empty());
    EXPECT_TRUE(repo.getDownloadedCertIds(DownloadedCertType::EE).empty());
    EXPECT_EQ(repo.getLastUpdatedTime(0xa000), 0u);
    EXPECT_EQ(repo.getScmsInfo(), ScmsInfo{});
    EXPECT_TRUE(repo.findDownloadedCertsWithIvalue(163).empty());
    EXPECT_TRUE(repo.getDcUrl().empty());
    EXPECT_EQ(repo.getCanonicalCmh(), 0u);
    EXPECT_TRUE(repo.getCanonicalPublicKey().empty());
    // Comes last to show that none of the reads above created a record.
    EXPECT_TRUE(repo.getAllKeys().empty());
}

// Every record's key and value bytes.
TEST_F(LcmRepositoryTest, KeysAndByteLayouts)
{
    LcmRepository repo(path());
    // One setter call, the key it must write and the record's expected bytes in hex.
    struct Row {
        std::function<void()> set;
        std::string key;
        std::string hex;
    };
    // The enum values appear as stored numbers, so renumbering an enumerator fails here. The keys
    // of certificate ids are built with an explicit length of 9 because the type is a raw last
    // byte, which is zero for ELECTOR. The empty ScmsInfo is 26 zero bytes, hence 52 digits.
    // Batches and the canonical key go through hexOf because their records hold hex text; hashes
    // and the CSR are raw bytes.
    const Row rows[] = {
        {[&] { repo.setLcmState(LcmState::AUTHORISED_FOR_SERVICE); }, "lcm_state", "04"},
        {[&] { repo.setCmiStageStatus(CmiStage::DOWNLOAD_CERTIFICATE, CmiInstallStatus::INSTALLED); },
         "cmi_stage_status[12]", "03"},
        {[&] { repo.setCmiStageStatus(CmiStage::UPDATE_CTL, CmiInstallStatus::DOWNLOADED); }, "cmi_stage_status[3]",
         "02"},
        {[&] { repo.setEeCertType(EeCertType::APPLICATION); }, "cert_type", "02"},
        {[&] { repo.setCertRequested(true); }, "cert_requested", ""},
        {[&] { repo.setPcZipOer(163, OctStr{0x01, 0xAB}); }, "pseudonym_cert_zip_oer_00A3", hexOf("01AB")},
        {[&] { repo.setAcZipOer(0xBEEF, OctStr{0xff}); }, "application_cert_zip_oer_BEEF", hexOf("FF")},
        {[&] { repo.setNextDlTime(0x01020304); }, "next_dl_time", "01020304"},
        {[&] { repo.setRequestHash(OctStr{0x00, 0x11, 0x22}); }, "request_hash", "001122"},
        {[&] { repo.setCrlOer(OctStr{0xC0}); }, "crl_str", "C0"},
        {[&] { repo.setLastCrlRequestTime(7); }, "crl_request_time", "00000007"},
        {[&] { repo.setCrlRetryCount(0xFFFFFFFF); }, "crl_retry_count", "FFFFFFFF"},
        {[&] { repo.setDownloadedCertIds(DownloadedCertType::EE, {0x0102030405060708ULL}); },
         std::string("cert_ids\x07", 9), "0102030405060708"},
        {[&] { repo.setDownloadedCertIds(DownloadedCertType::ELECTOR, {1, 0xFFFFFFFFFFFFFFFFULL}); },
         std::string("cert_ids\0", 9), "0000000000000001FFFFFFFFFFFFFFFF"},
        {[&] { repo.setDownloadedCertIds(DownloadedCertType::RCA, {}); }, std::string("cert_ids\x01", 9), ""},
        {[&] { repo.setLastUpdatedTime(0xa000, 0x11223344); }, "updated_time40960", "11223344"},
        {[&] { repo.setLastUpdatedTime(0xe000, 1); }, "updated_time57344", "00000001"},
        {[&] { repo.setRcaId8("id8"); }, "ectl_rca_id8", hexOf("id8")},
        {[&] { repo.setDcUrl("https://dc"); }, "dc_url", hexOf("https://dc")},
        {[&] { repo.setRaUrl("ra"); }, "ra_url", hexOf("ra")},
        {[&] { repo.setMaUrl("ma"); }, "ma_url", hexOf("ma")},
        {[&] { repo.setReEnrollmentCsr(OctStr{0x30, 0x00}); }, "re_enroll_csr", "3000"},
        {[&] { repo.setReEnrollRequestHash(OctStr{0xAA}); }, "re_enroll_hash", "AA"},
        {[&] { repo.setReEnrollNextDlTime(256); }, "next_enroll_time", "00000100"},
        {[&] { repo.setScmsInfo(ScmsInfo{}); }, "scms_info", std::string(52, '0')},
        {[&] { repo.setCanonicalCmh(0x80000001); }, "canonical_cmh", "80000001"},
        {[&] { repo.setCanonicalPublicKey(OctStr{0x01, 0xAB}); }, "canonical_pub_key", hexOf("01AB")},
        {[&] { repo.setRequestScmh(2); }, "req_scmh", "00000002"},
        {[&] { repo.setAuthCertCmh(3); }, "auth_cert_cmh", "00000003"},
        {[&] { repo.setDuringCtlUpdate(true); }, "only_ctl", ""},
        {[&] { repo.setCtlHash(OctStr{0xDE, 0xAD}); }, "ctl_hash", "DEAD"},
        {[&] { repo.setReceivedLocked(true); }, "receive_lock", ""},
    };
    for (const auto& row : rows) {
        row.set();
        EXPECT_EQ(stored(row.key), row.hex) << row.key;
        // Ties the writing to the deleting: a key that a setter writes but isLifecycleKey does not
        // know would survive deleteAll.
        EXPECT_TRUE(LcmRepository::isLifecycleKey(row.key)) << row.key;
    }

    // and they read back
    EXPECT_EQ(repo.getLcmState(), LcmState::AUTHORISED_FOR_SERVICE);
    // Stages 12 and 3 were both written above; each has its own record, so the later one has not
    // replaced this.
    EXPECT_EQ(repo.getCmiStageStatus(CmiStage::DOWNLOAD_CERTIFICATE), CmiInstallStatus::INSTALLED);
    EXPECT_EQ(repo.getEeCertType(), EeCertType::APPLICATION);
    EXPECT_TRUE(repo.isCertRequested());
    EXPECT_EQ(repo.getNextDlTime(), 0x01020304u);
    EXPECT_EQ(repo.getRequestHash(), (OctStr{0x00, 0x11, 0x22}));
    EXPECT_EQ(repo.getCrlOer(), (OctStr{0xC0}));
    EXPECT_EQ(repo.getLastCrlRequestTime(), 7u);
    EXPECT_EQ(repo.getCrlRetryCount(), 0xFFFFFFFFu);
    EXPECT_EQ(repo.getDownloadedCertIds(DownloadedCertType::EE), (std::vector<std::uint64_t>{0x0102030405060708ULL}));
    EXPECT_EQ(repo.getDownloadedCertIds(DownloadedCertType::ELECTOR),
              (std::vector<std::uint64_t>{1, 0xFFFFFFFFFFFFFFFFULL}));
    // This record exists but is empty, and reads the same as a missing one.
    EXPECT_TRUE(repo.getDownloadedCertIds(DownloadedCertType::RCA).empty());
    EXPECT_EQ(repo.getLastUpdatedTime(0xa000), 0x11223344u);
    EXPECT_EQ(repo.getRcaId8(), "id8");
    EXPECT_EQ(repo.getDcUrl(), "https://dc");
    EXPECT_EQ(repo.getRaUrl(), "ra");
    EXPECT_EQ(repo.getMaUrl(), "ma");
    EXPECT_EQ(repo.getReEnrollmentCsr(), (OctStr{0x30, 0x00}));
    EXPECT_EQ(repo.getReEnrollRequestHash(), (OctStr{0xAA}));
    EXPECT_EQ(repo.getReEnrollNextDlTime(), 256u);
    EXPECT_EQ(repo.getCanonicalCmh(), 0x80000001u);
    EXPECT_EQ(repo.getCanonicalPublicKey(), (OctStr{'0', '1', 'A', 'B'}));  // the text, not the key bytes
    EXPECT_EQ(repo.getRequestScmh(), 2u);
    EXPECT_EQ(repo.getAuthCertCmh(), 3u);
    EXPECT_TRUE(repo.isDuringCtlUpdate());
    EXPECT_EQ(repo.getCtlHash(), (OctStr{0xDE, 0xAD}));
    EXPECT_TRUE(repo.isReceivedLocked());
}

// Follows one flag through clearing, setting twice and clearing again, looking at the record each
// time.
TEST_F(LcmRepositoryTest, FlagsArePresenceOnly)
{
    LcmRepository repo(path());
    repo.setCertRequested(false);  // no record: nothing written
    EXPECT_EQ(stored("cert_requested"), "<none>");
    repo.setCertRequested(true);
    // Setting a set flag again changes nothing: the record is still there and still empty.
    repo.setCertRequested(true);
    EXPECT_EQ(stored("cert_requested"), "");
    EXPECT_TRUE(repo.isCertRequested());
    repo.setCertRequested(false);
    EXPECT_EQ(stored("cert_requested"), "<none>");
    EXPECT_FALSE(repo.isCertRequested());

    putRaw("receive_lock", "any bytes");  // the value is never looked at
    // A second object on the same path sees the planted record, since flags are read from the
    // database at each call.
    LcmRepository other(path());
    EXPECT_TRUE(other.isReceivedLocked());
}

// Follows the cached type through each way it can change or stay: the default, a successful set, a
// refused set, a read of the record and the deletion of all records.
TEST_F(LcmRepositoryTest, BatchesAreFoundByTheCachedCertificateType)
{
    LcmRepository repo(path());
    repo.setPcZipOer(163, OctStr{0x01, 0xAB});
    repo.setPcZipOer(163, OctStr{0x01, 0xAC});  // overwritten
    // No type has been set yet, so the pseudonym default decides the key.
    auto found = repo.findDownloadedCertsWithIvalue(163);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], (OctStr{'0', '1', 'A', 'C'}));  // the stored hex text, not decoded
    // The next i-value has its own key and no record.
    EXPECT_TRUE(repo.findDownloadedCertsWithIvalue(164).empty());

    // Planted under the same i-value as the pseudonym batch, so that the answer shows which of the
    // two keys was used.
    putRaw("application_cert_zip_oer_00A3", "FF");
    repo.setEeCertType(EeCertType::APPLICATION);
    found = repo.findDownloadedCertsWithIvalue(163);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], (OctStr{'F', 'F'}));

    // a type whose record is refused is not taken
    KeyDB::setSeam([](KeyDB::Access access, const std::string& key) {
        // Refuses only writes of the type's record; all other accesses go through.
        return access == KeyDB::Access::Write && key == "cert_type" ? KeyDB::Fate::Fail : KeyDB::Fate::Go;
    });
    EXPECT_FALSE(repo.setEeCertType(EeCertType::PSEUDONYM));
    KeyDB::setSeam({});
    // Still the application batch. Had the refused PSEUDONYM been cached, this would be the text
    // "01AC".
    EXPECT_EQ(repo.findDownloadedCertsWithIvalue(163)[0], (OctStr{'F', 'F'}));

    repo.setEeCertType(EeCertType::IDENTIFICATION);
    // Batches of both kinds exist for 163, but this type has no batch key, so nothing is found.
    EXPECT_TRUE(repo.findDownloadedCertsWithIvalue(163).empty());

    // the cached type follows a read of the record, and survives the record's deletion
    putRaw("cert_type", std::string(1, '\x02'));
    // The record now says 2, application, but a new object does not read it on its own.
    LcmRepository fresh(path());
    EXPECT_EQ(fresh.findDownloadedCertsWithIvalue(163)[0], (OctStr{'0', '1', 'A', 'C'}));  // built as pseudonym
    // This read is what switches the cached type, as the next line shows.
    EXPECT_EQ(fresh.getEeCertType(), EeCertType::APPLICATION);
    EXPECT_EQ(fresh.findDownloadedCertsWithIvalue(163)[0], (OctStr{'F', 'F'}));
    EXPECT_TRUE(fresh.deleteAll());
    // The record is gone, so the getter answers NONE, yet the cached type is untouched.
    EXPECT_EQ(fresh.getEeCertType(), EeCertType::NONE);
    fresh.setAcZipOer(5, OctStr{0x02});
    EXPECT_EQ(fresh.findDownloadedCertsWithIvalue(5).size(), 1u);  // still application
}

// Compares the record byte by byte and then as a value read back.
TEST_F(LcmRepositoryTest, ScmsInfoRoundTrip)
{
    LcmRepository repo(path());
    repo.setScmsInfo(ScmsInfo{});
    // Two entries of three four-byte lengths and one type byte: 2 * 13 = 26 bytes, two digits
    // each.
    EXPECT_EQ(stored("scms_info").size(), 52u);  // 26 bytes
    // Chosen for the edges: a zero byte inside an id and inside a url, which a C string would cut
    // short, empty fields, and the largest type value.
    const ScmsInfo info{{OctStr{0x00, 0x01}, "ra", "https://ra", 5}, {OctStr{}, "", std::string("a\0b", 3), 255}};
    repo.setScmsInfo(info);
    // In order: id length 2 and its bytes, name length 2, url length 10 (0000000A), type 05; then
    // two zero lengths, a url of length 3 with its zero byte in the middle, and type FF.
    EXPECT_EQ(stored("scms_info"), "00000002" "0001" "00000002" + hexOf("ra") + "0000000A" + hexOf("https://ra") +
                                       "05" "00000000" "00000000" "00000003" "610062" "FF");
    EXPECT_EQ(repo.getScmsInfo(), info);
}

// Damaged records are read without harm: a short number reads as 0, a lying length or an incomplete
// id is dropped with a warning.
TEST_F(LcmRepositoryTest, DamagedRecords)
{
    putRaw("lcm_state", "");
    // Two bytes where four are needed: the expected answer is 0, not 0x0102 made from what is
    // there.
    putRaw("next_dl_time", std::string("\x01\x02", 2));
    // Twelve bytes: one whole id and four bytes of a second.
    putRaw(std::string("cert_ids\x07", 9), std::string("\x01\x02\x03\x04\x05\x06\x07\x08\xAA\xBB\xCC\xDD", 12));
    // The first length claims almost 4 GiB while one byte follows. The reader must refuse it
    // before allocating anything of that size.
    putRaw("scms_info", std::string("\xFF\xFF\xFF\xF0", 4) + "x");
    putRaw("canonical_cmh", std::string("\x01", 1));
    LcmRepository repo(path());
    // Must exist before the reads below, whose warnings it is to catch.
    quern_test::CapturedLog log;
    EXPECT_EQ(repo.getLcmState(), LcmState::BEFORE_INITIALIZATION);
    EXPECT_EQ(repo.getNextDlTime(), 0u);
    EXPECT_EQ(repo.getCanonicalCmh(), 0u);
    // The whole id is kept; only the incomplete one is dropped.
    EXPECT_EQ(repo.getDownloadedCertIds(DownloadedCertType::EE), (std::vector<std::uint64_t>{0x0102030405060708ULL}));
    EXPECT_NE(log.text().find("ignoring the last 4"), std::string::npos) << log.text();
    EXPECT_EQ(repo.getScmsInfo(), ScmsInfo{});
    EXPECT_NE(log.text().find("Record scms_info is damaged"), std::string::npos) << log.text();
    // a field one byte short is damaged just the same; fields missing at the end read as empty
    putRaw("scms_info", std::string("\0\0\0\x03" "ab", 6));
    LcmRepository again(path());
    // Length 3 with two bytes left: the whole value falls back to its default, with no partial id.
    EXPECT_EQ(again.getScmsInfo(), ScmsInfo{});
    putRaw("scms_info", std::string("\0\0\0\x02" "ab", 6));
    LcmRepository third(path());
    // Length 2 with exactly two bytes left is good, and the record may end there: name, url and
    // type of the first entry and all of the second stay at their defaults.
    EXPECT_EQ(third.getScmsInfo().first.id, (OctStr{'a', 'b'}));
    EXPECT_EQ(third.getScmsInfo().second, CaInfo{});
}

// Fills the database with lifecycle and foreign records side by side and expects exactly the
// foreign ones to be left.
TEST_F(LcmRepositoryTest, DeleteAllRemovesTheLifecycleRecordsOnly)
{
    LcmRepository repo(path());
    repo.setLcmState(LcmState::REVOKED);
    repo.setCmiStageStatus(CmiStage::ENROLL, CmiInstallStatus::INSTALLED);
    repo.setCmiStageStatus(CmiStage::UPDATE_CRL, CmiInstallStatus::INSTALLED);
    repo.setEeCertType(EeCertType::PSEUDONYM);
    repo.setCertRequested(true);
    repo.setPcZipOer(163, OctStr{1});
    repo.setNextDlTime(1);
    repo.setDownloadedCertIds(DownloadedCertType::EE, {1});
    repo.setLastUpdatedTime(0xa000, 1);
    repo.setScmsInfo(ScmsInfo{});
    repo.setCanonicalCmh(9);
    repo.setCanonicalPublicKey(OctStr{1});
    repo.setDuringCtlUpdate(true);
    repo.setReceivedLocked(true);
    repo.setCtlHash(OctStr{1});
    // records of other components in the same database
    const std::vector<std::string> others = {"cmh:5", "cf:2147483649", "enrollment_cmh", "excluded_cmhs",
                                             "loaded_i_list:", "downloaded_i_list:", "sign_expansion_key",
                                             "ecies_caterpillar_cmh", "rca_pem", "rca_pem_hashedid8",
                                             "cmi_stage_status", "updated_time_x", "cert_ids_long",
                                             "pseudonym_cert_zip_oer_0a3x", "lcm_state2"};
    // The last five names are near misses of lifecycle keys: a family name without its variable
    // part, wrong characters or too many after a prefix, lower-case hex digits, and a fixed key
    // with one character more. A test by prefix alone would delete them.
    for (const auto& key : others)
        putRaw(key, "v");

    EXPECT_TRUE(repo.deleteAll());
    std::vector<std::string> left = repo.getAllKeys();
    // Both lists are sorted, so the comparison does not depend on the order in which the keys are
    // listed.
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected = others;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
    EXPECT_EQ(repo.getLcmState(), LcmState::BEFORE_INITIALIZATION);
    EXPECT_EQ(repo.getCmiStageStatus(CmiStage::ENROLL), CmiInstallStatus::NOT_DOWNLOADED);
    EXPECT_FALSE(repo.isReceivedLocked());
    // the canonical key's handle goes with every other handle in the resets that clear this store
    EXPECT_EQ(repo.getCanonicalCmh(), 0u);

    // deleteKeys is not limited to lifecycle keys, and a key without a record does not make it
    // fail.
    EXPECT_TRUE(repo.deleteKeys({"cmh:5", "absent"}));
    EXPECT_EQ(stored("cmh:5"), "<none>");
}

// A store whose records cannot all be listed (a table that does not read) is not cleared: the
// deletion fails and deletes nothing, instead of passing for a cleared store.
TEST_F(LcmRepositoryTest, DeleteAllFailsWhenTheRecordsCannotBeListed)
{
    {
        LcmRepository repo(path());
        // the first table's one record sorts before the key ids that an opening reads
        repo.setAcZipOer(163, OctStr{1});
        // Each flush puts the records written so far into a table file of its own, so one table
        // can be damaged while the other stays readable.
        quern_test::flushToTable(path());
        ASSERT_TRUE(repo.setLcmState(LcmState::AUTHORISED_FOR_SERVICE));
        quern_test::flushToTable(path());
        // Closes the database, so that the later repository works from the files, damage included.
        KeyDB::reset();
    }
    const auto tables = quern_test::tableFiles(path());
    // The setup depends on this: with a single table, the damage would hit the state record as
    // well.
    ASSERT_EQ(tables.size(), 2u);
    quern_test::spoilFirstBlock(tables[0]);
    LcmRepository repo(path());
    EXPECT_FALSE(repo.deleteAll());
    // The state record could have been deleted, as its table is readable; that it is still there
    // shows that nothing was deleted after the failed listing.
    EXPECT_NE(stored("lcm_state"), "<none>");  // in the table that reads
}

TEST_F(LcmRepositoryTest, RecordsSurviveClosingTheDatabase)
{
    {
        LcmRepository repo(path());
        repo.setLcmState(LcmState::WAITING_FOR_AUTHORISATION);
        repo.setCmiStageStatus(CmiStage::REQUEST_CERTIFICATE, CmiInstallStatus::INSTALLED);
        repo.setRequestHash(OctStr{1, 2, 3});
        repo.setReceivedLocked(true);
        repo.setLastUpdatedTime(0xb000, 77);
    }
    // Without this the next repository would share the database that is still open, and the test
    // would say nothing about what was stored on disk.
    KeyDB::reset();
    LcmRepository repo(path());
    EXPECT_EQ(repo.getLcmState(), LcmState::WAITING_FOR_AUTHORISATION);
    EXPECT_EQ(repo.getCmiStageStatus(CmiStage::REQUEST_CERTIFICATE), CmiInstallStatus::INSTALLED);
    EXPECT_EQ(repo.getRequestHash(), (OctStr{1, 2, 3}));
    EXPECT_TRUE(repo.isReceivedLocked());
    EXPECT_EQ(repo.getLastUpdatedTime(0xb000), 77u);
}

// The records that decide what a start does (the reset's mark, the lifecycle state, the canonical
// key's handle) are each one write with its sync after it: nothing more, no take-back of its own
// when it fails (the key database takes back a write it answered as failed).
TEST_F(LcmRepositoryTest, RecordsThatDecideAStartAreOneSyncedWrite)
{
    LcmRepository repo(path());
    // A key and the call that must write or delete that one record and nothing else.
    struct Row {
        const char* key;
        std::function<bool()> write;
    };
    // The order matters: the second row removes the mark that the first has set, so there is a
    // record to remove.
    const Row rows[] = {
        {"hard_reset_under_way", [&] { return repo.setResetUnderWay(true); }},
        {"hard_reset_under_way", [&] { return repo.setResetUnderWay(false); }},
        {"lcm_state", [&] { return repo.setLcmState(LcmState::AUTHORISED_FOR_SERVICE); }},
        {"canonical_cmh", [&] { return repo.setCanonicalCmh(7); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.key);
        std::vector<std::string> events;
        {
            // The log covers the successful call only; its scope ends before the seam is set.
            quern_test::WriteLog log;
            EXPECT_TRUE(row.write());
            events = log.events();
        }
        // Exactly two events: a second record, a missing sync or a sync before the write would
        // each fail here.
        EXPECT_EQ(events, (std::vector<std::string>{row.key, "sync"}));
        const std::string before = stored(row.key);
        // Everything but reads fails, so the row that deletes the mark is covered as well as those
        // that write.
        KeyDB::setSeam([](KeyDB::Access access, const std::string&) {
            return access == KeyDB::Access::Read ? KeyDB::Fate::Go : KeyDB::Fate::Fail;
        });
        EXPECT_FALSE(row.write());
        KeyDB::setSeam({});
        // After the failed call the record, or its absence, is the same as after the successful
        // one.
        EXPECT_EQ(stored(row.key), before);
    }
}

// The hard reset's mark outlives the deletion of every lifecycle record and tells whether it was
// written or removed; the canonical key's two records go together.
TEST_F(LcmRepositoryTest, TheResetMarkAndTheCanonicalRecords)
{
    LcmRepository repo(path());
    EXPECT_FALSE(repo.isResetUnderWay());
    EXPECT_TRUE(repo.setResetUnderWay(true));
    repo.setLcmState(LcmState::AUTHORISED_FOR_SERVICE);
    EXPECT_TRUE(repo.deleteAll());
    // The state went and the mark stayed, because the mark's key is no lifecycle key.
    EXPECT_EQ(repo.getAllKeys(), std::vector<std::string>{"hard_reset_under_way"});
    // Asked through a new object, so the answer comes from the database and not from something the
    // first object remembers.
    EXPECT_TRUE(LcmRepository(path()).isResetUnderWay());
    EXPECT_TRUE(repo.setResetUnderWay(false));
    EXPECT_FALSE(LcmRepository(path()).isResetUnderWay());

    // a write or a deletion that fails is reported, and the record stays as it was
    for (KeyDB::Access failing : {KeyDB::Access::Write, KeyDB::Access::Delete}) {
        // For a failing write the mark is first removed and then set in vain; for a failing delete
        // it is first set and then removed in vain.
        const bool set = failing == KeyDB::Access::Write;
        EXPECT_TRUE(repo.setResetUnderWay(!set));
        KeyDB::setSeam([failing](KeyDB::Access access, const std::string&) {
            // Only the kind of access under test fails, so the other direction, used to prepare
            // the state, is not affected.
            return access == failing ? KeyDB::Fate::Fail : KeyDB::Fate::Go;
        });
        EXPECT_FALSE(repo.setResetUnderWay(set));
        KeyDB::setSeam({});
        // The mark must still be what the preparation left, the opposite of what the failed call
        // asked for.
        EXPECT_EQ(LcmRepository(path()).isResetUnderWay(), !set);
    }

    repo.setCanonicalCmh(9);
    repo.setCanonicalPublicKey(OctStr{1});
    repo.setCtlHash(OctStr{2});
    EXPECT_TRUE(repo.deleteCanonicalKeyRecords());
    EXPECT_EQ(stored("canonical_cmh"), "<none>");
    EXPECT_EQ(stored("canonical_pub_key"), "<none>");
    // A neighbouring record as a control: only the canonical key's two records go.
    EXPECT_NE(stored("ctl_hash"), "<none>");
}

// An acknowledged request and a downloaded batch are each one write: one failing at any of its
// records leaves all of them as they were; one written holds all of them.
TEST_F(LcmRepositoryTest, ARequestsAnswerAndABatchAreEachOneWrite)
{
    LcmRepository repo(path());
    // Starting values that differ from those written below, so that a record left as it was can be
    // told from one that was written or lost.
    repo.setNextDlTime(7);
    repo.setRequestHash(OctStr{0x01});
    struct Row {
        const char* name;
        std::function<bool()> record;
        std::map<std::string, std::string> after;
    };
    // The request comes first because it sets the requested flag, which the batch then has to
    // clear.
    const Row rows[] = {
        {"request", [&] { return repo.recordCertRequest(0x01020304, OctStr{0xAA, 0xBB}); },
         {{"next_dl_time", "01020304"}, {"request_hash", "AABB"}, {"cert_requested", ""}}},
        {"batch", [&] { return repo.recordPseudonymBatch(163, OctStr{0x01, 0xAB}, 0x05060708); },
         {{"pseudonym_cert_zip_oer_00A3", hexOf("01AB")}, {"next_dl_time", "05060708"}, {"cert_requested", "<none>"}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::map<std::string, std::string> before;
        for (const auto& [key, value] : row.after)
            before[key] = stored(key);
        // Fails each of the three records in turn, as the first, second and third change of the
        // call.
        for (std::size_t k = 0; k < row.after.size(); ++k) {
            // Starts again at 0 for every attempt; it counts the writes and deletions of this one
            // call.
            std::size_t seen = 0;
            KeyDB::setSeam([&](KeyDB::Access access, const std::string&) {
                // Reads are passed through uncounted, so k refers to changes only.
                if (access == KeyDB::Access::Read)
                    return KeyDB::Fate::Go;
                // With k = 1 the first change goes through and the second fails, which is the case
                // where a half-written answer could remain.
                return seen++ == k ? KeyDB::Fate::Fail : KeyDB::Fate::Go;
            });
            EXPECT_FALSE(row.record()) << "failing record " << k;
            KeyDB::setSeam({});
            for (const auto& [key, value] : before)
                EXPECT_EQ(stored(key), value) << key;
        }
        // The same call without the seam then succeeds, so the failed attempts have left nothing
        // that blocks it.
        EXPECT_TRUE(row.record());
        for (const auto& [key, value] : row.after)
            EXPECT_EQ(stored(key), value) << key;
    }
    EXPECT_EQ(repo.getNextDlTime(), 0x05060708u);
    EXPECT_FALSE(repo.isCertRequested());
    // Still the request's hash: storing a batch replaces the time and clears the flag but does not
    // touch the hash.
    EXPECT_EQ(repo.getRequestHash(), (OctStr{0xAA, 0xBB}));
}
