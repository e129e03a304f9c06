// ochremount: its command line and errno table, then the mounted volume against a reference
// directory (random sequences, several processes, kills), copying tools, limits and locks.
#include "errmap.h"
#include "model.h"
#include "mount_harness.h"
#include "mountopts.h"
#include "rundev.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <random>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace mounttest;

namespace {

int env_int(const char *name, int fallback) {
    const char *v = getenv(name);
    return v != nullptr && *v != '\0' ? atoi(v) : fallback;
}

// ---- command line and errno table: no mount needed ----

struct ParseCase {
    std::vector<std::string> args;
    ochre::MountCommand command;
    bool readonly, foreground, debug;
    std::vector<std::string> fuseopts;
};

TEST(MountOptions, ParsesTheCommandLine) {
    using C = ochre::MountCommand;
    const ParseCase cases[] = {
        {{"img", "mnt"}, C::Mount, false, false, false, {}},
        {{"-o", "ro", "img", "mnt"}, C::Mount, true, false, false, {}},
        {{"-o", "ro,rw", "img", "mnt"}, C::Mount, false, false, false, {}},
        {{"-f", "img", "mnt"}, C::Mount, false, true, false, {}},
        {{"-d", "img", "mnt"}, C::Mount, false, true, true, {}},
        {{"img", "mnt", "-f", "-o", "ro,allow_other"},
         C::Mount,
         true,
         true,
         false,
         {"allow_other"}},
        {{"-o", "fsname=a\\,b,ro", "img", "mnt"}, C::Mount, true, false, false, {"fsname=a\\,b"}},
        {{"-s", "-o", "max_threads=4,clone_fd", "img", "mnt"},
         C::Mount,
         false,
         false,
         false,
         {"max_threads=4", "clone_fd"}},
        {{"--help"}, C::Help, false, false, false, {}},
        {{"-V"}, C::Version, false, false, false, {}},
        {{"--version"}, C::Version, false, false, false, {}},
        {{"img"}, C::Usage, false, false, false, {}},
        {{"img", "mnt", "extra"}, C::Usage, false, false, false, {}},
        {{"-x", "img", "mnt"}, C::Usage, false, false, false, {}},
        {{"img", "mnt", "-o"}, C::Usage, false, false, false, {}},
        {{"", "mnt"}, C::Usage, false, false, false, {}},
    };
    for (const ParseCase &c : cases) {
        std::vector<std::string> words = {"ochremount"};
        words.insert(words.end(), c.args.begin(), c.args.end());
        std::vector<char *> argv;
        for (auto &w : words) {
            argv.push_back(w.data());
        }
        argv.push_back(nullptr);
        ochre::MountOptions o;
        std::string why;
        std::string shown;
        for (auto &a : c.args) {
            shown += " '" + a + "'";
        }
        SCOPED_TRACE(shown);
        ochre::MountCommand got =
            ochre::mountopts_parse(static_cast<int>(words.size()), argv.data(), &o, &why);
        ASSERT_EQ(got, c.command);
        EXPECT_EQ(got == C::Usage, !why.empty()) << why;
        if (got == C::Mount) {
            EXPECT_EQ(o.image, "img");
            EXPECT_EQ(o.mountpoint, "mnt");
            EXPECT_EQ(o.readonly, c.readonly);
            EXPECT_EQ(o.foreground, c.foreground);
            EXPECT_EQ(o.debug, c.debug);
            EXPECT_EQ(o.fuseopts, c.fuseopts);
        }
    }
    // force is the mount's own option: FUSE would refuse it.
    std::vector<std::string> words = {"ochremount", "-o", "force,allow_other", "img", "mnt"};
    std::vector<char *> argv;
    for (auto &w : words) {
        argv.push_back(w.data());
    }
    ochre::MountOptions o;
    std::string why;
    ASSERT_EQ(ochre::mountopts_parse(5, argv.data(), &o, &why), C::Mount);
    EXPECT_TRUE(o.force);
    EXPECT_FALSE(o.readonly);
    EXPECT_EQ(o.fuseopts, std::vector<std::string>{"allow_other"});
}

// The mount's own -o options with values: owners, masks (umask for both kinds, fmask and
// dmask each for one, whatever the order) and timeouts; a bad value is a wrong command line.
TEST(MountOptions, OwnersMasksAndTimeouts) {
    struct Case {
        std::string list;
        bool ok;
        int fmask, dmask;
    } cases[] = {
        {"uid=1000,gid=100", true, -1, -1},
        {"umask=027", true, 027, 027},
        {"fmask=0133,umask=077", true, 0133, 077},
        {"dmask=0,umask=022", true, 022, 0},
        {"attr_timeout=0,entry_timeout=2.5", true, -1, -1},
        {"umask=0778", false, 0, 0},
        {"umask=1000", false, 0, 0},
        {"fmask=", false, 0, 0},
        {"uid=-1", false, 0, 0},
        {"uid=4294967295", false, 0, 0},
        {"gid=12a", false, 0, 0},
        {"attr_timeout=-1", false, 0, 0},
        {"entry_timeout=1e9", false, 0, 0},
        {"attr_timeout=86401", false, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.list);
        std::vector<std::string> words = {"ochremount", "-o", c.list, "img", "mnt"};
        std::vector<char *> argv;
        for (auto &w : words) {
            argv.push_back(w.data());
        }
        ochre::MountOptions o;
        std::string why;
        ochre::MountCommand got = ochre::mountopts_parse(5, argv.data(), &o, &why);
        ASSERT_EQ(got, c.ok ? ochre::MountCommand::Mount : ochre::MountCommand::Usage) << why;
        if (!c.ok) {
            EXPECT_NE(why.find(c.list), std::string::npos) << why;
            continue;
        }
        EXPECT_EQ(o.fmask, c.fmask);
        EXPECT_EQ(o.dmask, c.dmask);
        EXPECT_TRUE(o.fuseopts.empty());
    }
    std::vector<std::string> words = {"ochremount", "-o", "uid=1000,gid=100,entry_timeout=2.5",
                                      "img", "mnt"};
    std::vector<char *> argv;
    for (auto &w : words) {
        argv.push_back(w.data());
    }
    ochre::MountOptions o;
    std::string why;
    ASSERT_EQ(ochre::mountopts_parse(5, argv.data(), &o, &why), ochre::MountCommand::Mount);
    EXPECT_TRUE(o.hasuid && o.hasgid);
    EXPECT_EQ(o.uid, 1000u);
    EXPECT_EQ(o.gid, 100u);
    EXPECT_EQ(o.entry_timeout, 2.5);
    EXPECT_EQ(o.attr_timeout, 10.0);
}

TEST(MountErrors, ToolsSeeWhatTheyUnderstandAndEioForTheRest) {
    const struct {
        int code, reply;
        bool unexpected;
    } cases[] = {
        {0, 0, false},
        {ENOENT, -ENOENT, false},
        {ENAMETOOLONG, -ENAMETOOLONG, false},
        {EINVAL, -EINVAL, false},
        {EFBIG, -EFBIG, false},
        {ENOSPC, -ENOSPC, false},
        {EPERM, -EPERM, false},
        {EROFS, -EROFS, false},
        {ENOTEMPTY, -ENOTEMPTY, false},
        {EMLINK, -EMLINK, false},
        {EIO, -EIO, true},         // the image failed: worth a line in the log
        {EUCLEAN, -EIO, true},     // a damaged volume
        {ENOSYS, -EIO, true},      // nothing a caller could act on
        {EWOULDBLOCK, -EIO, true}, // a lock is the mount's concern, not the caller's
    };
    for (const auto &c : cases) {
        bool unexpected = !c.unexpected;
        EXPECT_EQ(ochre::errmap_tofuse(c.code, &unexpected), c.reply) << c.code;
        EXPECT_EQ(unexpected, c.unexpected) << c.code;
    }
}

// A device that records the transfers made on it; writes fail once fail is set.
class RecordingDev final : public ochre::BlockDev {
  public:
    std::vector<std::string> log;
    std::map<uint32_t, char> written; // first byte of each block written
    bool fail = false;

    const std::string &path() const override { return path_; }
    uint32_t blocks() const override { return 1000; }
    bool writable() const override { return true; }
    ochre::Status read(uint32_t block, void *buf, uint32_t, uint32_t len) override {
        log.push_back("read " + std::to_string(block));
        memset(buf, written.count(block) ? written[block] : 0, len);
        return {};
    }
    ochre::Status write(uint32_t block, const void *buf) override {
        return writerun(block, 1, buf);
    }
    ochre::Status writerun(uint32_t first, uint32_t count, const void *buf) override {
        log.push_back("write " + std::to_string(first) + "+" + std::to_string(count));
        if (fail) {
            return {EIO, "write failed"};
        }
        for (uint32_t i = 0; i < count; i++) {
            written[first + i] = static_cast<const char *>(buf)[size_t{i} * 512];
        }
        return {};
    }
    ochre::Status flush() override {
        log.push_back("flush");
        return {};
    }
    ochre::Status close() override { return {}; }

  private:
    std::string path_ = "rec";
};

// The mount's device makes consecutive writes one transfer, in the order they were made:
// before any other write, read or flush, and when the mount drains it; a failed transfer
// fails every later write but not reads.
TEST(MountDevice, HoldsRunsOfConsecutiveWritesInOrder) {
    auto rec = std::make_unique<RecordingDev>();
    RecordingDev *r = rec.get();
    ochre::RunDev dev(std::move(rec));
    char block[512];
    auto put = [&](uint32_t b, char c) {
        memset(block, c, sizeof block);
        return dev.write(b, block).ok();
    };
    for (uint32_t b = 5; b < 8; b++) {
        ASSERT_TRUE(put(b, static_cast<char>('a' + b)));
    }
    EXPECT_TRUE(r->log.empty()) << "a run was written before it ended";
    ASSERT_TRUE(put(9, 'x')); // not the next block: the run goes first
    ASSERT_TRUE(put(10, 'y'));
    ASSERT_TRUE(dev.read(7, block).ok());
    EXPECT_EQ(block[0], 'h');
    ASSERT_TRUE(put(3, 'z'));
    ASSERT_TRUE(dev.flush().ok());
    for (uint32_t b = 100; b < 100 + 300; b++) {
        ASSERT_TRUE(put(b, 'r'));
    }
    ASSERT_TRUE(dev.drain().ok());
    ASSERT_TRUE(dev.drain().ok());
    EXPECT_EQ(r->log, (std::vector<std::string>{"write 5+3", "write 9+2", "read 7", "write 3+1",
                                                "flush", "write 100+256", "write 356+44"}));
    r->log.clear();
    r->fail = true;
    ASSERT_TRUE(put(20, 'f'));
    EXPECT_EQ(dev.drain().error, EIO);
    r->fail = false;
    EXPECT_EQ(dev.write(21, block).error, EIO) << "a write after a lost one";
    EXPECT_TRUE(dev.read(5, block).ok());
    EXPECT_EQ(r->log, (std::vector<std::string>{"write 20+1", "read 5"}));
}

// ---- on a mounted volume ----

class MountTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why = fuse_unusable_reason();
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
        mnt = dir.file("mnt");
        ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    }

    // A new empty volume of nblocks at image(), replacing any earlier one.
    void make_volume(uint32_t nblocks) {
        kit::VolumeBuilder b("vol");
        b.total_blocks(nblocks);
        b.build(image());
    }
    std::string image() const { return dir.file("vol.img"); }

    void mount(const std::string &extra = "") {
        std::string why;
        ASSERT_TRUE(m.start(image(), mnt, &why, extra)) << why;
    }
    void unmount() {
        std::string why;
        ASSERT_TRUE(m.stop(&why)) << why;
    }
    // The checker calls the volume clean.
    void expect_clean() {
        kit::RunResult r = kit::run_checker(image());
        EXPECT_TRUE(r.exited && r.status == 0) << r.describe();
    }

    kit::TempDir dir{"ochre-mount"};
    std::string mnt;
    Mount m; // declared after dir: unmounted before the directory is removed
};

TEST_F(MountTest, RandomSequencesMatchTheReference) {
    int seeds = env_int("OCHRE_MOUNT_SEEDS", 3);
    int steps = env_int("OCHRE_MOUNT_STEPS", 100);
    uint64_t first = static_cast<uint64_t>(env_int("OCHRE_MOUNT_SEED", 1));
    std::map<int, int> refusals;
    for (uint64_t seed = first; seed < first + static_cast<uint64_t>(seeds); seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        // Small enough that a few long files fill it: ENOSPC is part of the sequence.
        make_volume(300);
        RefDir ref;
        ASSERT_NO_FATAL_FAILURE(mount());
        SequenceOptions opt;
        opt.seed = seed;
        opt.steps = steps;
        SequenceResult r = model_run(mnt, ref.path(), opt);
        EXPECT_EQ(r.failure, "") << "the mount's messages:\n" << m.log();
        for (auto [e, n] : r.refusals) {
            refusals[e] += n;
        }
        ASSERT_NO_FATAL_FAILURE(unmount());
        expect_clean();
        if (HasFailure()) {
            return;
        }
    }
    // The sequences reached every refusal they compare.
    for (int e :
         {ENOENT, EEXIST, ENOTEMPTY, EISDIR, ENOTDIR, EINVAL, ENAMETOOLONG, EFBIG, ENOSPC, EPERM}) {
        EXPECT_GT(refusals[e], 0) << "no call was refused with " << strerror(e);
    }
}

TEST_F(MountTest, SeveralProcessesAtOnce) {
    constexpr int PROCS = 3;
    int steps = env_int("OCHRE_MOUNT_STEPS", 100);
    make_volume(20000);
    ASSERT_NO_FATAL_FAILURE(mount());
    RefDir ref;
    struct Child {
        pid_t pid;
        int fd;
    };
    std::vector<Child> children;
    for (int k = 0; k < PROCS; k++) {
        std::string sub = "/p" + std::to_string(k);
        ASSERT_EQ(mkdir((mnt + sub).c_str(), 0755), 0);
        ASSERT_EQ(mkdir((ref.path() + sub).c_str(), 0755), 0);
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(p[0]);
            SequenceOptions opt;
            opt.seed = 100 * static_cast<uint64_t>(env_int("OCHRE_MOUNT_SEED", 1)) +
                       static_cast<uint64_t>(k);
            opt.steps = steps;
            opt.space_slack = 1000;
            SequenceResult r = model_run(mnt + sub, ref.path() + sub, opt);
            ssize_t n = write(p[1], r.failure.data(), r.failure.size());
            _exit(n == static_cast<ssize_t>(r.failure.size()) && r.failure.empty() ? 0 : 1);
        }
        close(p[1]);
        children.push_back({pid, p[0]});
    }
    for (const Child &c : children) {
        std::string text;
        char buf[4096];
        ssize_t n;
        while ((n = read(c.fd, buf, sizeof buf)) > 0) {
            text.append(buf, static_cast<size_t>(n));
        }
        close(c.fd);
        int status = 0;
        waitpid(c.pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    }
    EXPECT_EQ(model_compare(mnt, ref.path()), "");
    ASSERT_NO_FATAL_FAILURE(unmount());
    expect_clean();
}

TEST_F(MountTest, ReadersSideBySideSeeEveryFileAsBuilt) {
    // Over 16 MiB of image and far more metadata than the library caches, so that readers
    // side by side replace the device's windows and the cache's slots under each other.
    constexpr int DIRS = 7, FILES = 420, THREADS = 8;
    kit::VolumeBuilder b("vol");
    auto sizeof_ = [](int i) { return static_cast<uint32_t>(20000 + i * 7919 % 50000); };
    for (int i = 0; i < FILES; i++) {
        b.file("d" + std::to_string(i % DIRS) + "/f" + std::to_string(i), sizeof_(i),
               static_cast<uint8_t>(i + 1));
    }
    b.build(image());
    // Nothing cached in the kernel: every read, lookup and listing reaches the mount.
    ASSERT_NO_FATAL_FAILURE(mount("-o direct_io,attr_timeout=0,entry_timeout=0"));
    std::vector<std::string> failures(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++) {
        threads.emplace_back([&, t] {
            std::string &fail = failures[t];
            std::vector<char> buf(size_t{1} << 17); // more than any file holds
            for (int k = t; k < 3 * FILES && fail.empty(); k += THREADS) {
                int i = k % FILES;
                // Every thread lists a directory between its reads.
                std::string d = mnt + "/d" + std::to_string((i + t) % DIRS);
                if (DIR *dp = opendir(d.c_str())) {
                    int n = 0;
                    while (readdir(dp) != nullptr) {
                        n++;
                    }
                    closedir(dp);
                    if (n != 2 + FILES / DIRS) {
                        fail = d + ": " + std::to_string(n) + " entries";
                    }
                } else {
                    fail = d + ": " + strerror(errno);
                }
                std::string f = mnt + "/d" + std::to_string(i % DIRS) + "/f" + std::to_string(i);
                int fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
                size_t got = 0;
                for (ssize_t n = 1; fd >= 0 && n > 0 && got < buf.size(); got += n) {
                    n = read(fd, buf.data() + got, buf.size() - got);
                    if (n < 0) {
                        fail = f + ": " + strerror(errno);
                        n = 0;
                    }
                }
                if (fd < 0) {
                    fail = f + ": " + strerror(errno);
                } else {
                    close(fd);
                }
                auto fill = static_cast<char>(i + 1);
                if (fail.empty() && (got != sizeof_(i) || std::count(buf.begin(), buf.begin() + got,
                                                                     fill) != sizeof_(i))) {
                    fail = f + ": not as built (" + std::to_string(got) + " bytes)";
                }
            }
        });
    }
    for (std::thread &th : threads) {
        th.join();
    }
    for (int t = 0; t < THREADS; t++) {
        EXPECT_EQ(failures[t], "") << "thread " << t << "; the mount's messages:\n" << m.log();
    }
    ASSERT_NO_FATAL_FAILURE(unmount());
}

// True once the exclusive lock on path can be taken (and is given back), within timeout.
bool lock_freed(const std::string &path, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        bool free = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (fd >= 0) {
            close(fd);
        }
        if (free) {
            return true;
        }
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

TEST_F(MountTest, KilledMountLosesNothingClosedBeforeTheKill) {
    int rounds = env_int("OCHRE_MOUNT_KILLS", 3);
    std::mt19937_64 rng(static_cast<uint64_t>(env_int("OCHRE_MOUNT_SEED", 1)));
    for (int round = 0; round < rounds; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        make_volume(1200);
        RefDir ref;
        ASSERT_NO_FATAL_FAILURE(mount());
        pid_t victim = m.pid();
        // Never a pid of 0 or below: kill() would signal whole process groups.
        ASSERT_GT(victim, 0);
        auto delay = std::chrono::milliseconds(20 + rng() % 400);
        std::thread killer([victim, delay] {
            std::this_thread::sleep_for(delay);
            if (victim > 0) {
                ::kill(victim, SIGKILL);
            }
        });
        SequenceOptions opt;
        opt.seed = 1000 + static_cast<uint64_t>(round);
        opt.steps = 1000000;
        opt.expect_kill = true;
        SequenceResult r = model_run(mnt, ref.path(), opt);
        killer.join();
        m.kill();
        // The kernel releases a killed daemon's descriptors as it tears the process down, which
        // under load can trail the reaping by a moment: the check waits for the lock.
        ASSERT_TRUE(lock_freed(image(), std::chrono::seconds(5))) << "the image stayed locked";
        ASSERT_EQ(r.failure, "");
        ASSERT_TRUE(r.killed);
        // The next check ends normally, and the one after finds nothing more to do.
        kit::RunResult first = kit::run_checker(image());
        EXPECT_TRUE(first.exited && (first.status == 0 || first.status == 1)) << first.describe();
        expect_clean();
        ASSERT_NO_FATAL_FAILURE(mount("-o ro"));
        std::string uncertain;
        for (auto &u : r.uncertain) {
            uncertain += " '" + u + "'";
        }
        EXPECT_EQ(model_compare(mnt, ref.path(), r.uncertain), "")
            << "after " << r.steps_done << " steps; in flight:" << uncertain;
        ASSERT_NO_FATAL_FAILURE(unmount());
        if (HasFailure()) {
            return;
        }
    }
}

// A host tree with what copying tools meet: nested directories, empty and full-sized files,
// a hole, hard links and the longest name.
void make_host_tree(const std::string &root) {
    auto put = [](const std::string &path, size_t size, char fill) {
        std::ofstream out(path, std::ios::binary);
        std::string data(size, fill);
        for (size_t i = 0; i < size; i += 97) {
            data[i] = static_cast<char>(i / 97);
        }
        out << data;
    };
    mkdir(root.c_str(), 0755);
    mkdir((root + "/docs").c_str(), 0755);
    mkdir((root + "/docs/deep").c_str(), 0755);
    mkdir((root + "/docs/deep/deeper").c_str(), 0755);
    mkdir((root + "/empty").c_str(), 0755);
    put(root + "/readme", 1234, 'r');
    put(root + "/zero", 0, 0);
    put(root + "/docs/full", 73216, 'f');
    put(root + "/docs/deep/deeper/" + std::string(59, 'x'), 600, 'x');
    int fd = open((root + "/sparse").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "end", 3, 40000), 3);
    close(fd);
    ASSERT_EQ(link((root + "/readme").c_str(), (root + "/docs/readme-link").c_str()), 0);
    ASSERT_EQ(link((root + "/readme").c_str(), (root + "/docs/deep/again").c_str()), 0);
}

// In FUSE's single-threaded loop (-s).
TEST_F(MountTest, CopyOntoTheMountAndBackGivesAnEqualTree) {
    make_volume(3000);
    ASSERT_NO_FATAL_FAILURE(mount("-s"));
    std::string src = dir.file("src"), back = dir.file("back");
    make_host_tree(src);
    std::string out;
    ASSERT_EQ(shell("cp -a '" + src + "' '" + mnt + "/t'", &out), 0) << out;
    EXPECT_EQ(model_compare(mnt + "/t", src), "");
    ASSERT_EQ(shell("cp -a '" + mnt + "/t' '" + back + "'", &out), 0) << out;
    EXPECT_EQ(model_compare(back, src), "");
    EXPECT_EQ(shell("diff -r '" + src + "' '" + back + "'", &out), 0) << out;
    ASSERT_NO_FATAL_FAILURE(unmount());
    expect_clean();
}

// With the loop's options: two threads, a device descriptor each.
TEST_F(MountTest, TarExtractsOntoTheMount) {
    make_volume(3000);
    ASSERT_NO_FATAL_FAILURE(mount("-o max_threads=2,clone_fd"));
    std::string src = dir.file("src"), tarball = dir.file("t.tar");
    make_host_tree(src);
    std::string out;
    ASSERT_EQ(shell("tar -C '" + src + "' -cf '" + tarball + "' .", &out), 0) << out;
    ASSERT_EQ(mkdir((mnt + "/x").c_str(), 0755), 0);
    ASSERT_EQ(shell("tar -C '" + mnt + "/x' -xf '" + tarball + "'", &out), 0) << out;
    EXPECT_EQ(model_compare(mnt + "/x", src), "");
    ASSERT_NO_FATAL_FAILURE(unmount());
    expect_clean();
}

// What the format cannot hold: the errno, and nothing written.
TEST_F(MountTest, LimitsGiveTheirErrnoAndWriteNothing) {
    make_volume(3000);
    ASSERT_NO_FATAL_FAILURE(mount());
    std::string f = mnt + "/f";
    int fd = open(f.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "abc", 3), 3);
    auto expect_errno = [](int rc, int err, const char *what) {
        EXPECT_EQ(rc, -1) << what;
        EXPECT_EQ(errno, err) << what << ": " << strerror(errno);
    };
    // A write that crosses the limit writes up to it and says so; the next one fails.
    std::string over(73217, 'o');
    EXPECT_EQ(pwrite(fd, over.data(), over.size(), 0), 73216);
    EXPECT_EQ(pwrite(fd, over.data(), 5000, 70000), 3216);
    errno = 0;
    ASSERT_EQ(lseek(fd, 0, SEEK_END), 73216);
    expect_errno(static_cast<int>(write(fd, "z", 1)), EFBIG, "write at 73,216");
    expect_errno(static_cast<int>(pwrite(fd, "z", 1, 73216)), EFBIG, "write past 73,216");
    expect_errno(ftruncate(fd, 73217), EFBIG, "truncate past 73,216");
    EXPECT_EQ(pwrite(fd, "z", 1, 73215), 1) << strerror(errno);
    close(fd);
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 73216);
    std::string back;
    ASSERT_EQ(shell("cat '" + f + "'", &back), 0);
    EXPECT_EQ(back, std::string(73215, 'o') + "z");
    std::string longname = mnt + "/" + std::string(60, 'l');
    expect_errno(open(longname.c_str(), O_CREAT | O_WRONLY, 0644), ENAMETOOLONG, "60 bytes");
    expect_errno(mkdir(longname.c_str(), 0755), ENAMETOOLONG, "mkdir 60 bytes");
    expect_errno(open((mnt + "/a:b").c_str(), O_CREAT | O_WRONLY, 0644), EINVAL, "colon");
    expect_errno(rename(f.c_str(), (mnt + "/a:b").c_str()), EINVAL, "rename to a colon");
    expect_errno(symlink("f", (mnt + "/sym").c_str()), EPERM, "symlink");
    expect_errno(mkfifo((mnt + "/fifo").c_str(), 0644), EPERM, "fifo");
    expect_errno(mknod((mnt + "/dev").c_str(), S_IFCHR | 0644, makedev(1, 3)), EPERM, "device");
    std::vector<std::string> names;
    std::string out;
    ASSERT_EQ(shell("ls -A '" + mnt + "'", &out), 0);
    EXPECT_EQ(out, "f\n");
    ASSERT_NO_FATAL_FAILURE(unmount());
    expect_clean();
}

TEST_F(MountTest, FullDirectoryAndFullVolumeGiveEnospc) {
    make_volume(1700);
    ASSERT_NO_FATAL_FAILURE(mount());
    // A directory holds 1,144 entries, "." and ".." among them.
    ASSERT_EQ(mkdir((mnt + "/d").c_str(), 0755), 0);
    int made = 0;
    for (; made < 1142; made++) {
        int fd = open((mnt + "/d/" + std::to_string(made)).c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0) << made << ": " << strerror(errno);
        close(fd);
    }
    errno = 0;
    EXPECT_EQ(open((mnt + "/d/one-more").c_str(), O_CREAT | O_WRONLY, 0644), -1);
    EXPECT_EQ(errno, ENOSPC) << strerror(errno);
    // Fill what is left of the volume with one file at a time; the write that does not fit
    // changes nothing.
    std::string full(73216, 'v');
    int files = 0;
    for (;; files++) {
        std::string path = mnt + "/big" + std::to_string(files);
        int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
        if (fd < 0) {
            EXPECT_EQ(errno, ENOSPC) << strerror(errno);
            break;
        }
        ASSERT_EQ(write(fd, full.data(), 512), 512);
        ssize_t n = pwrite(fd, full.data(), full.size(), 0);
        int e = errno;
        close(fd);
        if (n < 0) {
            EXPECT_EQ(e, ENOSPC) << strerror(e);
            struct stat st;
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_size, 512) << "a refused write changed the file";
            break;
        }
        ASSERT_EQ(n, static_cast<ssize_t>(full.size()));
        ASSERT_LT(files, 100);
    }
    EXPECT_GT(files, 0);
    struct statvfs sv;
    ASSERT_EQ(statvfs(mnt.c_str(), &sv), 0);
    EXPECT_LT(sv.f_bfree, 146u);
    ASSERT_NO_FATAL_FAILURE(unmount());
    expect_clean();
}

// Modes and owners are the mount's: by default the mounting process's umask and user, or
// what the options say; chmod and chown succeed and change nothing. Times are kept while
// mounted: utimens sets them, and they are gone after a remount.
TEST_F(MountTest, OwnersAndModesAreTheMountsAndTimesLastWhileMounted) {
    make_volume(500);
    mode_t mask = umask(022);
    ASSERT_NO_FATAL_FAILURE(mount());
    umask(mask);
    std::string f = mnt + "/f", d = mnt + "/d";
    int fd = open(f.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
    EXPECT_EQ(chmod(f.c_str(), 0600), 0);
    EXPECT_EQ(chown(f.c_str(), getuid(), getgid()), 0);
    struct timespec times[2] = {{1, 0}, {2, 500}};
    EXPECT_EQ(utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, S_IFREG | 0755);
    EXPECT_EQ(st.st_uid, getuid());
    EXPECT_EQ(st.st_gid, getgid());
    EXPECT_EQ(st.st_mtim.tv_sec, 2);
    EXPECT_EQ(st.st_mtim.tv_nsec, 500);
    EXPECT_EQ(st.st_atim.tv_sec, 1);
    ASSERT_EQ(stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, S_IFDIR | 0755);
    EXPECT_EQ(st.st_nlink, 2u);
    ASSERT_NO_FATAL_FAILURE(unmount());

    time_t before = time(nullptr);
    ASSERT_NO_FATAL_FAILURE(mount("-o uid=4321,gid=8765,fmask=0137,dmask=0027"));
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, S_IFREG | 0640);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 8765u);
    EXPECT_GE(st.st_mtime, before) << "a time kept on the image";
    ASSERT_EQ(stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, S_IFDIR | 0750);
    ASSERT_NO_FATAL_FAILURE(unmount());
    expect_clean();
}

// A script written on the mount can be run: files show as executable under umask 022.
TEST_F(MountTest, AScriptWrittenOnTheMountRuns) {
    make_volume(500);
    mode_t mask = umask(022);
    ASSERT_NO_FATAL_FAILURE(mount());
    umask(mask);
    std::string out;
    ASSERT_EQ(shell("printf '#!/bin/sh\\necho ran $1\\n' > '" + mnt + "/s.sh'", &out), 0) << out;
    EXPECT_EQ(shell("'" + mnt + "/s.sh' here", &out), 0) << out;
    EXPECT_EQ(out, "ran here\n");
    ASSERT_NO_FATAL_FAILURE(unmount());
}

// Times of what changes move while mounted, so make rebuilds a target after its source is
// edited, and only then.
TEST_F(MountTest, MakeRebuildsAfterAnEdit) {
    make_volume(500);
    ASSERT_NO_FATAL_FAILURE(mount());
    std::string out;
    ASSERT_EQ(shell("cd '" + mnt +
                        "' && printf 'out: in\\n\\tcat in in > out\\n' > Makefile && "
                        "echo one > in && make -s && cat out",
                    &out),
              0)
        << out;
    EXPECT_EQ(out, "one\none\n");
    ASSERT_EQ(shell("cd '" + mnt + "' && make", &out), 0) << out;
    EXPECT_NE(out.find("up to date"), std::string::npos) << out;
    // The edit comes in the same second as the build: the times keep nanoseconds.
    ASSERT_EQ(shell("cd '" + mnt + "' && echo two > in && make -s && cat out", &out), 0) << out;
    EXPECT_EQ(out, "two\ntwo\n");
    ASSERT_EQ(shell("cd '" + mnt + "' && echo three >> in && make -s && cat out", &out), 0) << out;
    EXPECT_EQ(out, "two\nthree\ntwo\nthree\n");
    ASSERT_NO_FATAL_FAILURE(unmount());
    expect_clean();
}

// A shared mapping writes through to the image (munmap without msync), and reads what
// write() put there; the bytes are there after the unmount.
TEST_F(MountTest, MappedWritesReachTheImage) {
    make_volume(500);
    ASSERT_NO_FATAL_FAILURE(mount());
    std::string f = mnt + "/m";
    int fd = open(f.c_str(), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(fd, 0);
    std::string head(6000, 'w');
    ASSERT_EQ(write(fd, head.data(), head.size()), 6000);
    ASSERT_EQ(ftruncate(fd, 20000), 0);
    void *map = mmap(nullptr, 20000, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(map, MAP_FAILED) << strerror(errno);
    auto *bytes = static_cast<char *>(map);
    EXPECT_EQ(std::string(bytes, 6000), head);
    EXPECT_EQ(bytes[10000], 0) << "a hole reads as zeros";
    memcpy(bytes + 4090, "across", 6); // straddles two pages
    memcpy(bytes + 19995, "tail!", 5);
    ASSERT_EQ(munmap(map, 20000), 0);
    close(fd);
    ASSERT_NO_FATAL_FAILURE(unmount());
    expect_clean();

    ASSERT_NO_FATAL_FAILURE(mount("-o ro"));
    std::string want = head;
    want.replace(4090, 6, "across");
    want.resize(20000, '\0');
    want.replace(19995, 5, "tail!");
    std::string got;
    ASSERT_EQ(shell("cat '" + f + "'", &got), 0);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "the mapped bytes did not reach the image";
    ASSERT_NO_FATAL_FAILURE(unmount());
}

// Hard links are one kernel inode: the counts are right at once, with attributes cached.
TEST_F(MountTest, LinkCountsAreRightAtOnce) {
    make_volume(500);
    ASSERT_NO_FATAL_FAILURE(mount("-o attr_timeout=60,entry_timeout=60"));
    std::string f = mnt + "/f", g = mnt + "/d/g", h = mnt + "/h";
    ASSERT_EQ(mkdir((mnt + "/d").c_str(), 0755), 0);
    int fd = open(f.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    auto links = [](const std::string &path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_nlink) : -errno;
    };
    EXPECT_EQ(links(f), 1);
    ASSERT_EQ(link(f.c_str(), g.c_str()), 0);
    EXPECT_EQ(links(f), 2);
    EXPECT_EQ(links(g), 2);
    ASSERT_EQ(link(g.c_str(), h.c_str()), 0);
    EXPECT_EQ(links(f), 3);
    ASSERT_EQ(unlink(f.c_str()), 0);
    EXPECT_EQ(links(g), 2);
    EXPECT_EQ(links(h), 2);
    EXPECT_EQ(links(f), -ENOENT);
    ASSERT_EQ(rename(g.c_str(), h.c_str()), 0); // two names of one file: nothing changes
    EXPECT_EQ(links(g), 2);
    ASSERT_EQ(shell("rm '" + g + "'"), 0);
    EXPECT_EQ(links(h), 1);
    // Directories count their subdirectories.
    EXPECT_EQ(links(mnt + "/d"), 2);
    ASSERT_EQ(mkdir((mnt + "/d/sub").c_str(), 0755), 0);
    EXPECT_EQ(links(mnt + "/d"), 3);
    ASSERT_EQ(rename((mnt + "/d/sub").c_str(), (mnt + "/sub").c_str()), 0);
    EXPECT_EQ(links(mnt + "/d"), 2);
    EXPECT_EQ(links(mnt), 4);
    ASSERT_NO_FATAL_FAILURE(unmount());
    expect_clean();
}

// rename(2)'s flags: RENAME_NOREPLACE works, RENAME_EXCHANGE is refused and changes nothing.
TEST_F(MountTest, RenameFlags) {
    make_volume(500);
    ASSERT_NO_FATAL_FAILURE(mount());
    ASSERT_EQ(shell("cd '" + mnt + "' && echo a > a && echo b > b"), 0);
    auto rename2 = [&](const char *from, const char *to, unsigned flags) {
        return renameat2(AT_FDCWD, (mnt + "/" + from).c_str(), AT_FDCWD, (mnt + "/" + to).c_str(),
                         flags) == 0
                   ? 0
                   : errno;
    };
    EXPECT_EQ(rename2("a", "b", RENAME_NOREPLACE), EEXIST);
    EXPECT_EQ(rename2("a", "b", RENAME_EXCHANGE), EINVAL);
    EXPECT_EQ(rename2("a", "c", RENAME_NOREPLACE), 0);
    std::string out;
    ASSERT_EQ(shell("cd '" + mnt + "' && ls && cat b c", &out), 0);
    EXPECT_EQ(out, "b\nc\nb\na\n");
    ASSERT_NO_FATAL_FAILURE(unmount());
    expect_clean();
}

TEST_F(MountTest, TheImageIsLockedWhileMounted) {
    make_volume(500);
    ASSERT_NO_FATAL_FAILURE(mount());
    kit::RunResult r = kit::run_checker(image());
    EXPECT_TRUE(r.exited && r.status == 3) << r.describe();
    EXPECT_NE(r.err.find("in use"), std::string::npos) << r.err;
    // A second mount of the same image is refused too.
    std::string other = dir.file("mnt2"), why;
    ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
    Mount second;
    EXPECT_FALSE(second.start(image(), other, &why));
    EXPECT_NE(why.find("in use"), std::string::npos) << why;
    ASSERT_NO_FATAL_FAILURE(unmount());
    expect_clean();
}

TEST_F(MountTest, ReadOnlyRefusesEveryChange) {
    make_volume(500);
    ASSERT_NO_FATAL_FAILURE(mount());
    int fd = open((mnt + "/f").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "kept", 4), 4);
    close(fd);
    ASSERT_EQ(mkdir((mnt + "/d").c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(unmount());
    ASSERT_NO_FATAL_FAILURE(mount("-o ro"));
    auto refused = [](int rc, const char *what) {
        EXPECT_EQ(rc, -1) << what;
        EXPECT_EQ(errno, EROFS) << what << ": " << strerror(errno);
    };
    refused(open((mnt + "/g").c_str(), O_CREAT | O_WRONLY, 0644), "create");
    refused(open((mnt + "/f").c_str(), O_WRONLY), "open for writing");
    refused(truncate((mnt + "/f").c_str(), 0), "truncate");
    refused(mkdir((mnt + "/e").c_str(), 0755), "mkdir");
    refused(unlink((mnt + "/f").c_str()), "unlink");
    refused(rmdir((mnt + "/d").c_str()), "rmdir");
    refused(rename((mnt + "/f").c_str(), (mnt + "/h").c_str()), "rename");
    refused(link((mnt + "/f").c_str(), (mnt + "/h").c_str()), "link");
    std::string out;
    EXPECT_EQ(shell("cat '" + mnt + "/f'", &out), 0);
    EXPECT_EQ(out, "kept");
    // A shared lock: the checker, which writes, is still refused; another reader is not.
    kit::RunResult r = kit::run_checker(image());
    EXPECT_TRUE(r.exited && r.status == 3) << r.describe();
    std::string other = dir.file("mnt2"), why;
    ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
    {
        Mount second;
        ASSERT_TRUE(second.start(image(), other, &why, "-o ro")) << why;
        EXPECT_EQ(shell("cat '" + other + "/f'", &out), 0);
        EXPECT_EQ(out, "kept");
        EXPECT_TRUE(second.stop(&why)) << why;
    }
    ASSERT_NO_FATAL_FAILURE(unmount());
    expect_clean();
}

// Free blocks of the mount, polled until they reach want (the kernel sends the release of a
// closed file after close returns); the last count seen.
uint64_t free_blocks(const std::string &mnt, uint64_t want) {
    struct statvfs sv = {};
    for (int i = 0; i < 200; i++) {
        if (statvfs(mnt.c_str(), &sv) != 0 || sv.f_bfree == want) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return sv.f_bfree;
}

// Reads all of fd from the volume itself, not from the kernel's cached pages.
std::string read_uncached(int fd) {
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    std::string data(80000, '\0');
    ssize_t n = pread(fd, data.data(), data.size(), 0);
    data.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return data;
}

// A file whose last name goes while it is open (unlink, or a rename onto it) keeps its blocks
// until its last close: nothing else takes them, no other name appears for it, and they are
// free after. A mount killed meanwhile leaves it to the checker.
TEST_F(MountTest, RemovedOpenFileLivesUntilItsLastClose) {
    make_volume(500);
    ASSERT_NO_FATAL_FAILURE(mount());
    struct statvfs sv;
    ASSERT_EQ(statvfs(mnt.c_str(), &sv), 0);
    uint64_t empty = sv.f_bfree;
    std::string f = mnt + "/f", g = mnt + "/g", h = mnt + "/h";
    std::string data(50000, 'd');
    int fd = open(f.c_str(), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, data.data(), data.size()), 50000);
    ASSERT_EQ(unlink(f.c_str()), 0);
    struct stat st;
    EXPECT_EQ(stat(f.c_str(), &st), -1);
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_nlink, 0u);
    std::string out;
    ASSERT_EQ(shell("ls -A '" + mnt + "'", &out), 0);
    EXPECT_EQ(out, "") << "the removed file shows under another name";
    ASSERT_EQ(statvfs(mnt.c_str(), &sv), 0);
    EXPECT_LT(sv.f_bfree + 90, empty) << "the open file's blocks were freed";
    // Files that take all the space left: none may get the open file's blocks.
    shell("cd '" + mnt +
          "' && for i in 1 2 3 4 5 6 7 8; do head -c 73216 /dev/zero > fill$i || "
          "break; done");
    ASSERT_EQ(pwrite(fd, "J", 1, 0), 1);
    data[0] = 'J';
    EXPECT_TRUE(read_uncached(fd) == data) << "the open file's contents changed";
    ASSERT_EQ(shell("rm '" + mnt + "'/fill*", &out), 0) << out;
    ASSERT_EQ(shell("head -c 60000 /dev/zero | tr '\\0' x > '" + g + "'", &out), 0) << out;
    // A rename onto a file someone has open is the same.
    int gfd = open(g.c_str(), O_RDONLY);
    ASSERT_GE(gfd, 0);
    ASSERT_EQ(shell("echo new > '" + h + "' && mv '" + h + "' '" + g + "'", &out), 0) << out;
    EXPECT_EQ(read_uncached(gfd), std::string(60000, 'x'));
    ASSERT_EQ(shell("cat '" + g + "'", &out), 0);
    EXPECT_EQ(out, "new\n");
    close(fd);
    close(gfd);
    ASSERT_EQ(shell("rm '" + g + "'"), 0);
    EXPECT_EQ(free_blocks(mnt, empty), empty) << "a removed file was not freed at its last close";
    ASSERT_NO_FATAL_FAILURE(unmount());
    expect_clean();
    kit::RunResult r = kit::run_checker(image());
    EXPECT_NE(r.err.find("0 files"), std::string::npos) << r.err;

    // Killed while such a file is open: the checker frees what it held.
    ASSERT_NO_FATAL_FAILURE(mount());
    fd = open(f.c_str(), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, data.data(), data.size()), 50000);
    ASSERT_EQ(unlink(f.c_str()), 0);
    m.kill();
    close(fd);
    ASSERT_TRUE(lock_freed(image(), std::chrono::seconds(5))) << "the image stayed locked";
    r = kit::run_checker(image());
    EXPECT_TRUE(r.exited && r.status == 1) << r.describe();
    expect_clean();
}

// Without -f the program returns once the mount is live and serves it from the background.
// The mount's source is the image's absolute path, whatever path it was given, and its type
// fuse.ochre.
TEST_F(MountTest, GoesToTheBackgroundOnceMounted) {
    make_volume(500);
    std::string out;
    // Not run by m: detached here, whatever happens below, before the directory goes.
    struct Detach {
        std::string mnt;
        ~Detach() { shell("fusermount3 -u -z '" + mnt + "'"); }
    } detach{mnt};
    ASSERT_EQ(shell("cd '" + dir.path() + "' && '" + mount_program() + "' vol.img mnt", &out), 0)
        << out;
    EXPECT_EQ(shell("echo kept > '" + mnt + "/f' && cat '" + mnt + "/f'", &out), 0);
    EXPECT_EQ(out, "kept\n");
    char *absimage = realpath(image().c_str(), nullptr);
    char *absmnt = realpath(mnt.c_str(), nullptr);
    ASSERT_TRUE(absimage != nullptr && absmnt != nullptr);
    std::string source = absimage, mountpoint = absmnt;
    free(absimage);
    free(absmnt);
    std::ifstream info("/proc/self/mountinfo");
    std::string found;
    for (std::string line; std::getline(info, line);) {
        if (line.find(" " + mountpoint + " ") != std::string::npos) {
            found = line;
        }
    }
    EXPECT_NE(found.find(" - fuse.ochre " + source + " "), std::string::npos) << found;
    ASSERT_EQ(shell("fusermount3 -u '" + mnt + "'", &out), 0) << out;
    // The lock goes with the process: wait until the checker may open the image.
    kit::RunResult r;
    for (int i = 0; i < 200; i++) {
        r = kit::run_checker(image());
        if (r.status != 3) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(r.exited && r.status == 0) << r.describe();
    EXPECT_NE(r.err.find("1 files"), std::string::npos) << r.err;
}

// A damaged volume: the read-write mount is refused with the image unchanged, while -o ro
// mounts it, and so does -o force, read-write.
TEST_F(MountTest, ADamagedVolumeMountsOnlyReadOnlyOrWithForce) {
    kit::VolumeBuilder b("vol");
    b.file("docs/notes", 600, 0x4E);
    b.extra_free(100);
    b.build(image());
    {
        kit::Image img = kit::Image::open(image());
        img.set_bitmap_bit(img.data_block(img.ino("docs/notes"), 0), false);
        img.sync();
    }
    std::vector<uint8_t> bytes = kit::Image::open(image()).snapshot();
    std::string why;
    EXPECT_FALSE(m.start(image(), mnt, &why));
    EXPECT_NE(why.find("(status 1)"), std::string::npos) << why;
    EXPECT_NE(why.find(image() + ": the volume has problems, so it was not mounted; run "
                                 "fsck.ochre on it first, or mount it read-only with -o ro"),
              std::string::npos)
        << why;
    EXPECT_TRUE(kit::Image::open(image()).changed_blocks(bytes).empty());

    ASSERT_NO_FATAL_FAILURE(mount("-o ro"));
    std::string out;
    EXPECT_EQ(shell("cat '" + mnt + "/docs/notes'", &out), 0);
    EXPECT_EQ(out, std::string(600, 0x4E));
    ASSERT_NO_FATAL_FAILURE(unmount());
    EXPECT_TRUE(kit::Image::open(image()).changed_blocks(bytes).empty());

    ASSERT_NO_FATAL_FAILURE(mount("-o force"));
    EXPECT_EQ(shell("mkdir '" + mnt + "/new'", &out), 0) << out;
    ASSERT_NO_FATAL_FAILURE(unmount());
}

TEST(MountProgram, RefusesAnImageItCannotOpenAndAWrongCommandLine) {
    std::string why = fuse_unusable_reason();
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    kit::TempDir dir("ochre-mount");
    std::string out;
    int rc = shell("'" + mount_program() + "' '" + dir.file("none.img") + "' '" + dir.path() + "'",
                   &out);
    EXPECT_EQ(rc, 1) << out;
    EXPECT_NE(out.find("none.img"), std::string::npos) << out;
    EXPECT_EQ(shell("'" + mount_program() + "' only-one", &out), 2) << out;
    // Options the mount or FUSE refuses are a wrong command line, found before the image is
    // opened.
    for (const char *opt : {"umask=8", "no_such_option"}) {
        EXPECT_EQ(shell("'" + mount_program() + "' -o " + opt + " '" + dir.file("none.img") +
                            "' '" + dir.path() + "'",
                        &out),
                  2)
            << out;
        EXPECT_NE(out.find("Try 'ochremount --help'."), std::string::npos) << out;
        EXPECT_EQ(out.find("none.img"), std::string::npos) << out;
    }
    EXPECT_EQ(shell("'" + mount_program() + "' --version", &out), 0);
    EXPECT_EQ(out.rfind("ochremount (ochre) ", 0), 0u) << out;
}

} // namespace
