#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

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
        char tmpl[] = "/tmp/taintvol.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    // Runs a program with extra environment settings; stderr goes to a file.
    Result run(const char *program, std::vector<std::string> args,
               std::vector<std::string> env = {}) {
        std::string errpath = dir + "/stderr";
        pid_t pid = fork();
        if (pid == 0) {
            int fd = open(errpath.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
            dup2(fd, 2);
            for (auto &e : env) {
                putenv(e.data());
            }
            std::vector<char *> argv{const_cast<char *>(program)};
            for (auto &a : args) {
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            execv(program, argv.data());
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
    Result r = run(faulty, {img}, {"OCHRE_DISK_FAIL=write:3"});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("img: block 2: write failed: Input/output error"), std::string::npos)
        << r.err;
    std::string data = slurp(img);
    EXPECT_TRUE(data.substr(0, 1024) == std::string(1024, '\xA9'));
    EXPECT_TRUE(data.substr(1024) == std::string(1024, '\x11')) << "nothing after the failure";
}

} // namespace
