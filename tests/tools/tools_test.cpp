// mkfs.ochre and ochrefs as a user runs them: round trips of random host trees, every
// changing subcommand checked clean (or refused with the image unchanged), crashes at every
// write of the programs' test-only builds, and the refusals of mkfs.ochre.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testkit.h"
#include "volfixture.h"

namespace {

using voltest::CheckedClean;
using voltest::kittree;
using voltest::Tree;

// An unset variable and one set to nothing both come back as "", so the skip checks in the
// fixtures need just one test with empty().
std::string env(const char *name) {
    const char *v = getenv(name);
    return v == nullptr ? "" : v;
}

// prog is the name of an environment variable that holds the program's path, not the path itself:
// run("MKFS", ...) starts whatever $MKFS names. A path that is already at hand goes to
// kit::run_program directly, as with /bin/sh and python3 below.
kit::RunResult run(const std::string &prog, const std::vector<std::string> &args) {
    return kit::run_program(env(prog.c_str()), args);
}

// A file that cannot be opened reads as "" and reports nothing.
// MkfsRefusesBeforeItCreatesOrGrowsAFile relies on this when it takes the bytes of an image that
// is not there yet.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The ASSERT needs a void function and leaves just this one: after a failed write the test is
// marked failed, but the caller runs on.
void spit(const std::string &path, const std::string &data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
    ASSERT_TRUE(out.good()) << path;
}

// A host tree: path -> contents or "<dir>", and which paths share an inode.
struct HostSnap {
    // Keys begin with "/" and the root itself is "/", the same form that kittree gives for a
    // volume, so the two can be compared directly.
    Tree tree;
    std::set<std::set<std::string>> links; // groups of two or more names of one file
    bool operator==(const HostSnap &) const = default;
};

// Walks the tree with a stack of directories still to be listed instead of recursion. Paths are
// kept relative to root, "" being root itself, so that snapshots of two trees in different places
// compare equal. The order in which readdir gives the names does not matter, as the results are
// sorted containers.
HostSnap hostsnap(const std::string &root) {
    HostSnap s;
    std::map<std::pair<dev_t, ino_t>, std::set<std::string>> byino;
    std::vector<std::string> stack{""};
    while (!stack.empty()) {
        std::string rel = stack.back();
        stack.pop_back();
        s.tree[rel.empty() ? "/" : rel] = "<dir>";
        DIR *d = opendir((root + rel).c_str());
        if (d == nullptr) {
            ADD_FAILURE() << "cannot list " << root + rel;
            // The directory stays in the snapshot as an empty one; the failure is already
            // recorded, and the rest of the tree is still walked.
            continue;
        }
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") {
                continue;
            }
            std::string child = rel + "/" + name;
            struct stat st;
            // lstat does not follow a symbolic link, so a link to a directory is not entered and
            // cannot lead the walk out of the tree or round in a circle.
            lstat((root + child).c_str(), &st);
            if (S_ISDIR(st.st_mode)) {
                stack.push_back(child);
            } else {
                s.tree[child] = slurp(root + child);
                // Device and inode number together identify a host file, so names that collect
                // under one key are hard links of each other.
                byino[{st.st_dev, st.st_ino}].insert(child);
            }
        }
        closedir(d);
    }
    // Groups come from the names met in the walk, not from st_nlink, so a further link outside
    // root does not count. A file with one name is left out; a tree without hard links gives an
    // empty set.
    for (auto &[id, names] : byino) {
        if (names.size() > 1) {
            s.links.insert(names);
        }
    }
    return s;
}

// A random host tree: every size class up to the largest file, hard links, names of 59 bytes
// and names with control bytes.
void maketree(const std::string &root, unsigned seed) {
    // The choices are plain remainders of mt19937, whose sequence the standard fixes, and use no
    // library distribution, whose results may differ between implementations. A seed that fails
    // therefore gives the same tree again elsewhere.
    std::mt19937 rng(seed);
    // The sizes sit on both sides of the format's borders: a block is 512 bytes, the 15 direct
    // pointers reach 15 * 512 = 7680, so 7681 is the first size that needs an indirect block, and
    // 73216 = 143 * 512 is the largest file.
    const uint32_t sizes[] = {0, 1, 511, 512, 513, 7680, 7681, 70000, 73216};
    // The number i is part of the name in each form, so two entries never collide in a directory.
    // The long form pads to the limit: i = 7 gives 58 letters and "7", i = 12 gives 57 letters and
    // "12", 59 bytes both times.
    auto name = [&](int i) {
        switch (rng() % 4) {
        case 0:
            return std::string(59 - std::to_string(i).size(), 'L') + std::to_string(i);
        case 1:
            return "c\x01\x1b[31m" + std::to_string(i) + "\x7f";
        default:
            return "n" + std::to_string(i);
        }
    };
    std::vector<std::string> dirs{root};
    std::vector<std::string> files;
    for (int i = 0; i < 40; i++) {
        // This reference points into dirs and may dangle after the push_back below. The path is
        // built from it first, and nothing uses it afterwards.
        const std::string &parent = dirs[rng() % dirs.size()];
        std::string path = parent + "/" + name(i);
        uint32_t kind = rng() % 10;
        // The limit of 12 counts root, so at most 11 directories are made. Once it is reached,
        // kinds 0 and 1 fall through to the hard link branch, or to a plain file while there is
        // none to link to.
        if (kind < 2 && dirs.size() < 12) {
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
            dirs.push_back(path);
        } else if (kind < 3 && !files.empty()) {
            // The new name is not added to files, so a link is made from the first name of a file;
            // linking the same one again gives it three names or more.
            ASSERT_EQ(link(files[rng() % files.size()].c_str(), path.c_str()), 0);
        } else {
            uint32_t size = sizes[rng() % std::size(sizes)];
            std::string data(size, '\0');
            for (auto &c : data) {
                c = static_cast<char>(rng());
            }
            spit(path, data);
            files.push_back(path);
        }
    }
}

// googletest makes a new fixture object for each test, so tests do not share the temporary
// directory or an image in it.
class Tools : public ::testing::Test {
  protected:
    kit::TempDir tmp;

    void SetUp() override {
        if (env("MKFS").empty() || env("OCHREFS").empty()) {
            // A skip in SetUp keeps the test body from running, so the bodies can take both
            // programs as given.
            GTEST_SKIP() << "MKFS and OCHREFS are not set";
        }
    }
    // This is just a path: nothing exists there until a test formats or builds an image.
    std::string img() const { return tmp.file("vol.img"); }
};

// Two comparisons cover two different mistakes. The host trees before and after must agree in
// contents and hard links, and the volume is also read by the kit's own reader, so that an error
// mkfs.ochre and ochrefs had in common would not cancel out.
TEST_F(Tools, RandomTreesComeBackAsTheyWent) {
    for (unsigned seed = 1; seed <= 3; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::string src = tmp.file("src" + std::to_string(seed));
        ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
        maketree(src, seed);
        std::string image = tmp.file("rt" + std::to_string(seed) + ".img");
        kit::RunResult mk = run("MKFS", {"-q", "-L", "rt", "-d", src, image});
        ASSERT_TRUE(mk.exited && mk.status == 0) << mk.describe();
        EXPECT_TRUE(CheckedClean(image));
        std::string out = tmp.file("out" + std::to_string(seed));
        kit::RunResult get = run("OCHREFS", {"get", "-r", image, "/", out});
        ASSERT_TRUE(get.exited && get.status == 0) << get.describe();
        // HostSnap's comparison includes the link groups, so a hard link that came back as two
        // separate files fails here even though the contents match. The next line compares names
        // and contents alone.
        EXPECT_TRUE(hostsnap(src) == hostsnap(out));
        EXPECT_EQ(kittree(kit::Image::open(image)), hostsnap(src).tree);
    }
}

TEST_F(Tools, MkfsSizesANewImageForItsTree) {
    std::string src = tmp.file("src");
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    // 73216 bytes fill 143 data blocks; with the indirect block and the inode's own block that is
    // the 145 expected below. A tenth of 4 + 145 would be just 14 blocks, yet 64 free ones are
    // expected, so a small tree does not end up with the bare tenth.
    spit(src + "/f", std::string(73216, 'f'));
    kit::RunResult mk = run("MKFS", {"-d", src, img()});
    ASSERT_TRUE(mk.exited && mk.status == 0) << mk.describe();
    EXPECT_NE(mk.out.find("plus a tenth"), std::string::npos) << mk.out;
    kit::Image image = kit::Image::open(img());
    // 4 for the empty volume, 145 for the file: plus 64 free.
    EXPECT_EQ(image.sb_nblocks(), 4u + 145u + 64u);
    EXPECT_TRUE(CheckedClean(img()));
}

struct MkfsRefusal {
    const char *name;
    std::function<void(const std::string &src)> make; // what the host tree holds
    std::string message;                              // part of the message
};

// The rows with a number go one past a limit: 60 bytes against 59, 73217 against 73216, 1143
// entries against 1142. The lambdas get the subdirectory in which to put the offending entry, and
// an ASSERT that fails in one ends that lambda, not the test.
const MkfsRefusal MKFS_REFUSALS[] = {
    {"NameOf60Bytes", [](const std::string &s) { spit(s + "/" + std::string(60, 'n'), ""); },
     "name longer than 59 bytes"},
    {"NameWithColon", [](const std::string &s) { spit(s + "/a:b", ""); }, "a:b: name holds ':'"},
    {"FileTooLarge", [](const std::string &s) { spit(s + "/big", std::string(73217, 'b')); },
     "73217 bytes is more than a file holds"},
    {"DirectoryTooLarge",
     [](const std::string &s) {
         for (int i = 0; i < 1143; i++) {
             spit(s + "/f" + std::to_string(i), "");
         }
     },
     "directory holds 1143 entries, more than 1142"},
    {"SymbolicLink", [](const std::string &s) { ASSERT_EQ(symlink("x", (s + "/l").c_str()), 0); },
     "l: a symbolic link cannot be stored"},
    {"Fifo", [](const std::string &s) { ASSERT_EQ(mkfifo((s + "/p").c_str(), 0644), 0); },
     "p: a FIFO cannot be stored"},
};

// googletest finds this by overload and uses it to show the parameter; without it a failure would
// print the struct's raw bytes. The other tables have one for the same reason.
void PrintTo(const MkfsRefusal &r, std::ostream *os) {
    *os << r.name;
}

// WithParamInterface is used and not TestWithParam, because TestWithParam derives from
// testing::Test as Tools does, and the class would then have two Test bases.
class MkfsRefuses : public Tools, public ::testing::WithParamInterface<MkfsRefusal> {};

TEST_P(MkfsRefuses, WhatTheFormatCannotHoldAndWritesNothing) {
    std::string src = tmp.file("src");
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((src + "/sub").c_str(), 0755), 0);
    // The entry goes one level down, so the check on the host path below also shows that the
    // message names the directory it was found in and not just the tree's root.
    GetParam().make(src + "/sub");
    kit::RunResult mk = run("MKFS", {"-d", src, img()});
    EXPECT_TRUE(mk.exited && mk.status == 8) << mk.describe();
    EXPECT_NE(mk.err.find(GetParam().message), std::string::npos) << mk.err;
    EXPECT_NE(mk.err.find(src + "/sub"), std::string::npos) << "the host path is named";
    struct stat st;
    // stat has to fail. An image that exists, even an empty one, means that mkfs.ochre created its
    // output before it had looked through the whole tree.
    EXPECT_NE(stat(img().c_str(), &st), 0) << "an image was made";
}

// The row's name becomes part of the test's name, so it must be unique in its table and consist of
// letters, digits and underscores. This holds for the other tables too.
INSTANTIATE_TEST_SUITE_P(Table, MkfsRefuses, ::testing::ValuesIn(MKFS_REFUSALS),
                         [](const auto &info) { return std::string(info.param.name); });

// Status 8 stands for a refusal that leaves the target as it was, and status 16 for a command line
// that cannot be carried out. The steps build on each other: the volume made in the second is what
// the third must not overwrite.
TEST_F(Tools, MkfsRefusesToOverwriteWithoutForce) {
    std::string src = tmp.file("src");
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    // 40000 bytes take 79 data blocks, an indirect block and an inode, 81 in all, so the tree
    // cannot fit into the 50 blocks asked for below.
    spit(src + "/f", std::string(40000, 'f'));
    // A tree larger than the size asked for: nothing is made.
    kit::RunResult small = run("MKFS", {"-b", "50", "-d", src, img()});
    EXPECT_TRUE(small.exited && small.status == 8) << small.describe();
    EXPECT_NE(small.err.find("needs"), std::string::npos) << small.err;
    struct stat st;
    EXPECT_NE(stat(img().c_str(), &st), 0);

    ASSERT_EQ(run("MKFS", {"-q", "-b", "200", img()}).status, 0);
    std::string volume = slurp(img());
    kit::RunResult again = run("MKFS", {"-b", "300", img()});
    EXPECT_EQ(again.status, 8);
    EXPECT_NE(again.err.find("already holds an ochre volume; use -F"), std::string::npos);
    // The comparison covers the length too, so growing the file from 200 to 300 blocks before
    // refusing would also fail.
    EXPECT_EQ(slurp(img()), volume);

    std::string other = tmp.file("other");
    spit(other, "precious");
    kit::RunResult data = run("MKFS", {"-b", "300", other});
    EXPECT_EQ(data.status, 8);
    EXPECT_NE(data.err.find("is not empty; use -F"), std::string::npos) << data.err;
    EXPECT_EQ(slurp(other), "precious");

    EXPECT_EQ(run("MKFS", {"-q", "-F", "-b", "300", other}).status, 0);
    EXPECT_TRUE(CheckedClean(other));
    // A file of holes only counts as empty and keeps its size.
    std::string holes = tmp.file("holes");
    // The comma expression creates the file and then yields its name. Truncating to 1 MiB
    // allocates no data, and with no size on the command line the volume takes the file's length:
    // 1048576 / 512 = 2048 blocks.
    ASSERT_EQ(truncate((spit(holes, ""), holes).c_str(), 1 << 20), 0);
    EXPECT_EQ(run("MKFS", {"-q", holes}).status, 0);
    EXPECT_EQ(kit::Image::open(holes).sb_nblocks(), 2048u);

    EXPECT_EQ(run("MKFS", {img() + ".new"}).status, 16) << "no size and no tree";
    EXPECT_EQ(run("MKFS", {"-b", "x", img() + ".new"}).status, 16);
    EXPECT_EQ(run("MKFS", {"-L", "a:b", "-b", "100", img() + ".new"}).status, 16);
}

// Every refusal comes before mkfs.ochre creates, grows or truncates anything: a size too
// small for a volume, an image another program holds (a mount, a check), and a size the
// host file system refuses (here a file size limit) leave no file or the file as it was.
TEST_F(Tools, MkfsRefusesBeforeItCreatesOrGrowsAFile) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
        bool existing; // an image of 200 blocks is there first
        bool locked;   // and another program holds it
        bool limited;  // files of at most 1000 blocks of the shell's ulimit
        std::string says;
    };
    const std::string toosmall = " blocks is too small for a volume";
    // The sizes that are too small are tried in bytes and in blocks: 512 bytes is 1 block and 1K
    // is 2, while a volume needs at least 4. The message gives the count in blocks whatever unit
    // was used. The in-use row with 4000000 blocks would show a file of about 2 GB if it grew
    // before looking at the lock.
    const std::vector<Case> cases = {
        {"512 bytes", {"-s", "512"}, false, false, false, "1" + toosmall},
        {"1 KiB", {"-s", "1K"}, false, false, false, "2" + toosmall},
        {"3 blocks", {"-b", "3"}, false, false, false, "3" + toosmall},
        {"3 blocks over a volume", {"-F", "-b", "3"}, true, false, false, "3" + toosmall},
        {"grown while in use",
         {"-F", "-b", "4000000"},
         true,
         true,
         false,
         "image is in use by another program"},
        {"in use", {"-F"}, true, true, false, "image is in use by another program"},
        {"new beyond the file size limit",
         {"-b", "100000"},
         false,
         false,
         true,
         "cannot create: File too large"},
        {"grown beyond the file size limit",
         {"-F", "-b", "100000"},
         true,
         false,
         true,
         "cannot create: File too large"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from no file at all, since the one before may have left its image here.
        unlink(img().c_str());
        if (c.existing) {
            ASSERT_EQ(run("MKFS", {"-q", "-b", "200", img()}).status, 0);
        }
        const std::string before = slurp(img());
        // The lock belongs to this open file description, and mkfs.ochre opens the image for
        // itself, so the two conflict although the test started the program. A shared lock is
        // enough to stop a writer.
        int holder = c.locked ? open(img().c_str(), O_RDONLY) : -1;
        if (c.locked) {
            ASSERT_EQ(flock(holder, LOCK_SH), 0);
        }
        std::vector<std::string> args = c.args;
        args.push_back(img());
        kit::RunResult mk;
        if (c.limited) {
            // The shell sees -c, the script, the program's path as $0 and the remaining arguments
            // as $@. The ignored SIGXFSZ stays ignored across exec, so going over the limit gives
            // the error "File too large" instead of killing the program. The limit is set in the
            // child shell and leaves the test process alone.
            args.insert(args.begin(),
                        {"trap '' XFSZ; ulimit -f 1000; exec \"$0\" \"$@\"", env("MKFS")});
            // This insert comes second so that -c ends up in front of the script put there just
            // before.
            args.insert(args.begin(), "-c");
            mk = kit::run_program("/bin/sh", args);
        } else {
            mk = run("MKFS", args);
        }
        // The lock is held until the program has ended; closing the descriptor releases it before
        // the next case.
        if (holder >= 0) {
            close(holder);
        }
        EXPECT_EQ(mk.status, 8) << mk.describe();
        // The whole of standard error is compared, so a second message or a warning beside the
        // expected one fails as well.
        EXPECT_EQ(mk.err, "mkfs.ochre: " + img() + ": " + c.says + "\n") << mk.describe();
        struct stat st;
        if (c.existing) {
            EXPECT_TRUE(slurp(img()) == before) << "the image changed";
        } else {
            EXPECT_NE(stat(img().c_str(), &st), 0) << "a file was left behind";
        }
    }
}

// The base volume of the ochrefs tables, made by the kit's own builder; spare leaves an
// unused entry in b.
void buildbase(const std::string &path, bool spare = false) {
    // The result is /a/f of 100 bytes with its second name /h, /a/g of 9000 bytes, an empty /b,
    // and /c/d/e, whose three bytes 0x33 read as "333". The tables below depend on these names,
    // sizes and links. The 300 free blocks are room for the commands, but not for all that
    // HOST/many holds.
    kit::VolumeBuilder b("base");
    b.file("a/f", 100, 0x11);
    b.file("a/g", 9000, 0x22);
    b.hardlink("h", "a/f");
    kit::VolumeBuilder::Node dir = b.dir("b");
    if (spare) {
        // The unused entry has index 2, after "." and "..". The SecondNameOfDirectory damage
        // writes its extra name there.
        b.empty_slot(dir);
    }
    b.file("c/d/e", 3, 0x33);
    b.extra_free(300);
    b.build(path);
}

// A full 4096-block volume whose first blocks past the bitmap hold one of everything a grow
// must move: the root's directory block, a directory inode and its block, an inode with two
// names, an indirect block, data blocks.
void buildfull(const std::string &path, uint32_t blocks = 4096) {
    // A bitmap block has 512 * 8 = 4096 bits, so at 4096 blocks one of them, block 2, is exactly
    // enough. Four blocks more need a second at block 3, where the root's directory block is. The
    // order of the calls puts d's inode at block 4, which ResizeRoundTripsKeepEveryFile checks.
    kit::VolumeBuilder b("full");
    b.dir("d");
    b.file("d/m", 600, 0x11);
    b.hardlink("m2", "d/m");
    b.file("big", 9000, 0x22);
    b.file("d/s", 1000, 0x33);
    b.dir("d/e/f");
    b.file("d/e/f/deep", 70, 0x44);
    b.total_blocks(blocks);
    b.build(path);
}

// A case with status 0 may give after, which gets the tree read back from the volume. A case with
// another status may give message, which is compared with the end of standard error. What is left
// null is not checked.
struct FsCase {
    const char *name;
    std::vector<std::string> args; // "IMG" and "HOST/..." are replaced
    int status;
    std::function<void(const Tree &)> after = nullptr;
    const char *message = nullptr; // standard error, for some refusals
};

// The status is 0 for a change that was made, 1 for a refusal and 2 for a wrong command line. In
// the lambdas, at() throws on a missing path, which googletest reports as a failure of that case,
// while count() is used where the path must be gone.
const FsCase FS_CASES[] = {
    {"PutIntoDirectory",
     {"put", "IMG", "HOST/small", "a"},
     0,
     [](const Tree &t) { EXPECT_EQ(t.at("/a/small"), "small file"); }},
    {"PutUnderNewName",
     {"put", "IMG", "HOST/small", "b/renamed"},
     0,
     [](const Tree &t) { EXPECT_EQ(t.at("/b/renamed"), "small file"); }},
    {"PutTreeKeepsLinks",
     {"put", "-r", "IMG", "HOST/tree", "HOST/small", "b"},
     0,
     [](const Tree &t) {
         EXPECT_EQ(t.at("/b/tree/x/y"), "y");
         EXPECT_EQ(t.at("/b/tree/x/ylink"), "y");
         EXPECT_EQ(t.at("/b/small"), "small file");
     }},
    {"PutDirectoryWithoutR",
     {"put", "IMG", "HOST/tree", "b"},
     1,
     nullptr,
     "tree: is a directory (use -r)\n"},
    {"PutExistingName",
     {"put", "IMG", "HOST/small", "a/f"},
     1,
     nullptr,
     "ochrefs: f: already exists on the volume\n"},
    {"PutTooLarge",
     {"put", "IMG", "HOST/big", "b"},
     1,
     nullptr,
     "big: 73217 bytes is more than a file holds (73216)\n"},
    {"PutBadName", {"put", "IMG", "HOST/a:b", "b"}, 1},
    {"PutSymlink", {"put", "-r", "IMG", "HOST/withlink", "b"}, 1},
    {"PutMoreThanTheSpace", {"put", "-r", "IMG", "HOST/many", "b"}, 1},
    {"PutIntoMissing",
     {"put", "IMG", "HOST/small", "zz/y/x"},
     1,
     nullptr,
     "ochrefs: zz: No such file or directory\n"},
    // A trailing slash asks for a directory: nothing is made in its place.
    {"PutIntoMissingDirectory",
     {"put", "IMG", "HOST/small", "zz/"},
     1,
     nullptr,
     "ochrefs: zz: No such file or directory\n"},
    {"PutIntoFileAsDirectory",
     {"put", "IMG", "HOST/small", "h/"},
     1,
     nullptr,
     "ochrefs: h/: Not a directory\n"},
    {"PutIntoDirectoryWithSlash",
     {"put", "IMG", "HOST/small", "b/"},
     0,
     [](const Tree &t) { EXPECT_EQ(t.at("/b/small"), "small file"); }},
    {"Mkdir",
     {"mkdir", "IMG", "a/new"},
     0,
     [](const Tree &t) { EXPECT_EQ(t.at("/a/new"), "<dir>"); }},
    {"MkdirWithSlash",
     {"mkdir", "IMG", "new/"},
     0,
     [](const Tree &t) { EXPECT_EQ(t.at("/new"), "<dir>"); }},
    {"MkdirExisting", {"mkdir", "IMG", "a"}, 1, nullptr, "ochrefs: a: File exists\n"},
    {"MkdirParents",
     {"mkdir", "-p", "IMG", "x/y/z", "a"},
     0,
     [](const Tree &t) { EXPECT_EQ(t.at("/x/y/z"), "<dir>"); }},
    {"MkdirParentsThroughFile", {"mkdir", "-p", "IMG", "a/f/x"}, 1},
    {"MkdirSeveralBuildOnEachOther",
     {"mkdir", "IMG", "n1", "n1/n2", "b/n3"},
     0,
     [](const Tree &t) {
         // n1 does not exist before the command, so n1/n2 can be made just because the arguments
         // are carried out in order, each on the result of the one before.
         EXPECT_EQ(t.at("/n1/n2"), "<dir>");
         EXPECT_EQ(t.at("/b/n3"), "<dir>");
     }},
    {"MkdirSeveralOneBad",
     {"mkdir", "IMG", "ok1", "nodir/bad", "ok2"},
     1,
     nullptr,
     "ochrefs: nodir: No such file or directory\n"},
    {"MkdirParentsSeveralOneBad",
     {"mkdir", "-p", "IMG", "x/y", "a/f/z"},
     1,
     nullptr,
     "ochrefs: a/f: Not a directory\n"},
    {"RmFile", {"rm", "IMG", "a/g"}, 0, [](const Tree &t) { EXPECT_EQ(t.count("/a/g"), 0u); }},
    {"RmDirectoryWithoutR",
     {"rm", "IMG", "c"},
     1,
     nullptr,
     "ochrefs: c: directory not empty (use -r)\n"},
    {"RmEmptyDirectory",
     {"rm", "IMG", "b"},
     0,
     [](const Tree &t) { EXPECT_EQ(t.count("/b"), 0u); }},
    {"RmTree", {"rm", "-r", "IMG", "c"}, 0, [](const Tree &t) { EXPECT_EQ(t.count("/c"), 0u); }},
    {"RmRoot", {"rm", "-r", "IMG", "/"}, 1},
    {"RmMissing", {"rm", "IMG", "zz"}, 1, nullptr, "ochrefs: zz: No such file or directory\n"},
    {"RmFileAsDirectory", {"rm", "IMG", "h/"}, 1, nullptr, "ochrefs: h/: Not a directory\n"},
    {"RmSeveral",
     {"rm", "-r", "IMG", "a", "b", "h"},
     0,
     [](const Tree &t) {
         // The whole tree is compared and not single paths. Removing a and h takes away both names
         // of the 100-byte file, and c must come through untouched.
         EXPECT_EQ(t,
                   (Tree{{"/", "<dir>"}, {"/c", "<dir>"}, {"/c/d", "<dir>"}, {"/c/d/e", "333"}}));
     }},
    {"RmSeveralOneNotEmpty",
     {"rm", "IMG", "a/g", "c"},
     1,
     nullptr,
     "ochrefs: c: directory not empty (use -r)\n"},
    {"RmSeveralOneMissing",
     {"rm", "-r", "IMG", "c", "zz"},
     1,
     nullptr,
     "ochrefs: zz: No such file or directory\n"},
    {"RmTheSamePathTwice",
     {"rm", "IMG", "a/g", "a/g"},
     1,
     nullptr,
     "ochrefs: a/g: No such file or directory\n"},
    {"MvIntoDirectory",
     {"mv", "IMG", "a/f", "b"},
     0,
     [](const Tree &t) { EXPECT_EQ(t.at("/b/f"), std::string(100, '\x11')); }},
    {"MvDirectory",
     {"mv", "IMG", "c", "a/c2"},
     0,
     [](const Tree &t) { EXPECT_EQ(t.at("/a/c2/d/e"), "333"); }},
    {"MvReplacesFile",
     {"mv", "IMG", "a/g", "h"},
     0,
     [](const Tree &t) { EXPECT_EQ(t.at("/h").size(), 9000u); }},
    {"MvIntoItself",
     {"mv", "IMG", "c", "c/d/x"},
     1,
     nullptr,
     "ochrefs: c: cannot move a directory into itself\n"},
    // The missing component is named, not the path that exists.
    {"MvIntoMissing",
     {"mv", "IMG", "a/f", "zz/x"},
     1,
     nullptr,
     "ochrefs: zz: No such file or directory\n"},
    {"MvIntoMissingDirectory",
     {"mv", "IMG", "a/f", "zz/"},
     1,
     nullptr,
     "ochrefs: zz: No such file or directory\n"},
    {"MvFromMissing",
     {"mv", "IMG", "zz/y/f", "b"},
     1,
     nullptr,
     "ochrefs: zz: No such file or directory\n"},
    {"MvFileAsDirectory", {"mv", "IMG", "h/", "b"}, 1, nullptr, "ochrefs: h/: Not a directory\n"},
    {"Ln",
     {"ln", "IMG", "a/g", "b"},
     0,
     [](const Tree &t) { EXPECT_EQ(t.at("/b/g").size(), 9000u); }},
    {"LnDirectory",
     {"ln", "IMG", "c", "b/c"},
     1,
     nullptr,
     "ochrefs: c: is a directory; a directory cannot have another link\n"},
    {"LnExisting", {"ln", "IMG", "a/g", "h"}, 1},
    {"LnIntoMissing",
     {"ln", "IMG", "a/g", "zz/y/x"},
     1,
     nullptr,
     "ochrefs: zz: No such file or directory\n"},
    {"LnUnderAFile", {"ln", "IMG", "a/g", "h/x"}, 1, nullptr, "ochrefs: h: Not a directory\n"},
    {"LnFromMissing",
     {"ln", "IMG", "a/zz", "b"},
     1,
     nullptr,
     "ochrefs: a/zz: No such file or directory\n"},
    {"Label", {"label", "IMG", "fresh"}, 0},
    {"LabelWithColon", {"label", "IMG", "a:b"}, 1},
    {"LabelTooLong", {"label", "IMG", std::string(32, 'l')}, 1},
    {"UsageError", {"put", "IMG", "HOST/small"}, 2},
    {"UnknownOption", {"rm", "-x", "IMG", "a/f"}, 2},
};

void PrintTo(const FsCase &c, std::ostream *os) {
    *os << c.name;
}

class FsCommands : public Tools, public ::testing::WithParamInterface<FsCase> {
  protected:
    // Builds the sources that the table calls HOST. Among them, big is one byte over the largest
    // file, a:b has a name the format refuses, withlink mixes a plain file with a symbolic link,
    // and the five files of many need 5 * 145 = 725 blocks where buildbase leaves 300 free.
    std::string host() {
        std::string h = tmp.file("host");
        mkdir(h.c_str(), 0755);
        spit(h + "/small", "small file");
        spit(h + "/big", std::string(73217, 'b'));
        spit(h + "/a:b", "");
        mkdir((h + "/tree").c_str(), 0755);
        mkdir((h + "/tree/x").c_str(), 0755);
        spit(h + "/tree/x/y", "y");
        link((h + "/tree/x/y").c_str(), (h + "/tree/x/ylink").c_str());
        mkdir((h + "/withlink").c_str(), 0755);
        spit(h + "/withlink/ok", "");
        symlink("ok", (h + "/withlink/sym").c_str());
        mkdir((h + "/many").c_str(), 0755);
        for (int i = 0; i < 5; i++) {
            spit(h + "/many/m" + std::to_string(i), std::string(73216, 'm'));
        }
        return h;
    }
};

TEST_P(FsCommands, LeaveACleanVolumeOrTheImageAsItWas) {
    const FsCase &c = GetParam();
    std::string h = host();
    buildbase(img());
    std::string before = slurp(img());
    std::vector<std::string> args;
    // The argument is copied, as the table is constant and shared by the cases; the placeholders
    // are replaced in the copy.
    for (std::string a : c.args) {
        if (a == "IMG") {
            a = img();
        } else if (a.rfind("HOST/", 0) == 0) {
            // Dropping four characters keeps the slash: "HOST/small" becomes the host directory
            // followed by "/small".
            a = h + a.substr(4);
        }
        args.push_back(a);
    }
    kit::RunResult r = run("OCHREFS", args);
    ASSERT_TRUE(r.exited && r.status == c.status) << r.describe();
    if (c.status != 0) {
        EXPECT_FALSE(r.err.empty());
        EXPECT_EQ(r.err.rfind("ochrefs: ", 0), 0u) << r.err;
        if (c.message != nullptr) {
            std::string want = c.message;
            // Just the end is compared, because some messages start with a temporary path that the
            // table cannot know. The min keeps substr in range when standard error is shorter than
            // the message; the comparison then fails instead of throwing.
            EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), want.size())), want);
        }
        // EXPECT_TRUE on the comparison keeps a mismatch from printing two whole images, which
        // EXPECT_EQ would do.
        EXPECT_TRUE(slurp(img()) == before) << "a refused command changed the image";
        return;
    }
    EXPECT_TRUE(r.err.empty()) << r.err;
    EXPECT_TRUE(CheckedClean(img()));
    if (c.after) {
        c.after(kittree(kit::Image::open(img())));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, FsCommands, ::testing::ValuesIn(FS_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

// A changing command on a damaged volume that the library sees: refused with the library's
// message, the image byte for byte as it was (several steps included: they are rehearsed).
struct DamageCase {
    // damage both changes the image and returns the expected message, because the message holds
    // inode and block numbers that are known only once the image has been built.
    const char *name;
    std::function<std::string(kit::Image &)> damage; // returns the end of standard error
    std::vector<std::string> args;                   // "IMG" and "HOST/..." are replaced
};

// Entry name of directory dir now names ino, as newname.
void repoint(kit::Image &img, std::string_view dir, std::string_view name, uint32_t ino,
             std::string_view newname) {
    // The entry is looked up under its old name before that name is overwritten. No link count is
    // adjusted, so the inode named before keeps a count that includes the lost name, and ino gets
    // a name that its count does not include.
    uint32_t d = img.ino(dir);
    uint32_t k = img.entry_index(d, name);
    img.set_entry_ino(d, k, ino);
    img.set_entry_name(d, k, newname);
}

const std::string SHOWNFREE = " is in use but the bitmap shows it free (run fsck.ochre)\n";

std::string zerobitmap(kit::Image &img) {
    // Block 2 is the bitmap of this small volume. With it zeroed all blocks look free, and the
    // expected message is about the root directory's first block.
    img.fill_block(2, 0);
    return "inode 1: block " + std::to_string(img.entry_block(OCHRE_ROOTDIR_INO, 0)) + SHOWNFREE;
}

// c/d's ".." names the root.
std::string wrongdotdot(kit::Image &img) {
    // The text returned starts with the number and stops after the wrong parent, since the cases
    // that use it put their own words before and after. The true parent of c/d is c, not the root.
    uint32_t d = img.ino("c/d");
    img.set_entry_ino(d, img.entry_index(d, ".."), OCHRE_ROOTDIR_INO);
    return std::to_string(d) + ": its \"..\" names inode 1";
}

// The commands fail at different depths: some on the first thing they look at, others after part
// of the work. The last row is of the second kind, and its image must be unchanged all the same.
const DamageCase DAMAGE_CASES[] = {
    {"PutOnAZeroedBitmap", zerobitmap, {"put", "IMG", "HOST/small", "/"}},
    {"MkdirOnAZeroedBitmap", zerobitmap, {"mkdir", "IMG", "x", "b/y"}},
    {"MvBelowAWrongDotDot",
     [](kit::Image &img) {
         return "directory inode " + wrongdotdot(img) + ", which holds no entry for it" +
                " (run fsck.ochre)\n";
     },
     {"mv", "IMG", "c", "c/d/z"}},
    {"RmOfOneOfTwoNamesOfADirectory",
     [](kit::Image &img) {
         // h was a name of a file. Now it is a second name, alias, for directory b, whose own
         // entry is in the root as well, so the message can name the other entry.
         repoint(img, "", "h", img.ino("b"), "alias");
         return "ochrefs: alias: directory inode " + std::to_string(img.ino("b")) +
                " is also named \"b\" in inode 1 (run fsck.ochre)\n";
     },
     {"rm", "IMG", "alias"}},
    {"RmTreeHoldingAnotherNameOfADirectory",
     [](kit::Image &img) {
         // alias in a now leads to c, whose ".." still names the root. Removing a with all it
         // holds would otherwise reach c and its files through this entry.
         repoint(img, "a", "f", img.ino("c"), "alias");
         return "ochrefs: alias: directory inode " + std::to_string(img.ino("c")) +
                ": its \"..\" names inode 1, not inode " + std::to_string(img.ino("a")) +
                " that holds this entry (run fsck.ochre)\n";
     },
     {"rm", "-r", "IMG", "a"}},
    {"RmTreeWithAWrongDotDotBelow",
     [](kit::Image &img) {
         // The damage is done and its text made first; c's number is put in afterwards, as the
         // directory that really holds the entry.
         std::string why = wrongdotdot(img);
         return "ochrefs: d: directory inode " + why + ", not inode " +
                std::to_string(img.ino("c")) + " that holds this entry (run fsck.ochre)\n";
     },
     {"rm", "-r", "IMG", "c"}},
    {"RmTreeReachingADirectoryTwice",
     [](kit::Image &img) {
         // The entry that named e now names the directory it stands in, so a walk that did not
         // remember where it had been would never end.
         repoint(img, "c/d", "e", img.ino("c/d"), "loop");
         return "ochrefs: c/d/loop: directory inode " + std::to_string(img.ino("c/d")) +
                " is named twice in the tree (run fsck.ochre)\n";
     },
     {"rm", "-r", "IMG", "c"}},
    {"PutOfTwoDirectoriesPastTheLinkLimit",
     [](kit::Image &img) {
         // The count is one short of 65535. The ".." of t1 brings it there and is accepted, the
         // ".." of t2 would go beyond and is refused. The first directory must then not appear in
         // the image either.
         img.set_inode_linkcount(img.ino("b"), 65534);
         return "/t2: t2: Too many links\n";
     },
     {"put", "-r", "IMG", "HOST/t1", "HOST/t2", "b"}},
};

void PrintTo(const DamageCase &c, std::ostream *os) {
    *os << c.name;
}

class DamagedVolumes : public Tools, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedVolumes, AreRefusedAsTheyWere) {
    const DamageCase &c = GetParam();
    std::string h = tmp.file("host");
    ASSERT_EQ(mkdir(h.c_str(), 0755), 0);
    spit(h + "/small", "small file");
    for (const char *d : {"/t1", "/t2"}) {
        ASSERT_EQ(mkdir((h + d).c_str(), 0755), 0);
        spit(h + d + "/f", d);
    }
    buildbase(img());
    // --force skips the check before the change, so that the command reaches the library's
    // own refusals.
    std::vector<std::string> args = {"--force"};
    std::string want;
    {
        // The inner block ends the kit's hold on the image, with the damage written by sync,
        // before the bytes are taken and the program opens the file.
        kit::Image image = kit::Image::open(img());
        want = c.damage(image);
        image.sync();
    }
    std::string before = slurp(img());
    for (std::string a : c.args) {
        args.push_back(a == "IMG" ? img() : a.rfind("HOST/", 0) == 0 ? h + a.substr(4) : a);
    }
    kit::RunResult r = run("OCHREFS", args);
    ASSERT_TRUE(r.exited && r.status == 1) << r.describe();
    EXPECT_EQ(r.err.rfind("ochrefs: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), want.size())), want);
    EXPECT_TRUE(slurp(img()) == before) << "a refused command changed the image";
}

INSTANTIATE_TEST_SUITE_P(Table, DamagedVolumes, ::testing::ValuesIn(DAMAGE_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

// The expected numbers follow from buildbase. The five directories are the root, a, b, c and c/d.
// There are three files though four names, as a/f and h are one inode. The 20 blocks of a/g are 18
// for data, the indirect block and the inode.
TEST_F(Tools, ReadingCommandsShowWhatIsThereAndWriteNothing) {
    buildbase(img());
    std::string before = slurp(img());
    kit::RunResult ls = run("OCHREFS", {"ls", "-l", img(), "a"});
    EXPECT_EQ(ls.status, 0) << ls.describe();
    EXPECT_NE(ls.out.find("-     2    100"), std::string::npos) << ls.out;
    kit::RunResult lsr = run("OCHREFS", {"ls", "-R", img()});
    EXPECT_EQ(lsr.out, "/:\na\nb\nc\nh\n\n/a:\nf\ng\n\n/b:\n\n/c:\nd\n\n/c/d:\ne\n");
    kit::RunResult info = run("OCHREFS", {"info", "--json", img()});
    EXPECT_NE(info.out.find("\"label\": \"base\""), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("\"directories\": 5, \"files\": 3"), std::string::npos) << info.out;
    kit::RunResult st = run("OCHREFS", {"stat", "--json", img(), "a/g"});
    EXPECT_NE(st.out.find("\"size\": 9000, \"blocks\": 20"), std::string::npos) << st.out;
    kit::RunResult cat = run("OCHREFS", {"cat", img(), "c/d/e"});
    EXPECT_EQ(cat.out, "333");
    EXPECT_EQ(run("OCHREFS", {"cat", img(), "a"}).status, 1);
    EXPECT_EQ(run("OCHREFS", {"stat", img(), "#0"}).status, 1);
    // The comparison stands here because the mkdir after it does change the image; it covers all
    // the reading commands above.
    EXPECT_EQ(slurp(img()), before);

    // A name with control bytes is escaped for people and exact in JSON.
    ASSERT_EQ(run("OCHREFS", {"mkdir", img(), "x\x1b[2Jy"}).status, 0);
    EXPECT_NE(run("OCHREFS", {"ls", img()}).out.find("x^[[2Jy\n"), std::string::npos);
    EXPECT_NE(run("OCHREFS", {"ls", "--json", img()}).out.find("\"name\": \"x\\u001b[2Jy\""),
              std::string::npos);
}

// Names that are not UTF-8 come out as valid JSON with U+FFFD for each stray byte, and their
// exact bytes beside them; a valid name has nothing beside it. python3's json module reads it.
TEST_F(Tools, JsonIsValidWhateverTheNamesBytes) {
    ASSERT_EQ(run("MKFS", {"-q", "-b", "200", img()}).status, 0);
    // The names are a lead byte with nothing after it, valid UTF-8, valid text that needs JSON
    // escapes, an encoded surrogate, a sequence cut short and an overlong form. The invalid ones
    // get one U+FFFD per byte, so the three bytes of the surrogate become three.
    for (std::string name : {"caf\xe9", "\xc3\xa9t\xc3\xa9", "q\"b\\s\x01", "s\xed\xa0\x80",
                             "cut\xe2\x82", "ov\xc0\xaf"}) {
        ASSERT_EQ(run("OCHREFS", {"mkdir", img(), name}).status, 0) << name;
    }
    // An entry below a directory shows path and name apart: the path's bytes hold the stray bytes
    // of both components, the name's bytes just its own.
    ASSERT_EQ(run("OCHREFS", {"mkdir", img(), "caf\xe9/in\xff"}).status, 0);
    ASSERT_EQ(run("OCHREFS", {"label", img(), "lab\xfe"}).status, 0);
    std::string ls = tmp.file("ls.json"), info = tmp.file("info.json");
    spit(ls, run("OCHREFS", {"ls", "-R", "--json", img()}).out);
    spit(info, run("OCHREFS", {"info", "--json", img()}).out);
    // ascii() prints all else as escapes, so the output does not depend on the locale. get() gives
    // None for a key that is missing, which is how the expected text shows that valid names have
    // no bytes beside them.
    kit::RunResult py = kit::run_program(
        "/usr/bin/python3",
        {"-c",
         "import json, sys\n"
         "for e in json.load(open(sys.argv[1], 'rb')):\n"
         "    print(ascii(e['path']), e.get('path_bytes'), ascii(e['name']), e.get('name_bytes'))\n"
         "i = json.load(open(sys.argv[2], 'rb'))\n"
         "print(ascii(i['label']), i.get('label_bytes'))\n",
         ls, info});
    ASSERT_TRUE(py.exited && py.status == 0) << py.describe();
    // The entries come in byte order, not in the order they were made: the name that starts with
    // 0xC3 is after those in ASCII, and what is below a directory follows the whole of its
    // parent's listing.
    EXPECT_EQ(py.out, "'/caf\\ufffd' 2f636166e9 'caf\\ufffd' 636166e9\n"
                      "'/cut\\ufffd\\ufffd' 2f637574e282 'cut\\ufffd\\ufffd' 637574e282\n"
                      "'/ov\\ufffd\\ufffd' 2f6f76c0af 'ov\\ufffd\\ufffd' 6f76c0af\n"
                      "'/q\"b\\\\s\\x01' None 'q\"b\\\\s\\x01' None\n"
                      "'/s\\ufffd\\ufffd\\ufffd' 2f73eda080 's\\ufffd\\ufffd\\ufffd' 73eda080\n"
                      "'/\\xe9t\\xe9' None '\\xe9t\\xe9' None\n"
                      "'/caf\\ufffd/in\\ufffd' 2f636166e92f696eff 'in\\ufffd' 696eff\n"
                      "'lab\\ufffd' 6c6162fe\n");
}

// Trim leaves holes over the free blocks (freed data included) and nothing else changes.
TEST_F(Tools, TrimGivesTheFreeBlocksBackAndChangesNothingElse) {
    ASSERT_EQ(run("MKFS", {"-q", "-b", "4000", img()}).status, 0);
    std::string data(70000, '\0');
    for (size_t i = 0; i < data.size(); i++) {
        // The pattern repeats after 256 bytes and holds nonzero ones, so no full block of it is
        // all zeros. A freed block that trim passed over would therefore show in the check for
        // zeros below.
        data[i] = static_cast<char>(i * 7 + 1);
    }
    for (const char *name : {"one", "two", "three"}) {
        // The sizes come from the length of the name: 30000 + 3 * 9000 = 57000 bytes for one and
        // two. For three the sum is 75000, but substr stops at the end of data and gives 70000,
        // which is still below the largest file.
        spit(tmp.file(name), data.substr(0, 30000 + strlen(name) * 9000));
        ASSERT_EQ(run("OCHREFS", {"put", img(), tmp.file(name), name}).status, 0);
    }
    // Removing the file put between the other two frees a stretch in the middle of the volume.
    // With the free end of the volume this makes the two runs in the expected output.
    ASSERT_EQ(run("OCHREFS", {"rm", img(), "two"}).status, 0);
    Tree before = kittree(kit::Image::open(img()));
    struct stat st;
    ASSERT_EQ(stat(img().c_str(), &st), 0);
    // st_blocks counts units of 512 bytes, which is also the size of a volume block, so it can be
    // compared with the number of used blocks directly.
    blkcnt_t allocated = st.st_blocks;

    kit::RunResult r = run("OCHREFS", {"trim", img()});
    ASSERT_TRUE(r.exited && r.status == 0) << r.describe();
    kit::Image im = kit::Image::open(img());
    uint32_t used = 0;
    for (uint32_t b = 0; b < 4000; b++) {
        used += im.bitmap_bit(b);
    }
    EXPECT_EQ(r.out,
              std::to_string(4000 - used) + " free blocks in 2 runs given back to the host\n");
    ASSERT_EQ(stat(img().c_str(), &st), 0);
    EXPECT_LT(st.st_blocks, allocated);
    // Nearly all: at most a file-system block lost at each end of each run.
    EXPECT_LE(st.st_blocks, blkcnt_t{used} + 4 * 16);
    // The holes must not shorten the file: its length still has to be that of the volume.
    EXPECT_EQ(st.st_size, 4000 * 512);
    std::string bytes = slurp(img());
    for (uint32_t b = 0; b < 4000; b++) {
        if (!im.bitmap_bit(b)) {
            // Blocks that the bitmap shows free must read as zeros. That the used ones kept their
            // data is seen from the tree comparison below.
            ASSERT_EQ(bytes.substr(size_t{b} * 512, 512), std::string(512, '\0')) << "block " << b;
        }
    }
    EXPECT_TRUE(kittree(im) == before);
    EXPECT_TRUE(CheckedClean(img()));
    EXPECT_EQ(run("OCHREFS", {"trim", img(), "x"}).status, 2);
}

// stat shows every pointer the inode holds, as the volume has them.
TEST_F(Tools, StatListsTheBlockPointers) {
    buildbase(img());
    kit::Image im = kit::Image::open(img());
    // a/g needs the indirect block and a/f does not, so the two files cover both forms of the
    // output.
    uint32_t g = im.ino("a/g"), f = im.ino("a/f");
    std::string direct, ind, json;
    for (uint32_t i = 0; i < 15; i++) {
        direct += (i == 0 ? "" : " ") + std::to_string(im.inode_direct(g, i));
        json += (i == 0 ? "" : ", ") + std::to_string(im.inode_direct(g, i));
    }
    // Without an indirect block the number would be 0, and the loop below would read the
    // superblock as a table of pointers.
    ASSERT_NE(im.inode_indirect(g), 0u);
    std::string indjson;
    for (uint32_t k = 0; k < 3; k++) { // 9000 bytes: 18 blocks, 3 of them past the direct ones
        ind += (k == 0 ? "" : " ") + std::to_string(im.indirect_entry(im.inode_indirect(g), k));
        indjson +=
            (k == 0 ? "" : ", ") + std::to_string(im.indirect_entry(im.inode_indirect(g), k));
    }
    kit::RunResult r = run("OCHREFS", {"stat", img(), "a/g"});
    EXPECT_NE(r.out.find("\ndirect: " + direct +
                         "\nindirect: " + std::to_string(im.inode_indirect(g)) +
                         "\nindirect pointers: " + ind + "\n"),
              std::string::npos)
        << r.out;
    r = run("OCHREFS", {"stat", "--json", img(), "a/g"});
    EXPECT_NE(r.out.find("\"direct\": [" + json +
                         "], \"indirect\": " + std::to_string(im.inode_indirect(g)) +
                         ", \"indirect_pointers\": [" + indjson + "]}"),
              std::string::npos)
        << r.out;
    // 100 bytes fill one block, and the text must then go straight on to the indirect line:
    // pointers that are 0 are not listed.
    r = run("OCHREFS", {"stat", img(), "a/f"});
    EXPECT_NE(r.out.find("\ndirect: " + std::to_string(im.inode_direct(f, 0)) + "\nindirect: 0\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("indirect pointers"), std::string::npos) << r.out;
}

// Grow past several bitmap blocks and shrink back: the same files, links still links, the
// checker clean at each size, the image file as long as the volume.
TEST_F(Tools, ResizeRoundTripsKeepEveryFile) {
    buildfull(img());
    Tree before = kittree(kit::Image::open(img()));
    uint32_t moved = 0;
    // The sizes run in a chain, each starting from the volume the one before left. 4100 blocks
    // need 2 bitmap blocks and 40000 need 10. 20M is 40960 blocks, which 10 still cover, and 150K
    // is 300 blocks, the size the volume already has.
    for (const char *size : {"4100", "40000", "20M", "300", "150K"}) {
        SCOPED_TRACE(size);
        uint32_t was = kit::Image::open(img()).sb_nblocks();
        kit::RunResult r = run("OCHREFS", {"resize", img(), size});
        ASSERT_TRUE(r.exited && r.status == 0) << r.describe();
        kit::Image im = kit::Image::open(img());
        uint32_t n = im.sb_nblocks();
        // The suffixes are worked out for the two sizes in the list: 20M gives 40960 and 150K
        // gives 300. Another size with a suffix needs a change here too.
        uint64_t want = std::string(size).back() == 'M'   ? (20u << 20) / 512
                        : std::string(size).back() == 'K' ? (150u << 10) / 512
                                                          : std::stoul(size);
        EXPECT_EQ(n, want);
        EXPECT_EQ(r.out.rfind(std::to_string(n) + " blocks, " + std::to_string(was) + " before", 0),
                  0u)
            << r.out;
        // Counts the rounds whose output speaks of moved blocks. That must be two, the first pair
        // of sizes, since growing to 20M needs no further bitmap block and shrinking needs fewer.
        moved += r.out.find("moved out of the way") != std::string::npos;
        struct stat st;
        ASSERT_EQ(stat(img().c_str(), &st), 0);
        EXPECT_EQ(st.st_size, off_t{n} * 512);
        EXPECT_TRUE(kittree(im) == before);
        // An inode's number is the number of its block, so moving the inode renumbers it. Both
        // entries have to follow, or one name would point to the old place.
        EXPECT_EQ(im.ino("d/m"), im.ino("m2"));
        EXPECT_TRUE(CheckedClean(img()));
    }
    EXPECT_EQ(moved, 2u);
    // With ten bitmap blocks from block 2 on, block 4 belongs to the bitmap, so d cannot still be
    // there.
    EXPECT_NE(kit::Image::open(img()).ino("d"), 4u) << "the directory in the way did not move";
}

// A refused resize leaves the image byte for byte as it was, its length too.
TEST_F(Tools, ResizeRefusals) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err; // IMG for the image's path
    };
    const std::string USAGE =
        "ochrefs: resize takes a size in blocks, or in bytes with K, M or G\n";
    const Case cases[] = {
        {{"resize", "IMG", "30"},
         1,
         "ochrefs: IMG: cannot shrink to 30 blocks: in use past the new end by /d/e, /d/e/f, "
         "/d/e/f/deep, /d/s\n"},
        {{"resize", "IMG", "3"}, 1, "ochrefs: a volume has 4 to 4294963200 blocks\n"},
        {{"resize", "IMG"}, 2, USAGE},
        {{"resize", "IMG", "12X"}, 2, USAGE},
        {{"resize", "IMG", "0"}, 2, USAGE},
        {{"resize", "IMG", "9000", "1"}, 2, USAGE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.size() > 2 ? c.args[2] : "no size");
        // The image is built anew for each case, so that one which wrongly changed it does not
        // disturb the next.
        buildfull(img(), 300);
        std::string before = slurp(img());
        std::vector<std::string> args = c.args;
        std::replace(args.begin(), args.end(), std::string("IMG"), img());
        kit::RunResult r = run("OCHREFS", args);
        EXPECT_TRUE(r.exited && r.status == c.status) << r.describe();
        std::string err = c.err;
        // The search begins at the front again after each replacement, so the loop ends only as
        // long as the image's path does not contain "IMG" itself.
        for (size_t at = err.find("IMG"); at != std::string::npos; at = err.find("IMG")) {
            err.replace(at, 3, img());
        }
        EXPECT_EQ(r.err, err);
        EXPECT_TRUE(slurp(img()) == before) << "a refused resize changed the image";
    }
    // No room to move what is in the way of a second bitmap block: refused, length kept.
    ASSERT_EQ(run("MKFS", {"-q", "-F", "-b", "4096", img()}).status, 0);
    std::string full = tmp.file("full"), empty = tmp.file("empty");
    // 143 * 512 bytes is the largest file and takes 145 blocks, so few commands fill most of the
    // volume. The empty files take up what is left.
    spit(full, std::string(143 * 512, 'x'));
    spit(empty, "");
    // The loop has no body: the put in its condition does the work, and the first one that fails
    // ends it.
    for (int i = 0; run("OCHREFS", {"put", img(), full, "f" + std::to_string(i)}).status == 0;
         i++) {
    }
    for (int i = 0; run("OCHREFS", {"put", img(), empty, "e" + std::to_string(i)}).status == 0;
         i++) {
    }
    // Makes sure that the volume really is full. With blocks left, the resize below might find
    // room for what it has to move and succeed.
    ASSERT_NE(run("OCHREFS", {"info", img()}).out.find("free:          0\n"), std::string::npos);
    std::string before = slurp(img());
    kit::RunResult r = run("OCHREFS", {"resize", img(), "5000"});
    EXPECT_TRUE(r.exited && r.status == 1) << r.describe();
    EXPECT_EQ(r.err, "ochrefs: " + img() +
                         ": not enough free blocks to move what is in the way of the bitmap\n");
    EXPECT_TRUE(slurp(img()) == before) << "a refused resize changed the image";
}

// A flock belongs to the open file description, so the lock taken here stands against the one the
// program asks for through its own open. A reader gets along with a shared lock; once it is turned
// into an exclusive one on the same descriptor, the reader is refused too.
TEST_F(Tools, AnImageInUseIsRefusedWithTheCheckersMessage) {
    buildbase(img());
    int fd = open(img().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_SH), 0);
    // Another reader is fine; a writer is refused.
    EXPECT_EQ(run("OCHREFS", {"ls", img()}).status, 0);
    kit::RunResult w = run("OCHREFS", {"mkdir", img(), "x"});
    EXPECT_EQ(w.status, 1);
    EXPECT_EQ(w.err, "ochrefs: " + img() + ": image is in use by another program\n");
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    EXPECT_EQ(run("OCHREFS", {"ls", img()}).err,
              "ochrefs: " + img() + ": image is in use by another program\n");
    close(fd);
}

TEST_F(Tools, VersionAndHelp) {
    kit::RunResult v = run("OCHREFS", {"--version"});
    // rfind with position 0 looks at the start of the text alone: it is a test for a prefix.
    EXPECT_EQ(v.out.rfind("ochrefs (ochre) ", 0), 0u) << v.out;
    EXPECT_EQ(run("MKFS", {"--version"}).out.rfind("mkfs.ochre (ochre) ", 0), 0u);
    EXPECT_EQ(run("MKFS", {"--help"}).status, 0);
    EXPECT_NE(run("OCHREFS", {"put", "--help"}).out.find("put [-r] SRC... PATH"),
              std::string::npos);
    EXPECT_EQ(run("OCHREFS", {"frobnicate", img()}).status, 2);
    // -h after any command, as --help; a wrong option points at that command's help.
    kit::RunResult h = run("OCHREFS", {"info", "-h"});
    EXPECT_EQ(h.status, 0) << h.describe();
    EXPECT_EQ(h.out.rfind("Usage: ochrefs info [--json]\n", 0), 0u) << h.out;
    // The letter refused, not the word around it, nor the word before a group.
    kit::RunResult bad = run("OCHREFS", {"rm", "-xr", img(), "a"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, "ochrefs: rm: unknown option '-x'\nTry 'ochrefs rm --help'.\n");
}

// ---- the check before a change

struct Damage {
    const char *name;
    std::function<void(kit::Image &)> apply; // nullptr: the volume stays undamaged
};

// The rows depend on how buildbase lays things out: index 1 of a directory is its "..", index 2 of
// b is the spare entry, and a/f has two names, so a link count of 1 is one too low.
const Damage DAMAGES[] = {
    {"Undamaged", nullptr},
    {"BitmapBitClearForUsedBlock",
     [](kit::Image &i) { i.set_bitmap_bit(i.data_block(i.ino("a/g"), 0), false); }},
    {"BitmapBlockZeroed", [](kit::Image &i) { i.fill_block(OCHRE_FREEMAP_START, 0); }},
    {"DotDotNamesWrongParent", [](kit::Image &i) { i.set_entry_ino(i.ino("c/d"), 1, i.ino("a")); }},
    {"SecondNameOfDirectory",
     [](kit::Image &i) {
         uint32_t b = i.ino("b");
         i.set_entry_ino(b, 2, i.ino("c"));
         i.set_entry_name(b, 2, "alias");
     }},
    {"LinkCountOneTooLow", [](kit::Image &i) { i.set_inode_linkcount(i.ino("a/f"), 1); }},
    {"EntryNamesInodeOfInvalidType", [](kit::Image &i) { i.set_inode_type(i.ino("a/g"), 7); }},
};

void PrintTo(const Damage &d, std::ostream *os) {
    *os << d.name;
}

// Every changing command and a read-write mount on each damage: refused with the image
// unchanged; on the undamaged volume each one succeeds. With --force the check is skipped:
// whatever the command then does is the library's own doing, never the check's refusal.
class CheckFirst : public Tools, public ::testing::WithParamInterface<Damage> {
  protected:
    // The image of the case, damaged; returns its bytes.
    std::string prepare() {
        // Builds with the spare entry in b and starts afresh on each call, so no command sees what
        // the one before it did.
        buildbase(img(), true);
        if (GetParam().apply) {
            kit::Image i = kit::Image::open(img());
            GetParam().apply(i);
            i.sync();
        }
        return slurp(img());
    }
};

TEST_P(CheckFirst, EveryChangeIsRefusedOnADamagedVolume) {
    bool damaged = GetParam().apply != nullptr;
    std::string small = tmp.file("small");
    spit(small, "small file");
    // No such mount point: a mount past the check fails at FUSE's mount, which needs no FUSE.
    std::string mnt = tmp.file("no-mount-point");
    // MOUNT is no ochrefs command but a mark for the loop, which then runs the program from
    // OCHREMOUNT. The other rows go to ochrefs as they stand, with the image's path put in.
    const std::vector<std::vector<std::string>> commands = {
        {"put", "IMG", small, "b"},
        {"mkdir", "IMG", "b/new"},
        {"rm", "IMG", "c/d/e"},
        {"mv", "IMG", "c", "b/c"},
        {"ln", "IMG", "a/g", "b/g2"},
        {"label", "IMG", "fresh"},
        {"trim", "IMG"},
        {"resize", "IMG", "600"},
        {"MOUNT", "IMG", mnt},
    };
    for (size_t k = 0; k < commands.size(); k++) {
        for (bool force : {false, true}) {
            std::vector<std::string> args = commands[k];
            bool mount = args[0] == "MOUNT";
            SCOPED_TRACE(args[0] + (force ? " forced" : ""));
            if (mount && env("OCHREMOUNT").empty()) {
                continue;
            }
            std::string before = prepare();
            std::replace(args.begin(), args.end(), std::string("IMG"), img());
            if (mount) {
                // The mark goes and the options take its place, so the arguments read -f -o rw or
                // -f -o force, then the image and the mount point.
                args.erase(args.begin());
                args.insert(args.begin(), {"-f", "-o", force ? "force" : "rw"});
            } else if (force) {
                // Before the command name and among its options alike.
                args.insert(k % 2 == 0 ? args.begin() : args.begin() + 1, "--force");
            }
            kit::RunResult r = run(mount ? "OCHREMOUNT" : "OCHREFS", args);
            ASSERT_TRUE(r.exited) << r.describe();
            // These words are in the refusal made before a change. The library's own messages say
            // "(run fsck.ochre)" instead, so a forced command refused by the library does not
            // count as stopped by the check.
            bool gated = r.err.find("fsck.ochre on it first") != std::string::npos;
            if (damaged && !force) {
                std::string prog = mount ? "ochremount" : "ochrefs";
                std::string advice =
                    mount ? ", so it was not mounted; run fsck.ochre on it first, or mount it "
                            "read-only with -o ro (-o force mounts it read-write anyway, at "
                            "the risk of losing files)\n"
                          : ", so nothing was changed; run fsck.ochre on it first (--force "
                            "changes it anyway, at the risk of losing files)\n";
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.err, prog + ": " + img() + ": the volume has problems" + advice);
                EXPECT_TRUE(slurp(img()) == before) << "a refused command changed the image";
                continue;
            }
            EXPECT_FALSE(gated) << r.describe();
            // Getting as far as the missing mount point shows that the mount was let past the
            // check; it still fails, so the status is 1 here even on the undamaged volume.
            if (mount) {
                EXPECT_EQ(r.status, 1);
                // Depending on which side of the command --force went in, label stands first or
                // second, so both places are looked at.
                EXPECT_NE(r.err.find(mnt + ": cannot mount there"), std::string::npos) << r.err;
            } else if (!damaged || args[1] == "label" || args[0] == "label") {
                // A label is the superblock's alone: it is set whatever the damage.
                EXPECT_EQ(r.status, 0) << r.describe();
                EXPECT_TRUE(r.err.empty()) << r.err;
                if (!damaged) {
                    EXPECT_TRUE(CheckedClean(img()));
                }
            } else {
                // On a damaged volume a forced command may work or be refused by the library,
                // depending on what it touches. Either will do, but a crash or another status will
                // not.
                EXPECT_TRUE(r.status == 0 || r.status == 1) << r.describe();
            }
        }
    }
    // The reading form of a command is never checked.
    prepare();
    kit::RunResult label = run("OCHREFS", {"label", img()});
    EXPECT_EQ(label.status, 0) << label.describe();
    EXPECT_EQ(label.out, "base\n");
}

INSTANTIATE_TEST_SUITE_P(Damages, CheckFirst, ::testing::ValuesIn(DAMAGES),
                         [](const auto &info) { return std::string(info.param.name); });

// A check that stops before its verdict refuses the change too, naming why; --force then
// gives the library's own refusal.
TEST_F(Tools, ACheckThatCannotRunRefusesTheChange) {
    buildbase(img());
    {
        kit::Image i = kit::Image::open(img());
        // With block 0 zeroed the magic number is gone, so the check stops before it can say
        // anything about the volume. Hence the wording differs from that for a volume found
        // damaged.
        i.fill_block(0, 0);
        i.sync();
    }
    std::string before = slurp(img());
    kit::RunResult r = run("OCHREFS", {"mkdir", img(), "x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ochrefs: " + img() +
                         ": cannot check the volume before changing it (Not an ochre "
                         "filesystem), so nothing was changed; run fsck.ochre on it first "
                         "(--force skips the check)\n");
    EXPECT_TRUE(slurp(img()) == before);
    r = run("OCHREFS", {"mkdir", "--force", img(), "x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ochrefs: " + img() + ": not an ochre volume (no magic number)\n");
    // Only a changing command takes --force.
    EXPECT_EQ(run("OCHREFS", {"--force", "ls", img()}).status, 2);
    EXPECT_EQ(run("OCHREFS", {"ls", "--force", img()}).status, 2);
}

// Runs a faulty program crashing after write 1, 2, ... until a run ends by itself; after each
// crash the checker ends normally, a second run is clean, and every file there before (apart
// from those the command changes) is whole.
void crashevery(const std::string &prog, const std::function<void()> &reset,
                const std::vector<std::string> &args, const std::string &image,
                const std::vector<std::string> &changed, bool fresh = false) {
    // The first reset is just for the snapshot of the tree to compare with. With fresh there is no
    // image yet and nothing to compare.
    reset();
    Tree before = fresh ? Tree{} : kittree(kit::Image::open(image));
    // There is no upper bound: k grows until it lies past the command's last write, and the run
    // then ends by itself. That last run also shows that the command succeeds when nothing stops
    // it.
    for (uint32_t k = 1;; k++) {
        SCOPED_TRACE("crash after write " + std::to_string(k));
        // The crash before and the checker's repairs have changed the image, so each round has to
        // start from the same state again.
        reset();
        kit::FaultOptions opt;
        opt.crash = k;
        kit::RunResult r = kit::run_traced(prog, args, opt);
        if (r.exited) {
            ASSERT_EQ(r.status, 0) << r.describe();
            // Reaching k = 3 means that the runs for 1 and 2 were both cut off. A build that
            // ignored the crash option would exit in the first round and fail here.
            ASSERT_GT(k, 2u) << "the command wrote almost nothing";
            return;
        }
        ASSERT_EQ(r.signal, SIGKILL) << r.describe();
        // This run may repair the image, which is why its status may be 1. CheckedClean then looks
        // at the repaired image, and the tree is read after that.
        kit::RunResult first = kit::run_checker(image);
        ASSERT_TRUE(first.exited) << first.describe();
        if (fresh && first.status == 3) {
            // A format stopped before its superblock: no volume yet.
            EXPECT_NE(kit::Image::open(image).sb_magic(), OCHRE_MAGIC);
            continue;
        }
        ASSERT_TRUE(first.status == 0 || first.status == 1) << first.describe();
        ASSERT_TRUE(CheckedClean(image));
        Tree after = kittree(kit::Image::open(image));
        for (const auto &[p, content] : before) {
            // An ordinary reference for the lambda to capture, in place of the structured binding.
            const std::string &path = p;
            // A plain comparison of prefixes: "/a" covers /a/f, but would cover a path such as /ab
            // too. The base volume has no such name. Paths that appear only after the crash are
            // not looked at.
            bool skip = std::any_of(changed.begin(), changed.end(),
                                    [&](const std::string &c) { return path.rfind(c, 0) == 0; });
            if (skip) {
                continue;
            }
            auto it = after.find(p);
            ASSERT_NE(it, after.end()) << p << " is gone";
            ASSERT_EQ(it->second, content) << p << " changed";
        }
    }
}

class Crash : public Tools {
  protected:
    void SetUp() override {
        // A skip in the base returns from the base's SetUp alone, so the lines below still run;
        // the test body does not, as the skip is recorded.
        Tools::SetUp();
        if (env("OCHREFS_FAULTY").empty() || kit::checker_path().empty()) {
            GTEST_SKIP() << "no test-only builds of the programs";
        }
    }
    std::string tree() {
        std::string h = tmp.file("tree");
        mkdir(h.c_str(), 0755);
        mkdir((h + "/d").c_str(), 0755);
        spit(h + "/d/big", std::string(9000, 'b'));
        spit(h + "/d/small", "s");
        link((h + "/d/small").c_str(), (h + "/alias").c_str());
        return h;
    }
};

// No path is exempt: a put adds names, so all that was there before must be whole at each crash, b
// included. How much of the new tree has arrived is not checked.
TEST_F(Crash, AtEveryWriteOfPut) {
    std::string h = tree();
    crashevery(env("OCHREFS_FAULTY"), [&] { buildbase(img()); }, {"put", "-r", img(), h, "b"},
               img(), {});
}

TEST_F(Crash, AtEveryWriteOfRmR) {
    // Just what is below /a may be missing. /h is another name of a/f, so its contents must
    // outlive each step of the removal, including the one that lowers the link count.
    crashevery(env("OCHREFS_FAULTY"), [&] { buildbase(img()); }, {"rm", "-r", img(), "a"}, img(),
               {"/a"});
}

TEST_F(Crash, AtEveryWriteOfMv) {
    // Both the old and the new place are exempt, since the directory may be found at either after
    // a crash. a/f and a/g beside the new place are still compared.
    crashevery(env("OCHREFS_FAULTY"), [&] { buildbase(img()); }, {"mv", img(), "c", "a/c"}, img(),
               {"/c", "/a/c"});
}

TEST_F(Crash, AtEveryWriteOfAGrowThatMovesBlocks) {
    crashevery(env("OCHREFS_FAULTY"), [&] { buildfull(img()); }, {"resize", img(), "40000"}, img(),
               {});
}

TEST_F(Crash, AtEveryWriteOfAShrink) {
    // The volume starts with 9000 blocks and so with three bitmap blocks, of which 200 blocks need
    // one. The files lie at the front and must all remain.
    crashevery(env("OCHREFS_FAULTY"), [&] { buildfull(img(), 9000); }, {"resize", img(), "200"},
               img(), {});
}

// A device that fails a read at any point of a copy out ends it with status 1 and a message
// that says what failed, never a bare "ochrefs: ".
TEST_F(Crash, EveryFailedReadOfACopyOutIsReported) {
    buildbase(img());
    for (const char *cmd : {"get", "rescue"}) {
        bool finished = false;
        // Fails read 1, then read 2 and so on. A run that ends with status 0 had fewer reads than
        // k, so by then each of its reads has failed once. The bound of 400 keeps a command that
        // never succeeds from looping for ever.
        for (uint32_t k = 1; k < 400 && !finished; k++) {
            SCOPED_TRACE(std::string(cmd) + ": read " + std::to_string(k) + " fails");
            // Each attempt writes to a destination of its own, so what a failed copy left behind
            // cannot affect the next one.
            std::string dest = tmp.file("out" + std::string(cmd) + std::to_string(k));
            std::vector<std::string> args =
                cmd == std::string("get") ? std::vector<std::string>{"get", "-r", img(), "/", dest}
                                          : std::vector<std::string>{"rescue", img(), dest};
            kit::FaultOptions opt;
            opt.fail = "read:" + std::to_string(k);
            kit::RunResult r = kit::run_traced(env("OCHREFS_FAULTY"), args, opt);
            ASSERT_TRUE(r.exited) << r.describe();
            if (r.status == 0) {
                finished = true;
                break;
            }
            ASSERT_EQ(r.status, 1) << r.describe();
            ASSERT_EQ(r.err.find("ochrefs: \n"), std::string::npos) << r.err;
            ASSERT_NE(r.err.find("Input/output error"), std::string::npos) << r.err;
        }
        EXPECT_TRUE(finished) << cmd << " never ended without a failed read";
    }
}

TEST_F(Crash, AtEveryWriteOfMkfsD) {
    // The reset deletes the image, so each run creates it from nothing. The final true tells
    // crashevery that there is no tree from before and that a crash may leave no volume at all.
    std::string h = tree();
    crashevery(
        env("MKFS_FAULTY"), [&] { unlink(img().c_str()); }, {"-q", "-b", "400", "-d", h, img()},
        img(), {}, true);
}

} // namespace

namespace {

TEST_F(Tools, OrphansAndRescueFindTheSubtreeACutEntryLeavesAndWriteNothing) {
    buildbase(img());
    uint32_t a;
    {
        kit::Image image = kit::Image::open(img());
        // The number has to be taken now: once the entry is cut, no path leads to the directory
        // any more, and the rest of the test knows it by this number.
        a = image.ino("a");
        uint32_t k = image.path_entry("a");
        image.set_entry_ino(OCHRE_ROOTDIR_INO, k, 0);
        image.set_entry_name(OCHRE_ROOTDIR_INO, k, "");
        image.sync();
    }
    std::string before = slurp(img());
    kit::RunResult o = run("OCHREFS", {"orphans", img()});
    ASSERT_EQ(o.status, 0) << o.describe();
    // f is also /h, which the root reaches: the orphan's count leaves it out, its copy keeps it.
    EXPECT_EQ(o.out, "#" + std::to_string(a) + " directory: 1 files, 1 directories, 9000 bytes\n");
    std::string dest = tmp.file("rescued");
    kit::RunResult r = run("OCHREFS", {"rescue", img(), dest});
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(slurp(img()), before);
    HostSnap got = hostsnap(dest);
    std::string lost = "/lost+found/#" + std::to_string(a);
    EXPECT_EQ(got.tree.at(lost + "/g"), std::string(9000, '\x22'));
    EXPECT_EQ(got.tree.at(lost + "/f"), std::string(100, '\x11'));
    EXPECT_EQ(got.tree.at("/h"), std::string(100, '\x11'));
    EXPECT_EQ(got.tree.at("/c/d/e"), "333");
    EXPECT_EQ(got.tree.count("/a"), 0u);
    // The two names are a single file on the volume, one reached from the root and one through the
    // orphan. The copy must keep them as one host file and not write the data twice.
    EXPECT_EQ(got.links, (std::set<std::set<std::string>>{{"/h", lost + "/f"}}));
}

// ---- rescue on damaged volumes

// The tree of the rescue cases, with a lost+found of its own when asked.
void buildrescue(const std::string &path, bool lostfound) {
    // The sizes come back in the expected output: cut holds 3000 + 700 = 3700 bytes and ra 10 + 20
    // = 30, each in two directories.
    kit::VolumeBuilder b("rescue");
    b.file("docs/a", 100, 0x11);
    b.file("docs/x", 600, 0x12);
    b.file("docs/sub/y", 9000, 0x13);
    b.file("keep", 50, 0x14);
    b.file("cut/f", 3000, 0x15);
    b.file("cut/deep/g", 700, 0x16);
    b.file("loose", 600, 0x17);
    b.file("ra/f1", 10, 0x18);
    b.file("ra/rb/f2", 20, 0x19);
    // The unused entry at the end of ra/rb is where CutOffDirectoriesNamingEachOther writes the
    // name that leads back to ra.
    b.empty_slot(b.node("ra/rb"));
    if (lostfound) {
        b.file("lost+found/old", 5, 0x1A);
    }
    b.extra_free(100);
    b.build(path);
}

// What a damaged volume should give: the tree rescue saves (the tree as built to start
// with), what every reading command reports as skipped, what orphans lists, and the
// directory rescue puts the orphans in.
struct Rescued {
    Tree tree;
    std::string skipped;
    std::string orphans;
    std::string lost;
};

// Removes the root's entry of path: what it names becomes an orphan.
void cutentry(kit::Image &img, const std::string &path) {
    // The entry is cleared in the root directory whatever the path is, so path has to be a name
    // directly below the root. The inode and its link count stay as they are.
    uint32_t k = img.path_entry(path);
    img.set_entry_ino(OCHRE_ROOTDIR_INO, k, 0);
    img.set_entry_name(OCHRE_ROOTDIR_INO, k, "");
}

// Moves from and everything below it in the tree to path to.
void moveto(Tree &t, const std::string &from, const std::string &to) {
    // The renamed paths are gathered apart and merged at the end; put into t at once, they could
    // be met again later in the loop. Adding "/" to from keeps a move of /ra from taking along a
    // name such as /rab. Moving /cut to /lost+found/#9 turns /cut/deep/g into
    // /lost+found/#9/deep/g.
    Tree moved;
    for (auto it = t.begin(); it != t.end();) {
        if (it->first == from || it->first.starts_with(from + "/")) {
            moved[to + it->first.substr(from.size())] = it->second;
            it = t.erase(it);
        } else {
            ++it;
        }
    }
    t.merge(moved);
}

std::string inos(uint32_t ino) {
    return std::to_string(ino);
}

// damage changes the image and the expectation together. It gets the tree as it was built, so a
// case states just the difference that its damage makes. lost can stay empty when the orphans go
// to the usual lost+found.
struct RescueCase {
    const char *name;
    bool lostfound;
    std::function<void(kit::Image &, Rescued &)> damage;
};

const RescueCase RESCUE_CASES[] = {
    {"EntryNamingAnInodeOfAnInvalidType", false,
     [](kit::Image &img, Rescued &r) {
         uint32_t x = img.ino("docs/x");
         img.set_inode_type(x, 7);
         r.tree.erase("/docs/x");
         r.skipped =
             "ochrefs: /docs/x: inode " + inos(x) + ": not a file or directory (type 7); skipped\n";
     }},
    {"EntryNamingANumberOutsideTheVolume", false,
     [](kit::Image &img, Rescued &r) {
         uint32_t x = img.ino("docs/x");
         // 2147483647 is far beyond the few blocks of this volume. The entry stays in place with
         // its name, so the case has two effects: the entry is skipped, and the file it named
         // becomes an orphan.
         img.set_entry_ino(img.parent_ino("docs/x"), img.path_entry("docs/x"), 2147483647);
         // The file it named is now reached by nothing.
         moveto(r.tree, "/docs/x", "/lost+found/#" + inos(x));
         r.skipped = "ochrefs: /docs/x: inode 2147483647: not an inode of this volume; skipped\n";
         r.orphans = "#" + inos(x) + " file: 1 files, 0 directories, 600 bytes\n";
     }},
    {"OrphanedFile", false,
     [](kit::Image &img, Rescued &r) {
         uint32_t f = img.ino("loose");
         cutentry(img, "loose");
         moveto(r.tree, "/loose", "/lost+found/#" + inos(f));
         r.orphans = "#" + inos(f) + " file: 1 files, 0 directories, 600 bytes\n";
     }},
    {"OrphanedSubtree", false,
     [](kit::Image &img, Rescued &r) {
         uint32_t d = img.ino("cut");
         cutentry(img, "cut");
         moveto(r.tree, "/cut", "/lost+found/#" + inos(d));
         // The directory cut off counts itself: cut and cut/deep are the two directories.
         r.orphans = "#" + inos(d) + " directory: 2 files, 2 directories, 3700 bytes\n";
     }},
    {"CutOffDirectoriesNamingEachOther", false,
     [](kit::Image &img, Rescued &r) {
         uint32_t ra = img.ino("ra");
         uint32_t rb = img.ino("ra/rb");
         // The expected output names ra as the orphan's top because its inode number is the lower
         // one. If the builder numbered them the other way, this line would say so, and not a
         // mismatch further on.
         ASSERT_LT(ra, rb);
         img.set_entry_ino(rb, img.entry_count(rb) - 1, ra);
         img.set_entry_name(rb, img.entry_count(rb) - 1, "back");
         cutentry(img, "ra");
         // One orphan for the cycle, topped by its lowest inode.
         moveto(r.tree, "/ra", "/lost+found/#" + inos(ra));
         r.orphans = "#" + inos(ra) + " directory: 2 files, 2 directories, 30 bytes\n";
     }},
    {"TreeHoldingLostFound", true,
     [](kit::Image &img, Rescued &r) {
         uint32_t f = img.ino("loose");
         cutentry(img, "loose");
         // The volume's own lost+found with its file old stays where it is, so the orphans need a
         // directory of another name.
         moveto(r.tree, "/loose", "/lost+found.1/#" + inos(f));
         r.orphans = "#" + inos(f) + " file: 1 files, 0 directories, 600 bytes\n";
         r.lost = "/lost+found.1";
     }},
};

void PrintTo(const RescueCase &c, std::ostream *os) {
    *os << c.name;
}

class Rescue : public Tools, public ::testing::WithParamInterface<RescueCase> {};

TEST_P(Rescue, SavesEverythingElseAndNamesWhatItSkips) {
    const RescueCase &c = GetParam();
    buildrescue(img(), c.lostfound);
    Rescued want;
    {
        kit::Image image = kit::Image::open(img());
        // Taken before the damage: afterwards the kit's reader would no longer reach what was cut
        // off.
        want.tree = kittree(image);
        c.damage(image, want);
        image.sync();
    }
    if (want.lost.empty() && !want.orphans.empty()) {
        // Cases that have an orphan and do not name a directory mean the usual one. Without
        // orphans it stays empty, and then no such directory may appear in the copy.
        want.lost = "/lost+found";
    }
    if (!want.lost.empty()) {
        want.tree[want.lost] = "<dir>";
    }
    // Something skipped makes the status 1 although the rest is copied; orphans alone leave it at
    // 0.
    int status = want.skipped.empty() ? 0 : 1;
    std::string before = slurp(img());

    kit::RunResult o = run("OCHREFS", {"orphans", img()});
    EXPECT_EQ(o.status, status) << o.describe();
    EXPECT_EQ(o.out, want.orphans);
    EXPECT_EQ(o.err, want.skipped);

    std::string dest = tmp.file("rescued");
    kit::RunResult r = run("OCHREFS", {"rescue", img(), dest});
    EXPECT_EQ(r.status, status) << r.describe();
    EXPECT_EQ(r.err, want.skipped);
    EXPECT_EQ(hostsnap(dest).tree, want.tree);
    uint64_t files = 0, dirs = 0, bytes = 0;
    for (const auto &[path, data] : want.tree) {
        bool isdir = data == "<dir>";
        files += !isdir;
        // The root counts as a directory, the one made for the orphans does not. For OrphanedFile
        // this gives 9 files with 14080 bytes and 7 directories. Counting by path is right here
        // because the volume has no hard links.
        dirs += isdir && path != want.lost;
        bytes += isdir ? 0 : data.size();
    }
    std::string line = std::to_string(files) + " files (" + std::to_string(bytes) + " bytes) and " +
                       std::to_string(dirs) + " directories copied, " +
                       (want.orphans.empty() ? "0" : "1") + " orphans among them";
    if (want.lost == "/lost+found.1") {
        line += " (in lost+found.1: the tree has a lost+found)";
    }
    EXPECT_EQ(r.out, line + "\n");

    // The other reading commands pass over the same damage and end the same way.
    Tree reached = want.tree;
    // What the root still reaches is the rescued tree without the orphans' directory. With no
    // orphans the move is from /none, which matches nothing, and the tree stays whole.
    moveto(reached, want.lost.empty() ? "/none" : want.lost, "/none");
    std::erase_if(reached, [](const auto &e) { return e.first.starts_with("/none"); });
    std::string copy = tmp.file("copy");
    kit::RunResult g = run("OCHREFS", {"get", "-r", img(), "/", copy});
    EXPECT_EQ(g.status, status) << g.describe();
    EXPECT_EQ(g.err, want.skipped);
    EXPECT_EQ(hostsnap(copy).tree, reached);
    for (const char *cmd : {"info", "ls"}) {
        std::vector<std::string> args{cmd, img()};
        if (std::string(cmd) == "ls") {
            args.insert(args.begin() + 1, "-R");
        }
        kit::RunResult l = run("OCHREFS", args);
        EXPECT_EQ(l.status, status) << l.describe();
        EXPECT_EQ(l.err, want.skipped);
        if (std::string(cmd) == "ls") {
            // x must be listed exactly when the expected tree still has /docs/x. The newline on
            // each side keeps it from matching inside another name. The line after shows that the
            // listing goes on below docs past the bad entry.
            EXPECT_EQ(l.out.find("\nx\n") != std::string::npos, want.tree.count("/docs/x") == 1)
                << l.out;
            EXPECT_NE(l.out.find("/docs/sub:\ny\n"), std::string::npos) << l.out;
        }
    }
    EXPECT_EQ(slurp(img()), before);
}

INSTANTIATE_TEST_SUITE_P(Shapes, Rescue, ::testing::ValuesIn(RESCUE_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

// Two entries of one name in a directory fit the volume but not the host: the copy keeps the
// first and names the second.
TEST_F(Tools, RescueNamesASecondEntryOfOneNameAndCopiesTheFirst) {
    buildrescue(img(), false);
    Tree want;
    {
        kit::Image image = kit::Image::open(img());
        want = kittree(image);
        // Both lookups are done before the call writes, so they still find the entry as a.
        // Afterwards docs holds two entries named x, and the one that was a comes first.
        image.set_entry_name(image.parent_ino("docs/a"), image.path_entry("docs/a"), "x");
        image.sync();
    }
    // The first x is the former a with its 100 bytes, so that is what the copy must hold under the
    // name. The contents of the real x are the ones skipped.
    want["/docs/x"] = want.at("/docs/a");
    want.erase("/docs/a");
    std::string dest = tmp.file("rescued");
    kit::RunResult r = run("OCHREFS", {"rescue", img(), dest});
    EXPECT_EQ(r.status, 1) << r.describe();
    EXPECT_EQ(r.err, "ochrefs: /docs/x: a second entry of this name in its directory; skipped\n");
    EXPECT_EQ(hostsnap(dest).tree, want);
}

} // namespace
