/*
 * Checks the layer that blockdev_wrapfaults puts around an open block device, steered by
 * environment variables that trace transfers, fail one of them or kill the process after a write.
 * Each test starts from a fresh image of eight blocks, sets its variables first and then calls
 * wrapped(), because a bad setting shows in the status of the wrapping itself. The results are
 * read from statuses, from the trace file or from the image.
 */
#include "blockdev_faults.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

using ochre::BlockDev;
using ochre::Status;

class FaultLayer : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/faults.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        image = dir + "/img";
        // Every byte is 0x11, so a block overwritten with zeros can be told from an untouched one.
        std::ofstream(image, std::ios::binary) << std::string(8 * 512, '\x11');
        // The tests set these without undoing it, so one left by an earlier test or by the shell
        // would steer this one.
        for (const char *v : {"OCHRE_DISK_TRACE", "OCHRE_DISK_FAIL", "OCHRE_DISK_CRASH"}) {
            unsetenv(v);
        }
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    // The open has to succeed, but the layer's status goes to the caller, since some tests expect
    // a refusal.
    std::unique_ptr<BlockDev> wrapped(Status *st) {
        std::unique_ptr<BlockDev> dev;
        EXPECT_TRUE(ochre::blockdev_open(image.c_str(), ochre::DevAccess::ReadWrite, &dev).ok());
        *st = ochre::blockdev_wrapfaults(&dev);
        return dev;
    }

    std::string dir, image;
};

TEST_F(FaultLayer, TracesAndFailsTheChosenTransfer) {
    std::string trace = dir + "/trace";
    setenv("OCHRE_DISK_TRACE", trace.c_str(), 1);
    setenv("OCHRE_DISK_FAIL", "read:2", 1);
    Status st;
    auto dev = wrapped(&st);
    ASSERT_TRUE(st.ok()) << st.message;
    unsigned char buf[512] = {};
    EXPECT_TRUE(dev->read(3, buf).ok());
    st = dev->read(4, buf);
    EXPECT_EQ(st.error, EIO);
    EXPECT_EQ(st.message, image + ": block 4: read failed: Input/output error");
    EXPECT_TRUE(dev->read(4, buf).ok()) << "only the chosen transfer fails";
    EXPECT_TRUE(dev->write(1, buf).ok());
    EXPECT_EQ(dev->read(9, buf).message,
              image + ": block 9: read past the end of the image (8 blocks)");
    EXPECT_TRUE(dev->close().ok());
    std::ifstream in(trace);
    std::stringstream ss;
    ss << in.rdbuf();
    // Transfers that fail are traced too: R 4 stands once for the injected failure and once for
    // the retry, R 9 for the read past the end.
    EXPECT_EQ(ss.str(), "R 3\nR 4\nR 4\nW 1\nR 9\n");
}

TEST_F(FaultLayer, AFailedWriteChangesNothing) {
    setenv("OCHRE_DISK_FAIL", "write:1", 1);
    Status st;
    auto dev = wrapped(&st);
    unsigned char buf[512] = {};
    st = dev->write(2, buf);
    EXPECT_EQ(st.message, image + ": block 2: write failed: Input/output error");
    EXPECT_TRUE(dev->read(2, buf).ok());
    EXPECT_EQ(buf[0], 0x11);
}

TEST_F(FaultLayer, CrashesRightAfterTheChosenWrite) {
    setenv("OCHRE_DISK_CRASH", "2", 1);
    EXPECT_EXIT(
        {
            Status st;
            auto dev = wrapped(&st);
            unsigned char buf[512] = {};
            (void)dev->write(0, buf);
            (void)dev->write(5, buf);
            _exit(0);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    // The write to block 5 is the second one. Its zeros are in the file, so the kill came after
    // that write and not before it.
    std::ifstream in(image, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str().substr(5 * 512, 512), std::string(512, '\0'));
}

TEST_F(FaultLayer, BadSettingsAreRefused) {
    struct Case {
        const char *name, *value, *message;
    } cases[] = {
        {"OCHRE_DISK_FAIL", "read:0", "bad fault count '0'"},
        {"OCHRE_DISK_FAIL", "write:x", "bad fault count 'x'"},
        {"OCHRE_DISK_FAIL", "sideways:1", "bad OCHRE_DISK_FAIL 'sideways:1'"},
        {"OCHRE_DISK_CRASH", "-1", "bad fault count '-1'"},
        {"OCHRE_DISK_TRACE", "/nonexistent/t", "/nonexistent/t: No such file or directory"},
    };
    for (const Case &c : cases) {
        setenv(c.name, c.value, 1);
        Status st;
        auto dev = wrapped(&st);
        EXPECT_EQ(st.message, c.message);
        ASSERT_NE(dev, nullptr) << "the device is left as it was";
        unsigned char buf[512];
        EXPECT_TRUE(dev->read(0, buf).ok());
        // The next case must meet its own bad setting alone.
        unsetenv(c.name);
    }
}

} // namespace
