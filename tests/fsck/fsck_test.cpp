// fsck.ochre and ochre-undo end to end: the dry run reports exactly what ochreck's repair
// reports and leaves the image alone, a repair with -z is ochreck's repair and ochre-undo
// takes it back (also after a crash at any write), statuses are fsck(8)'s, progress never
// goes backwards, and the programs fit fsck(8) and unprivileged users.
//
// OCHRE_FSCK_CASES sets the number of random damaged volumes per group (12 groups; every
// second also runs with progress lines, every eighth is also crashed at each of its writes);
// OCHRE_DAMAGE_SEED the first seed, as for the checker's own random damage.
#include "scenario_table.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <pty.h>
#include <sstream>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

using kit::RunResult;

std::string envpath(const char *name) {
    const char *v = getenv(name);
    if (v == nullptr || *v == '\0') {
        throw std::runtime_error(std::string(name) + " is not set");
    }
    return v;
}
std::string fsckpath() {
    return envpath("FSCK_OCHRE");
}
std::string faultyfsckpath() {
    return envpath("FSCK_OCHRE_FAULTY");
}
std::string undopath() {
    return envpath("OCHRE_UNDO");
}

uint32_t envnumber(const char *name, uint32_t fallback) {
    const char *v = getenv(name);
    return v != nullptr && *v != '\0' ? static_cast<uint32_t>(strtoul(v, nullptr, 10)) : fallback;
}

std::string readfile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}
void writefile(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.good()) << path;
}

RunResult run(const std::string &prog, const std::vector<std::string> &args) {
    kit::RunOptions opt;
    opt.timeout = std::chrono::milliseconds(60000);
    return kit::run_program(prog, args, opt);
}

// What fsck.ochre ends with for an ochreck run that ended with this status.
int mapped(int ochreck, bool dryrun) {
    switch (ochreck) {
    case 0:
        return 0;
    case 1:
        return dryrun ? 4 : 1;
    case 2:
        return 4;
    default:
        return 8;
    }
}

// Splits what fsck.ochre wrote on standard error into the checker's report and the line of
// its own after it on what the repair frees ("" when there is none).
std::string checkerreport(const std::string &err, std::string *own = nullptr) {
    size_t last = err.rfind('\n', err.size() >= 2 ? err.size() - 2 : 0);
    size_t start = last == std::string::npos ? 0 : last + 1;
    std::string line = err.substr(start);
    bool mine = line.starts_with("fsck.ochre: the repair free") ||
                line.starts_with("fsck.ochre: cannot count the files");
    if (own != nullptr) {
        *own = mine ? line : "";
    }
    return mine ? err.substr(0, start) : err;
}

// The same report as ochreck's run: its standard output and error, and the mapped status.
// The line on what the repair frees comes only after a report that frees blocks.
void expectsamereport(const RunResult &r, const RunResult &ref, bool dryrun) {
    ASSERT_TRUE(r.exited && !r.timed_out) << r.describe();
    EXPECT_EQ(r.out, ref.out) << r.describe() << "\nochreck:\n" << ref.describe();
    if (ref.exited) {
        std::string own;
        EXPECT_EQ(checkerreport(r.err, &own), ref.err) << r.describe() << "\nochreck:\n"
                                                       << ref.describe();
        if (!own.empty()) {
            EXPECT_NE(ref.err.find("erroneously shown used in freemap (fixed)"), std::string::npos)
                << r.describe();
            EXPECT_EQ(own.find("`ochrefs rescue ") != std::string::npos, dryrun) << own;
        }
        EXPECT_EQ(r.status, mapped(ref.status, dryrun)) << r.describe();
    } else {
        // ochreck stopped on an invariant: the front end adds how the check ended.
        EXPECT_EQ(r.err.substr(0, ref.err.size()), ref.err) << r.describe();
        EXPECT_EQ(r.status, 8) << r.describe();
    }
}

struct ProgressLine {
    int phase;
    uint64_t current, max;
};

// Splits stdout of a run with -C 1 into the phase headers and the progress lines.
std::vector<ProgressLine> progresslines(const std::string &out, const std::string &device,
                                        std::string *headers) {
    std::vector<ProgressLine> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        ProgressLine p{};
        char tail[4096] = {};
        unsigned long long cur, max;
        if (sscanf(line.c_str(), "%d %llu %llu %4095[^\n]", &p.phase, &cur, &max, tail) == 4) {
            EXPECT_EQ(std::string(tail), device);
            p.current = cur;
            p.max = max;
            lines.push_back(p);
        } else {
            *headers += line + "\n";
        }
    }
    return lines;
}

void expectforward(const std::vector<ProgressLine> &lines) {
    for (size_t i = 1; i < lines.size(); i++) {
        const ProgressLine &a = lines[i - 1];
        const ProgressLine &b = lines[i];
        EXPECT_TRUE(b.phase > a.phase ||
                    (b.phase == a.phase && b.current >= a.current && b.max == a.max))
            << "line " << i << " goes backwards";
        EXPECT_LE(b.current, b.max);
    }
}

// One damaged image, judged five ways: the dry run against ochreck's repair, with progress
// lines too, the repair with an undo file against the same, and the undo against the
// original bytes.
void judge(const std::string &image, const std::string &dir, bool withprogress = true) {
    const std::string original = readfile(image);
    RunResult dry = run(fsckpath(), {"-n", image});
    EXPECT_TRUE(readfile(image) == original) << "the dry run changed the image";

    RunResult ref = run(kit::checker_path(), {image});
    const std::string repaired = readfile(image);
    writefile(image, original);
    expectsamereport(dry, ref, true);

    // Progress lines come on top of the same report.
    if (withprogress) {
        RunResult counted = run(fsckpath(), {"-n", "-C", "1", image});
        std::string headers;
        progresslines(counted.out, image, &headers);
        EXPECT_EQ(headers, ref.out) << counted.describe();
        if (ref.exited) {
            EXPECT_EQ(counted.err, dry.err) << counted.describe();
            EXPECT_EQ(counted.status, dry.status);
        }
    }

    std::string undo = dir + "/repair.undo";
    unlink(undo.c_str());
    RunResult rep = run(fsckpath(), {"-z", undo, image});
    expectsamereport(rep, ref, false);
    std::string own;
    checkerreport(rep.err, &own);
    EXPECT_TRUE(own.empty() || own.find("`ochre-undo " + undo + " ") != std::string::npos) << own;
    EXPECT_TRUE(readfile(image) == repaired) << "the repair with -z is not ochreck's repair";

    if (!ref.exited || ref.status == 3) {
        writefile(image, original);
        return; // a check that was stopped may not have created its undo file
    }
    RunResult u = run(undopath(), {undo, image});
    EXPECT_EQ(u.status, 0) << u.describe();
    EXPECT_TRUE(readfile(image) == original) << "ochre-undo did not give the original back\n"
                                             << u.describe();
}

// A crash right after each write of the repair in turn: the interrupted run's undo file
// still gives back the original bytes, without -f.
void crashateverywrite(const std::string &image, const std::string &dir) {
    const std::string original = readfile(image);
    kit::RunResult whole = kit::run_traced(faultyfsckpath(), {image});
    writefile(image, original);
    ASSERT_TRUE(whole.traced && whole.exited) << whole.describe();
    uint32_t nwrites = static_cast<uint32_t>(whole.writes().size());
    if (whole.status == 1) {
        ASSERT_GT(nwrites, 0u) << whole.describe();
    }
    for (uint32_t k = 1; k <= nwrites; k++) {
        SCOPED_TRACE("crash after write " + std::to_string(k));
        std::string undo = dir + "/crash" + std::to_string(k) + ".undo";
        kit::FaultOptions opt;
        opt.crash = k;
        RunResult r = kit::run_traced(faultyfsckpath(), {"-z", undo, image}, opt);
        ASSERT_EQ(r.status, 8) << r.describe();
        EXPECT_NE(r.err.find("the check ended by signal 9"), std::string::npos) << r.describe();
        RunResult u = run(undopath(), {undo, image});
        ASSERT_EQ(u.status, 0) << u.describe();
        // Nothing to restore when the writes so far gave blocks the contents they had.
        EXPECT_TRUE(u.out.find("(from an interrupted run)") != std::string::npos ||
                    u.out.find("nothing to restore") != std::string::npos)
            << u.describe();
        ASSERT_TRUE(readfile(image) == original);
    }
}

// The scenario volumes, built and damaged as the checker's transcript suite does.
class Scenarios : public ::testing::TestWithParam<scenario::Scenario> {
  protected:
    kit::TempDir tmp;
    std::string image = tmp.file("volume.img");
    void SetUp() override {
        const scenario::Scenario &s = GetParam();
        kit::VolumeBuilder b;
        s.make(b);
        kit::Layout lay = b.build(image);
        kit::Image img = kit::Image::open(image);
        s.damage(img, lay);
        img.sync();
    }
};

TEST_P(Scenarios, DryRunRepairAndUndo) {
    judge(image, tmp.path());
}

TEST_P(Scenarios, UndoAfterACrashAtEveryWrite) {
    crashateverywrite(image, tmp.path());
}

INSTANTIATE_TEST_SUITE_P(All, Scenarios, ::testing::ValuesIn(scenario::all()),
                         [](const auto &info) { return std::string(info.param.name); });

class RandomDamage : public ::testing::TestWithParam<uint32_t> {};

TEST_P(RandomDamage, DryRunRepairAndUndo) {
    uint32_t cases = envnumber("OCHRE_FSCK_CASES", 17);
    uint32_t first = envnumber("OCHRE_DAMAGE_SEED", 1) + GetParam() * 1000003u;
    for (uint32_t i = 0; i < cases && !HasFailure(); i++) {
        SCOPED_TRACE("seed " + std::to_string(first + i));
        kit::TempDir tmp;
        std::string image = tmp.file("damaged.img");
        std::string what = kit::make_random_damaged(image, first + i);
        SCOPED_TRACE("damage" + what);
        judge(image, tmp.path(), i % 2 == 1);
        if (i % 8 == 0) {
            crashateverywrite(image, tmp.path());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Groups, RandomDamage, ::testing::Range(0u, 12u));

class FrontEnd : public kit::CheckerTest {
  protected:
    // A tree with several directories and files, clean.
    void buildclean() {
        kit::VolumeBuilder b("vol");
        b.file("a/b/c/one", 3000);
        b.file("a/two", 10);
        b.dir("d/e");
        for (int i = 0; i < 20; i++) {
            b.file("d/f" + std::to_string(i), 600 * static_cast<uint32_t>(i));
        }
        build(b);
    }
    // 2000 files whose link counts are wrong: Phase 3 reports and rewrites each of them.
    void buildmanyrepairs() {
        kit::VolumeBuilder b("big");
        for (int i = 0; i < 2000; i++) {
            b.file("d" + std::to_string(i % 10) + "/f" + std::to_string(i), 10);
        }
        build(b);
        for (uint32_t ino : layout.inos) {
            if (image().inode_type(ino) == OCHRE_TYPE_FILE) {
                image().set_inode_linkcount(ino, 3);
            }
        }
        image().sync();
    }
    // A repair with an undo file; the image as the repair left it.
    std::string repairwithundo(const std::string &undo) {
        buildclean();
        image().set_inode_linkcount(layout.inos.back(), 7);
        image().sync();
        EXPECT_EQ(run(fsckpath(), {"-z", undo, image_path()}).status, 1);
        return readfile(image_path());
    }
};

TEST_F(FrontEnd, StatusesOfTheCommandLine) {
    buildclean();
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *says;
    };
    std::string img = image_path();
    const std::vector<Case> cases = {
        {{}, 16, "fsck.ochre: no device given\nTry 'fsck.ochre --help'.\n"},
        {{img, img}, 16, "only one device"},
        {{"-n", "-y", img}, 16, "-n cannot be combined"},
        {{"-n", "-z", tmp.file("u"), img}, 16, "-n writes nothing"},
        {{"-C", "x", img}, 16, "-C needs a descriptor number"},
        {{"-C", "77", img}, 16, "not open"},
        {{"-q", img}, 16, "unknown option '-q'"},
        {{"-nq", img}, 16, "fsck.ochre: unknown option '-q'\n"},
        {{"-z"}, 16, "option -z needs an argument"},
        {{tmp.file("missing.img")}, 8, "missing.img: cannot open"},
        {{"-f", "-p", img}, 0, ""},
        {{"-a", img}, 0, ""},
        {{"-y", "-C", "0", img}, 0, ""}, // not on a terminal: no bar
    };
    for (const Case &c : cases) {
        RunResult r = run(fsckpath(), c.args);
        EXPECT_EQ(r.status, c.status) << r.describe();
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.describe();
        if (c.status == 0) {
            EXPECT_TRUE(kit::RanClean(r, layout.summary()));
        }
    }
    RunResult v = run(fsckpath(), {"-V"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out.rfind("fsck.ochre (ochre) ", 0), 0u) << v.out;
    RunResult h = run(fsckpath(), {"--help"});
    EXPECT_EQ(h.status, 0);
    EXPECT_NE(h.out.find("32 stopped by SIGINT or SIGTERM"), std::string::npos) << h.out;

    // Not an ochre volume: ochreck's fatal stop, status 8.
    image().set_sb_magic(0x12345678);
    RunResult bad = run(fsckpath(), {"-n", img});
    RunResult ref = kit::run_checker(img);
    EXPECT_EQ(ref.status, 3);
    expectsamereport(bad, ref, true);
}

// A failed transfer stops the check as it stops ochreck, with the operational status.
// The sums of `ochrefs orphans` on the image: "F files, D directories, B bytes".
std::string orphansums(const std::string &image) {
    RunResult o = run(envpath("OCHREFS"), {"orphans", image});
    EXPECT_EQ(o.status, 0) << o.describe();
    unsigned long long files = 0, dirs = 0, bytes = 0;
    std::istringstream in(o.out);
    for (std::string line; std::getline(in, line);) {
        unsigned long long f, d, b;
        EXPECT_EQ(
            sscanf(line.c_str(), "#%*u %*s %llu files, %llu directories, %llu bytes", &f, &d, &b),
            3)
            << line;
        files += f;
        dirs += d;
        bytes += b;
    }
    return std::to_string(files) + " files, " + std::to_string(dirs) + " directories, " +
           std::to_string(bytes) + " bytes";
}

TEST_F(FrontEnd, NamesWhatTheRepairFreesAfterTheReport) {
    // A file, a subtree and two directories naming each other, all cut off from the root.
    kit::VolumeBuilder b("vol");
    b.file("keep", 50);
    b.file("cut/f", 3000);
    b.file("cut/deep/g", 700);
    b.file("loose", 600);
    b.file("ra/f1", 10);
    b.file("ra/rb/f2", 20);
    b.empty_slot(b.node("ra/rb"));
    build(b);
    uint32_t ra = image().ino("ra"), rb = image().ino("ra/rb");
    image().set_entry_ino(rb, image().entry_count(rb) - 1, ra);
    image().set_entry_name(rb, image().entry_count(rb) - 1, "back");
    for (const char *top : {"cut", "loose", "ra"}) {
        uint32_t k = image().path_entry(top);
        image().set_entry_ino(OCHRE_ROOTDIR_INO, k, 0);
        image().set_entry_name(OCHRE_ROOTDIR_INO, k, "");
    }
    image().sync();
    const std::string original = readfile(image_path());
    EXPECT_EQ(orphansums(image_path()), "5 files, 4 directories, 4330 bytes");
    RunResult ref = kit::run_checker(image_path());
    writefile(image_path(), original);
    const std::string what = "5 files and 4 directories (4330 bytes)";

    RunResult dry = run(fsckpath(), {"-n", image_path()});
    EXPECT_EQ(dry.status, 4) << dry.describe();
    EXPECT_EQ(dry.out, ref.out);
    EXPECT_EQ(dry.err, ref.err + "fsck.ochre: the repair frees " + what +
                           " that no directory reaches; `ochrefs rescue " + image_path() +
                           " DIR` saves them first\n");

    std::string undo = tmp.file("repair.undo");
    RunResult rep = run(fsckpath(), {"-z", undo, image_path()});
    EXPECT_EQ(rep.status, 1) << rep.describe();
    EXPECT_EQ(rep.err, ref.err + "fsck.ochre: the repair freed " + what +
                           " that no directory reached; `ochre-undo " + undo + " " + image_path() +
                           "` brings them back\n");
    EXPECT_EQ(orphansums(image_path()), "0 files, 0 directories, 0 bytes");
    // As the line says, the undo brings them back.
    ASSERT_EQ(run(undopath(), {undo, image_path()}).status, 0);
    EXPECT_EQ(orphansums(image_path()), "5 files, 4 directories, 4330 bytes");
}

TEST_F(FrontEnd, SaysNothingMoreWhenNoFileIsFreed) {
    // The sample frees a block that holds no inode; a clean volume frees nothing.
    kit::make_sample(image_path());
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round == 0 ? "sample" : "clean");
        const std::string original = readfile(image_path());
        RunResult ref = kit::run_checker(image_path());
        writefile(image_path(), original);
        EXPECT_EQ(round == 0, ref.err.find("erroneously shown allocated") != std::string::npos);
        RunResult dry = run(fsckpath(), {"-n", image_path()});
        EXPECT_EQ(dry.err, ref.err) << dry.describe();
        RunResult rep = run(fsckpath(), {image_path()});
        EXPECT_EQ(rep.err, ref.err) << rep.describe();
    }
}

TEST_F(FrontEnd, FailedTransfersAreOperationalErrors) {
    kit::make_sample(image_path());
    const std::string original = readfile(image_path());
    for (const char *fail : {"read:3", "write:2"}) {
        SCOPED_TRACE(fail);
        writefile(image_path(), original);
        kit::FaultOptions opt;
        opt.fail = fail;
        RunResult ref = kit::run_faulty_checker(image_path(), opt);
        ASSERT_EQ(ref.status, 3) << ref.describe();
        writefile(image_path(), original);
        RunResult r = kit::run_traced(faultyfsckpath(), {image_path()}, opt);
        EXPECT_EQ(r.status, 8) << r.describe();
        EXPECT_EQ(r.out, ref.out);
        EXPECT_EQ(r.err, ref.err);
    }
}

TEST_F(FrontEnd, UndoStatuses) {
    buildclean();
    std::string img = image_path();
    std::string undo = tmp.file("r.undo");
    image().set_inode_linkcount(layout.inos.back(), 7);
    image().sync();
    const std::string original = readfile(img);
    ASSERT_EQ(run(fsckpath(), {"-z", undo, img}).status, 1);
    RunResult again = run(fsckpath(), {"-z", undo, img});
    EXPECT_EQ(again.status, 8) << again.describe();
    EXPECT_EQ(again.err,
              "fsck.ochre: " + undo + ": the undo file exists already; it is never overwritten\n");
    const std::string repaired = readfile(img);

    // A changed image is refused, then restored with -f: a block the repair wrote, or the
    // superblock, which it did not.
    struct Change {
        std::function<void()> make;
        const char *says;
    };
    uint32_t fixed = layout.inos.back();
    const std::vector<Change> changes = {
        {[&] { image().set_inode_size(fixed, 1); },
         "holds contents that the repair did not leave there; nothing restored (-f restores "
         "anyway)"},
        {[&] { image().set_sb_volname("other"); },
         "block 0 is not the superblock of the image the undo file belongs to"},
    };
    for (const Change &c : changes) {
        writefile(img, repaired);
        c.make();
        image().sync();
        RunResult refused = run(undopath(), {undo, img});
        EXPECT_EQ(refused.status, 1) << refused.describe();
        EXPECT_NE(refused.err.find(c.says), std::string::npos) << refused.describe();
    }
    writefile(img, repaired);
    image().set_sb_volname("other");
    image().sync();
    RunResult forced = run(undopath(), {"-f", undo, img});
    EXPECT_EQ(forced.status, 0) << forced.describe();
    image().set_sb_volname("vol");
    image().sync();
    EXPECT_TRUE(readfile(img) == original);

    // Another image of another size.
    std::string other = tmp.file("other.img");
    writefile(other, repaired + std::string(512, '\0'));
    RunResult size = run(undopath(), {undo, other});
    EXPECT_EQ(size.status, 1) << size.describe();
    EXPECT_NE(size.err.find("blocks; the undo file belongs to an image of"), std::string::npos);

    EXPECT_EQ(run(undopath(), {undo}).status, 16);
    EXPECT_EQ(run(undopath(), {img, img}).status, 8);
    EXPECT_EQ(run(undopath(), {undo, tmp.file("none")}).status, 8);
}

TEST_F(FrontEnd, ProgressEndsAtTheMaximumOfEachPhase) {
    buildclean();
    RunResult ref = kit::run_checker(image_path());
    RunResult r = run(fsckpath(), {"-C", "1", image_path()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, ref.err);
    std::string headers;
    std::vector<ProgressLine> lines = progresslines(r.out, image_path(), &headers);
    EXPECT_EQ(headers, kit::PHASES);
    expectforward(lines);
    // Each phase starts at 0 and ends at its maximum: the blocks in use, the directories,
    // the inodes (no hard links here).
    unsigned long used, total, dirs, files;
    ASSERT_EQ(sscanf(layout.summary().c_str(), "%lu blocks used (of %lu); %lu directories; %lu",
                     &used, &total, &dirs, &files),
              4);
    const uint64_t expected[] = {used, dirs, dirs + files};
    for (int phase = 1; phase <= 3; phase++) {
        std::vector<ProgressLine> mine;
        for (const ProgressLine &l : lines) {
            if (l.phase == phase) {
                mine.push_back(l);
            }
        }
        ASSERT_GE(mine.size(), 2u) << "phase " << phase;
        EXPECT_EQ(mine.front().current, 0u);
        EXPECT_EQ(mine.back().current, expected[phase - 1]) << "phase " << phase;
        EXPECT_EQ(mine.back().max, expected[phase - 1]) << "phase " << phase;
    }
}

TEST_F(FrontEnd, ProgressOnDamagedVolumesNeverGoesBackwards) {
    for (uint32_t seed = 1; seed <= 30; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::string img = tmp.file("d" + std::to_string(seed) + ".img");
        kit::make_random_damaged(img, seed);
        std::string original = readfile(img);
        RunResult ref = kit::run_checker(img);
        writefile(img, original);
        RunResult r = run(fsckpath(), {"-n", "-C", "1", img});
        std::string headers;
        expectforward(progresslines(r.out, img, &headers));
        EXPECT_EQ(headers, ref.out);
        EXPECT_EQ(checkerreport(r.err), ref.err);
    }
}

// The bar on a terminal: reports on the same terminal never share a line with it.
TEST_F(FrontEnd, ProgressBarMakesWayForReports) {
    kit::make_sample(image_path());
    const std::string prog = fsckpath();
    const std::string img = image_path();
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0) << strerror(errno);
    if (pid == 0) {
        struct termios t;
        tcgetattr(STDOUT_FILENO, &t);
        t.c_oflag &= ~static_cast<tcflag_t>(OPOST); // the bytes as written
        tcsetattr(STDOUT_FILENO, TCSANOW, &t);
        execl(prog.c_str(), prog.c_str(), "-n", "-C", "0", img.c_str(), nullptr);
        _exit(127);
    }
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(master, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
        }
    }
    close(master);
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 4);
    ASSERT_NE(out.find("Phase 1 |"), std::string::npos) << out;
    ASSERT_NE(out.find("100.0%"), std::string::npos) << out;
    const std::string clear = "\r\033[K";
    size_t reports = 0;
    for (size_t at = out.find("ochreck: "); at != std::string::npos;
         at = out.find("ochreck: ", at + 1)) {
        reports++;
        bool fresh =
            at == 0 || out[at - 1] == '\n' ||
            (at >= clear.size() && out.compare(at - clear.size(), clear.size(), clear) == 0);
        EXPECT_TRUE(fresh) << "report at byte " << at << " shares a line with the bar";
        size_t end = out.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(out.substr(at, end - at).find('\r'), std::string::npos)
            << "the bar is drawn inside a report";
    }
    EXPECT_EQ(reports, 13u) << out;
    EXPECT_EQ(out.substr(out.size() - 1), "\n") << "the bar is gone at the end";
}

// fsck(8) finds fsck.ochre on its search path and passes its options on.
TEST_F(FrontEnd, RunsUnderFsck) {
    if (access("/sbin/fsck", X_OK) != 0 && access("/usr/sbin/fsck", X_OK) != 0) {
        GTEST_SKIP() << "fsck(8) is not installed";
    }
    kit::make_sample(image_path());
    std::string original = readfile(image_path());
    RunResult ref = kit::run_checker(image_path());
    writefile(image_path(), original);
    std::string dir = fsckpath().substr(0, fsckpath().rfind('/'));
    kit::RunOptions opt;
    opt.env = {{"PATH", dir + ":" + (getenv("PATH") != nullptr ? getenv("PATH") : "/usr/bin")}};
    std::string fsck = access("/sbin/fsck", X_OK) == 0 ? "/sbin/fsck" : "/usr/sbin/fsck";
    RunResult dry = kit::run_program(fsck, {"-t", "ochre", "-n", image_path()}, opt);
    EXPECT_EQ(dry.status, 4) << dry.describe();
    EXPECT_EQ(dry.err, ref.err);
    EXPECT_TRUE(readfile(image_path()) == original);
    RunResult rep = kit::run_program(fsck, {"-t", "ochre", image_path()}, opt);
    EXPECT_EQ(rep.status, 1) << rep.describe();
    EXPECT_EQ(rep.err, ref.err);
    RunResult clean = kit::run_program(fsck, {"-t", "ochre", "-p", image_path()}, opt);
    EXPECT_EQ(clean.status, 0) << clean.describe();
}

// A read-only image that its owner cannot write, checked by a user who may only read it.
TEST_F(FrontEnd, DryRunOfAReadOnlyImageAsAnotherUser) {
    kit::make_sample(image_path());
    std::string original = readfile(image_path());
    RunResult ref = kit::run_checker(image_path());
    writefile(image_path(), original);
    ASSERT_EQ(chmod(image_path().c_str(), 0444), 0);
    std::vector<std::string> prefix;
    if (geteuid() == 0) {
        if (access("/usr/bin/setpriv", X_OK) != 0) {
            GTEST_SKIP() << "running as root without setpriv: no unprivileged user to test with";
        }
        ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
        prefix = {"--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    auto as_user = [&](std::vector<std::string> args) {
        if (prefix.empty()) {
            return run(fsckpath(), args);
        }
        std::vector<std::string> all = prefix;
        all.push_back(fsckpath());
        all.insert(all.end(), args.begin(), args.end());
        return run("/usr/bin/setpriv", all);
    };
    RunResult dry = as_user({"-n", image_path()});
    expectsamereport(dry, ref, true);
    RunResult rep = as_user({image_path()});
    EXPECT_EQ(rep.status, 8) << rep.describe();
    EXPECT_NE(rep.err.find("Permission denied"), std::string::npos) << rep.describe();
    EXPECT_TRUE(readfile(image_path()) == original);
}

// The dry run shares the image with readers; a writer holding it refuses it.
TEST_F(FrontEnd, DryRunIsRefusedOnlyByAWriter) {
    buildclean();
    int fd = open(image_path().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_SH), 0);
    EXPECT_EQ(run(fsckpath(), {"-n", image_path()}).status, 0);
    RunResult rep = run(fsckpath(), {image_path()});
    EXPECT_EQ(rep.status, 8);
    EXPECT_NE(rep.err.find("image is in use by another program"), std::string::npos);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    RunResult dry = run(fsckpath(), {"-n", image_path()});
    EXPECT_EQ(dry.status, 8);
    EXPECT_NE(dry.err.find("image is in use by another program"), std::string::npos);
    close(fd);
}

// SIGTERM in the middle of a repair: the run ends with 32 after the transfer in progress, and
// its undo file gives the original back. The transfer trace goes through a small pipe that
// this test reads slowly, so the signal comes while the check is far from done.
TEST_F(FrontEnd, StoppedBySignalBetweenTransfers) {
    for (bool dryrun : {false, true}) {
        SCOPED_TRACE(dryrun ? "dry run" : "repair");
        buildmanyrepairs();
        const std::string original = readfile(image_path());
        std::string fifo = tmp.file(dryrun ? "trace-n" : "trace");
        std::string undo = tmp.file("stop.undo");
        unlink(undo.c_str());
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        int rd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(rd, 0);
        fcntl(rd, F_SETPIPE_SZ, 4096);
        const std::string prog = faultyfsckpath();
        const std::string img = image_path();
        int errpipe[2];
        ASSERT_EQ(pipe(errpipe), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            dup2(errpipe[1], STDERR_FILENO);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            setenv("OCHRE_DISK_TRACE", fifo.c_str(), 1);
            if (dryrun) {
                execl(prog.c_str(), prog.c_str(), "-n", img.c_str(), nullptr);
            } else {
                execl(prog.c_str(), prog.c_str(), "-z", undo.c_str(), img.c_str(), nullptr);
            }
            _exit(127);
        }
        close(errpipe[1]);
        fcntl(rd, F_SETFL, 0);
        // Wait for the first write of the repair (a thousand reads in the dry run), then stop.
        std::string trace;
        char buf[256];
        ssize_t n;
        auto farenough = [&] {
            return dryrun ? std::count(trace.begin(), trace.end(), '\n') >= 1000
                          : trace.find("\nW ") != std::string::npos;
        };
        // Until the checker opens the trace, a read finds no writer and returns 0.
        for (int idle = 0; !farenough() && idle < 10000;) {
            n = read(rd, buf, sizeof buf);
            if (n > 0) {
                trace.append(buf, static_cast<size_t>(n));
            } else {
                idle++;
                usleep(1000);
            }
        }
        ASSERT_TRUE(farenough()) << trace;
        kill(pid, SIGTERM);
        usleep(100000);
        while ((n = read(rd, buf, sizeof buf)) > 0) {
            trace.append(buf, static_cast<size_t>(n));
        }
        close(rd);
        std::string err;
        while ((n = read(errpipe[0], buf, sizeof buf)) > 0) {
            err.append(buf, static_cast<size_t>(n));
        }
        close(errpipe[0]);
        int status;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << err;
        EXPECT_EQ(WEXITSTATUS(status), 32) << err;
        EXPECT_NE(err.find("check stopped on request; every block written is whole"),
                  std::string::npos)
            << err;
        EXPECT_EQ(err.find("blocks used"), std::string::npos) << "the check ran to its end";
        if (dryrun) {
            EXPECT_TRUE(readfile(image_path()) == original);
        } else {
            EXPECT_NE(trace.find("W "), std::string::npos) << "stopped before any write";
            RunResult u = run(undopath(), {undo, image_path()});
            EXPECT_EQ(u.status, 0) << u.describe();
            EXPECT_TRUE(readfile(image_path()) == original);
        }
    }
}

// kill -9 of fsck.ochre in the middle of a repair whose report is stuck on a full pipe that
// nobody reads: the check ends with it, no process holds the image, and the undo file gives
// the damaged bytes back.
TEST_F(FrontEnd, AKilledFrontEndTakesItsCheckAlong) {
    buildmanyrepairs();
    const std::string damaged = readfile(image_path());
    const std::string undo = tmp.file("killed.undo");
    const std::string prog = fsckpath();
    const std::string img = image_path();
    int errpipe[2];
    ASSERT_EQ(pipe2(errpipe, O_CLOEXEC), 0);
    fcntl(errpipe[0], F_SETPIPE_SZ, 4096);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(errpipe[1], STDERR_FILENO);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        execl(prog.c_str(), prog.c_str(), "-y", "-z", undo.c_str(), img.c_str(), nullptr);
        _exit(127);
    }
    close(errpipe[1]);
    // The report fills the pipe once the repair has saved and rewritten blocks; the check is
    // blocked when neither the pipe nor the undo file grows any more.
    auto progress = [&] {
        struct stat st;
        int queued = 0;
        bool known = stat(undo.c_str(), &st) == 0 && ioctl(errpipe[0], FIONREAD, &queued) == 0;
        return known ? std::make_pair(st.st_size, queued) : std::make_pair(off_t{0}, 0);
    };
    auto last = progress();
    int still = 0;
    for (int i = 0; i < 3000 && still < 20; i++) {
        usleep(10000);
        auto now = progress();
        bool blocked = now == last && now.first > 512 + 2 * 560 && now.second > 4096 - 512;
        still = blocked ? still + 1 : 0;
        last = now;
    }
    ASSERT_EQ(still, 20) << "the repair never filled the pipe";
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);

    int fd = open(img.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    bool free = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!(free = flock(fd, LOCK_EX | LOCK_NB) == 0) &&
           std::chrono::steady_clock::now() < deadline) {
        usleep(10000);
    }
    close(fd);
    close(errpipe[0]); // only now: a check still alive would go on once the pipe is gone
    ASSERT_TRUE(free) << "a process holds the image 2 s after fsck.ochre was killed";

    EXPECT_FALSE(readfile(img) == damaged) << "killed before the repair wrote anything";
    RunResult u = run(undopath(), {undo, img});
    EXPECT_EQ(u.status, 0) << u.describe();
    EXPECT_NE(u.out.find("blocks restored (from an interrupted run)\n"), std::string::npos)
        << u.describe();
    EXPECT_TRUE(readfile(img) == damaged) << "ochre-undo did not give the damaged bytes back";
}

// ochre-undo reads nothing but a regular undo file, and refuses at once what it cannot read:
// a FIFO (which would wait for a writer), a directory, a device, and the undo file of a
// finished run with its end cut off, which without its end would read as an interrupted
// run's and restore part of the repair.
TEST_F(FrontEnd, UndoRefusesAtOnceWhatIsNotAWholeUndoFile) {
    const std::string undo = tmp.file("r.undo");
    const std::string repaired = repairwithundo(undo);
    const std::string fifo = tmp.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string log = readfile(undo);
    const std::string cut = tmp.file("cut.undo");
    writefile(cut, log.substr(0, log.size() - 10)); // into the DONE record
    const std::string notregular = ": not an undo file (not a regular file)";
    struct Case {
        std::string file;
        std::string says;
    };
    const std::vector<Case> cases = {
        {fifo, fifo + notregular},
        {tmp.path(), tmp.path() + notregular},
        {"/dev/null", "/dev/null" + notregular},
        {cut, cut + ": undo file cut off: it holds " + std::to_string(log.size() - 10) +
                  " of the " + std::to_string(log.size()) + " bytes that its run logged"},
    };
    kit::RunOptions opt;
    opt.timeout = std::chrono::milliseconds(10000);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        RunResult r = kit::run_program(undopath(), {c.file, image_path()}, opt);
        ASSERT_FALSE(r.timed_out) << r.describe();
        EXPECT_EQ(r.status, 8) << r.describe();
        EXPECT_EQ(r.err, "ochre-undo: " + c.says + "\n");
        EXPECT_TRUE(readfile(image_path()) == repaired) << "the image changed";
    }
    RunResult whole = run(undopath(), {undo, image_path()});
    EXPECT_EQ(whole.status, 0) << whole.describe();
    EXPECT_NE(whole.out.find(" blocks restored\n"), std::string::npos) << whole.describe();
}

} // namespace
