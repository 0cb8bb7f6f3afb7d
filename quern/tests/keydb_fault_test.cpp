// What the key database answers when the device fails under LevelDB itself (the C library's write
// and fdatasync, libc_faults.h), and what an opening of the database finds afterwards: a write
// that answered stored is there, one that answered failed is not.
#include "quern/keydb.h"

#include "quern/exception.h"
#include "keydb_opener.h"
#include "libc_faults.h"
#include "keydb_seams.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace kovra;
using quern_test::stored;
using quern_test::TempDir;
namespace faults = quern_test::libc_faults;

namespace {

KeyDB::Batch insertion(const std::string& name)
{
    KeyDB::Batch batch;
    batch.put("cert:" + name, "certificate " + name);
    batch.put("cmh:" + name, "handle " + name);
    return batch;
}

class KeyDBFaultTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        KeyDB::reset();
        KeyDB::setRetryInterval(std::chrono::milliseconds(0));  // a closed database stays closed
        db = KeyDB::inst(path);
    }
    void TearDown() override
    {
        faults::disarm();
        KeyDB::setSeam({});
        KeyDB::reset();
        KeyDB::setRetryInterval(std::chrono::seconds(1));
    }

    // What a start finds: the database closed and opened again.
    std::map<std::string, std::string> afterRestart()
    {
        KeyDB::reset();
        db = KeyDB::inst(path);
        return db->getPrefix("");
    }
    // Over "cert:synced" stored before, an insertion whose sync fails while the opening after it is
    // refused (the folder found open to others): answered failed, the database closed.
    void failWhileTheOpeningIsRefused()
    {
        db->put("cert:synced", "the earlier value");
        ASSERT_TRUE(stored([&] { db->sync(); }));
        faults::Armed armed(path, ".log", faults::Call::sync, 0, faults::Fault::eio,
                            [&] { ::chmod(path.c_str(), 0750); });
        EXPECT_FALSE(stored([&] { db->write(insertion("synced"), true); }));
    }
    // The next write opens the database and takes that insertion back before its own records: now
    // and after a restart "cert:synced" holds its earlier value, and "other" was never written.
    void nextWriteTakesTheInsertionBack()
    {
        ASSERT_TRUE(stored([&] { db->write(insertion("next"), true); }));
        EXPECT_FALSE(db->reopenPending());
        EXPECT_EQ(db->get("cert:synced"), "the earlier value");
        const auto found = afterRestart();
        EXPECT_EQ(found.at("cert:synced"), "the earlier value");
        EXPECT_EQ(found.count("cmh:synced"), 0u);
        EXPECT_EQ(found.count("other"), 0u);
        EXPECT_EQ(found.count("cmh:next"), 1u);
    }
    // Unsynced records filling more than one 32 KiB block of the log.
    void fillBlocks(const std::string& prefix, std::map<std::string, std::string>& expected)
    {
        for (int i = 0; i < 40; ++i) {
            const std::string key = prefix + std::to_string(100 + i);
            const std::string value(1000, static_cast<char>('a' + i % 26));
            ASSERT_TRUE(stored([&] { db->put(key, value); })) << key;
            expected[key] = value;
        }
    }

    TempDir dir;
    const std::string path = dir / "db";
    std::shared_ptr<KeyDB> db;
};

// The keys whose records differ (missing, changed or not expected).
std::vector<std::string> differences(const std::map<std::string, std::string>& found,
                                     const std::map<std::string, std::string>& expected)
{
    std::vector<std::string> out;
    for (const auto& [key, value] : expected) {
        const auto it = found.find(key);
        if (it == found.end())
            out.push_back(key + " missing");
        else if (it->second != value)
            out.push_back(key + " changed");
    }
    for (const auto& [key, value] : found)
        if (expected.count(key) == 0)
            out.push_back(key + " not expected");
    return out;
}

// A failed or cut write of the log, by a write that asked for no sync (as a status record written
// behind) or by a synced batch: the failed write answers failed and is not there, nothing written
// after it goes into the damaged log, and every later write that answers stored is there after a
// restart, well beyond the log's first block.
TEST_F(KeyDBFaultTest, WritesAfterAFailedLogWriteAreThereAfterARestart)
{
    struct Case {
        const char* name;
        faults::Fault fault;
        bool synced;
    } cases[] = {
        {"EIO, unsynced", faults::Fault::eio, false},
        {"EIO, synced", faults::Fault::eio, true},
        {"half then ENOSPC, unsynced", faults::Fault::half, false},
        {"half then ENOSPC, synced", faults::Fault::half, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeyDB::reset();
        std::filesystem::remove_all(path);
        db = KeyDB::inst(path);
        std::map<std::string, std::string> expected;
        fillBlocks("before", expected);
        {
            faults::Armed armed(path, ".log", faults::Call::write, 0, c.fault);
            EXPECT_FALSE(stored([&] { db->write(insertion("failed"), c.synced); }));
            EXPECT_TRUE(faults::given());
        }
        // The next insertion, then enough to pass the log's blocks.
        ASSERT_TRUE(stored([&] { db->write(insertion("next"), true); }));
        expected["cert:next"] = "certificate next";
        expected["cmh:next"] = "handle next";
        fillBlocks("after", expected);
        ASSERT_TRUE(stored([&] { db->sync(); }));
        EXPECT_EQ(differences(afterRestart(), expected), std::vector<std::string>{});
    }
}

// A failed fdatasync of the log leaves its state unknown: the call answers what an opening finds,
// which is what a restart finds.
TEST_F(KeyDBFaultTest, AFailedSyncAnswersWhatARestartFinds)
{
    std::map<std::string, std::string> expected;
    fillBlocks("before", expected);
    bool answered = false;
    {
        faults::Armed armed(path, ".log", faults::Call::sync, 0, faults::Fault::eio);
        answered = stored([&] { db->write(insertion("synced"), true); });
        EXPECT_TRUE(faults::given());
    }
    // The record reached the file before its sync failed: it is there, so the call said stored.
    EXPECT_TRUE(answered);
    EXPECT_EQ(db->get("cert:synced"), "certificate synced");
    ASSERT_TRUE(stored([&] { db->write(insertion("next"), true); }));
    const auto found = afterRestart();
    EXPECT_EQ(found.count("cert:synced") == 1 && found.count("cmh:synced") == 1, answered);
    EXPECT_EQ(found.count("cmh:next"), 1u);
}

// When the database cannot be opened again at once (here its folder is found open to others), the
// failed write answers failed, every read and write fails while the database is closed, and no
// other process takes the folder meanwhile; the first write once it opens takes the failed write
// back before its own records, so that a restart finds what the calls answered.
TEST_F(KeyDBFaultTest, AFailedWriteIsTakenBackWhenTheDatabaseOpensOnlyLater)
{
    failWhileTheOpeningIsRefused();
    EXPECT_TRUE(db->reopenPending());
    EXPECT_FALSE(stored([&] { db->put("other", "value"); }));
    EXPECT_THROW(db->get("cert:synced"), SysException);
    EXPECT_EQ(quern_test::KeyDbOpener(path, "close").said(), "refused");

    ::chmod(path.c_str(), 0700);
    nextWriteTakesTheInsertionBack();
}

// The octets of the database's logs.
std::string logOctets(const std::string& folder)
{
    std::string out;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().extension() == ".log") {
            std::ifstream in(entry.path(), std::ios::binary);
            out.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    return out;
}

// Two writers at once, the first failing in the log while the second waits behind it in the
// storage engine (which groups concurrent writers): nothing of the second goes into that log, so
// no record is framed after the failed one. Both answer failed while the database stays closed
// (the opening refuses a folder open to others), and a restart finds neither.
TEST_F(KeyDBFaultTest, AWriterBehindAFailedWriteWritesNothingIntoItsLog)
{
    ASSERT_TRUE(stored([&] { db->write(insertion("before"), true); }));
    const std::string second(300, 's');
    std::mutex mutex;
    std::condition_variable asked;
    bool secondAsked = false;
    KeyDB::setSeam([&](KeyDB::Access, const std::string& key) {
        if (key == "cert:second") {
            std::lock_guard<std::mutex> lock(mutex);
            secondAsked = true;
            asked.notify_all();
        }
        return KeyDB::Fate::Go;
    });
    std::thread writer;
    bool secondStored = true;
    {
        faults::Armed armed(path, ".log", faults::Call::write, 0, faults::Fault::eio, [&] {
            ::chmod(path.c_str(), 0750);
            writer = std::thread([&] {
                KeyDB::Batch batch;
                batch.put("cert:second", second);
                secondStored = stored([&] { db->write(batch, true); });
            });
            std::unique_lock<std::mutex> lock(mutex);
            asked.wait_for(lock, std::chrono::seconds(10), [&] { return secondAsked; });
            // On into the storage engine's queue, behind the write failing now.
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        });
        EXPECT_FALSE(stored([&] { db->write(insertion("first"), true); }));
        writer.join();
        EXPECT_TRUE(faults::given());
    }
    KeyDB::setSeam({});
    EXPECT_FALSE(secondStored);
    EXPECT_TRUE(db->reopenPending());
    EXPECT_EQ(logOctets(path).find(second), std::string::npos);

    ::chmod(path.c_str(), 0700);
    ASSERT_TRUE(stored([&] { db->write(insertion("next"), true); }));
    const auto found = afterRestart();
    EXPECT_EQ(found.count("cert:first"), 0u);
    EXPECT_EQ(found.count("cert:second"), 0u);
    EXPECT_EQ(found.count("cert:before"), 1u);
    EXPECT_EQ(found.count("cert:next"), 1u);
}

// Two writers grouped by the storage engine into one write of the log, each with a record of its own
// and one record both write (the later one's value stands), whose sync fails: the opening finds the
// group's records, and each writer answers stored, as its own record stands, now and after a
// restart. (The group is made behind a first writer held in its sync; a run in which the two were
// not grouped is made again.)
TEST_F(KeyDBFaultTest, WritersGroupedIntoAFailedSyncAnswerWhatTheirOwnRecordsSay)
{
    bool grouped = false;
    for (int run = 0; run < 10 && !grouped; ++run) {
        SCOPED_TRACE(run);
        KeyDB::reset();
        std::filesystem::remove_all(path);
        db = KeyDB::inst(path);
        const auto writing = [&](const std::string& name) {
            KeyDB::Batch batch;
            batch.put("own:" + name, name);
            batch.put("shared", name);
            return batch;
        };
        std::mutex mutex;
        std::condition_variable asked;
        std::set<std::string> queued;
        KeyDB::setSeam([&](KeyDB::Access, const std::string& key) {
            if (key.rfind("own:", 0) == 0) {
                std::lock_guard<std::mutex> lock(mutex);
                queued.insert(key);
                asked.notify_all();
            }
            return KeyDB::Fate::Go;
        });
        std::map<std::string, bool> answered;
        std::vector<std::thread> writers;
        faults::arm(path, ".log", faults::Call::sync, 0, faults::Fault::pass, [&] {
            // The first writer is in its sync: two more queue behind it, and their group's sync fails.
            for (const std::string name : {"a", "b"})
                writers.emplace_back([&, name] {
                    const bool ok = stored([&] { db->write(writing(name), true); });
                    std::lock_guard<std::mutex> lock(mutex);
                    answered[name] = ok;
                });
            std::unique_lock<std::mutex> lock(mutex);
            asked.wait_for(lock, std::chrono::seconds(10), [&] { return queued.size() == 2; });
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            faults::arm(path, ".log", faults::Call::sync, 0, faults::Fault::eio);
        });
        ASSERT_TRUE(stored([&] { db->write(writing("first"), true); }));
        for (std::thread& writer : writers)
            writer.join();
        EXPECT_TRUE(faults::given());
        faults::disarm();
        KeyDB::setSeam({});
        ASSERT_EQ(answered.size(), 2u);
        EXPECT_FALSE(db->reopenPending());
        const auto found = afterRestart();
        for (const auto& [name, ok] : answered)
            EXPECT_EQ(found.count("own:" + name) == 1, ok) << name << " answered " << (ok ? "stored" : "failed");
        grouped = found.count("own:a") == 1 && found.count("own:b") == 1;
    }
    // The grouping is the storage engine's, made by timing: each run's answers were checked above.
    if (!grouped)
        GTEST_SKIP() << "the storage engine did not group the two writers in 10 runs";
}

// A failed explicit sync raises: writes before it may be lost with the pages the device failed
// to take. The database is opened again, and the next sync goes through.
TEST_F(KeyDBFaultTest, AFailedSyncRaises)
{
    db->put("unsynced", "value");
    {
        faults::Armed armed(path, ".log", faults::Call::sync, 0, faults::Fault::eio);
        EXPECT_THROW(db->sync(), SysException);
        EXPECT_TRUE(faults::given());
    }
    EXPECT_FALSE(db->reopenPending());
    EXPECT_NO_THROW(db->sync());
}

// When the take-back of a write answered as failed cannot be written, the database stays closed
// and waits to be opened again: the call that opened it fails, and the next write tries again.
TEST_F(KeyDBFaultTest, ATakeBackThatCannotBeWrittenLeavesTheDatabaseClosed)
{
    failWhileTheOpeningIsRefused();
    ::chmod(path.c_str(), 0700);
    {
        // The opening reads the log again and makes a new one: its first write is the take-back.
        faults::Armed armed(path, ".log", faults::Call::write, 0, faults::Fault::eio);
        EXPECT_FALSE(stored([&] { db->put("other", "value"); }));
        EXPECT_TRUE(faults::given());
    }
    EXPECT_TRUE(db->reopenPending());
    EXPECT_THROW(db->get("cert:synced"), SysException);
    nextWriteTakesTheInsertionBack();
}

// The opening after a failed write refuses a folder replaced since the start: nothing is opened
// or made in the folder now at the path, and the database stays closed.
TEST_F(KeyDBFaultTest, AnOpeningRefusesAFolderReplacedSinceTheStart)
{
    ASSERT_TRUE(stored([&] { db->write(insertion("before"), true); }));
    const std::string aside = dir / "aside";
    {
        faults::Armed armed(path, ".log", faults::Call::sync, 0, faults::Fault::eio, [&] {
            std::filesystem::rename(path, aside);
            std::filesystem::create_directory(path);
            ::chmod(path.c_str(), 0700);
        });
        EXPECT_FALSE(stored([&] { db->write(insertion("synced"), true); }));
    }
    EXPECT_TRUE(db->reopenPending());
    EXPECT_FALSE(stored([&] { db->put("other", "value"); }));
    EXPECT_TRUE(std::filesystem::is_empty(path));
}

// Ids handed out for keys held in memory only stay taken when the database is opened again
// after a failed write: an opening adds the ids it finds stored, it forgets none.
TEST_F(KeyDBFaultTest, IdsOfKeysHeldInMemoryStayTakenAcrossAReopen)
{
    const unsigned int held = db->getNewKeyIdSequential(10, 1);
    const std::uint64_t opened = db->generation();
    {
        faults::Armed armed(path, ".log", faults::Call::sync, 0, faults::Fault::eio);
        EXPECT_TRUE(stored([&] { db->write(insertion("synced"), true); }));  // found by the opening
        EXPECT_TRUE(faults::given());
    }
    EXPECT_GT(db->generation(), opened);
    EXPECT_NE(db->getNewKeyIdSequential(10, 1), held);
}

// An opening recovers past a damaged record of the log (what a failed write left there) instead of
// refusing the database: the records after the damaged one's block are kept.
TEST_F(KeyDBFaultTest, AnOpeningRecoversPastADamagedLogRecord)
{
    db->put("damaged", std::string(100, 'd'));
    std::map<std::string, std::string> expected;
    fillBlocks("kept", expected);
    KeyDB::reset();
    std::string log;
    for (const auto& entry : std::filesystem::directory_iterator(path))
        if (entry.path().extension() == ".log")
            log = entry.path();
    ASSERT_FALSE(log.empty());
    {
        std::fstream file(log, std::ios::in | std::ios::out | std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        const std::size_t at = bytes.find(std::string(100, 'd'));
        ASSERT_NE(at, std::string::npos);
        file.clear();
        file.seekp(static_cast<std::streamoff>(at));
        file.write("x", 1);
    }
    ASSERT_NO_THROW(db = KeyDB::inst(path));
    const auto found = db->getPrefix("");
    EXPECT_EQ(found.count("damaged"), 0u);
    EXPECT_EQ(found.count("kept139"), 1u);
}

}  // namespace
