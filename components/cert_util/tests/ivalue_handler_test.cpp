#include "cert_util/ivalue_handler.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "quern/exception.h"
#include "quern/keydb.h"
#include "quern/time_util.h"
#include "test_support.h"

using namespace kovra;
using IList = IValueHandler::IList;

namespace {

// Sets the library clock inside i-value i (an hour after its start).
void clockInIValue(std::uint16_t i)
{
    setBaseTime(static_cast<long>(iValueToTime32(i)) + 3600 - static_cast<long>(getLeapSec()) + kTime32Epoch);
}

class IValueHandlerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        KeyDB::reset();
        db = KeyDB::inst(dir.path() + "/db");
    }
    void TearDown() override
    {
        setBaseTime(static_cast<long>(std::time(nullptr)));
        KeyDB::reset();
    }
    std::string record(const std::string& key)
    {
        int status = 0;
        const std::string value = db->get(key, status);
        return status == 0 ? value : "<none>";
    }
    quern_test::TempDir dir;
    std::shared_ptr<KeyDB> db;
};

}  // namespace

TEST_F(IValueHandlerTest, RecordsHoldDecimalTextWithASpaceAfterEachValue)
{
    IValueHandler h(*db);
    EXPECT_EQ(record("loaded_i_list:"), "<none>");
    h.appendIValue(IValueType::LOADED, 5);
    h.appendIValue(IValueType::LOADED, 3);
    EXPECT_EQ(record("loaded_i_list:"), "3 5 ");
    EXPECT_EQ(record("downloaded_i_list:"), "<none>");
    h.appendIList(IValueType::DOWNLOADED, {1235, 1234, 0, 65535});
    EXPECT_EQ(record("downloaded_i_list:"), "0 1234 1235 65535 ");
    h.appendIValue(IValueType::DOWNLOADED, 1234);  // present: listed once, written again
    EXPECT_EQ(record("downloaded_i_list:"), "0 1234 1235 65535 ");
    h.deleteIList(IValueType::DOWNLOADED, {0, 65535, 7});
    EXPECT_EQ(record("downloaded_i_list:"), "1234 1235 ");
    EXPECT_EQ(h.readIList(IValueType::DOWNLOADED), (IList{1234, 1235}));
    EXPECT_EQ(h.readIList(IValueType::LOADED), (IList{3, 5}));
}

TEST_F(IValueHandlerTest, DeletingWritesEvenWhenNothingChanges)
{
    IValueHandler h(*db);
    h.appendIValue(IValueType::LOADED, 9);
    db->del("loaded_i_list:");
    h.deleteIValue(IValueType::LOADED, 4);  // absent value: the record is written all the same
    EXPECT_EQ(record("loaded_i_list:"), "9 ");
    h.deleteIValue(IValueType::LOADED, 9);
    EXPECT_EQ(record("loaded_i_list:"), "");  // emptied, kept
    EXPECT_TRUE(h.readIList(IValueType::LOADED).empty());
}

TEST_F(IValueHandlerTest, ClearCacheKeepsTheRecordClearIListDeletesIt)
{
    IValueHandler h(*db);
    h.appendIList(IValueType::DOWNLOADED, {7, 8});
    h.clearCache(IValueType::DOWNLOADED);
    EXPECT_TRUE(h.readIList(IValueType::DOWNLOADED).empty());
    EXPECT_EQ(record("downloaded_i_list:"), "7 8 ");
    h.loadIListFromDb(IValueType::DOWNLOADED);
    EXPECT_EQ(h.readIList(IValueType::DOWNLOADED), (IList{7, 8}));

    h.clearIList(IValueType::DOWNLOADED);
    EXPECT_EQ(record("downloaded_i_list:"), "<none>");
    h.loadIListFromDb(IValueType::DOWNLOADED);
    EXPECT_TRUE(h.readIList(IValueType::DOWNLOADED).empty());
    h.clearIList(IValueType::LOADED);  // no record: nothing to delete, no error
}

TEST_F(IValueHandlerTest, ReadingRecords)
{
    struct Case {
        std::string text;
        IList values;
    };
    const Case cases[] = {
        {"", {}},
        {"12 13", {12, 13}},           // no final space
        {"12 13 ", {12, 13}},
        {"13 12 12 ", {12, 13}},
        {" 5 ", {5}},                  // the empty first token is skipped
        {"12  13 ", {12, 13}},         // two spaces: one empty token, skipped
        {"x 7 99999999999 -1 ", {7, 65535}},  // not numbers skipped; -1 keeps its low 16 bits
        {"70000 8abc +9 ", {4464, 8, 9}},     // stoi's reading, low 16 bits
    };
    for (const auto& c : cases) {
        db->put("loaded_i_list:", c.text);
        IValueHandler h(*db);
        EXPECT_EQ(h.readIList(IValueType::LOADED), c.values) << '"' << c.text << '"';
    }
    // a damaged record neither stops the start nor costs the other list
    db->put("loaded_i_list:", "1  2 junk ");
    db->put("downloaded_i_list:", "3 ");
    quern_test::CapturedLog log;
    IValueHandler h(*db);
    EXPECT_EQ(h.readIList(IValueType::LOADED), (IList{1, 2}));
    EXPECT_EQ(h.readIList(IValueType::DOWNLOADED), (IList{3}));
    EXPECT_NE(log.text().find("warning Skipping i-value 'junk' of record loaded_i_list:"), std::string::npos)
        << log.text();
}

TEST_F(IValueHandlerTest, NextIValueToLoadAndToDownload)
{
    IValueHandler h(*db);
    clockInIValue(105);
    EXPECT_EQ(h.getCurrentIValue(), 105);
    EXPECT_EQ(h.getToBeLoadedIValue(), 105);  // empty list: the current week
    h.appendIValue(IValueType::LOADED, 100);
    EXPECT_EQ(h.getToBeLoadedIValue(), 105);  // weeks that passed are skipped
    clockInIValue(90);
    EXPECT_EQ(h.getToBeLoadedIValue(), 101);  // handled weeks are not repeated

    h.appendIList(IValueType::DOWNLOADED, {200, 201});
    clockInIValue(201);
    EXPECT_EQ(h.getToBeDownloadedIValue(), 202);
    EXPECT_EQ(h.getToBeLoadedIValue(), 201);

    h.appendIValue(IValueType::DOWNLOADED, 65535);  // successor wraps to 0, below the current week
    EXPECT_EQ(h.getToBeDownloadedIValue(), 201);
}

TEST_F(IValueHandlerTest, BeforeTheIValueOriginTheClockHasNoIValue)
{
    IValueHandler h(*db);
    // an hour before: a busy machine may take a second or more to the checks
    setBaseTime(static_cast<long>(kIValueOrigin) - 3600 + kTime32Epoch);
    EXPECT_THROW(h.getCurrentIValue(), SysException);
    EXPECT_THROW(h.getToBeLoadedIValue(), SysException);
    setBaseTime(static_cast<long>(kIValueOrigin) + kTime32Epoch);
    EXPECT_EQ(h.getCurrentIValue(), 0);
}

TEST_F(IValueHandlerTest, ListsSurviveClosingAndReopeningTheDatabase)
{
    const std::string path = dir.path() + "/db";
    IValueHandler& h = IValueHandler::instance(*db);
    h.clearIList(IValueType::LOADED);
    h.clearIList(IValueType::DOWNLOADED);
    h.appendIList(IValueType::LOADED, {300, 301});
    h.appendIValue(IValueType::DOWNLOADED, 302);
    EXPECT_EQ(&IValueHandler::instance(*db), &h);

    // the library stops and starts again on the same directory
    KeyDB::reset();
    db = KeyDB::inst(path);
    IValueHandler& again = IValueHandler::instance(*db);
    EXPECT_EQ(&again, &h);
    EXPECT_EQ(again.readIList(IValueType::LOADED), (IList{300, 301}));
    EXPECT_EQ(again.readIList(IValueType::DOWNLOADED), (IList{302}));

    // ... and on another directory: nothing of the old database is carried over
    KeyDB::reset();
    db = KeyDB::inst(dir.path() + "/other");
    EXPECT_TRUE(IValueHandler::instance(*db).readIList(IValueType::LOADED).empty());
    EXPECT_TRUE(IValueHandler::instance(*db).readIList(IValueType::DOWNLOADED).empty());
    IValueHandler::instance(*db).appendIValue(IValueType::LOADED, 1);
    EXPECT_EQ(record("loaded_i_list:"), "1 ");
}

// Lists read again after an opening of the database are read whole or not at all: when a record
// cannot be read, both lists stay as they were (a change then writes no list without the stored
// weeks), and the next call reads them.
TEST_F(IValueHandlerTest, ListsThatCannotBeReadAgainStayUntilTheyCanBe)
{
    const std::string path = dir.path() + "/db";
    IValueHandler& h = IValueHandler::instance(*db);
    h.clearIList(IValueType::LOADED);
    h.clearIList(IValueType::DOWNLOADED);
    h.appendIList(IValueType::LOADED, {300, 301});
    h.appendIValue(IValueType::DOWNLOADED, 302);
    KeyDB::reset();
    db = KeyDB::inst(path);
    for (const std::string& failing : {IValueHandler::kLoadedKey, IValueHandler::kDownloadedKey}) {
        SCOPED_TRACE(failing);
        KeyDB::setSeam([&](KeyDB::Access access, const std::string& key) {
            return access == KeyDB::Access::Read && key == failing ? KeyDB::Fate::Fail : KeyDB::Fate::Go;
        });
        IValueHandler& again = IValueHandler::instance(*db);
        KeyDB::setSeam({});
        EXPECT_EQ(again.readIList(IValueType::LOADED), (IList{300, 301}));
        EXPECT_EQ(again.readIList(IValueType::DOWNLOADED), (IList{302}));
    }
    IValueHandler::instance(*db).appendIValue(IValueType::LOADED, 303);
    EXPECT_EQ(record("loaded_i_list:"), "300 301 303 ");
    EXPECT_EQ(IValueHandler::instance(*db).readIList(IValueType::DOWNLOADED), (IList{302}));
}

TEST_F(IValueHandlerTest, ConcurrentChangesLeaveRecordAndListAlike)
{
    IValueHandler h(*db);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&h, t] {
            for (int k = 0; k < 50; ++k) {
                const auto v = static_cast<std::uint16_t>(t * 100 + k);
                h.appendIValue(IValueType::DOWNLOADED, v);
                if (k % 2 == 0)
                    h.deleteIValue(IValueType::DOWNLOADED, v);
                (void)h.getToBeDownloadedIValue();
            }
        });
    for (auto& th : threads)
        th.join();
    const IList list = h.readIList(IValueType::DOWNLOADED);
    EXPECT_EQ(list.size(), 100u);
    std::string text;
    for (const auto v : list)
        text += std::to_string(v) + " ";
    EXPECT_EQ(record("downloaded_i_list:"), text);
}

// A change the key database refuses raises and leaves the list as the database holds it: the week
// is not taken as loaded (or downloaded) in memory while the record says otherwise.
TEST_F(IValueHandlerTest, ARefusedWriteLeavesTheListAsTheRecord)
{
    IValueHandler h(*db);
    h.appendIList(IValueType::LOADED, {3, 5});
    KeyDB::setSeam([](KeyDB::Access access, const std::string&) {
        return access == KeyDB::Access::Read ? KeyDB::Fate::Go : KeyDB::Fate::Fail;
    });
    struct Row {
        const char* name;
        std::function<void()> change;
    };
    const Row rows[] = {
        {"appendIValue", [&] { h.appendIValue(IValueType::LOADED, 7); }},
        {"appendIList", [&] { h.appendIList(IValueType::LOADED, {8, 9}); }},
        {"deleteIValue", [&] { h.deleteIValue(IValueType::LOADED, 3); }},
        {"deleteIList", [&] { h.deleteIList(IValueType::LOADED, {3, 5}); }},
        {"clearIList", [&] { h.clearIList(IValueType::LOADED); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_THROW(row.change(), std::exception);
        EXPECT_EQ(h.readIList(IValueType::LOADED), (IList{3, 5}));
    }
    KeyDB::setSeam({});
    EXPECT_EQ(record("loaded_i_list:"), "3 5 ");
}
