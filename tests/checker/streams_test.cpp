// The checker's output channels under a hostile start: standard descriptors closed, a program
// name too long for the report buffer, and output that cannot be written.
#include "testkit.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// A volume with two repairs of different phases, and the path of its image.
struct Damaged {
    kit::TempDir tmp;
    std::string image = tmp.file("v.img");
    kit::Layout lay;
    Damaged() {
        kit::VolumeBuilder b;
        b.file("notes", 10);
        b.dir("d");
        lay = b.build(image);
        kit::Image img = kit::Image::open(image);
        img.set_sb_reserved(9, 1);
        img.set_inode_linkcount(img.ino("d"), 9);
    }
};

kit::RunResult shell(const std::string &script, const std::string &image) {
    return kit::run_program("/bin/bash", {"-c", script, kit::checker_path(), image});
}

// With a standard descriptor closed, the image must not become that descriptor: nothing the
// checker prints may land in the volume.
TEST(ClosedStreams, NothingLandsInTheImage) {
    struct Case {
        const char *redirect;
        int status;
        bool damaged;
    };
    for (const Case &c : {Case{">&-", 0, false}, Case{">&-", 1, true}, Case{"2>&-", 1, true},
                          Case{"<&- >&- 2>&-", 1, true}, Case{"<&-", 0, false}}) {
        SCOPED_TRACE(c.redirect);
        kit::TempDir tmp;
        std::string image = tmp.file("v.img");
        kit::VolumeBuilder b;
        b.file("notes", 10);
        b.dir("d");
        kit::Layout lay = b.build(image);
        if (c.damaged) {
            kit::Image img = kit::Image::open(image);
            img.set_sb_reserved(9, 1);
            img.set_inode_linkcount(img.ino("d"), 9);
        }
        kit::RunResult r = shell(std::string("exec \"$0\" \"$1\" ") + c.redirect, image);
        ASSERT_TRUE(r.exited) << r.describe();
        EXPECT_EQ(r.status, c.status) << r.describe();
        kit::Image img = kit::Image::open(image);
        EXPECT_TRUE(kit::IsConsistent(img));
        EXPECT_TRUE(kit::RanClean(kit::run_checker(image), lay.summary()));
    }
}

// A second program refused by the lock must not write its refusal into the image that the
// first one holds.
TEST(ClosedStreams, RefusalWithStandardErrorClosedLeavesTheImageAlone) {
    Damaged v;
    auto before = kit::Image::open(v.image).snapshot();
    int fd = open(v.image.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    kit::RunResult r = shell("exec \"$0\" \"$1\" 2>&-", v.image);
    close(fd);
    EXPECT_TRUE(r.exited && r.status == 3) << r.describe();
    EXPECT_TRUE(kit::Image::open(v.image).changed_blocks(before).empty());
}

// The report prefix is the program's name, which the caller chooses: any length must give
// whole lines.
TEST(ProgramName, LongNamesGiveWholeReportLines) {
    for (size_t len : {500u, 510u, 511u, 512u, 600u, 5000u}) {
        SCOPED_TRACE(len);
        Damaged v;
        std::string name(len, 'n');
        kit::RunResult r = kit::run_program("/bin/bash", {"-c", "exec -a \"$2\" \"$0\" \"$1\"",
                                                          kit::checker_path(), v.image, name});
        ASSERT_TRUE(r.exited) << r.ending();
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kit::PHASES);
        std::string p = name + ": ";
        EXPECT_EQ(r.err, p + "Reserved section of superblock not zeroed (fixed)\n" + p +
                             "Directory vol:/d: Link count 9 should be 2 (fixed)\n" + p +
                             v.lay.summary() + "\n" + p + std::string(kit::CAUTION) + "\n");
    }
}

// Runs the checker with standard output, standard error or both on a pipe that nobody reads,
// SIGPIPE at its default; the other streams go to /dev/null. The exit status, or 128 plus
// the signal.
int runtoclosedpipe(const std::string &image, bool out, bool err) {
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    close(p[0]);
    std::string prog = kit::checker_path();
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGPIPE, SIG_DFL);
        int null = open("/dev/null", O_WRONLY);
        dup2(out ? p[1] : null, 1);
        dup2(err ? p[1] : null, 2);
        execl(prog.c_str(), "ochreck", image.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(p[1]);
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Output that nobody reads any more (`ochreck img 2>&1 | head -3`) stops the check with
// status 3, as a lost phase header does, instead of killing it mid-phase.
TEST(LostOutput, ClosedPipeStopsWithStatusThree) {
    struct Case {
        bool out, err;
    };
    for (const Case &c : {Case{true, false}, Case{false, true}, Case{true, true}}) {
        SCOPED_TRACE(std::string(c.out ? "stdout " : "") + (c.err ? "stderr" : ""));
        Damaged v;
        EXPECT_EQ(runtoclosedpipe(v.image, c.out, c.err), 3);
        // Whatever was written is whole: the next run completes the repair.
        kit::RunResult again = kit::run_checker(v.image);
        ASSERT_TRUE(again.exited) << again.describe();
        EXPECT_LE(again.status, 1) << again.describe();
        EXPECT_TRUE(kit::RanClean(kit::run_checker(v.image), v.lay.summary()));
    }
}

} // namespace
