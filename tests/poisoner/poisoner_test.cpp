/*
 * Runs the programs named by environment variables as child processes on small image files and
 * checks the exit status, the stderr text and the bytes left in the image. Each test gets its own
 * temporary directory, where makeimage builds an image of 0x11 bytes and run executes a program on
 * it. Afterwards slurp reads the image back, and 0xA9 marks the 512-byte blocks that were
 * overwritten. OCHRE_DISK_TRACE and OCHRE_DISK_FAIL are passed only to the TAINTVOL_FAULTY
 * program, to log its writes or make one fail.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// status stays -1 until run has waited for the child; a child ended by a signal gives 128 plus the
// signal number, so signal 9 gives 137.
struct Result {
    int status = -1;
    std::string err;
};

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class Poisoner : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so the template has to be a writable array.
        char tmpl[] = "/tmp/taintvol.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    // Runs a program with extra environment settings and the descriptors in closed closed;
    // stderr goes to a file.
    Result run(const char *program, std::vector<std::string> args,
               std::vector<std::string> env = {}, std::vector<int> closed = {}) {
        std::string errpath = dir + "/stderr";
        pid_t pid = fork();
        if (pid == 0) {
            // Close-on-exec drops this descriptor at execv while the copy made by dup2 stays open.
            // The program thus holds the file only as descriptor 2, and closing 2 really leaves it
            // without stderr.
            int fd = open(errpath.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
            dup2(fd, 2);
            for (int c : closed) {
                close(c);
            }
            for (auto &e : env) {
                // putenv keeps the pointer instead of copying; the strings live in the child's
                // copy of env, which lasts until execv.
                putenv(e.data());
            }
            std::vector<char *> argv{const_cast<char *>(program)};
            for (auto &a : args) {
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            execv(program, argv.data());
            // Reached only if execv fails; _exit keeps the forked copy of the test process from
            // running exit handlers.
            _exit(127);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        Result r;
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        r.err = slurp(errpath);
        return r;
    }

    std::string makeimage(size_t bytes) {
        // The path is the same on every call, so a second call within a test replaces the earlier
        // image.
        std::string path = dir + "/img";
        std::ofstream(path, std::ios::binary) << std::string(bytes, '\x11');
        return path;
    }

    std::string dir;
    const char *taintvol = getenv("TAINTVOL");
    const char *faulty = getenv("TAINTVOL_FAULTY");
    const char *ochreck = getenv("OCHRECK");
};

TEST_F(Poisoner, UsageLeavesTheImageAlone) {
    std::string img = makeimage(4 * 512);
    for (auto args : {std::vector<std::string>{}, std::vector<std::string>{img, img}}) {
        Result r = run(taintvol, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string("taintvol: Usage: ") + taintvol + " disk-image\n");
    }
    EXPECT_TRUE(slurp(img) == std::string(4 * 512, '\x11'));
}

TEST_F(Poisoner, FillsEveryBlockInAscendingOrder) {
    // 2570 bytes: five whole blocks, numbered 0 to 4, and a tail of 10 bytes.
    std::string img = makeimage(5 * 512 + 10);
    std::string trace = dir + "/trace";
    Result r = run(faulty, {img}, {"OCHRE_DISK_TRACE=" + trace});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(slurp(trace), "W 0\nW 1\nW 2\nW 3\nW 4\n");
    // The trailing bytes are not a block and stay as they were.
    EXPECT_TRUE(slurp(img) == std::string(5 * 512, '\xA9') + std::string(10, '\x11'));
}

TEST_F(Poisoner, EmptyImageGetsNoWrite) {
    // 300 bytes are less than one block, so the run succeeds with nothing to write.
    std::string img = makeimage(300);
    std::string trace = dir + "/trace";
    Result r = run(faulty, {img}, {"OCHRE_DISK_TRACE=" + trace});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(slurp(trace), "");
    EXPECT_TRUE(slurp(img) == std::string(300, '\x11'));
}

TEST_F(Poisoner, CheckerRefusesThePoisonedImage) {
    std::string img = makeimage(8 * 512);
    ASSERT_EQ(run(taintvol, {img}).status, 0);
    Result r = run(ochreck, {img});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "ochreck: Not an ochre filesystem\n");
}

TEST_F(Poisoner, WriteFailureIsFatal) {
    std::string img = makeimage(4 * 512);
    // Writes count from 1 and blocks from 0: the third write is block 2, leaving 2 * 512 = 1024
    // bytes filled.
    Result r = run(faulty, {img}, {"OCHRE_DISK_FAIL=write:3"});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("img: block 2: write failed: Input/output error"), std::string::npos)
        << r.err;
    std::string data = slurp(img);
    EXPECT_TRUE(data.substr(0, 1024) == std::string(1024, '\xA9'));
    EXPECT_TRUE(data.substr(1024) == std::string(1024, '\x11')) << "nothing after the failure";
}

TEST_F(Poisoner, ClosedStandardStreamsNeverReceiveTheImage) {
    // A report goes to standard error: with it closed, the image must not become descriptor
    // 2 and receive the report, whether the open is refused or a later write fails.
    std::string img = makeimage(4 * 512);
    const std::vector<std::vector<int>> closedsets{{0}, {1}, {2}, {0, 1, 2}};
    int holder = open(img.c_str(), O_RDONLY);
    // A flock lock belongs to the open file description, so the program's own open of the image
    // conflicts with it even though the child inherits holder.
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    for (const auto &closed : closedsets) {
        SCOPED_TRACE("closed " + std::to_string(closed.size()) + " from " +
                     std::to_string(closed[0]));
        Result r = run(taintvol, {img}, {}, closed);
        EXPECT_EQ(r.status, 3);
        EXPECT_TRUE(slurp(img) == std::string(4 * 512, '\x11'));
    }
    // Every child that shared this description has been waited for, so this close releases the
    // lock.
    close(holder);
    for (const auto &closed : closedsets) {
        SCOPED_TRACE("closed " + std::to_string(closed.size()) + " from " +
                     std::to_string(closed[0]));
        // Restores the image at the same path, since the previous round filled its first block.
        std::string fresh = makeimage(4 * 512);
        Result r = run(faulty, {fresh}, {"OCHRE_DISK_FAIL=write:2"}, closed);
        EXPECT_EQ(r.status, 3);
        EXPECT_TRUE(slurp(fresh) == std::string(512, '\xA9') + std::string(3 * 512, '\x11'));
        // With descriptor 2 closed no report can be captured, so the text is checked only for {0}
        // and {1}.
        if (closed.back() != 2) {
            EXPECT_EQ(r.err,
                      "taintvol: " + fresh + ": block 1: write failed: Input/output error\n");
        }
    }
    Result r = run(taintvol, {img}, {}, {0, 1, 2});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(slurp(img) == std::string(4 * 512, '\xA9'));
}

TEST_F(Poisoner, ImageBeyondTheBlockNumbersIsRefusedBeforeAnyWrite) {
    // 2^32 blocks, sparse: one more than a 32-bit block number reaches.
    std::string img = dir + "/big";
    int fd = open(img.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // 2^41 bytes / 512 = 2^32 blocks, with the highest block number 2^32 - 1.
    if (ftruncate(fd, off_t{1} << 41) != 0) {
        close(fd);
        GTEST_SKIP() << "this file system cannot hold a 2 TiB sparse file";
    }
    close(fd);
    std::string trace = dir + "/trace";
    Result r = run(faulty, {img}, {"OCHRE_DISK_TRACE=" + trace});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "taintvol: " + img +
                         ": image has 4294967296 blocks, more than the 4294967295 a block number "
                         "can reach; nothing was written\n");
    EXPECT_EQ(slurp(trace), "");
    struct stat st;
    ASSERT_EQ(stat(img.c_str(), &st), 0);
    // st_blocks counts allocated storage, so zero shows the file is still one hole without reading
    // 2 TiB.
    EXPECT_EQ(st.st_blocks, 0) << "nothing reached the image";
}

} // namespace
