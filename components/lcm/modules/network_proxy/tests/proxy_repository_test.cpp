/*
 * Checks the three root-certificate records that ProxyRepository keeps in the key database: the
 * PEM text, the verified flag and the hashed id. Values written through the repository are read
 * back through it and also straight from the database, so the stored bytes are fixed as well as
 * the returned values. KeyDB is state of the whole process, so the fixture resets it before and
 * after a test and places the data in a temporary folder of its own.
 */
#include "network_proxy/proxy_repository.h"

#include <gtest/gtest.h>

#include "quern/keydb.h"
#include "test_support.h"

using namespace kovra;
using kovra::proxy::ProxyRepository;

namespace {
class ProxyRepositoryTest : public ::testing::Test {
protected:
    void SetUp() override { KeyDB::reset(); }
    void TearDown() override { KeyDB::reset(); }
    std::string path() const { return dir.path() + "/data"; }
    std::string stored(const std::string& key)
    {
        int status = 0;
        const std::string value = KeyDB::inst(path())->get(key, status);
        return status == 0 ? value : "<none>";
    }
    quern_test::TempDir dir;
};

const std::string kPem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
}  // namespace

TEST_F(ProxyRepositoryTest, EmptyDatabase)
{
    ProxyRepository repo(path());
    EXPECT_EQ(repo.getRcaPem(), "");
    EXPECT_FALSE(repo.isRcaPemExist());
    EXPECT_FALSE(repo.isRcaPemVerified());
    EXPECT_EQ(repo.getRcaPemHashedId8(), 0u);
}

TEST_F(ProxyRepositoryTest, RecordsAndTheirBytes)
{
    ProxyRepository repo(path());
    repo.setRcaPem("first");
    repo.setRcaPem(kPem);
    EXPECT_EQ(stored("rca_pem"), kPem);  // the characters only
    EXPECT_EQ(repo.getRcaPem(), kPem);
    EXPECT_TRUE(repo.isRcaPemExist());

    repo.setRcaPemVerified(false);  // no record: nothing happens
    EXPECT_EQ(stored("rca_pem_verified"), "<none>");
    repo.setRcaPemVerified(true);
    repo.setRcaPemVerified(true);
    // The flag is the presence of the record, not its content: setting it leaves an empty value,
    // clearing it removes the record.
    EXPECT_EQ(stored("rca_pem_verified"), "");
    EXPECT_TRUE(repo.isRcaPemVerified());

    repo.setRcaPemHashedId8(0x0123456789ABCDEFULL);
    // The id is stored as eight raw bytes with the most significant first, so 0x01 leads and 0xEF
    // ends the value.
    EXPECT_EQ(stored("rca_pem_hashedid8"), std::string("\x01\x23\x45\x67\x89\xAB\xCD\xEF", 8));
    EXPECT_EQ(repo.getRcaPemHashedId8(), 0x0123456789ABCDEFULL);

    repo.setRcaPemVerified(false);
    EXPECT_EQ(stored("rca_pem_verified"), "<none>");
    EXPECT_FALSE(repo.isRcaPemVerified());
}

TEST_F(ProxyRepositoryTest, DeletingThePemKeepsFlagAndId)
{
    ProxyRepository repo(path());
    repo.setRcaPem(kPem);
    repo.setRcaPemVerified(true);
    repo.setRcaPemHashedId8(42);
    repo.deleteRcaPem();
    EXPECT_EQ(repo.getRcaPem(), "");
    EXPECT_FALSE(repo.isRcaPemExist());
    EXPECT_TRUE(repo.isRcaPemVerified());
    EXPECT_EQ(repo.getRcaPemHashedId8(), 42u);
    // Capturing starts after the first delete, so the warning found below must come from deleting
    // a PEM that is already gone.
    quern_test::CapturedLog log;
    repo.deleteRcaPem();
    EXPECT_NE(log.text().find("warning RCA PEM does not exists"), std::string::npos) << log.text();
}

TEST_F(ProxyRepositoryTest, SurvivesClosingTheDatabase)
{
    {
        ProxyRepository repo(path());
        repo.setRcaPem(kPem);
        repo.setRcaPemVerified(true);
        repo.setRcaPemHashedId8(0xFFFFFFFFFFFFFFFFULL);
    }
    // The first repository has left its scope by now, so the values read below cannot come from
    // that object.
    KeyDB::reset();
    ProxyRepository repo(path());
    EXPECT_EQ(repo.getRcaPem(), kPem);
    EXPECT_TRUE(repo.isRcaPemVerified());
    EXPECT_EQ(repo.getRcaPemHashedId8(), 0xFFFFFFFFFFFFFFFFULL);
}
