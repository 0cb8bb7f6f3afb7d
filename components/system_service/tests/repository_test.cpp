#include "system_service/repository.h"

#include "quern/file_util.h"
#include "quern/keydb.h"
#include "keydb_damage.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

using namespace kovra;

namespace {
Serializer record(unsigned v, const std::string& text)
{
    Serializer s;
    s.serialize(v).serialize(text);
    return s;
}

class RepositoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "repo-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
        KeyDB::reset();
    }
    void TearDown() override
    {
        KeyDB::reset();
        std::filesystem::remove_all(root);
    }
    std::string root;
};
}  // namespace

TEST_F(RepositoryTest, CreateReadUpdateRemove)
{
    LevelDbRepository repo(root + "/lcm");
    EXPECT_FALSE(repo.read("state").has_value());
    EXPECT_TRUE(repo.create("state", record(1, "a")));
    EXPECT_FALSE(repo.create("state", record(2, "b")));  // already known to this store
    auto r = repo.read("state");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->position(), 0u);
    unsigned v = 0;
    std::string text;
    r->deserialize(v).deserialize(text);
    EXPECT_EQ(v, 1u);
    EXPECT_EQ(text, "a");

    EXPECT_TRUE(repo.update("other", record(3, "c")));  // update of an absent key creates it
    EXPECT_TRUE(repo.update("state", record(4, "d")));
    EXPECT_EQ(KeyDB::inst("")->get("state"), std::string("\0\0\0\x04" "d", 5));
    EXPECT_TRUE(repo.remove("state"));
    EXPECT_TRUE(repo.remove("state"));
    EXPECT_FALSE(repo.read("state").has_value());
    EXPECT_TRUE(repo.deleteKeys({"other"}));
    EXPECT_FALSE(repo.read("other").has_value());
}

TEST_F(RepositoryTest, StoresShareTheOneDatabase)
{
    LevelDbRepository first(root + "/first");
    first.create("k1", record(1, ""));
    KeyDB::inst("")->put("cf:7", "key material");
    LevelDbRepository second(root + "/second/deep");
    EXPECT_TRUE(isDirExist(root + "/second/deep"));
    // A record only in the database (never read through this store) is replaced by create.
    EXPECT_TRUE(second.create("k1", record(2, "")));
    EXPECT_EQ(second.getAllKeys(), (std::vector<std::string>{"cf:7", "k1"}));
    const auto all = first.readAll();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].first, "k1");
    EXPECT_EQ(all[1].second.bytes().back(), 2);
    std::vector<std::string> entries;
    readDirFiles(root + "/second/deep", entries, false);
    EXPECT_TRUE(entries.empty());  // the second path stays empty

    EXPECT_TRUE(second.deleteAll());
    EXPECT_TRUE(first.getAllKeys().empty());
    EXPECT_FALSE(KeyDB::inst("")->containsKey(7));
}

// A database with a table that cannot be read: listings fail as a whole (empty, false) instead of
// returning or deleting the part that could be read.
TEST_F(RepositoryTest, DamagedDatabaseFailsListingsAsAWhole)
{
    const std::string path = root + "/damaged";
    {
        LevelDbRepository repo(path);
        ASSERT_TRUE(repo.create("a", record(1, "x")));
        quern_test::flushToTable(path);
        KeyDB::inst("")->put("b", "2");
        quern_test::flushToTable(path);
        KeyDB::reset();
    }
    const auto tables = quern_test::tableFiles(path);
    ASSERT_EQ(tables.size(), 2u);
    quern_test::spoilFirstBlock(tables[0]);  // the one with "a"
    KeyDB::inst(path);
    LevelDbRepository repo(path);
    EXPECT_TRUE(repo.readAll().empty());
    EXPECT_TRUE(repo.getAllKeys().empty());
    EXPECT_FALSE(repo.deleteAll());
    int status = -2;
    EXPECT_EQ(KeyDB::inst("")->get("b", status), "2");  // nothing was deleted
    EXPECT_EQ(status, 0);
}

TEST_F(RepositoryTest, ReopensAfterTheDatabaseWasClosed)
{
    {
        LevelDbRepository repo(root + "/lcm");
        EXPECT_TRUE(repo.update("kept", record(7, "x")));
    }
    KeyDB::reset();  // the library stops; a new start opens the same path again
    LevelDbRepository repo(root + "/lcm");
    auto r = repo.read("kept");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->bytes().size(), 5u);
}

// Deleting several records is one write: one that fails (or is lost) leaves every one of them, in
// the database and to the store's readers.
TEST_F(RepositoryTest, DeletingSeveralRecordsIsOneWrite)
{
    LevelDbRepository repo(root + "/lcm");
    for (const char* key : {"a", "b", "c"})
        ASSERT_TRUE(repo.create(key, record(1, key)));
    std::size_t asked = 0;
    KeyDB::setSeam([&](KeyDB::Access access, const std::string&) {
        if (access == KeyDB::Access::Read)
            return KeyDB::Fate::Go;
        return ++asked == 2 ? KeyDB::Fate::Fail : KeyDB::Fate::Go;
    });
    EXPECT_FALSE(repo.deleteKeys({"a", "b", "c"}));
    asked = 0;
    EXPECT_FALSE(repo.deleteAll());
    KeyDB::setSeam({});
    for (const char* key : {"a", "b", "c"}) {
        EXPECT_TRUE(repo.read(key).has_value()) << key;
        int status = 0;
        KeyDB::inst("")->get(key, status);
        EXPECT_EQ(status, 0) << key;
    }
    EXPECT_TRUE(repo.deleteKeys({"a", "b"}));
    EXPECT_FALSE(repo.read("a").has_value());
    EXPECT_FALSE(repo.read("b").has_value());
    EXPECT_TRUE(repo.deleteAll());
    EXPECT_FALSE(repo.read("c").has_value());
}
