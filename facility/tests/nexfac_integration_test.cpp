// Runs the nexfac program against the fake network-layer daemon and the fake
// management server in a temporary run directory.
#include "fake_dsmpd.h"
#include "fake_mgmtsrv.h"
#include "fake_secd.h"
#include "pvdp_fake.h"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Runs the built nexfac program as a child process and judges it from outside: exit status, error
// output, files in the run directory, and what fake peers received over their sockets. The fixture
// opens the peers before a test writes a configuration and calls start(), because the program
// connects as it comes up; a test then waits for a sign of readiness, acts through a peer or a
// signal, and ends with finish(). The peers outlive single runs, so indications and registrations
// add up over the runs of a test and expected counts include earlier ones.
constexpr const char *kMandatory = "VehicleWidth = 1.8\nVehicleLength = 4.5\nVehicleHeight = 1.5\n"
                                   "AntAdjX_m = 0\nAntAdjY_m = 1.2\nAntAdjZ_m = -1.4\n";

using v2x_test::wait_for;

bool exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

class Nexfac : public ::testing::Test {
protected:
    // Builds the paths from run_name_, so a derived fixture has to set that name before it calls
    // this.
    void SetUp() override
    {
        run_ = root_ + "/" + run_name_;
        cfg_ = root_ + "/cfg";
        ASSERT_EQ(mkdir(run_.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(cfg_.c_str(), 0700), 0);
        dsmpd_ = fake_dsmpd_start(run_.c_str(), 0);
        mgmt_ = fake_mgmtsrv_start(run_.c_str(), "qv2x_mgmt_srv.sock", "nex_fac_srv.sock", 0);
        // the live source subscribes at start; the subscriptions wait in the listen queue
        pvdp_ = pvdp_fake_open(run_.c_str());
        ASSERT_NE(pvdp_, nullptr);
        ASSERT_NE(dsmpd_, nullptr);
        ASSERT_NE(mgmt_, nullptr);
    }
    // Kills and reaps a process that a failed check left running, before its peers go; after
    // finish() pid_ is -1 and there is none.
    void TearDown() override
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        fake_mgmtsrv_stop(mgmt_);
        fake_dsmpd_stop(dsmpd_);
        pvdp_fake_close(pvdp_);
    }
    void write_config(const std::string &text) { v2x_test::write_file(cfg_ + "/v2vi_obe.cn.conf", text); }

    // The child sends its error output to a file that is emptied at each spawn, so stderr_text()
    // covers the latest run; a second process alongside the first needs its own err_name.
    pid_t spawn(std::vector<std::string> args, const std::string &err_name = "nexfac.err")
    {
        std::string err = root_ + "/" + err_name;
        pid_t pid = fork();
        if (pid == 0) {
            int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 2);
            // The pointers refer into args, which this copy of the process keeps until execv
            // replaces it.
            std::vector<char *> argv{const_cast<char *>(NEXFAC_BIN)};
            for (auto &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(NEXFAC_BIN, argv.data());
            // _exit leaves without running the test program's exit handlers in the child, and 127
            // tells a failed exec from the exit codes the tests expect.
            _exit(127);
        }
        return pid;
    }
    pid_t start() { return pid_ = spawn({"-i", cfg_, "-o", root_ + "/logs", "-t", run_}); }

    // exit status, or -1 when the process did not end in time (generous: an exit with the
    // sanitizers' checks can take seconds on a busy machine)
    static int wait_exit(pid_t pid, int ms = 30000)
    {
        int status = 0;
        bool done = wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; }, ms);
        if (!done)
            return -1;
        // Death by a signal becomes 128 plus its number, so a SIGKILL reads as 137 and cannot pass
        // for an exit with 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Forgets the pid once the process has ended; after a timeout it stays set so that TearDown
    // can kill it.
    int finish(int ms = 30000)
    {
        int rc = wait_exit(pid_, ms);
        if (rc != -1)
            pid_ = -1;
        return rc;
    }
    std::string stderr_text(const std::string &name = "nexfac.err") const
    {
        std::ifstream in(root_ + "/" + name);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Codes of the indications the management server received, once at least `expect` of them
    // are in: the daemon's last datagrams may still be in the socket when it has exited.
    std::vector<int> codes(int expect)
    {
        fake_mgmtsrv_wait_indications(mgmt_, expect, 20000);
        fake_mgmt_ind inds[64];
        int n = fake_mgmtsrv_indications(mgmt_, inds, 64);
        std::vector<int> out;
        for (int i = 0; i < n && i < 64; i++)
            out.push_back(fake_mgmt_ind_code(&inds[i]));
        return out;
    }
    // Returns the length of the answer: 272 for the statistics, 0 for a bare acknowledgement. The
    // 1024 is the room offered for the answer, which one test lowers to 271.
    int request(uint16_t type, std::vector<uint8_t> payload = {}, uint8_t *answer = nullptr, int max = 0)
    {
        return fake_mgmtsrv_request(mgmt_, type, payload.data(), static_cast<uint16_t>(payload.size()), 1024,
                                    answer, max, 3000);
    }
    // -1 stands for no usable answer, which lets wait_for poll this before the program is ready.
    int state()
    {
        uint8_t s = 0xFF;
        return request(7, {}, &s, 1) == 1 ? s : -1;
    }

    // Declared first because root_ is initialised from it; it is also destroyed last, after the
    // paths.
    v2x_test::TempDir tmp_{"nexfac_it"};
    std::string root_ = tmp_.path(), run_, cfg_, run_name_ = "run";
    fake_dsmpd *dsmpd_ = nullptr;
    fake_mgmtsrv *mgmt_ = nullptr;
    pvdp_fake *pvdp_ = nullptr;
    pid_t pid_ = -1;
};

TEST_F(Nexfac, StartsRegistersAnswersAndStopsInOrder)
{
    write_config(std::string(kMandatory) + "Security_Enabled = 0\n");
    start();
    // The transmit list is read straight after this wait, which relies on the program registering
    // for transmission before reception.
    ASSERT_TRUE(wait_for([&] { return fake_dsmpd_rx_regs(dsmpd_, nullptr, 0) == 10; })) << stderr_text();

    qv2x_cn_nw_tx_reg tx[8];
    ASSERT_EQ(fake_dsmpd_tx_regs(dsmpd_, tx, 8), 4);
    const struct {
        uint32_t aid, priority, interval, reservation;
    } want_tx[] = {{111, 5, 100, 500}, {112, 2, 0, 0}, {113, 5, 100, 500}, {114, 2, 0, 0}};
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(tx[i].aid, want_tx[i].aid);
        EXPECT_EQ(tx[i].priority, want_tx[i].priority);
        EXPECT_EQ(tx[i].interval_ms, want_tx[i].interval);
        EXPECT_EQ(tx[i].reservation_size, want_tx[i].reservation);
        EXPECT_EQ(tx[i].mcs_index, 1u);
        EXPECT_EQ(tx[i].tx_power, 23u);
    }
    uint32_t rx[16];
    ASSERT_EQ(fake_dsmpd_rx_regs(dsmpd_, rx, 16), 10);
    // Four named AIDs, then six entries with no AID set, make the ten.
    const uint32_t want_rx[] = {111, 112, 113, 114};
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(rx[i], i < 4 ? want_rx[i] : QV2X_NW_AID_NONE) << i;
    EXPECT_TRUE(wait_for([&] { return fake_dsmpd_mac_changes(dsmpd_) == 1; })); // first source L2 id

    EXPECT_EQ(state(), 4);
    EXPECT_TRUE(exists(run_ + "/NEXFAC.lock"));

    // statistics: start time set, received frames counted
    ASSERT_EQ(fake_dsmpd_inject(dsmpd_, 111, 5, 0, "\x03\x80\x00", 3), 1);
    uint8_t stats[300];
    // Polled because the injected frame passes through the program asynchronously. The count is at
    // offset 0 of the 272-byte record, the start time at 16 and the reset time at 40.
    ASSERT_TRUE(wait_for([&] {
        uint64_t rx_frames = 0;
        if (request(0, {}, stats, sizeof stats) != 272)
            return false;
        memcpy(&rx_frames, stats, 8);
        return rx_frames == 1;
    }));
    uint64_t start_time;
    memcpy(&start_time, stats + 16, 8);
    EXPECT_NEAR(static_cast<double>(start_time), static_cast<double>(time(nullptr)), 30);
    uint8_t errors[64];
    EXPECT_EQ(request(1, {}, errors, sizeof errors), 24);
    EXPECT_EQ(fake_mgmtsrv_request(mgmt_, 0, nullptr, 0, 271, stats, sizeof stats, 3000), 0); // too little room
    // Resets the statistics; the count read next must be back at 0 and the reset time set.
    EXPECT_EQ(request(2, {}, stats, sizeof stats), 8);
    ASSERT_EQ(request(0, {}, stats, sizeof stats), 272);
    uint64_t rx_frames, reset_time;
    memcpy(&rx_frames, stats, 8);
    memcpy(&reset_time, stats + 40, 8);
    EXPECT_EQ(rx_frames, 0u);
    EXPECT_GE(reset_time, start_time);

    // state changes: standby, standby-no-op, operational; a malformed request is refused
    EXPECT_EQ(request(3), 0);
    EXPECT_EQ(state(), 2);
    EXPECT_EQ(request(4), 0);
    EXPECT_EQ(state(), 3);
    EXPECT_EQ(request(8, {0, 3}), 0);
    EXPECT_EQ(state(), 4);
    const uint8_t bad[] = {QV2X_MGMT_MSG_REQUEST, 0, 16, 0, 7, 0, 9, 0};
    EXPECT_EQ(fake_mgmtsrv_request_raw(mgmt_, bad, sizeof bad, nullptr, 0, 3000), FAKE_MGMT_REFUSED);
    EXPECT_EQ(state(), 4);

    EXPECT_TRUE(wait_for([&] { return fake_mgmtsrv_keepalives(mgmt_) >= 1; }, 3000));

    // SIGTERM is an orderly stop: exit status 0, one indication with code 0, and the lock and
    // socket names taken away.
    ASSERT_EQ(kill(pid_, SIGTERM), 0);
    EXPECT_EQ(finish(), 0) << stderr_text();
    EXPECT_EQ(codes(1), std::vector<int>{0});
    EXPECT_FALSE(exists(run_ + "/NEXFAC.lock"));
    EXPECT_FALSE(exists(run_ + "/nex_fac_srv.sock"));
    EXPECT_TRUE(exists(root_ + "/logs"));
}

TEST_F(Nexfac, StopRequestEndsTheRun)
{
    // EnableTxRx is a pair of bits, 1 for transmission and 2 for reception, so 2 registers no
    // sender.
    write_config(std::string(kMandatory) + "Security_Enabled = 0\nEnableTxRx = 2\nEnableQOSReporting = 1\n");
    start();
    ASSERT_TRUE(wait_for([&] { return fake_dsmpd_rx_regs(dsmpd_, nullptr, 0) == 10; })) << stderr_text();
    EXPECT_EQ(fake_dsmpd_tx_regs(dsmpd_, nullptr, 0), 0); // TX bit clear
    EXPECT_EQ(request(9), 0);                              // QoS report on request
    ASSERT_TRUE(wait_for([&] { return fake_mgmtsrv_indications(mgmt_, nullptr, 0) == 1; }));
    fake_mgmt_ind qos;
    fake_mgmtsrv_indications(mgmt_, &qos, 1);
    // Four bytes of head and 24 of content; the head's third byte, checked below, gives that
    // length.
    ASSERT_EQ(qos.len, 28);
    const uint8_t head[] = {0x04, 0x08, 24, 0};
    EXPECT_EQ(memcmp(qos.bytes, head, 4), 0);
    EXPECT_EQ(request(6), 0);
    EXPECT_EQ(finish(), 0) << stderr_text();
    // The QoS report is an indication too, and codes() shows it as -1 ahead of the final 0.
    EXPECT_EQ(codes(2), (std::vector<int>{-1, 0}));
}

TEST_F(Nexfac, RegistrationVariants)
{
    // one V2VI registration replaces the BSM registrations
    write_config(std::string(kMandatory) + "Security_Enabled = 0\nV2VIAID = 0x20\n");
    start();
    // The count alone could be seen before the start is complete, so the state is awaited as well.
    ASSERT_TRUE(wait_for([&] { return fake_dsmpd_rx_regs(dsmpd_, nullptr, 0) == 1 && state() == 4; }))
        << stderr_text();
    EXPECT_EQ(request(6), 0);
    EXPECT_EQ(finish(), 0) << stderr_text();
    qv2x_cn_nw_tx_reg tx[8];
    ASSERT_EQ(fake_dsmpd_tx_regs(dsmpd_, tx, 8), 1);
    EXPECT_EQ(tx[0].aid, 0x20u);
    EXPECT_EQ(tx[0].interval_ms, 100u);
    EXPECT_EQ(tx[0].reservation_size, 500u);
    EXPECT_EQ(tx[0].priority, 0);
    EXPECT_EQ(tx[0].tx_power, 0u);

    // an emergency vehicle registers the emergency pair first
    write_config(std::string(kMandatory) + "Security_Enabled = 0\nBasicVehicleClass = 60\nEnableTxRx = 1\n");
    start();
    // Five is the one registration of the first run plus four new ones, which is why the emergency
    // pair is read from index 1.
    ASSERT_TRUE(wait_for([&] { return fake_dsmpd_tx_regs(dsmpd_, nullptr, 0) == 5 && state() == 4; }))
        << stderr_text();
    EXPECT_EQ(request(6), 0);
    EXPECT_EQ(finish(), 0) << stderr_text();
    ASSERT_EQ(fake_dsmpd_tx_regs(dsmpd_, tx, 8), 5);
    EXPECT_EQ(tx[1].aid, 113u);
    EXPECT_EQ(tx[2].aid, 114u);
    EXPECT_EQ(tx[3].aid, 111u);
    EXPECT_EQ(tx[4].aid, 112u);
    EXPECT_EQ(fake_dsmpd_rx_regs(dsmpd_, nullptr, 0), 1); // RX bit clear: no more RX registrations
}

TEST_F(Nexfac, StartFailuresReportTheirCode)
{
    // The causes in turn: VehicleWidth left out, AntAdjY_m left out, a power of 99, security
    // switched on with no security daemon running, and a data source numbered 5.
    const struct {
        std::string config;
        int code;
        const char *log;
    } cases[] = {
        {"VehicleLength = 4.5\nVehicleHeight = 1.5\nAntAdjX_m = 0\nAntAdjY_m = 0\nAntAdjZ_m = 0\n", 87,
         "Errors in mgmt mandatory config parameters"},
        {"VehicleWidth = 1.8\nVehicleLength = 4.5\nVehicleHeight = 1.5\nAntAdjX_m = 0\nAntAdjZ_m = 0\n", 90,
         "mandatory key AntAdjY_m is missing in "},
        {std::string(kMandatory) + "TxPower = 99\n", 86, "TxPower"},
        {std::string(kMandatory) + "Security_Enabled = 1\n", 85, "Unable to Initialize facility security module"},
        {std::string(kMandatory) + "Security_Enabled = 0\nBSMTxDataSource = 5\n", 85,
         "Failed to initialise data source"},
    };
    int before = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        write_config(c.config);
        start();
        // 255 is how an exit value of -1 reaches the parent, as just the low eight bits are passed
        // on.
        EXPECT_EQ(finish(), 255) << stderr_text();
        // Indications of the earlier rows are still in the list, so one more than before is
        // awaited and the newest is checked.
        std::vector<int> got = codes(before + 1);
        ASSERT_EQ(static_cast<int>(got.size()), ++before);
        EXPECT_EQ(got.back(), c.code);
        EXPECT_NE(stderr_text().find(c.log), std::string::npos) << stderr_text();
        EXPECT_FALSE(exists(run_ + "/NEXFAC.lock"));
    }
    // a configuration directory without the daemon's file does not belong to this stack
    pid_ = spawn({"-i", root_, "-t", run_});
    EXPECT_EQ(finish(), 255);
    EXPECT_EQ(codes(before + 1).back(), 85);
    EXPECT_NE(stderr_text().find("we are not running the CN stack"), std::string::npos);
    EXPECT_NE(stderr_text().find("no configuration file " + root_ + "/v2vi_obe.cn.conf: No such file or directory"),
              std::string::npos)
        << stderr_text();

    // a run directory that is not there: the path and the reason
    pid_ = spawn({"-i", cfg_, "-t", root_ + "/nowhere"});
    // With no run directory there is no socket to report through, so the error output is the
    // evidence.
    EXPECT_EQ(finish(), 255);
    EXPECT_NE(stderr_text().find("run directory " + root_ + "/nowhere cannot be used: No such file or directory"),
              std::string::npos)
        << stderr_text();
}

// A run directory as long as its sockets allow: its longest address, qv2x_radio_measurements,
// takes 24 of the 107 characters of a socket address with the '/' before it.
class NexfacLongestRunDirectory : public Nexfac {
protected:
    void SetUp() override
    {
        ASSERT_LT(root_.size() + 1, 83u) << "a shorter temporary folder is needed";
        // Fills the path to exactly 83 characters: under a root of 30 the name gets 83 - 30 - 1 =
        // 52. Set before the base SetUp, which builds run_ from it.
        run_name_ = std::string(83 - root_.size() - 1, 'r');
        Nexfac::SetUp();
    }
};

// nexfac serves in it; in one a character longer it refuses to start, with one line that names
// the directory and the limit, before it has reached anybody.
TEST_F(NexfacLongestRunDirectory, ServesAndOneCharacterMoreIsRefusedAtStart)
{
    write_config(std::string(kMandatory) + "Security_Enabled = 0\n");
    // One character past the limit, in a directory that exists, so the length is the sole reason
    // to refuse.
    const std::string longer = run_ + "r";
    ASSERT_EQ(mkdir(longer.c_str(), 0700), 0);
    pid_ = spawn({"-i", cfg_, "-o", root_ + "/logs", "-t", longer});
    EXPECT_EQ(finish(), 255);
    EXPECT_NE(stderr_text().find("run directory " + longer + " is too long: 84 characters, at most 83 leave room " +
                                 "for its socket qv2x_radio_measurements\n"),
              std::string::npos)
        << stderr_text();
    EXPECT_EQ(codes(0).size(), 0u);
    EXPECT_EQ(fake_dsmpd_sessions(dsmpd_), 0);

    start();
    ASSERT_TRUE(wait_for([&] { return fake_dsmpd_rx_regs(dsmpd_, nullptr, 0) == 10; })) << stderr_text();
    EXPECT_EQ(state(), 4);
    kill(pid_, SIGTERM);
    EXPECT_EQ(finish(), 0) << stderr_text();
    EXPECT_EQ(stderr_text().find("too long"), std::string::npos) << stderr_text();
}

TEST_F(Nexfac, SecondInstanceAndHeldLockAreRefused)
{
    write_config(std::string(kMandatory) + "Security_Enabled = 0\n");
    start();
    ASSERT_TRUE(wait_for([&] { return fake_dsmpd_rx_regs(dsmpd_, nullptr, 0) == 10; })) << stderr_text();
    pid_t second = spawn({"-i", cfg_, "-t", run_}, "second.err");
    // Waited for directly, since finish() would look at the first process and forget its pid.
    EXPECT_EQ(wait_exit(second), 255);
    EXPECT_NE(stderr_text("second.err").find("another nexfac is running with the run directory " + run_),
              std::string::npos)
        << stderr_text("second.err");
    EXPECT_EQ(state(), 4); // the first one is still served
    // Four and not eight: the second instance left before it registered anything.
    EXPECT_EQ(fake_dsmpd_tx_regs(dsmpd_, nullptr, 0), 4);
    kill(pid_, SIGTERM);
    EXPECT_EQ(finish(), 0);

    // a lock held by another process: code 85, and the lock file is left alone
    std::string lock = run_ + "/NEXFAC.lock";
    // The program opens the file for itself, so its lock attempt meets this one even though the
    // child inherits fd.
    int fd = open(lock.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    start();
    EXPECT_EQ(finish(), 255);
    // 0 is the first run's orderly end and 85 the refused start.
    EXPECT_EQ(codes(2), (std::vector<int>{0, 85}));
    EXPECT_TRUE(exists(lock));
    close(fd);
}

// In a shared run folder the lock file's name may be another user's: such a file is refused and
// left as it is, never locked or removed. At the end of a run the name is removed only while it
// still holds the file locked at the start.
TEST_F(Nexfac, ALockFileThatIsNotItsOwnIsLeftAsItIs)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give files to another user";
    write_config(std::string(kMandatory) + "Security_Enabled = 0\n");
    const std::string lock = run_ + "/NEXFAC.lock";
    ASSERT_EQ(chmod(run_.c_str(), 01777), 0);  // shared as root's /tmp is
    v2x_test::write_file(lock, "", 0600);
    ASSERT_EQ(chown(lock.c_str(), 65534, 65534), 0);
    start();
    EXPECT_EQ(finish(), 255);
    EXPECT_NE(stderr_text().find("lock file " + lock + " is not a file of this process's user"), std::string::npos)
        << stderr_text();
    struct stat st {};
    ASSERT_EQ(lstat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);

    // With the management socket's name taken as well, the look at whether another nexfac runs
    // there neither waits on another user's FIFO nor takes another user's file for a lock of ours.
    ASSERT_EQ(unlink(lock.c_str()), 0);
    // Opening a FIFO can block until the other end is opened, so a program that opened this name
    // plainly would hang and finish() would time out.
    ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0);
    ASSERT_EQ(chown(lock.c_str(), 65534, 65534), 0);
    const std::string mgmt = run_ + "/nex_fac_srv.sock";
    v2x_test::write_file(mgmt, "", 0600);
    ASSERT_EQ(chown(mgmt.c_str(), 65534, 65534), 0);
    start();
    EXPECT_EQ(finish(), 255) << stderr_text();
    // A FIFO at the lock's name must not be read as evidence of another running instance.
    EXPECT_EQ(stderr_text().find("another nexfac is running"), std::string::npos) << stderr_text();
    // Clears both names and makes the directory private again so that the third run can start.
    ASSERT_EQ(unlink(mgmt.c_str()), 0);
    ASSERT_EQ(unlink(lock.c_str()), 0);
    ASSERT_EQ(chmod(run_.c_str(), 0700), 0);

    start();
    ASSERT_TRUE(wait_for([&] { return state() == 4; })) << stderr_text();
    // Moves the locked file away and puts a different one at its name; the program still holds the
    // lock on the moved file and has to see that the name no longer leads to it.
    ASSERT_EQ(rename(lock.c_str(), (run_ + "/moved.lock").c_str()), 0);
    v2x_test::write_file(lock, "another", 0600);
    kill(pid_, SIGTERM);
    EXPECT_EQ(finish(), 0) << stderr_text();
    EXPECT_TRUE(exists(lock)) << "the file put at the name during the run";
}

// A record of the wrong size from the position and vehicle publisher is dropped and counted and
// the run goes on; a lost publisher ends the run in order, and only that reaches the management
// server (the final indication).
TEST_F(Nexfac, MalformedPublisherRecordsAreDroppedALostPublisherEndsTheRun)
{
    write_config(std::string(kMandatory) + "Security_Enabled = 0\n");
    start();
    // The subscriptions wait in the fake's listen queue until pvdp_fake_service takes them, so it
    // is called on each poll.
    ASSERT_TRUE(wait_for([&] {
        pvdp_fake_service(pvdp_, 1);
        return pvdp_fake_subscribers(pvdp_, PVDP_KIND_POSITION) == 1 &&
               pvdp_fake_subscribers(pvdp_, PVDP_KIND_VEHICLE) == 1;
    })) << stderr_text();
    ASSERT_TRUE(wait_for([&] { return state() == 4; })) << stderr_text();
    pvdp_pos_data fix{};
    fix.fix_mode = 3;
    fix.latitude = 39.9;
    fix.longitude = 116.4;
    auto sent = [&] { return fake_dsmpd_frames(dsmpd_, nullptr, 0); };
    ASSERT_EQ(pvdp_fake_publish(pvdp_, PVDP_KIND_POSITION, &fix, sizeof fix), 1);
    ASSERT_TRUE(wait_for([&] { return sent() >= 1; })) << stderr_text();
    const size_t reports = codes(0).size();

    // Two records of 100 bytes and one a byte longer than a position make the three drops reported
    // at the end of the run.
    uint8_t junk[sizeof fix + 1] = {1, 2, 3};
    ASSERT_EQ(pvdp_fake_publish(pvdp_, PVDP_KIND_POSITION, junk, 100), 1);
    ASSERT_EQ(pvdp_fake_publish(pvdp_, PVDP_KIND_VEHICLE, junk, 100), 1);
    ASSERT_EQ(pvdp_fake_publish(pvdp_, PVDP_KIND_POSITION, junk, sizeof junk), 1); // one byte too many
    // Counted after the malformed records went out, so three more frames show that sending carried
    // on.
    int before = sent();
    EXPECT_TRUE(wait_for([&] { return sent() >= before + 3; })) << "the BSMs go on from the last good fix";
    EXPECT_EQ(state(), 4);
    EXPECT_EQ(codes(0).size(), reports);
    EXPECT_NE(stderr_text().find("Dropped a malformed Position data record (1 so far)"), std::string::npos)
        << stderr_text();

    // Losing the publisher is an orderly end for the program: exit status 0 and one more
    // indication, with code 0.
    pvdp_fake_drop_clients(pvdp_);
    EXPECT_EQ(finish(), 0) << stderr_text();
    EXPECT_NE(stderr_text().find("Malformed position and vehicle records dropped: 3"), std::string::npos)
        << stderr_text();
    EXPECT_EQ(codes(static_cast<int>(reports) + 1).back(), 0);
}

TEST_F(Nexfac, RejectedTxRegistrationAndClosedDaemon)
{
    write_config(std::string(kMandatory) + "Security_Enabled = 0\n");
    // The network daemon refuses this AID with result 5; the program then ends with exit status 0
    // but reports 84 twice.
    fake_dsmpd_set_tx_result(dsmpd_, 113, 5);
    start();
    EXPECT_EQ(finish(), 0) << stderr_text();
    EXPECT_EQ(codes(2), (std::vector<int>{84, 84}));
    EXPECT_NE(stderr_text().find("rc rejected 5 by network daemon"), std::string::npos) << stderr_text();

    fake_dsmpd_set_tx_result(dsmpd_, 113, 0);
    start();
    // A session count of 1 makes sure there is a client to cut off in the next step.
    ASSERT_TRUE(wait_for([&] { return fake_dsmpd_sessions(dsmpd_) == 1 && state() == 4; })) << stderr_text();
    fake_dsmpd_close_clients(dsmpd_);
    EXPECT_EQ(finish(), 0) << stderr_text();
    EXPECT_NE(stderr_text().find("socket closed by DSMPd"), std::string::npos);
    EXPECT_EQ(codes(3).back(), 0);

    // no daemon at all
    fake_dsmpd_stop(dsmpd_);
    // Cleared while no daemon runs; the one started at the end gives TearDown something to stop.
    dsmpd_ = nullptr;
    start();
    EXPECT_EQ(finish(), 255);
    EXPECT_NE(stderr_text().find("Can't connect to DSMPd"), std::string::npos);
    EXPECT_EQ(codes(4).back(), 85);
    dsmpd_ = fake_dsmpd_start(run_.c_str(), 0);
}

TEST_F(Nexfac, VersionAndBadOptionsExitWithoutConnecting)
{
    write_config(kMandatory);
    pid_ = spawn({"-V", "-t", run_});
    EXPECT_EQ(finish(), 255);
    EXPECT_NE(stderr_text().find("version tesmar-sw-version : -0.0.0.401.2025-09-09"), std::string::npos)
        << stderr_text();
    // Three options it does not accept; the loop below counts how often the usage text appears,
    // searching on from one past the last hit.
    pid_ = spawn({"-x", "-q", "-t", run_, "-h", "1"});
    EXPECT_EQ(finish(), 255);
    std::string err = stderr_text();
    size_t count = 0;
    for (size_t p = err.find("<config file path>"); p != std::string::npos; p = err.find("<config file path>", p + 1))
        count++;
    EXPECT_EQ(count, 3u) << err; // once per bad option, parsing goes on
    EXPECT_EQ(codes(0).size(), 0u);
    EXPECT_EQ(fake_mgmtsrv_keepalives(mgmt_), 0);
    EXPECT_FALSE(exists(run_ + "/nex_fac_srv.sock"));
    EXPECT_EQ(fake_dsmpd_sessions(dsmpd_), 0);
}

// Security on: frames of the five kinds are verified by the fake security daemon, decoded and
// counted in the statistics record; refusals land in their own counters.
TEST_F(Nexfac, SecuredReceptionCountsEveryOutcome)
{
    // Started before the program, which connects to it while coming up and cannot start without it
    // when security is on.
    fake_secd *secd = fake_secd_start(run_.c_str());
    ASSERT_NE(secd, nullptr);
    write_config(std::string(kMandatory) + "Security_Enabled = 1\nEnableTxRx = 2\nBSMTxDataSource = 2\n"
                                           "MAP_AID = 16\nSPAT_AID = 17\nRSM_AID = 18\nRSI_AID = 19\n");
    v2x_test::write_file(cfg_ + "/PreRefFile", "TimeStamp_ms,LogRecType\n"); // a recording without rows
    start();
    ASSERT_TRUE(wait_for([&] { return fake_secd_connections(secd) == 2; })) << stderr_text();
    ASSERT_TRUE(wait_for([&] { return fake_dsmpd_sessions(dsmpd_) == 1 && state() == 4; }));

    auto vec = [](const std::string &name) {
        std::ifstream in(v2x_test::testdata_dir() + "/vectors/csae53/" + name + ".hex");
        std::string hex;
        in >> hex;
        std::vector<uint8_t> out;
        // Two digits make one byte; a single digit left at the end would be dropped.
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        return out;
    };
    auto inject_signed = [&](uint32_t aid, const std::vector<uint8_t> &payload) {
        std::vector<uint8_t> frame(payload.size() + 512);
        // The envelope is given 512 bytes of spare room, then the frame is cut to the size
        // actually built.
        frame.resize(fake_secd_build_signed(frame.data(), frame.size(), aid, 1, 0, 1, payload.data(), payload.size()));
        ASSERT_EQ(fake_dsmpd_inject(dsmpd_, aid, 5, 0, frame.data(), static_cast<uint32_t>(frame.size())), 1);
    };
    inject_signed(111, vec("bsm_edges_min"));
    inject_signed(16, vec("map_three_nodes"));
    inject_signed(17, vec("spat_counting"));
    inject_signed(18, vec("rsm_participants"));
    inject_signed(19, vec("rsi_short_descriptions"));
    inject_signed(16, vec("bsm_edges_min"));                        // wrong AID
    inject_signed(111, vec("messageframe_choice_index_5.bad"));     // decode failure
    auto bsm = vec("bsm_edges_min");
    // A header with one length byte, a form that holds for payloads up to 127 bytes.
    std::vector<uint8_t> unsecured = {0x03, 0x80, static_cast<uint8_t>(bsm.size())};
    unsecured.insert(unsecured.end(), bsm.begin(), bsm.end());
    ASSERT_EQ(fake_dsmpd_inject(dsmpd_, 111, 5, 0, unsecured.data(), static_cast<uint32_t>(unsecured.size())), 1);

    uint8_t st[300];
    auto u32 = [&](size_t off) {
        uint32_t v;
        memcpy(&v, st + off, 4);
        return v;
    };
    auto u64 = [&](size_t off) {
        uint64_t v;
        memcpy(&v, st + off, 8);
        return v;
    };
    // Eight frames went in, seven signed and one unsecured. Waiting for the total and the counter
    // at offset 116 together gives st a finished record, and the checks below read that single
    // copy.
    ASSERT_TRUE(wait_for([&] { return request(0, {}, st, sizeof st) == 272 && u64(0) == 8 && u32(116) == 1; }))
        << stderr_text();
    EXPECT_EQ(u64(136), 1u) << "BSMs received";
    EXPECT_EQ(u32(192), 1u) << "MAP accepted";
    EXPECT_EQ(u32(188), 1u) << "BSM with a wrong AID";
    EXPECT_EQ(u32(200), 1u) << "SPAT accepted";
    EXPECT_EQ(u32(208), 1u) << "RSM accepted";
    EXPECT_EQ(u32(216), 1u) << "RSI accepted";
    // Seven signed frames less the wrong AID and the undecodable one leave five; the unsecured
    // frame is not among them.
    EXPECT_EQ(u64(56), 5u) << "AID matched";
    EXPECT_EQ(u32(124), 1u) << "wrong AID";
    EXPECT_EQ(u32(104), 1u) << "decode failures";
    // One request per frame, the unsecured one included.
    EXPECT_EQ(fake_secd_verify_reqs(secd), 8);

    kill(pid_, SIGTERM);
    EXPECT_EQ(finish(), 0);
    // Stopped after the program has ended, so that losing its security daemon does not become part
    // of the run.
    fake_secd_stop(secd);
}

} // namespace
