#include "quern/keydb.h"

#include "quern/exception.h"
#include "quern/file_util.h"
#include "keydb_damage.h"
#include "keydb_opener.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

using namespace kovra;
using quern_test::CapturedLog;
using quern_test::TempDir;

namespace {
// Each test gets the process's one database, opened afresh in its own directory.
class KeyDBTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        KeyDB::reset();
        db = KeyDB::inst(dir / "db");
    }
    void TearDown() override
    {
        KeyDB::setSeam({});
        KeyDB::setSyncObserver({});
        KeyDB::setFolderSyncObserver({});
        KeyDB::reset();
    }
    TempDir dir;
    std::shared_ptr<KeyDB> db;
};

std::string message(const std::function<void()>& f)
{
    try {
        f();
    } catch (const SysException& e) {
        return e.what();
    }
    return "no exception";
}
}  // namespace

TEST_F(KeyDBTest, OpensOnceAndOwnerOnly)
{
    EXPECT_TRUE(isDirExist(dir / "db"));
    struct stat st {};
    ::stat((dir / "db").c_str(), &st);
    EXPECT_EQ(st.st_mode & 077, 0u);
    db->put("k", "v");
    EXPECT_EQ(KeyDB::inst(dir / "other").get(), db.get());
    EXPECT_FALSE(isDirExist(dir / "other"));
    EXPECT_EQ(KeyDB::inst("")->get("k"), "v");
    // Every file of the database is owner-only too, those of a reopening (LOG.old, a new MANIFEST) included.
    KeyDB::reset();
    db = KeyDB::inst(dir / "db");
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "db")) {
        ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 077, 0u) << entry.path();
        ++files;
    }
    EXPECT_GE(files, 5u);  // CURRENT, LOCK, LOG, LOG.old, MANIFEST, the write-ahead log
}

TEST_F(KeyDBTest, RecordsPutGetDelete)
{
    db->put("a", std::string("\0\x01", 2));
    EXPECT_EQ(db->get("a"), std::string("\0\x01", 2));
    db->put("a", "second");
    EXPECT_EQ(db->get("a"), "second");
    db->overWrite("a", "third");
    EXPECT_EQ(db->get("a"), "third");
    int status = -5;
    EXPECT_EQ(db->get("absent", status), "");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(db->get("a", status), "third");
    EXPECT_EQ(status, 0);
    {
        CapturedLog log;
        EXPECT_EQ(message([&] { db->get("absent"); }), "Not Found value by Key : absent");
        EXPECT_EQ(log.text().find("error"), std::string::npos);  // expected condition: not logged as an error
    }
    db->del("a");
    db->del("a");
    EXPECT_THROW(db->get("a"), SysException);
}

TEST_F(KeyDBTest, PrefixListingAndSeeks)
{
    for (const char* k : {"cf:1", "cf:2", "cg", "c", "d", "da"})
        db->put(k, std::string("v") + k);
    const auto m = db->getPrefix(KeyDB::kKeyPrefix);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m.at("1"), "vcf:1");
    EXPECT_EQ(m.at("2"), "vcf:2");
    EXPECT_EQ(db->getPrefix("").size(), 6u);

    std::vector<std::string> seen;
    db->seekRange("cf", "d", [&](const leveldb::Slice& k, const leveldb::Slice&) { seen.push_back(k.ToString()); });
    EXPECT_EQ(seen, (std::vector<std::string>{"cf:1", "cf:2", "cg", "d"}));  // "da" extends the end: excluded
    seen.clear();
    db->seek("c", [&](const leveldb::Slice& k, const leveldb::Slice&) {
        seen.push_back(k.ToString());
        return seen.size() < 3;
    }, 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"c", "cf:1", "cf:2"}));
    seen.clear();
    db->seekPrefix("c", [&](const leveldb::Slice& k, const leveldb::Slice&) { seen.push_back(k.ToString()); }, 2);
    EXPECT_EQ(seen, (std::vector<std::string>{"c", "cf:1"}));
    const auto tuples = db->seek("d", 0);
    ASSERT_EQ(tuples.size(), 2u);
    EXPECT_EQ(std::get<1>(tuples[1]), "vda");
}

TEST_F(KeyDBTest, KeyMaterialAndIdsSurviveReopen)
{
    db->putValue(5, OctStr{0xAA, 0x00, 0xBB});
    db->put("cf:12abc", "x");
    db->put("cf:abc", "y");
    db->put("cf:99999999999", "z");  // beyond 32 bits
    EXPECT_TRUE(db->containsKey(5));
    OctStr out;
    db->getValue(5, out);
    EXPECT_EQ(out.hexlify(), "AA00BB");
    EXPECT_EQ(message([&] { db->getValue(6, out); }).rfind("get key failed id : 6, ", 0), 0u);

    KeyDB::reset();
    {
        CapturedLog log;
        db = KeyDB::inst(dir / "db");
        EXPECT_NE(log.text().find("Failed to convert key id(abc) to integer type."), std::string::npos);
    }
    // Ids 5 and 12 were loaded as in use.
    EXPECT_EQ(db->getNewKeyIdSequential(10, 5), 6u);
    EXPECT_EQ(db->getNewKeyIdSequential(3, 12), 13u);
    db->delValue(5);
    EXPECT_FALSE(db->containsKey(5));
    EXPECT_EQ(db->getNewKeyIdSequential(10, 5), 5u);
}

TEST_F(KeyDBTest, SequentialWindow)
{
    EXPECT_EQ(db->getNewKeyIdSequential(239, 1), 1u);
    EXPECT_EQ(db->getNewKeyIdSequential(239, 1), 2u);
    for (int i = 3; i <= 239; ++i)
        db->getNewKeyIdSequential(239, 1);
    EXPECT_EQ(message([&] { db->getNewKeyIdSequential(239, 1); }),
              "get new key failed, all spaces are being used. id: 240");
    EXPECT_EQ(message([&] { db->getNewKeyIdSequential(0, 7); }),
              "get new key failed, all spaces are being used. id: 7");
    EXPECT_EQ(message([&] { db->getNewKeyIdSequential(2, 0xFFFFFFFFu); }),
              "get new key failed, all spaces are being used. id: 4294967295");
}

TEST_F(KeyDBTest, ConcurrentAllocationNeverHandsOutAnIdTwice)
{
    constexpr int kThreads = 4, kEach = 50;
    std::vector<std::vector<unsigned>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                got[t].push_back(db->getNewKeyIdSequential(239, 1) );
                got[t].push_back(db->getNewKeyIdRandom());
            }
        });
    for (auto& th : threads)
        th.join();
    std::set<unsigned> all;
    for (const auto& v : got)
        for (unsigned id : v) {
            EXPECT_TRUE(all.insert(id).second) << id;
        }
    for (unsigned id : all)
        EXPECT_TRUE(id <= 239 || id >= 0x80000000u) << id;
}

// Synced writers at once (the storage engine groups them into one write and one sync of its log):
// every batch each was answered stored for is there after a restart, whole.
TEST_F(KeyDBTest, ConcurrentSyncedWritersAreAllStored)
{
    constexpr int kThreads = 8, kEach = 20;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                KeyDB::Batch batch;
                const std::string id = std::to_string(t) + "." + std::to_string(i);
                batch.put("cert:" + id, "certificate " + id);
                batch.put("cmh:" + id, "handle " + id);
                db->write(batch, true);
            }
        });
    for (auto& th : threads)
        th.join();
    KeyDB::reset();
    db = KeyDB::inst(dir / "db");
    const auto found = db->getPrefix("");
    EXPECT_EQ(found.size(), static_cast<std::size_t>(2 * kThreads * kEach));
    EXPECT_EQ(found.at("cmh:7.19"), "handle 7.19");
}

// A table file that cannot be read: an open that cannot list every used key id fails (such an id
// would be handed out again), and a scan that meets the damage fails instead of returning the
// records it could read.
TEST_F(KeyDBTest, UnreadableTableFailsTheOpen)
{
    const auto path = dir / "db";
    db->put("a", "1");
    quern_test::flushToTable(path);
    KeyDB::inst("")->putValue(7, OctStr{1, 2, 3});
    quern_test::flushToTable(path);
    KeyDB::reset();
    const auto tables = quern_test::tableFiles(path);
    ASSERT_EQ(tables.size(), 2u);
    quern_test::truncateTable(tables[1]);  // the one with key id 7
    EXPECT_THROW(KeyDB::inst(path), SysException);
    // Nothing half-open is left behind: the next open tries again.
    EXPECT_THROW(KeyDB::inst(path), SysException);
}

TEST_F(KeyDBTest, ScanThatMeetsADamagedTableFails)
{
    const auto path = dir / "db";
    db->put("a", "1");
    db->put("a2", "2");
    quern_test::flushToTable(path);
    KeyDB::inst("")->putValue(7, OctStr{1, 2, 3});
    quern_test::flushToTable(path);
    KeyDB::reset();
    const auto tables = quern_test::tableFiles(path);
    ASSERT_EQ(tables.size(), 2u);
    quern_test::spoilFirstBlock(tables[0]);  // the one with "a" and "a2"
    db = KeyDB::inst(path);                 // the key ids are all readable
    EXPECT_THROW(db->getNewKeyIdSequential(1, 7), SysException);  // id 7 is known to hold a key
    EXPECT_EQ(db->getPrefix(KeyDB::kKeyPrefix).size(), 1u);

    const auto ignore = [](const leveldb::Slice&, const leveldb::Slice&) {};
    EXPECT_THROW(db->getPrefix(""), SysException);
    EXPECT_THROW(db->getPrefix("a"), SysException);
    EXPECT_THROW(db->seek("", [](const leveldb::Slice&, const leveldb::Slice&) { return true; }, 0), SysException);
    EXPECT_THROW(db->seek("", 0), SysException);
    EXPECT_THROW(db->seekRange("", "z", ignore), SysException);
    EXPECT_THROW(db->seekPrefix("a", ignore, 0), SysException);
}

// An open that fails says what LevelDB found, and blames a stale LOCK or a full device only when
// LevelDB reports an I/O failure (which those are).
TEST_F(KeyDBTest, AFailedOpenLogsLevelDbsOwnReason)
{
    const std::string blame = "remaining LOCK";
    const auto path = dir / "db";
    db->put("a", "1");
    KeyDB::reset();
    // The lock held by another opener, then a damaged file: LevelDB's own status is the oracle.
    struct Case {
        const char* name;
        std::function<std::unique_ptr<leveldb::DB>()> damage;
        bool ioError;
    } cases[] = {
        {"lock held",
         [&] {
             leveldb::DB* raw = nullptr;
             leveldb::Options options;
             EXPECT_TRUE(leveldb::DB::Open(options, path, &raw).ok());
             return std::unique_ptr<leveldb::DB>(raw);
         },
         true},
        {"damaged CURRENT",
         [&] {
             std::ofstream(path + "/CURRENT", std::ios::trunc) << "no manifest";
             return std::unique_ptr<leveldb::DB>();
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto holder = c.damage();
        leveldb::DB* raw = nullptr;
        const leveldb::Status expected = leveldb::DB::Open(leveldb::Options(), path, &raw);
        ASSERT_FALSE(expected.ok());
        EXPECT_EQ(expected.IsIOError(), c.ioError) << expected.ToString();
        CapturedLog log;
        EXPECT_THROW(KeyDB::inst(path), SysException);
        const std::string text = log.text();
        EXPECT_NE(text.find(expected.ToString()), std::string::npos) << text;
        EXPECT_EQ(text.find(blame) != std::string::npos, c.ioError) << text;
    }
}

// The lock of a folder made for a new database keeps every other process out while it is held,
// also across an open and a close of the database in this process, which takes the lock over; once
// released, the next process opens the database. A folder where a database was opened or tried has
// no new lock to take.
TEST_F(KeyDBTest, AHeldFolderLockKeepsOtherProcessesOut)
{
    using quern_test::KeyDbOpener;
    KeyDB::reset();
    const std::string folder = dir / "new";
    ASSERT_EQ(makeDir(folder, 0700), 0);
    auto lock = KeyDB::lockNewFolder(folder);
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(KeyDB::lockNewFolder(folder), nullptr);
    EXPECT_EQ(KeyDbOpener(folder, "close").said(), "refused");
    KeyDB::inst(folder)->put("own", "record");
    EXPECT_EQ(KeyDbOpener(folder, "close").said(), "refused");
    KeyDB::reset();
    EXPECT_EQ(KeyDbOpener(folder, "close").said(), "refused");
    lock.reset();
    EXPECT_EQ(KeyDbOpener(folder, "close").said(), "closed");
    EXPECT_EQ(KeyDB::inst(folder)->get("opener"), "the record of another process");
    EXPECT_EQ(KeyDB::inst("")->get("own"), "record");
    EXPECT_EQ(KeyDB::lockNewFolder(folder), nullptr);
}

// The seam of the tests of failing devices and power cuts: a failed write, deletion or look-up
// fails as LevelDB's own I/O errors do, a lost write or deletion leaves the record as it was, and
// everything goes through again once the seam is gone. A look-up that fails is a failure, never
// an absent record or key.
TEST_F(KeyDBTest, TheSeamFailsOrLosesOneAccess)
{
    const OctStr key5{0x05};
    db->put("a", "1");
    db->putValue(5, key5);
    struct Case {
        const char* name;
        KeyDB::Access access;
        std::string key;
        std::function<void()> run;
    };
    const Case writes[] = {
        {"put", KeyDB::Access::Write, "a", [&] { db->put("a", "2"); }},
        {"overWrite", KeyDB::Access::Write, "a", [&] { db->overWrite("a", "2"); }},
        {"del", KeyDB::Access::Delete, "a", [&] { db->del("a"); }},
        {"putValue", KeyDB::Access::Write, "cf:5", [&] { db->putValue(5, OctStr{0x06}); }},
        {"delValue", KeyDB::Access::Delete, "cf:5", [&] { db->delValue(5); }},
    };
    const auto asIs = [&] {
        EXPECT_EQ(db->get("a"), "1");
        OctStr out;
        db->getValue(5, out);
        EXPECT_EQ(out, key5);
    };
    for (const Case& c : writes) {
        SCOPED_TRACE(c.name);
        for (KeyDB::Fate fate : {KeyDB::Fate::Fail, KeyDB::Fate::Lose}) {
            std::vector<std::pair<KeyDB::Access, std::string>> asked;
            KeyDB::setSeam([&](KeyDB::Access access, const std::string& key) {
                asked.emplace_back(access, key);
                return access == c.access ? fate : KeyDB::Fate::Go;
            });
            if (fate == KeyDB::Fate::Fail)
                EXPECT_THROW(c.run(), SysException);
            else
                EXPECT_NO_THROW(c.run());
            KeyDB::setSeam({});
            EXPECT_EQ(asked, (std::vector<std::pair<KeyDB::Access, std::string>>{{c.access, c.key}}));
            asIs();
        }
    }

    // Look-ups: a lost one is made, a failed one raises (or reports -1) for a record that is
    // there and for one that is not.
    KeyDB::setSeam([](KeyDB::Access access, const std::string&) {
        return access == KeyDB::Access::Read ? KeyDB::Fate::Lose : KeyDB::Fate::Go;
    });
    asIs();
    KeyDB::setSeam([](KeyDB::Access access, const std::string&) {
        return access == KeyDB::Access::Read ? KeyDB::Fate::Fail : KeyDB::Fate::Go;
    });
    for (const std::string key : {"a", "absent"}) {
        SCOPED_TRACE(key);
        EXPECT_THROW(db->get(key), SysException);
        int status = 0;
        EXPECT_EQ(db->get(key, status), "");
        EXPECT_EQ(status, -1);
    }
    OctStr out;
    EXPECT_THROW(db->getValue(5, out), SysException);
    EXPECT_THROW(db->containsKey(5), SysException);
    EXPECT_THROW(db->containsKey(6), SysException);
    KeyDB::setSeam({});
    asIs();
    EXPECT_TRUE(db->containsKey(5));
    EXPECT_FALSE(db->containsKey(6));
    db->del("a");
    db->delValue(5);
    EXPECT_FALSE(db->containsKey(5));
}

// A batch reaches the database whole or not at all: the seam is asked for each of its records in
// order, a failing one fails the batch with nothing written, a lost one loses all of it.
TEST_F(KeyDBTest, ABatchIsWrittenWholeOrNotAtAll)
{
    db->put("gone", "1");
    KeyDB::Batch batch;
    batch.put("a", "1");
    batch.putValue(7, OctStr{0x07});
    batch.del("gone");
    const std::vector<std::pair<KeyDB::Access, std::string>> records = {
        {KeyDB::Access::Write, "a"}, {KeyDB::Access::Write, "cf:7"}, {KeyDB::Access::Delete, "gone"}};
    const auto before = db->getPrefix("");
    for (std::size_t k = 0; k < records.size(); ++k) {
        for (KeyDB::Fate fate : {KeyDB::Fate::Fail, KeyDB::Fate::Lose}) {
            SCOPED_TRACE(testing::Message() << "record " << k << (fate == KeyDB::Fate::Fail ? " fails" : " lost"));
            std::vector<std::pair<KeyDB::Access, std::string>> asked;
            KeyDB::setSeam([&](KeyDB::Access access, const std::string& key) {
                asked.emplace_back(access, key);
                return asked.size() == k + 1 ? fate : KeyDB::Fate::Go;
            });
            if (fate == KeyDB::Fate::Fail)
                EXPECT_THROW(db->write(batch, false), SysException);
            else
                EXPECT_NO_THROW(db->write(batch, false));
            KeyDB::setSeam({});
            // A failure ends the batch; a loss is only known once every record was asked.
            const std::size_t askedOf = fate == KeyDB::Fate::Fail ? k + 1 : records.size();
            EXPECT_EQ(asked, (std::vector<std::pair<KeyDB::Access, std::string>>(records.begin(),
                                                                                 records.begin() + askedOf)));
            EXPECT_EQ(db->getPrefix(""), before);
        }
    }
    const std::uint64_t changes = db->keyChanges();
    db->write(batch, false);
    EXPECT_GT(db->keyChanges(), changes);  // a key of the batch is new
    EXPECT_EQ(db->get("a"), "1");
    EXPECT_TRUE(db->containsKey(7));
    int status = 0;
    db->get("gone", status);
    EXPECT_EQ(status, 1);
}

// What reaches the device: a synced batch and sync() sync the database's log before they return,
// other writes do not; the log is synced too when the database moves on to a new one and when it
// closes, so that a sync later covers every write before it.
TEST_F(KeyDBTest, SyncedWritesAreOnTheDeviceWhenTheyReturn)
{
    std::vector<std::string> events;
    KeyDB::setSeam([&](KeyDB::Access access, const std::string& key) {
        if (access != KeyDB::Access::Read)
            events.push_back(key);
        return KeyDB::Fate::Go;
    });
    KeyDB::setSyncObserver([&](const std::string& file) {
        EXPECT_EQ(file.substr(file.size() - 4), ".log");
        events.push_back("sync");
    });
    const auto take = [&] { return std::exchange(events, {}); };
    db->put("a", "1");
    db->putValue(3, OctStr{0x03});
    EXPECT_EQ(take(), (std::vector<std::string>{"a", "cf:3"}));
    KeyDB::Batch batch;
    batch.put("b", "2");
    db->write(batch, false);
    EXPECT_EQ(take(), (std::vector<std::string>{"b"}));
    db->write(batch, true);
    EXPECT_EQ(take(), (std::vector<std::string>{"b", "sync"}));
    db->sync();
    EXPECT_EQ(take(), (std::vector<std::string>{"sync"}));

    // Unsynced writes beyond the size of one log: the log moved past is synced.
    const std::string large(1 << 20, 'x');
    for (int i = 0; i < 6; ++i)
        db->put("large" + std::to_string(i), large);
    EXPECT_NE(std::find(events.begin(), events.end(), "sync"), events.end());
    take();
    db->put("c", "3");
    KeyDB::reset();
    EXPECT_EQ(take(), (std::vector<std::string>{"c", "sync"}));
    KeyDB::setSyncObserver({});
    db = KeyDB::inst(dir / "db");
    EXPECT_EQ(db->get("c"), "3");
}

// A new log's name is durable only once its folder is synced: after the database moved on to a new
// log, the first sync of that log syncs the folder too, before the synced write returns.
TEST_F(KeyDBTest, TheFolderOfANewLogIsSyncedAfterALogSwitch)
{
    std::vector<std::string> events;
    KeyDB::setSyncObserver([&](const std::string& file) { events.push_back("sync " + file); });
    KeyDB::setFolderSyncObserver([&](const std::string& file) { events.push_back("folder " + file); });
    KeyDB::Batch batch;
    batch.put("a", "1");
    db->write(batch, true);
    ASSERT_FALSE(events.empty());
    const std::string first = events.back().substr(5);
    EXPECT_EQ(events, (std::vector<std::string>{"folder " + first, "sync " + first}));
    events.clear();
    db->write(batch, true);
    EXPECT_EQ(events, (std::vector<std::string>{"sync " + first}));

    // Unsynced writes beyond the size of one log move the database on to a new log.
    const std::string large(1 << 20, 'x');
    for (int i = 0; i < 6; ++i)
        db->put("large" + std::to_string(i), large);
    events.clear();
    db->write(batch, true);
    ASSERT_FALSE(events.empty());
    const std::string now = events.back().substr(5);
    EXPECT_NE(now, first);
    EXPECT_EQ(events, (std::vector<std::string>{"folder " + now, "sync " + now}));
}
