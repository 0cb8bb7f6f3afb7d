// The key database over a device that refuses every write and sync in its folder for a while and is
// then given back (the fault injector of io_faults.h, linked ahead of the C library): while it is
// closed after a failed write, every read and every change fails; once the device is back the next
// call that stores or removes anything opens it again, and so does the background retry, never a
// read; what a call answered is what a restart finds, also when the station closed the database
// before the device came back, unless another process opened it meanwhile.
#include "quern/keydb.h"

#include "io_faults.h"
#include "quern/exception.h"
#include "keydb_opener.h"
#include "keydb_seams.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

using namespace kovra;
using quern_test::stored;
using quern_test::TempDir;

namespace {

class KeyDBDeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        KeyDB::reset();
        KeyDB::setRetryInterval(std::chrono::milliseconds(0));
        db = KeyDB::inst(path);
    }
    void TearDown() override
    {
        v2x_io_faults_disarm();
        KeyDB::reset();
        KeyDB::setRetryInterval(std::chrono::seconds(1));
    }

    static KeyDB::Batch insertion(const std::string& name)
    {
        KeyDB::Batch batch;
        batch.put("cert:" + name, "certificate " + name);
        batch.putValue(7, OctStr{0x07, 0x07});
        return batch;
    }
    std::map<std::string, std::string> afterRestart() { return afterRestartOf(path); }
    std::map<std::string, std::string> afterRestartOf(const std::string& folder)
    {
        KeyDB::reset();
        db = KeyDB::inst(folder);
        return db->getPrefix("");
    }
    // An insertion whose log write reaches the file and whose sync the device refuses, as it
    // refuses everything after it until released: answered failed, the database closed.
    void closeOnARefusingDevice()
    {
        ASSERT_TRUE(stored([&] { db->write(insertion("before"), true); }));
        ASSERT_EQ(v2x_io_faults_arm(path.c_str(), V2X_IO_REFUSE, 2), 0);
        EXPECT_FALSE(stored([&] { db->write(insertion("doubtful"), true); }));
        ASSERT_STREQ(v2x_io_faults_hit(), "fdatasync");
        ASSERT_TRUE(db->reopenPending());
    }

    TempDir dir;
    const std::string path = dir / "db";
    std::shared_ptr<KeyDB> db;
};

// While the database is closed every read fails (never "absent") and every change fails, an
// empty one that stands for a change of memory alone included; a read does not open it, also
// once the device is back. Each kind of storing call opens it then, and the doubtful insertion,
// whole in the log, is taken back first: a restart does not find it.
TEST_F(KeyDBDeviceTest, TheNextStoringCallOpensTheDatabaseAgain)
{
    struct Row {
        const char* name;
        std::function<void()> call;
    };
    const Row rows[] = {
        {"a write", [&] { db->put("other", "value"); }},
        {"an empty batch", [&] { db->write(KeyDB::Batch(), true); }},
        {"a sync", [&] { db->sync(); }},
        {"reopenIfPending", [&] {
             if (!db->reopenIfPending())
                 throw SysException("reopenIfPending", __LINE__, false, "closed");
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        closeOnARefusingDevice();
        for (const std::string key : {"cert:before", "absent"}) {
            EXPECT_THROW(db->get(key), SysException);
            int status = 0;
            db->get(key, status);
            EXPECT_EQ(status, -1);
        }
        EXPECT_THROW(db->getPrefix(""), SysException);
        EXPECT_THROW(db->containsKey(7), SysException);
        for (const Row& refused : rows)
            EXPECT_FALSE(stored(refused.call)) << refused.name;

        v2x_io_faults_release();
        EXPECT_THROW(db->get("cert:before"), SysException);
        EXPECT_TRUE(db->reopenPending());
        EXPECT_TRUE(stored(row.call));
        EXPECT_FALSE(db->reopenPending());
        EXPECT_EQ(db->get("cert:before"), "certificate before");
        int status = 0;
        db->get("cert:doubtful", status);
        EXPECT_EQ(status, 1);
        const auto found = afterRestart();
        EXPECT_EQ(found.count("cert:doubtful"), 0u);
        EXPECT_EQ(found.count("cert:before"), 1u);
        v2x_io_faults_disarm();
    }
}

// Only a write that stood changes a key: a failed one counts no change, so what was read of a key
// stays the stored key while the database is closed, and after the opening that follows (which
// counts a change, but takes back only what nobody read); a deletion that stood changes its key,
// and a start's opening any key.
TEST_F(KeyDBDeviceTest, OnlyAWriteThatStoodChangesAKey)
{
    db->putValue(5, OctStr{0x05});
    db->putValue(6, OctStr{0x06});
    const std::uint64_t read = db->keyChanges();
    ASSERT_EQ(v2x_io_faults_arm(path.c_str(), V2X_IO_REFUSE, 2), 0);
    EXPECT_FALSE(stored([&] { db->write(insertion("refused"), true); }));
    ASSERT_TRUE(db->reopenPending());
    EXPECT_EQ(db->keyChanges(), read);
    for (const unsigned int id : {5u, 6u, 7u})
        EXPECT_FALSE(db->keyChangedSince(id, read)) << id;
    v2x_io_faults_release();
    ASSERT_TRUE(db->reopenIfPending());
    EXPECT_GT(db->keyChanges(), read);
    KeyDB::Batch deletion;
    deletion.delValue(6);
    db->write(deletion, true);
    EXPECT_FALSE(db->keyChangedSince(5, read));
    EXPECT_TRUE(db->keyChangedSince(6, read));
    KeyDB::reset();
    db = KeyDB::inst(path);
    EXPECT_TRUE(db->keyChangedSince(5, read));
}

// A write answered as failed that is kept when in doubt stands after the opening that settles it:
// a key it changed counts as changed, so a key read before is read again.
TEST_F(KeyDBDeviceTest, AKeyChangedByAWriteKeptWhenInDoubtCountsAsChanged)
{
    db->putValue(5, OctStr{0x05});
    db->putValue(6, OctStr{0x06});
    const std::uint64_t read = db->keyChanges();
    KeyDB::Batch kept;
    kept.putValue(5, OctStr{0x55});
    kept.keepWhenInDoubt();
    ASSERT_EQ(v2x_io_faults_arm(path.c_str(), V2X_IO_REFUSE, 2), 0);
    EXPECT_FALSE(stored([&] { db->write(kept, true); }));
    ASSERT_TRUE(db->reopenPending());
    EXPECT_FALSE(db->keyChangedSince(5, read));  // nothing stands while closed
    v2x_io_faults_release();
    ASSERT_TRUE(db->reopenIfPending());
    OctStr now;
    db->getValue(5, now);
    EXPECT_EQ(now, (OctStr{0x55}));
    EXPECT_TRUE(db->keyChangedSince(5, read));
}

// Once the device is back the background retry opens the database without any call, and settles
// the doubtful insertion as a storing call would.
TEST_F(KeyDBDeviceTest, TheBackgroundRetryOpensTheDatabaseOnceTheDeviceIsBack)
{
    closeOnARefusingDevice();
    KeyDB::setRetryInterval(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(db->reopenPending());  // the device still refuses
    v2x_io_faults_release();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (db->reopenPending() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(db->reopenPending());
    int status = 0;
    db->get("cert:doubtful", status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(afterRestart().count("cert:doubtful"), 0u);
}

// A station that closes the database before the device comes back leaves the insertion it
// answered as failed unsettled: the next opening of that folder in this process takes it back
// before anything reads it, and another folder opened meanwhile is left alone.
TEST_F(KeyDBDeviceTest, AWriteLeftUnsettledAtCloseIsTakenBackByTheNextOpening)
{
    closeOnARefusingDevice();
    KeyDB::reset();
    v2x_io_faults_disarm();

    const std::string other = dir / "other";
    db = KeyDB::inst(other);
    ASSERT_TRUE(stored([&] { db->write(insertion("doubtful"), true); }));
    EXPECT_EQ(afterRestartOf(other).count("cert:doubtful"), 1u);

    KeyDB::reset();
    db = KeyDB::inst(path);
    int status = 0;
    db->get("cert:doubtful", status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(db->get("cert:before"), "certificate before");
    EXPECT_EQ(afterRestart().count("cert:doubtful"), 0u);
}

// A write to be kept when in doubt (a reset's mark) whose sync the device refuses answers failed,
// and the opening once the device is back writes it whole instead of taking it back: by the next
// storing call, and by the next opening of the folder after a close.
TEST_F(KeyDBDeviceTest, AWriteKeptWhenInDoubtIsWrittenWholeByTheOpening)
{
    for (const bool closed : {false, true}) {
        SCOPED_TRACE(closed ? "closed before the device came back" : "the next storing call");
        ASSERT_TRUE(stored([&] { db->write(insertion("before"), true); }));
        KeyDB::Batch mark;
        mark.put("mark", "set");
        mark.del("cert:before");
        mark.keepWhenInDoubt();
        ASSERT_EQ(v2x_io_faults_arm(path.c_str(), V2X_IO_REFUSE, 2), 0);
        EXPECT_FALSE(stored([&] { db->write(mark, true); }));
        ASSERT_TRUE(db->reopenPending());
        if (closed)
            KeyDB::reset();
        v2x_io_faults_disarm();
        if (closed)
            db = KeyDB::inst(path);
        else
            EXPECT_TRUE(stored([&] { db->put("other", "value"); }));
        EXPECT_EQ(db->get("mark"), "set");
        int status = 0;
        db->get("cert:before", status);
        EXPECT_EQ(status, 1);
        const auto found = afterRestart();
        EXPECT_EQ(found.count("mark"), 1u);
        EXPECT_EQ(found.count("cert:before"), 0u);
        ASSERT_TRUE(stored([&] { db->write(insertion("cleared"), true); }));
        db->del("mark");
    }
}

// When another process opens the folder between this process's close and its next opening, that
// process finds the insertion whole (its log reached the file) and may answer on it: this process
// then leaves it as it is, with a line naming the folder and the write's records, now and after a
// restart. An insertion answered as failed that no other process saw is taken back as before.
TEST_F(KeyDBDeviceTest, AWriteLeftUnsettledIsLeftAsAnotherProcessFoundIt)
{
    closeOnARefusingDevice();
    KeyDB::reset();
    v2x_io_faults_disarm();
    EXPECT_EQ(quern_test::KeyDbOpener(path, "close").said(), "closed");
    {
        quern_test::CapturedLog log(spdlog::level::critical);
        db = KeyDB::inst(path);
        EXPECT_NE(log.text().find(path), std::string::npos) << log.text();
        EXPECT_NE(log.text().find("cert:doubtful"), std::string::npos) << log.text();
    }
    EXPECT_EQ(db->get("cert:doubtful"), "certificate doubtful");
    EXPECT_TRUE(db->containsKey(7));
    const auto found = afterRestart();
    EXPECT_EQ(found.count("cert:doubtful"), 1u);
    EXPECT_EQ(found.count("opener"), 1u);
}

}  // namespace
